// EC keys on the NIST prime curves: generation, PKCS #8 import,
// SubjectPublicKeyInfo export, and ECDSA sign and verify through tessera's
// generic curve engine.
#include <cstring>
#include <new>

#include "koru_ecc.h"
#include "koru_utils.h"
#include "lbx_alg.h"
#include "lbx_crypto.h"
#include "lbx_errors.h"
#include "tessera.h"

namespace {

constexpr uint32_t k_field_p = 1;
constexpr uint32_t k_big_endian = 1;

// Domain parameters as hexadecimal text for the curve y^2 = x^3 + ax + b over the prime p, with
// base point (gx, gy) of order n.
struct lbx_curve {
  const char *p, *a, *b, *gx, *gy, *n;
  uint32_t bits;
  uint32_t curve;
  uint32_t cofactor;
};

// Lookups by size and by curve both scan this table and take the first match, so bits and curve
// must stay unique. A new curve needs a row here and a case in the switch of ecc_public_key_info.
const lbx_curve k_curves[] = {
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D", 224, LBX_CURVE_P_224, 1},
    {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 256, LBX_CURVE_P_256, 1},
    {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", 384,
     LBX_CURVE_P_384, 1},
    {"1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFF",
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFC",
     "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2"
     "C34F1EF451FD46B503F00",
     "C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856"
     "A429BF97E7E31C2E5BD66",
     "11839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A2"
     "72C24088BE94769FD16650",
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899"
     "C47AEBB6FB71E91386409",
     521, LBX_CURVE_P_521, 1},
};

// Logs the code and hands it back, so that an error return stays a single expression.
int32_t failed(const char *where, int32_t rc) {
  koru_log(KORU_LOG_ERROR, "%s: %d", where, static_cast<int>(rc));
  return rc;
}

// Header fields of the key material are little-endian whatever the host's byte order, while the
// numbers they point at are read as big-endian.
uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rounds up: 256 bits take 32 bytes and 521 bits take 66.
uint32_t bytes_of(uint32_t bits) { return (bits + 7) / 8; }

int32_t init_domain(ecc_domain *d, const lbx_curve *c) {
  return koru_SW_GENERIC_ECC_init(d, c->p, c->a, c->b, c->gx, c->gy, c->n, c->cofactor);
}

// Returns null when no curve has that size, so the result must be tested before use.
const lbx_curve *curve_by_bits(uint32_t bits) {
  for (const lbx_curve &c : k_curves)
    if (c.bits == bits) return &c;
  return nullptr;
}

// The material's view: key size, then {offset, length} of the scalar, X, Y.
struct ec_material {
  uint32_t bits;
  // These point into the material passed to read_material and are valid for as long as that buffer
  // is.
  const uint8_t *scalar, *x, *y;
  uint32_t len;
  // The scalar's place as an offset, so that ecc_encrypt_decrypt_secret can reach it through its
  // own writable pointer instead of the const one.
  uint32_t scalarOffset;
};

// Checks the layout and fills out with views; nothing is copied. When it returns false, out may be
// partly filled and must not be used.
bool read_material(const uint8_t *m, uint32_t size, ec_material *out) {
  if (m == nullptr || size < LBX_EC_HEADER_SIZE) return false;
  out->bits = get_le32(m);
  // The size field fixes the one length that the three parts must share, so later code can read
  // len bytes from any of them without checking again.
  uint32_t len = bytes_of(out->bits);
  const uint8_t *parts[3];
  for (uint32_t i = 0; i < 3; i++) {
    // The pairs start at bytes 4, 12 and 20, offset first and then length.
    uint32_t off = get_le32(m + 4 + 8 * i);
    uint32_t l = get_le32(m + 8 + 8 * i);
    // off is compared with size before the subtraction, so size - off cannot wrap. An offset that
    // points back into the header is refused as well.
    if (l != len || off < LBX_EC_HEADER_SIZE || off > size || l > size - off) return false;
    parts[i] = m + off;
    if (i == 0) out->scalarOffset = off;
  }
  out->scalar = parts[0];
  out->x = parts[1];
  out->y = parts[2];
  out->len = len;
  // A size field of 0 gets through the loop with three empty parts and is turned away here.
  return len != 0;
}

// Lays out the header, then scalar, X and Y back to back. For 256 bits the parts start 0, 32 and
// 64 bytes after the header. The caller owns the buffer and has to fill in the parts.
uint8_t *new_material(uint32_t bits, uint32_t *size) {
  uint32_t len = bytes_of(bits);
  *size = LBX_EC_HEADER_SIZE + 3 * len;
  uint8_t *m = static_cast<uint8_t *>(koru_malloc(*size));
  if (m == nullptr) return nullptr;
  // put_aligned depends on these zeros: it writes the value's own bytes and leaves the padding to
  // its left untouched.
  std::memset(m, 0, *size);
  put_le32(m, bits);
  for (uint32_t i = 0; i < 3; i++) {
    put_le32(m + 4 + 8 * i, LBX_EC_HEADER_SIZE + i * len);
    put_le32(m + 8 + 8 * i, len);
  }
  return m;
}

// Right-aligns a big-endian value in a field of len bytes.
bool put_aligned(uint8_t *field, uint32_t len, const uint8_t *value, uint32_t value_len) {
  // Zeros are dropped just until the value fits. A 33-byte value starting with 00 fills a 32-byte
  // field, and a 31-byte value lands at field + 1. One that is still too long is refused, not cut.
  while (value_len > len && value_len > 0 && value[0] == 0) {
    value++;
    value_len--;
  }
  if (value_len > len) return false;
  std::memcpy(field + (len - value_len), value, value_len);
  return true;
}

bool listed(const uint32_t *list, uint32_t count, uint32_t cap, uint32_t value) {
  // The count is stored apart from the array it describes, so it is clamped to the array's
  // capacity to keep the scan inside it.
  if (count > cap) count = cap;
  for (uint32_t i = 0; i < count; i++)
    if (list[i] == value) return true;
  return false;
}

// The purpose value means something only when it is marked present, so both are tested together.
bool signing_purpose(const lbx_alg_ctx &c) {
  return c.purpose_present && (c.purpose == LBX_PURPOSE_SIGN || c.purpose == LBX_PURPOSE_VERIFY);
}

// Settles size and curve from whichever the description gives and writes the missing one back into
// teeParams. A size of 0 counts as absent. P-256 alone sets keySize to 256, and keySize 384 alone
// sets ecCurve to P-384. Later steps read these fields, so this has to run before them.
int32_t lbx_is_key_size_valid(lbx_operation *key, const lbx_curve **found) {
  lbx_tee_params &p = key->keyblob.teeParams;
  bool size_given = p.keySize_present && p.keySize != 0;
  if (!size_given && !p.ecCurve_present) return LBX_ERR_UNSUPPORTED_KEY_SIZE;
  for (const lbx_curve &c : k_curves) {
    if (!size_given) {
      if (c.curve != p.ecCurve) continue;
      p.keySize = c.bits;
      p.keySize_present = 1;
      *found = &c;
      return 0;
    }
    if (c.bits != p.keySize) continue;
    // When both are given they must name the same row: 256 bits with P-384 is an invalid argument,
    // not an unsupported size.
    if (p.ecCurve_present && p.ecCurve != c.curve) {
      koru_log(KORU_LOG_ERROR, "%s: keySize %u ecCurve %u", "lbx_is_key_size_valid", static_cast<unsigned>(p.keySize),
               static_cast<unsigned>(p.ecCurve));
      return LBX_ERR_INVALID_ARGUMENT;
    }
    p.ecCurve = c.curve;
    p.ecCurve_present = 1;
    *found = &c;
    return 0;
  }
  koru_log(KORU_LOG_ERROR, "%s: Unsupported key size", "lbx_is_key_size_valid");
  return LBX_ERR_UNSUPPORTED_KEY_SIZE;
}

// Working state that holds the private scalar, so it is zeroed on construction and wiped on
// destruction. Both treat the object as raw bytes, so its members must stay plain data.
struct ecc_work {
  ecc_domain domain;
  ecc_bigval priv;
  ecc_affine_point pub;
  ecc_bigval sig[2];
  ecc_work() { std::memset(this, 0, sizeof *this); }
  ~ecc_work() { secure_fill(this, 0, sizeof *this); }
};

}  // namespace

