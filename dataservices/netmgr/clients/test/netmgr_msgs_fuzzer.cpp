// libFuzzer's entry of the data-call services' message target.
#include "netmgr_msgs_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  netmgr_msgs_fuzz_input(data, size);
  return 0;
}
