// The ring itself: lock-free allocation by any producer, commit, shorten and
// the counters. Only the diag task moves the tail (diagbuf_drain.cpp).
#include <cstring>

#include "diag.h"
#include "diagbuf_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "osal.h"
#include "rcinit.h"
#include "time_genoff.h"
#include "time_ts.h"
#include "board.h"

namespace diagbuf {

alignas(8) static uint8_t g_ring[DIAGBUF_SIZE];
state g;

diagbuf_header_type *header_of(const void *payload) {
  auto p = static_cast<const uint8_t *>(payload);
  if (p < g_ring + 4 || p >= g_ring + DIAGBUF_SIZE) return nullptr;
  return reinterpret_cast<diagbuf_header_type *>(const_cast<uint8_t *>(p) - 4);
}

void count_inc(uint32_t *counter) {
  if (*counter != 0xFFFFFFFFu) ++*counter;
}

static void check_position(uint32_t pos) {
  if (pos >= kPositions) ERR_FATAL(pos, 0, 0);
}

// Head and tail as one consistent pair: a producer may move the head
// between the two reads.
static void read_positions(uint32_t *head, uint32_t *tail) {
  uint32_t h;
  do {
    h = __atomic_load_n(&g.head, __ATOMIC_SEQ_CST);
    *tail = __atomic_load_n(&g.tail, __ATOMIC_SEQ_CST);
  } while (h != __atomic_load_n(&g.head, __ATOMIC_SEQ_CST));
  *head = h;
  check_position(*head);
  check_position(*tail);
}

} // namespace diagbuf

using namespace diagbuf;

extern "C" void diagbuf_init(void) {
  g.ring = g_ring;
  g.head = g.tail = 0;
  std::memset(g.counters, 0, sizeof g.counters);
  std::memset(g.shortages, 0, sizeof g.shortages);
  for (auto &slot : g.handlers) slot = {kFreeCode, nullptr};
  g.frame = {.start = nullptr, .end = nullptr, .last = 1, .state = DIAG_FWD_FRAME_DONE, .kind = 0, .stream = 0};
  g.cur_handler = nullptr;
  g.chain_len = 0;
  g.pending = 0;
  if (!g.lock_ready) {
    // "MUTEX_DIAGBUF_BUF_CS"
    if (osal_init_crit_sect(&g.lock) != OSAL_SUCCESS) ERR_FATAL(0, 0, 0);
    g.lock_ready = true;
  }
  rcinit_register_termfn_group(7, diagbuf_shutdown);
}

