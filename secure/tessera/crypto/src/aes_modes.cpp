// The buffered AES modes of a cipher object: ECB, CBC, CBC with ciphertext
// stealing (CS2) and CTR. The block buffer holds back the tail of the input;
// each mode's block function sees whole blocks, and the final flush the rest.
#include "aes.h"

#include <string.h>

namespace {

struct aes_mode_state {
  aes_key ks;
  uint8_t xts_key2[32];
  uint32_t xts_unit;
  uint32_t ctr_width;
  // Key generation of the cipher object the CTR schedule was built from.
  uint32_t ctr_key_gen;
};

constexpr prov_result k_err_ctr_width = 0x500022;
constexpr prov_result k_err_ctr_block = 0x500025;

aes_mode_state *mode_state(prov_cphr *c) { return static_cast<aes_mode_state *>(c->mode_rec); }

bool encrypting(const prov_cphr *c) { return (c->flags & PROV_CPHR_F_ENCRYPT) != 0; }

prov_result expand(prov_cphr *c, aes_key *ks, bool enc) {
  return enc ? aes_expand_enc(ks, c->key, c->key_len) : aes_expand_dec(ks, c->key, c->key_len);
}

// Word loads and stores through memcpy: callers' buffers need not be
// aligned, and d may be a or b.
inline void xor16(uint8_t *d, const uint8_t *a, const uint8_t *b) {
  for (int i = 0; i < 16; i += 4) {
    uint32_t x, y;
    memcpy(&x, a + i, 4);
    memcpy(&y, b + i, 4);
    x ^= y;
    memcpy(d + i, &x, 4);
  }
}

prov_result ecb_block(void *user, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_cap,
                      uint32_t *produced, int, int) {
  prov_cphr *c = static_cast<prov_cphr *>(user);
  if (len % 16 != 0) return PROV_ERR_NOT_BLOCKS;
  if (out_cap < len) return PROV_ERR_OUT_CAPACITY;
  aes_mode_state *s = mode_state(c);
  const bool enc = encrypting(c);
  prov_result r = expand(c, &s->ks, enc);
  if (r != PROV_OK) return r;
  for (uint32_t off = 0; off < len; off += 16) {
    if (enc)
      aes_encrypt_block(&s->ks, in + off, out + off);
    else
      aes_decrypt_block(&s->ks, in + off, out + off);
  }
  *produced += len;
  return PROV_OK;
}

void cbc_encrypt(prov_cphr *c, const aes_key *ks, const uint8_t *in, uint32_t len, uint8_t *out) {
  for (uint32_t off = 0; off < len; off += 16) {
    uint8_t x[16];
    xor16(x, in + off, c->iv);
    aes_encrypt_block(ks, x, c->iv);
    memcpy(out + off, c->iv, 16);
  }
}

void cbc_decrypt(prov_cphr *c, const aes_key *ks, const uint8_t *in, uint32_t len, uint8_t *out) {
  for (uint32_t off = 0; off < len; off += 16) {
    uint8_t ct[16], d[16];
    memcpy(ct, in + off, 16);  // in and out may be one buffer
    aes_decrypt_block(ks, ct, d);
    xor16(out + off, d, c->iv);
    memcpy(c->iv, ct, 16);
  }
}

// Ciphertext stealing of the last 16 + n bytes (1 <= n <= 15): the last two
// blocks leave swapped, the short one truncated.
void cs2_encrypt(prov_cphr *c, const aes_key *ks, const uint8_t *in, uint32_t n, uint8_t *out) {
  uint8_t y1[16], last[16] = {0};
  cbc_encrypt(c, ks, in, 16, y1);
  for (uint32_t i = 0; i < n; i++) last[i] = in[16 + i];
  cbc_encrypt(c, ks, last, 16, out);
  for (uint32_t i = 0; i < n; i++) out[16 + i] = y1[i];
}

void cs2_decrypt(prov_cphr *c, const aes_key *ks, const uint8_t *in, uint32_t n, uint8_t *out) {
  uint8_t d[16], y1[16], y2[16];
  for (int i = 0; i < 16; i++) y2[i] = in[i];
  aes_decrypt_block(ks, y2, d);
  for (uint32_t i = 0; i < 16; i++) y1[i] = i < n ? in[16 + i] : d[i];
  uint8_t tail[16];
  for (uint32_t i = 0; i < n; i++) tail[i] = d[i] ^ y1[i];
  cbc_decrypt(c, ks, y1, 16, out);
  for (uint32_t i = 0; i < n; i++) out[16 + i] = tail[i];
  for (int i = 0; i < 16; i++) c->iv[i] = y2[i];
}

prov_result cbc_block(void *user, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_cap,
                      uint32_t *produced, int, int last) {
  prov_cphr *c = static_cast<prov_cphr *>(user);
  const bool steal = c->mode == PROV_MODE_CBC_CS2 && last && len % 16 != 0;
  if (len % 16 != 0 && !steal) return PROV_ERR_NOT_BLOCKS;
  if (steal && (len < 17 || len > 31)) return PROV_ERR_NOT_BLOCKS;
  if (out_cap < len) return PROV_ERR_OUT_CAPACITY;
  aes_mode_state *s = mode_state(c);
  const bool enc = encrypting(c);
  prov_result r = expand(c, &s->ks, enc);
  if (r != PROV_OK) return r;
  if (steal) {
    if (enc)
      cs2_encrypt(c, &s->ks, in, len - 16, out);
    else
      cs2_decrypt(c, &s->ks, in, len - 16, out);
  } else if (enc) {
    cbc_encrypt(c, &s->ks, in, len, out);
  } else {
    cbc_decrypt(c, &s->ks, in, len, out);
  }
  *produced += len;
  return PROV_OK;
}


// Increments the low `width` bits of the counter block as a big-endian
// number, leaving the bits above them alone. A word at a time from the last:
// the carry leaves a word only when its counted bits wrapped to zero, which
// is where a byte-by-byte carry would leave it too.
prov_result ctr_increment(uint8_t *ctr, uint32_t width) {
  if (width < 1 || width > 128) return k_err_ctr_width;
  if (width > 8 * 16) return k_err_ctr_block;
  for (int i = 12; i >= 0 && width > 0; i -= 4) {
    const uint32_t bits = width >= 32 ? 32 : width;
    const uint32_t mask = bits == 32 ? 0xffffffffu : (1u << bits) - 1;
    const uint32_t w = load_be32(ctr + i), v = ((w & mask) + 1) & mask;
    store_be32(ctr + i, (w & ~mask) | v);
    if (v != 0) break;
    width -= bits;
  }
  return PROV_OK;
}

prov_result ctr_block(void *user, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_cap,
                      uint32_t *produced, int first, int last) {
  prov_cphr *c = static_cast<prov_cphr *>(user);
  if (len % 16 != 0 && !last) return PROV_ERR_NOT_BLOCKS;
  if (out_cap < len) return PROV_ERR_OUT_CAPACITY;
  aes_mode_state *s = mode_state(c);
  // The schedule is kept across messages; a new key set on the object since
  // it was built makes it stale as well as a first call does.
  if (first || s->ctr_key_gen != c->key_gen) {
    prov_result r = aes_expand_enc(&s->ks, c->key, c->key_len);
    if (r != PROV_OK) return r;
    s->ctr_key_gen = c->key_gen;
  }
  // Pairs of whole blocks go through the cipher together; each counter
  // block is enciphered before the increment that follows it. While the
  // last byte does not carry, the counter blocks differ from each other in
  // that byte alone and start from the shared part of the first two rounds,
  // built again after each carry out of it.
  uint8_t ks[32], ctr[32];
  aes_ctr_prefix pre;
  bool have_pre = false;
  uint32_t off = 0;
  prov_result r = PROV_OK;
  for (; len - off >= 32; off += 32) {
    const uint32_t last0 = c->iv[15];
    if (last0 != 0xff && s->ctr_width >= 8) {
      if (!have_pre) aes_ctr_prefix_build(&s->ks, c->iv, &pre);
      have_pre = true;
      aes_encrypt_ctr2(&s->ks, &pre, last0, last0 + 1, ks, ks + 16);
      if ((r = ctr_increment(c->iv, s->ctr_width)) != PROV_OK) break;
    } else {
      memcpy(ctr, c->iv, 16);
      if ((r = ctr_increment(c->iv, s->ctr_width)) != PROV_OK) break;
      memcpy(ctr + 16, c->iv, 16);
      aes_encrypt_blocks2(&s->ks, ctr, ks, ctr + 16, ks + 16);
    }
    if ((r = ctr_increment(c->iv, s->ctr_width)) != PROV_OK) break;
    if (c->iv[15] <= 1) have_pre = false;  // the last byte carried on one of the two
    xor16(out + off, in + off, ks);
    xor16(out + off + 16, in + off + 16, ks + 16);
  }
  memset(&pre, 0, sizeof pre);
  __asm__ __volatile__("" : : "r"(&pre) : "memory");
  for (; r == PROV_OK && off < len; off += 16) {
    aes_encrypt_block(&s->ks, c->iv, ks);
    if ((r = ctr_increment(c->iv, s->ctr_width)) != PROV_OK) break;
    const uint32_t n = len - off < 16 ? len - off : 16;
    if (n == 16) {
      xor16(out + off, in + off, ks);
    } else {
      for (uint32_t i = 0; i < n; i++) out[off + i] = in[off + i] ^ ks[i];
    }
  }
  memset(ks, 0, sizeof ks);
  __asm__ __volatile__("" : : "r"(ks) : "memory");
  if (r != PROV_OK) return r;
  *produced += len;
  return PROV_OK;
}

// ---- XTS (IEEE 1619) ---------------------------------------------------------

constexpr uint32_t k_f_xts_key2 = 0x1000, k_f_xts_unit = 0x2000;
constexpr prov_result k_err_xts_key2_null = 0x50001E, k_err_xts_key2_len = 0x50001F, k_err_xts_key2 = 0x500020,
                      k_err_xts_unit = 0x500021;

// T alpha: the tweak as a little-endian number, doubled modulo x^128 + x^7 + x^2 + x + 1.
void xts_double(uint8_t t[16]) {
  uint8_t carry = 0;
  for (int i = 0; i < 16; i++) {
    uint8_t next = t[i] >> 7;
    t[i] = static_cast<uint8_t>(t[i] << 1 | carry);
    carry = next;
  }
  if (carry) t[0] ^= 0x87;
}

void xts_one(const aes_key *ks, bool enc, const uint8_t *in, const uint8_t *t, uint8_t *out) {
  uint8_t x[16];
  xor16(x, in, t);
  if (enc)
    aes_encrypt_block(ks, x, x);
  else
    aes_decrypt_block(ks, x, x);
  xor16(out, x, t);
}

// One data unit from tweak t, left at the tweak after the unit's last block.
void xts_unit(const aes_key *ks, bool enc, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t t[16]) {
  const uint32_t full = len / 16, tail = len % 16;
  const uint32_t plain_blocks = tail != 0 ? full - 1 : full;
  uint32_t off = 0;
  for (uint32_t b = 0; b < plain_blocks; b++, off += 16) {
    xts_one(ks, enc, in + off, t, out + off);
    xts_double(t);
  }
  if (tail == 0) return;
  // Ciphertext stealing over the last full block and the tail; decryption
  // takes the later tweak for the full block and the earlier for the stolen one.
  uint8_t t2[16], cc[16], pp[16];
  memcpy(t2, t, 16);
  xts_double(t2);
  const uint8_t *first_t = enc ? t : t2, *second_t = enc ? t2 : t;
  xts_one(ks, enc, in + off, first_t, cc);
  memcpy(pp, cc, 16);
  memcpy(pp, in + off + 16, tail);
  uint8_t last[16];
  xts_one(ks, enc, pp, second_t, last);
  memcpy(out + off + 16, cc, tail);
  memcpy(out + off, last, 16);
  memcpy(t, t2, 16);
  xts_double(t);
  memset(cc, 0, sizeof cc);
  memset(pp, 0, sizeof pp);
  __asm__ __volatile__("" : : "r"(cc), "r"(pp) : "memory");
}

prov_result xts_block(void *user, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_cap,
                      uint32_t *produced, int first, int) {
  prov_cphr *c = static_cast<prov_cphr *>(user);
  aes_mode_state *s = mode_state(c);
  if (len == 0 || s->xts_unit == 0 || len % s->xts_unit != 0) return PROV_ERR_NOT_BLOCKS;
  if (out_cap < len) return PROV_ERR_OUT_CAPACITY;
  const bool enc = encrypting(c);
  if (first) {
    if (!(c->flags & k_f_xts_key2)) return k_err_xts_key2;
    if (!(c->flags & k_f_xts_unit)) return k_err_xts_unit;
    if (c->env->strict_mode != nullptr && c->env->strict_mode() == 1 &&
        prov_compare(c->env, c->key, s->xts_key2, c->key_len) == 0)
      return k_err_xts_key2;
    prov_result r = aes_expand_enc(&s->ks, s->xts_key2, c->key_len);
    if (r != PROV_OK) return r;
    aes_encrypt_block(&s->ks, c->iv, c->iv);
  }
  uint8_t t[16];
  memcpy(t, c->iv, 16);
  for (uint32_t off = 0; off < len; off += s->xts_unit) {
    prov_result r = expand(c, &s->ks, enc);
    if (r != PROV_OK) return r;
    xts_unit(&s->ks, enc, in + off, s->xts_unit, out + off, t);
  }
  memcpy(c->iv, t, 16);
  memset(t, 0, sizeof t);
  __asm__ __volatile__("" : : "r"(t) : "memory");
  *produced += len;
  return PROV_OK;
}

prov_result xts_final(prov_cphr *, uint8_t *, uint32_t, uint32_t *produced) {
  if (produced != nullptr) *produced = 0;
  return PROV_OK;
}

prov_result xts_ctrl(prov_cphr *c, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  aes_mode_state *s = mode_state(c);
  switch (cmd) {
  case PROV_CPHR_CMD_XTS_UNIT:
    if (value < 16 || value > 0xFFFFF) return k_err_xts_unit;
    s->xts_unit = value;
    c->flags |= k_f_xts_unit;
    return PROV_OK;
  case PROV_CPHR_CMD_XTS_UNIT + 1:
    if (buf == nullptr && out_len != nullptr) {
      *out_len = 4;
      return PROV_OK;
    }
    if (!(c->flags & k_f_xts_unit)) return k_err_xts_unit;
    if (buf == nullptr || len != 4) return PROV_ERR_PARAM;
    memcpy(buf, &s->xts_unit, 4);
    return PROV_OK;
  case PROV_CPHR_CMD_XTS_KEY2:
    if (buf == nullptr && out_len != nullptr) {
      *out_len = c->key_len;
      return PROV_OK;
    }
    if (buf == nullptr) return k_err_xts_key2_null;
    if (len != c->key_len) return k_err_xts_key2_len;
    memcpy(s->xts_key2, buf, len);
    c->flags |= k_f_xts_key2;
    return PROV_OK;
  default:
    return PROV_ERR_UNSUPPORTED;
  }
}

int needs_padding(prov_cphr *c) { return c->mode == PROV_MODE_ECB || c->mode == PROV_MODE_CBC; }

prov_result buffered_cleanup(prov_cphr *c) {
  prov_wipe_free(c->env, c->mode_rec, c->mode_rec_size);
  c->mode_rec = nullptr;
  c->mode_rec_size = 0;
  prov_blkbuf_free(c->blk);
  c->blk = nullptr;
  return PROV_OK;
}

prov_result buffered_reset(prov_cphr *c) { return prov_blkbuf_reset(c->blk); }

prov_result buffered_update(prov_cphr *c, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                            uint32_t *produced) {
  if (out_cap < in_len) return PROV_ERR_OUT_CAPACITY;
  *produced = 0;
  return prov_blkbuf_transform(c->blk, in, in_len, out, out_cap, produced);
}

prov_result buffered_final(prov_cphr *c, uint8_t *out, uint32_t out_cap, uint32_t *produced) {
  const uint32_t blk = prov_cphr_iv_size(c->alg);
  if (c->needs_padding != nullptr && c->needs_padding(c)) {
    prov_result r = prov_blkbuf_pad(c->blk, c->padding);
    if (r != PROV_OK) return r;
    if (prov_blkbuf_held(c->blk) % blk != 0) return PROV_ERR_NOT_BLOCKS;
  }
  const uint32_t held = prov_blkbuf_held(c->blk);
  const uint32_t minimum = c->mode == PROV_MODE_CBC_CS2 ? 17 : 1;
  if (held % blk != 0 && held < minimum) return PROV_ERR_NOT_BLOCKS;
  if (held > out_cap) return PROV_ERR_OUT_CAPACITY;
  *produced = 0;
  return prov_blkbuf_transform(c->blk, nullptr, 0, out, out_cap, produced);
}

prov_result ctr_ctrl(prov_cphr *c, uint32_t cmd, uint32_t value, void *, uint32_t, uint32_t *) {
  if (cmd != PROV_CPHR_CMD_CTR_WIDTH) return PROV_ERR_UNSUPPORTED;
  if (value < 32 || value > 128) return k_err_ctr_width;
  mode_state(c)->ctr_width = value;
  return PROV_OK;
}

prov_result bind_buffered(prov_cphr *c, prov_transform_cb block_fn) {
  return prov_bind_buffered(c, block_fn, sizeof(aes_mode_state), 16);
}

}  // namespace