int32_t ecc_generate(lbx_operation *key) {
  const lbx_curve *c = nullptr;
  int32_t rc = lbx_is_key_size_valid(key, &c);
  if (rc != 0) return failed("ecc_generate", rc);
  ecc_work *w = static_cast<ecc_work *>(koru_malloc(sizeof(ecc_work)));
  if (w == nullptr) return failed("ecc_generate", LBX_ERR_MEMORY_ALLOCATION_FAILED);
  // koru_malloc gives raw memory, so the constructor is run in place to zero it.
  new (w) ecc_work();
  // Read after the lookup, which may have just filled in a size the caller left out.
  uint32_t bits = key->keyblob.teeParams.keySize;
  if (init_domain(&w->domain, c) != 0) {
    koru_log(KORU_LOG_ERROR, "%s: koru_SW_GENERIC_ECC_init failed keySize: %u", "ecc_generate", static_cast<unsigned>(bits));
    rc = LBX_ERR_UNKNOWN_ERROR;
  } else if (koru_SW_GENERIC_ECC_keypair_generate(&w->priv, &w->pub, &w->domain) != 0) {
    koru_log(KORU_LOG_ERROR, "%s: koru_SW_GENERIC_ECC_keypair_generate failed keysize: %u", "ecc_generate",
             static_cast<unsigned>(bits));
    rc = LBX_ERR_UNKNOWN_ERROR;
  } else {
    uint32_t size = 0;
    uint32_t len = bytes_of(bits);
    uint8_t *m = new_material(bits, &size);
    // The order matters: a null m ends the chain before a conversion can write through it. The
    // three targets are the offsets that new_material recorded in the header.
    if (m == nullptr ||
        koru_SW_GENERIC_ECC_bigval_to_binary(m + LBX_EC_HEADER_SIZE, len, &w->priv, &w->domain, 5) != 0 ||
        koru_SW_GENERIC_ECC_bigval_to_binary(m + LBX_EC_HEADER_SIZE + len, len, &w->pub.x, &w->domain, k_field_p) != 0 ||
        koru_SW_GENERIC_ECC_bigval_to_binary(m + LBX_EC_HEADER_SIZE + 2 * len, len, &w->pub.y, &w->domain, k_field_p) != 0) {
      koru_log(KORU_LOG_ERROR, "%s: lbx_ecc_serialize_key failed keysize: %u", "ecc_generate", static_cast<unsigned>(bits));
      // The scalar is written first, so it may already be in the buffer when a coordinate fails;
      // hence the wipe before release.
      if (m != nullptr) {
        secure_fill(m, 0, size);
        koru_free(m);
      }
      rc = LBX_ERR_UNKNOWN_ERROR;
    } else {
      // The key takes over the buffer here, which is why the success path does not free it.
      key->keyblob.keyMaterial.key_material = m;
      key->keyblob.keyMaterial.key_material_size = size;
    }
  }
  // Called by hand because koru_free releases the memory without running the destructor, and the
  // destructor is what wipes the private value.
  w->~ecc_work();
  koru_free(w);
  return rc;
}

