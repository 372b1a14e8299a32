// libFuzzer's entry of the codec decoder's target.
#include "nexo_idl_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  nexo_idl_fuzz_input(data, size);
  return 0;
}
