// The PKCS #8 parser's fuzz entry: any bytes as the DER, in a buffer of
// exactly their size so that a read past the end is caught, and on success
// every field the parser located must lie inside the input.
#include "pkcs8_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "koru_pkcs8.h"

namespace {

void inside(const uint8_t *base, size_t size, const uint8_t *p, uint16_t len) {
  if (len == 0) return;
  if (p < base || p + len > base + size) abort();
}

}  // namespace

void pkcs8_fuzz_input(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  koru_pkcs8_record r;
  memset(&r, 0xA5, sizeof r);
  int rc = koru_secpkcs8_parse(in.data(), (uint32_t)in.size(), &r.rsa);
  if (rc != 0 && rc != -1 && rc != -4 && rc != -16 && rc != -21) abort();
  if (rc != 0) return;
  const uint8_t *b = in.data();
  if (r.rsa.key_type == KORU_PKCS8_KEY_RSA) {
    inside(b, size, r.rsa.n, r.rsa.n_len);
    inside(b, size, r.rsa.e, r.rsa.e_len);
    inside(b, size, r.rsa.d, r.rsa.d_len);
    inside(b, size, r.rsa.p, r.rsa.p_len);
    inside(b, size, r.rsa.q, r.rsa.q_len);
    inside(b, size, r.rsa.dp, r.rsa.dp_len);
    inside(b, size, r.rsa.dq, r.rsa.dq_len);
    inside(b, size, r.rsa.qinv, r.rsa.qinv_len);
    if (r.rsa.n_len == 0 || r.rsa.n_len > 512 || r.rsa.p_len > r.rsa.n_len || r.rsa.q_len > r.rsa.n_len) abort();
  } else if (r.ec.key_type == KORU_PKCS8_KEY_EC) {
    inside(b, size, r.ec.priv, r.ec.priv_len);
    inside(b, size, r.ec.x, r.ec.x_len);
    inside(b, size, r.ec.y, r.ec.y_len);
    if (r.ec.curve != KORU_PKCS8_CURVE_P256) abort();
  } else {
    abort();
  }
}