int32_t ecc_begin(lbx_operation *operation) {
  lbx_alg_ctx &c = operation->algCtx;
  const lbx_tee_params &p = operation->keyblob.teeParams;
  if (!signing_purpose(c)) return failed("ecc_begin", LBX_ERR_UNSUPPORTED_PURPOSE);
  // A digest has to be named even for data that is not to be hashed: that case is asked for with
  // LBX_DIGEST_NONE, not by leaving the field out.
  if (!c.digest_present || c.digest > LBX_DIGEST_SHA_2_512) return failed("ecc_begin", LBX_ERR_UNSUPPORTED_DIGEST);
  // Signing uses the private key, so purpose and digest must both be on the key's own lists.
  // Verification needs just the public half and is not held to them.
  if (c.purpose == LBX_PURPOSE_SIGN) {
    if (!listed(p.purposes, p.purposeCount, LBX_MAX_PURPOSES, c.purpose))
      return failed("ecc_begin", LBX_ERR_INCOMPATIBLE_PURPOSE);
    if (!listed(p.digests, p.digestCount, LBX_MAX_DIGESTS, c.digest)) {
      koru_log(KORU_LOG_ERROR, "operation->algCtx.digest: %u", static_cast<unsigned>(c.digest));
      return LBX_ERR_INCOMPATIBLE_DIGEST;
    }
  }
  // LBX_DIGEST_NONE needs no hash context; ecc_update gathers the input in overflowBuf instead.
  if (c.digest != LBX_DIGEST_NONE && lbx_hash_init(operation) != 0) {
    koru_log(KORU_LOG_ERROR, "lbx_hash_init failed in %s for digest:%u", "ecc_begin", static_cast<unsigned>(c.digest));
    return LBX_ERR_UNKNOWN_ERROR;
  }
  return 0;
}

