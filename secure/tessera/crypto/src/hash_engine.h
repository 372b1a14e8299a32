// The block engines under the digests: a 64-byte-block engine (SHA-1,
// SHA-224/256, MD5, SM3) and a 128-byte-block engine (SHA-384/512). Each
// algorithm supplies its compression function and initial values.
#pragma once
#include "prov.h"

typedef void (*hash_compress32)(uint32_t *h, const uint8_t *blocks, uint32_t n);
typedef void (*hash_compress64)(uint64_t *h, const uint8_t *blocks, uint32_t n);

struct hash_engine32 {
  uint32_t h[8];
  uint32_t bits_lo;
  uint32_t bits_hi;
  uint8_t buf[64];
  uint32_t used;
  hash_compress32 compress;
  const uint32_t *iv;
  uint32_t little_endian;  // MD5 stores its length and digest little-endian
};

struct hash_engine64 {
  uint64_t h[8];
  uint64_t bits_lo;
  uint64_t bits_hi;
  uint8_t buf[128];
  hash_compress64 compress;
  const uint64_t *iv;
};

prov_result hash_bind_engine32(prov_hash *h, uint32_t digest_size, const uint32_t *iv, hash_compress32 compress,
                               bool little_endian);
prov_result hash_bind_engine64(prov_hash *h, uint32_t digest_size, const uint64_t *iv, hash_compress64 compress);

static inline uint32_t hash_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline uint32_t hash_le32(const uint8_t *p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
static inline uint64_t hash_be64(const uint8_t *p) { return (uint64_t)hash_be32(p) << 32 | hash_be32(p + 4); }
static inline uint32_t rol32(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
static inline uint32_t ror32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
static inline uint64_t ror64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }
