// libFuzzer's entry for the SMS PDU fuzz input.
#include "lwm2m_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lwm2m_sms_fuzz_input(data, size);
  return 0;
}