// Absorbs message data into the hash or into the buffer, as the digest chosen in ecc_begin
// decides. An update produces no output, so the output pointer is unnamed and output_length may be
// null, which is how ecc_finish_steps calls it.
int32_t ecc_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *,
                   uint32_t *output_length, uint32_t *consumed) {
  if (operation == nullptr || consumed == nullptr || (input == nullptr && input_length != 0))
    return failed("ecc_update", LBX_ERR_INVALID_ARGUMENT);
  lbx_alg_ctx &c = operation->algCtx;
  if (!signing_purpose(c)) return 0;
  if (c.digest != LBX_DIGEST_NONE) {
    // Empty input succeeds without touching the hash.
    int32_t rc = input_length == 0 ? 0 : lbx_hash_update(operation, input, input_length);
    if (rc != 0) {
      koru_log(KORU_LOG_ERROR, "lbx_hash_update failed in %s for len:%u ret:%d", "ecc_update",
               static_cast<unsigned>(input_length), static_cast<int>(rc));
      return LBX_ERR_UNKNOWN_ERROR;
    }
  } else if (input_length != 0) {
    // Judged on the full input length, before it is cut to the room left, so a running total
    // beyond 32 bits is an error even though the extra bytes would not be stored.
    if (c.overflowBufOffset > 0xFFFFFFFFu - input_length) {
      koru_log(KORU_LOG_ERROR, "Integer Overflow([%s::%d]: a=%u, b=%u", "ecc_update", __LINE__,
               static_cast<unsigned>(c.overflowBufOffset), static_cast<unsigned>(input_length));
      return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
    }
    // The first non-empty input creates the buffer, sized from the key: 256 bits give 32 bytes.
    // overflowBufOffset counts the bytes filled.
    if (c.overflowBuf == nullptr) {
      uint32_t size = operation->keyblob.teeParams.keySize / 8;
      c.overflowBuf = static_cast<uint8_t *>(koru_malloc(size == 0 ? 1 : size));
      if (c.overflowBuf == nullptr) return failed("ecc_update", LBX_ERR_MEMORY_ALLOCATION_FAILED);
      std::memset(c.overflowBuf, 0, size == 0 ? 1 : size);
      c.overflowBufSize = size;
      c.overflowBufOffset = 0;
    }
    // Only the first bytes that fit are signed; the rest is dropped.
    uint32_t room = c.overflowBufSize - c.overflowBufOffset;
    // With 20 of 32 bytes filled, an input of 30 adds 12. After that room is 0 and further input
    // adds nothing.
    uint32_t n = input_length < room ? input_length : room;
    std::memcpy(c.overflowBuf + c.overflowBufOffset, input, n);
    c.overflowBufOffset += n;
  }
  // The whole input is reported as consumed, dropped bytes included, so the caller does not offer
  // them again.
  if (output_length != nullptr) *output_length = 0;
  *consumed = input_length;
  return 0;
}