namespace diagbuf {

// Claims size bytes at the head (steps shared by both allocators): the
// record's header, or null when the ring has no room (counted).
static diagbuf_header_type *claim(uint32_t size, uint32_t reserve, uint8_t kind) {
  if (size > DIAGBUF_SIZE) ERR_FATAL(size, 0, 0);
  uint32_t *drops = kind == DIAGBUF_KIND_2 ? &g.counters[DIAGBUF_CNT_DROP_2] : &g.counters[DIAGBUF_CNT_DROP_1];
  uint32_t head, tail, start;
  bool wrap;
  for (;;) {
    read_positions(&head, &tail);
    const uint32_t used = used_of(head, tail);
    if (used > DIAGBUF_SIZE) ERR_FATAL(head, tail, 2);
    uint32_t free_bytes = DIAGBUF_SIZE - used;
    if (free_bytes <= reserve + DIAGBUF_FIXED_RESERVE) {
      count_inc(drops);
      return nullptr;
    }
    start = head;
    wrap = false;
    // A record never straddles the ring's end: the rest of this lap is
    // given up and the record starts the next one.
    if (offset_of(tail) <= offset_of(head) && used != DIAGBUF_SIZE && offset_of(head) + size >= DIAGBUF_SIZE) {
      start = head < DIAGBUF_SIZE ? DIAGBUF_SIZE : 0;
      free_bytes -= DIAGBUF_SIZE - offset_of(head);
      wrap = true;
    }
    if (free_bytes < size) {
      count_inc(drops);
      return nullptr;
    }
    const uint32_t next = (start + size) & (kPositions - 1u);
    // The host's own compare-and-set: an interrupt handler or another
    // producer that moved the head in between makes it fail, as the
    // exclusive pair would, and the claim starts again.
    if (__atomic_compare_exchange_n(&g.head, &head, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  // Claim and header writes have no preemption point between them, so the
  // drain, which stops at a record still being written, never sees a
  // claimed record without its header.
  if (wrap) header_at(head)->status_tags = DIAGBUF_WRAP_S;
  if (used_of(__atomic_load_n(&g.head, __ATOMIC_SEQ_CST), __atomic_load_n(&g.tail, __ATOMIC_SEQ_CST)) > DIAGBUF_SIZE)
    F3_MSG_2(F3_SSID_DIAG, F3_LVL_ERROR, "Ring used size over its size: head %d tail %d", g.head, g.tail);
  count_inc(kind == DIAGBUF_KIND_2 ? &g.counters[DIAGBUF_CNT_ALLOC_2] : &g.counters[DIAGBUF_CNT_ALLOC_1]);
  return header_at(start);
}

// Header, guard bytes and code of a claimed record.
static uint8_t *open_record(diagbuf_header_type *h, uint8_t code, uint32_t length, uint32_t size, uint8_t tag_a,
                            uint8_t tag_b) {
  h->status_tags = static_cast<uint8_t>(DIAGBUF_UNCOMMIT_S | (tag_a & 3u) << 4 | (tag_b & 3u) << 6);
  h->pad_stream = static_cast<uint8_t>((size - length - 6u) | 1u << 3);
  h->length = static_cast<uint16_t>(length);
  uint8_t *payload = reinterpret_cast<uint8_t *>(h) + 4;
  payload[length] = kGuard0;
  payload[length + 1] = kGuard1;
  payload[0] = code;
  return payload;
}

static bool length_ok(uint32_t length) {
  if (length <= DIAGBUF_MAX_PAYLOAD) return true;
  F3_MSG_2(F3_SSID_DIAG, F3_LVL_HIGH, "Alloc of %d bytes over the limit %d", length, DIAGBUF_MAX_PAYLOAD);
  return false;
}

} // namespace diagbuf

extern "C" void *diagbuf_alloc(uint8_t code, uint32_t length, uint32_t reserve, uint8_t kind, uint8_t tag_a,
                               uint8_t tag_b) {
  if (!diag_services_initialised() || !length_ok(length)) return nullptr;
  const uint32_t size = alloc_size(length);
  diagbuf_header_type *h = claim(size, reserve, kind);
  return h ? open_record(h, code, length, size, tag_a, tag_b) : nullptr;
}

extern "C" void *diagbuf_alloc_ext(uint8_t code, uint32_t length, uint32_t reserve, uint8_t kind, void **ext) {
  if (!diag_services_initialised() || !length_ok(length)) return nullptr;
  // One claim for both records keeps them adjacent: a producer between
  // them or a wrap marker would split the frame.
  const uint32_t ext_size = alloc_size(8);
  const uint32_t size = alloc_size(length);
  diagbuf_header_type *h = claim(ext_size + size, reserve, kind);
  if (!h) return nullptr;
  *ext = open_record(h, code, 8, ext_size, 1, 1);
  auto h2 = reinterpret_cast<diagbuf_header_type *>(reinterpret_cast<uint8_t *>(h) + ext_size);
  return open_record(h2, code, length, size, 2, 1);
}

extern "C" void diagbuf_commit(void *payload) {
  diagbuf_header_type *h = header_of(payload);
  if (!h) return;
  const auto p = static_cast<uint8_t *>(payload);
  if (status_of(h) != DIAGBUF_HOLE_S) {
    if (p[h->length] != kGuard0 || p[h->length + 1] != kGuard1) {
      if (h->length >= 8 && p[0] == 0x10) {
        uint16_t log_code;
        std::memcpy(&log_code, p + 6, sizeof log_code);
        ERR_FATAL(log_code, osal_get_thread_priority(), h->length);
      }
      ERR_FATAL(p[0], h->length, 0);
    }
    // One store publishes the record to the drain.
    __atomic_store_n(&h->status_tags, static_cast<uint8_t>((h->status_tags & 0xF0u) | DIAGBUF_COMMIT_S),
                     __ATOMIC_RELEASE);
  }
  g.pending += h->length;
  if (g.pending < g.threshold) {
    // The internal-signal word takes a mutex, which interrupt handlers may
    // not: there the transmit notify (a 1 ms timer) stands in.
    // One request until the next drain: the timer it starts, or the one
    // already running, ends in a drain either way.
    if (!g.drain_requested) {
      g.drain_requested = true;
      if (osal_in_isr() || osal_ints_locked())
        diag_tx_notify();
      else if (diag_drain_timer_startable())
        diag_set_internal_sigs(DIAG_INT_DRAIN_TIMER_SIG);
    }
  } else {
    g.pending = 0;
    diag_tx_notify();
  }
}

extern "C" void diagbuf_shorten(void *payload, uint32_t length) {
  diagbuf_header_type *h = header_of(payload);
  if (!h) return;
  osal_enter_crit_sect(&g.lock);
  const uint32_t size = record_size(h);
  if (length == 0) {
    if (size > DIAGBUF_SIZE) ERR_FATAL(size, h->length, 0);
    h->status_tags = static_cast<uint8_t>((h->status_tags & 0xF0u) | DIAGBUF_HOLE_S);
    // A log record behind its extended header (tags 2/1) takes the header
    // with it: the pair leaves as one frame or not at all.
    const uint8_t tag_a = (h->status_tags >> 4) & 3u, tag_b = (h->status_tags >> 6) & 3u;
    const uint32_t ext_size = alloc_size(8);
    auto raw = reinterpret_cast<uint8_t *>(h);
    if (tag_a == 2 && tag_b == 1 && raw >= g.ring + ext_size) {
      auto ext = reinterpret_cast<diagbuf_header_type *>(raw - ext_size);
      if (((ext->status_tags >> 4) & 3u) == 1 && ((ext->status_tags >> 6) & 3u) == 1 && record_size(ext) == ext_size)
        ext->status_tags = static_cast<uint8_t>((ext->status_tags & 0xF0u) | DIAGBUF_HOLE_S);
    }
    osal_exit_crit_sect(&g.lock);
    diag_tx_notify();
    return;
  }
  if (length < h->length) {
    const uint32_t new_size = alloc_size(length);
    const uint32_t freed = size - new_size;
    auto p = static_cast<uint8_t *>(payload);
    if (freed >= 8) {
      // The freed tail becomes a hole of its own.
      auto hole = reinterpret_cast<diagbuf_header_type *>(reinterpret_cast<uint8_t *>(h) + new_size);
      hole->status_tags = DIAGBUF_HOLE_S;
      hole->pad_stream = 0;
      hole->length = static_cast<uint16_t>(freed - 6u);
      h->pad_stream = static_cast<uint8_t>((h->pad_stream & 0xF8u) | (new_size - length - 6u));
    } else {
      // Four freed bytes cannot hold a record: they stay as pad.
      h->pad_stream = static_cast<uint8_t>((h->pad_stream & 0xF8u) | (size - length - 6u));
    }
    h->length = static_cast<uint16_t>(length);
    p[length] = kGuard0;
    p[length + 1] = kGuard1;
  }
  osal_exit_crit_sect(&g.lock);
}

extern "C" void diagbuf_set_stream(void *payload, uint8_t value) {
  diagbuf_header_type *h = header_of(payload);
  if (h) h->pad_stream = static_cast<uint8_t>((h->pad_stream & 0x07u) | (value & 0x1Fu) << 3);
}

extern "C" uint8_t diagbuf_get_stream(const void *payload) {
  const diagbuf_header_type *h = header_of(payload);
  return h ? static_cast<uint8_t>(h->pad_stream >> 3) : 0;
}

extern "C" void diagbuf_set_tx_threshold(uint32_t bytes) { g.threshold = bytes; }

extern "C" void diagbuf_set_throttle(uint64_t bytes, uint32_t ms) {
  g.burst_limit = bytes;
  g.burst_pause_ms = ms;
}

extern "C" void diagbuf_set_tx_ops(const diagbuf_tx_ops *ops) { g.tx_ops = ops; }

extern "C" uint8_t diagbuf_hdlc_off(void) { return g.hdlc_off; }
extern "C" void diagbuf_hdlc_off_request(uint8_t on) { g.hdlc_off_request = on ? 1 : 0; }
extern "C" void diagbuf_hdlc_off_clear(void) {
  g.hdlc_off = 0;
  g.hdlc_off_request = 0;
}

extern "C" uint32_t diagbuf_count_get(diagbuf_counter_type counter) {
  return static_cast<uint32_t>(counter) < 4 ? g.counters[counter] : 0;
}

extern "C" void diagbuf_count_clear(uint8_t kind) {
  if (kind == DIAGBUF_KIND_1) {
    g.counters[DIAGBUF_CNT_DROP_1] = g.counters[DIAGBUF_CNT_ALLOC_1] = 0;
  } else if (kind == DIAGBUF_KIND_2) {
    g.counters[DIAGBUF_CNT_DROP_2] = g.counters[DIAGBUF_CNT_ALLOC_2] = 0;
  } else {
    return;
  }
  g.drop_reset = 1;
}

extern "C" uint8_t diagbuf_drop_reset_take(void) {
  const uint8_t flag = g.drop_reset;
  g.drop_reset = 0;
  return flag;
}

extern "C" void diagbuf_tx_shortage_count(uint8_t which) {
  if (which < 2) count_inc(&g.shortages[which]);
}

extern "C" uint32_t diagbuf_tx_shortage_get_clear(uint8_t which) {
  if (which >= 2) return 0;
  const uint32_t count = g.shortages[which];
  g.shortages[which] = 0;
  return count;
}

extern "C" uint32_t diagbuf_tx_shortage_get(uint8_t which) { return which < 2 ? g.shortages[which] : 0; }

extern "C" void diagbuf_set_hdlc_encode(uint8_t on) { g.hdlc_encode = on ? 1 : 0; }
extern "C" uint8_t diagbuf_hdlc_encode_get(void) { return g.hdlc_encode; }

namespace diagbuf {

// ceil(2^71 / d) for a d of 64 * an odd number, as 2^65 / (d / 64).
constexpr uint64_t reciprocal_2_71(uint64_t d) {
  const uint64_t odd = d / 64, q = UINT64_MAX / odd, r = UINT64_MAX % odd + 1; // 2^64 = q * odd + r
  return 2 * q + (2 * r + odd - 1) / odd;
}

uint64_t stamp_of_ticks(uint64_t ticks) {
  // A unit is 24000 ticks and its 49152 sub-units are 256/125 ticks each,
  // so the stamp is the units and the sub-units of the rest. Below 2^56
  // ticks (over a century) the quotient comes from a multiply by the
  // reciprocal 2^71 / 24000 rounded up: its error, under 2^-15 there,
  // is smaller than the 1/24000 that any remainder leaves below the next
  // whole unit. Beyond that the time stamp's own arithmetic, whose shift
  // by 8 then wraps, decides.
  if (ticks >> 56) {
    qword_type ts = {0, 0};
    time_ts_add_ticks(&ts, ticks);
    return static_cast<uint64_t>(ts.high) << 32 | ts.low;
  }
  constexpr uint64_t kReciprocal = reciprocal_2_71(24000);
  static_assert(kReciprocal == 98382635059784276ull);
  const uint32_t n0 = static_cast<uint32_t>(ticks), n1 = static_cast<uint32_t>(ticks >> 32);
  const uint32_t m0 = static_cast<uint32_t>(kReciprocal), m1 = static_cast<uint32_t>(kReciprocal >> 32);
  const uint64_t low = static_cast<uint64_t>(n0) * m0, cross_a = static_cast<uint64_t>(n1) * m0,
                 cross_b = static_cast<uint64_t>(n0) * m1;
  const uint64_t mid = (low >> 32) + static_cast<uint32_t>(cross_a) + static_cast<uint32_t>(cross_b);
  const uint64_t high = static_cast<uint64_t>(n1) * m1 + (cross_a >> 32) + (cross_b >> 32) + (mid >> 32);
  const uint64_t units = high >> 7;
  const uint32_t rest = static_cast<uint32_t>(ticks) - static_cast<uint32_t>(units) * 24000u;
  return units << 16 | (rest << 8) / 125u;
}

} // namespace diagbuf

// The system time of the time services: the time of day once the modem or
// the tool set it, the time since boot before. Before the time services
// start, and in a build without them, they answer 0: the board's count since
// boot, their own fallback, stands in.
extern "C" uint64_t diag_time_stamp(void) {
  qword_type ts = {0, 0};
  time_get(&ts);
  const uint64_t stamp = static_cast<uint64_t>(ts.high) << 32 | ts.low;
  return stamp != 0 ? stamp : stamp_of_ticks(board_clock_now());
}
