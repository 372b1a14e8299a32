// The network manager's start-up task "netmgr_dss": it brings the records,
// the DPM port, the message module and the executive up, then ends; the
// network manager has no thread of its own besides "netmgr_cmdq".
#include "ds_log.h"
#include "netmgr_exec.h"
#include "rcinit.h"
#include "zubo_dss.h"

extern "C" void netmgr_dss_task(uint32_t) {
  if (g_netmgr_ctx.initialised) {
    DS_LOG("Net manager module is already initialized");
    rcinit_handshake_startup();
    return;
  }
  if (zubo_dss_kcall_init() != 0) DS_LOG("Failed to register the data-service kernel calls");
  netmgr_call_mgr_reset();
  if (netmgr_ctx_prepare(&netmgr_call_mgr_table) != 0) {
    DS_LOG("Failed to initialize the net manager records");
    rcinit_handshake_startup();
    return;
  }
  vekt_pimutex_lock(&g_netmgr_ctx.service_lock);
  rcinit_handshake_startup();
  bool ok = true;
  if (netmgr_dpm_init() != 0) {
    DS_LOG("Failed to initialize the DPM module!");
    ok = false;
  }
  if (netmgr_nexo_init() != 0) {
    DS_LOG("Failed to initialize the net manager NEXO module!");
    ok = false;
  }
  netmgr_exec_set_handlers(&netmgr_call_handlers);
  if (netmgr_exec_init() != 0) {
    DS_LOG("Failed to initialize the net manager executive control module!");
    ok = false;
  }
  if (ok) g_netmgr_ctx.initialised = 1;
  vekt_pimutex_unlock(&g_netmgr_ctx.service_lock);
}
