// Event reporting: records queued by any task, and the diag task's report
// packets that batch them with shortened time stamps.
#include <cstring>

#include "diag.h"
#include "diagbuf.h"
#include "diagcomm_port.h"
#include "diag_event_internal.h"
#include "err.h"
#include "osal.h"

namespace event {

namespace {

constexpr uint32_t kEstimateExtra = 5; // a record's share of the queued bytes beyond its payload

uint8_t *payload_of(event_rec *r) { return reinterpret_cast<uint8_t *>(r + 1); }
uint64_t ts_of(const event_rec *r) { return static_cast<uint64_t>(r->ts_hi) << 32 | r->ts_lo; }

bool for_stream1(const event_rec *r) { return (r->streams & 0x81u) != 0; }

event_rec *new_rec(uint16_t id, uint8_t length, uint64_t ts) {
  auto r = static_cast<event_rec *>(diag_event_malloc(sizeof(event_rec) + length));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->id = id;
  r->ts_lo = static_cast<uint32_t>(ts);
  r->ts_hi = static_cast<uint32_t>(ts >> 32);
  r->length = length;
  return r;
}

// The record of a new event, and the drop record that must go before it
// when events were lost: both or neither.
event_rec *take(uint16_t id, uint8_t length, uint8_t streams, event_rec **drop_rec) {
  *drop_rec = nullptr;
  if (!diag_services_initialised() || !diag_event_enabled(id) || !(streams & 0x81u)) return nullptr;
  const uint64_t now = diag_time_stamp();
  event_rec *r = nullptr;
  osal_enter_crit_sect(&g.alloc_lock);
  if (g.drops) {
    event_rec *d = new_rec(EVENT_DROP_ID, sizeof(uint32_t), g.first_drop_ts);
    r = d ? new_rec(id, length, now) : nullptr;
    if (r) {
      d->streams = 1;
      std::memcpy(payload_of(d), &g.drops, sizeof g.drops);
      *drop_rec = d;
      g.drops = 0;
    } else if (d) {
      diag_event_free(d);
    }
  } else {
    r = new_rec(id, length, now);
  }
  if (r) {
    r->streams = streams;
    sat_inc(&g.allocs);
  } else {
    if (g.drops == 0) g.first_drop_ts = now;
    ++g.drops;
    sat_inc(&g.alloc_failures);
    sat_inc(&g.lost);
  }
  osal_exit_crit_sect(&g.alloc_lock);
  return r;
}

void enqueue(event_rec *r) {
  osal_enter_crit_sect(&g.qlen_lock);
  queue_put(&g.q, r);
  g.queued_bytes += r->length + kEstimateExtra;
  const bool now = g.queued_bytes >= g.threshold;
  osal_exit_crit_sect(&g.qlen_lock);
  if (now)
    request_report();
  else
    start_stale_timer();
}

void unqueue(event_rec *r) {
  osal_enter_crit_sect(&g.qlen_lock);
  queue_delete(&g.q, r);
  g.queued_bytes -= r->length + kEstimateExtra;
  osal_exit_crit_sect(&g.qlen_lock);
  if (r == g.flush_marker) {
    g.flush_marker = nullptr;
    g.config &= ~1u;
  }
  if (r == g.last_to_report) g.last_to_report = nullptr;
  diag_event_free(r);
}

// Bytes of one event in a report: id field, time stamp, the length byte
// beyond two payload bytes, the payload.
uint32_t wire_size(const event_rec *r, bool truncated) {
  return 2u + (truncated ? 2u : 8u) + (r->length > 2 ? 1u : 0u) + r->length;
}

// A later event shortens its time stamp when bits 16 to 63 agree with the
// previous event's.
bool agrees(uint64_t a, uint64_t b) { return (a >> 16) == (b >> 16); }

uint8_t *put_event(uint8_t *w, event_rec *r, bool truncated) {
  const uint16_t len_code = r->length <= 2 ? r->length : 3;
  const uint16_t field = static_cast<uint16_t>((r->id & 0x0FFFu) | len_code << 13 | (truncated ? 0x8000u : 0));
  std::memcpy(w, &field, 2);
  w += 2;
  const uint64_t ts = ts_of(r);
  if (truncated) {
    const uint16_t short_ts = static_cast<uint16_t>(ts >> 8);
    std::memcpy(w, &short_ts, 2);
    w += 2;
  } else {
    std::memcpy(w, &ts, 8);
    w += 8;
  }
  if (r->length > 2) *w++ = r->length;
  std::memcpy(w, payload_of(r), r->length);
  return w + r->length;
}

void after_report() {
  osal_enter_crit_sect(&g.qlen_lock);
  const bool more = g.queued_bytes >= g.threshold;
  osal_exit_crit_sect(&g.qlen_lock);
  if (more)
    request_report();
  else
    start_stale_timer();
}

} // namespace

void sat_inc(uint32_t *counter) {
  if (*counter != 0xFFFFFFFFu) ++*counter;
}

void request_report() {
  osal_enter_crit_sect(&g.report_lock);
  const bool was_pending = g.report_pending;
  if (!was_pending) {
    g.last_to_report = queue_last_check(&g.q);
    g.report_pending = true;
  }
  osal_exit_crit_sect(&g.report_lock);
  if (was_pending) return;
  if (osal_in_isr() || osal_ints_locked()) {
    if (timer_set(&g.report_timer, 1, 0, TIMER_UNIT_MSEC) != TIMER_OK) ERR_FATAL(0, 0, 0);
  } else if (osal_set_sigs(diag_tcb(), EVENT_DRAIN_SIG, nullptr) != OSAL_SUCCESS) {
    ERR_FATAL(0, 0, 0);
  }
}

void start_stale_timer() {
  if (queue_cnt(&g.q) == 0 || g.stale_ms == 0 || timer_is_active(&g.stale_timer)) return;
  if (timer_set(&g.stale_timer, g.stale_ms, 0, TIMER_UNIT_MSEC) != TIMER_OK) ERR_FATAL(0, 0, 0);
}

void stop_stale_timer() { timer_clr_64(&g.stale_timer, TIMER_UNIT_MSEC); }

} // namespace event

