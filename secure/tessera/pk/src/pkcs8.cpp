// PKCS #8 PrivateKeyInfo (RFC 5208) holding an RSAPrivateKey (RFC 8017) or
// a P-256 ECPrivateKey (RFC 5915): the fields are located, not copied.
#include <stddef.h>

#include "der.h"
#include "koru_pkcs8.h"
#include "koru_utils.h"

namespace {

// Walks a private key structure from the outside in and records where each field lies in the
// caller's buffer. parse checks the outer length, version and algorithm, then opens the octet
// string that holds the key and hands it to parse_rsa or parse_ec. Both work on the same output
// record, the EC parser through an overlaid view, which is why the offsets are asserted here. Each
// level is checked for leftover bytes before the parse succeeds.
static_assert(offsetof(koru_pkcs8_ec_key, priv_len) == offsetof(koru_pkcs8_key, n_len), "EC view overlays n");
static_assert(offsetof(koru_pkcs8_ec_key, x) == offsetof(koru_pkcs8_key, e), "EC view overlays e");
static_assert(offsetof(koru_pkcs8_ec_key, y) == offsetof(koru_pkcs8_key, d), "EC view overlays d");
static_assert(offsetof(koru_pkcs8_ec_key, point_format) == offsetof(koru_pkcs8_key, p_len), "format over p_len");
static_assert(offsetof(koru_pkcs8_ec_key, curve) + 2 == offsetof(koru_pkcs8_key, p), "curve before p");

// The tables hold content octets without tag and length, because oid_is compares them with the
// content that der_next returns.
const uint8_t oid_rsa[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const uint8_t oid_ec_public_key[7] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const uint8_t oid_prime256v1[8] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

constexpr uint32_t tag_integer = 2, tag_bit_string = 3, tag_octet_string = 4, tag_oid = 6, tag_sequence = 16;
// Context-specific tags keep their class and constructed bits in der_read_identifier, so this one
// is the whole octet.
constexpr uint32_t tag_ctx1 = 0xA1;
constexpr uint32_t max_modulus = 512;

// Lengths are compared first, so the byte comparison never runs past the shorter operand.
bool oid_is(const der_cursor &c, const uint8_t *oid, uint16_t len) {
  return c.len == len && timesafe_memcmp(c.ptr, oid, len) == 0;
}

// An INTEGER with its leading zeros removed while it is longer than `keep`
// (keep 0: all of them); a non-zero byte beyond that length fails.
bool read_number(der_cursor *seq, uint16_t keep, const uint8_t **p, uint16_t *len) {
  der_cursor c{};
  if (der_next(seq, &c, tag_integer, nullptr) != DER_OK) return false;
  // The length test comes before the read, so an empty INTEGER is not dereferenced. With keep 0,
  // content 00 C1 becomes the one byte C1 and a zero value becomes length 0. With keep 128, a
  // 129-byte value loses its sign octet, and a value of 128 bytes or fewer stays as it is.
  while (c.len > keep && c.ptr[0] == 0) {
    ++c.ptr;
    --c.len;
  }
  if (keep != 0 && c.len > keep) return false;
  *p = c.ptr;
  *len = c.len;
  return true;
}

int parse_rsa(der_cursor *key, koru_pkcs8_key *out) {
  der_cursor seq{};
  if (der_next(key, &seq, tag_sequence, nullptr) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  uint8_t v = 0;
  if (der_small_int(&seq, &v) != DER_OK || v != 0) return KORU_PKCS8_ERR_PARSE;
  out->inner_version = v;
  // The modulus must be read first, since its stripped length is the limit for e and d below.
  if (!read_number(&seq, 0, &out->n, &out->n_len) || out->n_len == 0 || out->n_len > max_modulus)
    return KORU_PKCS8_ERR_PARSE;
  if (!read_number(&seq, out->n_len, &out->e, &out->e_len) || !read_number(&seq, out->n_len, &out->d, &out->d_len))
    return KORU_PKCS8_ERR_PARSE;
  if (!read_number(&seq, 0, &out->p, &out->p_len) || out->p_len == 0 || out->p_len > out->n_len)
    return KORU_PKCS8_ERR_PARSE;
  if (!read_number(&seq, 0, &out->q, &out->q_len) || out->q_len == 0 || out->q_len > out->n_len)
    return KORU_PKCS8_ERR_PARSE;
  // dp and qinv are values modulo p and dq is one modulo q, so each is held to the length of its
  // own prime.
  if (!read_number(&seq, out->p_len, &out->dp, &out->dp_len) ||
      !read_number(&seq, out->q_len, &out->dq, &out->dq_len) ||
      !read_number(&seq, out->p_len, &out->qinv, &out->qinv_len))
    return KORU_PKCS8_ERR_PARSE;
  // Nothing after the coefficient: multi-prime keys are not taken.
  if (der_close(key, &seq) != DER_OK || der_end(key) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  return KORU_PKCS8_OK;
}

int parse_ec(der_cursor *key, koru_pkcs8_ec_key *out) {
  der_cursor seq{};
  if (der_next(key, &seq, tag_sequence, nullptr) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  uint8_t v = 0;
  if (der_small_int(&seq, &v) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  if (v != 1) return KORU_PKCS8_ERR_UNSUPPORTED;
  out->inner_version = v;
  der_cursor priv{};
  if (der_next(&seq, &priv, tag_octet_string, nullptr) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  out->priv = priv.ptr;
  out->priv_len = priv.len;
  out->curve = KORU_PKCS8_CURVE_P256;
  // The curve is the algorithm's: [0] parameters here are refused.
  der_cursor pub{}, bits{};
  // The public key is required: a sequence that ends after the private octets fails here too, with
  // DER_EMPTY.
  if (der_next(&seq, &pub, tag_ctx1, nullptr) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  if (der_next(&pub, &bits, tag_bit_string, nullptr) != DER_OK || bits.len < 2) return KORU_PKCS8_ERR_PARSE;
  // The first octet of a BIT STRING counts unused bits and the second begins the point, so 0x0004
  // means whole octets and an uncompressed point.
  uint16_t head = static_cast<uint16_t>((bits.ptr[0] << 8) | bits.ptr[1]);
  if (head == 0x0004) {
    // A P-256 string has 66 bytes: two of head, then (66 - 2) / 2 = 32 for each coordinate.
    uint16_t half = static_cast<uint16_t>((bits.len - 2) / 2);
    out->x = bits.ptr + 2;
    out->x_len = half;
    out->y = bits.ptr + 2 + half;
    out->y_len = half;
    out->point_format = KORU_PKCS8_POINT_UNCOMPRESSED;
  } else if (head == 0x0000) {
    // Zero lengths mark the absent point; x, y and point_format are not written on this path.
    out->x_len = 0;
    out->y_len = 0;
  } else {
    return KORU_PKCS8_ERR_PARSE;
  }
  if (der_end(&pub) != DER_OK || der_close(&seq, &pub) != DER_OK || der_close(key, &seq) != DER_OK ||
      der_end(key) != DER_OK)
    return KORU_PKCS8_ERR_PARSE;
  return KORU_PKCS8_OK;
}

int parse(const uint8_t *der, uint32_t der_len, koru_pkcs8_key *out) {
  if (der == nullptr) return KORU_PKCS8_ERR_NULL;
  // The cursor counts in 16 bits; longer input cannot be one PrivateKeyInfo.
  if (der_len == 0 || der_len >= der_indefinite) return KORU_PKCS8_ERR_PARSE;
  der_cursor whole{der, static_cast<uint16_t>(der_len)}, top{};
  if (der_open_outer(&whole, &top) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  // The header size plus the content length must equal the input: 30 82 04 BD is 4 bytes
  // announcing 1213, so der_len has to be 1217. This also refuses trailing bytes.
  if (top.len == der_indefinite || static_cast<uint32_t>(top.ptr - der) + top.len != der_len)
    return KORU_PKCS8_ERR_LENGTH;
  uint8_t version = 0;
  // out is tested after the version is read, and nothing is written through it before that.
  if (der_small_int(&top, &version) != DER_OK || out == nullptr) return KORU_PKCS8_ERR_PARSE;
  out->version = version;
  if (version != 0) return KORU_PKCS8_ERR_UNSUPPORTED;

  der_cursor alg{}, oid{};
  if (der_next(&top, &alg, tag_sequence, nullptr) != DER_OK || der_next(&alg, &oid, tag_oid, nullptr) != DER_OK)
    return KORU_PKCS8_ERR_PARSE;
  if (oid_is(oid, oid_rsa, sizeof oid_rsa)) {
    out->key_type = KORU_PKCS8_KEY_RSA;
    der_cursor params{};
    // One parameter element of any tag must be present; der_end below refuses a second.
    if (der_next(&alg, &params, 0, nullptr) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  } else if (oid_is(oid, oid_ec_public_key, sizeof oid_ec_public_key)) {
    out->key_type = KORU_PKCS8_KEY_EC;
    der_cursor curve{};
    int rc = der_next(&alg, &curve, tag_oid, nullptr);
    // A parameter that is not an OID, or names another curve, is well-formed but unsupported;
    // other failures count as malformed.
    if (rc == DER_TAG || (rc == DER_OK && !oid_is(curve, oid_prime256v1, sizeof oid_prime256v1)))
      return KORU_PKCS8_ERR_UNSUPPORTED;
    if (rc != DER_OK) return KORU_PKCS8_ERR_PARSE;
  } else {
    return KORU_PKCS8_ERR_UNSUPPORTED;
  }
  if (der_end(&alg) != DER_OK) return KORU_PKCS8_ERR_PARSE;

  der_cursor key{};
  if (der_next(&top, &key, tag_octet_string, nullptr) != DER_OK) return KORU_PKCS8_ERR_PARSE;
  int rc = out->key_type == KORU_PKCS8_KEY_RSA ? parse_rsa(&key, out)
                                                : parse_ec(&key, reinterpret_cast<koru_pkcs8_ec_key *>(out));
  if (rc != KORU_PKCS8_OK) return rc;
  // Attributes after the key are not taken.
  return der_end(&top) == DER_OK ? KORU_PKCS8_OK : KORU_PKCS8_ERR_PARSE;
}

}  // namespace

// The located fields point into der, so that buffer must outlive the use of out. On failure out
// may already be partly filled.
extern "C" int koru_secpkcs8_parse(const uint8_t *der, uint32_t der_len, koru_pkcs8_key *out) {
  return -parse(der, der_len, out);
}
