// libFuzzer's entry of the CoAP codec target.
#include "coap_packet_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  coap_packet_fuzz_input(data, size);
  return 0;
}
