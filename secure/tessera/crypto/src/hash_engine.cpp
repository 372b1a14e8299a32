// The generic part of every digest: buffering into whole blocks, the bit
// count, the Merkle-Damgard padding and the digest output.
#include "hash_engine.h"

namespace {

// Carries a message from first byte to digest, leaving the mixing to a compression function kept
// in the state. A bind function obtains the state, stores that function and the initial values,
// installs the callbacks and resets. Updates of any size may follow, then a final, which leaves
// the chaining values in place, so a reset must come before the next message. Update, final and
// reset fetch the state through engine32 or engine64, which take state_size as the type tag and
// return null for a missing state or one of the other engine.
hash_engine32 *engine32(prov_hash *h) {
  return h->state != nullptr && h->state_size == sizeof(hash_engine32) ? static_cast<hash_engine32 *>(h->state)
                                                                       : nullptr;
}
hash_engine64 *engine64(prov_hash *h) {
  return h->state != nullptr && h->state_size == sizeof(hash_engine64) ? static_cast<hash_engine64 *>(h->state)
                                                                       : nullptr;
}

// ---- 64-byte blocks ----
prov_result e32_reset(prov_hash *h) {
  hash_engine32 *e = engine32(h);
  if (e == nullptr) return PROV_ERR_NO_STATE;
  // The zeroing below covers the whole structure, bindings included, so these three are saved
  // first and put back after it.
  hash_compress32 compress = e->compress;
  const uint32_t *iv = e->iv;
  uint32_t le = e->little_endian;
  prov_zero(h->env, e, sizeof *e);
  e->compress = compress;
  e->iv = iv;
  e->little_endian = le;
  // Eight words are copied whatever the algorithm, so a shorter set of initial values must still
  // be an array of eight.
  for (int i = 0; i < 8; i++) e->h[i] = iv[i];
  return PROV_OK;
}

prov_result e32_update(prov_hash *h, const uint8_t *data, uint32_t len) {
  hash_engine32 *e = engine32(h);
  if (e == nullptr) return PROV_ERR_NO_STATE;
  if (len == 0) return PROV_OK;
  // The bit count spans two 32-bit words. len << 3 loses the top three bits of len, which len >>
  // 29 adds to the high word; a sum below the old low word means a carry. A len of 0x20000000 adds
  // 0 to the low word and 1 to the high one.
  uint32_t lo = e->bits_lo + (len << 3);
  e->bits_hi += (len >> 29) + (lo < e->bits_lo ? 1 : 0);
  e->bits_lo = lo;
  if (e->used > 0) {
    // With 60 bytes held and 200 arriving, 4 complete the buffered block, 192 are compressed as
    // three blocks and the last 4 stay in buf.
    uint32_t room = 64 - e->used;
    if (len < room) {
      prov_copy(h->env, e->buf + e->used, room, data, len);
      e->used += len;
      return PROV_OK;
    }
    prov_copy(h->env, e->buf + e->used, room, data, room);
    e->compress(e->h, e->buf, 1);
    prov_zero(h->env, e->buf, 64);
    e->used = 0;
    data += room;
    len -= room;
  }
  if (len >= 64) {
    // Whole blocks are compressed from the caller's memory without a copy, so the compression
    // function has to cope with any alignment.
    e->compress(e->h, data, len / 64);
    data += len & ~63u;
    len &= 63;
  }
  if (len > 0) prov_copy(h->env, e->buf, 64, data, len);
  e->used = len;
  return PROV_OK;
}

void put32(uint8_t *p, uint32_t v, bool le) {
  for (int i = 0; i < 4; i++) p[le ? i : 3 - i] = (uint8_t)(v >> (8 * i));
}

prov_result e32_final(prov_hash *h, uint8_t *out, uint32_t len) {
  hash_engine32 *e = engine32(h);
  if (e == nullptr) return PROV_ERR_NO_STATE;
  const bool le = e->little_endian != 0;
  uint32_t n = e->used;
  // Update never leaves a full buffer behind, so used is at most 63 here and the marker byte fits.
  e->buf[n++] = 0x80;
  // The length needs the last 8 bytes. With 55 bytes held n is 56 and one block is enough; with 56
  // held n is 57 and the padding runs into a second block.
  if (n > 56) {
    prov_zero(h->env, e->buf + n, 64 - n);
    e->compress(e->h, e->buf, 1);
    n = 0;
  }
  prov_zero(h->env, e->buf + n, 56 - n);
  // Little-endian order puts the low word first, big-endian the high word; put32 orders the bytes
  // inside each.
  put32(e->buf + (le ? 56 : 60), e->bits_lo, le);
  put32(e->buf + (le ? 60 : 56), e->bits_hi, le);
  e->compress(e->h, e->buf, 1);
  prov_zero(h->env, e->buf, 64);
  e->used = 0;
  uint32_t words = (len < h->digest_size ? len : h->digest_size) / 4;
  for (uint32_t i = 0; i < words && i < 8; i++) put32(out + 4 * i, e->h[i], le);
  return PROV_OK;
}

// ---- 128-byte blocks ----
prov_result e64_reset(prov_hash *h) {
  hash_engine64 *e = engine64(h);
  if (e == nullptr) return PROV_ERR_NO_STATE;
  hash_compress64 compress = e->compress;
  const uint64_t *iv = e->iv;
  prov_zero(h->env, e, sizeof *e);
  e->compress = compress;
  e->iv = iv;
  for (int i = 0; i < 8; i++) e->h[i] = iv[i];
  return PROV_OK;
}

prov_result e64_update(prov_hash *h, const uint8_t *data, uint32_t len) {
  hash_engine64 *e = engine64(h);
  if (e == nullptr) return PROV_ERR_NO_STATE;
  if (len == 0) return PROV_OK;
  // This engine stores no fill count but derives it from the bit count, so it must be read before
  // the count moves on.
  uint32_t used = (uint32_t)(e->bits_lo >> 3) & 127;
  uint64_t lo = e->bits_lo + ((uint64_t)len << 3);
  if (lo < e->bits_lo) e->bits_hi++;
  e->bits_lo = lo;
  if (used > 0) {
    uint32_t room = 128 - used;
    if (len < room) {
      prov_copy(h->env, e->buf + used, room, data, len);
      return PROV_OK;
    }
    prov_copy(h->env, e->buf + used, room, data, room);
    e->compress(e->h, e->buf, 1);
    prov_zero(h->env, e->buf, 128);
    data += room;
    len -= room;
  }
  if (len >= 128) {
    e->compress(e->h, data, len / 128);
    data += len & ~127u;
    len &= 127;
  }
  if (len > 0) prov_copy(h->env, e->buf, 128, data, len);
  return PROV_OK;
}

prov_result e64_final(prov_hash *h, uint8_t *out, uint32_t len) {
  hash_engine64 *e = engine64(h);
  if (e == nullptr) return PROV_ERR_NO_STATE;
  uint32_t n = (uint32_t)(e->bits_lo >> 3) & 127;
  e->buf[n++] = 0x80;
  // The length takes 16 bytes from offset 112, so 111 held bytes still fit in one block and 112 do
  // not.
  if (n > 112) {
    prov_zero(h->env, e->buf + n, 128 - n);
    e->compress(e->h, e->buf, 1);
    n = 0;
  }
  prov_zero(h->env, e->buf + n, 112 - n);
  for (int i = 0; i < 8; i++) {
    e->buf[112 + i] = (uint8_t)(e->bits_hi >> (56 - 8 * i));
    e->buf[120 + i] = (uint8_t)(e->bits_lo >> (56 - 8 * i));
  }
  e->compress(e->h, e->buf, 1);
  prov_zero(h->env, e->buf, 128);
  uint8_t words[64];
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++) words[8 * i + j] = (uint8_t)(e->h[i] >> (56 - 8 * j));
  // All eight words are written out first and the copy is cut to the digest, so SHA-384 yields at
  // most 48 of the 64 bytes.
  prov_copy(h->env, out, len < h->digest_size ? len : h->digest_size, words, sizeof words);
  prov_zero(h->env, words, sizeof words);
  return PROV_OK;
}

