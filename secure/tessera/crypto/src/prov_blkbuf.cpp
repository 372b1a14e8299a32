// The block buffer of the buffered cipher modes: holds back the tail of the
// input (one block, or two for ciphertext stealing) until more data or the
// flush arrives, and hands whole blocks to the mode's transform.
#include "prov.h"

namespace {

uint32_t round_up(uint32_t n, uint32_t blk) { return (n + blk - 1) / blk * blk; }

// The first flag is used up before the callback runs, so even a call that fails leaves the next
// one with first = 0. Only setup and reset raise it again.
prov_result run_cb(prov_blkbuf *b, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_cap,
                   uint32_t *produced, int last, int with_output) {
  int first = b->first;
  b->first = 0;
  if (with_output) {
    if (b->transform == nullptr) return PROV_ERR_PARAM;
    return b->transform(b->user, in, len, out, out_cap, produced, first, last);
  }
  if (b->absorb == nullptr) return PROV_ERR_PARAM;
  return b->absorb(b->user, in, len, first, last);
}

}  // namespace

prov_blkbuf *prov_blkbuf_new(prov_env *env) {
  if (env == nullptr) return nullptr;
  prov_blkbuf *b = static_cast<prov_blkbuf *>(prov_alloc(env, sizeof(prov_blkbuf)));
  if (b != nullptr) b->env = env;
  return b;
}

prov_result prov_blkbuf_setup(prov_blkbuf *b, uint32_t block, int two_blocks, prov_absorb_cb absorb,
                              prov_transform_cb transform, void *user) {
  if (b == nullptr) return PROV_ERR_HANDLE;
  if (block > 0xFFFE || (absorb == nullptr && transform == nullptr)) return PROV_ERR_PARAM;
  // Setup may be repeated on the same object. The old buffer is wiped because it can still hold
  // message bytes, and capacity drops to 0 with it, so a reset after a failed allocation has
  // nothing to clear.
  if (b->buf != nullptr) {
    prov_wipe_free(b->env, b->buf, b->capacity);
    b->buf = nullptr;
  }
  b->capacity = 0;
  if (block > 0) {
    // The division rounds down to whole blocks: a block of 16 gives 17 / 16 * 16 = 16 bytes, or 33
    // / 16 * 16 = 32 with two_blocks. A block of 1 gives 2 or 3 bytes.
    uint32_t cap = (block + 1 + (two_blocks ? block : 0)) / block * block;
    b->buf = static_cast<uint8_t *>(prov_alloc(b->env, cap));
    if (b->buf == nullptr) return PROV_ERR_NOMEM;
    b->capacity = (uint16_t)cap;
  }
  b->block = (uint16_t)block;
  b->absorb = absorb;
  b->transform = transform;
  b->user = user;
  b->held = 0;
  b->window = 0;
  b->first = 1;
  return PROV_OK;
}

prov_result prov_blkbuf_feed(prov_blkbuf *b, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                             uint32_t *produced, int with_output) {
  if (produced != nullptr) *produced = 0;
  if (b == nullptr) return PROV_ERR_HANDLE;
  // A block size of 0 means no buffering: the input goes straight to the callback, and every such
  // call is marked as both complete and last.
  if (b->block == 0) {
    uint32_t p = 0;
    prov_result r = run_cb(b, in, in_len, out, out_cap, &p, 1, with_output);
    if (produced != nullptr) *produced = p;
    return r;
  }
  if (b->buf == nullptr) return PROV_ERR_HANDLE;
  const uint32_t cap = b->capacity, blk = b->block;
  // Null input is the flush. The callback gets the true held length, which may be a partial block
  // or 0, with zeroes behind it up to the capacity. The held bytes are dropped only on success.
  if (in == nullptr) {
    prov_zero(b->env, b->buf + b->held, cap - b->held);
    uint32_t p = 0;
    prov_result r = run_cb(b, b->buf, b->held, out, out_cap, &p, 1, with_output);
    if (r == PROV_OK) b->held = 0;
    if (produced != nullptr) *produced = p;
    return r;
  }
  if (prov_wraps(in, in_len)) return PROV_ERR_WRAP;
  if (in_len == 0) return PROV_OK;

  uint32_t total = 0;
  // Accounts one callback's output and moves the output window past it.
  auto advance = [&](uint32_t p) -> prov_result {
    if (!with_output) return PROV_OK;
    if (out_cap < p) return PROV_ERR_PARAM;
    if (out != nullptr && prov_wraps(out, p)) return PROV_ERR_WRAP;
    if (out != nullptr) out += p;
    out_cap -= p;
    total += p;
    return PROV_OK;
  };

  if (b->held > 0) {
    uint32_t n = cap - b->held < in_len ? cap - b->held : in_len;
    prov_copy(b->env, b->buf + b->held, n, in, n);
    b->held = (uint16_t)(b->held + n);
    in += n;
    in_len -= n;
    // A buffer that is exactly full stays held, since these bytes may be the end of the message
    // and must then go out with last set.
    if (in_len == 0) return PROV_OK;
    // Releases no more blocks than the remaining input can replace. With a capacity of 32, blocks
    // of 16 and 5 bytes left, m is 16: one block goes out, the other moves to the front, and 16 +
    // 5 = 21 bytes end up held.
    uint32_t m = round_up(in_len, blk) < cap ? round_up(in_len, blk) : cap;
    uint32_t p = 0;
    prov_result r = run_cb(b, b->buf, m, out, out_cap, &p, 0, with_output);
    if (r != PROV_OK) return r;
    if ((r = advance(p)) != PROV_OK) return r;
    prov_move(b->env, b->buf, cap, b->buf + m, cap - m);
    b->held = (uint16_t)(cap - m);
  }
  if (in_len > (uint32_t)(cap - b->held)) {
    // Held is 0 here, because a partly drained buffer has room for the rest. Whole blocks go
    // directly from the caller's input, and the tail stays back: 40 bytes with a capacity and
    // block of 16 give 48 - 16 = 32 direct and 8 held.
    uint32_t direct = round_up(in_len, blk) - cap;
    if (direct > 0) {
      uint32_t p = 0;
      prov_result r = run_cb(b, in, direct, out, out_cap, &p, 0, with_output);
      if (r != PROV_OK) return r;
      if ((r = advance(p)) != PROV_OK) return r;
      in += direct;
      in_len -= direct;
    }
  }
  prov_copy(b->env, b->buf + b->held, in_len, in, in_len);
  b->held = (uint16_t)(b->held + in_len);
  if (produced != nullptr) *produced = total;
  return PROV_OK;
}

