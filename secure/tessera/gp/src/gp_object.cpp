// GP transient objects: key containers of one type and maximum size, filled
// with attributes, read back, restricted and freed; and the functions that
// transient and persistent objects share.
#include <cstdio>
#include <cstring>

#include "gp_crypto.h"
#include "gp_persist.h"

namespace {

const uint32_t k_secret_ids[] = {TEE_ATTR_SECRET_VALUE};
const uint32_t k_rsa_pub_ids[] = {TEE_ATTR_RSA_MODULUS, TEE_ATTR_RSA_PUBLIC_EXPONENT};
const uint32_t k_rsa_pair_ids[] = {TEE_ATTR_RSA_PRIVATE_EXPONENT, TEE_ATTR_RSA_PRIME1,     TEE_ATTR_RSA_PRIME2,
                                   TEE_ATTR_RSA_COEFFICIENT,      TEE_ATTR_RSA_EXPONENT1,  TEE_ATTR_RSA_EXPONENT2,
                                   TEE_ATTR_RSA_MODULUS,          TEE_ATTR_RSA_PUBLIC_EXPONENT};
const uint32_t k_dsa_pub_ids[] = {TEE_ATTR_DSA_PRIME, TEE_ATTR_DSA_SUBPRIME, TEE_ATTR_DSA_BASE,
                                  TEE_ATTR_DSA_PUBLIC_VALUE};
const uint32_t k_dsa_pair_ids[] = {TEE_ATTR_DSA_PRIME, TEE_ATTR_DSA_SUBPRIME, TEE_ATTR_DSA_BASE,
                                   TEE_ATTR_DSA_PRIVATE_VALUE, TEE_ATTR_DSA_PUBLIC_VALUE};
const uint32_t k_dh_pair_ids[] = {TEE_ATTR_DH_PRIME,        TEE_ATTR_DH_SUBPRIME,      TEE_ATTR_DH_BASE,
                                  TEE_ATTR_DH_PUBLIC_VALUE, TEE_ATTR_DH_PRIVATE_VALUE, TEE_ATTR_DH_X_BITS};
const uint32_t k_ecc_pub_ids[] = {TEE_ATTR_ECC_CURVE, TEE_ATTR_ECC_PUBLIC_VALUE_X, TEE_ATTR_ECC_PUBLIC_VALUE_Y};
const uint32_t k_ecc_pair_ids[] = {TEE_ATTR_ECC_CURVE, TEE_ATTR_ECC_PRIVATE_VALUE, TEE_ATTR_ECC_PUBLIC_VALUE_X,
                                   TEE_ATTR_ECC_PUBLIC_VALUE_Y};

enum class size_rule : uint8_t { bytes_upto, hmac, list, range, dsa, any };

struct type_row {
  uint32_t type;
  size_rule rule;
  uint32_t lo, hi;       // range, or the bound of bytes_upto
  uint32_t sizes[3];     // list: the accepted sizes (0 ends)
  const char *message;   // for a size out of range
  const uint32_t *ids;
  uint32_t id_count;
};

#define IDS(a) a, static_cast<uint32_t>(sizeof(a) / sizeof(a[0]))

const type_row k_types[] = {
    {TEE_TYPE_GENERIC_SECRET, size_rule::bytes_upto, 0, 4096, {0, 0, 0},
     "TEE_TYPE_GENERIC_SECRET Incorrect Object Size", IDS(k_secret_ids)},
    {TEE_TYPE_HMAC_MD5, size_rule::hmac, 64, 512, {0, 0, 0}, "TEE_TYPE_HMAC_MD5 Incorrect Object Size",
     IDS(k_secret_ids)},
    {TEE_TYPE_HMAC_SHA1, size_rule::hmac, 80, 512, {0, 0, 0}, "TEE_TYPE_HMAC_SHA1 Incorrect Object Size",
     IDS(k_secret_ids)},
    {TEE_TYPE_HMAC_SHA224, size_rule::hmac, 112, 512, {0, 0, 0}, "TEE_TYPE_HMAC_SHA224 Incorrect Object Size",
     IDS(k_secret_ids)},
    {TEE_TYPE_HMAC_SHA256, size_rule::hmac, 192, 1024, {0, 0, 0}, "TEE_TYPE_HMAC_SHA256 Incorrect Object Size",
     IDS(k_secret_ids)},
    {TEE_TYPE_HMAC_SHA384, size_rule::hmac, 256, 1024, {0, 0, 0}, "TEE_TYPE_HMAC_SHA384 Incorrect Object Size",
     IDS(k_secret_ids)},
    {TEE_TYPE_HMAC_SHA512, size_rule::hmac, 256, 1024, {0, 0, 0}, "TEE_TYPE_HMAC_SHA512 Incorrect Object Size",
     IDS(k_secret_ids)},
    {TEE_TYPE_AES, size_rule::list, 0, 0, {128, 192, 256}, "TEE_TYPE_AES Incorrect Object Size", IDS(k_secret_ids)},
    {TEE_TYPE_DES, size_rule::list, 0, 0, {64, 0, 0}, "TEE_TYPE_DES Incorrect Object Size", IDS(k_secret_ids)},
    {TEE_TYPE_DES3, size_rule::list, 0, 0, {128, 192, 0}, "TEE_TYPE_DES3 Incorrect Object Size", IDS(k_secret_ids)},
    {TEE_TYPE_RSA_PUBLIC_KEY, size_rule::range, 256, 4128, {0, 0, 0}, "TEE_TYPE_RSA_PUBLIC_KEY Incorrect Object Size",
     IDS(k_rsa_pub_ids)},
    {TEE_TYPE_RSA_KEYPAIR, size_rule::range, 256, 4128, {0, 0, 0}, "TEE_TYPE_RSA_KEYPAIR Incorrect Object Size",
     IDS(k_rsa_pair_ids)},
    {TEE_TYPE_DSA_PUBLIC_KEY, size_rule::dsa, 0, 0, {0, 0, 0}, "TEE_TYPE_DSA_PUBLIC_KEY Incorrect Object Size",
     IDS(k_dsa_pub_ids)},
    {TEE_TYPE_DSA_KEYPAIR, size_rule::dsa, 0, 0, {0, 0, 0}, "TEE_TYPE_DSA_PUBLIC_KEY Incorrect Object Size",
     IDS(k_dsa_pair_ids)},
    {TEE_TYPE_DH_KEYPAIR, size_rule::range, 256, 2048, {0, 0, 0}, "TEE_TYPE_DH_KEYPAIR Incorrect Object Size",
     IDS(k_dh_pair_ids)},
    {TEE_TYPE_ECDSA_PUBLIC_KEY, size_rule::any, 0, 0, {0, 0, 0}, nullptr, IDS(k_ecc_pub_ids)},
    {TEE_TYPE_ECDH_PUBLIC_KEY, size_rule::any, 0, 0, {0, 0, 0}, nullptr, IDS(k_ecc_pub_ids)},
    {TEE_TYPE_ECDSA_KEYPAIR, size_rule::any, 0, 0, {0, 0, 0}, nullptr, IDS(k_ecc_pair_ids)},
    {TEE_TYPE_ECDH_KEYPAIR, size_rule::any, 0, 0, {0, 0, 0}, nullptr, IDS(k_ecc_pair_ids)},
};

const type_row *type_row_of(uint32_t type) {
  for (const type_row &r : k_types)
    if (r.type == type) return &r;
  return nullptr;
}

bool dsa_size_ok(uint32_t bits) {
  return (bits >= 512 && bits <= 1024 && bits % 64 == 0) || bits == 2048 || bits == 3072;
}

// The size check of a row: nullptr when accepted, else the message.
const char *size_refusal(const type_row &r, uint32_t bits) {
  switch (r.rule) {
  case size_rule::bytes_upto: return bits % 8 == 0 && bits <= r.hi ? nullptr : r.message;
  case size_rule::hmac:
    if (bits % 8 != 0) return "TEE_TYPE_HMAC_SHA_X incorrect size.";
    return bits >= r.lo && bits <= r.hi ? nullptr : r.message;
  case size_rule::list:
    for (uint32_t s : r.sizes)
      if (s != 0 && s == bits) return nullptr;
    return r.message;
  case size_rule::range: return bits >= r.lo && bits <= r.hi ? nullptr : r.message;
  case size_rule::dsa: return dsa_size_ok(bits) ? nullptr : r.message;
  case size_rule::any: return nullptr;
  }
  return r.message;
}

bool is_rsa_type(uint32_t type) { return type == TEE_TYPE_RSA_PUBLIC_KEY || type == TEE_TYPE_RSA_KEYPAIR; }

uint32_t public_type_of(uint32_t pair) {
  switch (pair) {
  case TEE_TYPE_RSA_KEYPAIR: return TEE_TYPE_RSA_PUBLIC_KEY;
  case TEE_TYPE_DSA_KEYPAIR: return TEE_TYPE_DSA_PUBLIC_KEY;
  case TEE_TYPE_ECDSA_KEYPAIR: return TEE_TYPE_ECDSA_PUBLIC_KEY;
  case TEE_TYPE_ECDH_KEYPAIR: return TEE_TYPE_ECDH_PUBLIC_KEY;
  default: return 0;
  }
}

bool is_private_part(uint32_t type, uint32_t id) {
  if (type == TEE_TYPE_RSA_KEYPAIR) return id != TEE_ATTR_RSA_MODULUS && id != TEE_ATTR_RSA_PUBLIC_EXPONENT;
  return id == TEE_ATTR_ECC_PRIVATE_VALUE || id == TEE_ATTR_DSA_PRIVATE_VALUE;
}

bool row_has_id(const type_row &r, uint32_t id) {
  for (uint32_t i = 0; i < r.id_count; i++)
    if (r.ids[i] == id) return true;
  return false;
}

bool attrs_have(const TEE_Attribute *attrs, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; i < count; i++)
    if (attrs[i].attributeID == id) return true;
  return false;
}

