// NEXO's start-up: the client framework and its transport over the router,
// registered once the router ("ipc_router", earlier in group 0) is up.
#include "nexo_fw.h"

#include "nexo_cci_xport_ipc.h"
#include "nexo_client.h"

namespace {
bool g_done;
}

void nexo_fw_init(void) {
  if (g_done) return;
  g_done = true;
  // The registry of supported messages, the bridge's kernel calls for
  // loaded applications and the codec's kernel calls come first: waits for
  // the NEXO bridge.
  nexo_client_fw_init();
  // The service transport goes in before the client's: waits for the NEXO
  // service framework.
  nexo_client_register_xport(&nexo_cci_xport_ipc_ops, nullptr);
  // The handlers of common messages 30 and 31: waits for the NEXO service
  // framework.
}
