// The AT-parser service the modem reaches this processor's AT parser by,
// and its thread "NEXO_AT_PARSER_SVC": the thread registers the service
// with its own signal and then serves it, so every callback runs on it.
#include "nexo_at_parser_svc.h"

#include "f3_msg.h"
#include "nexo_fw_service.h"

namespace {

constexpr uint16_t kSsid = 5012;

// The object carries the service's identity (id, versions, largest message)
// as the modem looks it up. None of the service's messages has a layout
// this parser serves, so its tables are empty: the framework answers each
// request as a message the service does not know, and no request reaches
// a callback.
const nexo_idl_service_object kObject = {6, 1, NEXO_AT_PARSER_SVC_ID, 382, {0, 0, 0}, {nullptr, nullptr, nullptr},
                                         nullptr, 1, nullptr};

uint32_t on_connect(nexo_csi_client_handle, void *, void **connection) {
  *connection = nullptr;
  return NEXO_CSI_CB_NO_ERR;
}
void on_disconnect(void *, void *) {}
uint32_t on_request(void *, nexo_csi_req_handle, uint32_t, void *, uint32_t, void *) {
  return NEXO_CSI_CB_UNSUPPORTED_ERR;
}

vekt_signal_t g_signal;
vekt_thread_t g_thread;

void *at_parser_service_thread(void *) {
  const nexo_csi_os_params os{&g_signal, NEXO_AT_PARSER_SVC_SIG};
  const nexo_csi_service_handle h = nexo_at_parser_svc_register(&os);
  if (!h) {
    F3_MSG(kSsid, F3_LVL_ERROR, "Unable to start at_parser service!");
    return nullptr;
  }
  for (;;) {
    F3_MSG(kSsid, F3_LVL_MED, "nexo_at_parser_service_thread is waiting...");
    vekt_signal_wait(os.signal, os.sig, VEKT_SIGNAL_ANY);
    vekt_signal_clear(os.signal, os.sig);
    nexo_csi_handle_event(h, &os);
    F3_MSG(kSsid, F3_LVL_MED, "event handled");
  }
}

}  // namespace

extern "C" const nexo_idl_service_object *at_parser_service_object_v01(uint32_t major, uint32_t minor,
                                                                       uint32_t library) {
  if (major != kObject.idl_version || minor != kObject.idl_minor_version || library != kObject.library_version)
    return nullptr;
  return &kObject;
}

extern "C" nexo_csi_service_handle nexo_at_parser_svc_register(const nexo_csi_os_params *os_params) {
  if (!os_params) return 0;
  nexo_csi_service_handle h = 0;
  if (nexo_csi_register(at_parser_service_object_v01(1, 1, 6), on_connect, on_disconnect, on_request, nullptr,
                        os_params, nullptr, &h) != NEXO_CSI_NO_ERR)
    return 0;
  return h;
}

extern "C" void nexo_at_parser_service_start(void) {
  F3_MSG(kSsid, F3_LVL_MED, "nexo_at_parser_service_start");
  if (vekt_signal_init(&g_signal) != VEKT_OK) return;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "NEXO_AT_PARSER_SVC");
  vekt_thread_attr_set_priority(&attr, NEXO_SVC_THREAD_PRIORITY);
  vekt_thread_attr_set_stack_size(&attr, NEXO_AT_PARSER_SVC_STACK);
  F3_MSG(kSsid, F3_LVL_MED, "vekt_thread_create");
  vekt_thread_create(&g_thread, &attr, at_parser_service_thread, nullptr);
}
