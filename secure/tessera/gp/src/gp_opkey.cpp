// Installing a key into a GP operation: from a transient object, or from
// another keyed operation (the copy of an operation), or none to clear it.
#include <cstring>

#include "gp_operation.h"
#include "koru_ecc.h"
#include "koru_rsa.h"
#include "koru_sw.h"

namespace {

// The top four bits of objectType tell the two kinds of container apart: 0xA0000010 >> 28 is 0xA,
// an object. Any other value is treated as an operation, so the callers go on to read its record.
bool is_object(const gp_key_container *c) { return (c->objectType >> 28) == 0xAu; }

// The key type a container holds: an object's own, an operation's from its
// algorithm.
uint32_t key_type_of(const gp_key_container *c) {
  // An object may report a public-key type, while an asymmetric operation reports the key-pair
  // type even when it holds just the public half. install_rsa therefore accepts both RSA types and
  // leaves a missing private part to its slot lookups.
  if (is_object(c)) return c->objectType;
  const gp_op_record *rec = gp_record(c);
  if (rec == nullptr) return 0;
  // The mask keeps the class in the top four bits and the main algorithm in the low byte, dropping
  // chaining mode and digest. 0x10000110 becomes 0x10000010 and so AES.
  uint32_t a = rec->algorithm & 0xF00000FFu;
  // The HMAC algorithms are numbered like their key types, so the low digit carries over:
  // 0x30000004 gives 0xA0000004.
  if (a >= 0x30000001u && a <= 0x30000006u) return 0xA0000000u | (a & 0xFu);
  switch (a) {
  case 0x10000010u:
  case 0x30000010u:
  case 0x40000010u: return TEE_TYPE_AES;
  case 0x10000011u:
  case 0x30000011u: return TEE_TYPE_DES;
  case 0x10000013u:
  case 0x30000013u: return TEE_TYPE_DES3;
  case 0x60000030u:
  case 0x70000030u: return TEE_TYPE_RSA_KEYPAIR;
  case 0x70000031u: return TEE_TYPE_DSA_KEYPAIR;
  case 0x80000032u: return TEE_TYPE_DH_KEYPAIR;
  case 0x70000042u: return TEE_TYPE_ECDSA_KEYPAIR;
  case 0x80000042u: return TEE_TYPE_ECDH_KEYPAIR;
  default: return 0;
  }
}

// The secret into the operation's slot of the same identifier, or its first
// free slot; false when neither exists or the bytes do not fit.
bool copy_secret(gp_key_container *op, const TEE_Attribute &src) {
  // Looking for the same identifier first makes a second install overwrite the earlier value
  // instead of taking another slot. Identifier 0 marks a free slot.
  TEE_Attribute *dst = gp_find_slot(op, src.attributeID);
  if (dst == nullptr) dst = gp_find_slot(op, 0);
  // A value slot holds two integers where a buffer slot holds a pointer and a length, so storing a
  // secret through it would use an integer as an address.
  if (dst == nullptr || gp_attr_is_value(dst->attributeID)) return false;
  // Capacity comes from the container's maxSize, because the slot's own length is overwritten with
  // that of each stored secret. With maxSize 256 the limit is 32 bytes; 33 are refused before the
  // slot is changed.
  if (src.content.ref.length > gp_bytes_of_bits(op->maxSize)) return false;
  dst->attributeID = src.attributeID;
  dst->content.ref.length = src.content.ref.length;
  std::memcpy(dst->content.ref.buffer, src.content.ref.buffer, src.content.ref.length);
  return true;
}

// The slots are blanked in place: their identifiers stay, so the next install finds the same slots
// again, and copy_value still finds its preset curve slot. The KEY_SET flag goes last, and without
// it TEE_SetOperationKey refuses the operation as a key source.
void clear_key(TEE_OperationHandle operation, gp_key_container *c, gp_op_record *rec) {
  koru_log(KORU_LOG_TRACE, "[%s] NULL key", "TEE_SetOperationKey");
  TEE_ResetOperation(operation);
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
  for (uint32_t i = 0; i < c->slotCount; i++) {
    TEE_Attribute &s = c->slots[i];
    if (gp_attr_is_value(s.attributeID)) {
      s.content.value.a = s.content.value.b = 0;
    } else {
      secure_fill(s.content.ref.buffer, 0, s.content.ref.length);
    }
  }
  // RSA keeps a second copy of the numbers in its key record, which wiping the slots does not
  // reach.
  if (gp_is_rsa_alg(rec->algorithm)) gp_rsa_clear(gp_rsa_of(rec));
  rec->keySize = 0;
  rec->handleState &= ~TEE_HANDLE_FLAG_KEY_SET;
}

// The DES family takes three keys: K1 K2 K3 as given, K1 K2 K1, or K K K.
bool expand_des(const TEE_Attribute &secret, uint8_t out[24]) {
  // A short key is widened so that one three-key engine serves each length. With 16 bytes K1 K2,
  // the first 16 go to offset 0 and K1 again to offset 16. On any other length out is left
  // unwritten.
  const auto *k = static_cast<const uint8_t *>(secret.content.ref.buffer);
  switch (secret.content.ref.length) {
  case 24:
    koru_log(KORU_LOG_TRACE, "DES3, 192 bit key");
    std::memcpy(out, k, 24);
    return true;
  case 16:
    koru_log(KORU_LOG_TRACE, "DES3, 128 bit key");
    std::memcpy(out, k, 16);
    std::memcpy(out + 16, k, 8);
    return true;
  case 8:
    koru_log(KORU_LOG_TRACE, "DES, 64 bit key");
    // With three equal keys the encrypt-decrypt-encrypt sequence of triple DES cancels down to a
    // single DES pass, so an 8-byte key gives plain DES results.
    for (int i = 0; i < 3; i++) std::memcpy(out + 8 * i, k, 8);
    return true;
  default: return false;
  }
}

const uint32_t k_rsa_crt_ids[] = {TEE_ATTR_RSA_PRIME1, TEE_ATTR_RSA_PRIME2, TEE_ATTR_RSA_EXPONENT1,
                                  TEE_ATTR_RSA_EXPONENT2, TEE_ATTR_RSA_COEFFICIENT};

// The RSA components the mode needs, from the key's slots into the
// operation's and from there into its key record.
void install_rsa(gp_key_container *op, gp_op_record *rec, const gp_key_container *k) {
  koru_rsa_key *key = gp_rsa_of(rec);
  uint32_t type = key_type_of(k);
  if (key == nullptr || (type != TEE_TYPE_RSA_KEYPAIR && type != TEE_TYPE_RSA_PUBLIC_KEY))
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  bool priv;
  if (rec->mode == TEE_MODE_DECRYPT || rec->mode == TEE_MODE_SIGN) {
    koru_log(KORU_LOG_TRACE, "RSA Sign / Decrypt");
    priv = true;
  } else if (rec->mode == TEE_MODE_ENCRYPT || rec->mode == TEE_MODE_VERIFY) {
    koru_log(KORU_LOG_TRACE, "RSA Verify / Encrypt");
    priv = false;
  } else {
    GPC_PANIC("Bad RSA mode", TEE_ERROR_BAD_PARAMETERS);
  }
  // A key installed over another leaves none of the old one's numbers.
  for (uint32_t i = 0; i < op->slotCount; i++) {
    TEE_Attribute &s = op->slots[i];
    // copy_secret shrinks a slot's length to what it stored, so the full capacity is restored
    // before the wipe. A slot of 256 bytes that last held a 3-byte exponent would otherwise lose
    // just those 3 bytes.
    s.content.ref.length = gp_bytes_of_bits(op->maxSize);
    secure_fill(s.content.ref.buffer, 0, s.content.ref.length);
    s.attributeID = 0;
  }
  const uint32_t base[] = {TEE_ATTR_RSA_MODULUS, TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT};
  // Encrypt and verify take the modulus and public exponent; decrypt and sign take the private
  // exponent as well. A key lacking one of these panics.
  for (uint32_t i = 0; i < (priv ? 3u : 2u); i++) {
    const TEE_Attribute *src = gp_find_slot(k, base[i]);
    if (src == nullptr || !copy_secret(op, *src)) GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
  }
  // A missing CRT component is skipped without error, whereas one that is present but cannot be
  // stored panics.
  if (priv)
    for (uint32_t id : k_rsa_crt_ids)
      if (const TEE_Attribute *src = gp_find_slot(k, id))
        if (!copy_secret(op, *src)) GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
  // The load reads the operation's own slots, now filled. The bit count is known after it, so the
  // size limit is tested here against the loaded key, after the caller tested the declared size.
  // The record is cleared before the panic.
  if (!gp_rsa_load(key, op) || key->bits > rec->maxKeySize) {
    gp_rsa_clear(key);
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  }
  // The type follows the mode, not the key: a key pair installed for verification is recorded as
  // public, and its private exponent is not copied.
  key->type = priv ? KORU_RSA_KEY_PRIVATE : KORU_RSA_KEY_PUBLIC;
  rec->keySize = key->bits;
}

// A value attribute (the curve) into the operation's preset value slot.
bool copy_value(gp_key_container *op, const TEE_Attribute &src) {
  // There is no fallback to a free slot as in copy_secret: identifier 0 stands for a buffer slot,
  // so the operation must already have a value slot for the curve.
  TEE_Attribute *dst = gp_find_slot(op, src.attributeID);
  if (dst == nullptr || !gp_attr_is_value(dst->attributeID)) return false;
  dst->content.value = src.content.value;
  return true;
}

// The curve and the key's values the mode needs, then the curve domain.
void install_ecc(gp_key_container *op, gp_op_record *rec, const gp_key_container *k, bool ecdh) {
  // The curve comes first and count says how many entries are in use, so the zero entries are not
  // looked up; a lookup of 0 would match a free slot.
  uint32_t ids[4] = {TEE_ATTR_ECC_CURVE, 0, 0, 0};
  uint32_t count = 0;
  if (ecdh) {
    if (rec->mode != TEE_MODE_DERIVE) GPC_PANIC("Bad ECDH mode", TEE_ERROR_BAD_PARAMETERS);
    koru_log(KORU_LOG_TRACE, "ECDH Derive");
    ids[1] = TEE_ATTR_ECC_PRIVATE_VALUE, ids[2] = TEE_ATTR_ECC_PUBLIC_VALUE_X, ids[3] = TEE_ATTR_ECC_PUBLIC_VALUE_Y;
    count = 4;
  } else if (rec->mode == TEE_MODE_VERIFY) {
    koru_log(KORU_LOG_TRACE, "ECDSA Verify");
    ids[1] = TEE_ATTR_ECC_PUBLIC_VALUE_X, ids[2] = TEE_ATTR_ECC_PUBLIC_VALUE_Y;
    count = 3;
  } else if (rec->mode == TEE_MODE_SIGN) {
    koru_log(KORU_LOG_TRACE, "ECDSA Sign");
    ids[1] = TEE_ATTR_ECC_PRIVATE_VALUE;
    count = 2;
  } else {
    GPC_PANIC("Bad ECDSA mode", TEE_ERROR_BAD_PARAMETERS);
  }
  for (uint32_t i = 0; i < count; i++) {
    const TEE_Attribute *src = gp_find_slot(k, ids[i]);
    bool ok = src != nullptr && (gp_attr_is_value(ids[i]) ? copy_value(op, *src) : copy_secret(op, *src));
    if (!ok) GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
  }
  // The first key allocates the domain and later keys reuse it, so installing another key does not
  // leak one. TEE_Malloc with hint 0 returns zeroed memory, which is why only the reuse branch
  // needs the memset.
  ecc_domain *d = gp_ecc_of(rec);
  if (d == nullptr) {
    d = static_cast<ecc_domain *>(TEE_Malloc(sizeof(ecc_domain), 0));
    if (d == nullptr)
      GPC_PANIC(ecdh ? "ECDH domain alloc fail" : "ECDSA domain alloc fail", TEE_ERROR_OUT_OF_MEMORY);
    // The record stores the domain's address in a 32-bit field, which holds it in full only if the
    // heap lies below 4 GB.
    rec->context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
  } else {
    std::memset(d, 0, sizeof *d);
  }
  const TEE_Attribute *curve = gp_find_slot(op, TEE_ATTR_ECC_CURVE);
  if (curve == nullptr) GPC_PANIC("Failed to find TEE_ATTR_ECC_CURVE", TEE_ERROR_BAD_PARAMETERS);
  if (!gp_ecc_domain_setup(curve->content.value.a, d))
    GPC_PANIC(ecdh ? "ECDH domain init fail" : "ECDSA domain init fail", TEE_ERROR_BAD_PARAMETERS);
  // No bit size is recorded for curve keys. When this operation later serves as a key source, 0
  // passes the caller's size test, and the fit is decided by the length check in copy_secret.
  rec->keySize = 0;
}

}  // namespace

