// The AES block cipher (FIPS 197): key schedules and single-block functions.
#pragma once
#include "prov.h"

#include <string.h>

struct aes_key {
  uint32_t rk[64];  // 4 x (nr + 1) words used; columns with row 0 in the low byte
  uint32_t nk;
  uint32_t nr;
};

enum : prov_result {
  AES_ERR_EXPAND_ENC = 0x600001,
  AES_ERR_EXPAND_DEC = 0x600002,
  AES_ERR_ENCRYPT = 0x600003,
  AES_ERR_DECRYPT = 0x600004,
};

prov_result aes_expand_enc(aes_key *k, const uint8_t *key, uint32_t len);
prov_result aes_expand_dec(aes_key *k, const uint8_t *key, uint32_t len);
void aes_encrypt_block(const aes_key *k, const uint8_t *in, uint8_t *out);
// Two blocks at once, the same as two calls of aes_encrypt_block.
void aes_encrypt_blocks2(const aes_key *k, const uint8_t *in0, uint8_t *out0, const uint8_t *in1, uint8_t *out1);
// The parts of the first two rounds shared by the counter blocks that differ
// from one block only in their last byte (derived from the key: wipe it).
struct aes_ctr_prefix {
  uint32_t r1[4];
  uint32_t r2[4];
  uint32_t last_key;
};
void aes_ctr_prefix_build(const aes_key *k, const uint8_t *ctr, aes_ctr_prefix *p);
// Two blocks whose counter blocks are the prefix's with last bytes last0 and
// last1: the same as aes_encrypt_blocks2 on those counter blocks.
void aes_encrypt_ctr2(const aes_key *k, const aes_ctr_prefix *p, uint32_t last0, uint32_t last1, uint8_t *out0,
                      uint8_t *out1);
void aes_decrypt_block(const aes_key *k, const uint8_t *in, uint8_t *out);

// Counter and GHASH words are big-endian in the block.
static inline uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);  // the module is little-endian, as the host is
}
static inline void store_be32(uint8_t *p, uint32_t v) {
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}
