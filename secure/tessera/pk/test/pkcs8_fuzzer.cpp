// libFuzzer target of the PKCS #8 parser.
#include "pkcs8_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pkcs8_fuzz_input(data, size);
  return 0;
}
