// libFuzzer's entry of the SMS user-data decoder target.
#include "lwm2m_sms_ud_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lwm2m_sms_ud_fuzz_input(data, size);
  return 0;
}