bool attrs_distinct(const TEE_Attribute *attrs, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t j = i + 1; j < count; j++)
      if (attrs[i].attributeID == attrs[j].attributeID) return false;
  return true;
}

// The count and set rules of each type. Every identifier already belongs to
// the type; a wrong count panics, a right count without the required set
// (a repeated identifier) is refused.
TEE_Result check_attr_set(const type_row &r, const TEE_Attribute *attrs, uint32_t count) {
  static const uint32_t rsa_three[] = {TEE_ATTR_RSA_MODULUS, TEE_ATTR_RSA_PUBLIC_EXPONENT,
                                       TEE_ATTR_RSA_PRIVATE_EXPONENT};
  static const uint32_t dh_four[] = {TEE_ATTR_DH_PRIME, TEE_ATTR_DH_BASE, TEE_ATTR_DH_PUBLIC_VALUE,
                                     TEE_ATTR_DH_PRIVATE_VALUE};
  const uint32_t *required = r.ids;
  uint32_t required_count = r.id_count;
  switch (r.type) {
  case TEE_TYPE_ECDSA_PUBLIC_KEY:
  case TEE_TYPE_ECDH_PUBLIC_KEY:
    if (count != 3) GPC_PANIC("ECDSA/ECDH pub key, needs 3 attrs", TEE_ERROR_BAD_PARAMETERS);
    break;
  case TEE_TYPE_ECDSA_KEYPAIR:
  case TEE_TYPE_ECDH_KEYPAIR:
    if (count != 4) GPC_PANIC("ECDSA/ECDH key pair, needs 4 attrs", TEE_ERROR_BAD_PARAMETERS);
    break;
  case TEE_TYPE_RSA_PUBLIC_KEY:
    if (count != 2) GPC_PANIC("RSA pub key: need 2 attrs", TEE_ERROR_BAD_PARAMETERS);
    break;
  case TEE_TYPE_RSA_KEYPAIR:
    if (count != 3 && count != 8) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
    if (count == 3) {
      required = rsa_three;
      required_count = 3;
    }
    break;
  case TEE_TYPE_DSA_PUBLIC_KEY:
    if (count != 4) GPC_PANIC("DSA pub key, needs 4 attrs", TEE_ERROR_BAD_PARAMETERS);
    break;
  case TEE_TYPE_DSA_KEYPAIR:
    if (count != 5) GPC_PANIC("DSA key pair, needs 5 attrs", TEE_ERROR_BAD_PARAMETERS);
    break;
  case TEE_TYPE_DH_KEYPAIR:
    for (uint32_t i = 0; i < count; i++)
      koru_log(KORU_LOG_TRACE, "[%s] attr[%u].attrID=0x%08X", "TEE_PopulateTransientObject", static_cast<unsigned>(i),
               static_cast<unsigned>(attrs[i].attributeID));
    if (count < 4 || count > 6) GPC_PANIC("DH pub key, needs 4/5/6 attrs", TEE_ERROR_BAD_PARAMETERS);
    required = dh_four;
    required_count = 4;
    break;
  default:
    if (count != 1) GPC_PANIC("Incorrect attrCount or ID", TEE_ERROR_BAD_PARAMETERS);
    break;
  }
  if (!attrs_distinct(attrs, count)) return TEE_ERROR_BAD_PARAMETERS;
  for (uint32_t i = 0; i < required_count; i++)
    if (!attrs_have(attrs, count, required[i])) return TEE_ERROR_BAD_PARAMETERS;
  return TEE_SUCCESS;
}

