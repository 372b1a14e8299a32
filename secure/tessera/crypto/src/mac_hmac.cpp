// HMAC (RFC 2104) as MAC algorithm 0: an inner and an outer HASH object of
// the selected digest, keyed with the block-sized padded key.
#include "prov.h"

namespace {

// Computes HMAC with two hash objects, one for the inner and one for the outer pass. Choosing a
// digest creates both; setting a key stores it padded to the hash's block size and feeds each hash
// its masked copy. Updates go to the inner hash alone, and the final step passes its digest
// through the outer one. After that a reset must feed the masked keys again before the next
// message, which works because the padded key is kept.
constexpr prov_result k_err_not_ready = 0xB00001;

// key is always a whole block long once set, with key_len its allocated size. keyed tells whether
// both hashes may be used for a message.
struct hmac_state {
  uint32_t digest;
  uint32_t block;
  uint8_t *key;
  uint32_t key_len;
  prov_handle inner;
  prov_handle outer;
  uint32_t keyed;
};

hmac_state *state_of(prov_mac *m) { return static_cast<hmac_state *>(m->state); }

// The handles are zeroed because zero is how the other functions recognise that no digest is
// selected.
void drop_hashes(hmac_state *s) {
  prov_hash_free(s->inner);
  prov_hash_free(s->outer);
  s->inner = s->outer = 0;
}

// Also clears keyed, so update and final refuse to run until a new key is set.
void drop_key(prov_mac *m, hmac_state *s) {
  prov_wipe_free(m->env, s->key, s->key_len);
  s->key = nullptr;
  s->key_len = 0;
  s->keyed = 0;
}

// Writes out only on success; a hash that fails to initialise is freed here.
prov_result new_hash(prov_mac *m, uint32_t digest, prov_handle *out) {
  prov_handle h = prov_hash_new(m->env);
  if (h == 0) return PROV_ERR_NOMEM;
  prov_result r = prov_hash_init(h, digest, m->kind);
  if (r != PROV_OK) {
    prov_hash_free(h);
    return r;
  }
  *out = h;
  return PROV_OK;
}

// Feeds the padded key XOR pad to one hash, a block at a time through a
// small stack buffer so the key never sits unmasked in a second heap block.
prov_result feed_pad(prov_mac *m, hmac_state *s, prov_handle h, uint8_t pad) {
  uint8_t chunk[32];
  prov_result r = PROV_OK;
  for (uint32_t off = 0; off < s->block && r == PROV_OK; off += sizeof chunk) {
    // A 64-byte block takes two rounds of 32, a 128-byte block four; n is shorter only if the
    // block size is not a multiple of 32.
    uint32_t n = s->block - off < sizeof chunk ? s->block - off : sizeof chunk;
    for (uint32_t i = 0; i < n; i++) chunk[i] = s->key[off + i] ^ pad;
    r = prov_hash_update(h, chunk, n);
  }
  prov_zero(m->env, chunk, sizeof chunk);
  return r;
}

// Brings both hashes to the point just after their masked key, ready for a new message. Without a
// key they are merely reset.
prov_result rekey(prov_mac *m, hmac_state *s) {
  prov_result r = prov_hash_reset(s->inner);
  if (r == PROV_OK) r = prov_hash_reset(s->outer);
  if (r == PROV_OK && s->keyed) r = feed_pad(m, s, s->inner, 0x36);
  if (r == PROV_OK && s->keyed) r = feed_pad(m, s, s->outer, 0x5C);
  return r;
}

prov_result select_digest(prov_mac *m, hmac_state *s, uint32_t digest) {
  if (digest > 10) return PROV_ERR_PARAM;
  // Selecting the current digest again keeps the hashes and the key. A different one drops the
  // key, since its padding and any pre-hashing belonged to the old digest.
  if (digest == s->digest && s->inner != 0) return PROV_OK;
  drop_hashes(s);
  drop_key(m, s);
  // Set before the new hashes are created, so a failure leaves no digest selected.
  s->digest = PROV_HASH_NONE;
  prov_handle inner = 0, outer = 0;
  prov_result r = new_hash(m, digest, &inner);
  if (r == PROV_OK) r = new_hash(m, digest, &outer);
  if (r != PROV_OK) {
    // Only the first hash can exist here, because new_hash leaves outer at 0 when it fails.
    prov_hash_free(inner);
    return r;
  }
  s->inner = inner;
  s->outer = outer;
  s->digest = digest;
  return PROV_OK;
}

prov_result set_key(prov_mac *m, hmac_state *s, const uint8_t *key, uint32_t len) {
  if (s->inner == 0) return k_err_not_ready;
  // Cleared first, so that an early return leaves the object without a usable key.
  s->keyed = 0;
  prov_result r = prov_hash_reset(s->inner);
  if (r == PROV_OK) r = prov_hash_reset(s->outer);
  uint32_t block = 0;
  if (r == PROV_OK) r = prov_hash_ctrl(s->inner, PROV_HASH_CMD_BLOCK_SIZE, 0, &block, 4, nullptr);
  if (r != PROV_OK) return r;
  // A buffer of the right size is reused, but must be zeroed because a short key relies on
  // trailing zeros as padding.
  if (s->key != nullptr && s->key_len == block) {
    prov_zero(m->env, s->key, block);
  } else {
    drop_key(m, s);
    s->key = static_cast<uint8_t *>(prov_alloc(m->env, block));
    if (s->key == nullptr) return PROV_ERR_NOMEM;
    s->key_len = block;
  }
  s->block = block;
  // Only keys longer than a block are hashed. With a 64-byte block, a 64-byte key is used as it
  // is, while a 100-byte key is replaced by its digest and padded with zeros.
  if (len > block) {
    prov_handle t = 0;
    r = new_hash(m, s->digest, &t);
    if (r == PROV_OK) r = prov_hash_update(t, key, len);
    if (r == PROV_OK) r = prov_hash_final(t, s->key, block);
    prov_hash_free(t);
  } else if (len > 0) {
    prov_copy(m->env, s->key, block, key, len);
  }
  if (r == PROV_OK) {
    s->keyed = 1;
    r = rekey(m, s);
  }
  // The hashes may have absorbed part of a masked key, so they are reset along with wiping the
  // stored one.
  if (r != PROV_OK) {
    prov_zero(m->env, s->key, s->key_len);
    s->keyed = 0;
    prov_hash_reset(s->inner);
    prov_hash_reset(s->outer);
  }
  return r;
}

prov_result hmac_ctrl(prov_mac *m, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  hmac_state *s = state_of(m);
  switch (cmd) {
  case PROV_MAC_CMD_DIGEST:
    return select_digest(m, s, value);
  case PROV_MAC_CMD_SET_KEY:
    return set_key(m, s, static_cast<const uint8_t *>(buf), buf == nullptr ? 0 : len);
  case PROV_MAC_CMD_MAC_LEN:
    // Needs a digest but no key, unlike the CMAC query.
    if (s->inner == 0 || s->outer == 0) return k_err_not_ready;
    return prov_hash_ctrl(s->inner, PROV_HASH_CMD_DIGEST_SIZE, 0, buf, len, out_len);
  default:
    return PROV_ERR_UNSUPPORTED;
  }
}

prov_result hmac_update(prov_mac *m, const uint8_t *data, uint32_t len) {
  hmac_state *s = state_of(m);
  if (s->inner == 0 || s->outer == 0) return PROV_ERR_PARAM;
  if (!s->keyed) return k_err_not_ready;
  return prov_hash_update(s->inner, data, len);
}

prov_result hmac_final(prov_mac *m, uint8_t *out, uint32_t len) {
  hmac_state *s = state_of(m);
  if (s->inner == 0 || s->outer == 0) return PROV_ERR_PARAM;
  if (!s->keyed) return k_err_not_ready;
  uint32_t size = 0;
  prov_result r = prov_hash_ctrl(s->inner, PROV_HASH_CMD_DIGEST_SIZE, 0, &size, 4, nullptr);
  if (r != PROV_OK) return r;
  // Checked before anything is finalised, so a short buffer leaves the running message intact.
  if (len < size) return PROV_ERR_SHORT_OUTPUT;
  uint8_t *tmp = static_cast<uint8_t *>(prov_alloc(m->env, size));
  if (tmp == nullptr) return PROV_ERR_NOMEM;
  // The inner digest is an intermediate value, so it goes to a temporary buffer that is wiped on
  // success and failure alike.
  r = prov_hash_final(s->inner, tmp, size);
  if (r == PROV_OK) r = prov_hash_update(s->outer, tmp, size);
  if (r == PROV_OK) r = prov_hash_final(s->outer, out, len);
  prov_wipe_free(m->env, tmp, size);
  return r;
}

prov_result hmac_reset(prov_mac *m) {
  hmac_state *s = state_of(m);
  // Before a digest is chosen there is nothing to restart, which counts as success.
  if (s->inner == 0 || s->outer == 0) return PROV_OK;
  return rekey(m, s);
}

prov_result hmac_cleanup(prov_mac *m) {
  hmac_state *s = state_of(m);
  if (s != nullptr) {
    drop_hashes(s);
    drop_key(m, s);
    prov_wipe_free(m->env, s, m->state_size);
  }
  m->state = nullptr;
  m->state_size = 0;
  return PROV_OK;
}

// The generic copy duplicated the state record; the hash objects and the
// padded key it points at are still the source's and get their own copies.
prov_result hmac_copy(prov_mac *dst, const prov_mac *src) {
  hmac_state *d = state_of(dst);
  const hmac_state *s = static_cast<const hmac_state *>(src->state);
  // Cleared before any allocation, so cleaning up dst after a failure cannot release what src
  // owns.
  d->inner = d->outer = 0;
  d->key = nullptr;
  d->key_len = 0;
  if (s->key != nullptr) {
    d->key = static_cast<uint8_t *>(prov_dup(dst->env, s->key, s->key_len));
    if (d->key == nullptr) return PROV_ERR_NOMEM;
    d->key_len = s->key_len;
  }
  const prov_handle from[2] = {s->inner, s->outer};
  prov_handle *to[2] = {&d->inner, &d->outer};
  for (int i = 0; i < 2; i++) {
    if (from[i] == 0) continue;
    prov_handle h = prov_hash_new(dst->env);
    if (h == 0) return PROV_ERR_NOMEM;
    *to[i] = h;
    // The new handle is already stored in d, so if this copy fails the cleanup of dst still frees
    // it. The source handle is passed as the pointer value itself.
    prov_result r = prov_hash_ctrl(h, PROV_HASH_CMD_COPY, 0, (void *)(uintptr_t)from[i], 4, nullptr);
    if (r != PROV_OK) return r;
  }
  return PROV_OK;
}

}  // namespace

prov_result mac_bind_hmac(prov_mac *m) {
  hmac_state *s = state_of(m);
  // Binding again reuses a record of this size, after releasing its hashes and key; otherwise a
  // new one is allocated.
  if (s != nullptr && m->state_size == sizeof(hmac_state)) {
    drop_hashes(s);
    drop_key(m, s);
    prov_zero(m->env, s, sizeof *s);
  } else {
    s = static_cast<hmac_state *>(prov_alloc(m->env, sizeof(hmac_state)));
    if (s == nullptr) return PROV_ERR_NOMEM;
    m->state = s;
    m->state_size = sizeof(hmac_state);
  }
  // Zero lies in the range select_digest accepts, so a cleared record needs this explicit mark for
  // no digest.
  s->digest = PROV_HASH_NONE;
  m->alg_word = PROV_MAC_HMAC;
  m->cleanup = hmac_cleanup;
  m->reset = hmac_reset;
  m->ctrl = hmac_ctrl;
  m->update = hmac_update;
  m->final = hmac_final;
  m->copy = hmac_copy;
  return PROV_OK;
}
