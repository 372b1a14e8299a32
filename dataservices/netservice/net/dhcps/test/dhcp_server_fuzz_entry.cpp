// The DHCP server's entry: an input is one DHCP message.
#include "dhcps_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dhcps_fuzz_dhcp(data, size);
  return 0;
}
