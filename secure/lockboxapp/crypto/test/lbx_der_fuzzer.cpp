// libFuzzer target of lockboxapp's DER reader.
#include "lbx_der_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lbx_der_fuzz_input(data, size);
  return 0;
}
