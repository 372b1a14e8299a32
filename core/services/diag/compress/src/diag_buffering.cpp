// The buffering modes: the mode in force and its settings, the water marks
// of the compressed buffer, the drains that send it to the host, and
// subsystem 18 command 517. The diagnostic task does the work of the
// forwarding and compression tasks: it compresses the records it drains
// from the diagnostic buffer and drains the compressed buffer in the same
// passes.
#include <string.h>

#include "diag.h"
#include "diag_compress.h"
#include "diag_compress_internal.h"
#include "diag_event.h"
#include "diagcomm_remote.h"
#include "diagbuf.h"
#include "diagpkt.h"
#include "err.h"
#include "f3_msg.h"

using diagcmp::g_cb;

namespace {

constexpr uint8_t kHiwmMax = 95;
constexpr uint32_t kRecordsPerPass = 10;

struct buffering_state {
  uint8_t mode = DIAG_BUFFERING_STREAMING;
  uint8_t prev_mode = DIAG_BUFFERING_STREAMING;
  bool force_drain = false;
  uint8_t hiwm = kHiwmMax;
  uint8_t lowm = 0;
  uint32_t hi_bytes = 0;
  uint32_t lo_bytes = 0;
  bool draining = false;
  uint32_t target = 0; // the bytes the drain leaves in the buffer
};

buffering_state g_bs;

uint32_t bytes_of(uint8_t percent) {
  return static_cast<uint32_t>(static_cast<uint64_t>(percent) * DIAG_COMPRESSED_BUF_SIZE / 100u);
}

bool host_ready() { return diagbuf_host_ready() != 0; }

void reset_stats() { diag_compressed_stats_reset(); }

// Starts a drain when one of its triggers holds; the force flag is taken.
void maybe_start_drain() {
  const bool forced = g_bs.force_drain;
  if (g_bs.draining) {
    g_bs.force_drain = false;
    return;
  }
  if (g_bs.mode == DIAG_BUFFERING_THRESHOLD && g_cb.used >= g_bs.hi_bytes && g_cb.used > 0) {
    g_bs.draining = true;
    g_bs.target = g_bs.lo_bytes;
  } else if (forced && g_cb.used > g_bs.lo_bytes) {
    g_bs.force_drain = false;
    g_bs.draining = true;
    g_bs.target = g_bs.mode == DIAG_BUFFERING_STREAMING ? 0 : g_bs.lo_bytes;
  } else if (g_bs.mode == DIAG_BUFFERING_STREAMING && g_cb.used > 0) {
    g_bs.draining = true;
    g_bs.target = 0;
  }
}

void drain_done() {
  g_bs.draining = false;
  if (g_bs.mode == DIAG_BUFFERING_STREAMING && g_cb.used == 0 && g_bs.prev_mode != DIAG_BUFFERING_STREAMING) {
    diag_buffering_mode_apply(DIAG_BUFFERING_STREAMING);
    g_bs.prev_mode = DIAG_BUFFERING_STREAMING;
  }
}

uint8_t *rsp(uint32_t length) {
  return static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, DIAG_BUFFERING_CMD, length));
}

const diagpkt_table_entry kRows[] = {{DIAG_BUFFERING_CMD, DIAG_BUFFERING_CMD, diag_buffering_cmd, 0}};
diagpkt_table_desc g_table = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kRows};

} // namespace

void diag_buffering_refused() {
  // Threshold mode: the block waits for a drain to make room.
  g_bs.force_drain = true;
  diag_tx_notify();
}

void diag_buffering_stored() {
  if (g_bs.mode == DIAG_BUFFERING_THRESHOLD && g_cb.used >= g_bs.hi_bytes) diag_tx_notify();
}

extern "C" void diag_buffering_init(void) {
  g_bs = buffering_state{};
  g_bs.hi_bytes = bytes_of(g_bs.hiwm);
  g_bs.lo_bytes = bytes_of(g_bs.lowm);
  g_cb = diagcmp::cbuf_state{};
  diagcmp::reset_input();
  diagpkt_table_register(&g_table);
}

extern "C" diag_buffering_mode diag_buffering_mode_get(void) { return g_bs.mode; }

extern "C" bool diag_buffering_active(void) {
  return g_bs.mode != DIAG_BUFFERING_STREAMING || g_cb.used > 0 || g_cb.sending;
}

extern "C" void diag_buffering_mode_apply(diag_buffering_mode mode) {
  if (mode > DIAG_BUFFERING_CIRCULAR) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: buffering mode %d not applied", mode);
    return;
  }
  const bool streaming = mode == DIAG_BUFFERING_STREAMING;
  diagbuf_set_throttle(streaming ? 16384u : 32768u, streaming ? 10u : 5u);
  diagbuf_set_tx_threshold(streaming ? 8192u : 32768u);
  diag_set_drain_period(streaming ? 200u : 0u);
  diag_event_set_stale_time(streaming ? 1000u : 0u);
  if (streaming)
    diag_event_set_limits(128, 50, 512);
  else
    diag_event_set_limits(1000, 1024, 8042);
  diag_set_cpu_vote_flag(streaming ? 1u : 0u);
  if (!streaming) diag_cpu_unvote();
  diagcomm_ctrl_send_mode(mode);
}

