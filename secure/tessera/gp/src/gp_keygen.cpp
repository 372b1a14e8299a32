// TEE_GenerateRandom and TEE_GenerateKey: random bytes from the crypto
// engine's generator, symmetric keys drawn or derived into a transient
// object's secret slot, and the checks of the public-key generators.
#include <cstring>

#include "gp_crypto.h"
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

bool symmetric_size_ok(uint32_t type, uint32_t bits) {
  if (type == TEE_TYPE_AES) return bits == 128 || bits == 192 || bits == 256;
  if (type == TEE_TYPE_DES3) return bits == 128 || bits == 192;
  for (const key_range &k : k_symmetric)
    if (k.type == type) return bits >= k.lo && bits <= k.hi;
  return false;
}

const TEE_Attribute *param_of(const TEE_Attribute *params, uint32_t count, uint32_t id) {
  if (params == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; i++)
    if (params[i].attributeID == id) return &params[i];
  return nullptr;
}

[[noreturn]] void free_and_panic(TEE_ObjectHandle object, const char *fn, int line, const char *msg, TEE_Result code) {
  TEE_FreeTransientObject(object);
  koru_log(KORU_LOG_FAILURE, "%s:%d %s retvalue=[0x%x]", fn, line, msg, static_cast<unsigned>(code));
  TEE_Panic(code);
}
#define FREE_AND_PANIC(obj, msg, code) free_and_panic(obj, __func__, __LINE__, msg, code)

TEE_Result generate_symmetric(TEE_ObjectHandle object, gp_key_container *c, uint32_t keySize,
                              const TEE_Attribute *params, uint32_t paramCount) {
  TEE_Attribute *secret = gp_find_slot(c, TEE_ATTR_SECRET_VALUE);
  if (secret == nullptr) GPC_PANIC("TEE_ATTR_SECRET_VALUE absent", kSecretAbsent);
  uint32_t bytes = gp_bytes_of_bits(keySize);
  if (bytes > gp_bytes_of_bits(c->maxSize)) GPC_PANIC("keySize too long", TEE_ERROR_BAD_PARAMETERS);
  if (keySize % 8 != 0) FREE_AND_PANIC(object, "bad key size", TEE_ERROR_BAD_PARAMETERS);
  if (!symmetric_size_ok(c->objectType, keySize)) FREE_AND_PANIC(object, "invalid key size", TEE_ERROR_BAD_PARAMETERS);
  if (paramCount == 0) {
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
  if (i == len) return 0;
  uint32_t bits = (len - i) * 8;
  for (uint8_t top = p[i]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) bits--;
  return bits;
}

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
    GPC_LOG(KORU_LOG_ERROR, "koru_rsa_key_gen failed", TEE_ERROR_GENERIC);
    r = TEE_ERROR_GENERIC;
  } else if (!gp_rsa_store(key, c)) {
    r = TEE_ERROR_GENERIC;
  }
  gp_rsa_free(key);
  if (r != TEE_SUCCESS) {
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
  if (p.content.ref.buffer == nullptr || p.content.ref.length > gp_bytes_of_bits(c->maxSize))
    GPC_PANIC("Attribute missing or too big", TEE_ERROR_BAD_PARAMETERS);
  std::memcpy(slot->content.ref.buffer, p.content.ref.buffer, p.content.ref.length);
  slot->content.ref.length = p.content.ref.length;
}

bool dsa_size_ok(uint32_t bits) {
  return (bits >= 512 && bits <= 1024 && bits % 64 == 0) || bits == 2048 || bits == 3072;
}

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
  bool slots = gp_find_slot(c, prime) && gp_find_slot(c, base) && gp_find_slot(c, priv) && gp_find_slot(c, pub) &&
               (!dsa || gp_find_slot(c, subprime));
  if (!slots || p == nullptr || g == nullptr || (dsa && q == nullptr))
    FREE_AND_PANIC(object, missing, TEE_ERROR_BAD_PARAMETERS);
  copy_param(c, *p);
  copy_param(c, *g);
  if (q != nullptr) copy_param(c, *q);
  if (!dsa && x_bits != nullptr) copy_param(c, *x_bits);
  // Drawing x and computing y = g^x mod p (the DSA/DH key-pair routine)
  // waits for the big-integer modular exponentiation; until it lands the
  // object keeps the domain parameters and stays uninitialised.
  return TEE_ERROR_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

void TEE_GenerateRandom(void *randomBuffer, uint32_t randomBufferLen) {
  if (randomBufferLen == 0 || randomBuffer == nullptr) GPC_PANIC0(kRandomFailure);
  if (koru_prng_getdata(randomBuffer, randomBufferLen) != randomBufferLen) GPC_PANIC0(kRandomFailure);
}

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
  } else {
    // ECDSA and ECDH pairs wait for the elliptic-curve key generation. A
    // public-key type has nothing to generate: neither reports a key that
    // was never made.
    r = TEE_ERROR_NOT_SUPPORTED;
  }
  if (r != TEE_SUCCESS) return r;
  c->handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
  c->objectSize = c->maxSize;
  return TEE_SUCCESS;
}

}  // extern "C"
