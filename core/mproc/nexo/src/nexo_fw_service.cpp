// The threads of the NEXO services this processor offers the modem: each
// registers its service with its own signal and then serves it, so all of
// a service's callbacks run on its thread.
#include "nexo_fw_service.h"

#include "f3_msg.h"
#include "fs_nexo_svc.h"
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
  // "NEXO_RTC_SVC" (2048 bytes, polling the alarm every 650 ms while one is
  // set) waits for the RTC alarm service; "NEXO_AT_PARSER_SVC" (8192 bytes,
  // bit 0x10000) waits for the AT-parser service.
}
