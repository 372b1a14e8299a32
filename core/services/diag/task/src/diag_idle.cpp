// Idle processing of the diagnostic task: callbacks that other parts of the
// service run after every pass of the signal loop, and the drop statistics
// that report the outbound buffer's loss rate as an event.
#include <string.h>

#include "diag_event.h"
#include "diag_internal.h"
#include "diagbuf.h"
#include "err.h"

namespace {

constexpr uint16_t kDropStatsEvent = 2618;
constexpr uint32_t kDropStatsPayloadBytes = 36;

struct idle_slot {
  diag_idle_processing_ftype callback;
  void *parameter;
};

idle_slot g_idle[DIAG_IDLE_PROC_SLOTS];
bool g_idle_ready;

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void drop_stats_cb(void *) {
  uint32_t a = diagbuf_count_get(DIAGBUF_CNT_DROP_1);
  uint32_t b = diagbuf_count_get(DIAGBUF_CNT_DROP_2);
  uint32_t c = diagbuf_count_get(DIAGBUF_CNT_ALLOC_1);
  uint32_t d = diagbuf_count_get(DIAGBUF_CNT_ALLOC_2);
  if (a == 0 && b == 0 && diagbuf_drop_reset_take()) {
    diag_srv.drop_percent = 0;
    diag_srv.drop_percent_last = 0;
    return;
  }
  uint64_t total = (uint64_t)a + b + c + d;
  uint8_t percent = total ? (uint8_t)(((uint64_t)a + b) * 100 / total) : 0;
  diag_srv.drop_percent = percent;
  if (percent < diag_srv.drop_threshold || percent < diag_srv.drop_percent_last ||
      percent - diag_srv.drop_percent_last < diag_srv.drop_step)
    return;
  uint8_t payload[kDropStatsPayloadBytes] = {};
  put32(payload + 0, a);
  put32(payload + 4, c);
  put32(payload + 8, b);
  put32(payload + 12, d);
  // Words 4 and 5 are the flow-off counts of the port layer's flow control
  // on its pools, which comes with that layer: none so far.
  const uint8_t tail[8] = {percent, 1, 0, 0, 0, 0, 0, 1};
  memcpy(payload + 28, tail, sizeof tail);
  diag_event_report_payload(kDropStatsEvent, (uint8_t)sizeof payload, payload);
  diag_srv.drop_percent_last = percent;
}

} // namespace

void diag_idle_init() {
  DIAG_CHECK(osal_init_crit_sect(&diag_locks.idle_cs));
  memset(g_idle, 0, sizeof g_idle);
  g_idle_ready = true;
}

void diag_idle_processing() {
  if (!g_idle_ready || diag_srv.idle_running) return;
  diag_srv.idle_running = 1;
  for (uint32_t i = 0; i < DIAG_IDLE_PROC_SLOTS; i++) {
    // The lock is recursive for its owner: a callback may unregister itself.
    osal_enter_crit_sect(&diag_locks.idle_cs);
    if (g_idle[i].callback) g_idle[i].callback(g_idle[i].parameter);
    osal_exit_crit_sect(&diag_locks.idle_cs);
  }
  diag_srv.idle_running = 0;
}

void diag_drop_stats_check() {
  if (diag_srv.drop_cb_registered || !diag_srv.services_initialised) return;
  if (diagbuf_count_get(DIAGBUF_CNT_DROP_1) == 0 && diagbuf_count_get(DIAGBUF_CNT_DROP_2) == 0) return;
  if (diag_idle_processing_register(drop_stats_cb, nullptr)) diag_srv.drop_cb_registered = 1;
}

extern "C" bool diag_idle_processing_register(diag_idle_processing_ftype callback, void *parameter) {
  if (!g_idle_ready || !callback) return false;
  bool stored = false;
  osal_enter_crit_sect(&diag_locks.idle_cs);
  int free_slot = -1;
  for (uint32_t i = 0; i < DIAG_IDLE_PROC_SLOTS && !stored; i++) {
    if (g_idle[i].callback == callback) stored = true;
    else if (!g_idle[i].callback && free_slot < 0) free_slot = (int)i;
  }
  if (!stored && free_slot >= 0) {
    g_idle[free_slot] = {callback, parameter};
    stored = true;
  }
  osal_exit_crit_sect(&diag_locks.idle_cs);
  if (stored) diag_tx_notify();
  return stored;
}

extern "C" bool diag_idle_processing_unregister(diag_idle_processing_ftype callback, void *parameter) {
  if (!g_idle_ready || !callback) return false;
  bool cleared = false;
  osal_enter_crit_sect(&diag_locks.idle_cs);
  for (auto &slot : g_idle)
    if (slot.callback == callback && slot.parameter == parameter) {
      slot = {};
      cleared = true;
      break;
    }
  osal_exit_crit_sect(&diag_locks.idle_cs);
  return cleared;
}
