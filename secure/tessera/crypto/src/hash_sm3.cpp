// SM3 (GB/T 32905) on the 64-byte-block engine with SHA-256's padding.
#include "hash_engine.h"

namespace {

// Supplies SM3's initial state and block function to a shared hash engine that works on 32-bit
// words. The binder at the end hands both over together with the 32-byte digest length, and
// sm3_compress then updates the eight state words for a run of whole 64-byte blocks. Each block is
// expanded to 68 words, mixed through 64 rounds and folded back into the state.
constexpr uint32_t k_iv_sm3[8] = {0x7380166fu, 0x4914b2b9u, 0x172442d7u, 0xda8a0600u,
                                  0xa96f30bcu, 0x163138aau, 0xe38dee4du, 0xb0fb0e4eu};

inline uint32_t p0(uint32_t x) { return x ^ rol32(x, 9) ^ rol32(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rol32(x, 15) ^ rol32(x, 23); }

// Works directly on a to h and w of the enclosing scope. j is evaluated several times, so it must
// have no side effects. The constant is rotated by j mod 32, so round 33 uses a rotation of 1.
#define SM3_ROUND(j, FF, GG, T)                                   \
  do {                                                            \
    uint32_t a12 = rol32(a, 12);                                  \
    uint32_t ss1 = rol32(a12 + e + rol32(T, (j) % 32), 7);        \
    uint32_t ss2 = ss1 ^ a12;                                     \
    uint32_t tt1 = FF(a, b, c) + d + ss2 + (w[j] ^ w[(j) + 4]);   \
    uint32_t tt2 = GG(e, f, g) + h + ss1 + w[j];                  \
    d = c;                                                        \
    c = rol32(b, 9);                                              \
    b = a;                                                        \
    a = tt1;                                                      \
    h = g;                                                        \
    g = rol32(f, 19);                                             \
    f = e;                                                        \
    e = p0(tt2);                                                  \
  } while (0)
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define GG1(x, y, z) (((x) & (y)) | (~(x) & (z)))
// Expands to four separate statements, so it needs braces when used as the body of an if or a
// loop.
#define SM3_4(j, FF, GG, T) \
  SM3_ROUND((j) + 0, FF, GG, T); \
  SM3_ROUND((j) + 1, FF, GG, T); \
  SM3_ROUND((j) + 2, FF, GG, T); \
  SM3_ROUND((j) + 3, FF, GG, T)

void sm3_compress(uint32_t *st, const uint8_t *p, uint32_t n) {
  for (; n > 0; n--, p += 64) {
    // Rounds read w[j + 4], so round 63 reaches w[67]; hence 68 words rather than 64.
    uint32_t w[68];
    for (int j = 0; j < 16; j++) w[j] = hash_be32(p + 4 * j);
    for (int j = 16; j < 68; j++)
      w[j] = p1(w[j - 16] ^ w[j - 9] ^ rol32(w[j - 3], 15)) ^ rol32(w[j - 13], 7) ^ w[j - 6];
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    SM3_4(0, FF0, FF0, 0x79cc4519u);
    SM3_4(4, FF0, FF0, 0x79cc4519u);
    SM3_4(8, FF0, FF0, 0x79cc4519u);
    SM3_4(12, FF0, FF0, 0x79cc4519u);
    for (int j = 16; j < 64; j += 16) {
      SM3_4(j, FF1, GG1, 0x7a879d8au);
      SM3_4(j + 4, FF1, GG1, 0x7a879d8au);
      SM3_4(j + 8, FF1, GG1, 0x7a879d8au);
      SM3_4(j + 12, FF1, GG1, 0x7a879d8au);
    }
    // The old state is folded in with XOR, not with the addition SHA-256 uses.
    st[0] ^= a;
    st[1] ^= b;
    st[2] ^= c;
    st[3] ^= d;
    st[4] ^= e;
    st[5] ^= f;
    st[6] ^= g;
    st[7] ^= h;
  }
}

}  // namespace

prov_result hash_bind_sm3(prov_hash *h) { return hash_bind_engine32(h, 32, k_iv_sm3, sm3_compress, false); }