// Both handles, the key's state, size and usage, and the operation's state are checked before the
// switch, so a key refused there has changed nothing. The switch then picks the install by
// algorithm class, and KEY_SET is raised at the end.
extern "C" TEE_Result TEE_SetOperationKey(TEE_OperationHandle operation, TEE_ObjectHandle key) {
  koru_log(KORU_LOG_TRACE, "[%s] ", __func__);
  // Errors panic rather than return, and the lines after each check rely on that: rec is used
  // right after its null test.
  if (operation == nullptr) GPC_PANIC("operation handle NULL", TEE_ERROR_BAD_PARAMETERS);
  TEE_Result r = GPMemoryMgmt_verifyHandle(operation);
  if (r != TEE_SUCCESS) GPC_PANIC0(r);
  gp_key_container *c = gp_container(operation);
  gp_op_record *rec = gp_record(c);
  if (rec == nullptr) GPC_PANIC("gp_crypto_int_handle NULL", TEE_ERROR_BAD_PARAMETERS);
  // This holds for a null key too: a two-key operation is cleared through TEE_SetOperationKey2.
  if (rec->handleState & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS) GPC_PANIC("expect two keys", TEE_ERROR_BAD_PARAMETERS);
  // Clearing comes before the INITIAL test further down, so it works on an operation in progress
  // and makes it ready for a new key.
  if (key == nullptr) {
    clear_key(operation, c, rec);
    return TEE_SUCCESS;
  }
  r = GPMemoryMgmt_verifyHandle(key);
  if (r != TEE_SUCCESS) GPC_PANIC0(r);
  const gp_key_container *k = gp_container(key);
  uint32_t usage = 0;
  if (is_object(k)) {
    koru_log(KORU_LOG_TRACE, "[%s] Key source is OBJECT", __func__);
    if (!(k->handleFlags & TEE_HANDLE_FLAG_INITIALIZED))
      GPC_PANIC("Source key object not set", TEE_ERROR_BAD_PARAMETERS);
    if (k->objectSize > rec->maxKeySize) GPC_PANIC("Max key size too small", TEE_ERROR_BAD_PARAMETERS);
    usage = k->objectUsage;
  } else {
    koru_log(KORU_LOG_TRACE, "[%s] Key source is OPERATION", __func__);
    const gp_op_record *src = gp_record(k);
    if (src == nullptr || !(src->handleState & TEE_HANDLE_FLAG_KEY_SET))
      GPC_PANIC("Source key operation not set", TEE_ERROR_BAD_PARAMETERS);
    if (src->keySize > rec->maxKeySize) GPC_PANIC("Max key size too small", TEE_ERROR_BAD_PARAMETERS);
    usage = src->requiredKeyUsage;
  }
  if ((usage & rec->requiredKeyUsage) == 0) GPC_PANIC("Key usage mismatch", TEE_ERROR_BAD_PARAMETERS);
  // A key cannot be swapped under a running computation; clearing the operation with a null key
  // first restores INITIAL.
  if (rec->operationState != TEE_OPERATION_STATE_INITIAL)
    GPC_PANIC("Destination operation state not INITIAL", TEE_ERROR_BAD_STATE);
  if (k->slotCount != 0 && k->slots == nullptr) GPC_PANIC("Attr handle for key NULL", TEE_ERROR_BAD_PARAMETERS);
  if (c->slotCount != 0 && c->slots == nullptr) GPC_PANIC("Attr handle for object NULL", TEE_ERROR_BAD_PARAMETERS);

  // Raw RSA encryption is also raw verification, and raw decryption raw
  // signing: the key must allow both.
  if (rec->algorithm == TEE_ALG_RSA_NOPAD) {
    // A key with ENCRYPT alone shares a bit with requiredKeyUsage and passes the test above, but
    // it lacks VERIFY and stops here.
    if ((rec->requiredKeyUsage & TEE_USAGE_ENCRYPT) &&
        (!(usage & TEE_USAGE_ENCRYPT) || !(usage & TEE_USAGE_VERIFY))) {
      koru_log(KORU_LOG_FAILURE, "[%s] TEE_ALG_RSA_NOPAD ENCRYPT requires both ENCRYPT and VERIFY: key=0x%08X", __func__,
               static_cast<unsigned>(usage));
      GPC_PANIC("Usage restricted for TEE_ALG_RSA_NOPAD / ENCRYPT", TEE_ERROR_BAD_PARAMETERS);
    }
    if ((rec->requiredKeyUsage & TEE_USAGE_DECRYPT) && (!(usage & TEE_USAGE_DECRYPT) || !(usage & TEE_USAGE_SIGN))) {
      koru_log(KORU_LOG_FAILURE, "[%s] TEE_ALG_RSA_NOPAD DECRYPT requires both DECRYPT and SIGN : key=0x%08X", __func__,
               static_cast<unsigned>(usage));
      GPC_PANIC("Usage restricted for TEE_ALG_RSA_NOPAD / DECRYPT", TEE_ERROR_BAD_PARAMETERS);
    }
  }
  // This may be null: RSA, curve, DSA and DH keys are made of other attributes, so the test for it
  // sits in the branches that use it.
  const TEE_Attribute *secret = gp_find_slot(k, TEE_ATTR_SECRET_VALUE);
  switch (rec->algoClass) {
  case TEE_OPERATION_CIPHER:
  case TEE_OPERATION_AE: {
    if (secret == nullptr) GPC_PANIC("Required key attribute missing", TEE_ERROR_BAD_PARAMETERS);
    bool aes = (rec->algorithm & 0xFFu) == 0x10u;
    if (rec->algoClass == TEE_OPERATION_AE) {
      if (secret->content.ref.length > gp_bytes_of_bits(rec->maxKeySize))
        GPC_PANIC("Required key attribute missing", TEE_ERROR_BAD_PARAMETERS);
    } else if (aes) {
      koru_log(KORU_LOG_TRACE, "AES CIPHER key");
      if (key_type_of(k) != TEE_TYPE_AES) GPC_PANIC("Key not TEE_TYPE_AES", TEE_ERROR_BAD_PARAMETERS);
      if (k->maxSize != rec->maxKeySize) GPC_PANIC("Key size mismatch", TEE_ERROR_BAD_PARAMETERS);
    }
    if (aes) {
      if (koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_KEY, secret->content.ref.buffer,
                                  secret->content.ref.length) != KORU_SW_OK)
        GPC_PANIC("koru_SW_Cipher_SetParam fail", TEE_ERROR_BAD_PARAMETERS);
    } else if ((rec->algorithm & 0xFFu) == 0x11u || (rec->algorithm & 0xFFu) == 0x13u) {
      uint8_t three[24];
      if (!expand_des(*secret, three)) GPC_PANIC("Invalid DES key length", TEE_ERROR_BAD_PARAMETERS);
      uint32_t t = key_type_of(k);
      if (t != TEE_TYPE_DES && t != TEE_TYPE_DES3) {
        secure_fill(three, 0, sizeof three);
        GPC_PANIC("Key not TEE_TYPE_DES/TEE_TYPE_DES3", TEE_ERROR_BAD_PARAMETERS);
      }
      // Here context is the address of a block whose first word is the engine handle, whereas for
      // AES context is the handle itself.
      uint32_t h = reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(rec->context))[0];
      uint32_t sr = koru_SW_Cipher_DES_SetParam(h, KORU_SW_PARAM_KEY, three, sizeof three);
      // Wiped before the result is examined, so the panic below does not leave the key on the
      // stack.
      secure_fill(three, 0, sizeof three);
      if (sr != KORU_SW_OK) GPC_PANIC("koru_cipher_set_param fail", TEE_ERROR_BAD_PARAMETERS);
    } else {
      GPC_PANIC("Invalid cipher algorithm", TEE_ERROR_BAD_PARAMETERS);
    }
    if (!copy_secret(c, *secret)) GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
    // The size is that of the key as given, not as expanded: a 16-byte DES key counts 128 bits
    // though the engine received 24 bytes.
    rec->keySize = 8 * secret->content.ref.length;
    break;
  }
  case TEE_OPERATION_MAC:
    if (secret == nullptr) GPC_PANIC("Required key attribute missing", TEE_ERROR_BAD_PARAMETERS);
    if (secret->content.ref.length > gp_bytes_of_bits(rec->maxKeySize)) {
      koru_log(KORU_LOG_ERROR, "Size Mismatch length[%x] maxKeySize[%x]",
               static_cast<unsigned>(secret->content.ref.length), static_cast<unsigned>(rec->maxKeySize));
      GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
    }
    if (!copy_secret(c, *secret)) GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
    rec->keySize = 8 * secret->content.ref.length;
    break;
  case TEE_OPERATION_ASYMMETRIC_CIPHER:
  case TEE_OPERATION_ASYMMETRIC_SIGNATURE:
    if (gp_is_rsa_alg(rec->algorithm)) {
      install_rsa(c, rec, k);
      break;
    }
    if (gp_is_ecc_alg(rec->algorithm)) {
      install_ecc(c, rec, k, false);
      break;
    }
    // The mask drops the digest bits, so 0x70003031 matches as DSA.
    if ((rec->algorithm & 0xF00000FFu) == 0x70000031u) {
      uint32_t last;
      if (rec->mode == TEE_MODE_VERIFY) {
        koru_log(KORU_LOG_TRACE, "DSA Verify");
        last = TEE_ATTR_DSA_PUBLIC_VALUE;
      } else if (rec->mode == TEE_MODE_SIGN) {
        koru_log(KORU_LOG_TRACE, "DSA Sign");
        last = TEE_ATTR_DSA_PRIVATE_VALUE;
      } else {
        GPC_PANIC("Bad DSA mode", TEE_ERROR_BAD_PARAMETERS);
      }
      const uint32_t ids[] = {TEE_ATTR_DSA_PRIME, TEE_ATTR_DSA_SUBPRIME, TEE_ATTR_DSA_BASE, last};
      for (uint32_t id : ids) {
        const TEE_Attribute *src = gp_find_slot(k, id);
        if (src == nullptr || !copy_secret(c, *src)) GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
      }
      c->handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
      c->objectUsage = usage;
      rec->keySize = 0;
      break;
    }
    GPC_PANIC("Failed", TEE_ERROR_BAD_PARAMETERS);
  case TEE_OPERATION_KEY_DERIVATION: {
    if (rec->algorithm == TEE_ALG_ECDH_DERIVE_SHARED_SECRET) {
      install_ecc(c, rec, k, true);
      break;
    }
    if (rec->algorithm != TEE_ALG_DH_DERIVE_SHARED_SECRET) GPC_PANIC("Failed", TEE_ERROR_BAD_PARAMETERS);
    if (rec->mode != TEE_MODE_DERIVE) GPC_PANIC("Bad DH mode", TEE_ERROR_BAD_PARAMETERS);
    koru_log(KORU_LOG_TRACE, "DH Derive");
    const uint32_t ids[] = {TEE_ATTR_DH_PRIME, TEE_ATTR_DH_BASE, TEE_ATTR_DH_PRIVATE_VALUE, TEE_ATTR_DH_PUBLIC_VALUE};
    for (uint32_t id : ids) {
      const TEE_Attribute *src = gp_find_slot(k, id);
      if (src == nullptr || !copy_secret(c, *src)) GPC_PANIC("attribute copy fail", TEE_ERROR_BAD_PARAMETERS);
    }
    rec->keySize = 0;
    break;
  }
  default: GPC_PANIC("Failed", TEE_ERROR_BAD_PARAMETERS);
  }
  rec->handleState |= TEE_HANDLE_FLAG_KEY_SET;
  return TEE_SUCCESS;
}

