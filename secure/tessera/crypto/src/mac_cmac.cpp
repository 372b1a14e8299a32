// AES-CMAC (SP 800-38B) as MAC algorithm 1: a CBC cipher object under the
// key, the two subkeys, and the last 1 to 16 bytes held back for the final.
#include "prov.h"

namespace {

// Computes a 16-byte AES-CMAC by running the message through a CBC cipher object with a zero IV
// and discarding the ciphertext. A key class must be chosen first; setting the key then creates
// the cipher and derives two subkeys. Updates always hold back the latest 1 to 16 bytes, because
// the final step must mix a subkey into the last block. A reset keeps the key and subkeys, so
// another message can follow.
constexpr prov_result k_err_not_ready = 0xB00001;
constexpr prov_result k_err_no_key = 0xB00002;
// One above the largest class cmac_ctrl accepts. A zeroed record would otherwise look as if class
// 0 had been chosen.
constexpr uint32_t k_no_class = 5;
constexpr uint32_t k_chunk = 256;

// block is 16 only while a key is fully loaded and 0 otherwise; update, final and the length query
// rely on that.
struct cmac_state {
  prov_handle cipher;
  uint32_t key_class;
  uint32_t mode;
  uint8_t *k1;
  uint8_t *k2;
  uint8_t *last;
  uint32_t last_len;
  uint32_t block;
};

cmac_state *state_of(prov_mac *m) { return static_cast<cmac_state *>(m->state); }

// CBC-encrypts whole blocks; the ciphertext is only chaining and is dropped.
prov_result cbc_absorb(prov_mac *m, cmac_state *s, const uint8_t *data, uint32_t len) {
  uint8_t out[k_chunk];
  prov_result r = PROV_OK;
  // 256 is a multiple of 16, so splitting keeps whole blocks as long as len itself is one.
  for (uint32_t off = 0; off < len && r == PROV_OK; off += k_chunk) {
    uint32_t n = len - off < k_chunk ? len - off : k_chunk;
    uint32_t produced = 0;
    r = prov_cphr_update(s->cipher, data + off, n, out, sizeof out, &produced);
  }
  prov_zero(m->env, out, sizeof out);
  return r;
}

// Doubles a 128-bit big-endian value: shift left by one bit and, if the top bit fell out, XOR 0x87
// into the last byte. An input of 80 followed by zeros becomes fifteen zero bytes and 87.
void dbl(const uint8_t *in, uint8_t *out) {
  uint8_t carry = in[0] >> 7;
  for (int i = 0; i < 15; i++) out[i] = (uint8_t)(in[i] << 1 | in[i + 1] >> 7);
  out[15] = (uint8_t)(in[15] << 1) ^ (carry ? 0x87 : 0);
}

// Leaves the cipher at the start of a chain with an all-zero IV, which CMAC requires.
prov_result load_key(cmac_state *s, const void *key, uint32_t len) {
  static const uint8_t zero_iv[16] = {0};
  prov_result r = prov_cphr_ctrl(s->cipher, PROV_CPHR_CMD_SET_KEY, 0, const_cast<void *>(key), len, nullptr);
  if (r == PROV_OK)
    r = prov_cphr_ctrl(s->cipher, PROV_CPHR_CMD_SET_IV, 0, const_cast<uint8_t *>(zero_iv), sizeof zero_iv, nullptr);
  return r;
}

void drop_cipher(cmac_state *s) {
  prov_cphr_free(s->cipher);
  s->cipher = 0;
  s->block = 0;
}

// Keeps an existing buffer, so re-keying does not allocate again.
prov_result alloc16(prov_mac *m, uint8_t **p) {
  if (*p == nullptr) *p = static_cast<uint8_t *>(prov_alloc(m->env, 16));
  return *p == nullptr ? PROV_ERR_NOMEM : PROV_OK;
}

// On any failure the cipher is dropped and block returns to 0, so a half-loaded key cannot be
// used.
prov_result set_key(prov_mac *m, cmac_state *s, const void *key, uint32_t len) {
  if (s->key_class == k_no_class) return k_err_not_ready;
  drop_cipher(s);
  s->cipher = prov_cphr_new(m->env);
  if (s->cipher == 0) return PROV_ERR_NOMEM;
  prov_result r = prov_cphr_init(s->cipher, s->key_class, PROV_MODE_CBC, m->kind, 1);
  if (r == PROV_OK) r = load_key(s, key, len);
  if (r == PROV_OK) r = alloc16(m, &s->k1);
  if (r == PROV_OK) r = alloc16(m, &s->k2);
  if (r == PROV_OK) r = alloc16(m, &s->last);
  uint8_t zero[16] = {0}, l[16] = {0};
  uint32_t produced = 0;
  // With a zero IV, one zero block through CBC is the plain encryption of zero, from which both
  // subkeys are doubled.
  if (r == PROV_OK) r = prov_cphr_update(s->cipher, zero, 16, l, sizeof l, &produced);
  if (r == PROV_OK) r = prov_cphr_final(s->cipher, l, sizeof l, &produced);
  if (r == PROV_OK) {
    dbl(l, s->k1);
    dbl(s->k1, s->k2);
    s->block = 16;
    // Deriving the subkeys used up the cipher's chain, so key and IV are loaded again for the
    // message.
    r = load_key(s, key, len);
  }
  prov_zero(m->env, l, sizeof l);
  s->last_len = 0;
  if (r != PROV_OK) drop_cipher(s);
  return r;
}

prov_result cmac_ctrl(prov_mac *m, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  cmac_state *s = state_of(m);
  switch (cmd) {
  case PROV_MAC_CMD_KEY_CLASS:
    if (value > 4) return PROV_ERR_PARAM;
    // Takes effect at the next set_key; a cipher already loaded keeps its class.
    s->key_class = value;
    return PROV_OK;
  case PROV_MAC_CMD_SET_KEY:
    return set_key(m, s, buf, buf == nullptr ? 0 : len);
  case PROV_MAC_CMD_MAC_LEN:
    if (s->block != 16) return k_err_not_ready;
    if (buf == nullptr) {
      if (out_len != nullptr) *out_len = 4;
      return PROV_OK;
    }
    if (len < 4) return PROV_ERR_PARAM;
    prov_put_u32(buf, len, 16);
    return PROV_OK;
  default:
    return PROV_ERR_UNSUPPORTED;
  }
}

prov_result cmac_update(prov_mac *m, const uint8_t *data, uint32_t len) {
  cmac_state *s = state_of(m);
  if (s->cipher == 0 || s->block != 16) return k_err_no_key;
  while (len > 0) {
    // A full held block is encrypted only once more data arrives, as until then it could be the
    // last.
    if (s->last_len == 16) {
      prov_result r = cbc_absorb(m, s, s->last, 16);
      if (r != PROV_OK) return r;
      s->last_len = 0;
    }
    if (s->last_len == 0 && len > 16) {
      // Takes whole blocks but leaves at least one byte: len 33 gives n = 32 and leaves 1, len 32
      // gives n = 16 and leaves 16.
      uint32_t n = (len - 1) / 16 * 16;
      prov_result r = cbc_absorb(m, s, data, n);
      if (r != PROV_OK) return r;
      data += n;
      len -= n;
      continue;
    }
    uint32_t take = 16 - s->last_len < len ? 16 - s->last_len : len;
    prov_copy(m->env, s->last + s->last_len, 16 - s->last_len, data, take);
    s->last_len += take;
    data += take;
    len -= take;
  }
  return PROV_OK;
}

prov_result cmac_final(prov_mac *m, uint8_t *out, uint32_t len) {
  cmac_state *s = state_of(m);
  if (s->cipher == 0 || s->block != 16) return k_err_no_key;
  if (len < 16) return PROV_ERR_PARAM;
  uint8_t blk[16];
  // A full last block uses k1; a partial or empty one is padded and uses k2.
  const uint8_t *sub = s->last_len == 16 ? s->k1 : s->k2;
  for (uint32_t i = 0; i < 16; i++) {
    // With 5 bytes held, 0x80 goes to position 5 and zeros follow. An empty message becomes 0x80
    // and fifteen zeros.
    uint8_t b = i < s->last_len ? s->last[i] : (i == s->last_len ? 0x80 : 0);
    blk[i] = b ^ sub[i];
  }
  uint8_t scratch[16];
  uint32_t produced = 0;
  // The MAC reaches out only through the final call; scratch just takes what update produces.
  prov_result r = prov_cphr_update(s->cipher, blk, 16, scratch, sizeof scratch, &produced);
  if (r == PROV_OK) r = prov_cphr_final(s->cipher, out, 16, &produced);
  prov_zero(m->env, blk, sizeof blk);
  prov_zero(m->env, scratch, sizeof scratch);
  return r;
}

prov_result cmac_reset(prov_mac *m) {
  cmac_state *s = state_of(m);
  // Without a key there is nothing to restart, and that counts as success.
  if (s->cipher == 0) return PROV_OK;
  static const uint8_t zero_iv[16] = {0};
  prov_result r = prov_cphr_reset(s->cipher);
  if (r == PROV_OK)
    r = prov_cphr_ctrl(s->cipher, PROV_CPHR_CMD_SET_IV, 0, const_cast<uint8_t *>(zero_iv), sizeof zero_iv, nullptr);
  prov_zero(m->env, s->last, s->last != nullptr ? 16 : 0);
  s->last_len = 0;
  return r;
}

void drop_buffers(prov_mac *m, cmac_state *s) {
  prov_wipe_free(m->env, s->k1, 16);
  prov_wipe_free(m->env, s->k2, 16);
  prov_wipe_free(m->env, s->last, 16);
  s->k1 = s->k2 = s->last = nullptr;
}

prov_result cmac_cleanup(prov_mac *m) {
  cmac_state *s = state_of(m);
  if (s != nullptr) {
    drop_cipher(s);
    drop_buffers(m, s);
    prov_wipe_free(m->env, s, m->state_size);
  }
  m->state = nullptr;
  m->state_size = 0;
  return PROV_OK;
}

// Expects dst's record to be a duplicate of src's already, since scalars such as last_len are not
// copied here.
prov_result cmac_copy(prov_mac *dst, const prov_mac *src) {
  cmac_state *d = state_of(dst);
  const cmac_state *s = static_cast<const cmac_state *>(src->state);
  // Clears the source's handle and pointers first, so that cleaning up dst after a failed copy
  // cannot free them.
  d->cipher = 0;
  d->k1 = d->k2 = d->last = nullptr;
  uint8_t *const *from[3] = {&s->k1, &s->k2, &s->last};
  uint8_t **to[3] = {&d->k1, &d->k2, &d->last};
  for (int i = 0; i < 3; i++) {
    if (*from[i] == nullptr) continue;
    *to[i] = static_cast<uint8_t *>(prov_dup(dst->env, *from[i], 16));
    if (*to[i] == nullptr) return PROV_ERR_NOMEM;
  }
  if (s->cipher != 0) {
    d->cipher = prov_cphr_new(dst->env);
    if (d->cipher == 0) return PROV_ERR_NOMEM;
    // The source handle itself travels in the pointer argument.
    prov_result r = prov_cphr_ctrl(d->cipher, PROV_CPHR_CMD_COPY, 0, (void *)(uintptr_t)s->cipher, 4, nullptr);
    if (r != PROV_OK) return r;
  }
  return PROV_OK;
}

}  // namespace

prov_result mac_bind_cmac(prov_mac *m) {
  cmac_state *s = static_cast<cmac_state *>(prov_alloc(m->env, sizeof(cmac_state)));
  if (s == nullptr) return PROV_ERR_NOMEM;
  m->state = s;
  m->state_size = sizeof(cmac_state);
  s->key_class = k_no_class;
  s->mode = PROV_MODE_CBC;
  m->alg_word = PROV_MAC_CMAC;
  m->cleanup = cmac_cleanup;
  m->reset = cmac_reset;
  m->ctrl = cmac_ctrl;
  m->update = cmac_update;
  m->final = cmac_final;
  m->copy = cmac_copy;
  return PROV_OK;
}
