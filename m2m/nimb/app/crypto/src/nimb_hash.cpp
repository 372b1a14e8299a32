// SHA-1 and SHA-256 (FIPS 180) in the normal world, and the small hash
// context over them through which the secure data area derives its values.
#include "nimb_crypto_internal.h"

namespace {

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; the same holds for ror.
// All uses here pass fixed counts in that range.
inline uint32_t rol(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ror(uint32_t x, uint32_t n) { return (x >> n) | (x << (32 - n)); }
// Reads byte by byte, so the input needs no alignment and the result does not depend on the
// processor's byte order.
inline uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// Keeps the message length in bits as 64 bits, low word first. The sum is made in 64 bits to carry
// over: a low word of 0xFFFFFFF8 plus one byte becomes 0 with the high word raised by 1.
void add_bits(crypto_sha_state *s, uint32_t len) {
  const uint64_t bits = ((uint64_t)s->bits[1] << 32 | s->bits[0]) + (uint64_t)len * 8u;
  s->bits[0] = (uint32_t)bits;
  s->bits[1] = (uint32_t)(bits >> 32);
}

// One constant per round, picked by the round number, so the order matters as much as the values.
constexpr uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

}  // namespace

// Mixes one 64-byte block into the five state words. It keeps no count and does no padding; those
// belong to the update and final steps.
extern "C" void crypto_sha1_transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = be32(block + 4 * i);
  // Each later word depends on words up to 16 places back, so the schedule is filled in ascending
  // order. The rotation by one is what sets SHA-1 apart from SHA-0.
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    // The comma sets the round function and its constant together, one pair for each 20 rounds.
    if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
    else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else f = b ^ c ^ d, k = 0xCA62C1D6;
    const uint32_t t = rol(a, 5) + f + e + k + w[i];
    // The shift runs from the tail so that each variable is copied before it is overwritten; a
    // takes t last.
    e = d, d = c, c = rol(b, 30), b = a, a = t;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
  memset(w, 0, sizeof w);
}

extern "C" void crypto_sha1_init(crypto_sha_state *s) {
  static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memset(s, 0, sizeof *s);
  memcpy(s->state, kInit, sizeof kInit);
}

// Compresses whole blocks and keeps the rest in block, with its size in *buffered. With 60 bytes
// waiting and 10 arriving, 4 complete a block and the other 6 are stored. The same block and
// counter must be passed on every call.
extern "C" void crypto_sha1_update(crypto_sha_state *s, uint8_t *block, uint32_t *buffered, const uint8_t *data,
                                   uint32_t len) {
  add_bits(s, len);
  uint32_t have = *buffered & 63u;
  if (have) {
    const uint32_t take = len < 64 - have ? len : 64 - have;
    memcpy(block + have, data, take);
    have += take, data += take, len -= take;
    if (have < 64) {
      *buffered = have;
      return;
    }
    crypto_sha1_transform(s->state, block);
    have = 0;
  }
  // Full blocks are compressed straight from the caller's data; fewer than 64 bytes are left for
  // the copy below.
  for (; len >= 64; data += 64, len -= 64) crypto_sha1_transform(s->state, data);
  memcpy(block, data, len);
  *buffered = len;
}

// Pads through the ordinary update, then writes the digest and clears everything. For a 3-byte
// message, the 0x80 byte and 52 zeros reach 56 bytes, and the 8 length bytes fill the block. A new
// message needs crypto_sha1_init first.
extern "C" void crypto_sha1_final(crypto_sha_state *s, uint8_t *block, uint32_t *buffered, uint8_t digest[20]) {
  uint8_t length[8];
  // Saved before padding, because every padding byte that goes through the update also raises the
  // bit count.
  put_be32(length, s->bits[1]);
  put_be32(length + 4, s->bits[0]);
  const uint8_t pad = 0x80, zero = 0;
  crypto_sha1_update(s, block, buffered, &pad, 1);
  while ((s->bits[0] & 511u) != 448u) crypto_sha1_update(s, block, buffered, &zero, 1);
  // These 8 bytes complete the block, so the update compresses it and the state is final when the
  // digest is read.
  crypto_sha1_update(s, block, buffered, length, 8);
  for (int i = 0; i < 5; i++) put_be32(digest + 4 * i, s->state[i]);
  // A last compression of the cleared block leaves no message data behind.
  memset(s, 0, sizeof *s);
  memset(block, 0, 64);
  memset(length, 0, sizeof length);
  *buffered = 0;
  crypto_sha1_transform(s->state, block);
}

