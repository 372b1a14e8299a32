// AES-GCM (SP 800-38D) as a cipher-object mode: byte-granular AAD and data
// over any split of the input, GHASH by Shoup's 4-bit table, and the AAD
// chain brought up to date with one power of H at the final.
#include "aes.h"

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
  uint64_t table[16][2];  // multiples of H, {high, low} halves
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

gcm_state *gcm_of(prov_cphr *c) { return static_cast<gcm_state *>(c->mode_rec); }

uint64_t load_be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void store_be64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}

void build_table(gcm_engine *e) {
  uint64_t hi = load_be64(e->h), lo = load_be64(e->h + 8);
  e->table[0][0] = e->table[0][1] = 0;
  e->table[8][0] = hi;
  e->table[8][1] = lo;
  for (int i = 4; i > 0; i >>= 1) {
    uint64_t carry = lo & 1;
    lo = (hi << 63) | (lo >> 1);
    hi = (hi >> 1) ^ (carry ? 0xE100000000000000ull : 0);
    e->table[i][0] = hi;
    e->table[i][1] = lo;
  }
  for (int i = 2; i < 16; i <<= 1)
    for (int j = 1; j < i; j++) {
      e->table[i + j][0] = e->table[i][0] ^ e->table[j][0];
      e->table[i + j][1] = e->table[i][1] ^ e->table[j][1];
    }
}

// x = x * H, nibble by nibble from the last byte.
void mult_h(const gcm_engine *e, uint8_t *x) {
  uint64_t zh = 0, zl = 0;
  for (int i = 15; i >= 0; i--) {
    for (int half = 0; half < 2; half++) {
      uint32_t nib = half == 0 ? x[i] & 0xF : x[i] >> 4;
      uint32_t rem = (uint32_t)zl & 0xF;
      zl = (zh << 60) | (zl >> 4);
      zh = (zh >> 4) ^ ((uint64_t)k_last4[rem] << 48);
      zh ^= e->table[nib][0];
      zl ^= e->table[nib][1];
    }
  }
  store_be64(x, zh);
  store_be64(x + 8, zl);
}

// General product of two field elements, for the power of H at the final.
void mult_general(uint8_t *x, const uint8_t *y) {
  uint64_t zh = 0, zl = 0, vh = load_be64(y), vl = load_be64(y + 8);
  for (int i = 0; i < 128; i++) {
    if (x[i / 8] & (0x80 >> (i % 8))) {
      zh ^= vh;
      zl ^= vl;
    }
    uint64_t carry = vl & 1;
    vl = (vh << 63) | (vl >> 1);
    vh = (vh >> 1) ^ (carry ? 0xE100000000000000ull : 0);
  }
  store_be64(x, zh);
  store_be64(x + 8, zl);
}

void inc32(uint8_t *ctr) {
  for (int i = 15; i >= 12; i--)
    if (++ctr[i] != 0) break;
}

void ghash_blocks(const gcm_engine *e, uint8_t *x, const uint8_t *data, uint32_t len) {
  for (uint32_t off = 0; off < len; off += 16) {
    for (uint32_t i = 0; i < 16 && off + i < len; i++) x[i] ^= data[off + i];
    mult_h(e, x);
  }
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
  gcm_engine *e = &g->e;
  for (uint32_t i = 0; i < len; i++) {
    // A full block is multiplied only once the next byte shows it is not the last.
    if (e->aad_count % 16 == 0 && e->aad_count > 0) mult_h(e, e->aad_chain);
    e->aad_chain[e->aad_count % 16] ^= data[i];
    e->aad_count++;
  }
  return PROV_OK;
}

void hash_ct(gcm_engine *e, const uint8_t *ct, uint32_t len) {
  uint32_t i = 0;
  while (i < len) {
    if (e->hash_count % 16 == 0 && e->hash_count > 0) mult_h(e, e->ct_chain);
    if (e->hash_count % 16 == 0 && len - i >= 16) {
      for (int k = 0; k < 16; k++) e->ct_chain[k] ^= ct[i + k];
      e->hash_count += 16;
      i += 16;
      continue;
    }
    e->ct_chain[e->hash_count % 16] ^= ct[i];
    e->hash_count++;
    i++;
  }
}

void ctr_xor(gcm_engine *e, uint8_t *buf, uint32_t len) {
  uint32_t i = 0;
  while (i < len) {
    uint32_t pos = e->ctr_count % 16;
    if (pos == 0) {
      inc32(e->ctr);
      aes_encrypt_block(&e->ks, e->ctr, e->keystream);
    }
    uint32_t n = 16 - pos < len - i ? 16 - pos : len - i;
    for (uint32_t k = 0; k < n; k++) buf[i + k] ^= e->keystream[pos + k];
    e->ctr_count += n;
    i += n;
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
    hash_ct(e, out, n);
  } else {
    hash_ct(e, out, n);
    ctr_xor(e, out, n);
  }
  *produced = n;
  return PROV_OK;
}

// H^n by square and multiply.
void power_h(const gcm_engine *e, uint32_t n, uint8_t *out) {
  uint8_t base[16];
  for (int i = 0; i < 16; i++) {
    base[i] = e->h[i];
    out[i] = 0;
  }
  out[0] = 0x80;  // the field's one
  while (n > 0) {
    if (n & 1) mult_general(out, base);
    uint8_t sq[16];
    for (int i = 0; i < 16; i++) sq[i] = base[i];
    mult_general(base, sq);
    n >>= 1;
  }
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
