// libFuzzer's entry for the CoAP codec's fuzz input.
#include "dm_coap_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dm_coap_fuzz_input(data, size);
  return 0;
}
