// TEE_GenerateRandom and TEE_GenerateKey: random bytes from the crypto
// engine's generator, symmetric keys drawn or derived into a transient
// object's secret slot, and the checks of the public-key generators.
#include <openssl/bn.h>

#include <cstring>

#include "gp_crypto.h"
#include "koru_ecc.h"
#include "koru_rsa.h"
#include "koru_services.h"

namespace {

constexpr uint32_t kRandomFailure = 0x80000001u;
constexpr uint32_t kSecretAbsent = 0xF0100001u;

struct key_range {
  uint32_t type;
  uint32_t lo, hi;
};

// The key sizes a symmetric type takes, in bits (AES, DES3: listed apart).
const key_range k_symmetric[] = {
    {TEE_TYPE_GENERIC_SECRET, 0, 4096}, {TEE_TYPE_HMAC_MD5, 64, 512},     {TEE_TYPE_HMAC_SHA1, 80, 512},
    {TEE_TYPE_HMAC_SHA224, 112, 512},   {TEE_TYPE_HMAC_SHA256, 192, 1024}, {TEE_TYPE_HMAC_SHA384, 256, 1024},
    {TEE_TYPE_HMAC_SHA512, 256, 1024},  {TEE_TYPE_DES, 64, 64},
};

// Both ends of a table row are allowed: for TEE_TYPE_HMAC_SHA256, 184 bits fail and 192 pass. A
// type found nowhere is refused. The caller has already turned away sizes that are not whole
// bytes.
bool symmetric_size_ok(uint32_t type, uint32_t bits) {
  if (type == TEE_TYPE_AES) return bits == 128 || bits == 192 || bits == 256;
  if (type == TEE_TYPE_DES3) return bits == 128 || bits == 192;
  for (const key_range &k : k_symmetric)
    if (k.type == type) return bits >= k.lo && bits <= k.hi;
  return false;
}

// Returns a pointer into the caller's array, not a copy. With duplicate ids the first match wins;
// a null array or an absent id gives null.
const TEE_Attribute *param_of(const TEE_Attribute *params, uint32_t count, uint32_t id) {
  if (params == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; i++)
    if (params[i].attributeID == id) return &params[i];
  return nullptr;
}

// Frees the object before the panic, so the handle must not be used after this call. The function
// name and line are passed in through the macro below, so that the log shows where the check
// failed.
[[noreturn]] void free_and_panic(TEE_ObjectHandle object, const char *fn, int line, const char *msg, TEE_Result code) {
  TEE_FreeTransientObject(object);
  koru_log(KORU_LOG_FAILURE, "%s:%d %s retvalue=[0x%x]", fn, line, msg, static_cast<unsigned>(code));
  TEE_Panic(code);
}
#define FREE_AND_PANIC(obj, msg, code) free_and_panic(obj, __func__, __LINE__, msg, code)

// Fills the secret slot with random bytes when no parameters are given, otherwise with a key
// derived from an input key, a label and a context. A wrong size panics, while a missing
// derivation parameter returns an error before the slot is touched.
TEE_Result generate_symmetric(TEE_ObjectHandle object, gp_key_container *c, uint32_t keySize,
                              const TEE_Attribute *params, uint32_t paramCount) {
  TEE_Attribute *secret = gp_find_slot(c, TEE_ATTR_SECRET_VALUE);
  if (secret == nullptr) GPC_PANIC("TEE_ATTR_SECRET_VALUE absent", kSecretAbsent);
  uint32_t bytes = gp_bytes_of_bits(keySize);
  // This many bytes are written into the slot later, so the size is held against the object's
  // maximum first.
  if (bytes > gp_bytes_of_bits(c->maxSize)) GPC_PANIC("keySize too long", TEE_ERROR_BAD_PARAMETERS);
  if (keySize % 8 != 0) FREE_AND_PANIC(object, "bad key size", TEE_ERROR_BAD_PARAMETERS);
  if (!symmetric_size_ok(c->objectType, keySize)) FREE_AND_PANIC(object, "invalid key size", TEE_ERROR_BAD_PARAMETERS);
  if (paramCount == 0) {
    // A generic secret may have 0 bits, and TEE_GenerateRandom panics on a zero length, so an
    // empty key skips the draw.
    if (bytes != 0) TEE_GenerateRandom(secret->content.ref.buffer, bytes);
  } else {
    const TEE_Attribute *key = param_of(params, paramCount, KORU_ATTR_KDF_INPUT_KEY);
    const TEE_Attribute *label = param_of(params, paramCount, KORU_ATTR_KDF_LABEL);
    const TEE_Attribute *context = param_of(params, paramCount, KORU_ATTR_KDF_CONTEXT);
    if (key == nullptr || label == nullptr || context == nullptr) {
      GPC_LOG(KORU_LOG_ERROR, "invalid parameters", TEE_ERROR_BAD_PARAMETERS);
      return TEE_ERROR_BAD_PARAMETERS;
    }
    if (koru_kdf(key->content.ref.buffer, key->content.ref.length, label->content.ref.buffer,
                 label->content.ref.length, context->content.ref.buffer, context->content.ref.length,
                 secret->content.ref.buffer, bytes) != 0) {
      // A derivation that failed midway may have left key bytes in the slot, so they are wiped
      // before the panic.
      secure_fill(secret->content.ref.buffer, 0, bytes);
      GPC_PANIC("Error in KDF", TEE_ERROR_GENERIC);
    }
  }
  secret->content.ref.length = bytes;
  c->attrCount = 1;
  return TEE_SUCCESS;
}

// Bits of a big-endian number, leading zero bytes and bits skipped.
uint32_t bit_length(const uint8_t *p, uint32_t len) {
  uint32_t i = 0;
  while (i < len && p[i] == 0) i++;
  // Without this exit an empty or all-zero number would make the lines below read p[len], one byte
  // past its end.
  if (i == len) return 0;
  uint32_t bits = (len - i) * 8;
  // Each shift needed to bring a set bit to the top takes one off the count. For 01 00 01 it
  // starts at 24, the top byte 0x01 needs seven shifts, and 17 is returned.
  for (uint8_t top = p[i]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) bits--;
  return bits;
}

// Checks the size and the exponent, then also generates the key pair and stores it in the object.
// A bad size frees the object and panics; a bad exponent returns an error with the object
// unchanged. The exponent has to be the first parameter, as the later ones are not looked at.
TEE_Result check_rsa(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params, uint32_t paramCount) {
  if (keySize < 256 || keySize % 64 != 0) FREE_AND_PANIC(object, "invalid RSA key size", TEE_ERROR_BAD_PARAMETERS);
  if (paramCount != 0) {
    if (params == nullptr || params[0].attributeID != TEE_ATTR_RSA_PUBLIC_EXPONENT) {
      GPC_LOG(KORU_LOG_ERROR, "invalid RSA parameters", TEE_ERROR_BAD_PARAMETERS);
      return TEE_ERROR_BAD_PARAMETERS;
    }
    const auto *e = static_cast<const uint8_t *>(params[0].content.ref.buffer);
    uint32_t len = params[0].content.ref.length;
    if (e == nullptr || len == 0) {
      GPC_LOG(KORU_LOG_ERROR, "public exponent invalid", TEE_ERROR_BAD_PARAMETERS);
      return TEE_ERROR_BAD_PARAMETERS;
    }
    // The number is big-endian, so its lowest bit sits in the last byte. An even exponent shares
    // the factor 2 with p - 1 and has no inverse to serve as private exponent.
    if ((e[len - 1] & 1) == 0) {
      GPC_LOG(KORU_LOG_ERROR, "public exponent must be odd", TEE_ERROR_BAD_PARAMETERS);
      return TEE_ERROR_BAD_PARAMETERS;
    }
    uint32_t bits = bit_length(e, len);
    if (bits > 256) {
      koru_log(KORU_LOG_ERROR, "public exponent too big: %d bits (max 256 bits)", static_cast<int>(bits));
      GPC_LOG(KORU_LOG_ERROR, "public exponent too big", TEE_ERROR_BAD_PARAMETERS);
      return TEE_ERROR_BAD_PARAMETERS;
    }
    // Even numbers are already refused, so asking for 17 bits makes 0x10001 the lowest exponent
    // that passes; 0xFFFF has 16 bits and fails.
    if (bits <= 16) {
      koru_log(KORU_LOG_ERROR, "public exponent too small: %d bits (min value 0x10001)", static_cast<int>(bits));
      GPC_LOG(KORU_LOG_ERROR, "public exponent too small", TEE_ERROR_BAD_PARAMETERS);
      return TEE_ERROR_BAD_PARAMETERS;
    }
  }
  gp_key_container *c = gp_container(object);
  if (keySize > c->maxSize) GPC_PANIC("keySize too long", TEE_ERROR_BAD_PARAMETERS);
  static const uint8_t f4[] = {0x01, 0x00, 0x01};
  const uint8_t *e = f4;
  uint32_t elen = sizeof f4;
  if (paramCount != 0) {
    e = static_cast<const uint8_t *>(params[0].content.ref.buffer);
    elen = params[0].content.ref.length;
    // Leading zeros are dropped but one byte is kept: 00 01 00 01 becomes 01 00 01 with length 3.
    while (elen > 1 && e[0] == 0) {
      e++;
      elen--;
    }
  }
  koru_rsa_key *key = gp_rsa_new();
  if (key == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  key->type = KORU_RSA_KEY_PAIR_CRT;
  int rc = koru_rsa_key_gen(key, keySize / 8, e, elen);
  TEE_Result r = TEE_SUCCESS;
  if (rc == -KORU_RSA_ERR_INVALID) {
    GPC_LOG(KORU_LOG_ERROR, "public exponent not accepted", TEE_ERROR_BAD_PARAMETERS);
    r = TEE_ERROR_BAD_PARAMETERS;
  } else if (rc == -KORU_RSA_ERR_NO_MEMORY) {
    r = TEE_ERROR_OUT_OF_MEMORY;
  } else if (rc != 0) {
    // The panic does not come back to the common free below, so the key is released here first.
    gp_rsa_free(key);
    GPC_PANIC(paramCount == 0 ? "Error generating RSA key w/ default Pub Key" : "Error generating RSA key w/ passed Pub Key",
              TEE_ERROR_GENERIC);
  } else if (!gp_rsa_store(key, c)) {
    r = TEE_ERROR_GENERIC;
  }
  gp_rsa_free(key);
  if (r != TEE_SUCCESS) {
    // A store that failed partway may have left private parts behind. Each slot gets its full
    // length back and is wiped over all of it, so a later attempt finds the whole room again.
    for (uint32_t i = 0; i < c->slotCount; i++) {
      c->slots[i].content.ref.length = gp_bytes_of_bits(c->maxSize);
      secure_fill(c->slots[i].content.ref.buffer, 0, c->slots[i].content.ref.length);
    }
    return r;
  }
  c->attrCount = c->slotCount;
  return TEE_SUCCESS;
}

// A domain parameter into its slot of the object.
void copy_param(gp_key_container *c, const TEE_Attribute &p) {
  TEE_Attribute *slot = gp_find_slot(c, p.attributeID);
  if (slot == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (gp_attr_is_value(p.attributeID)) {
    slot->content.value = p.content.value;
    return;
  }
  // The length comes from the caller, so it is held against the object's maximum size before the
  // copy.
  if (p.content.ref.buffer == nullptr || p.content.ref.length > gp_bytes_of_bits(c->maxSize))
    GPC_PANIC("Attribute missing or too big", TEE_ERROR_BAD_PARAMETERS);
  std::memcpy(slot->content.ref.buffer, p.content.ref.buffer, p.content.ref.length);
  slot->content.ref.length = p.content.ref.length;
}

// Accepts 512 to 1024 in steps of 64, plus 2048 and 3072: 576 passes, 600 does not.
bool dsa_size_ok(uint32_t bits) {
  return (bits >= 512 && bits <= 1024 && bits % 64 == 0) || bits == 2048 || bits == 3072;
}

// The domain parameters come from the caller and are copied into the object's slots, which
// GPCrypto_DSAKeyPairGen then works on. DSA needs prime, subprime and base; for Diffie-Hellman the
// subprime and the length of x are optional.
TEE_Result generate_dsa_or_dh(TEE_ObjectHandle object, gp_key_container *c, uint32_t keySize,
                              const TEE_Attribute *params, uint32_t paramCount) {
  bool dsa = c->objectType == TEE_TYPE_DSA_KEYPAIR;
  if (dsa ? !dsa_size_ok(keySize) : keySize < 256 || keySize > 2048)
    FREE_AND_PANIC(object, dsa ? "TEE_TYPE_DSA_KEYPAIR Incorrect Object Size" : "TEE_TYPE_DH_KEYPAIR Incorrect Object Size",
                   TEE_ERROR_NOT_SUPPORTED);
  const uint32_t prime = dsa ? TEE_ATTR_DSA_PRIME : TEE_ATTR_DH_PRIME;
  const uint32_t subprime = dsa ? TEE_ATTR_DSA_SUBPRIME : TEE_ATTR_DH_SUBPRIME;
  const uint32_t base = dsa ? TEE_ATTR_DSA_BASE : TEE_ATTR_DH_BASE;
  const uint32_t priv = dsa ? TEE_ATTR_DSA_PRIVATE_VALUE : TEE_ATTR_DH_PRIVATE_VALUE;
  const uint32_t pub = dsa ? TEE_ATTR_DSA_PUBLIC_VALUE : TEE_ATTR_DH_PUBLIC_VALUE;
  const char *missing = dsa ? "TEE_TYPE_DSA_KEYPAIR Missing Attribute" : "TEE_TYPE_DH_KEYPAIR Missing Attribute";
  const TEE_Attribute *p = param_of(params, paramCount, prime), *q = param_of(params, paramCount, subprime),
                      *g = param_of(params, paramCount, base), *x_bits = param_of(params, paramCount, TEE_ATTR_DH_X_BITS);
  // The required slots are looked up before the first copy, so an object that lacks one is refused
  // with nothing written.
  bool slots = gp_find_slot(c, prime) && gp_find_slot(c, base) && gp_find_slot(c, priv) && gp_find_slot(c, pub) &&
               (!dsa || gp_find_slot(c, subprime));
  if (!slots || p == nullptr || g == nullptr || (dsa && q == nullptr))
    FREE_AND_PANIC(object, missing, TEE_ERROR_BAD_PARAMETERS);
  copy_param(c, *p);
  copy_param(c, *g);
  if (q != nullptr) copy_param(c, *q);
  if (!dsa && x_bits != nullptr) copy_param(c, *x_bits);
  return GPCrypto_DSAKeyPairGen(gp_find_slot(c, prime), gp_find_slot(c, subprime), gp_find_slot(c, base),
                                dsa ? nullptr : gp_find_slot(c, TEE_ATTR_DH_X_BITS), gp_find_slot(c, priv),
                                gp_find_slot(c, pub));
}

// The curve id picks the domain, so no key size is taken. The pair is generated into local numbers
// and exported into the slots, whose lengths change after all three exports have succeeded.
TEE_Result generate_ecc(TEE_ObjectHandle object, gp_key_container *c, const TEE_Attribute *params,
                        uint32_t paramCount) {
  const TEE_Attribute *curve = param_of(params, paramCount, TEE_ATTR_ECC_CURVE);
  TEE_Attribute *cs = gp_find_slot(c, TEE_ATTR_ECC_CURVE), *xs = gp_find_slot(c, TEE_ATTR_ECC_PUBLIC_VALUE_X),
                *ys = gp_find_slot(c, TEE_ATTR_ECC_PUBLIC_VALUE_Y), *ds = gp_find_slot(c, TEE_ATTR_ECC_PRIVATE_VALUE);
  if (curve == nullptr || cs == nullptr || xs == nullptr || ys == nullptr || ds == nullptr)
    FREE_AND_PANIC(object, "Required attrib missing", TEE_ERROR_BAD_PARAMETERS);
  cs->content.value = curve->content.value;
  auto *d = static_cast<ecc_domain *>(TEE_Malloc(sizeof(ecc_domain), 0));
  if (d == nullptr) GPC_PANIC("Out of memory", TEE_ERROR_OUT_OF_MEMORY);
  if (!gp_ecc_domain_setup(curve->content.value.a, d)) {
    TEE_Free(d);
    GPC_PANIC("Failed to init ECC Curve Domain", TEE_ERROR_BAD_PARAMETERS);
  }
  ecc_bigval priv{};
  ecc_affine_point pub{};
  bool ok = koru_SW_GENERIC_ECC_keypair_generate(&priv, &pub, d) == 0;
  const uint32_t room = gp_bytes_of_bits(c->maxSize);
  uint32_t nx = 0, ny = 0, nd = 0;
  if (ok) {
    nx = gp_ecc_export(d, &pub.x, static_cast<uint8_t *>(xs->content.ref.buffer), room);
    ny = gp_ecc_export(d, &pub.y, static_cast<uint8_t *>(ys->content.ref.buffer), room);
    nd = gp_ecc_export(d, &priv, static_cast<uint8_t *>(ds->content.ref.buffer), room);
    ok = nx != 0 && ny != 0 && nd != 0;
  }
  // Wiping comes before the result is tested, so that the panic path clears the private value and
  // the domain too.
  secure_fill(&priv, 0, sizeof priv);
  secure_fill(d, 0, sizeof *d);
  TEE_Free(d);
  if (!ok) GPC_PANIC("Failed to generate ECC key pair", TEE_ERROR_GENERIC);
  xs->content.ref.length = nx;
  ys->content.ref.length = ny;
  ds->content.ref.length = nd;
  return TEE_SUCCESS;
}

}  // namespace

extern "C" {

// A number from a buffer slot's big-endian bytes (an empty buffer is 0).
static BIGNUM *number_of(const TEE_Attribute *slot) {
  // The number returned is new and the caller frees it. GPCrypto_DSAKeyPairGen takes a null result
  // as out of memory.
  if (slot == nullptr || gp_attr_is_value(slot->attributeID)) return nullptr;
  return BN_bin2bn(static_cast<const uint8_t *>(slot->content.ref.buffer),
                   static_cast<int>(slot->content.ref.length), nullptr);
}

// Draws a private x, computes y = g^x mod p and writes both into their slots. A nonzero q selects
// DSA, a zero or absent one Diffie-Hellman. The lengths of priv and pub tell the room on entry and
// the real sizes on success.
TEE_Result GPCrypto_DSAKeyPairGen(TEE_Attribute *prime, TEE_Attribute *subprime, TEE_Attribute *base,
                                  TEE_Attribute *xbits, TEE_Attribute *priv, TEE_Attribute *pub) {
  if (prime == nullptr || base == nullptr || priv == nullptr || pub == nullptr) {
    GPC_LOG(KORU_LOG_ERROR, "Required attribute missing", TEE_ERROR_BAD_PARAMETERS);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  BN_CTX *ctx = BN_CTX_secure_new();
  // BN_new gives zero, so an absent subprime takes the same Diffie-Hellman branch as an empty one.
  BIGNUM *p = number_of(prime), *g = number_of(base), *q = subprime != nullptr ? number_of(subprime) : BN_new();
  BIGNUM *x = BN_secure_new(), *y = BN_new(), *lo = BN_new(), *hi = BN_new();
  TEE_Result r = TEE_SUCCESS;
  const char *why = nullptr;
  uint32_t bits = 0;
  // One test after all the allocations is enough, because the OpenSSL free calls at the end accept
  // null.
  if (ctx == nullptr || p == nullptr || g == nullptr || q == nullptr || x == nullptr || y == nullptr || lo == nullptr ||
      hi == nullptr) {
    r = TEE_ERROR_OUT_OF_MEMORY, why = "Out of memory";
  } else if (!BN_is_zero(q)) {
    // DSA: x in [2, q - 2], as long as q.
    bits = 8 * subprime->content.ref.length;
    BN_set_word(lo, 2);
    BN_copy(hi, q);
    BN_sub_word(hi, 2);
  } else {
    // Diffie-Hellman: x in [1, p - 1], of the x-bits asked for or as long as p.
    bits = xbits != nullptr && xbits->content.value.a != 0 ? xbits->content.value.a : 8 * prime->content.ref.length;
    BN_set_word(lo, 1);
    BN_copy(hi, p);
    BN_sub_word(hi, 1);
  }
  // The sum has to stay below 3080, so xlen below is at most 384 and fits the 385 bytes of draw.
  if (r == TEE_SUCCESS && bits + 7 >= 3080) r = TEE_ERROR_BAD_PARAMETERS, why = "xBits too large";
  // A range with no number in it (q or p below 4) would draw for ever.
  if (r == TEE_SUCCESS && (BN_num_bytes(p) > 516 || BN_num_bytes(q) > 516 || bits == 0 || BN_cmp(lo, hi) > 0))
    r = TEE_ERROR_GENERIC, why = "Error in key input data";
  const uint32_t xlen = (bits + 7) / 8, plen = prime->content.ref.length;
  uint8_t draw[385];
  // Draws afresh until x lies in the range, since reducing a number that is too large would make
  // some keys likelier than others. With a one-byte q of 11 the range is 2 to 9, and a draw of 200
  // is thrown away.
  while (r == TEE_SUCCESS) {
    if (koru_prng_getdata(draw, xlen) != xlen) GPC_PANIC0(kRandomFailure);
    if (BN_bin2bn(draw, static_cast<int>(xlen), x) == nullptr) {
      r = TEE_ERROR_GENERIC, why = "Error in key input data";
      break;
    }
    if (BN_cmp(x, lo) >= 0 && BN_cmp(x, hi) <= 0) break;
  }
  secure_fill(draw, 0, sizeof draw);
  if (r == TEE_SUCCESS) {
    // x is secret, so the time of the exponentiation must not depend on it. The Montgomery routine
    // fails on an even p, which ends in the error below.
    BN_set_flags(x, BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(y, g, x, p, ctx, nullptr) != 1)
      r = TEE_ERROR_GENERIC, why = "Error calculating public key";
  }
  if (r == TEE_SUCCESS) {
    // Both numbers are stored at a fixed width with zeros in front: y = 5 under a 128-byte prime
    // becomes 127 zero bytes and 05. The room is compared first because the padding call writes
    // the full width it is given.
    if (xlen > priv->content.ref.length + 0u || plen > pub->content.ref.length + 0u ||
        BN_bn2binpad(x, static_cast<uint8_t *>(priv->content.ref.buffer), static_cast<int>(xlen)) < 0 ||
        BN_bn2binpad(y, static_cast<uint8_t *>(pub->content.ref.buffer), static_cast<int>(plen)) < 0) {
      r = TEE_ERROR_GENERIC, why = "Error moving keys to attributes key";
    } else {
      priv->content.ref.length = xlen;
      pub->content.ref.length = plen;
      if (xbits != nullptr) xbits->content.value.a = bits, xbits->content.value.b = 0;
    }
  }
  if (why != nullptr) GPC_LOG(KORU_LOG_ERROR, why, r);
  BN_clear_free(x);
  BN_clear_free(y);
  BN_free(p);
  BN_free(q);
  BN_free(g);
  BN_free(lo);
  BN_free(hi);
  BN_CTX_free(ctx);
  return r;
}

// Either the whole buffer is filled or the call panics, so no caller goes on with a partly random
// one. A zero length panics as well, so callers with an optional length have to skip the call.
void TEE_GenerateRandom(void *randomBuffer, uint32_t randomBufferLen) {
  if (randomBufferLen == 0 || randomBuffer == nullptr) GPC_PANIC0(kRandomFailure);
  if (koru_prng_getdata(randomBuffer, randomBufferLen) != randomBufferLen) GPC_PANIC0(kRandomFailure);
}

// Picks the generator by the object's type and marks the object as filled afterwards. The handle
// is verified before its container is read, and an object that already holds a key is refused with
// a panic.
TEE_Result TEE_GenerateKey(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                           uint32_t paramCount) {
  if (object == nullptr) GPC_PANIC("NULL object", TEE_ERROR_BAD_PARAMETERS);
  TEE_Result r = GPMemoryMgmt_verifyHandle(object);
  if (r != TEE_SUCCESS) GPC_PANIC("Bad Handle", r);
  gp_key_container *c = gp_container(object);
  if (c->handleFlags & TEE_HANDLE_FLAG_INITIALIZED) GPC_PANIC("Object already initialized", TEE_ERROR_BAD_PARAMETERS);
  if (params == nullptr && paramCount != 0) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (gp_is_symmetric_type(c->objectType)) {
    r = generate_symmetric(object, c, keySize, params, paramCount);
  } else if (c->objectType == TEE_TYPE_RSA_KEYPAIR) {
    r = check_rsa(object, keySize, params, paramCount);
  } else if (c->objectType == TEE_TYPE_DSA_KEYPAIR || c->objectType == TEE_TYPE_DH_KEYPAIR) {
    r = generate_dsa_or_dh(object, c, keySize, params, paramCount);
  } else if (c->objectType == TEE_TYPE_ECDSA_KEYPAIR || c->objectType == TEE_TYPE_ECDH_KEYPAIR) {
    r = generate_ecc(object, c, params, paramCount);
  } else {
    // A public-key type has nothing to generate: it does not report a key
    // that was never made.
    r = TEE_ERROR_NOT_SUPPORTED;
  }
  // The flag is set after this point, so an object whose generation returned an error still counts
  // as empty and can be passed in again.
  if (r != TEE_SUCCESS) return r;
  c->handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
  c->objectSize = c->maxSize;
  return TEE_SUCCESS;
}

}  // extern "C"
