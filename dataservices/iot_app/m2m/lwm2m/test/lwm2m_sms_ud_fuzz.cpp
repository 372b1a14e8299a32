// Message bytes in, exactly as received (a copy of just that size, so that
// the sanitizer sees any read past them): decoded with and without an SMSC
// part. The decoder answers -1 and leaves no buffer, or a length no larger
// than the user data the message can carry, with the sender's number
// terminated inside its buffer.
#include "lwm2m_sms_ud_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "lwm2m_service.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void decode(const uint8_t *data, size_t size, int noSmsc) {
  uint8_t *out = nullptr;
  int n = sms_decode_user_data(data, size, &out, noSmsc);
  if (n < 0) {
    check(out == nullptr);
    return;
  }
  check(out != nullptr && static_cast<size_t>(n) <= size);
  check(memchr(lwm2m_sms_sender, 0, sizeof lwm2m_sms_sender) != nullptr);
  volatile uint8_t sink = 0;
  for (int i = 0; i < n; i++) sink = static_cast<uint8_t>(sink ^ out[i]);
  lwm2m_free(out);
}

}  // namespace

void lwm2m_sms_ud_fuzz_input(const uint8_t *data, size_t size) {
  if (size > 512) return;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  memcpy(copy.get(), data, size);
  decode(size ? copy.get() : nullptr, size, 0);
  decode(size ? copy.get() : nullptr, size, 1);
}