prov_result prov_blkbuf_transform(prov_blkbuf *b, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                                  uint32_t *produced) {
  return prov_blkbuf_feed(b, in, in_len, out, out_cap, produced, 1);
}

// Fills the free tail of the buffer ahead of the flush. An empty buffer is left alone, so no block
// consisting purely of padding is created.
prov_result prov_blkbuf_pad(prov_blkbuf *b, uint32_t type) {
  if (b == nullptr || b->buf == nullptr) return PROV_ERR_HANDLE;
  if (type == 0 || b->held == 0) return PROV_OK;
  uint32_t free_bytes = (uint32_t)(b->capacity - b->held);
  uint8_t *tail = b->buf + b->held;
  switch (type) {
  case 1:
    prov_zero(b->env, tail, free_bytes);
    break;
  case 3:
    // Every padding byte carries the padding length: 13 bytes held of 16 leave three bytes of
    // value 3.
    prov_fill(b->env, tail, (uint8_t)free_bytes, free_bytes);
    break;
  case 2:
    if (prov_random(b->env, tail, free_bytes) < free_bytes) return PROV_ERR_RANDOM_SHORT;
    break;
  default:
    return PROV_ERR_PAD_TYPE;
  }
  b->held = b->block;
  return PROV_OK;
}

uint32_t prov_blkbuf_held(const prov_blkbuf *b) { return b == nullptr ? 0 : b->held; }

// Keeps the block size, callbacks and user pointer, so the buffer can take a new message without
// another setup.
prov_result prov_blkbuf_reset(prov_blkbuf *b) {
  if (b == nullptr) return PROV_ERR_PARAM;
  prov_zero(b->env, b->buf, b->capacity);
  b->held = 0;
  b->first = 1;
  return PROV_OK;
}

void prov_blkbuf_free(prov_blkbuf *b) {
  if (b == nullptr) return;
  // The reset zeroes the data first, because prov_free is not given a length to wipe.
  prov_blkbuf_reset(b);
  prov_env *env = b->env;
  prov_free(env, b->buf);
  prov_wipe_free(env, b, sizeof *b);
}

prov_result prov_blkbuf_clone(prov_blkbuf **dst, const prov_blkbuf *src, void *owner) {
  if (src == nullptr) return PROV_ERR_HANDLE;
  prov_blkbuf *b = static_cast<prov_blkbuf *>(prov_alloc(src->env, sizeof(prov_blkbuf)));
  if (b == nullptr) return PROV_ERR_NOMEM;
  *b = *src;
  // Callbacks receive the user pointer, so the clone has to name its new owner or it would drive
  // the source object's state.
  b->user = owner;
  b->buf = nullptr;
  if (src->buf != nullptr) {
    b->buf = static_cast<uint8_t *>(prov_dup(src->env, src->buf, src->capacity));
    if (b->buf == nullptr) {
      prov_wipe_free(src->env, b, sizeof *b);
      return PROV_ERR_NOMEM;
    }
  }
  *dst = b;
  return PROV_OK;
}