extern "C" diag_buffering_mode diag_buffering_mode_set(diag_buffering_mode mode) {
  if (mode > DIAG_BUFFERING_CIRCULAR) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: buffering mode %d refused", mode);
    return g_bs.mode;
  }
  const uint8_t old = g_bs.mode;
  if (mode != old) {
    reset_stats();
    // The block collected so far belongs to the buffer that drains.
    if (old != DIAG_BUFFERING_STREAMING && diag_compress_pending()) diag_compress_add(nullptr, 0, true);
  }
  g_bs.force_drain = false;
  g_bs.prev_mode = old;
  g_bs.mode = mode;
  if (mode != DIAG_BUFFERING_STREAMING) {
    diag_buffering_mode_apply(mode);
  } else if (old == DIAG_BUFFERING_STREAMING || g_cb.used == 0) {
    diag_buffering_mode_apply(mode);
    g_bs.prev_mode = DIAG_BUFFERING_STREAMING;
  }
  // Otherwise the streaming settings come when the drain has emptied it.
  diag_tx_notify();
  return g_bs.mode;
}

extern "C" uint8_t diag_buffering_hiwm_set(uint8_t percent) {
  if (percent > g_bs.lowm && percent < kHiwmMax) {
    g_bs.hiwm = percent;
    g_bs.hi_bytes = bytes_of(percent);
  }
  return g_bs.hiwm;
}

extern "C" uint8_t diag_buffering_lowm_set(uint8_t percent) {
  if (percent < g_bs.hiwm) {
    g_bs.lowm = percent;
    g_bs.lo_bytes = bytes_of(percent);
  }
  return g_bs.lowm;
}

extern "C" void diag_buffering_force_drain(void) {
  g_bs.force_drain = true;
  diag_tx_notify();
}

extern "C" bool diag_buffering_service(void) {
  if (!host_ready()) return !g_cb.sending && !(g_bs.mode == DIAG_BUFFERING_STREAMING && g_cb.used > 0);
  maybe_start_drain();
  uint32_t sent = 0;
  while (g_bs.draining || g_cb.sending) {
    if (!g_cb.sending && g_cb.used <= g_bs.target) {
      drain_done();
      break;
    }
    if (sent == kRecordsPerPass) {
      diag_tx_notify();
      break;
    }
    if (!diag_compressed_buffer_drain_one()) break; // out of host items, or a record being written
    sent++;
  }
  return !g_cb.sending && !(g_bs.mode == DIAG_BUFFERING_STREAMING && g_cb.used > 0);
}

extern "C" void diag_buffering_pass_end(void) {
  if (g_bs.mode == DIAG_BUFFERING_STREAMING) return;
  if (diag_compress_pending()) diag_compress_add(nullptr, 0, true);
  // Threshold buffering keeps a block its buffer had no room for until the
  // drain makes room. Told once a wait: the message itself would be
  // buffered behind the block, and each pass would add another.
  static bool told;
  const uint32_t left = diag_compress_pending();
  if (left && !told) F3_MSG_1(F3_SSID_DIAG, F3_LVL_MED, "Data not fully compressed total_length_to_compress=%d", left);
  told = left != 0;
  // A forced drain also takes what the pass just compressed.
  if (g_bs.force_drain || (g_bs.mode == DIAG_BUFFERING_THRESHOLD && g_cb.used >= g_bs.hi_bytes))
    diag_buffering_service();
  g_bs.force_drain = false;
}

extern "C" void *diag_buffering_cmd(void *request, uint16_t length) {
  if (length < 5) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  const auto *req = static_cast<const uint8_t *>(request);
  const uint8_t op = req[4];
  const uint8_t value = length > 5 ? req[5] : 0;
  if (op <= 4 && op % 2 == 0 && length < 6) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  uint8_t *r = nullptr;
  switch (op) {
  case 0:
  case 1:
  case 2:
  case 3:
  case 4:
  case 5: {
    uint8_t in_force = 0;
    if (op == 0) in_force = diag_buffering_mode_set(value);
    if (op == 1) in_force = g_bs.mode;
    if (op == 2) in_force = diag_buffering_hiwm_set(value);
    if (op == 3) in_force = g_bs.hiwm;
    if (op == 4) in_force = diag_buffering_lowm_set(value);
    if (op == 5) in_force = g_bs.lowm;
    if ((r = rsp(6))) r[5] = in_force;
    break;
  }
  case 6:
    diag_buffering_force_drain();
    r = rsp(5);
    break;
  case 7:
    if ((r = rsp(9))) {
      const uint32_t lost = diag_compressed_bytes_lost();
      memcpy(r + 5, &lost, 4);
    }
    break;
  case 8:
    if ((r = rsp(10))) {
      r[5] = diag_compressed_buffer_use_pct();
      const uint32_t pending = diag_compress_pending();
      memcpy(r + 6, &pending, 4);
    }
    break;
  case 9:
    reset_stats();
    r = rsp(5);
    break;
  default:
    return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  }
  if (r) r[4] = op;
  return r;
}
