// AES-GCM (SP 800-38D) as a cipher-object mode: byte-granular AAD and data
// over any split of the input, GHASH by Shoup's 4-bit table, and the AAD
// chain brought up to date with one power of H at the final.
#include "aes.h"

#include <string.h>

namespace {

enum : uint32_t {
  GCM_F_TAG_GIVEN = 0x08,
  GCM_F_NONCE_GIVEN = 0x10,
  GCM_F_AAD_BEGUN = 0x40,
  GCM_F_DATA_BEGUN = 0x80,
  GCM_F_FINISHED = 0x100,
};

enum : prov_result {
  GCM_ERR_NONCE_NULL = 0x50000A,
  GCM_ERR_NONCE_LONG = 0x50000B,
  GCM_ERR_TAG_LONG = 0x50000D,
  GCM_ERR_AAD_LATE = 0x50000F,
  GCM_ERR_TAG_MISMATCH = 0x500015,
  GCM_ERR_TAG_NULL = 0x500016,
};

struct gcm_engine {
  uint32_t j0_low;
  uint32_t aad_count;
  uint32_t ctr_count;
  uint32_t hash_count;
  aes_key ks;
  // Multiples of H, each as four 32-bit words holding the block's bytes
  // big-endian: the module's words are 32 bits, so no step needs wider ones.
  uint32_t table[16][4];
  uint8_t ctr[16];
  uint8_t keystream[16];
  uint8_t aad_chain[16];
  uint8_t ct_chain[16];
  uint8_t h[16];
  prov_cphr *owner;
};

struct gcm_state {
  uint32_t nonce_len;
  uint8_t nonce[60];
  uint32_t flags;
  uint8_t tag[16];
  uint32_t tag_len;
  gcm_engine e;
};

constexpr uint16_t k_last4[16] = {0x0000, 0x1C20, 0x3840, 0x2460, 0x7080, 0x6CA0, 0x48C0, 0x54E0,
                                  0xE100, 0xFD20, 0xD940, 0xC560, 0x9180, 0x8DA0, 0xA9C0, 0xB5E0};

// The byte reduction table: shifting a byte b out is shifting out its low
// nibble and then its high nibble.
struct last8_table {
  uint16_t r[256];
  constexpr last8_table() : r() {
    for (int b = 0; b < 256; b++) r[b] = (uint16_t)(k_last4[b >> 4] ^ (k_last4[b & 15] >> 4));
  }
};
constexpr last8_table k_last8;

gcm_state *gcm_of(prov_cphr *c) { return static_cast<gcm_state *>(c->mode_rec); }

inline void load_block(uint32_t *z, const uint8_t *p) {
  for (int i = 0; i < 4; i++) z[i] = load_be32(p + 4 * i);
}
inline void store_block(uint8_t *p, const uint32_t *z) {
  for (int i = 0; i < 4; i++) store_be32(p + 4 * i, z[i]);
}
inline void xor_block(uint32_t *z, const uint8_t *p) {
  for (int i = 0; i < 4; i++) z[i] ^= load_be32(p + 4 * i);
}
void store_be64(uint8_t *p, uint64_t v) {
  store_be32(p, (uint32_t)(v >> 32));
  store_be32(p + 4, (uint32_t)v);
}

// One bit toward the low end of the GCM bit order (multiplication by x).
inline void shift1(uint32_t *v) {
  uint32_t carry = v[3] & 1;
  v[3] = v[3] >> 1 | v[2] << 31;
  v[2] = v[2] >> 1 | v[1] << 31;
  v[1] = v[1] >> 1 | v[0] << 31;
  v[0] = v[0] >> 1 ^ (carry ? 0xE1000000u : 0);
}

void build_table(gcm_engine *e) {
  uint32_t v[4];
  load_block(v, e->h);
  for (int k = 0; k < 4; k++) e->table[0][k] = 0;
  for (int i = 8; i > 0; i >>= 1) {
    for (int k = 0; k < 4; k++) e->table[i][k] = v[k];
    shift1(v);
  }
  for (int i = 2; i < 16; i <<= 1)
    for (int j = 1; j < i; j++)
      for (int k = 0; k < 4; k++) e->table[i + j][k] = e->table[i][k] ^ e->table[j][k];
}

// Folds word k (4 to 7) of an unreduced product into words k - 4 and
// k - 3: x^128 = 1 + x + x^2 + x^7, each power one bit further toward the
// low end of the bit order.
inline void fold(uint32_t *a, int k) {
  const uint32_t v = a[k];
  a[k - 4] ^= v ^ v >> 1 ^ v >> 2 ^ v >> 7;
  a[k - 3] ^= v << 31 ^ v << 30 ^ v << 25;
}

// z = z * H with the 16 multiples of H. Nibble q of word w (q from the top)
// weighs x^(32w + 4q): the products of the four nibbles of one q lie a whole
// word apart, so they add without a shift, and the sums of q = 7 down to 0
// are joined by a shift of four bits each. Reduction waits for the end,
// when the four words above the field fold back in.
inline void mult_h_words(const uint32_t (*t)[4], uint32_t *z) {
  uint32_t z0 = z[0], z1 = z[1], z2 = z[2], z3 = z[3];
  uint32_t a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 8
  for (int q = 7; q >= 0; q--) {
    if (q < 7) {
      for (int j = 7; j > 0; j--) a[j] = a[j] >> 4 | a[j - 1] << 28;
      a[0] >>= 4;
    }
    const uint32_t *m0 = t[z0 & 15], *m1 = t[z1 & 15], *m2 = t[z2 & 15], *m3 = t[z3 & 15];
    z0 >>= 4;
    z1 >>= 4;
    z2 >>= 4;
    z3 >>= 4;
    a[0] ^= m0[0];
    a[1] ^= m0[1] ^ m1[0];
    a[2] ^= m0[2] ^ m1[1] ^ m2[0];
    a[3] ^= m0[3] ^ m1[2] ^ m2[1] ^ m3[0];
    a[4] ^= m1[3] ^ m2[2] ^ m3[1];
    a[5] ^= m2[3] ^ m3[2];
    a[6] ^= m3[3];
  }
  fold(a, 7);
  fold(a, 6);
  fold(a, 5);
  fold(a, 4);
  z[0] = a[0];
  z[1] = a[1];
  z[2] = a[2];
  z[3] = a[3];
}

void mult_h(const gcm_engine *e, uint8_t *x) {
  uint32_t z[4];
  load_block(z, x);
  mult_h_words(e->table, z);
  store_block(x, z);
}

// General product x = x * y of two field elements, for the power of H at the
// final: the eight multiples of x by x^0..x^7 against the bits of each byte
// of y, from its last byte, with a byte shift of the accumulator between.
void mult_general(uint8_t *x, const uint8_t *y) {
  uint32_t m[8][4];
  load_block(m[0], x);
  for (int j = 1; j < 8; j++) {
    for (int k = 0; k < 4; k++) m[j][k] = m[j - 1][k];
    shift1(m[j]);
  }
  uint32_t z[4] = {0, 0, 0, 0};
  for (int i = 15; i >= 0; i--) {
    if (i < 15) {
      uint32_t rem = z[3] & 0xff;
      z[3] = z[3] >> 8 | z[2] << 24;
      z[2] = z[2] >> 8 | z[1] << 24;
      z[1] = z[1] >> 8 | z[0] << 24;
      z[0] = z[0] >> 8 ^ (uint32_t)k_last8.r[rem] << 16;
    }
    // Masks rather than branches: the operands are powers of the hash key.
    for (int j = 0; j < 8; j++) {
      const uint32_t mask = 0u - (uint32_t)((y[i] >> (7 - j)) & 1);
      for (int k = 0; k < 4; k++) z[k] ^= m[j][k] & mask;
    }
  }
  store_block(x, z);
  memset(m, 0, sizeof m);
  __asm__ __volatile__("" : : "r"(m) : "memory");
}

inline void inc32(uint8_t *ctr) { store_be32(ctr + 12, load_be32(ctr + 12) + 1); }

// GHASH of data zero-padded to whole blocks, every block multiplied.
void ghash_blocks(const gcm_engine *e, uint8_t *x, const uint8_t *data, uint32_t len) {
  for (uint32_t off = 0; off < len; off += 16) {
    for (uint32_t i = 0; i < 16 && off + i < len; i++) x[i] ^= data[off + i];
    mult_h(e, x);
  }
}

// Adds bytes to a hash chain whose count bytes came before. A completed
// block is multiplied by H only once a further byte shows it is not the
// last, so the chain may be fed at any byte split; whole blocks go as words.
void absorb(const gcm_engine *e, uint8_t *chain, uint32_t *count, const uint8_t *p, uint32_t len) {
  if (len == 0) return;
  const uint32_t before = *count;
  *count = before + len;
  uint32_t pos = before % 16;
  if (pos != 0) {
    uint32_t n = 16 - pos < len ? 16 - pos : len;
    for (uint32_t i = 0; i < n; i++) chain[pos + i] ^= p[i];
    p += n;
    len -= n;
    if (len == 0) return;
  }
  uint32_t z[4];
  load_block(z, chain);
  bool pending = before > 0;
  for (;;) {
    if (pending) mult_h_words(e->table, z);
    if (len < 16) break;
    xor_block(z, p);
    p += 16;
    len -= 16;
    if (len == 0) break;
    pending = true;
  }
  store_block(chain, z);
  for (uint32_t i = 0; i < len; i++) chain[i] ^= p[i];
}

prov_result start_message(prov_cphr *c, gcm_state *g) {
  if (!(g->flags & GCM_F_NONCE_GIVEN)) return PROV_ERR_IV_NOT_SET;
  gcm_engine *e = &g->e;
  prov_result r = aes_expand_enc(&e->ks, c->key, c->key_len);
  if (r != PROV_OK) return r;
  prov_zero(c->env, e->h, 16);
  aes_encrypt_block(&e->ks, e->h, e->h);
  build_table(e);
  prov_zero(c->env, e->ctr, 16);
  if (g->nonce_len == 12) {
    prov_copy(c->env, e->ctr, 16, g->nonce, 12);
    e->ctr[15] = 1;
  } else {
    ghash_blocks(e, e->ctr, g->nonce, g->nonce_len);
    uint8_t len_block[16] = {0};
    store_be64(len_block + 8, (uint64_t)g->nonce_len * 8);
    ghash_blocks(e, e->ctr, len_block, 16);
  }
  e->j0_low = (uint32_t)e->ctr[12] << 24 | (uint32_t)e->ctr[13] << 16 | (uint32_t)e->ctr[14] << 8 | e->ctr[15];
  prov_zero(c->env, e->aad_chain, 16);
  prov_zero(c->env, e->ct_chain, 16);
  prov_zero(c->env, e->keystream, 16);
  e->aad_count = e->ctr_count = e->hash_count = 0;
  return PROV_OK;
}

bool started(const gcm_state *g) { return (g->flags & (GCM_F_AAD_BEGUN | GCM_F_DATA_BEGUN)) != 0; }

prov_result gcm_update_aad(prov_cphr *c, const uint8_t *data, uint32_t len) {
  gcm_state *g = gcm_of(c);
  if (g->flags & (GCM_F_DATA_BEGUN | GCM_F_FINISHED)) return GCM_ERR_AAD_LATE;
  if (!started(g)) {
    prov_result r = start_message(c, g);
    if (r != PROV_OK) return r;
  }
  g->flags |= GCM_F_AAD_BEGUN;
  absorb(&g->e, g->e.aad_chain, &g->e.aad_count, data, len);
  return PROV_OK;
}

inline void xor16(uint8_t *buf, const uint8_t *ks) {
  for (int i = 0; i < 16; i += 4) {
    uint32_t a, k;
    memcpy(&a, buf + i, 4);
    memcpy(&k, ks + i, 4);
    a ^= k;
    memcpy(buf + i, &a, 4);
  }
}

// CTR from the current position in the keystream block; whole blocks are
// enciphered two at a time and XORed as words.
void ctr_xor(gcm_engine *e, uint8_t *buf, uint32_t len) {
  uint32_t pos = e->ctr_count % 16;
  e->ctr_count += len;
  if (pos != 0) {
    uint32_t n = 16 - pos < len ? 16 - pos : len;
    for (uint32_t i = 0; i < n; i++) buf[i] ^= e->keystream[pos + i];
    buf += n;
    len -= n;
  }
  if (len >= 32) {
    // The pairs whose two counters share all but the last byte start from
    // the prefix of that run of 256; a pair across a carry goes in full.
    uint8_t ctr0[16], ks0[16];
    aes_ctr_prefix pre;
    bool have_pre = false;
    uint32_t pre_run = 0;
    for (; len >= 32; buf += 32, len -= 32) {
      const uint32_t c0 = load_be32(e->ctr + 12) + 1, c1 = c0 + 1;
      if (c0 >> 8 == c1 >> 8) {
        store_be32(e->ctr + 12, c0);
        if (!have_pre || c0 >> 8 != pre_run) {
          aes_ctr_prefix_build(&e->ks, e->ctr, &pre);
          pre_run = c0 >> 8;
          have_pre = true;
        }
        store_be32(e->ctr + 12, c1);
        aes_encrypt_ctr2(&e->ks, &pre, c0 & 0xff, c1 & 0xff, ks0, e->keystream);
      } else {
        store_be32(e->ctr + 12, c0);
        memcpy(ctr0, e->ctr, 16);
        store_be32(e->ctr + 12, c1);
        aes_encrypt_blocks2(&e->ks, ctr0, ks0, e->ctr, e->keystream);
      }
      xor16(buf, ks0);
      xor16(buf + 16, e->keystream);
    }
    memset(ks0, 0, sizeof ks0);
    memset(&pre, 0, sizeof pre);
    __asm__ __volatile__("" : : "r"(ks0), "r"(&pre) : "memory");
  }
  if (len >= 16) {
    inc32(e->ctr);
    aes_encrypt_block(&e->ks, e->ctr, e->keystream);
    xor16(buf, e->keystream);
    buf += 16;
    len -= 16;
  }
  if (len > 0) {
    inc32(e->ctr);
    aes_encrypt_block(&e->ks, e->ctr, e->keystream);
    for (uint32_t i = 0; i < len; i++) buf[i] ^= e->keystream[i];
  }
}

prov_result gcm_update(prov_cphr *c, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                       uint32_t *produced) {
  gcm_state *g = gcm_of(c);
  *produced = 0;
  if (g->flags & GCM_F_FINISHED) return 1;
  if (in_len == 0 && (g->flags & GCM_F_AAD_BEGUN)) return PROV_OK;
  if (!(g->flags & GCM_F_DATA_BEGUN)) {
    if (g->flags & GCM_F_AAD_BEGUN) {
      g->flags &= ~GCM_F_AAD_BEGUN;
    } else {
      prov_result r = start_message(c, g);
      if (r != PROV_OK) return r;
    }
    g->flags |= GCM_F_DATA_BEGUN;
  }
  uint32_t n = in_len < out_cap ? in_len : out_cap;
  if (n == 0) return PROV_OK;
  if (out != in) prov_move(c->env, out, n, in, n);
  gcm_engine *e = &g->e;
  if (c->flags & PROV_CPHR_F_ENCRYPT) {
    ctr_xor(e, out, n);
    absorb(e, e->ct_chain, &e->hash_count, out, n);
  } else {
    absorb(e, e->ct_chain, &e->hash_count, out, n);
    ctr_xor(e, out, n);
  }
  *produced = n;
  return PROV_OK;
}

// H^n by square and multiply. The first factor is copied rather than
// multiplied by one, and no square follows the top bit.
void power_h(const gcm_engine *e, uint32_t n, uint8_t *out) {
  uint8_t base[16];
  for (int i = 0; i < 16; i++) {
    base[i] = e->h[i];
    out[i] = 0;
  }
  out[0] = 0x80;  // the field's one
  bool one = true;
  while (n > 0) {
    if (n & 1) {
      if (one)
        memcpy(out, base, 16);
      else
        mult_general(out, base);
      one = false;
    }
    n >>= 1;
    if (n == 0) break;
    uint8_t sq[16];
    memcpy(sq, base, 16);
    mult_general(base, sq);
  }
  memset(base, 0, sizeof base);
  __asm__ __volatile__("" : : "r"(base) : "memory");
}

prov_result gcm_final(prov_cphr *c, uint8_t *, uint32_t, uint32_t *produced) {
  gcm_state *g = gcm_of(c);
  *produced = 0;
  const bool enc = (c->flags & PROV_CPHR_F_ENCRYPT) != 0;
  if (!enc && !(g->flags & GCM_F_TAG_GIVEN)) return GCM_ERR_TAG_MISMATCH;
  gcm_engine *e = &g->e;
  uint8_t tag[16];
  if (g->flags & GCM_F_FINISHED) {
    // A repeated final answers as the first did, from the kept result.
    prov_copy(c->env, tag, 16, e->aad_chain, 16);
  } else {
    if (!started(g)) {
      prov_result r = start_message(c, g);
      if (r != PROV_OK) return r;
      g->flags |= GCM_F_DATA_BEGUN;
    }
    if (e->ctr_count != e->hash_count) return 1;
    if (e->aad_count > 0) mult_h(e, e->aad_chain);
    if (e->hash_count > 0) mult_h(e, e->ct_chain);
    if (e->aad_count > 0) {
      uint8_t hp[16];
      power_h(e, (e->hash_count + 15) / 16, hp);
      mult_general(e->aad_chain, hp);
    }
    uint8_t x[16];
    store_be64(x, (uint64_t)e->aad_count * 8);
    store_be64(x + 8, (uint64_t)e->hash_count * 8);
    for (int i = 0; i < 16; i++) x[i] ^= e->aad_chain[i] ^ e->ct_chain[i];
    mult_h(e, x);
    uint8_t j0[16];
    prov_copy(c->env, j0, 16, e->ctr, 16);
    j0[12] = (uint8_t)(e->j0_low >> 24);
    j0[13] = (uint8_t)(e->j0_low >> 16);
    j0[14] = (uint8_t)(e->j0_low >> 8);
    j0[15] = (uint8_t)e->j0_low;
    aes_encrypt_block(&e->ks, j0, e->keystream);
    for (int i = 0; i < 16; i++) tag[i] = x[i] ^ e->keystream[i];
    prov_copy(c->env, e->aad_chain, 16, tag, 16);
    g->flags |= GCM_F_FINISHED;
  }
  prov_result r = PROV_OK;
  if (enc) {
    prov_copy(c->env, g->tag, 16, tag, 16);
    g->tag_len = 16;
  } else if (prov_compare(c->env, tag, g->tag, g->tag_len) != 0) {
    r = GCM_ERR_TAG_MISMATCH;
  }
  prov_zero(c->env, tag, sizeof tag);
  return r;
}

prov_result gcm_ctrl(prov_cphr *c, uint32_t cmd, uint32_t, void *buf, uint32_t len, uint32_t *out_len) {
  gcm_state *g = gcm_of(c);
  const bool query = buf == nullptr && out_len != nullptr;
  switch (cmd) {
  case PROV_CPHR_CMD_SET_NONCE:
    if (query) {
      *out_len = 13;
      return PROV_OK;
    }
    if (buf == nullptr) return GCM_ERR_NONCE_NULL;
    if (len > sizeof g->nonce) return GCM_ERR_NONCE_LONG;
    prov_zero(c->env, g->nonce, sizeof g->nonce);
    prov_copy(c->env, g->nonce, sizeof g->nonce, buf, len);
    g->nonce_len = len;
    g->flags |= GCM_F_NONCE_GIVEN;
    c->flags |= PROV_CPHR_F_IV_SET;
    return PROV_OK;
  case PROV_CPHR_CMD_SET_TAG:
    if (query) {
      *out_len = 16;
      return PROV_OK;
    }
    if (buf == nullptr) return GCM_ERR_TAG_NULL;
    if (len > 16) return GCM_ERR_TAG_LONG;
    prov_zero(c->env, g->tag, sizeof g->tag);
    prov_copy(c->env, g->tag, sizeof g->tag, buf, len);
    g->tag_len = len;
    g->flags |= GCM_F_TAG_GIVEN;
    return PROV_OK;
  case PROV_CPHR_CMD_GET_TAG:
    if (query) {
      *out_len = 16;
      return PROV_OK;
    }
    if (buf == nullptr) return GCM_ERR_TAG_NULL;
    if (len > 16) return GCM_ERR_TAG_LONG;
    prov_copy(c->env, buf, len, g->tag, len);
    g->tag_len = len;
    return PROV_OK;
  default:
    return PROV_ERR_UNSUPPORTED;
  }
}

prov_result gcm_cleanup(prov_cphr *c) {
  prov_wipe_free(c->env, c->mode_rec, c->mode_rec_size);
  c->mode_rec = nullptr;
  c->mode_rec_size = 0;
  return PROV_OK;
}

// A GCM message does not restart on reset: a new message binds the mode again.
prov_result gcm_reset(prov_cphr *) { return PROV_OK; }

prov_result gcm_copy(prov_cphr *dst, const prov_cphr *) {
  gcm_of(dst)->e.owner = dst;
  return PROV_OK;
}

}  // namespace

prov_result aes_bind_gcm(prov_cphr *c) {
  if (c->mode_rec != nullptr && c->mode_rec_size == sizeof(gcm_state)) {
    prov_zero(c->env, c->mode_rec, c->mode_rec_size);
  } else {
    c->mode_rec = prov_alloc(c->env, sizeof(gcm_state));
    if (c->mode_rec == nullptr) return PROV_ERR_NOMEM;
    c->mode_rec_size = sizeof(gcm_state);
  }
  gcm_of(c)->e.owner = c;
  c->key_len = c->alg == PROV_CPHR_AES256 ? 32 : c->alg == PROV_CPHR_AES192 ? 24 : 16;
  c->cleanup = gcm_cleanup;
  c->reset = gcm_reset;
  c->ctrl = gcm_ctrl;
  c->copy = gcm_copy;
  c->update = gcm_update;
  c->final = gcm_final;
  c->update_aad = gcm_update_aad;
  return PROV_OK;
}
