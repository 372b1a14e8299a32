// SHA-384 and SHA-512 (FIPS 180-4) on the 128-byte-block engine.
#include "hash_engine.h"

namespace {

// Supplies the 128-byte-block engine with one compression function shared by both digests, which
// differ in their starting values and output length. sha512_compress works through each block in
// ten groups of eight rounds, preparing eight schedule words before the rounds that use them, and
// adds the working variables to the state at the end. The binding function selects the variant
// from the object's algorithm.
constexpr uint64_t k_k512[80] = {
  0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
  0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
  0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
  0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
  0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
  0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
  0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
  0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
  0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
  0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
  0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
  0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
  0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
  0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
  0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
  0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
  0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
  0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
  0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
  0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

constexpr uint64_t k_iv512[8] = {
  0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
  0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

constexpr uint64_t k_iv384[8] = {
  0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
  0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};

// Both sums are taken from the old values before d and h are written. Those two are the only
// variables a round changes: h receives what the next round calls a, and d what it calls e. The
// macro expects the schedule w in the scope where it is used.
#define S512_ROUND(a, b, c, d, e, f, g, h, i)                                                            \
  do {                                                                                                   \
    uint64_t t1 = h + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + ((e & f) ^ (~e & g)) + k_k512[i] + \
                  w[(i) & 15];                                                                           \
    uint64_t t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));          \
    d += t1;                                                                                             \
    h = t1 + t2;                                                                                         \
  } while (0)

void sha512_compress(uint64_t *st, const uint8_t *p, uint32_t n) {
  for (; n > 0; n--, p += 128) {
    uint64_t w[16];
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 80; i += 8) {
      // Eight words can be prepared ahead because each new one replaces the word from 16 rounds
      // back, which an earlier group has already used. For i = 16 this overwrites w[0] to w[7],
      // last needed in rounds 0 to 7.
      for (int j = i; j < i + 8; j++) {
        if (j < 16) {
          w[j] = hash_be64(p + 8 * j);
        } else {
          // Modulo 16, j + 1, j + 14 and j + 9 are the words 15, 2 and 7 places back, and +=
          // supplies the one 16 back. For j = 16 the slots read are 1, 14, 9 and 0.
          uint64_t w15 = w[(j + 1) & 15], w2 = w[(j + 14) & 15];
          w[j & 15] += (ror64(w15, 1) ^ ror64(w15, 8) ^ (w15 >> 7)) + (ror64(w2, 19) ^ ror64(w2, 61) ^ (w2 >> 6)) +
                       w[(j + 9) & 15];
        }
      }
      // Passing the names rotated by one place takes the place of moving eight values; after eight
      // rounds they line up again for the next group.
      S512_ROUND(a, b, c, d, e, f, g, h, i + 0);
      S512_ROUND(h, a, b, c, d, e, f, g, i + 1);
      S512_ROUND(g, h, a, b, c, d, e, f, i + 2);
      S512_ROUND(f, g, h, a, b, c, d, e, i + 3);
      S512_ROUND(e, f, g, h, a, b, c, d, i + 4);
      S512_ROUND(d, e, f, g, h, a, b, c, i + 5);
      S512_ROUND(c, d, e, f, g, h, a, b, i + 6);
      S512_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
    // Adding the starting values of the block makes the compression hard to invert and chains it
    // to the next block.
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

}  // namespace

prov_result hash_bind_sha512(prov_hash *h) {
  // An algorithm other than PROV_HASH_SHA384 is bound as SHA-512, so the caller must have set
  // h->alg to one of the two beforehand.
  bool is384 = h->alg == PROV_HASH_SHA384;
  return hash_bind_engine64(h, is384 ? 48 : 64, is384 ? k_iv384 : k_iv512, sha512_compress);
}
