// libFuzzer's entry of the content-format readers' target.
#include "lwm2m_formats_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lwm2m_formats_fuzz_input(data, size);
  return 0;
}
