// The DNS relay's entry: an input is one query message.
#include "dhcps_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dhcps_fuzz_dns(data, size);
  return 0;
}
