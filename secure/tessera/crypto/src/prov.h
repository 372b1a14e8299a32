// The crypto provider object model: five kinds of object (HASH, CPHR, MAC,
// XKDF, PKEY) named by mangled handles, bound to an algorithm through a
// registry of binding functions, with all memory work going through prov_env.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uint32_t prov_handle;
typedef uint32_t prov_result;

enum : prov_result {
  PROV_OK = 0,
  PROV_ERR_PARAM = 2,
  PROV_ERR_UNSUPPORTED = 5,
  PROV_ERR_HANDLE = 6,
  PROV_ERR_NOMEM = 7,
  PROV_ERR_SHORT_OUTPUT = 9,
  PROV_ERR_NO_STATE = 10,
  PROV_ERR_WRAP = 11,
  PROV_ERR_GATE = 13,
  PROV_ERR_KEY_NO_BUFFER = 0x500001,
  PROV_ERR_KEY_LENGTH = 0x500002,
  PROV_ERR_IV_NO_BUFFER = 0x500003,
  PROV_ERR_IV_LENGTH = 0x500004,
  PROV_ERR_PAD_TYPE = 0x500005,
  PROV_ERR_OUT_CAPACITY = 0x500006,
  PROV_ERR_NOT_BLOCKS = 0x500007,
  PROV_ERR_KEY_NOT_READY = 0x500008,
  PROV_ERR_IV_NOT_SET = 0x500009,
  PROV_ERR_RANDOM_SHORT = 0x500017,
};

enum : uint32_t {
  PROV_TAG_HASH = 0x48415348,
  PROV_TAG_CPHR = 0x43504852,
  PROV_TAG_MAC = 0x004D4143,
  PROV_TAG_XKDF = 0x584B4446,
  PROV_TAG_PKEY = 0x504B4559,
};

// The environment: hooks for memory, randomness and the self-test gate. The
// engine, pool and realloc groups of the record are empty in this system and
// left out; a null hook is an absent one.
struct prov_env {
  void *(*alloc)(uint32_t size);
  void (*free)(void *p);
  void (*copy)(void *dst, const void *src, uint32_t n);
  void (*fill)(void *dst, uint8_t value, uint32_t n);
  uint32_t (*compare)(const void *a, const void *b, uint32_t n);
  void (*move)(void *dst, const void *src, uint32_t n);
  uint32_t (*random)(void *buf, uint32_t len);
  uint32_t (*selftest_gate)(uint32_t category);
  uint32_t (*strict_mode)(void);
};

prov_env *prov_default_env(void);
void *prov_alloc(prov_env *env, uint32_t size);
void prov_free(prov_env *env, void *p);
void prov_zero(prov_env *env, void *p, uint32_t n);
void prov_fill(prov_env *env, void *p, uint8_t value, uint32_t n);
int32_t prov_compare(prov_env *env, const void *a, const void *b, uint32_t n);
uint32_t prov_copy(prov_env *env, void *dst, uint32_t dst_len, const void *src, uint32_t src_len);
uint32_t prov_move(prov_env *env, void *dst, uint32_t dst_len, const void *src, uint32_t src_len);
uint32_t prov_random(prov_env *env, void *buf, uint32_t len);
// Zeroes and releases an owned block (null ignored).
void prov_wipe_free(prov_env *env, void *p, uint32_t n);
// Allocates a zeroed copy of n bytes (null on no memory).
void *prov_dup(prov_env *env, const void *src, uint32_t n);

prov_handle prov_mangle(const void *object);
void *prov_unmangle(prov_handle h);
// A pointer plus its length passing the top of the 32-bit address space.
bool prov_wraps(const void *p, uint32_t len);

// ---- block buffer ------------------------------------------------------
typedef prov_result (*prov_absorb_cb)(void *user, const uint8_t *data, uint32_t len, int first, int last);
typedef prov_result (*prov_transform_cb)(void *user, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_cap,
                                         uint32_t *produced, int first, int last);

struct prov_blkbuf {
  prov_env *env;
  uint8_t *buf;
  uint16_t capacity;
  uint16_t block;
  uint16_t held;
  uint8_t first;
  uint8_t window;
  prov_absorb_cb absorb;
  prov_transform_cb transform;
  void *user;
};