// One attribute into its slot, as populate and copy do: a value's a and b,
// or the bytes, which must fit the slot's buffer of limit bytes.
void copy_into_slot(TEE_Attribute *slot, const TEE_Attribute &src, uint32_t limit, uint32_t index) {
  if (gp_attr_is_value(src.attributeID)) {
    slot->content.value = src.content.value;
    return;
  }
  if (src.content.ref.buffer == nullptr || src.content.ref.length > limit) {
    koru_log(KORU_LOG_FAILURE, "[%s] src[%u]=(%p, %zu) dst[%u]=(%p, %zu)", __func__, static_cast<unsigned>(index),
             src.content.ref.buffer, static_cast<size_t>(src.content.ref.length), static_cast<unsigned>(index),
             slot->content.ref.buffer, static_cast<size_t>(limit));
    GPC_PANIC("Attribute missing or too big", TEE_ERROR_BAD_PARAMETERS);
  }
  std::memcpy(slot->content.ref.buffer, src.content.ref.buffer, src.content.ref.length);
  slot->content.ref.length = src.content.ref.length;
}

void verify_or_panic(const void *h) {
  TEE_Result r = GPMemoryMgmt_verifyHandle(h);
  if (r != TEE_SUCCESS) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
}

}  // namespace

TEE_Attribute *gp_find_slot(const gp_key_container *c, uint32_t id) {
  if (c == nullptr || c->slots == nullptr) return nullptr;
  for (uint32_t i = 0; i < c->slotCount; i++)
    if (c->slots[i].attributeID == id) return &c->slots[i];
  return nullptr;
}

