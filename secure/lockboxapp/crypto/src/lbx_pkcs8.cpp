// The PKCS #8 PrivateKeyInfo parser of key import: RSA and EC keys on the
// four NIST curves. Nothing is copied; the views point into the input.
#include <cstring>

#include "lbx_der.h"
#include "lbx_errors.h"
#include "tessera.h"

namespace {

// Marks input whose structure is malformed; the LBX_ERR codes mark unsupported algorithms or
// curves and unusable key values.
constexpr int32_t k_parse_failed = -1;

struct curve_oid {
  const uint8_t *oid;
  uint32_t len;
  // The number handed to the caller in out->curve. Lookup goes by OID, so the table's order does
  // not matter.
  uint32_t curve;
  uint32_t bits;
};

const curve_oid k_curves[] = {
    {lbx_oid_secp224r1, sizeof lbx_oid_secp224r1, 0, 224},
    {lbx_oid_prime256v1, sizeof lbx_oid_prime256v1, 1, 256},
    {lbx_oid_secp384r1, sizeof lbx_oid_secp384r1, 2, 384},
    {lbx_oid_secp521r1, sizeof lbx_oid_secp521r1, 3, 521},
};

// Comparing lengths first keeps memcmp inside the view and stops a mere prefix from matching.
bool same_oid(const asn1_view &v, const uint8_t *oid, uint32_t len) {
  return v.len == len && std::memcmp(v.data, oid, len) == 0;
}

// Looks at the next tag without consuming it. At the end of the data or after a failure it answers
// false, so a missing optional field is not an error.
bool next_is(const ASN1Reader *r, uint8_t octet) {
  return !ASN1Reader_failed(r) && r->position < r->size && r->data[r->position] == octet;
}

int32_t fail(int line, int32_t rc) {
  koru_log(KORU_LOG_ERROR, "%s:%u:%d", "pkcs8_parse", static_cast<unsigned>(line), rc);
  return rc;
}

// The reads are not checked one by one; the reader's failure state is tested once after the last
// of them.
int32_t parse_rsa(const asn1_view &key, lbx_pkcs8_key *out) {
  ASN1Reader r;
  ASN1Reader_init(&r, key.data, key.len);
  uint32_t saved = ASN1Reader_enter(&r, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  // Fills the array in encoding order. RSAPrivateKey starts with its version, so the modulus lands
  // in rsa[1], from which the key size is taken.
  for (asn1_view &v : out->rsa) ASN1Reader_getUnsignedInteger(&r, &v);
  ASN1Reader_leave(&r, saved);
  if (ASN1Reader_failed(&r)) return fail(__LINE__, k_parse_failed);
  if (!ASN1Reader_atEnd(&r)) return fail(125, k_parse_failed);
  out->keyType = LBX_PKCS8_RSA;
  // Counted in whole bytes: a 256-byte modulus gives 2048.
  out->keySize = out->rsa[1].len * 8;
  return 0;
}

int32_t parse_ec(const asn1_view &params, const asn1_view &key, lbx_pkcs8_key *out) {
  const curve_oid *c = nullptr;
  for (const curve_oid &k : k_curves)
    if (same_oid(params, k.oid, k.len)) c = &k;
  if (c == nullptr) return fail(__LINE__, LBX_ERR_UNSUPPORTED_EC_CURVE);
  // Rounds up to whole bytes: 256 bits give 32, 521 bits give 66.
  uint32_t limit = (c->bits + 7) / 8;

  ASN1Reader r;
  ASN1Reader_init(&r, key.data, key.len);
  uint32_t saved = ASN1Reader_enter(&r, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  int64_t version = 0;
  ASN1Reader_getInt64(&r, &version);
  asn1_view priv{};
  ASN1Reader_getElement(&r, ASN1_TAG_OCTET_STRING, &priv);
  if (next_is(&r, 0xA0)) {  // the curve again; the algorithm's parameters already named it
    uint32_t p = ASN1Reader_enter(&r, ASN1_CLASS_CONTEXT, 0);
    asn1_view inner{};
    ASN1Reader_getElement(&r, ASN1_TAG_OID, &inner);
    if (!ASN1Reader_failed(&r) && !same_oid(inner, c->oid, c->len)) return fail(__LINE__, LBX_ERR_UNSUPPORTED_EC_CURVE);
    ASN1Reader_leave(&r, p);
  }
  asn1_bit_string pub{};
  bool have_pub = false;
  // 0xA1 is the constructed context tag 1 (0x80 + 0x20 + 1). The format makes the public key
  // optional, but a key without it is refused below, since x and y are taken from it.
  if (next_is(&r, 0xA1)) {
    uint32_t p = ASN1Reader_enter(&r, ASN1_CLASS_CONTEXT, 1);
    have_pub = ASN1Reader_getBitString(&r, &pub) != 0;
    ASN1Reader_leave(&r, p);
  }
  ASN1Reader_leave(&r, saved);
  // The inner EC structure has version 1, unlike the outer one, which must have 0.
  if (ASN1Reader_failed(&r) || version != 1) return fail(__LINE__, k_parse_failed);
  if (!ASN1Reader_atEnd(&r)) return fail(125, k_parse_failed);
  // Only the view moves; the input is unchanged. This must precede the length check: a P-256
  // scalar padded to 33 bytes shrinks to 32 and fits, and an all-zero one shrinks to nothing and
  // is refused.
  while (priv.len > 0 && priv.data[0] == 0) {
    priv.data++;
    priv.len--;
  }
  // An uncompressed point: 04, then X and Y of one length.
  if (!have_pub || pub.unusedBits != 0 || pub.len <= 2 || (pub.len & 1u) == 0 || pub.data[0] != 0x04)
    return fail(__LINE__, LBX_ERR_INVALID_ARGUMENT);
  // A 65-byte P-256 point gives 32: X is bytes 1 to 32 and Y is bytes 33 to 64.
  uint32_t half = (pub.len - 1) / 2;
  if (priv.len == 0 || priv.len > limit || half > limit) return fail(__LINE__, LBX_ERR_INVALID_ARGUMENT);
  out->keyType = LBX_PKCS8_EC;
  out->keySize = c->bits;
  out->curve = c->curve;
  out->priv = priv;
  out->x = asn1_view{pub.data + 1, half};
  out->y = asn1_view{pub.data + 1 + half, half};
  return 0;
}

}  // namespace

// The caller must keep der alive and unchanged for as long as it uses out. Once the null checks
// pass, any failure leaves out zeroed.
int32_t pkcs8_parse(const uint8_t *der, uint32_t der_len, lbx_pkcs8_key *out) {
  if (der == nullptr || out == nullptr) return LBX_ERR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof *out);
  ASN1Reader r;
  ASN1Reader_init(&r, der, der_len);
  uint32_t saved = ASN1Reader_enter(&r, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  int64_t version = 0;
  ASN1Reader_getInt64(&r, &version);
  uint32_t alg_saved = ASN1Reader_enter(&r, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE);
  asn1_view alg{};
  ASN1Reader_getElement(&r, ASN1_TAG_OID, &alg);
  asn1_view params{};
  bool rsa = !ASN1Reader_failed(&r) && same_oid(alg, lbx_oid_rsaEncryption, sizeof lbx_oid_rsaEncryption);
  bool ec = !ASN1Reader_failed(&r) && same_oid(alg, lbx_oid_ecPublicKey, sizeof lbx_oid_ecPublicKey);
  if (rsa) {
    // RSA parameters may be an explicit NULL (tag 0x05) or left out; both are accepted.
    if (next_is(&r, 0x05)) ASN1Reader_getNull(&r);
  } else if (ec) {
    ASN1Reader_getElement(&r, ASN1_TAG_OID, &params);
  }
  // The failure test keeps malformed input from being reported as an unsupported algorithm; it
  // falls through to the parse error below.
  if (!ASN1Reader_failed(&r) && !rsa && !ec) return fail(__LINE__, LBX_ERR_UNSUPPORTED_ALGORITHM);
  ASN1Reader_leave(&r, alg_saved);
  asn1_view key{};
  ASN1Reader_getElement(&r, ASN1_TAG_OCTET_STRING, &key);
  ASN1Reader_leave(&r, saved);
  if (ASN1Reader_failed(&r) || version != 0) return fail(__LINE__, k_parse_failed);
  if (!ASN1Reader_atEnd(&r)) return fail(82, k_parse_failed);
  // Neither algorithm matching has already returned above, so not RSA means EC here.
  int32_t rc = rsa ? parse_rsa(key, out) : parse_ec(params, key, out);
  // parse_rsa writes its views before it knows that the parse succeeded, so partial results are
  // cleared here.
  if (rc != 0) std::memset(out, 0, sizeof *out);
  return rc;
}
