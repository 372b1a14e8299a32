// The threads of the NEXO services this processor offers the modem: each
// registers its service with its own signal and then serves it, so all of
// a service's callbacks run on its thread.
#include "nexo_fw_service.h"

#include "f3_msg.h"
#include "fs_nexo_svc.h"
#include "nexo_rtc_svc.h"
#include "vekt.h"

namespace {

vekt_signal_t g_fs_signal;
vekt_thread_t g_fs_thread;

void *fs_service_thread(void *) {
  const nexo_csi_os_params os{&g_fs_signal, NEXO_FS_SVC_SIG};
  const nexo_csi_service_handle h = fs_nexo_svc_register(&os);
  if (!h) {
    F3_MSG(500, F3_LVL_ERROR, "Unable to start fs service!");
    return nullptr;
  }
  nexo_svc_thread_loop(h, &os);
  return nullptr;
}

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

vekt_signal_t g_rtc_signal;
vekt_thread_t g_rtc_thread;

void *rtc_service_thread(void *) {
  const uint64_t poll = NEXO_RTC_POLL_MS * VEKT_COUNTS_PER_MS;
  const nexo_csi_os_params os{&g_rtc_signal, NEXO_RTC_SVC_SIG};
  const nexo_csi_service_handle h = rtc_svc_register(&os);
  if (!h) {
    F3_MSG(500, F3_LVL_ERROR, "Unable to start rtc service!");
    return nullptr;
  }
  rtc_thread_loop(h, &os, poll);
}

void start(vekt_signal_t *signal, vekt_thread_t *thread, const char *name, uint32_t stack, void *(*entry)(void *)) {
  if (vekt_signal_init(signal) != VEKT_OK) return;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, NEXO_SVC_THREAD_PRIORITY);
  vekt_thread_attr_set_stack_size(&attr, stack);
  vekt_thread_create(thread, &attr, entry, nullptr);
}

}  // namespace

void nexo_svc_thread_loop(nexo_csi_service_handle handle, const nexo_csi_os_params *os) {
  for (;;) {
    vekt_signal_wait(os->signal, os->sig, VEKT_SIGNAL_ANY);
    vekt_signal_clear(os->signal, os->sig);
    nexo_csi_handle_event(handle, os);
  }
}

void nexo_fw_service_init(void) {
  start(&g_fs_signal, &g_fs_thread, "NEXO_FS_SVC", NEXO_FS_SVC_STACK, fs_service_thread);
  start(&g_rtc_signal, &g_rtc_thread, "NEXO_RTC_SVC", NEXO_RTC_SVC_STACK, rtc_service_thread);
  // "NEXO_AT_PARSER_SVC" (8192 bytes, bit 0x10000) waits for the AT-parser service.
}