TEE_Attribute *gp_new_slots(const uint32_t *ids, uint32_t count, uint32_t buf_len) {
  auto *slots = static_cast<TEE_Attribute *>(TEE_Malloc(count * sizeof(TEE_Attribute), 0));
  if (slots == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; i++) {
    slots[i].attributeID = ids[i];
    if (gp_attr_is_value(ids[i])) continue;
    void *b = TEE_Malloc(buf_len, 0);
    if (b == nullptr) {
      gp_free_slots(slots, i);
      return nullptr;
    }
    slots[i].content.ref.buffer = b;
    slots[i].content.ref.length = buf_len;
  }
  return slots;
}

void gp_free_slots(TEE_Attribute *slots, uint32_t count) {
  if (slots == nullptr) return;
  for (uint32_t i = count; i-- > 0;) {
    if (gp_attr_is_value(slots[i].attributeID) || slots[i].content.ref.buffer == nullptr) continue;
    secure_fill(slots[i].content.ref.buffer, 0, slots[i].content.ref.length);
    TEE_Free(slots[i].content.ref.buffer);
    slots[i].content.ref.buffer = nullptr;
  }
  TEE_Free(slots);
}

bool gp_is_symmetric_type(uint32_t type) {
  const type_row *r = type_row_of(type);
  return r != nullptr && r->ids == k_secret_ids;
}

bool gp_is_keypair_type(uint32_t type) { return public_type_of(type) != 0 || type == TEE_TYPE_DH_KEYPAIR; }

