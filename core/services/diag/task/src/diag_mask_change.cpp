// Mask changes are announced to the rest of the system as named events, at
// most once per 60 ms however many commands changed the masks meanwhile.
#include "atomic_ops.h"
#include "diag_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "rcevt.h"

namespace {

constexpr uint32_t kMaskChangeDelayMs = 60;

constexpr const char *kMaskEvents[] = {"diag:event_mask_change", "diag:log_mask_change", "diag:msg_mask_change"};

uint32_t g_pending; // bit 0 event, 1 log, 2 message

} // namespace

void diag_mask_change_announce() {
  for (uint32_t kind = 0; kind < 3; kind++) {
    uint32_t bit = 1u << kind;
    if (!(atomic_load_word(&g_pending) & bit)) continue;
    if (rcevt_signal_name(kMaskEvents[kind])) {
      atomic_and_or(&g_pending, ~bit, 0);
    } else {
      F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: mask change %d not announced", kind);
    }
  }
  diag_srv.mask_change_pending = (uint8_t)atomic_load_word(&g_pending);
}

extern "C" bool diag_mask_change_notify(uint8_t kind) {
  if (kind > 2) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: unknown mask kind %d", kind);
    return false;
  }
  diag_srv.mask_change_pending = (uint8_t)atomic_and_or(&g_pending, ~0u, 1u << kind);
  if (diag_services_initialised() && !timer_is_active(&diag_timers.mask_change) &&
      timer_set(&diag_timers.mask_change, kMaskChangeDelayMs, 0, TIMER_UNIT_MSEC) != TIMER_OK)
    ERR_FATAL(kind, 0, 0);
  return true;
}
