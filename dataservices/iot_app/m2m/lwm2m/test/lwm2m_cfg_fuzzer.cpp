// libFuzzer's entry of the file readers' target.
#include "lwm2m_cfg_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lwm2m_cfg_fuzz_input(data, size);
  return 0;
}
