// DES and triple DES (FIPS 46-3, EDE with three keys) as the ECB and CBC mode
// objects of a cipher object. The S-boxes and P are folded into eight tables
// of 64 words built at compile time; the schedules are rebuilt on each call
// of the block function from the object's key.
#include <string.h>

#include "prov.h"

namespace {

// Encrypts and decrypts runs of whole 8-byte blocks, one callback serving both algorithms and both
// modes. The bind functions register des_transform with the size of its state record; that
// callback copies the object's key, expands one or three schedules and sends each block through
// cipher_block, which makes one or three DES passes. In CBC the chaining value lives in the
// object's iv field and so carries over between calls. Local schedule copies and the block x are
// cleared through wipe, whose empty asm statement makes the compiler treat the memory as used, so
// the memset is not dropped as a dead store.
void wipe(void *p, uint32_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Entry i names the input bit that becomes output bit i + 1. k_fp is the inverse of k_ip: k_ip
// places bit 1 at position 40, and the first entry of k_fp, 40, brings it back.
constexpr uint8_t k_ip[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t k_fp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                              38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                              36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                              34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48 by giving each 4-bit group the nearest bit of both neighbours: the first
// group takes bits 1 to 4 plus 32 and 5, wrapping round the word.
constexpr uint8_t k_e[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                             12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                             22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t k_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries fill c and the last 28 fill d.
constexpr uint8_t k_pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                               35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                               46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Keeps 48 of the 56 bits. The first 24 entries are at most 28 and so draw on c, the other 24 draw
// on d.
constexpr uint8_t k_pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The counts add up to 28, the width of c and d, so after the last round both halves are back
// where they started.
constexpr uint8_t k_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t k_sbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bits numbered from 1 at the most significant end of an n-bit value.
constexpr uint64_t permute(uint64_t in, uint32_t in_bits, const uint8_t *table, uint32_t n) {
  uint64_t out = 0;
  // Shifts the picked bits in from the right, so the first table entry ends up on top. With
  // in_bits 64, entry 58 is read at shift 6. Entries must lie between 1 and in_bits to keep the
  // shift in range.
  for (uint32_t i = 0; i < n; i++) out = out << 1 | ((in >> (in_bits - table[i])) & 1);
  return out;
}

struct sp_tables {
  uint32_t t[8][64];
};

// S-box j on a 6-bit group (outer bits pick the row), then P.
constexpr sp_tables make_sp() {
  sp_tables sp{};
  for (uint32_t j = 0; j < 8; j++)
    for (uint32_t v = 0; v < 64; v++) {
      // For v = 27 (binary 011011) the outer bits 0 and 1 give row 1 and the middle bits 1101 give
      // column 13; in the first box that is entry 29, value 5.
      uint32_t row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
      // Puts the result in box j's own nibble, box 0 at the top. P sends different bits to
      // different places, so entries of different boxes never overlap and feistel can join them
      // with OR.
      uint64_t s = static_cast<uint64_t>(k_sbox[j][16 * row + col]) << (28 - 4 * j);
      sp.t[j][v] = static_cast<uint32_t>(permute(s, 32, k_p, 32));
    }
  return sp;
}
constexpr sp_tables k_sp = make_sp();

// 16 subkeys of 48 bits as eight 6-bit groups, one byte each.
struct des_schedule {
  uint8_t k[16][8];
};

void des_schedule_build(des_schedule *s, const uint8_t key[8]) {
  uint64_t kv = 0;
  for (int i = 0; i < 8; i++) kv = kv << 8 | key[i];
  uint64_t cd = permute(kv, 64, k_pc1, 56);  // parity bits dropped
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF, d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int r = 0; r < 16; r++) {
    for (int n = 0; n < k_shifts[r]; n++) {
      // The halves are 28 bits wide in a 32-bit word: bit 27 comes round to bit 0, and the mask
      // drops what the shift pushed above it. Each round rotates further from the last one, so the
      // rounds have to be built in order.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t sub = permute((static_cast<uint64_t>(c) << 28) | d, 56, k_pc2, 48);
    // Group 0 is the top six bits (shift 42) and group 7 the lowest (shift 0), the same split
    // feistel applies to the expanded half.
    for (int j = 0; j < 8; j++) s->k[r][j] = static_cast<uint8_t>((sub >> (42 - 6 * j)) & 63);
  }
}

uint32_t feistel(uint32_t r, const uint8_t *sub) {
  uint64_t e = permute(r, 32, k_e, 48);
  uint32_t out = 0;
  // Subkey bytes hold six bits, so the index stays below 64 after the XOR.
  for (int j = 0; j < 8; j++) out |= k_sp.t[j][((e >> (42 - 6 * j)) & 63) ^ sub[j]];
  return out;
}

// One DES pass over a block; decryption takes the subkeys in reverse. The
// schedule is used through a local copy, wiped afterwards.
void des_block(const des_schedule *ks, bool decrypt, const uint8_t in[8], uint8_t out[8]) {
  des_schedule s = *ks;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | in[i];
  v = permute(v, 64, k_ip, 64);
  uint32_t l = static_cast<uint32_t>(v >> 32), r = static_cast<uint32_t>(v);
  for (int i = 0; i < 16; i++) {
    uint32_t t = l ^ feistel(r, s.k[decrypt ? 15 - i : i]);
    l = r;
    r = t;
  }
  // The halves are joined as r then l, which undoes the swap of the last round. That is why the
  // same loop decrypts when it is given the subkeys in reverse.
  v = permute((static_cast<uint64_t>(r) << 32) | l, 64, k_fp, 64);
  for (int i = 7; i >= 0; i--, v >>= 8) out[i] = static_cast<uint8_t>(v);
  wipe(&s, sizeof s);
}

// The mode state: the key copy and schedules of each direction.
struct des_side {
  // Room for three DES keys; single DES fills only the first 8 bytes and ks[0].
  uint8_t key[24];
  des_schedule ks[3];
  uint8_t ready;
};
struct des_mode_state {
  des_side enc;
  des_side dec;
};

bool encrypting(const prov_cphr *c) { return (c->flags & PROV_CPHR_F_ENCRYPT) != 0; }

// E(K1) D(K2) E(K3) to encrypt, D(K3) E(K2) D(K1) to decrypt; DES is K1 alone.
void cipher_block(const prov_cphr *c, const des_side &side, bool enc, const uint8_t in[8], uint8_t out[8]) {
  if (c->alg == PROV_CPHR_DES) {
    des_block(&side.ks[0], !enc, in, out);
  } else if (enc) {
    des_block(&side.ks[0], false, in, out);
    des_block(&side.ks[1], true, out, out);
    des_block(&side.ks[2], false, out, out);
  } else {
    des_block(&side.ks[2], true, in, out);
    des_block(&side.ks[1], false, out, out);
    des_block(&side.ks[0], true, out, out);
  }
}

prov_result des_transform(void *user, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_cap,
                          uint32_t *produced, int, int) {
  prov_cphr *c = static_cast<prov_cphr *>(user);
  // Padding (or its absence) has been applied before the final reaches here.
  if (len % 8 != 0) return PROV_ERR_NOT_BLOCKS;
  // Both checks come before any write, so a refused call leaves the output, the count and the IV
  // as they were.
  if (out_cap < len) return PROV_ERR_OUT_CAPACITY;
  auto *st = static_cast<des_mode_state *>(c->mode_rec);
  const bool enc = encrypting(c);
  des_side &side = enc ? st->enc : st->dec;
  const uint32_t keys = c->alg == PROV_CPHR_DES ? 1 : 3;
  memcpy(side.key, c->key, 8 * keys);
  for (uint32_t i = 0; i < keys; i++) des_schedule_build(&side.ks[i], side.key + 8 * i);
  side.ready = 1;
  for (uint32_t off = 0; off < len; off += 8) {
    uint8_t x[8];
    if (c->mode == PROV_MODE_CBC) {
      if (enc) {
        for (int i = 0; i < 8; i++) x[i] = in[off + i] ^ c->iv[i];
        // Encrypts straight into the iv field, since this ciphertext block is also the chaining
        // value of the next one.
        cipher_block(c, side, true, x, c->iv);
        memcpy(out + off, c->iv, 8);
      } else {
        uint8_t ct[8];
        memcpy(ct, in + off, 8);  // in and out may be one buffer
        cipher_block(c, side, false, ct, x);
        for (int i = 0; i < 8; i++) out[off + i] = x[i] ^ c->iv[i];
        // The IV may change only after the XOR above, which still needs the previous ciphertext
        // block.
        memcpy(c->iv, ct, 8);
      }
    } else {
      cipher_block(c, side, enc, in + off, out + off);
    }
    wipe(x, sizeof x);
  }
  *produced += len;
  return PROV_OK;
}

}  // namespace

// The mode is not fixed by the callback given here: des_transform reads c->mode on each call, and
// any value but PROV_MODE_CBC runs the blocks independently.
prov_result des_bind_ecb(prov_cphr *c) {
  prov_result r = prov_bind_buffered(c, des_transform, sizeof(des_mode_state), 8);
  if (r == PROV_OK) c->flags |= PROV_CPHR_F_IV_SET;  // ECB has no IV
  return r;
}

prov_result des_bind_cbc(prov_cphr *c) { return prov_bind_buffered(c, des_transform, sizeof(des_mode_state), 8); }
