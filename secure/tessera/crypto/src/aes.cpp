// AES with byte S-box tables only: SubBytes and ShiftRows by table lookups,
// MixColumns computed on whole 32-bit columns (xtime on four bytes at once).
#include "aes.h"

#include <string.h>

namespace {

// Entry 0 is 0x63, not zero, so a zero byte sent through this table still adds something to a
// column. aes_ctr_prefix_build therefore masks out the bytes it wants to leave open instead of
// relying on zero input.
constexpr uint8_t k_sbox[256] = {
  0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
  0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
  0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
  0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
  0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
  0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
  0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
  0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
  0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
  0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
  0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
  0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
  0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
  0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
  0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
  0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Undoes k_sbox: k_sbox[0x00] is 0x63 and k_inv_sbox[0x63] is 0x00. Only aes_decrypt_block reads
// it; key expansion uses k_sbox for both directions.
constexpr uint8_t k_inv_sbox[256] = {
  0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
  0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
  0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
  0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
  0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
  0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
  0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
  0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
  0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
  0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
  0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
  0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
  0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
  0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
  0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
  0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d};

// Indexed by i / nk - 1 in aes_expand_enc. A 16-byte key reaches the last entry (word 40, index
// 9), a 24-byte key stops at index 7 and a 32-byte key at index 6.
constexpr uint8_t k_rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Row 0 sits in the low byte, so a right rotation by 8 puts row 1 into row 0, row 2 into row 1 and
// row 0 into row 3.
inline uint32_t rotr8(uint32_t x) { return x >> 8 | x << 24; }
inline uint32_t rotr16(uint32_t x) { return x >> 16 | x << 16; }
// Doubles four field elements at once. The top bits are taken off before the shift so that none
// spills into the next byte, and the multiplication puts 0x1b into just the bytes that lost one:
// 0x40 becomes 0x80, and 0x80 becomes 0x1b.
inline uint32_t xtime4(uint32_t x) {
  uint32_t top = x & 0x80808080u;
  return ((x ^ top) << 1) ^ ((top >> 7) * 0x1b);
}
inline uint32_t sub_word(uint32_t x) {
  return (uint32_t)k_sbox[x & 0xff] | (uint32_t)k_sbox[(x >> 8) & 0xff] << 8 |
         (uint32_t)k_sbox[(x >> 16) & 0xff] << 16 | (uint32_t)k_sbox[x >> 24] << 24;
}
// 2a0 + 3a1 + a2 + a3 on every row at once: with t = w + rot(w), that is
// xtime(t) + rot(w) + rot2(t).
inline uint32_t mix_column(uint32_t w) {
  uint32_t r = rotr8(w), t = w ^ r;
  return xtime4(t) ^ r ^ rotr16(t);
}
// Reuses mix_column by first turning each row into 5 times itself plus 4 times the row two below.
// The forward factors 2, 3, 1, 1 applied to that give 14, 11, 13, 9, the factors of the inverse;
// the first, for example, is 2*5 ^ 1*4 = 14.
inline uint32_t inv_mix_column(uint32_t w) {
  uint32_t u = xtime4(xtime4(w ^ rotr16(w)));
  return mix_column(w ^ u);
}
// The copy lets p have any alignment, which a cast to a word pointer would not.
inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);  // the host is little-endian, as the module is
  return v;
}
inline void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// SubBytes and ShiftRows for one output column: byte r comes from column
// (c + r) mod 4, or (c - r) mod 4 for the inverse; the caller passes the
// columns in that order.
inline uint32_t sub_shift(const uint8_t *box, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (uint32_t)box[a & 0xff] | (uint32_t)box[(b >> 8) & 0xff] << 8 | (uint32_t)box[(c >> 16) & 0xff] << 16 |
         (uint32_t)box[d >> 24] << 24;
}

struct block {
  uint32_t s0, s1, s2, s3;
};

// Reads the whole block and adds round key 0. Since no output is written before this is done, in
// and out may be the same buffer, and the CBC-MAC of the CCM mode relies on that.
inline block load_block(const uint32_t *rk, const uint8_t *in) {
  return {load32(in) ^ rk[0], load32(in + 4) ^ rk[1], load32(in + 8) ^ rk[2], load32(in + 12) ^ rk[3]};
}
// All four substituted columns are computed before s changes, because each of them takes one byte
// from every old column.
inline void enc_round(block &s, const uint32_t *rk) {
  uint32_t t0 = sub_shift(k_sbox, s.s0, s.s1, s.s2, s.s3), t1 = sub_shift(k_sbox, s.s1, s.s2, s.s3, s.s0),
           t2 = sub_shift(k_sbox, s.s2, s.s3, s.s0, s.s1), t3 = sub_shift(k_sbox, s.s3, s.s0, s.s1, s.s2);
  s.s0 = mix_column(t0) ^ rk[0];
  s.s1 = mix_column(t1) ^ rk[1];
  s.s2 = mix_column(t2) ^ rk[2];
  s.s3 = mix_column(t3) ^ rk[3];
}
// The last round has no MixColumns, so it cannot share enc_round.
inline void enc_last(const block &s, const uint32_t *rk, uint8_t *out) {
  store32(out, sub_shift(k_sbox, s.s0, s.s1, s.s2, s.s3) ^ rk[0]);
  store32(out + 4, sub_shift(k_sbox, s.s1, s.s2, s.s3, s.s0) ^ rk[1]);
  store32(out + 8, sub_shift(k_sbox, s.s2, s.s3, s.s0, s.s1) ^ rk[2]);
  store32(out + 12, sub_shift(k_sbox, s.s3, s.s0, s.s1, s.s2) ^ rk[3]);
}

}  // namespace