extern "C" TEE_Result TEE_SetOperationKey2(TEE_OperationHandle operation, TEE_ObjectHandle key1,
                                           TEE_ObjectHandle key2) {
  koru_log(KORU_LOG_TRACE, "[%s] ", __func__);
  if (operation == nullptr) GPC_PANIC("operation handle NULL", TEE_ERROR_BAD_PARAMETERS);
  TEE_Result r = GPMemoryMgmt_verifyHandle(operation);
  if (r != TEE_SUCCESS) GPC_PANIC0(r);
  gp_key_container *c = gp_container(operation);
  gp_op_record *rec = gp_record(c);
  if (rec == nullptr) GPC_PANIC("NULL crypto handle", TEE_ERROR_BAD_PARAMETERS);
  if (!(rec->handleState & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS))
    GPC_PANIC("Operation doesn't expect 2 keys", TEE_ERROR_BAD_PARAMETERS);
  if (rec->algorithm != TEE_ALG_AES_XTS) GPC_PANIC("Function only valid for TEE_ALG_AES_XTS", TEE_ERROR_BAD_PARAMETERS);
  if (key1 == nullptr && key2 == nullptr) {
    koru_log(KORU_LOG_TRACE, "[%s] NULL keys", __func__);
    TEE_ResetOperation(operation);
    rec->operationState = TEE_OPERATION_STATE_INITIAL;
    for (uint32_t i = 0; i < c->slotCount; i++) {
      TEE_Attribute &s = c->slots[i];
      if (gp_attr_is_value(s.attributeID)) {
        s.content.value.a = s.content.value.b = 0;
      } else {
        // The stored length may be that of a shorter key, so the wipe covers the full capacity: 32
        // bytes for a 256-bit maximum even if 16 were in use.
        s.content.ref.length = gp_bytes_of_bits(rec->maxKeySize);
        secure_fill(s.content.ref.buffer, 0, s.content.ref.length);
      }
    }
    rec->keySize = 0;
    rec->handleState &= ~TEE_HANDLE_FLAG_KEY_SET;
    return TEE_SUCCESS;
  }
  if (key1 == nullptr || key2 == nullptr)
    GPC_PANIC("Both keys MUST be either NULL or NOT null", TEE_ERROR_BAD_PARAMETERS);
  if (GPMemoryMgmt_verifyHandle(key1) != TEE_SUCCESS || GPMemoryMgmt_verifyHandle(key2) != TEE_SUCCESS)
    GPC_PANIC("Key handle invalid", TEE_ERROR_BAD_PARAMETERS);
  const gp_key_container *k1 = gp_container(key1), *k2 = gp_container(key2);
  if (!(k1->handleFlags & TEE_HANDLE_FLAG_INITIALIZED)) GPC_PANIC("Key1 not initialized", TEE_ERROR_BAD_PARAMETERS);
  if (!(k2->handleFlags & TEE_HANDLE_FLAG_INITIALIZED)) GPC_PANIC("Key2 not initialized", TEE_ERROR_BAD_PARAMETERS);
  if (rec->operationState != TEE_OPERATION_STATE_INITIAL)
    GPC_PANIC("Operation state not initial", TEE_ERROR_BAD_STATE);
  if ((k1->objectUsage & rec->requiredKeyUsage) == 0 || (k2->objectUsage & rec->requiredKeyUsage) == 0) {
    koru_log(KORU_LOG_FAILURE, "[%s] Usage: op=0x%08X, key1=0x%08X, key2=0x%08X", __func__,
             static_cast<unsigned>(rec->requiredKeyUsage), static_cast<unsigned>(k1->objectUsage),
             static_cast<unsigned>(k2->objectUsage));
    GPC_PANIC("Key usage mismatch", TEE_ERROR_BAD_PARAMETERS);
  }
  if (k1->objectSize != k2->objectSize) GPC_PANIC("Keys size mismatch", TEE_ERROR_BAD_PARAMETERS);
  if (k1->objectSize > rec->maxKeySize) {
    koru_log(KORU_LOG_FAILURE, "[%s] maxKeySize=%u, key1=%u, key2=%u", __func__,
             static_cast<unsigned>(rec->maxKeySize), static_cast<unsigned>(k1->objectSize),
             static_cast<unsigned>(k2->objectSize));
    GPC_PANIC("Keys too big", TEE_ERROR_BAD_PARAMETERS);
  }
  const TEE_Attribute *s1 = gp_find_slot(k1, TEE_ATTR_SECRET_VALUE), *s2 = gp_find_slot(k2, TEE_ATTR_SECRET_VALUE);
  if (s1 == nullptr || s2 == nullptr) GPC_PANIC("Required key attribute missing", TEE_ERROR_BAD_PARAMETERS);
  // The keys are the objects' first attributes, which for AES objects are
  // their secrets.
  uint32_t sr = koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_KEY, s1->content.ref.buffer,
                                        s1->content.ref.length);
  // The second key is set only if the engine accepted the first, so sr holds the first failure.
  if (sr == KORU_SW_OK)
    sr = koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_XTS_KEY2, s2->content.ref.buffer,
                                 s2->content.ref.length);
  if (sr != KORU_SW_OK) {
    GPC_LOG0(KORU_LOG_FAILURE, sr);
    TEE_Panic(sr);
  }
  // The two keys are written by position below, so both slots must exist and be buffers large
  // enough.
  if (c->slotCount < 2 || c->slots == nullptr || gp_attr_is_value(c->slots[0].attributeID) ||
      gp_attr_is_value(c->slots[1].attributeID) || s1->content.ref.length > gp_bytes_of_bits(rec->maxKeySize) ||
      s2->content.ref.length > gp_bytes_of_bits(rec->maxKeySize))
    GPC_PANIC("Invalid operation attributes", TEE_ERROR_BAD_PARAMETERS);
  const TEE_Attribute *src[2] = {s1, s2};
  // copy_secret would not do here: both keys carry the identifier TEE_ATTR_SECRET_VALUE, so the
  // second would match the first slot and overwrite it.
  for (int i = 0; i < 2; i++) {
    TEE_Attribute &d = c->slots[i];
    d.attributeID = TEE_ATTR_SECRET_VALUE;
    d.content.ref.length = src[i]->content.ref.length;
    std::memcpy(d.content.ref.buffer, src[i]->content.ref.buffer, src[i]->content.ref.length);
  }
  // The size counts one key, not the pair: two 32-byte keys give 256.
  rec->keySize = 8 * s1->content.ref.length;
  rec->handleState |= TEE_HANDLE_FLAG_KEY_SET;
  return TEE_SUCCESS;
}