prov_result prov_bind_buffered(prov_cphr *c, prov_transform_cb block_fn, uint32_t state_size, uint32_t block) {
  // Cleanup is in place before anything can fail, so the undo of a failed
  // binding releases whatever was allocated.
  c->cleanup = buffered_cleanup;
  if (c->mode_rec != nullptr && c->mode_rec_size == state_size && c->blk != nullptr) {
    if (prov_blkbuf_reset(c->blk) != PROV_OK) return 1;
    prov_zero(c->env, c->mode_rec, c->mode_rec_size);
  } else {
    if (c->mode_rec != nullptr) {
      prov_wipe_free(c->env, c->mode_rec, c->mode_rec_size);
      c->mode_rec = nullptr;
      c->mode_rec_size = 0;
    }
    c->mode_rec = prov_alloc(c->env, state_size);
    if (c->mode_rec == nullptr) return PROV_ERR_NOMEM;
    c->mode_rec_size = state_size;
    if (c->blk == nullptr) c->blk = prov_blkbuf_new(c->env);
    if (c->blk == nullptr) return PROV_ERR_NOMEM;
  }
  prov_result r = prov_blkbuf_setup(c->blk, block, c->mode == PROV_MODE_CBC_CS2, nullptr, block_fn, c);
  if (r != PROV_OK) return r;
  switch (c->alg) {
  case PROV_CPHR_DES: c->key_len = 8; break;
  case PROV_CPHR_TDES: c->key_len = 24; break;
  case PROV_CPHR_AES128: c->key_len = 16; break;
  case PROV_CPHR_AES192: c->key_len = 24; break;
  default: c->key_len = 32;
  }
  c->needs_padding = needs_padding;
  c->copy = nullptr;  // a copy slot left by an earlier mode would misread this record
  c->reset = buffered_reset;
  c->update = buffered_update;
  c->final = buffered_final;
  return PROV_OK;
}

prov_result aes_bind_ecb(prov_cphr *c) {
  prov_result r = bind_buffered(c, ecb_block);
  if (r == PROV_OK) c->flags |= PROV_CPHR_F_IV_SET;  // ECB has no IV
  return r;
}

prov_result aes_bind_cbc(prov_cphr *c) { return bind_buffered(c, cbc_block); }

prov_result aes_bind_xts(prov_cphr *c) {
  prov_result r = prov_bind_buffered(c, xts_block, sizeof(aes_mode_state), 0);
  if (r != PROV_OK) return r;
  c->flags &= ~(k_f_xts_key2 | k_f_xts_unit);
  c->final = xts_final;
  c->ctrl = xts_ctrl;
  return PROV_OK;
}

prov_result aes_bind_ctr(prov_cphr *c) {
  prov_result r = bind_buffered(c, ctr_block);
  if (r != PROV_OK) return r;
  mode_state(c)->ctr_width = 128;
  c->ctrl = ctr_ctrl;
  return PROV_OK;
}
