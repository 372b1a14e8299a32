// libFuzzer's entry of the deframers' target.
#include "diag_hdlc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  diag_hdlc_fuzz_input(data, size);
  return 0;
}