using namespace event;

extern "C" uint8_t diag_event_report_payload_ext(uint16_t id, uint8_t length, const void *payload, uint8_t extended,
                                                 const uint32_t *ext_id) {
  if (extended > 1 || (extended && !ext_id) || (length && !payload)) return 0;
  if (!diag_event_enabled(id)) return 0;
  // The queue and its locks are mutexes, which interrupt handlers may not
  // take: an event reported there is counted as lost and announced with
  // the next one that can be stored.
  if (osal_in_isr() || osal_ints_locked()) {
    if (g.drops == 0) g.first_drop_ts = diag_time_stamp();
    ++g.drops;
    sat_inc(&g.lost);
    return 0;
  }
  // Single events built straight into the buffer (the direct-report flag)
  // come with the buffering modes; every event is queued.
  event_rec *drop_rec;
  event_rec *r = take(id, length, 1, &drop_rec);
  if (!r) return 0;
  r->ext = extended;
  if (extended) r->ext_id = *ext_id;
  if (length) std::memcpy(payload_of(r), payload, length);
  if (drop_rec) enqueue(drop_rec);
  enqueue(r);
  return 1;
}

extern "C" void diag_event_report(uint16_t id) { diag_event_report_payload_ext(id, 0, nullptr, 0, nullptr); }

extern "C" uint8_t diag_event_report_ext(uint16_t id, uint8_t extended, const uint32_t *ext_id) {
  return diag_event_report_payload_ext(id, 0, nullptr, extended, ext_id);
}

extern "C" void diag_event_report_payload(uint16_t id, uint8_t length, const void *payload) {
  diag_event_report_payload_ext(id, length, payload, 0, nullptr);
}

extern "C" uint32_t diag_event_drop_count(void) { return g.lost; }
extern "C" uint32_t diag_event_alloc_count(void) { return g.allocs; }

