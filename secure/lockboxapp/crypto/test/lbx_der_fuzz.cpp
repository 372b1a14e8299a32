// The DER reader's fuzz entry: any bytes as a PrivateKeyInfo, in a buffer of
// exactly their size so that a read past the end is caught. A key that
// parses must point inside the input, and its public point must come back
// unchanged from the SubjectPublicKeyInfo written for it.
#include "lbx_der_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lbx_der.h"
#include "lbx_errors.h"
#include "tessera.h"

// The codec logs its failures; the fuzz run has no log to write them to.
extern "C" int32_t koru_log(uint32_t, const char *, ...) { return 0; }

namespace {

void inside(const uint8_t *base, size_t size, const asn1_view &v) {
  if (v.len == 0) return;
  if (v.data < base || v.data + v.len > base + size) abort();
}

void spki_round_trip(const lbx_pkcs8_key &k) {
  if (k.x.len == 0 || k.x.len != k.y.len) return;
  x509_output out{};
  if (X509SubKeyInfo_write_noCert(lbx_oid_ecPublicKey, sizeof lbx_oid_ecPublicKey, 1, lbx_oid_prime256v1,
                                  sizeof lbx_oid_prime256v1, SPKI_KEY_KIND_EC, k.x.data, k.x.len, k.y.data, k.y.len,
                                  &out) != 0)
    abort();
  ASN1Reader r;
  ASN1Reader_init(&r, out.data, out.len);
  uint32_t outer = ASN1Reader_enter(&r, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  uint32_t alg = ASN1Reader_enter(&r, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  asn1_view oid{}, curve{};
  ASN1Reader_getElement(&r, ASN1_TAG_OID, &oid);
  ASN1Reader_getElement(&r, ASN1_TAG_OID, &curve);
  ASN1Reader_leave(&r, alg);
  asn1_bit_string bits{};
  ASN1Reader_getBitString(&r, &bits);
  ASN1Reader_leave(&r, outer);
  if (ASN1Reader_failed(&r) || !ASN1Reader_atEnd(&r) || bits.unusedBits != 0 || bits.len != 1 + 2 * k.x.len ||
      bits.data[0] != 4 || memcmp(bits.data + 1, k.x.data, k.x.len) != 0 ||
      memcmp(bits.data + 1 + k.x.len, k.y.data, k.y.len) != 0)
    abort();
  koru_free(out.data);
}

}  // namespace

void lbx_der_fuzz_input(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  lbx_pkcs8_key k;
  memset(&k, 0xA5, sizeof k);
  int32_t rc = pkcs8_parse(in.data(), static_cast<uint32_t>(in.size()), &k);
  if (rc != 0 && rc != -1 && rc != LBX_ERR_UNSUPPORTED_ALGORITHM && rc != LBX_ERR_UNSUPPORTED_EC_CURVE &&
      rc != LBX_ERR_INVALID_ARGUMENT)
    abort();
  if (rc != 0) return;
  const uint8_t *b = in.data();
  if (k.keyType == LBX_PKCS8_EC) {
    inside(b, size, k.priv);
    inside(b, size, k.x);
    inside(b, size, k.y);
    if (k.priv.len == 0 || k.priv.len > (k.keySize + 7) / 8 || k.x.len > (k.keySize + 7) / 8) abort();
    spki_round_trip(k);
  } else if (k.keyType == LBX_PKCS8_RSA) {
    for (const asn1_view &v : k.rsa) inside(b, size, v);
  } else {
    abort();
  }
}
