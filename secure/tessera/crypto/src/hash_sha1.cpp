// SHA-1 (FIPS 180-4) on the 64-byte-block engine, rounds unrolled by macro.
#include "hash_engine.h"

namespace {

// Supplies the 64-byte-block engine with the SHA-1 compression function and five starting words,
// filled up with zeros to the eight the engine copies. sha1_compress loads each block big-endian,
// runs 80 rounds in fives and adds the result to the state.
constexpr uint32_t k_iv_sha1[8] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u, 0, 0, 0};

// Only the last 16 schedule words are kept. Modulo 16, i + 13, i + 8 and i + 2 stand for i - 3, i
// - 8 and i - 14, and slot i & 15 holds word i - 16 until it is overwritten, so rounds must run in
// order, each expanding its word once.
#define SHA1_W(i) \
  (i < 16 ? w[i] : (w[(i) & 15] = rol32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1)))
#define SHA1_R(a, b, c, d, e, f, k, i)                 \
  do {                                               \
    e += rol32(a, 5) + (f) + (k) + SHA1_W(i);        \
    b = rol32(b, 30);                                \
  } while (0)
#define F1(b, c, d) (d ^ (b & (c ^ d)))
#define F2(b, c, d) (b ^ c ^ d)
#define F3(b, c, d) ((b & c) | (d & (b | c)))
// After five rounds the names are back in place.
#define R5(F, k, i)                                \
  SHA1_R(a, b, c, d, e, F(b, c, d), k, (i) + 0); \
  SHA1_R(e, a, b, c, d, F(a, b, c), k, (i) + 1); \
  SHA1_R(d, e, a, b, c, F(e, a, b), k, (i) + 2); \
  SHA1_R(c, d, e, a, b, F(d, e, a), k, (i) + 3); \
  SHA1_R(b, c, d, e, a, F(c, d, e), k, (i) + 4)

void sha1_compress(uint32_t *st, const uint8_t *p, uint32_t n) {
  for (; n > 0; n--, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = hash_be32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    R5(F1, 0x5a827999u, 0);
    R5(F1, 0x5a827999u, 5);
    R5(F1, 0x5a827999u, 10);
    R5(F1, 0x5a827999u, 15);
    R5(F2, 0x6ed9eba1u, 20);
    R5(F2, 0x6ed9eba1u, 25);
    R5(F2, 0x6ed9eba1u, 30);
    R5(F2, 0x6ed9eba1u, 35);
    R5(F3, 0x8f1bbcdcu, 40);
    R5(F3, 0x8f1bbcdcu, 45);
    R5(F3, 0x8f1bbcdcu, 50);
    R5(F3, 0x8f1bbcdcu, 55);
    R5(F2, 0xca62c1d6u, 60);
    R5(F2, 0xca62c1d6u, 65);
    R5(F2, 0xca62c1d6u, 70);
    R5(F2, 0xca62c1d6u, 75);
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
  }
}

}  // namespace

prov_result hash_bind_sha1(prov_hash *h) { return hash_bind_engine32(h, 20, k_iv_sha1, sha1_compress, false); }
