// libFuzzer's entry of the FTP reply reader's target.
#include "ftpc_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ftpc_reply_fuzz_input(data, size);
  return 0;
}