namespace {

// Does the work of ecc_finish, which wraps it so that the hash context is released whichever
// return is taken here. It relies on the wrapper having checked operation and output_length for
// null.
int32_t ecc_finish_steps(lbx_operation *operation, const uint8_t *input, uint32_t input_length,
                         const uint8_t *signature, uint32_t signature_length, uint8_t *output,
                         uint32_t *output_length) {
  // *output_length brings the capacity in and takes the signature length out. It is saved before
  // being zeroed, so a failure reports 0 bytes, and a null output counts as no capacity.
  uint32_t capacity = output == nullptr ? 0 : *output_length;
  *output_length = 0;
  lbx_alg_ctx &c = operation->algCtx;
  int32_t rc = 0;
  // Last-minute input takes the same path as an ordinary update, and has to do so before the
  // digest is closed below.
  if (input != nullptr && input_length != 0) {
    uint32_t consumed = 0;
    if ((rc = ecc_update(operation, input, input_length, nullptr, nullptr, &consumed)) != 0) return rc;
  }
  const lbx_key_material &km = operation->keyblob.keyMaterial;
  ec_material mat{};
  if (km.key_material == nullptr || !read_material(km.key_material, km.key_material_size, &mat))
    return failed("ecc_finish", LBX_ERR_INVALID_ARGUMENT);
  if (!signing_purpose(c)) return failed("ecc_finish", LBX_ERR_UNSUPPORTED_PURPOSE);
  // L is the width of the scalar, of a coordinate and of half a signature.
  uint32_t L = mat.len;
  // Bits to bytes: a 256-bit digest gives 32.
  uint32_t dbytes = lbx_digest_bits(c.digest) / 8;
  uint8_t *value = nullptr;
  uint32_t value_len = 0;
  if (c.digest != LBX_DIGEST_NONE) {
    value = static_cast<uint8_t *>(koru_malloc(dbytes));
    if (value == nullptr) return failed("ecc_finish", LBX_ERR_MEMORY_ALLOCATION_FAILED);
    if (lbx_hash_final(operation, value, dbytes) != 0) {
      koru_free(value);
      return failed("ecc_finish", LBX_ERR_UNKNOWN_ERROR);
    }
    value_len = dbytes;
  } else {
    value_len = c.overflowBuf != nullptr ? c.overflowBufOffset : L;
    value = static_cast<uint8_t *>(koru_malloc(value_len == 0 ? 1 : value_len));
    if (value == nullptr) return failed("ecc_finish", LBX_ERR_MEMORY_ALLOCATION_FAILED);
    std::memset(value, 0, value_len == 0 ? 1 : value_len);
    if (c.overflowBuf != nullptr) std::memcpy(value, c.overflowBuf, value_len);
    if (value_len == 0) value_len = L;  // nothing buffered: L zero bytes
  }
  // From here on errors are collected in rc instead of returned, so that w and value both reach
  // the clean-up at the end.
  ecc_work *w = static_cast<ecc_work *>(koru_malloc(sizeof(ecc_work)));
  const lbx_curve *curve = curve_by_bits(mat.bits);
  if (w == nullptr) {
    rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
  } else if (curve == nullptr) {
    koru_log(KORU_LOG_ERROR, "Unsupported key size in %s", "ecc_finish");
    koru_log(KORU_LOG_ERROR, "key_size: %u", static_cast<unsigned>(mat.bits));
    rc = LBX_ERR_UNSUPPORTED_KEY_SIZE;
  } else {
    new (w) ecc_work();
    if (init_domain(&w->domain, curve) != 0) rc = LBX_ERR_UNKNOWN_ERROR;
  }
  if (rc == 0 && c.purpose == LBX_PURPOSE_SIGN) {
    int32_t r = 0;
    // A signature is r followed by s, L bytes each and without a DER wrapper: 64 bytes on P-256
    // and 132 on P-521.
    if (output == nullptr || capacity < 2 * L) {
      koru_log(KORU_LOG_ERROR, "Invalid output length for ECC sign in %s", "ecc_finish");
      koru_log(KORU_LOG_ERROR, "output_length: %d", static_cast<int>(capacity));
      koru_log(KORU_LOG_ERROR, "Required out length: %d", static_cast<int>(2 * L));
      rc = LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
    } else if (lbx_is_spu_key(operation)) {
      uint32_t sig_len = capacity;
      spu_sign(operation, value, value_len, output, &sig_len);
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    } else if ((r = koru_SW_GENERIC_ECC_binary_to_bigval(&w->priv, mat.scalar, L, &w->domain, k_big_endian)) != 0) {
      koru_log(KORU_LOG_ERROR, "lbx_ecc_binary_to_bigval failed in %s with ret: %d", "ecc_finish", static_cast<int>(r));
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    } else if ((r = koru_SW_GENERIC_ECDSA_sign(value, value_len, &w->priv, w->sig, &w->domain)) != 0) {
      koru_log(KORU_LOG_ERROR, "lbx_ecdsa_sign failed in %s with ret: %d", "ecc_finish", static_cast<int>(r));
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    } else if ((r = koru_SW_GENERIC_ECC_bigval_to_binary(output, L, &w->sig[0], &w->domain, 5)) != 0) {
      koru_log(KORU_LOG_ERROR, "koru_SW_GENERIC_ECC_bigval_to_binary failed in %s with ret: %d for signature r",
               "ecc_finish", static_cast<int>(r));
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    } else if ((r = koru_SW_GENERIC_ECC_bigval_to_binary(output + L, L, &w->sig[1], &w->domain, 5)) != 0) {
      koru_log(KORU_LOG_ERROR, "koru_SW_GENERIC_ECC_bigval_to_binary failed in %s with ret: %d for signature s",
               "ecc_finish", static_cast<int>(r));
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    } else {
      *output_length = 2 * L;
    }
    // When writing s fails, r is already in the output, so the whole capacity is cleared to leave
    // no partial signature behind.
    if (rc != 0 && output != nullptr) secure_fill(output, 0, capacity);
  } else if (rc == 0) {
    int32_t r = 0;
    // The length is tested before the conversions below, which read r from the first L bytes and s
    // from the L bytes after them.
    if (signature == nullptr || signature_length <= 15 || signature_length < 2 * L) {
      koru_log(KORU_LOG_ERROR, "Invalid signature length for ECDSA verify in %s", "ecc_finish");
      koru_log(KORU_LOG_ERROR, "signature_length: %d", static_cast<int>(signature_length));
      rc = LBX_ERR_VERIFICATION_FAILED;
    } else if ((r = koru_SW_GENERIC_ECC_binary_to_bigval(&w->pub.x, mat.x, L, &w->domain, k_big_endian)) != 0 ||
               (r = koru_SW_GENERIC_ECC_binary_to_bigval(&w->pub.y, mat.y, L, &w->domain, k_big_endian)) != 0 ||
               (r = koru_SW_GENERIC_ECC_binary_to_bigval(&w->sig[0], signature, L, &w->domain, k_big_endian)) != 0 ||
               (r = koru_SW_GENERIC_ECC_binary_to_bigval(&w->sig[1], signature + L, L, &w->domain, k_big_endian)) != 0) {
      koru_log(KORU_LOG_ERROR, "koru_SW_GENERIC_ECC_binary_to_bigval failed in %s with ret: %d", "ecc_finish",
               static_cast<int>(r));
      rc = LBX_ERR_VERIFICATION_FAILED;
    } else if ((r = koru_SW_GENERIC_ECDSA_verify(value, value_len, &w->pub, w->sig, &w->domain)) != 0) {
      koru_log(KORU_LOG_ERROR, "lbx_ecdsa_verify failed in %s with ret: %d", "ecc_finish", static_cast<int>(r));
      // A signature that does not match gets the same code as one that could not be loaded; the
      // log tells them apart.
      rc = LBX_ERR_VERIFICATION_FAILED;
    }
  }
  // Wiped directly and not through the destructor, because w is still raw memory if no curve was
  // found.
  if (w != nullptr) {
    secure_fill(w, 0, sizeof *w);
    koru_free(w);
  }
  secure_fill(value, 0, value_len);
  koru_free(value);
  if (rc != 0) return failed("ecc_finish", rc);
  return 0;
}

}  // namespace

