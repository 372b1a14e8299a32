// libFuzzer's entry of the +M2M parameter parsers target.
#include "athdl_args_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  athdl_args_fuzz_input(data, size);
  return 0;
}