// Same role as the SHA-1 transform, with eight state words and 64 rounds.
extern "C" void crypto_sha256_transform(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = be32(block + 4 * i);
  for (int i = 16; i < 64; i++) {
    const uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
           h = state[7];
  for (int i = 0; i < 64; i++) {
    const uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kK256[i] + w[i];
    const uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // e must take d + t1 before d is overwritten by c; as in SHA-1, the chain is moved from the
    // tail.
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  memset(w, 0, sizeof w);
}

extern "C" void crypto_sha256_init(crypto_sha_state *s) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memset(s, 0, sizeof *s);
  memcpy(s->state, kInit, sizeof kInit);
}

// The buffered-count parameter is unused: the fill level of block follows from the bit count,
// which always matches the bytes taken so far.
extern "C" void crypto_sha256_update(crypto_sha_state *s, uint8_t *block, uint32_t *, const uint8_t *data,
                                     uint32_t len) {
  if (len == 0) return;
  // Must be read before add_bits, which moves the count past the new data. A count of 480 bits
  // means 60 bytes are waiting.
  uint32_t have = (s->bits[0] >> 3) & 63u;
  add_bits(s, len);
  if (have) {
    const uint32_t take = len < 64 - have ? len : 64 - have;
    memcpy(block + have, data, take);
    // The new bytes are already in block and counted, so nothing else is due until it fills.
    if (have + take < 64) return;
    crypto_sha256_transform(s->state, block);
    data += take, len -= take;
  }
  for (; len >= 64; data += 64, len -= 64) crypto_sha256_transform(s->state, data);
  memcpy(block, data, len);
}

// Writes the padding straight into block, so the bit count stays that of the message and can be
// stored at the end as it is.
extern "C" void crypto_sha256_pad(crypto_sha_state *s, uint8_t *block) {
  uint32_t have = (s->bits[0] >> 3) & 63u;
  // have is at most 63 here, since a full block is compressed at once, so the marker byte always
  // fits.
  block[have++] = 0x80;
  // The length needs the last 8 bytes. A tail of 55 bytes becomes 56 with the marker and still
  // fits; a tail of 56 becomes 57 and needs a second block.
  if (have > 56) {
    memset(block + have, 0, 64 - have);
    crypto_sha256_transform(s->state, block);
    have = 0;
  }
  memset(block + have, 0, 56 - have);
  put_be32(block + 56, s->bits[1]);
  put_be32(block + 60, s->bits[0]);
  crypto_sha256_transform(s->state, block);
}

extern "C" void crypto_sha256_final(crypto_sha_state *s, uint8_t *block, uint32_t *, uint8_t *digest) {
  crypto_sha256_pad(s, block);
  // With no digest buffer the state is not cleared: the finished hash words stay in s->state.
  if (!digest) return;
  for (int i = 0; i < 8; i++) put_be32(digest + 4 * i, s->state[i]);
  memset(s, 0, sizeof *s);
  memset(block, 0, 64);
  crypto_sha256_transform(s->state, block);
}

// ---- the hash context

struct nimb_hash_ctx {
  crypto_sha_state sha;
  uint8_t block[64];
  // Used by SHA-1 only; SHA-256 works its fill level out from the bit count.
  uint32_t buffered;
  // Chooses the algorithm in every later call, so it must stay as nimb_hash_init set it.
  uint8_t type;
};

// The caller owns the new context until nimb_hash_final or a rejected nimb_hash_update frees it.
// The type is checked first, so *ctx is untouched for an unknown type; a null ctx is reported as
// NIMB_HASH_NO_MEMORY.
extern "C" uint32_t nimb_hash_init(nimb_hash_ctx **ctx, uint32_t type) {
  if (type != NIMB_HASH_SHA1 && type != NIMB_HASH_SHA256) return NIMB_HASH_INVALID;
  if (!ctx) return NIMB_HASH_NO_MEMORY;
  *ctx = static_cast<nimb_hash_ctx *>(nimb_os_calloc(1, sizeof(nimb_hash_ctx)));
  if (!*ctx) return NIMB_HASH_NO_MEMORY;
  if (type == NIMB_HASH_SHA1) crypto_sha1_init(&(*ctx)->sha);
  else crypto_sha256_init(&(*ctx)->sha);
  (*ctx)->type = static_cast<uint8_t>(type);
  return NIMB_HASH_OK;
}

// Clears the context before the free, since its block can hold message bytes. ctx must not be
// null.
static void hash_free(nimb_hash_ctx *ctx) {
  memset(ctx, 0, sizeof *ctx);
  nimb_os_free(ctx);
}

// Takes exactly one buffer per call, and its data pointer must be set even for length 0. Any other
// input to a live context frees it, so after NIMB_HASH_INVALID the caller must neither use nor
// finish it.
extern "C" uint32_t nimb_hash_update(nimb_hash_ctx *ctx, const nimb_hash_buf *bufs, uint32_t count) {
  if (!ctx) return NIMB_HASH_INVALID;
  if (count != 1 || !bufs || !bufs->data || (ctx->type != NIMB_HASH_SHA1 && ctx->type != NIMB_HASH_SHA256)) {
    hash_free(ctx);
    return NIMB_HASH_INVALID;
  }
  const auto *d = static_cast<const uint8_t *>(bufs->data);
  if (ctx->type == NIMB_HASH_SHA1) crypto_sha1_update(&ctx->sha, ctx->block, &ctx->buffered, d, bufs->len);
  else crypto_sha256_update(&ctx->sha, ctx->block, &ctx->buffered, d, bufs->len);
  return NIMB_HASH_OK;
}

// Frees a non-null context on every path, including a rejected out, so it can be called once only.
// The output buffer must have room for 20 or 32 bytes: its len is set here and not read.
extern "C" uint32_t nimb_hash_final(nimb_hash_ctx *ctx, nimb_hash_out *out) {
  if (!ctx) return NIMB_HASH_INVALID;
  uint32_t r = NIMB_HASH_INVALID;
  if (out && out->count == 1 && out->bufs && out->bufs->data &&
      (ctx->type == NIMB_HASH_SHA1 || ctx->type == NIMB_HASH_SHA256)) {
    auto *d = static_cast<uint8_t *>(out->bufs->data);
    if (ctx->type == NIMB_HASH_SHA1) {
      crypto_sha1_final(&ctx->sha, ctx->block, &ctx->buffered, d);
      out->bufs->len = 20;
    } else {
      crypto_sha256_final(&ctx->sha, ctx->block, &ctx->buffered, d);
      out->bufs->len = 32;
    }
    out->count = 1;
    r = NIMB_HASH_OK;
  }
  hash_free(ctx);
  return r;
}