extern "C" {

TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize, TEE_ObjectHandle *object) {
  koru_log(KORU_LOG_TRACE, "[%s] objectType=0x%08X maxObjectSize=%u", __func__, static_cast<unsigned>(objectType),
           static_cast<unsigned>(maxObjectSize));
  const type_row *row = type_row_of(objectType);
  if (row == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] objectType not supported, objectType=[0x%x]", __func__,
             static_cast<unsigned>(objectType));
    GPC_LOG0(KORU_LOG_FAILURE, TEE_ERROR_NOT_SUPPORTED);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  if (const char *refusal = size_refusal(*row, maxObjectSize)) {
    GPC_LOG(KORU_LOG_FAILURE, refusal, TEE_ERROR_NOT_SUPPORTED);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  auto *c = static_cast<gp_key_container *>(TEE_Malloc(sizeof(gp_key_container), 0));
  if (c == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  // An RSA object keeps its numbers (e, n and for a pair d, p, q, qinv, dp,
  // dq) as attributes only: the RSA key record is built from them when the
  // key is set on an operation, so the object holds no second copy.
  c->slots = gp_new_slots(row->ids, row->id_count, gp_bytes_of_bits(maxObjectSize));
  if (c->slots == nullptr) {
    GPC_LOG(KORU_LOG_ERROR, "Malloc Failed", TEE_ERROR_OUT_OF_MEMORY);
    TEE_Free(c);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  c->tag = kKeyContainerTag;
  c->objectType = objectType;
  c->maxSize = maxObjectSize;
  c->objectUsage = 0xFFFFFFFFu;
  c->slotCount = row->id_count;
  if (object == nullptr) {
    TEE_FreeTransientObject(reinterpret_cast<TEE_ObjectHandle>(c));
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  }
  *object = reinterpret_cast<TEE_ObjectHandle>(c);
  return TEE_SUCCESS;
}

void TEE_FreeTransientObject(TEE_ObjectHandle object) {
  koru_log(KORU_LOG_TRACE, "[%s] object=%p", __func__, static_cast<void *>(object));
  if (object == nullptr) return;
  verify_or_panic(object);
  gp_key_container *c = gp_container(object);
  // Buffers were allocated at the object's capacity; the whole of each is
  // cleared, whatever length the last attribute had.
  if (c->slots != nullptr)
    for (uint32_t i = 0; i < c->slotCount; i++)
      if (!gp_attr_is_value(c->slots[i].attributeID)) c->slots[i].content.ref.length = gp_bytes_of_bits(c->maxSize);
  gp_free_slots(c->slots, c->slotCount);
  c->slots = nullptr;
  c->tag = 0;
  TEE_Free(c);
}

void TEE_ResetTransientObject(TEE_ObjectHandle object) {
  if (object == nullptr) return;
  verify_or_panic(object);
  gp_key_container *c = gp_container(object);
  c->objectSize = 0;
  c->objectUsage = 0xFFFFFFFFu;
  c->handleFlags = 0;
  uint32_t capacity = gp_bytes_of_bits(c->maxSize);
  for (uint32_t i = c->slotCount; i-- > 0;) {
    TEE_Attribute &s = c->slots[i];
    if (gp_attr_is_value(s.attributeID)) {
      s.content.value.a = 0;
      s.content.value.b = 0;
    } else {
      secure_fill(s.content.ref.buffer, 0, capacity);
    }
  }
  c->attrCount = 0;
}

TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute *attrs, uint32_t attrCount) {
  if (object == nullptr) GPC_PANIC("NULL handle", TEE_ERROR_BAD_PARAMETERS);
  koru_log(KORU_LOG_TRACE, "[%s] attrCount=%u attrs=%p", __func__, static_cast<unsigned>(attrCount),
           static_cast<const void *>(attrs));
  gp_key_container *c = gp_container(object);
  if (c->handleFlags & TEE_HANDLE_FLAG_INITIALIZED) GPC_PANIC("Object already initialized", TEE_ERROR_BAD_PARAMETERS);
  const type_row *row = type_row_of(c->objectType);
  if (row == nullptr || (attrs == nullptr && attrCount != 0)) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  for (uint32_t i = 0; i < attrCount; i++) {
    if (row_has_id(*row, attrs[i].attributeID)) continue;
    if (row->ids == k_secret_ids) GPC_PANIC("Incorrect attrCount or ID", TEE_ERROR_BAD_PARAMETERS);
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  }
  TEE_Result r = check_attr_set(*row, attrs, attrCount);
  if (r != TEE_SUCCESS) {
    GPC_LOG(KORU_LOG_ERROR, "Incorrect attributes", r);
    return r;
  }
  if (is_rsa_type(c->objectType)) {
    for (uint32_t i = 0; i < attrCount; i++)
      if (static_cast<uint64_t>(attrs[i].content.ref.length) * 8 > c->maxSize)
        GPC_PANIC("Attribute too big", TEE_ERROR_BAD_PARAMETERS);
    // The numbers reach an RSA key record when the key is set on an
    // operation (see above).
  }
  uint32_t limit = gp_bytes_of_bits(c->maxSize);
  for (uint32_t i = 0; i < attrCount; i++) {
    TEE_Attribute *slot = gp_find_slot(c, attrs[i].attributeID);
    if (slot != nullptr) copy_into_slot(slot, attrs[i], limit, i);
  }
  c->handleFlags = TEE_HANDLE_FLAG_INITIALIZED;
  c->objectSize = c->maxSize;
  c->attrCount = attrCount;
  return TEE_SUCCESS;
}

void TEE_InitRefAttribute(TEE_Attribute *attr, uint32_t attributeID, const void *buffer, uint32_t length) {
  if (gp_attr_is_value(attributeID)) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (attr == nullptr) {
    koru_log(KORU_LOG_FAILURE, "attr==NULL");
    return;
  }
  attr->attributeID = attributeID;
  attr->content.ref.buffer = const_cast<void *>(buffer);
  attr->content.ref.length = length;
}

void TEE_InitValueAttribute(TEE_Attribute *attr, uint32_t attributeID, uint32_t a, uint32_t b) {
  if (!gp_attr_is_value(attributeID) || attr == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  attr->attributeID = attributeID;
  attr->content.value.a = a;
  attr->content.value.b = b;
}

TEE_Result TEE_CopyObjectAttributes1(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject) {
  koru_log(KORU_LOG_TRACE, "[%s] destObject=%p srcObject=%p", __func__, static_cast<void *>(destObject),
           static_cast<void *>(srcObject));
  if (srcObject == nullptr || destObject == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  verify_or_panic(srcObject);
  gp_key_container *src = gp_container(srcObject), *dst = gp_container(destObject);
  if (!(src->handleFlags & TEE_HANDLE_FLAG_INITIALIZED) || (dst->handleFlags & TEE_HANDLE_FLAG_INITIALIZED))
    GPC_PANIC("Invalid object initialization state", TEE_ERROR_BAD_PARAMETERS);
  bool to_public = src->objectType != dst->objectType;
  if (to_public && public_type_of(src->objectType) != dst->objectType)
    GPC_PANIC("Objects not compatible", TEE_ERROR_BAD_PARAMETERS);
  koru_log(KORU_LOG_TRACE, "[%s] src.attrCount=%u, src.attrCountMax=%u, src.attr=%p", __func__,
           static_cast<unsigned>(src->attrCount), static_cast<unsigned>(src->slotCount),
           static_cast<void *>(src->slots));
  koru_log(KORU_LOG_TRACE, "[%s] dst.attrCount=%u, dst.attrCountMax=%u, dst.attr=%p", __func__,
           static_cast<unsigned>(dst->attrCount), static_cast<unsigned>(dst->slotCount),
           static_cast<void *>(dst->slots));
  uint32_t limit = gp_bytes_of_bits(dst->maxSize), copied = 0;
  for (uint32_t i = 0; i < src->slotCount; i++) {
    const TEE_Attribute &s = src->slots[i];
    koru_log(KORU_LOG_TRACE, "[%s] src[%u].attrID=0x%08X", __func__, static_cast<unsigned>(i),
             static_cast<unsigned>(s.attributeID));
    if (to_public && is_private_part(src->objectType, s.attributeID)) continue;
    for (uint32_t j = 0; j < dst->slotCount; j++) {
      koru_log(KORU_LOG_TRACE, "[%s] dst[%u].attrID=0x%08X", __func__, static_cast<unsigned>(j),
               static_cast<unsigned>(dst->slots[j].attributeID));
      if (dst->slots[j].attributeID != s.attributeID) continue;
      copy_into_slot(&dst->slots[j], s, limit, i);
      copied++;
      break;
    }
  }
  // As in populate, the copied RSA numbers are attributes only.
  dst->handleFlags = TEE_HANDLE_FLAG_INITIALIZED;
  dst->objectSize = src->objectSize;
  dst->objectUsage &= src->objectUsage;
  dst->attrCount = copied;
  return TEE_SUCCESS;
}

void TEE_CopyObjectAttributes(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject) {
  (void)TEE_CopyObjectAttributes1(destObject, srcObject);
}

TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo) {
  if (object == nullptr || objectInfo == nullptr) {
    GPC_LOG(KORU_LOG_FAILURE, "Handle Invalid.", TEE_ERROR_BAD_PARAMETERS);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  verify_or_panic(object);
  if (gp_is_persistent_handle(object)) return gpCommon_Get_Object_Info(object, objectInfo);
  const gp_key_container *c = gp_container(object);
  *objectInfo = TEE_ObjectInfo{c->objectType, c->objectSize,   c->maxSize,    c->objectUsage,
                               c->dataSize,   c->dataPosition, c->handleFlags};
  return TEE_SUCCESS;
}

TEE_Result TEE_GetObjectInfo(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo) {
  return TEE_GetObjectInfo1(object, objectInfo);
}

TEE_Result TEE_RestrictObjectUsage1(TEE_ObjectHandle object, uint32_t objectUsage) {
  if (object == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  verify_or_panic(object);
  gp_key_container *c = gp_container(object);
  uint32_t old = c->objectUsage;
  c->objectUsage = old & objectUsage;
  koru_log(KORU_LOG_TRACE, "[%s] Restricting usage 0x%08X to 0x%08X -> 0x%08X ", __func__, static_cast<unsigned>(old),
           static_cast<unsigned>(objectUsage), static_cast<unsigned>(c->objectUsage));
  return TEE_SUCCESS;
}

TEE_Result TEE_RestrictObjectUsage(TEE_ObjectHandle object, uint32_t objectUsage) {
  return TEE_RestrictObjectUsage1(object, objectUsage);
}

namespace {

// The checks both attribute readers start with; the slot or null.
const TEE_Attribute *readable_slot(TEE_ObjectHandle object, uint32_t id, bool want_value) {
  if (object == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  verify_or_panic(object);
  const gp_key_container *c = gp_container(object);
  if (!(c->handleFlags & TEE_HANDLE_FLAG_INITIALIZED)) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (gp_attr_is_value(id) != want_value)
    GPC_PANIC(want_value ? "Ref Attribute requested" : "Value Attribute requested", TEE_ERROR_BAD_PARAMETERS);
  if (!gp_attr_is_public(id) && !(c->objectUsage & TEE_USAGE_EXTRACTABLE))
    GPC_PANIC("Attribute protected and not extractable", TEE_ERROR_ACCESS_DENIED);
  return gp_find_slot(c, id);
}

}  // namespace

TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer, uint32_t *size) {
  if (object == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  verify_or_panic(object);
  if (!(gp_container(object)->handleFlags & TEE_HANDLE_FLAG_INITIALIZED)) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (size == nullptr) {
    GPC_LOG(KORU_LOG_FAILURE, "buffer == NULL", TEE_ERROR_SHORT_BUFFER);
    return TEE_ERROR_SHORT_BUFFER;
  }
  const TEE_Attribute *slot = readable_slot(object, attributeID, false);
  if (slot == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  // A null buffer asks for the size; a short one learns the size it needs.
  if (buffer == nullptr || *size < slot->content.ref.length) {
    if (buffer == nullptr) GPC_LOG(KORU_LOG_FAILURE, "buffer == NULL", TEE_ERROR_SHORT_BUFFER);
    *size = slot->content.ref.length;
    return TEE_ERROR_SHORT_BUFFER;
  }
  std::memcpy(buffer, slot->content.ref.buffer, slot->content.ref.length);
  *size = slot->content.ref.length;
  return TEE_SUCCESS;
}

TEE_Result TEE_GetObjectValueAttribute(TEE_ObjectHandle object, uint32_t attributeID, uint32_t *a, uint32_t *b) {
  const TEE_Attribute *slot = readable_slot(object, attributeID, true);
  if (slot == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  if (a != nullptr) *a = slot->content.value.a;
  if (b != nullptr) *b = slot->content.value.b;
  return TEE_SUCCESS;
}

void TEE_CloseObject(TEE_ObjectHandle object) {
  if (object == nullptr) return;
  verify_or_panic(object);
  if (gp_is_persistent_handle(object)) {
    (void)gpCommon_Close_Object(object);
    return;
  }
  TEE_FreeTransientObject(object);
}

TEE_Result GPUtils_uuidToString(const TEE_UUID *uuid, char *buffer, uint32_t bufferLen) {
  if (uuid == nullptr || buffer == nullptr || bufferLen < 37) return TEE_ERROR_SHORT_BUFFER;
  // Every field at its full width, as the property functions give a UUID:
  // without leading zeros the text would be ambiguous (1-2-3-AA-AAAAAA).
  const uint8_t *c = uuid->clockSeqAndNode;
  std::snprintf(buffer, bufferLen, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(uuid->timeLow), static_cast<unsigned>(uuid->timeMid),
                static_cast<unsigned>(uuid->timeHiAndVersion), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  return TEE_SUCCESS;
}

}  // extern "C"
