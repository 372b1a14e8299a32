// NEXO's start-up: the client and service frameworks and their transports
// over the router, registered once the router ("ipc_router", earlier in
// group 0) is up.
#include "nexo_fw.h"

#include "nexo_cci_shim.h"
#include "nexo_cci_xport_ipc.h"
#include "nexo_client.h"
#include "nexo_csi.h"
#include "nexo_csi_xport_ipc.h"
#include "nexo_service_objects.h"
#include "nexo_supported_msgs.h"
#include "tx_port.h"

namespace {
bool g_done;
unsigned long g_run; // the kernel run that started the framework
}

void nexo_fw_forget_boot(void) {
  void nexo_client_forget_boot(void);
  void nexo_csi_forget_boot(void);
  void nexo_cci_shim_forget_boot(void);
  nexo_client_forget_boot();
  nexo_csi_forget_boot();
  nexo_cci_shim_forget_boot();
  nexo_supported_msgs_forget_boot();
  g_done = false;
}

void nexo_fw_init(void) {
  // A new kernel run (a test booting a fresh board) starts it again.
  if (g_done) {
    if (g_run == tx_port_run_count()) return;
    nexo_fw_forget_boot();
  }
  g_done = true;
  g_run = tx_port_run_count();
  nexo_supported_msgs_init();
  nexo_client_fw_init();
  nexo_cci_shim_init();
  nexo_csi_register_xport(&nexo_csi_xport_ipc_ops, nullptr);
  nexo_client_register_xport(&nexo_cci_xport_ipc_ops, nullptr);
  nexo_csi_register_common_handler(NEXO_MSG_GET_SUPPORTED_MSGS, nexo_common_supported_msgs_handler);
  nexo_csi_register_common_handler(NEXO_MSG_GET_SUPPORTED_FIELDS, nexo_common_supported_fields_handler);
}