int32_t ecc_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *signature,
                   uint32_t signature_length, uint8_t *output, uint32_t *output_length) {
  if (operation == nullptr || output_length == nullptr) return failed("ecc_finish", LBX_ERR_INVALID_ARGUMENT);
  int32_t rc = ecc_finish_steps(operation, input, input_length, signature, signature_length, output, output_length);
  // No abort follows a finish: a failure before the digest was finished
  // would otherwise leave its context on the heap.
  lbx_hash_release(operation);
  return rc;
}

// Accepts a null operation and reports success, so it can be called whatever state the operation
// is in.
int32_t ecc_abort(lbx_operation *operation) {
  if (operation != nullptr) lbx_hash_release(operation);
  return 0;
}

// Turns a PKCS #8 key into the same material layout that ecc_generate produces. Apart from a wrong
// format or a failed allocation, its errors come out as LBX_ERR_IMPORT_PARAMETER_MISMATCH.
int32_t ecc_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length) {
  if (key_format != LBX_KEY_FORMAT_PKCS8) return failed("ecc_import", LBX_ERR_INCOMPATIBLE_KEY_FORMAT);
  lbx_pkcs8_key rec;
  int32_t rc = pkcs8_parse(key_data, key_length, &rec);
  lbx_tee_params &p = key->keyblob.teeParams;
  // rc is tested first, so the fields of rec are not looked at unless the parse succeeded.
  if (rc != 0 || rec.keyType != LBX_PKCS8_EC) {
    rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  } else if (p.keySize_present && p.keySize != 0) {
    // Sizes are compared in whole bytes here, so 521 and 528 both give 66 and pass. The table
    // lookup below demands the exact size, and 528 finds no curve there.
    if (bytes_of(p.keySize) != bytes_of(rec.keySize)) rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  } else {
    // With no size in the description, the parsed key supplies it, and the lookup below then
    // derives the curve from it.
    p.keySize = rec.keySize;
    p.keySize_present = 1;
  }
  const lbx_curve *c = nullptr;
  // The lookup's own error code is replaced, so the caller sees a mismatch whether the size is
  // unknown or the description contradicts itself.
  if (rc == 0 && lbx_is_key_size_valid(key, &c) != 0) rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  // The parsed curve must be the one the key is made for.
  if (rc == 0 && c->curve != rec.curve) rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  if (rc == 0) {
    uint32_t size = 0;
    uint32_t len = bytes_of(c->bits);
    uint8_t *m = new_material(c->bits, &size);
    if (m == nullptr) {
      // Parsed integers can be shorter than the field or carry leading zeros; put_aligned brings
      // them to the fixed width that read_material insists on.
      rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
    } else if (!put_aligned(m + LBX_EC_HEADER_SIZE, len, rec.priv.data, rec.priv.len) ||
               !put_aligned(m + LBX_EC_HEADER_SIZE + len, len, rec.x.data, rec.x.len) ||
               !put_aligned(m + LBX_EC_HEADER_SIZE + 2 * len, len, rec.y.data, rec.y.len)) {
      // The scalar may have been copied before X or Y was refused, so the buffer is wiped before
      // it is freed.
      secure_fill(m, 0, size);
      koru_free(m);
      rc = LBX_ERR_IMPORT_PARAMETER_MISMATCH;
    } else {
      key->keyblob.keyMaterial.key_material = m;
      key->keyblob.keyMaterial.key_material_size = size;
    }
  }
  // Reached on success and failure alike, so the parsed record does not linger on the stack.
  secure_fill(&rec, 0, sizeof rec);
  if (rc != 0) return failed("ecc_import", rc);
  return 0;
}

