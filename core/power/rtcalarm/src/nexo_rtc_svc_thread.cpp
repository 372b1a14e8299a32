// The thread "NEXO_RTC_SVC": it registers the RTC alarm service with its own
// signal, serves it, and polls the alarm while one may be armed.
#include "f3_msg.h"
#include "nexo_fw_service.h"
#include "nexo_rtc_svc.h"

namespace {

// Every request may have armed an alarm, so each served event starts the
// polling; only a check that finds no alarm, or an expired one told, ends it.
[[noreturn]] void rtc_thread_loop(nexo_csi_service_handle handle, const nexo_csi_os_params *os, uint64_t poll) {
  uint64_t timeout = VEKT_WAIT_FOREVER;
  for (;;) {
    uint32_t bits = 0;
    if (vekt_signal_wait_timed(os->signal, os->sig, VEKT_SIGNAL_ANY, &bits, timeout) == VEKT_OK) {
      vekt_signal_clear(os->signal, os->sig);
      nexo_csi_handle_event(handle, os);
      if (timeout == VEKT_WAIT_FOREVER) timeout = poll;
      continue;
    }
    uint8_t armed = 0, expired = 0;
    const int ret = rtc_svc_alarm_status(&armed, &expired);
    F3_MSG_3(65, F3_LVL_MED, "nexo_rtc_service_thread: ret = %d, alarm_init = %d, alarm_expired = %d", ret, armed,
             expired);
    if (ret == 0 && armed && expired) {
      rtc_svc_broadcast_ind(NEXO_RTC_ALARM_IND, NEXO_RTC_STATUS_EXPIRED);
      timeout = VEKT_WAIT_FOREVER;
    } else if (ret == 0 && !armed) {
      timeout = VEKT_WAIT_FOREVER;
    }
  }
}

vekt_signal_t g_signal;
vekt_thread_t g_thread;

void *rtc_service_thread(void *) {
  const uint64_t poll = NEXO_RTC_POLL_MS * VEKT_COUNTS_PER_MS;
  const nexo_csi_os_params os{&g_signal, NEXO_RTC_SVC_SIG};
  const nexo_csi_service_handle h = rtc_svc_register(&os);
  if (!h) {
    F3_MSG(500, F3_LVL_ERROR, "Unable to start rtc service!");
    return nullptr;
  }
  rtc_thread_loop(h, &os, poll);
}

}  // namespace

extern "C" void rtc_nexo_svc_start(void) {
  nexo_svc_thread_start(&g_signal, &g_thread, "NEXO_RTC_SVC", NEXO_RTC_SVC_STACK, rtc_service_thread);
}
