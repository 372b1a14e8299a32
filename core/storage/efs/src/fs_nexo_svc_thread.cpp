// The thread "NEXO_FS_SVC": it registers the remote file-system service with
// its own signal and then serves it, so every handler runs on it.
#include "f3_msg.h"
#include "fs_nexo_svc.h"
#include "nexo_fw_service.h"

namespace {

vekt_signal_t g_signal;
vekt_thread_t g_thread;

void *fs_service_thread(void *) {
  const nexo_csi_os_params os{&g_signal, NEXO_FS_SVC_SIG};
  const nexo_csi_service_handle h = fs_nexo_svc_register(&os);
  if (!h) {
    F3_MSG(500, F3_LVL_ERROR, "Unable to start fs service!");
    return nullptr;
  }
  nexo_svc_thread_loop(h, &os);
  return nullptr;
}

}  // namespace

extern "C" void fs_nexo_svc_start(void) {
  nexo_svc_thread_start(&g_signal, &g_thread, "NEXO_FS_SVC", NEXO_FS_SVC_STACK, fs_service_thread);
}
