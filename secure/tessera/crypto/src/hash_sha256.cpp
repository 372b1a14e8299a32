// SHA-224 and SHA-256 (FIPS 180-4): one compression function and one binding
// function, which picks the digest size and initial values by the algorithm.
#include "hash_engine.h"

namespace {

constexpr uint32_t k_k256[64] = {
  0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
  0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
  0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
  0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
  0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
  0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
  0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
  0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

constexpr uint32_t k_iv256[8] = {
  0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

constexpr uint32_t k_iv224[8] = {
  0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u, 0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};

// Sigma1 lies on the path from one round's e to the next: its rotations
// run side by side. The others nest theirs, needing one working copy of x.
inline uint32_t big_sigma0(uint32_t x) { return ror32(ror32(ror32(x, 9) ^ x, 11) ^ x, 2); }
inline uint32_t big_sigma1(uint32_t x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return ror32(ror32(x, 11) ^ x, 7) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return ror32(ror32(x, 2) ^ x, 17) ^ (x >> 10); }

// One round with the working variables renamed instead of moved: the round
// that follows passes them rotated by one place.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, x)                            \
  do {                                                                        \
    uint32_t t1 = (h + (k) + (x)) + big_sigma1(e) + (g ^ (e & (f ^ g)));      \
    d += t1;                                                                  \
    h = t1 + big_sigma0(a) + ((a & b) | (c & (a | b)));                       \
  } while (0)

#define SHA256_EIGHT(i, X)                                   \
  SHA256_ROUND(a, b, c, d, e, f, g, h, k[(i) + 0], X((i) + 0)); \
  SHA256_ROUND(h, a, b, c, d, e, f, g, k[(i) + 1], X((i) + 1)); \
  SHA256_ROUND(g, h, a, b, c, d, e, f, k[(i) + 2], X((i) + 2)); \
  SHA256_ROUND(f, g, h, a, b, c, d, e, k[(i) + 3], X((i) + 3)); \
  SHA256_ROUND(e, f, g, h, a, b, c, d, k[(i) + 4], X((i) + 4)); \
  SHA256_ROUND(d, e, f, g, h, a, b, c, k[(i) + 5], X((i) + 5)); \
  SHA256_ROUND(c, d, e, f, g, h, a, b, k[(i) + 6], X((i) + 6)); \
  SHA256_ROUND(b, c, d, e, f, g, h, a, k[(i) + 7], X((i) + 7))

// The first 16 rounds take the block's words, read byte-wise so that any
// alignment of the caller's data will do (the compiler makes each one load
// and a byte swap); the rest extend the 16-word rolling schedule in place.
#define SHA256_LOAD(i) (w[i] = hash_be32(p + 4 * (i)))
#define SHA256_NEXT(i)                                                                                         \
  (w[(i)&15] += small_sigma1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + small_sigma0(w[((i) + 1) & 15]))

void sha256_compress(uint32_t *st, const uint8_t *p, uint32_t n) {
  for (; n > 0; n--, p += 64) {
    uint32_t w[16];
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    const uint32_t *k = k_k256;
    SHA256_EIGHT(0, SHA256_LOAD);
    SHA256_EIGHT(8, SHA256_LOAD);
    // Three passes of 16 rounds over the schedule.
    for (int j = 0; j < 3; j++) {
      k += 16;
      SHA256_EIGHT(0, SHA256_NEXT);
      SHA256_EIGHT(8, SHA256_NEXT);
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
    st[5] += f;
    st[6] += g;
    st[7] += h;
  }
}

#undef SHA256_ROUND
#undef SHA256_EIGHT
#undef SHA256_LOAD
#undef SHA256_NEXT

}  // namespace

prov_result hash_bind_sha256(prov_hash *h) {
  bool is224 = h->alg == PROV_HASH_SHA224;
  return hash_bind_engine32(h, is224 ? 28 : 32, is224 ? k_iv224 : k_iv256, sha256_compress, false);
}
