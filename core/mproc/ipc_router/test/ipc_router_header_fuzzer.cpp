// libFuzzer's entry of the router wire header parser's target.
#include "ipc_router_header_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ipc_router_header_fuzz_input(data, size);
  return 0;
}
