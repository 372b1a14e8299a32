// Conversions between tessera's big-integer records and OpenSSL's BIGNUM, the
// reference the public-key tests compare against.
#pragma once
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "koru_bigint.h"

// Moves numbers between the two sides through big-endian byte buffers, because a record keeps its
// least significant 32-bit limb first while OpenSSL's byte functions put the most significant byte
// first. The unique_ptr aliases own what OpenSSL allocates, so a test that leaves early at a
// failed ASSERT still frees it. Records built here are normalized: the top limb is nonzero, and
// zero has n = 0 and sign 0.
struct bn_free_t {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free_t>;

struct ctx_free_t {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_free_t>;

inline bn_ptr bn_new() { return bn_ptr(BN_new()); }

inline bn_ptr limbs_to_bn(const uint32_t *limbs, uint32_t k) {
  // The extra byte keeps the buffer non-empty when k is 0, the length of a zero record.
  std::vector<uint8_t> be(4 * k + 1);
  for (uint32_t i = 0; i < 4 * k; ++i) be[4 * k - 1 - i] = (uint8_t)(limbs[i / 4] >> (8 * (i % 4)));
  bn_ptr b(BN_bin2bn(be.data(), (int)(4 * k), nullptr));
  return b;
}

// Writes the magnitude only, so bn_to_rec adds the sign itself. The value must fit in 4 * k bytes;
// unused high limbs become zero.
inline void bn_to_limbs(const BIGNUM *b, uint32_t *limbs, uint32_t k) {
  std::vector<uint8_t> be(4 * k);
  BN_bn2binpad(b, be.data(), (int)be.size());
  for (uint32_t i = 0; i < 4 * k; ++i) limbs[i / 4] = 0;
  for (uint32_t i = 0; i < 4 * k; ++i) limbs[i / 4] |= (uint32_t)be[4 * k - 1 - i] << (8 * (i % 4));
}

inline bn_ptr rec_to_bn(const s_bigint &x) {
  bn_ptr b = limbs_to_bn(x.limbs, (uint32_t)x.n);
  if (x.sign) BN_set_negative(b.get(), 1);
  return b;
}

inline s_bigint bn_to_rec(const BIGNUM *b) {
  s_bigint x{};
  int bytes = BN_num_bytes(b);
  // Rounds up to whole limbs: 5 bytes need 2 limbs, and zero, with 0 bytes, gets n = 0.
  x.n = (bytes + 3) / 4;
  bn_to_limbs(b, x.limbs, (uint32_t)x.n);
  x.sign = BN_is_negative(b) ? 1 : 0;
  return x;
}

inline bool bn_eq(const BIGNUM *a, const BIGNUM *b) { return BN_cmp(a, b) == 0; }

// Random limbs with a bias toward the boundary words that carries need.
inline void random_limbs(uint32_t *l, uint32_t k) {
  RAND_bytes(reinterpret_cast<unsigned char *>(l), (int)(4 * k));
  unsigned char pick = 0;
  RAND_bytes(&pick, 1);
  if (pick % 4 == 0) {
    for (uint32_t i = 0; i < k; ++i) l[i] = 0xFFFFFFFFu;
  } else if (pick % 4 == 1) {
    for (uint32_t i = 0; i < k; i += 2) l[i] = 0xFFFFFFFFu;
  }
}

inline uint32_t random_below(uint32_t n) {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char *>(&v), 4);
  return v % n;
}

inline s_bigint random_rec(uint32_t k, int sign = 0) {
  s_bigint x{};
  random_limbs(x.limbs, k);
  x.n = (int32_t)k;
  while (x.n > 0 && x.limbs[x.n - 1] == 0) --x.n;
  x.sign = x.n ? sign : 0;
  return x;
}