// Describes the public key for the SubjectPublicKeyInfo writer. parts receives pointers into the
// key material and the OID constants, not copies, so the material must stay in place until parts
// has been used.
int32_t ecc_public_key_info(lbx_operation *operation, spki_parts *parts) {
  const lbx_keyblob &kb = operation->keyblob;
  ec_material mat{};
  if (!read_material(kb.keyMaterial.key_material, kb.keyMaterial.key_material_size, &mat))
    return LBX_ERR_INVALID_ARGUMENT;
  std::memset(parts, 0, sizeof *parts);
  // A description without a curve names it through the material's size.
  const lbx_curve *by_size = curve_by_bits(mat.bits);
  // by_size is dereferenced only when it is not null. If it is null, ecCurve is taken as it stands
  // and the next check refuses the key whatever it holds.
  uint32_t curve = kb.teeParams.ecCurve_present || by_size == nullptr ? kb.teeParams.ecCurve : by_size->curve;
  // A curve that disagrees with the material would publish a point of
  // another curve under its name.
  if (by_size == nullptr || by_size->curve != curve) return LBX_ERR_UNSUPPORTED_EC_CURVE;
  switch (curve) {
  case LBX_CURVE_P_224: parts->curveOid = lbx_oid_secp224r1; parts->curveOidLen = sizeof lbx_oid_secp224r1; break;
  case LBX_CURVE_P_256: parts->curveOid = lbx_oid_prime256v1; parts->curveOidLen = sizeof lbx_oid_prime256v1; break;
  case LBX_CURVE_P_384: parts->curveOid = lbx_oid_secp384r1; parts->curveOidLen = sizeof lbx_oid_secp384r1; break;
  case LBX_CURVE_P_521: parts->curveOid = lbx_oid_secp521r1; parts->curveOidLen = sizeof lbx_oid_secp521r1; break;
  default: return LBX_ERR_UNSUPPORTED_EC_CURVE;
  }
  // An EC SubjectPublicKeyInfo gives ecPublicKey as the algorithm and the curve's OID as its
  // parameters, which is why hasParameters is set.
  parts->oid = lbx_oid_ecPublicKey;
  parts->oidLen = sizeof lbx_oid_ecPublicKey;
  parts->hasParameters = 1;
  parts->keyKind = SPKI_KEY_KIND_EC;
  // X and Y go out at full width, leading zeros included, as an encoded point requires: 32 bytes
  // each on P-256.
  parts->part1 = mat.x;
  parts->part1Len = mat.len;
  parts->part2 = mat.y;
  parts->part2Len = mat.len;
  return 0;
}

