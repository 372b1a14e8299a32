// The SMS PDU decoder's fuzz entry: the bytes are one PDU, given in an
// exact-size buffer so a read past it is caught; what decodes must keep
// the record's own limits.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "lwm2m_fuzz.h"
#include "lwm2m_sms_pdu.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

void lwm2m_sms_fuzz_input(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> pdu(new uint8_t[size ? size : 1]);
  if (size) memcpy(pdu.get(), data, size);
  SmsRecord rec;
  uint8_t wap = 0;
  int32_t r = pduToPayload(&rec, pdu.get(), size, &wap);
  check(memchr(rec.sender, 0, sizeof rec.sender) != nullptr);
  check(rec.data[SMS_DATA_SIZE - 1] == 0);
  if (r != 0) {
    check(rec.sender[0] == 0 && rec.udl == 0 && wap == 0);
    return;
  }
  check(rec.alphabet <= SMS_ALPHA_UCS2);
  check(rec.wap_length < SMS_DATA_SIZE);
  if (!wap) check(rec.wap_length == 0);
  // The address decoder alone, over the same bytes as a field.
  char text[SMS_SENDER_SIZE];
  uint32_t n = sms_decode_address(text, sizeof text, pdu.get(), size);
  check(n < sizeof text && strlen(text) == n);
}
