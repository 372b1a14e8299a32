// The control-channel parser fuzzed through a booted diagnostic task with
// the router's local sockets: any datagram from the modem is taken message
// by message without reading past it, and the service goes on.
#include "diag_ctrl_fuzz.h"

#include <stdlib.h>

#include "diag_test_env.h"
#include "diagcomm_remote.h"
#include "ipcr_socket.h"
#include "ipc_router_xport.h"

namespace {

bool g_up;
uint32_t g_taken;

void check(bool ok) {
  if (!ok) abort();
}

} // namespace

void diag_ctrl_fuzz_around(const std::function<void()> &inputs) {
  dgt::run([&] {
    ipc_router_core_init(IPC_ROUTER_LOCAL_NODE_ID);
    ipcr_init();
    g_up = true;
    inputs();
    g_up = false;
  });
}

uint32_t diag_ctrl_fuzz_taken() { return g_taken; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_up || size > kDiagCtrlFuzzMaxInput) return 0;
  const uint32_t n = diagcomm_ctrl_parse(data, static_cast<uint32_t>(size));
  check(n <= size / 8);
  g_taken += n;
  return 0;
}