prov_result e_cleanup(prov_hash *h) {
  prov_wipe_free(h->env, h->state, h->state_size);
  // With the pointer cleared, a later update, final or reset answers PROV_ERR_NO_STATE.
  h->state = nullptr;
  h->state_size = 0;
  return PROV_OK;
}

// Reuses a state of the same kind, otherwise replaces it.
prov_result take_state(prov_hash *h, uint32_t size) {
  if (h->state != nullptr && h->state_size == size) {
    prov_zero(h->env, h->state, size);
    return PROV_OK;
  }
  if (h->state != nullptr) e_cleanup(h);
  h->state = prov_alloc(h->env, size);
  if (h->state == nullptr) return PROV_ERR_NOMEM;
  h->state_size = size;
  return PROV_OK;
}

}  // namespace

prov_result hash_bind_engine32(prov_hash *h, uint32_t digest_size, const uint32_t *iv, hash_compress32 compress,
                               bool little_endian) {
  h->digest_size = digest_size;
  h->block_size = 64;
  prov_result r = take_state(h, sizeof(hash_engine32));
  if (r != PROV_OK) return r;
  hash_engine32 *e = static_cast<hash_engine32 *>(h->state);
  e->compress = compress;
  e->iv = iv;
  e->little_endian = little_endian;
  h->update = e32_update;
  h->final = e32_final;
  h->cleanup = e_cleanup;
  h->reset = e32_reset;
  // Comes last because the reset loads the chaining values through e->iv, which must be stored by
  // then.
  return e32_reset(h);
}

prov_result hash_bind_engine64(prov_hash *h, uint32_t digest_size, const uint64_t *iv, hash_compress64 compress) {
  h->digest_size = digest_size;
  h->block_size = 128;
  prov_result r = take_state(h, sizeof(hash_engine64));
  if (r != PROV_OK) return r;
  hash_engine64 *e = static_cast<hash_engine64 *>(h->state);
  e->compress = compress;
  e->iv = iv;
  h->update = e64_update;
  h->final = e64_final;
  h->cleanup = e_cleanup;
  h->reset = e64_reset;
  return e64_reset(h);
}
