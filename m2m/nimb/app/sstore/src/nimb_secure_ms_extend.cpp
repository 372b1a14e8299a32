// Crypto operations on buffers that live in the secure world: data and the
// content of stored items go in (an encrypted item is decrypted there, never
// here), are transformed, searched and stored back into an item or read
// out. Each operation is one extended command.
#include "secure_ms_internal.h"

namespace {

enum tag : uint16_t {
  T_IV_OR_RECORD = 2,
  T_LENGTH = 3,
  T_SRC_ID = 4,
  T_DST_ID = 5,
  T_SRC_OFF = 6,
  T_DST_OFF = 7,
  T_NEW_SIZE = 10,
  T_DATA = 11,
  T_AUX_DATA = 12,
  T_ENC_RECORD = 13,
  T_DIGEST = 14,
  T_FINISH = 15,
  T_DIRECTION = 16,
  T_XOR = 17,
  T_ROTATE = 18,
  T_HEADER = 19,
  T_READ_ID = 20,
  T_FREE_ID = 21,
  T_IMPORT = 22,
  T_FIND = 23,
};

void set_error(uint32_t e) { g_secure_ms.last_error = e; }

// A command under construction: its items are sized first, then written.
struct ext_cmd {
  uint8_t *payload = nullptr;
  uint8_t *at = nullptr;
  bool begin(const nimb_crypto_ctx *first, const nimb_crypto_ctx *second, uint32_t items, uint32_t capacity) {
    at = tee_cmd_ctx_records(first, second, items, capacity, &payload);
    return at != nullptr;
  }
  ext_cmd &item(uint16_t t, uint16_t n, const void *v) {
    at = tee_bfr_put_item(at, t, n, v);
    return *this;
  }
  ext_cmd &u8(uint16_t t, uint8_t v) { return item(t, 1, &v); }
  ext_cmd &u32(uint16_t t, uint32_t v) { return item(t, 4, &v); }
  int32_t send(void *out, uint32_t *status, uint32_t *got = nullptr) {
    return tee_send_reply(payload, out, status, got);
  }
};

bool fits(const nimb_secure_ms_crypto_ctx *c, uint32_t off, uint32_t n) { return off <= c->size && n <= c->size - off; }

uint32_t finish(int32_t r, uint32_t tee_err, const char *name) {
  if (r != 1 || tee_err != 0) crypto_trace_tza_fail(static_cast<int32_t>(tee_err), r, name);
  return r == 1 && tee_err == 0 ? 1 : 0;
}

uint32_t add_to_tee_bfr(uint16_t t, nimb_secure_ms_item *h, const void *data, uint32_t length,
                        nimb_secure_ms_crypto_ctx *ctx, uint32_t offset) {
  if (!ctx) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!data) {
    ctx->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return 0;
  }
  const uint32_t span = h && h->pRecord ? h->pRecord->len() : length;
  if (!fits(ctx, offset, span) || length > 0xFFFF) {
    ctx->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  ext_cmd c;
  if (!c.begin(h ? h->key : nullptr, nullptr, tee_item_size(1) + tee_item_size(4) + tee_item_size(length), 0)) {
    ctx->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  c.u8(T_DST_ID, ctx->buffer_id).u32(T_DST_OFF, offset).item(t, static_cast<uint16_t>(length), data);
  uint32_t tee_err = 0;
  int32_t r = c.send(nullptr, &tee_err);
  ctx->error = tee_err;
  return finish(r, tee_err, "add_to_tee_bfr");
}

// Source and destination ranges, the common items of md, the ciphers and xor.
bool two_ranges(nimb_secure_ms_crypto_ctx *src, uint32_t soff, uint32_t n, nimb_secure_ms_crypto_ctx *dst,
                uint32_t doff, uint32_t dst_n) {
  if (fits(src, soff, n) && fits(dst, doff, dst_n)) return true;
  src->error = dst->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
  return false;
}

uint32_t perform_encdec(uint8_t direction, nimb_secure_ms_crypto_ctx *src, uint32_t soff, uint32_t n,
                        nimb_crypto_ctx *key, const uint8_t *iv, nimb_secure_ms_crypto_ctx *dst, uint32_t doff) {
  const uint32_t algo = nimb_crypto_get_algo(key);
  if (!src || !dst || !key) {
    secure_ms_trace("perform_encdec NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM");
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!two_ranges(src, soff, n, dst, doff, n)) {
    secure_ms_trace("perform_encdec NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE");
    return 0;
  }
  uint16_t iv_len = 0;
  if (iv) {
    iv_len = algo == NIMB_CRYPTO_ALGO_AES ? 16 : algo == NIMB_CRYPTO_ALGO_DES ? 8 : 0;
    if (!iv_len) {
      src->error = dst->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
      return 0;
    }
  }
  ext_cmd c;
  if (!c.begin(nullptr, key, 2 * tee_item_size(1) + 3 * tee_item_size(4) + tee_item_size(iv_len) + tee_item_size(1), 0)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.u8(T_SRC_ID, src->buffer_id).u32(T_SRC_OFF, soff).u8(T_DST_ID, dst->buffer_id).u32(T_DST_OFF, doff);
  if (iv) c.item(T_IV_OR_RECORD, iv_len, iv);
  c.u32(T_LENGTH, n).u8(T_DIRECTION, direction);
  uint32_t tee_err = 0;
  int32_t r = c.send(nullptr, &tee_err);
  src->error = dst->error = tee_err;
  return finish(r, tee_err, direction ? "nimb_secure_ms_crypto_encrypt" : "nimb_secure_ms_crypto_decrypt");
}

}  // namespace

extern "C" uint32_t nimb_secure_ms_crypto_alloc(uint16_t size, nimb_secure_ms_crypto_ctx **place) {
  if (!place) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  *place = nullptr;
  auto *ctx = static_cast<nimb_secure_ms_crypto_ctx *>(nimb_os_calloc(1, sizeof(nimb_secure_ms_crypto_ctx)));
  ext_cmd c;
  if (!ctx || !c.begin(nullptr, nullptr, tee_item_size(2), 1)) {
    nimb_os_free(ctx);
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.item(T_NEW_SIZE, 2, &size);
  uint8_t id = 0;
  uint32_t tee_err = 0, got = 0;
  int32_t r = c.send(&id, &tee_err, &got);
  if (r != 1 || tee_err != 0 || got != 1) {
    nimb_os_free(ctx);
    set_error(tee_err ? tee_err : NIMB_SECURE_MS_ERRNO_CRYPTO);
    return finish(r == 1 && got != 1 ? 0 : r, tee_err, "nimb_secure_ms_crypto_alloc");
  }
  ctx->size = size;
  ctx->buffer_id = id;
  *place = ctx;
  return 1;
}

extern "C" uint32_t nimb_secure_ms_crypto_add_data(const void *data, uint32_t length, nimb_secure_ms_crypto_ctx *ctx,
                                                   uint32_t offset) {
  return add_to_tee_bfr(T_DATA, nullptr, data, length, ctx, offset);
}

extern "C" uint32_t nimb_secure_ms_crypto_add_aux_data(const void *data, uint32_t length,
                                                       nimb_secure_ms_crypto_ctx *ctx, uint32_t offset) {
  return add_to_tee_bfr(T_AUX_DATA, nullptr, data, length, ctx, offset);
}

extern "C" uint32_t nimb_secure_ms_crypto_add_file(nimb_secure_ms_item *h, nimb_secure_ms_crypto_ctx *ctx,
                                                   uint32_t offset) {
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return 0;
  }
  secure_ms_record *r = h->pRecord;
  if (!r) {
    h->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return 0;
  }
  // The whole signed record of an encrypted item, for the secure world to
  // check and decrypt itself; a plain item's data as it stands.
  if (r->attr() & SA_ENCRYPTED) return add_to_tee_bfr(T_ENC_RECORD, h, r->img(), r->image_len, ctx, offset);
  return add_to_tee_bfr(T_DATA, h, r->data(), r->len(), ctx, offset);
}

extern "C" uint32_t nimb_secure_ms_crypto_md(uint32_t type, nimb_secure_ms_crypto_ctx *src, uint32_t soff,
                                             uint32_t n, nimb_secure_ms_crypto_ctx *dst, uint32_t doff) {
  if (!src || !dst) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!two_ranges(src, soff, n, dst, doff, 0)) return 0;
  ext_cmd c;
  if (!c.begin(nullptr, nullptr, 2 * tee_item_size(1) + 4 * tee_item_size(4), 0)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.u8(T_SRC_ID, src->buffer_id).u32(T_SRC_OFF, soff).u8(T_DST_ID, dst->buffer_id).u32(T_DST_OFF, doff);
  c.u32(T_LENGTH, n).u32(T_DIGEST, type);
  uint32_t tee_err = 0;
  int32_t r = c.send(nullptr, &tee_err);
  src->error = dst->error = tee_err;
  return finish(r, tee_err, "nimb_secure_ms_crypto_md");
}

extern "C" uint32_t nimb_secure_ms_crypto_final(nimb_crypto_ctx *key, nimb_secure_ms_crypto_ctx *ctx,
                                                uint32_t offset) {
  if (!ctx) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!key) {
    ctx->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return 0;
  }
  ext_cmd c;
  if (!c.begin(nullptr, key, 2 * tee_item_size(1) + tee_item_size(4), 0)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.u8(T_DST_ID, ctx->buffer_id).u32(T_DST_OFF, offset).u8(T_FINISH, 0);
  uint32_t tee_err = 0;
  int32_t r = c.send(nullptr, &tee_err);
  ctx->error = tee_err;
  return finish(r, tee_err, "nimb_secure_ms_crypto_final");
}

extern "C" uint32_t nimb_secure_ms_crypto_encrypt(nimb_secure_ms_crypto_ctx *src, uint32_t soff, uint32_t n,
                                                  nimb_crypto_ctx *key, const uint8_t *iv,
                                                  nimb_secure_ms_crypto_ctx *dst, uint32_t doff) {
  return perform_encdec(1, src, soff, n, key, iv, dst, doff);
}

extern "C" uint32_t nimb_secure_ms_crypto_decrypt(nimb_secure_ms_crypto_ctx *src, uint32_t soff, uint32_t n,
                                                  nimb_crypto_ctx *key, const uint8_t *iv,
                                                  nimb_secure_ms_crypto_ctx *dst, uint32_t doff) {
  return perform_encdec(0, src, soff, n, key, iv, dst, doff);
}

extern "C" uint32_t nimb_secure_ms_crypto_xor(nimb_secure_ms_crypto_ctx *src, uint32_t soff, uint32_t n,
                                              nimb_secure_ms_crypto_ctx *dst, uint32_t doff) {
  if (!src || !dst) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!two_ranges(src, soff, n, dst, doff, n)) return 0;
  ext_cmd c;
  if (!c.begin(nullptr, nullptr, 2 * tee_item_size(1) + 3 * tee_item_size(4), 0)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.u8(T_SRC_ID, src->buffer_id).u32(T_SRC_OFF, soff).u8(T_DST_ID, dst->buffer_id).u32(T_DST_OFF, doff).u32(T_XOR, n);
  uint32_t tee_err = 0;
  int32_t r = c.send(nullptr, &tee_err);
  src->error = dst->error = tee_err;
  return finish(r, tee_err, "nimb_secure_ms_crypto_xor");
}

extern "C" uint32_t nimb_secure_ms_crypto_rotate(nimb_secure_ms_crypto_ctx *ctx, uint32_t amount) {
  if (!ctx) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  ext_cmd c;
  if (!c.begin(nullptr, nullptr, tee_item_size(1) + tee_item_size(4), 0)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.u8(T_DST_ID, ctx->buffer_id).u32(T_ROTATE, amount);
  uint32_t tee_err = 0;
  int32_t r = c.send(nullptr, &tee_err);
  ctx->error = tee_err;
  return finish(r, tee_err, "nimb_secure_ms_crypto_rotate");
}

extern "C" uint32_t nimb_secure_ms_crypto_write(nimb_secure_ms_crypto_ctx *ctx, uint32_t offset, uint32_t length,
                                                nimb_secure_ms_item *h) {
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return 0;
  }
  if (!ctx) {
    h->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return 0;
  }
  if (!fits(ctx, offset, length)) {
    set_error(NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE);
    return 0;
  }
  if (!secure_ms_create_record(h, length)) return 0;
  secure_ms_record *r = h->pRecord;
  const uint16_t header[4] = {0, r->id(), r->attr(), r->len()};
  ext_cmd c;
  if (!c.begin(h->key, nullptr, tee_item_size(1) + tee_item_size(4) + tee_item_size(8), r->image_len)) {
    h->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  c.u8(T_SRC_ID, ctx->buffer_id).u32(T_SRC_OFF, offset).item(T_HEADER, 8, header);
  auto *reply = static_cast<uint8_t *>(nimb_os_malloc(r->image_len));
  uint32_t tee_err = 0, got = 0;
  int32_t res = reply ? c.send(reply, &tee_err, &got) : (c.send(nullptr, &tee_err), 0);
  // Only a whole record that is the item's own replaces its image.
  const bool whole = res == 1 && tee_err == 0 && got == r->image_len && memcmp(reply + 32, header, 8) == 0;
  if (whole) {
    memcpy(r->img(), reply, r->image_len);
    h->modified = 1;
  }
  nimb_os_free(reply);
  h->error = ctx->error = whole ? 0 : (tee_err ? tee_err : NIMB_SECURE_MS_ERRNO_CRYPTO);
  return finish(whole ? 1 : 0, tee_err, "nimb_secure_ms_crypto_write");
}

extern "C" uint32_t nimb_secure_ms_crypto_read(nimb_secure_ms_crypto_ctx *ctx, uint32_t offset, uint32_t length,
                                               void *buffer, uint32_t *out_length) {
  if (!ctx) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!buffer) {
    if (out_length) *out_length = ctx->size;
    ctx->error = 0;
    return 1;
  }
  if (offset >= ctx->size) {
    ctx->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return 0;
  }
  const uint32_t n = ctx->size - offset < length ? ctx->size - offset : length;
  if (out_length) *out_length = n;
  ext_cmd c;
  if (!c.begin(nullptr, nullptr, (offset ? tee_item_size(4) : 0) + tee_item_size(1), n)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  if (offset) c.u32(T_SRC_OFF, offset);
  c.u8(T_READ_ID, ctx->buffer_id);
  uint32_t tee_err = 0;
  int32_t r = c.send(buffer, &tee_err);
  ctx->error = tee_err;
  return finish(r, tee_err, "nimb_secure_ms_crypto_read");
}

extern "C" uint32_t nimb_secure_ms_crypto_find(nimb_secure_ms_crypto_ctx *ctx, const char *text, uint32_t *offset) {
  if (!ctx || !text || !offset) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (*offset >= ctx->size) {
    set_error(NIMB_SECURE_MS_ERRNO_CORRUPTED);
    return 0;
  }
  const uint32_t n = static_cast<uint32_t>(strlen(text)) + 1;
  if (ctx->size < *offset + n || n > 0xFFFF) {
    *offset = 0;
    return 1;
  }
  ext_cmd c;
  if (!c.begin(nullptr, nullptr, tee_item_size(1) + tee_item_size(4) + tee_item_size(n), 4)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.u8(T_SRC_ID, ctx->buffer_id).u32(T_SRC_OFF, *offset).item(T_FIND, static_cast<uint16_t>(n), text);
  uint32_t tee_err = 0, got = 0, at = 0;
  int32_t r = c.send(&at, &tee_err, &got);
  if (r == 1 && tee_err == 0 && got == 4) *offset = at;
  return finish(r == 1 && got == 4 ? 1 : 0, tee_err, "nimb_secure_ms_crypto_find");
}

extern "C" uint32_t nimb_secure_ms_crypto_free(nimb_secure_ms_crypto_ctx *ctx) {
  if (!ctx) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  ext_cmd c;
  if (!c.begin(nullptr, nullptr, tee_item_size(1), 0)) {
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    return 0;
  }
  c.u8(T_FREE_ID, ctx->buffer_id);
  uint32_t tee_err = 0;
  int32_t r = c.send(nullptr, &tee_err);
  if (tee_err == 0 && r == 1) nimb_os_free(ctx);
  return finish(r, tee_err, "nimb_secure_ms_crypto_free");
}

extern "C" uint32_t nimb_secure_ms_crypto_import(nimb_secure_ms_item *h, nimb_crypto_ctx *key, uint32_t param) {
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return 0;
  }
  if (!key || !h->pRecord) {
    h->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return 0;
  }
  secure_ms_record *r = h->pRecord;
  ext_cmd c;
  if (!c.begin(h->key, key, tee_item_size(r->image_len) + tee_item_size(4), 0)) {
    h->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  c.item(T_IV_OR_RECORD, static_cast<uint16_t>(r->image_len), r->img()).u32(T_IMPORT, param);
  uint32_t tee_err = 0;
  int32_t res = c.send(nullptr, &tee_err);
  h->error = res == 1 && tee_err == 0 ? 0 : tee_err;
  return finish(res, tee_err, "nimb_secure_ms_crypto_import");
}

extern "C" uint32_t nimb_secure_ms_crypto_errno(nimb_secure_ms_crypto_ctx *ctx) {
  return ctx ? ctx->error : nimb_secure_ms_errno(nullptr);
}