prov_blkbuf *prov_blkbuf_new(prov_env *env);
prov_result prov_blkbuf_setup(prov_blkbuf *b, uint32_t block, int two_blocks, prov_absorb_cb absorb,
                              prov_transform_cb transform, void *user);
prov_result prov_blkbuf_feed(prov_blkbuf *b, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                             uint32_t *produced, int with_output);
prov_result prov_blkbuf_transform(prov_blkbuf *b, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                                  uint32_t *produced);
prov_result prov_blkbuf_pad(prov_blkbuf *b, uint32_t type);
uint32_t prov_blkbuf_held(const prov_blkbuf *b);
prov_result prov_blkbuf_reset(prov_blkbuf *b);
void prov_blkbuf_free(prov_blkbuf *b);
prov_result prov_blkbuf_clone(prov_blkbuf **dst, const prov_blkbuf *src, void *owner);

// ---- HASH ----------------------------------------------------------------
struct prov_hash {
  uint32_t tag;
  prov_env *env;
  uint32_t alg;
  uint32_t kind;
  uint32_t digest_size;
  uint32_t block_size;
  uint32_t flags;
  void *state;
  uint32_t state_size;
  prov_result (*bind)(prov_hash *h);
  prov_result (*ctrl)(prov_hash *h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
  prov_result (*update)(prov_hash *h, const uint8_t *data, uint32_t len);
  prov_result (*final)(prov_hash *h, uint8_t *out, uint32_t len);
  prov_result (*cleanup)(prov_hash *h);
  prov_result (*reset)(prov_hash *h);
  prov_result (*copy)(prov_hash *dst, const prov_hash *src);
};

enum : uint32_t {
  PROV_HASH_SHA1 = 0,
  PROV_HASH_SHA224 = 1,
  PROV_HASH_SHA256 = 2,
  PROV_HASH_SHA384 = 3,
  PROV_HASH_SHA512 = 4,
  PROV_HASH_MD5 = 9,
  PROV_HASH_SM3 = 10,
  PROV_HASH_NONE = 11,
};

enum : uint32_t {
  PROV_HASH_CMD_DIGEST_SIZE = 3,
  PROV_HASH_CMD_BLOCK_SIZE = 6,
  PROV_HASH_CMD_ALG = 9,
  PROV_HASH_CMD_COPY = 10,
};

prov_handle prov_hash_new(prov_env *env);
prov_result prov_hash_init(prov_handle h, uint32_t alg, uint32_t kind);
prov_result prov_hash_update(prov_handle h, const void *data, uint32_t len);
prov_result prov_hash_final(prov_handle h, void *out, uint32_t len);
prov_result prov_hash_reset(prov_handle h);
prov_result prov_hash_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
prov_result prov_hash_free(prov_handle h);

// ---- CPHR ----------------------------------------------------------------
struct prov_cphr {
  uint32_t tag;
  prov_env *env;
  uint32_t alg;
  uint32_t mode;
  uint32_t kind;
  uint32_t padding;
  uint8_t key[32];
  uint32_t key_len;
  uint8_t iv[16];
  prov_blkbuf *blk;
  void *mode_rec;
  uint32_t mode_rec_size;
  uint32_t flags;
  // Counts key changes, so that a mode that keeps an expanded key schedule
  // across messages knows when it went stale.
  uint32_t key_gen;
  int (*needs_padding)(prov_cphr *c);
  prov_result (*bind)(prov_cphr *c);
  prov_result (*cleanup)(prov_cphr *c);
  prov_result (*reset)(prov_cphr *c);
  prov_result (*ctrl)(prov_cphr *c, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
  prov_result (*copy)(prov_cphr *dst, const prov_cphr *src);
  prov_result (*update)(prov_cphr *c, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                        uint32_t *produced);
  prov_result (*final)(prov_cphr *c, uint8_t *out, uint32_t out_cap, uint32_t *produced);
  prov_result (*update_aad)(prov_cphr *c, const uint8_t *data, uint32_t len);
};

enum : uint32_t {
  PROV_CPHR_F_KEY_SRC1 = 0x01,
  PROV_CPHR_F_KEY_SRC0 = 0x02,
  PROV_CPHR_F_ENCRYPT = 0x20,
  PROV_CPHR_F_KEY_READY = 0x80,
  PROV_CPHR_F_IV_SET = 0x100,
};

enum : uint32_t {
  PROV_CPHR_DES = 0,
  PROV_CPHR_TDES = 1,
  PROV_CPHR_AES128 = 2,
  PROV_CPHR_AES192 = 3,
  PROV_CPHR_AES256 = 4,
};

enum : uint32_t {
  PROV_MODE_ECB = 0,
  PROV_MODE_CBC = 1,
  PROV_MODE_CTR = 2,
  PROV_MODE_CBC_CS2 = 3,
  PROV_MODE_XTS = 5,
  PROV_MODE_CCM = 6,
  PROV_MODE_GCM = 7,
};

enum : uint32_t {
  PROV_CPHR_CMD_ENCRYPT = 0,
  PROV_CPHR_CMD_GET_ENCRYPT = 1,
  PROV_CPHR_CMD_GET_ALG = 2,
  PROV_CPHR_CMD_GET_MODE = 3,
  PROV_CPHR_CMD_GET_KIND = 4,
  PROV_CPHR_CMD_KEY_SOURCE = 5,
  PROV_CPHR_CMD_SET_KEY = 6,
  PROV_CPHR_CMD_GET_KEY = 7,
  PROV_CPHR_CMD_SET_IV = 8,
  PROV_CPHR_CMD_GET_IV = 9,
  PROV_CPHR_CMD_SET_NONCE = 10,
  PROV_CPHR_CMD_CCM_PAYLOAD_LEN = 11,
  PROV_CPHR_CMD_TAG_LEN = 12,
  PROV_CPHR_CMD_CCM_AAD_LEN = 13,
  PROV_CPHR_CMD_SET_TAG = 14,
  PROV_CPHR_CMD_GET_TAG = 18,
  PROV_CPHR_CMD_XTS_UNIT = 19,
  PROV_CPHR_CMD_XTS_KEY2 = 21,
  PROV_CPHR_CMD_CTR_WIDTH = 22,
  PROV_CPHR_CMD_SET_PADDING = 23,
  PROV_CPHR_CMD_GET_PADDING = 24,
  PROV_CPHR_CMD_COPY = 30,
};

prov_handle prov_cphr_new(prov_env *env);
prov_result prov_cphr_init(prov_handle h, uint32_t alg, uint32_t mode, uint32_t kind, int encrypt);
prov_result prov_cphr_update(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_cap,
                             uint32_t *produced);
prov_result prov_cphr_final(prov_handle h, void *out, uint32_t out_cap, uint32_t *produced);
prov_result prov_cphr_update_aad(prov_handle h, const void *data, uint32_t len);
prov_result prov_cphr_reset(prov_handle h);
prov_result prov_cphr_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
prov_result prov_cphr_free(prov_handle h);
// The IV size of a key class: 8 for the DES classes, 16 for AES.
uint32_t prov_cphr_iv_size(uint32_t alg);

// ---- MAC -----------------------------------------------------------------
struct prov_mac {
  uint32_t tag;
  prov_env *env;
  uint32_t alg;
  uint32_t kind;
  uint32_t alg_word;
  void *state;
  uint32_t state_size;
  prov_result (*bind)(prov_mac *m);
  prov_result (*cleanup)(prov_mac *m);
  prov_result (*reset)(prov_mac *m);
  prov_result (*ctrl)(prov_mac *m, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
  prov_result (*update)(prov_mac *m, const uint8_t *data, uint32_t len);
  prov_result (*final)(prov_mac *m, uint8_t *out, uint32_t len);
  prov_result (*copy)(prov_mac *dst, const prov_mac *src);
};

enum : uint32_t { PROV_MAC_HMAC = 0, PROV_MAC_CMAC = 1 };
enum : uint32_t {
  PROV_MAC_CMD_DIGEST = 0,
  PROV_MAC_CMD_KEY_CLASS = 1,
  PROV_MAC_CMD_SET_KEY = 2,
  PROV_MAC_CMD_MAC_LEN = 4,
  PROV_MAC_CMD_COPY = 5,
};

prov_handle prov_mac_new(prov_env *env);
prov_result prov_mac_init(prov_handle h, uint32_t alg, uint32_t kind);
prov_result prov_mac_update(prov_handle h, const void *data, uint32_t len);
prov_result prov_mac_final(prov_handle h, void *out, uint32_t len);
prov_result prov_mac_reset(prov_handle h);
prov_result prov_mac_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
prov_result prov_mac_free(prov_handle h);

// ---- XKDF ----------------------------------------------------------------
struct prov_xkdf {
  uint32_t tag;
  prov_env *env;
  uint32_t alg;
  uint32_t kind;
  void *state;
  uint32_t state_size;
  uint32_t alg_word;
  prov_result (*bind)(prov_xkdf *k);
  prov_result (*cleanup)(prov_xkdf *k);
  prov_result (*ctrl)(prov_xkdf *k, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
  prov_result (*derive)(prov_xkdf *k);
};

enum : uint32_t { PROV_KDF_COUNTER = 1, PROV_KDF_FEEDBACK = 2, PROV_KDF_PIPELINE = 3, PROV_KDF_PBKDF2 = 4 };

prov_handle prov_xkdf_new(prov_env *env);
prov_result prov_xkdf_init(prov_handle h, uint32_t alg, uint32_t kind);
prov_result prov_xkdf_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len);
prov_result prov_xkdf_derive(prov_handle h);
prov_result prov_xkdf_reset(prov_handle h);
prov_result prov_xkdf_free(prov_handle h);

// ---- PKEY ----------------------------------------------------------------
struct prov_pkey {
  uint32_t tag;
  prov_env *env;
  uint32_t alg;
  uint32_t kind;
  void *state;
  uint32_t state_size;
  prov_result (*bind)(prov_pkey *p);
  prov_result (*cleanup)(prov_pkey *p);
  prov_result (*ctrl)(prov_pkey *p, uint32_t cmd, uint32_t value, void *buf, uint32_t len, void *arg);
  prov_result (*keygen)(prov_pkey *p, void *arg);
  prov_result (*sign)(prov_pkey *p, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len, void *arg);
  prov_result (*encrypt)(prov_pkey *p, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len,
                         void *arg);
  prov_result (*decrypt)(prov_pkey *p, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len,
                         void *arg);
  prov_result (*verify)(prov_pkey *p, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len,
                        void *arg);
  prov_result (*derive)(prov_pkey *p, uint8_t *buf, uint32_t len, void *arg);
};

prov_handle prov_pkey_new(prov_env *env);
prov_result prov_pkey_init(prov_handle h, uint32_t alg, uint32_t kind);
prov_result prov_pkey_reset(prov_handle h);
prov_result prov_pkey_free(prov_handle h);
prov_result prov_pkey_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, void *arg);
prov_result prov_pkey_keygen(prov_handle h, void *arg);
prov_result prov_pkey_sign(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg);
prov_result prov_pkey_verify(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg);
prov_result prov_pkey_encrypt(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg);
prov_result prov_pkey_decrypt(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg);
prov_result prov_pkey_derive(prov_handle h, void *buf, uint32_t len, void *arg);

// ---- registry --------------------------------------------------------------
// Key of a registry row: algorithm << 16 | mode << 8 (CPHR only) | kind.
uint32_t prov_registry_key(uint32_t alg, uint32_t mode, uint32_t kind);
prov_result (*prov_registry_hash(uint32_t key))(prov_hash *);
prov_result (*prov_registry_cphr(uint32_t key))(prov_cphr *);
prov_result (*prov_registry_mac(uint32_t key))(prov_mac *);
prov_result (*prov_registry_xkdf(uint32_t key))(prov_xkdf *);
prov_result (*prov_registry_pkey(uint32_t key))(prov_pkey *);
// Asks the environment's self-test gate; a missing gate lets everything pass.
bool prov_gate_allows(prov_env *env, uint32_t category);

// Binding functions of the algorithm objects, named in the registry.
prov_result hash_bind_sha1(prov_hash *h);
prov_result hash_bind_sha256(prov_hash *h);
prov_result hash_bind_sha512(prov_hash *h);
prov_result hash_bind_md5(prov_hash *h);
prov_result hash_bind_sm3(prov_hash *h);
// The buffered modes' common binding: a mode record of state_size bytes, a
// block buffer of `block` bytes feeding block_fn, the buffered update and
// final, and the key length of the object's key class.
prov_result prov_bind_buffered(prov_cphr *c, prov_transform_cb block_fn, uint32_t state_size, uint32_t block);
prov_result des_bind_ecb(prov_cphr *c);
prov_result des_bind_cbc(prov_cphr *c);
prov_result aes_bind_ecb(prov_cphr *c);
prov_result aes_bind_cbc(prov_cphr *c);
prov_result aes_bind_ctr(prov_cphr *c);
prov_result aes_bind_xts(prov_cphr *c);
prov_result aes_bind_ccm(prov_cphr *c);
prov_result aes_bind_gcm(prov_cphr *c);
prov_result mac_bind_hmac(prov_mac *m);
prov_result mac_bind_cmac(prov_mac *m);
prov_result kdf_bind_sp800108(prov_xkdf *k);
prov_result kdf_bind_pbkdf2(prov_xkdf *k);
prov_result sm2_bind(prov_pkey *p);

// Helpers shared by the generic operations of the kinds.
template <typename T> T *prov_object(prov_handle h, uint32_t tag) {
  T *o = static_cast<T *>(prov_unmangle(h));
  if (o == nullptr || o->tag != tag) return nullptr;
  return o;
}

// Answers a command whose result is one 4-byte word: a size query (no
// buffer) learns 4; a buffer must hold 4 bytes and is zeroed around the word.
static inline void prov_put_u32(void *buf, uint32_t len, uint32_t v);
static inline prov_result prov_put_word(void *buf, uint32_t len, uint32_t *out_len, uint32_t v) {
  if (buf == nullptr) {
    if (out_len != nullptr) *out_len = 4;
    return PROV_OK;
  }
  if (len < 4) return PROV_ERR_PARAM;
  prov_put_u32(buf, len, v);
  return PROV_OK;
}

// Runs a bound object's cleanup, if it has one.
template <typename Obj> prov_result prov_run_cleanup(Obj *o) { return o->cleanup != nullptr ? o->cleanup(o) : PROV_OK; }

// The last binding step of HASH, CPHR and MAC: the binding function, and its
// own cleanup to undo what it allocated when it fails.
template <typename Obj> prov_result prov_finish_binding(Obj *o, prov_result (*bind)(Obj *)) {
  o->bind = bind;
  prov_result r = bind(o);
  if (r != PROV_OK) prov_run_cleanup(o);
  return r;
}

// Copy of a HASH or MAC object over another: the source record whole, then
// its owned state duplicated, then the algorithm's own copy step.
template <typename Obj> prov_result prov_copy_with_state(Obj *dst, prov_handle src_handle, uint32_t tag) {
  Obj *src = prov_object<Obj>(src_handle, tag);
  if (src == nullptr) return PROV_ERR_HANDLE;
  if (src == dst) return PROV_OK;
  prov_result r = prov_run_cleanup(dst);
  if (r != PROV_OK) return r;
  *dst = *src;
  dst->state = nullptr;
  if (src->state != nullptr) {
    dst->state = prov_dup(dst->env, src->state, src->state_size);
    if (dst->state == nullptr) return PROV_ERR_NOMEM;
  }
  return src->copy != nullptr ? src->copy(dst, src) : PROV_OK;
}

// Release of a CPHR or MAC object: a failing cleanup keeps it for a retry.
template <typename Obj> prov_result prov_release_object(Obj *o) {
  if (o == nullptr) return PROV_ERR_HANDLE;
  prov_result r = prov_run_cleanup(o);
  if (r != PROV_OK) return r;
  prov_env *env = o->env;
  prov_wipe_free(env, o, sizeof *o);
  return PROV_OK;
}

template <typename Obj> prov_handle prov_new_object(prov_env *env, uint32_t tag) {
  Obj *o = static_cast<Obj *>(prov_alloc(env, sizeof(Obj)));
  if (o == nullptr) return 0;
  o->tag = tag;
  o->env = env;
  return prov_mangle(o);
}

static inline void prov_put_u32(void *buf, uint32_t len, uint32_t v) {
  // The caller checked len >= 4; the value lands in the buffer's byte order.
  uint8_t *p = static_cast<uint8_t *>(buf);
  for (uint32_t i = 0; i < len; i++) p[i] = 0;
  __builtin_memcpy(p, &v, 4);
}
