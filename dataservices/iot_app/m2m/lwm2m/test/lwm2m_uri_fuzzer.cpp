// libFuzzer's entry of the request path decoder target.
#include "lwm2m_uri_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lwm2m_uri_fuzz_input(data, size);
  return 0;
}
