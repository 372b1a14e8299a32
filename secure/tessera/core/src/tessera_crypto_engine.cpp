// Client of the kernel's crypto engine: random bytes, cipher, hash and HMAC
// contexts, the combined hash-and-cipher call and the one-shot CMAC. Each
// context is the engine's service object; engine results collapse to -1.
#include <cstring>

#include "tessera_kcall.h"

// Holds one reference to the engine's object, taken by engine_open and given up by engine_free.
// Cipher, hash and HMAC contexts all pass through the same helpers.
struct koru_engine_ctx {
  Object o;
};
// Two 4-byte words, so this builds only where pointers are 32 bits wide.
static_assert(sizeof(koru_engine_ctx) == 8);

namespace {

// Counts are input buffers, output buffers, input objects, output objects. The argument array must
// be laid out in that same order.
constexpr ObjectCounts C(uint32_t bi, uint32_t bo, uint32_t oi = 0, uint32_t oo = 0) {
  return ObjectCounts_pack(bi, bo, oi, oo);
}

// Algorithms 0 to 2 map to consecutive ids from the base. Others give 0, which engine_open passes
// on to koru_open like any other id.
uint32_t cipher_service(uint32_t alg) { return alg <= 2 ? KORU_SVC_CIPHER_BASE + alg : 0; }

uint32_t hash_service(uint32_t alg) {
  // Indexed by algorithm minus one, so 2 gives SHA-256. SHA-224 comes last, as number 5, and not
  // in order of size.
  static constexpr uint32_t ids[] = {KORU_SVC_HASH_SHA1, KORU_SVC_HASH_SHA256, KORU_SVC_HASH_SHA384,
                                     KORU_SVC_HASH_SHA512, KORU_SVC_HASH_SHA224};
  return (alg >= 1 && alg <= 5) ? ids[alg - 1] : 0;
}

uint32_t hmac_service(uint32_t alg) {
  // Same numbering as the hashes, but with four entries, so algorithm 5 has no HMAC service.
  static constexpr uint32_t ids[] = {KORU_SVC_HMAC_SHA1, KORU_SVC_HMAC_SHA256, KORU_SVC_HMAC_SHA384,
                                     KORU_SVC_HMAC_SHA512};
  return (alg >= 1 && alg <= 4) ? ids[alg - 1] : 0;
}

uint32_t hmac_length(uint32_t alg) {
  // Must stay in step with the ids in hmac_service, since koru_hmac uses this as the size of the
  // caller's MAC buffer.
  static constexpr uint32_t len[] = {20, 32, 48, 64};
  return (alg >= 1 && alg <= 4) ? len[alg - 1] : 0;
}

// Allocates the context and opens its engine object; *out holds nothing on failure.
bool engine_open(uint32_t service, koru_engine_ctx **out) {
  auto *ctx = static_cast<koru_engine_ctx *>(koru_malloc(sizeof(koru_engine_ctx)));
  if (!ctx) return false;
  *out = ctx;
  Object o{nullptr, 0};
  // Success needs both an OK status and a usable object. An object that arrives along with an
  // error is released, so no reference is lost.
  if (koru_open(service, &o) != Object_OK || o.invoke == nullptr) {
    if (o.invoke) Object_release(o);
    koru_free(ctx);
    *out = nullptr;
    return false;
  }
  // From here the context owns the reference, and the caller must end it with the matching free
  // function.
  ctx->o = o;
  return true;
}

// null_result lets each family keep its own code for a null context: -1 for cipher and HMAC, 1 for
// hash.
int32_t engine_free(koru_engine_ctx *ctx, int32_t null_result) {
  if (ctx == nullptr) return null_result;
  if (ctx->o.invoke) Object_release(ctx->o);
  ctx->o = Object{nullptr, 0};
  koru_free(ctx);
  return 0;
}

int32_t engine_call(koru_engine_ctx *ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  // Functions that do not check the context themselves, such as the resets and the HMAC calls,
  // rely on this test for null.
  if (ctx == nullptr || ctx->o.invoke == nullptr) return -1;
  return Object_invoke(ctx->o, op, args, counts) == Object_OK ? 0 : -1;
}

// Integer parameters travel as {parameter, value}; a 64-bit value must fit in 32 bits.
bool integer_value(const void *value, uint32_t size, uint32_t *out) {
  if (value == nullptr) return false;
  if (size == 4) {
    // Copied bytewise because value may not be aligned for a 32-bit read.
    std::memcpy(out, value, 4);
    return true;
  }
  if (size == 8) {
    uint64_t v;
    std::memcpy(&v, value, 8);
    // Refused rather than cut off: 0x100000000 would otherwise arrive as 0. Sizes other than 4 and
    // 8 fail as well.
    if (v >> 32) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

// Parameters not named here travel as byte strings in a buffer of their own.
bool cipher_integer_param(uint32_t p) { return p == 2 || p == 3 || (p >= 6 && p <= 9); }

// An integer goes out as one 8-byte buffer holding the pair, a byte string as two buffers, number
// and value. Each form has its own operation number, which the caller supplies.
int32_t set_param(koru_engine_ctx *ctx, bool integer, uint32_t int_op, uint32_t bytes_op, uint32_t param,
                  const void *value, uint32_t size) {
  if (integer) {
    uint32_t pair[2] = {param, 0};
    // A bad integer stops here, before the engine is called, so its state does not change.
    if (!integer_value(value, size, &pair[1])) return -1;
    ObjectArg a[1] = {tessera_buf(pair, 8)};
    return engine_call(ctx, int_op, a, C(1, 0));
  }
  ObjectArg a[2] = {tessera_buf(&param, 4), tessera_buf(value, size)};
  return engine_call(ctx, bytes_op, a, C(2, 0));
}

// out_len is the room on entry and the size the engine reports on return. On failure it keeps the
// caller's value.
int32_t crypt(koru_cipher_ctx *ctx, uint32_t op, const void *in, uint32_t in_len, void *out, uint32_t *out_len) {
  if (ctx == nullptr || out_len == nullptr) return -1;
  ObjectArg a[2] = {tessera_buf(in, in_len), tessera_buf(out, *out_len)};
  if (engine_call(ctx, op, a, C(1, 1)) != 0) return -1;
  *out_len = a[1].b.size;
  return 0;
}

int32_t hashcipher(uint32_t op, koru_hash_ctx *hctx, koru_cipher_ctx *cctx, const void *in, uint32_t in_len,
                   void *out, uint32_t out_len, void *digest, uint32_t digest_len) {
  // A null context gives 1 but a failed engine call gives -1, so callers should test for non-zero.
  if (hctx == nullptr || cctx == nullptr) return 1;
  ObjectArg a[4] = {tessera_buf(in, in_len), tessera_buf(out, out_len), tessera_buf(digest, digest_len), {}};
  // The call is made on the cipher object and the hash object goes along as an input. The hash
  // context keeps its reference and is still freed by its owner.
  a[3].o = hctx->o;
  return engine_call(cctx, op, a, C(1, 2, 1));
}

}  // namespace

extern "C" {

// Returns a byte count, not a status, so 0 means failure and a caller should compare the result
// with len.
uint32_t koru_prng_getdata(void *buf, uint32_t len) {
  ObjectArg a[1] = {tessera_buf(buf, len)};
  kcall_result r = tessera_kcall(kcall_open::plain, KORU_SVC_RANDOM, 0, a, C(0, 1));
  if (!r.opened || r.result != 0) return 0;
  // Caps the reported size at the request: for len 32 a reply of 40 counts as 32, and one of 20 is
  // returned as 20.
  return a[0].b.size < len ? a[0].b.size : len;
}

int32_t koru_cipher_init(uint32_t algorithm, koru_cipher_ctx **ctx) {
  if (ctx == nullptr) return -1;
  return engine_open(cipher_service(algorithm), ctx) ? 0 : -1;
}

int32_t koru_cipher_free_ctx(koru_cipher_ctx *ctx) { return engine_free(ctx, -1); }

int32_t koru_cipher_set_param(koru_cipher_ctx *ctx, uint32_t param, const void *value, uint32_t size) {
  if (ctx == nullptr) return -1;
  // Operations 0 and 2 set an integer and a byte string; koru_cipher_get_param reads them back
  // with 1 and 3.
  return set_param(ctx, cipher_integer_param(param), 0, 2, param, value, size);
}

int32_t koru_cipher_get_param(koru_cipher_ctx *ctx, uint32_t param, void *out, uint32_t *length) {
  if (ctx == nullptr || out == nullptr || length == nullptr) return -1;
  if (cipher_integer_param(param)) {
    // An integer needs 4 bytes of room. It is read into a local first, so out is not written when
    // the call fails.
    if (*length < 4) return -1;
    uint32_t v = 0;
    ObjectArg a[2] = {tessera_buf(&param, 4), tessera_buf(&v, 4)};
    if (engine_call(ctx, 1, a, C(1, 1)) != 0) return -1;
    std::memcpy(out, &v, 4);
    *length = 4;
    return 0;
  }
  // Byte strings are read straight into the caller's buffer, and length then becomes the size the
  // engine reports.
  ObjectArg a[2] = {tessera_buf(&param, 4), tessera_buf(out, *length)};
  if (engine_call(ctx, 3, a, C(1, 1)) != 0) return -1;
  *length = a[1].b.size;
  return 0;
}

int32_t koru_cipher_encrypt(koru_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out, uint32_t *out_len) {
  return crypt(ctx, 4, in, in_len, out, out_len);
}

int32_t koru_cipher_decrypt(koru_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out, uint32_t *out_len) {
  return crypt(ctx, 5, in, in_len, out, out_len);
}

// A null context ends as -1 inside engine_call.
int32_t koru_cipher_reset(koru_cipher_ctx *ctx) { return engine_call(ctx, 6, nullptr, 0); }

int32_t koru_hash_init(uint32_t algorithm, koru_hash_ctx **ctx) {
  if (ctx == nullptr) return 1;
  // The hash functions report bad arguments and failed opens as 1, while a failed engine call in
  // update or final gives -1.
  return engine_open(hash_service(algorithm), ctx) ? 0 : 1;
}

int32_t koru_hash_free_ctx(koru_hash_ctx *ctx) { return engine_free(ctx, 1); }

int32_t koru_hash_update(koru_hash_ctx *ctx, const void *data, uint32_t len) {
  if (ctx == nullptr) return 1;
  ObjectArg a[1] = {tessera_buf(data, len)};
  return engine_call(ctx, 0, a, C(1, 0));
}

int32_t koru_hash_final(koru_hash_ctx *ctx, void *digest, uint32_t len) {
  if (ctx == nullptr) return 1;
  ObjectArg a[1] = {tessera_buf(digest, len)};
  return engine_call(ctx, 1, a, C(0, 1));
}

int32_t koru_hash_set_param(koru_hash_ctx *ctx, uint32_t param, const void *value, uint32_t size) {
  if (ctx == nullptr) return 1;
  bool integer = param == 0 || param == 2;
  if (integer) {
    uint32_t v;
    // Checked here first so that a bad integer returns 1; set_param would turn the same fault into
    // -1.
    if (!integer_value(value, size, &v)) return 1;
  }
  return set_param(ctx, integer, 2, 3, param, value, size);
}

int32_t koru_hash_reset(koru_hash_ctx *ctx) { return engine_call(ctx, 6, nullptr, 0); }

int32_t koru_hash(uint32_t algorithm, const void *data, uint32_t len, void *digest, uint32_t digest_len) {
  koru_hash_ctx *ctx = nullptr;
  if (koru_hash_init(algorithm, &ctx) != 0) return 1;
  int32_t r = koru_hash_update(ctx, data, len);
  // Final runs only after a good update, but the context is freed either way, and both failure
  // codes are folded into 1.
  if (r == 0) r = koru_hash_final(ctx, digest, digest_len);
  koru_hash_free_ctx(ctx);
  return r == 0 ? 0 : 1;
}

int32_t koru_hashcipher_encrypt(koru_hash_ctx *hctx, koru_cipher_ctx *cctx, const void *in, uint32_t in_len,
                                void *out, uint32_t out_len, void *digest, uint32_t digest_len) {
  // Operations 4 and 5 are the numbers that plain encrypt and decrypt use; the hash object and
  // digest buffer make the difference.
  return hashcipher(4, hctx, cctx, in, in_len, out, out_len, digest, digest_len);
}

int32_t koru_hashcipher_decrypt(koru_hash_ctx *hctx, koru_cipher_ctx *cctx, const void *in, uint32_t in_len,
                                void *out, uint32_t out_len, void *digest, uint32_t digest_len) {
  return hashcipher(5, hctx, cctx, in, in_len, out, out_len, digest, digest_len);
}

int32_t koru_hmac_init(uint32_t algorithm, koru_hmac_ctx **ctx) {
  if (ctx == nullptr) return -1;
  return engine_open(hmac_service(algorithm), ctx) ? 0 : -1;
}

int32_t koru_hmac_free_ctx(koru_hmac_ctx *ctx) { return engine_free(ctx, -1); }

int32_t koru_hmac_update(koru_hmac_ctx *ctx, const void *data, uint32_t len) {
  ObjectArg a[1] = {tessera_buf(data, len)};
  return engine_call(ctx, 0, a, C(1, 0));
}

int32_t koru_hmac_final(koru_hmac_ctx *ctx, void *mac, uint32_t len) {
  ObjectArg a[1] = {tessera_buf(mac, len)};
  return engine_call(ctx, 1, a, C(0, 1));
}

int32_t koru_hmac_set_param(koru_hmac_ctx *ctx, uint32_t param, const void *value, uint32_t size) {
  // Unlike the cipher and hash versions, this sends each parameter as a byte string, with no
  // integer form.
  ObjectArg a[2] = {tessera_buf(&param, 4), tessera_buf(value, size)};
  return engine_call(ctx, 2, a, C(2, 0));
}

int32_t koru_hmac(uint32_t algorithm, const void *data, uint32_t len, const void *key, uint32_t key_len, void *mac) {
  koru_hmac_ctx *ctx = nullptr;
  if (koru_hmac_init(algorithm, &ctx) != 0) return -1;
  // The key goes in as parameter 1 and has to be set before any data.
  int32_t r = koru_hmac_set_param(ctx, 1, key, key_len);
  if (r == 0) r = koru_hmac_update(ctx, data, len);
  // There is no length argument, so mac must have room for the whole result, for example 32 bytes
  // for algorithm 2.
  if (r == 0) r = koru_hmac_final(ctx, mac, hmac_length(algorithm));
  koru_hmac_free_ctx(ctx);
  return r == 0 ? 0 : -1;
}

int32_t koru_cmac(uint32_t algorithm, const void *a0, uint32_t a_len, const void *b0, uint32_t b_len, void *mac,
                  uint32_t mac_len) {
  // Algorithms other than 1 and 2 are sent as 99 instead of being refused here, so the outcome is
  // left to the service.
  uint32_t alg = (algorithm == 1 || algorithm == 2) ? algorithm : 99;
  ObjectArg a[4] = {tessera_buf(&alg, 4), tessera_buf(a0, a_len), tessera_buf(b0, b_len), tessera_buf(mac, mac_len)};
  // Goes through the singleton form of the call and needs no context. The result counts only if
  // the service was opened as well.
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_CRYPTO, 0, a, C(3, 1));
  return (r.opened && r.result == 0) ? 0 : -1;
}

}  // extern "C"
