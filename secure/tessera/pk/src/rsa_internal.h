// What RSA's operations and its padding encoders share: the hash table, the
// hash and MGF1 helpers and the encoders, all returning positive codes.
#pragma once
#include <stdint.h>

#include "koru_rsa.h"

namespace rsa {

struct hash_span {
  const uint8_t *p;
  uint32_t len;
};

// Digest length of a hash id 1..7 (0 for none or an unknown id).
uint32_t hash_len(uint32_t id);
// Digest of the concatenated parts with hash id 2..7: 0, or 1 on failure.
int hash_parts(uint32_t id, const hash_span *parts, uint32_t count, uint8_t *out);
int mgf1(uint32_t id, const uint8_t *seed, uint32_t seedlen, uint8_t *out, uint32_t outlen);

int pkcs1_encrypt_encode(const uint8_t *msg, uint32_t msglen, uint8_t *out, uint32_t *outspace, uint32_t k);
int pkcs1_encrypt_decode(const uint8_t *in, uint32_t inlen, uint8_t *out, uint32_t *outlen, uint32_t k);
int pkcs1_sign_encode(uint32_t hashidx, const uint8_t *hash, uint32_t hashlen, uint8_t *out, uint32_t *outspace,
                      uint32_t k);
int oaep_encode(const koru_rsa_oaep_pad_info *info, const uint8_t *msg, uint32_t msglen, uint32_t modbits,
                uint8_t *out, uint32_t *outspace);
int oaep_decode(const koru_rsa_oaep_pad_info *info, const uint8_t *in, uint32_t inlen, uint32_t modbits,
                uint8_t *out, uint32_t *outlen);
int pss_encode(uint32_t hashidx, uint32_t saltlen, const uint8_t *mhash, uint32_t mhashlen, uint32_t modbits,
               uint8_t *out, uint32_t *outspace);
// saltlen < 0: read the salt length from the block (at least 16 bytes).
int pss_verify(uint32_t hashidx, int32_t saltlen, const uint8_t *mhash, uint32_t mhashlen, uint32_t modbits,
               const uint8_t *block, uint32_t blocklen);

// Heap buffer cleared before it is released.
struct buffer {
  uint8_t *p = nullptr;
  uint32_t len = 0;
  explicit buffer(uint32_t n);
  ~buffer();
  buffer(const buffer &) = delete;
  buffer &operator=(const buffer &) = delete;
};

}  // namespace rsa