// The answer is fixed and the operation is not consulted, so it fits signatures made with SHA-256.
// ECDSA algorithm identifiers carry no parameters, hence the 0.
int32_t ecc_signature_algorithm(lbx_operation *, spki_parts *parts) {
  parts->oid = lbx_oid_ecdsaWithSHA256;
  parts->oidLen = sizeof lbx_oid_ecdsaWithSHA256;
  parts->hasParameters = 0;
  return 0;
}

// Exports the public half alone: ecc_public_key_info hands over X and Y but not the scalar.
// *written stays 0 if a check fails before the encoder is called.
int32_t ecc_export(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity, uint32_t *written) {
  if (key == nullptr || output == nullptr || capacity == 0 || written == nullptr)
    return failed("ecc_export", LBX_ERR_INVALID_ARGUMENT);
  *written = 0;
  if (key_format != LBX_KEY_FORMAT_X509) {
    koru_log(KORU_LOG_ERROR, "Unsupported key export format (%u) in %s", static_cast<unsigned>(key_format), "ecc_export");
    koru_log(KORU_LOG_ERROR, "Supported formats: LBX_KEY_FORMAT_X509 (%u)", static_cast<unsigned>(LBX_KEY_FORMAT_X509));
    return LBX_ERR_UNSUPPORTED_KEY_FORMAT;
  }
  spki_parts parts{};
  int32_t rc = ecc_public_key_info(key, &parts);
  if (rc != 0) return failed("ecc_export", rc);
  rc = lbx_spki_export(&parts, output, capacity, written);
  if (rc != 0) return failed("ecc_export", rc);
  return 0;
}

// *answer becomes 1 for verification and 0 for another purpose. Without a purpose it is left
// unset, so the return code has to be checked first.
int32_t ecc_is_public_operation(lbx_operation *operation, uint8_t *answer) {
  if (!operation->algCtx.purpose_present) return LBX_ERR_INCOMPATIBLE_PURPOSE;
  *answer = operation->algCtx.purpose == LBX_PURPOSE_VERIFY;
  return 0;
}

// Encrypts or decrypts the scalar in place, as direction says. The header, X and Y are left as
// they are, so the same parse finds the scalar before and after, and the material keeps its size.
int32_t ecc_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t, uint8_t *data,
                                   uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                   uint32_t tag_length) {
  ec_material mat{};
  if (!read_material(data, data_length, &mat)) return failed("ecc_encrypt_decrypt_secret", LBX_ERR_INVALID_KEY_BLOB);
  int32_t rc = encryptDecryptKeyBlob(direction, data + mat.scalarOffset, mat.len, nonce, nonce_length, tag, tag_length, key);
  if (rc != 0) koru_log(KORU_LOG_ERROR, "%s: encryptDecryptKeyBlob failed with ret: %d", "ecc_encrypt_decrypt_secret",
                        static_cast<int>(rc));
  return rc;
}
