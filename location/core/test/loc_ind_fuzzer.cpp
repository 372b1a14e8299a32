// libFuzzer's entry of the location service's indication target.
#include "loc_ind_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  loc_ind_fuzz_input(data, size);
  return 0;
}