prov_result aes_expand_enc(aes_key *k, const uint8_t *key, uint32_t len) {
  if (k == nullptr || key == nullptr || (len != 16 && len != 24 && len != 32)) return AES_ERR_EXPAND_ENC;
  // A 16-byte key gives nk 4, nr 10 and 44 words; a 32-byte key gives nk 8, nr 14 and 60 words,
  // which still fits rk[64].
  const uint32_t nk = len / 4, nr = nk + 6, total = 4 * (nr + 1);
  for (uint32_t i = 0; i < nk; i++) k->rk[i] = load32(key + 4 * i);
  for (uint32_t i = nk; i < total; i++) {
    uint32_t t = k->rk[i - 1];
    // The first word of every nk-word group is rotated, substituted and given a round constant,
    // which lands in row 0, the low byte. A 32-byte key also substitutes the fifth word of each
    // group, without rotation or constant.
    if (i % nk == 0)
      t = sub_word(rotr8(t)) ^ k_rcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      t = sub_word(t);
    k->rk[i] = k->rk[i - nk] ^ t;
  }
  k->nk = nk;
  k->nr = nr;
  return PROV_OK;
}

// The decryption schedule is the encryption schedule in reverse round order,
// for the straightforward inverse cipher.
prov_result aes_expand_dec(aes_key *k, const uint8_t *key, uint32_t len) {
  // A separate schedule is needed because reversing in place would overwrite round keys not yet
  // read. It is key material, so it is cleared below.
  aes_key e;
  if (aes_expand_enc(&e, key, len) != PROV_OK) return AES_ERR_EXPAND_DEC;
  // Only the order of the rounds is reversed, not the words within one: with nr 10, words 0 to 3
  // come from words 40 to 43.
  for (uint32_t r = 0; r <= e.nr; r++)
    for (int c = 0; c < 4; c++) k->rk[4 * r + c] = e.rk[4 * (e.nr - r) + c];
  k->nk = e.nk;
  k->nr = e.nr;
  memset(&e, 0, sizeof e);
  // Tells the compiler that the memory of e is still observed, so it cannot drop the memset as a
  // store to a dying variable.
  __asm__ __volatile__("" : : "r"(&e) : "memory");
  return PROV_OK;
}

void aes_encrypt_block(const aes_key *k, const uint8_t *in, uint8_t *out) {
  const uint32_t *rk = k->rk;
  block s = load_block(rk, in);
  // rk advances with each full round and ends at round key nr - 1, which is why the last round
  // takes rk + 4.
  for (uint32_t r = 1; r < k->nr; r++) enc_round(s, rk += 4);
  enc_last(s, rk + 4, out);
}

// Two independent blocks round by round, so that the lookups of one overlap
// the arithmetic of the other.
void aes_encrypt_blocks2(const aes_key *k, const uint8_t *in0, uint8_t *out0, const uint8_t *in1, uint8_t *out1) {
  const uint32_t *rk = k->rk;
  // Both inputs are loaded before either output is written, so an output may overlap either input.
  block s = load_block(rk, in0), u = load_block(rk, in1);
  for (uint32_t r = 1; r < k->nr; r++) {
    rk += 4;
    enc_round(s, rk);
    enc_round(u, rk);
  }
  enc_last(s, rk + 4, out0);
  enc_last(u, rk + 4, out1);
}

