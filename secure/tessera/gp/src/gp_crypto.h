// The record behind GP object and operation handles, the operation record,
// and the slot helpers that objects, operations and key generation share.
#pragma once

#include <cstdint>

#include "tee_internal_api.h"
#include "koru_utils.h"
#include "tessera.h"

// "KOBJ" in memory order.
constexpr uint32_t kKeyContainerTag = 0x4A424F4Bu;

// One layout for object and operation handles, so that the slot search, the
// handle check and key installation work on both.
struct gp_key_container {
  uint32_t tag;
  uint32_t objectType;      // objects only
  uint32_t objectSize;      // objects only: bits of the key held
  uint32_t maxSize;         // maxObjectSize or maxKeySize, bits
  uint32_t objectUsage;
  uint32_t dataSize;        // 0 for transient objects and operations
  uint32_t dataPosition;
  uint32_t handleFlags;
  TEE_Attribute *slots;
  uint32_t attrCount;       // objects: attributes held
  uint32_t slotCount;
  uint32_t reserved[2];
  void *payload;            // operation: its record; RSA object: its key record
};
static_assert(sizeof(gp_key_container) == 56);

struct gp_op_record {
  uint32_t context;  // koru_SW handle, or the address of a DES context or nested operation
  uint32_t algorithm;
  uint32_t algoClass;
  uint32_t operationClass;
  uint32_t mode;
  uint32_t underlying;
  uint32_t digestLength;
  uint32_t blockSize;
  uint32_t maxKeySize;
  uint32_t keySize;
  uint32_t requiredKeyUsage;
  uint32_t handleState;
  uint32_t xtsUnit;
  uint32_t aadLen;
  uint32_t aadReceived;
  uint32_t payloadLen;
  uint32_t payloadReceived;
  uint32_t tagLen;
  uint32_t operationState;
  uint8_t *blockBuf;
  uint32_t buffered;
  uint8_t *aadBuf;
  uint8_t finalised;
};
static_assert(sizeof(gp_op_record) == 23 * 4);

inline gp_key_container *gp_container(const void *h) {
  return static_cast<gp_key_container *>(const_cast<void *>(h));
}
inline gp_op_record *gp_record(const gp_key_container *c) { return static_cast<gp_op_record *>(c->payload); }

inline bool gp_attr_is_value(uint32_t id) { return (id & TEE_ATTR_FLAG_VALUE) != 0; }
inline bool gp_attr_is_public(uint32_t id) { return (id & TEE_ATTR_FLAG_PUBLIC) != 0; }
inline uint32_t gp_bytes_of_bits(uint32_t bits) { return bits / 8 + (bits % 8 != 0); }

// The slot with the identifier, or null.
TEE_Attribute *gp_find_slot(const gp_key_container *c, uint32_t id);

// A slot array for the identifiers: buffer slots each own a zero-filled
// buffer of buf_len bytes with that length, value slots hold a = b = 0.
// Null when memory runs out (nothing is left allocated).
TEE_Attribute *gp_new_slots(const uint32_t *ids, uint32_t count, uint32_t buf_len);
// Zero-fills every buffer slot's buffer for its length, from the last slot
// to the first, frees it and then the array.
void gp_free_slots(TEE_Attribute *slots, uint32_t count);

bool gp_is_symmetric_type(uint32_t type);
bool gp_is_keypair_type(uint32_t type);

// The failure trace: function, line, message, code.
#define GPC_LOG(level, msg, code) \
  koru_log(level, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, msg, static_cast<unsigned>(code))
#define GPC_LOG0(level, code) koru_log(level, "%s:%d retvalue=[0x%x]", __func__, __LINE__, static_cast<unsigned>(code))
#define GPC_PANIC(msg, code)               \
  do {                                     \
    GPC_LOG(KORU_LOG_FAILURE, msg, code);  \
    TEE_Panic(code);                       \
  } while (0)
#define GPC_PANIC0(code)                \
  do {                                  \
    GPC_LOG0(KORU_LOG_FAILURE, code);   \
    TEE_Panic(code);                    \
  } while (0)

// The RSA key record of an RSA operation (its context): a koru_rsa_key whose
// eight numbers are allocated with it.
struct koru_rsa_key;
koru_rsa_key *gp_rsa_new();
// Zero-fills the numbers and frees them and the record; null does nothing.
void gp_rsa_free(koru_rsa_key *key);
// Zero-fills every number (the record of a cleared key).
void gp_rsa_clear(koru_rsa_key *key);
// Reads the RSA components held in a container's slots into the record;
// false when the modulus or public exponent is missing.
bool gp_rsa_load(koru_rsa_key *key, const gp_key_container *c);
// Writes the record's numbers into the container's slots of the same
// identifiers, big-endian without leading zeros; false when one does not fit.
bool gp_rsa_store(const koru_rsa_key *key, gp_key_container *c);
// True when the record holds the five CRT numbers.
bool gp_rsa_has_crt(const koru_rsa_key *key);
inline koru_rsa_key *gp_rsa_of(const gp_op_record *rec) {
  return reinterpret_cast<koru_rsa_key *>(static_cast<uintptr_t>(rec->context));
}
inline bool gp_is_rsa_alg(uint32_t alg) { return (alg & 0xFFu) == 0x30u; }

// The curve domain of an ECDSA or ECDH operation (its context).
struct ecc_domain;
struct ecc_bigval;
inline bool gp_is_ecc_alg(uint32_t alg) {
  return (alg & 0xF00000FFu) == 0x70000042u || alg == TEE_ALG_ECDH_DERIVE_SHARED_SECRET;
}
inline ecc_domain *gp_ecc_of(const gp_op_record *rec) {
  return reinterpret_cast<ecc_domain *>(static_cast<uintptr_t>(rec->context));
}
// The domain of a curve identifier; false for an unknown one.
bool gp_ecc_domain_setup(uint32_t curve, ecc_domain *domain);
// The DSA and Diffie-Hellman key pair: x drawn in range, y = g^x mod p,
// both written into their slots (the x-bits slot, when given, gets x's size).
extern "C" TEE_Result GPCrypto_DSAKeyPairGen(TEE_Attribute *prime, TEE_Attribute *subprime, TEE_Attribute *base,
                                             TEE_Attribute *xbits, TEE_Attribute *priv, TEE_Attribute *pub);
// Bytes of a coordinate: the field bits rounded up.
uint32_t gp_ecc_size(const ecc_domain *domain);
// The number big-endian in exactly gp_ecc_size bytes, the rest of the buffer
// zero; 0 (nothing written) when it does not fit.
uint32_t gp_ecc_export(const ecc_domain *domain, const ecc_bigval *value, uint8_t *buf, uint32_t len);
bool gp_ecc_import(const ecc_domain *domain, const void *bytes, uint32_t len, ecc_bigval *out);