// The drop record still owed to the host keeps its count: clearing the
// statistics loses no report.
extern "C" void diag_event_drop_counts_clear(void) {
  osal_enter_crit_sect(&g.alloc_lock);
  g.lost = 0;
  g.allocs = 0;
  g.alloc_failures = 0;
  osal_exit_crit_sect(&g.alloc_lock);
}

extern "C" bool diag_event_pending(void) { return g.ready && queue_cnt(&g.q) > 0; }

extern "C" void diag_event_drain(void) {
  if (!g.ready || !diagcomm_status()) return;
  osal_enter_crit_sect(&g.report_lock);
  void *last = g.last_to_report;
  g.report_pending = false;
  osal_exit_crit_sect(&g.report_lock);

  // Choose the events of one packet, freeing those no stream wants.
  event_rec *chosen[64];
  bool truncated[64];
  const uint32_t limit = g.per_packet < 64 ? g.per_packet : 64;
  uint32_t n = 0, bytes = 0;
  uint64_t prev_ts = 0;
  auto r = static_cast<event_rec *>(queue_check(&g.q));
  while (r && n < limit) {
    auto next = static_cast<event_rec *>(queue_next(&g.q, r));
    const bool was_last = r == last;
    if (!for_stream1(r) || !(g.config & 1u)) {
      unqueue(r);
    } else {
      // One packet holds one extended id: its header names it.
      if (n && (r->ext != chosen[0]->ext || r->ext_id != chosen[0]->ext_id)) break;
      const bool shorten = n && agrees(ts_of(r), prev_ts);
      const uint32_t size = wire_size(r, shorten);
      if (n && bytes + size > g.packet_length) break;
      chosen[n] = r;
      truncated[n] = shorten;
      ++n;
      bytes += size;
      prev_ts = ts_of(r);
    }
    if (was_last) break;
    r = next;
  }

  if (n) {
    // The packet is built in the diagnostic buffer, so that it leaves in
    // order with everything else and never splits another packet's frame.
    const bool ext = chosen[0]->ext != 0;
    const uint32_t length = (ext ? 8u : 0u) + 3u + bytes;
    auto p = static_cast<uint8_t *>(diagbuf_alloc(ext ? EVENT_EXT_HDR_CODE : EVENT_REPORT_CODE, length, 0,
                                                  DIAGBUF_KIND_1, 0, 0));
    if (!p) {
      // No room: the events stay queued for the next report.
      start_stale_timer();
      return;
    }
    uint8_t *w = p;
    if (ext) {
      const uint16_t one = 1;
      w[0] = EVENT_EXT_HDR_CODE;
      w[1] = chosen[0]->ext;
      std::memcpy(w + 2, &one, 2);
      std::memcpy(w + 4, &chosen[0]->ext_id, 4);
      w += 8;
    }
    w[0] = EVENT_REPORT_CODE;
    const auto len16 = static_cast<uint16_t>(bytes);
    std::memcpy(w + 1, &len16, 2);
    w += 3;
    for (uint32_t i = 0; i < n; ++i) w = put_event(w, chosen[i], truncated[i]);
    diagbuf_set_stream(p, 1);
    diagbuf_commit(p);
    sat_inc(&g.reports);
    for (uint32_t i = 0; i < n; ++i) unqueue(chosen[i]);
  }
  after_report();
}

extern "C" void diag_event_stale(void) { request_report(); }

extern "C" void diag_event_flush(void) {
  g.flush_marker = queue_last_check(&g.q);
  if (!g.flush_marker) g.config &= ~1u;
}

extern "C" void diag_event_set_limits(uint32_t queued_bytes, uint32_t events, uint32_t length) {
  g.threshold = queued_bytes;
  g.per_packet = events;
  g.packet_length = length;
}

extern "C" void diag_event_set_stale_time(uint32_t ms) {
  g.stale_ms = ms;
  if (ms == 0) stop_stale_timer();
}

extern "C" void diag_event_report_control(uint8_t on, uint8_t streams) {
  if (on)
    g.config |= streams & 3u;
  else
    g.config &= ~(streams & 3u);
  if (g.config) {
    after_report();
  } else {
    request_report();
    stop_stale_timer();
  }
}

extern "C" uint8_t diag_event_report_config(void) { return g.config; }
