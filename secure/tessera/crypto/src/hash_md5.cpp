// MD5 (RFC 1321) on the 64-byte-block engine, little-endian length and digest.
#include "hash_engine.h"

namespace {

// Supplies the 64-byte-block engine with the MD5 compression function and its starting values.
// md5_compress reads each block as sixteen little-endian words, runs 64 steps over them and adds
// the result to the state, which carries on to the next block. MD5 has four state words; the zeros
// fill the array up to the eight the engine copies.
constexpr uint32_t k_iv_md5[8] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0, 0, 0, 0};

constexpr uint32_t k_t[64] = {
  0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
  0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
  0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
  0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
  0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
  0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
  0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
  0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u};

// A step changes only a; the next step gets the names rotated, so no values are moved.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                   \
    a += f(b, c, d) + (x) + (t);         \
    a = rol32(a, s) + b;                 \
  } while (0)
// Takes c where b has a one bit and d elsewhere, without a NOT; MG does the same with d choosing
// between b and c.
#define MF(b, c, d) (d ^ (b & (c ^ d)))
#define MG(b, c, d) (c ^ (d & (b ^ c)))
#define MH(b, c, d) (b ^ c ^ d)
#define MI(b, c, d) (c ^ (b | ~d))
// Four steps bring the names back to their places, so each use can start from a, b, c, d.
#define MD5_4(f, i, k0, k1, k2, k3, s0, s1, s2, s3)      \
  MD5_STEP(f, a, b, c, d, x[k0], k_t[(i) + 0], s0);      \
  MD5_STEP(f, d, a, b, c, x[k1], k_t[(i) + 1], s1);      \
  MD5_STEP(f, c, d, a, b, x[k2], k_t[(i) + 2], s2);      \
  MD5_STEP(f, b, c, d, a, x[k3], k_t[(i) + 3], s3)

void md5_compress(uint32_t *st, const uint8_t *p, uint32_t n) {
  for (; n > 0; n--, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = hash_le32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    MD5_4(MF, 0, 0, 1, 2, 3, 7, 12, 17, 22);
    MD5_4(MF, 4, 4, 5, 6, 7, 7, 12, 17, 22);
    MD5_4(MF, 8, 8, 9, 10, 11, 7, 12, 17, 22);
    MD5_4(MF, 12, 12, 13, 14, 15, 7, 12, 17, 22);
    // From here each round takes the words in its own order: (5i + 1) mod 16, then (3i + 5) mod
    // 16, then 7i mod 16. Step 17 gives 86 mod 16 = 6.
    MD5_4(MG, 16, 1, 6, 11, 0, 5, 9, 14, 20);
    MD5_4(MG, 20, 5, 10, 15, 4, 5, 9, 14, 20);
    MD5_4(MG, 24, 9, 14, 3, 8, 5, 9, 14, 20);
    MD5_4(MG, 28, 13, 2, 7, 12, 5, 9, 14, 20);
    MD5_4(MH, 32, 5, 8, 11, 14, 4, 11, 16, 23);
    MD5_4(MH, 36, 1, 4, 7, 10, 4, 11, 16, 23);
    MD5_4(MH, 40, 13, 0, 3, 6, 4, 11, 16, 23);
    MD5_4(MH, 44, 9, 12, 15, 2, 4, 11, 16, 23);
    MD5_4(MI, 48, 0, 7, 14, 5, 6, 10, 15, 21);
    MD5_4(MI, 52, 12, 3, 10, 1, 6, 10, 15, 21);
    MD5_4(MI, 56, 8, 15, 6, 13, 6, 10, 15, 21);
    MD5_4(MI, 60, 4, 11, 2, 9, 6, 10, 15, 21);
    // Adding the values from before the block keeps the steps from simply being run backwards.
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
  }
}

}  // namespace

prov_result hash_bind_md5(prov_hash *h) { return hash_bind_engine32(h, 16, k_iv_md5, md5_compress, true); }
