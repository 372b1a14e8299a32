// The start and the service loop of the threads of the NEXO services this
// processor offers the modem: each registers its service with its own signal
// and then serves it, so all of a service's callbacks run on its thread.
#include "nexo_fw_service.h"

void nexo_svc_thread_start(vekt_signal_t *signal, vekt_thread_t *thread, const char *name, uint32_t stack,
                           void *(*entry)(void *)) {
  if (vekt_signal_init(signal) != VEKT_OK) return;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, NEXO_SVC_THREAD_PRIORITY);
  vekt_thread_attr_set_stack_size(&attr, stack);
  vekt_thread_create(thread, &attr, entry, nullptr);
}

void nexo_svc_thread_loop(nexo_csi_service_handle handle, const nexo_csi_os_params *os) {
  for (;;) {
    vekt_signal_wait(os->signal, os->sig, VEKT_SIGNAL_ANY);
    vekt_signal_clear(os->signal, os->sig);
    nexo_csi_handle_event(handle, os);
  }
}