// Round 1 moves the counter block's last byte (row 3 of column 3) into
// column 0 alone; round 2 moves the four bytes of that column into one row
// of each column. Everything else of the two rounds is the same for all 256
// values of the last byte, and MixColumns is linear, so the prefix keeps
// those parts and each block adds the shares of its own bytes.
void aes_ctr_prefix_build(const aes_key *k, const uint8_t *ctr, aes_ctr_prefix *p) {
  const uint32_t *rk = k->rk;
  block s = load_block(rk, ctr);
  // The key byte that covers the counter's last byte; ctr_first_rounds applies it to each new
  // value.
  p->last_key = rk[3] >> 24;
  rk += 4;
  // Row 3 of this column is the byte that varies. Masking it after the lookup leaves exactly its
  // share out of r1[0], so the last byte of ctr itself has no influence on the prefix.
  const uint32_t t0 = sub_shift(k_sbox, s.s0, s.s1, s.s2, s.s3) & 0x00ffffffu;
  p->r1[0] = mix_column(t0) ^ rk[0];
  p->r1[1] = mix_column(sub_shift(k_sbox, s.s1, s.s2, s.s3, s.s0)) ^ rk[1];
  p->r1[2] = mix_column(sub_shift(k_sbox, s.s2, s.s3, s.s0, s.s1)) ^ rk[2];
  p->r1[3] = mix_column(sub_shift(k_sbox, s.s3, s.s0, s.s1, s.s2)) ^ rk[3];
  rk += 4;
  const uint32_t u1 = p->r1[1], u2 = p->r1[2], u3 = p->r1[3];
  // Column 0 after round 1 is not known yet, so 0 stands in for it and the mask removes its byte:
  // row 0 here, then row 3, row 2 and row 1 in the next three columns, following ShiftRows.
  p->r2[0] = mix_column(sub_shift(k_sbox, 0, u1, u2, u3) & 0xffffff00u) ^ rk[0];
  p->r2[1] = mix_column(sub_shift(k_sbox, u1, u2, u3, 0) & 0x00ffffffu) ^ rk[1];
  p->r2[2] = mix_column(sub_shift(k_sbox, u2, u3, 0, u1) & 0xff00ffffu) ^ rk[2];
  p->r2[3] = mix_column(sub_shift(k_sbox, u3, 0, u1, u2) & 0xffff00ffu) ^ rk[3];
}

namespace {

// Finishes rounds 1 and 2 for one last byte. u0 is the complete column 0 after round 1, and its
// four bytes are added at the rows the prefix left open. The round keys are already inside r1 and
// r2 and must not be added again.
inline block ctr_first_rounds(const aes_ctr_prefix *p, uint32_t last) {
  const uint32_t u0 = p->r1[0] ^ mix_column((uint32_t)k_sbox[(last ^ p->last_key) & 0xff] << 24);
  return {p->r2[0] ^ mix_column(k_sbox[u0 & 0xff]), p->r2[1] ^ mix_column((uint32_t)k_sbox[u0 >> 24] << 24),
          p->r2[2] ^ mix_column((uint32_t)k_sbox[(u0 >> 16) & 0xff] << 16),
          p->r2[3] ^ mix_column((uint32_t)k_sbox[(u0 >> 8) & 0xff] << 8)};
}

}  // namespace

void aes_encrypt_ctr2(const aes_key *k, const aes_ctr_prefix *p, uint32_t last0, uint32_t last1, uint8_t *out0,
                      uint8_t *out1) {
  // Two rounds are done, so rk starts at round key 2 and the loop at round 3; with nr 10 it runs
  // seven full rounds before the last one.
  const uint32_t *rk = k->rk + 8;
  block s = ctr_first_rounds(p, last0), u = ctr_first_rounds(p, last1);
  for (uint32_t r = 3; r < k->nr; r++) {
    rk += 4;
    enc_round(s, rk);
    enc_round(u, rk);
  }
  enc_last(s, rk + 4, out0);
  enc_last(u, rk + 4, out1);
}

// Expects the schedule of aes_expand_dec, whose first round key is the last one of encryption.
void aes_decrypt_block(const aes_key *k, const uint8_t *in, uint8_t *out) {
  const uint32_t *rk = k->rk;
  block s = load_block(rk, in);
  for (uint32_t r = 1; r < k->nr; r++) {
    rk += 4;
    // Columns are passed in descending order, since the inverse ShiftRows takes row r from column
    // c - r.
    uint32_t t0 = sub_shift(k_inv_sbox, s.s0, s.s3, s.s2, s.s1), t1 = sub_shift(k_inv_sbox, s.s1, s.s0, s.s3, s.s2),
             t2 = sub_shift(k_inv_sbox, s.s2, s.s1, s.s0, s.s3), t3 = sub_shift(k_inv_sbox, s.s3, s.s2, s.s1, s.s0);
    // The round key is added before the inverse MixColumns. That order lets the schedule hold
    // plain encryption round keys; swapping the two steps would need transformed keys.
    s.s0 = inv_mix_column(t0 ^ rk[0]);
    s.s1 = inv_mix_column(t1 ^ rk[1]);
    s.s2 = inv_mix_column(t2 ^ rk[2]);
    s.s3 = inv_mix_column(t3 ^ rk[3]);
  }
  rk += 4;
  store32(out, sub_shift(k_inv_sbox, s.s0, s.s3, s.s2, s.s1) ^ rk[0]);
  store32(out + 4, sub_shift(k_inv_sbox, s.s1, s.s0, s.s3, s.s2) ^ rk[1]);
  store32(out + 8, sub_shift(k_inv_sbox, s.s2, s.s1, s.s0, s.s3) ^ rk[2]);
  store32(out + 12, sub_shift(k_inv_sbox, s.s3, s.s2, s.s1, s.s0) ^ rk[3]);
}
