// Models of the chip's crypto engines that the kernel hands out as service
// objects: AES cipher contexts (35-37), hash (38-40, 46, 47) and HMAC (41, 42,
// 60, 61) contexts. OpenSSL's libcrypto is the hardware here.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "sw_services.h"

// A const at namespace scope has internal linkage unless declared extern. hashcipher needs this
// table's address before the hash code defines it, to recognise a hash context.
extern const sw_object_ops k_hash_ops;

namespace {

constexpr int32_t kInvalid = Object_ERROR_INVALID;
constexpr int32_t kFailed = Object_ERROR;

uint32_t u32_at(const ObjectArg &a) {
  uint32_t v = 0;
  std::memcpy(&v, a.b.ptr, 4);
  return v;
}

struct hash_state;
int32_t hash_absorb_and_final(hash_state *h, const void *data, uint32_t len, ObjectArg *digest);

// ---- cipher: parameters 0 key, 1 IV, 2 mode (0 ECB, 1 CBC, 2 CTR) ----
enum { CIPHER_KEY = 0, CIPHER_IV = 1, CIPHER_MODE = 2 };

// key and iv keep what the application set, while ctx carries the running chain and is built from
// them by the first crypt call. Reading the IV back therefore gives the starting value, not the
// chained one. sw_engine_open value-initialises the state, so an IV that was never set is all
// zeros.
struct cipher_state {
  uint32_t key_len;
  uint8_t key[32];
  uint8_t iv[16];
  bool have_key = false;
  uint32_t mode = 0;
  EVP_CIPHER_CTX *ctx = nullptr;
  int dir = -1;  // the direction ctx was set up for, -1 none
};

const EVP_CIPHER *cipher_for(uint32_t key_len, uint32_t mode) {
  // Key length in bytes and mode share one number: 32 bytes in CBC gives 32 * 10 + 1 = 321. Modes
  // stay at 2 or below, so two pairs cannot collide.
  switch (key_len * 10 + mode) {
  case 160: return EVP_aes_128_ecb();
  case 161: return EVP_aes_128_cbc();
  case 162: return EVP_aes_128_ctr();
  case 240: return EVP_aes_192_ecb();
  case 241: return EVP_aes_192_cbc();
  case 242: return EVP_aes_192_ctr();
  case 320: return EVP_aes_256_ecb();
  case 321: return EVP_aes_256_cbc();
  case 322: return EVP_aes_256_ctr();
  default: return nullptr;
  }
}

// Drops only the running chain; key, IV and mode stay. With dir back at -1, the next crypt call in
// either direction builds a new context from them.
void cipher_reset(cipher_state *s) {
  if (s->ctx) EVP_CIPHER_CTX_free(s->ctx);
  s->ctx = nullptr;
  s->dir = -1;
}

int32_t cipher_crypt(cipher_state *s, int enc, ObjectArg *args) {
  const EVP_CIPHER *c = cipher_for(s->key_len, s->mode);
  if (!s->have_key || c == nullptr) return kInvalid;
  uint32_t n = args[0].b.size;
  // ECB and CBC take whole blocks only, as padding is off and there is no final step to flush a
  // remainder. CTR takes any length: 20 bytes pass in mode 2 and are refused in modes 0 and 1.
  if (s->mode != 2 && n % 16 != 0) return kInvalid;
  if (args[1].b.size < n) return Object_ERROR_SIZE_OUT;
  // Calls in the same direction reuse ctx, so a long message can be sent in pieces and the chain
  // runs on from one call to the next.
  if (s->dir != enc) {
    // A change of direction starts the chain again from the IV.
    cipher_reset(s);
    s->ctx = EVP_CIPHER_CTX_new();
    if (!s->ctx || EVP_CipherInit_ex(s->ctx, c, nullptr, s->key, s->iv, enc) != 1) return kFailed;
    // With padding on, decryption would hold back the last block until a final call, which this
    // engine never makes.
    EVP_CIPHER_CTX_set_padding(s->ctx, 0);
    s->dir = enc;
  }
  int out = 0;
  if (n && EVP_CipherUpdate(s->ctx, static_cast<uint8_t *>(args[1].b.ptr), &out, static_cast<uint8_t *>(args[0].b.ptr),
                            static_cast<int>(n)) != 1)
    return kFailed;
  args[1].b.size = static_cast<uint32_t>(out);
  return 0;
}

// The combined call: the cipher object runs the data and the hash context (an
// input object of the call) absorbs the plaintext and gives its digest.
int32_t hashcipher(cipher_state *s, sw_ta *ta, int enc, ObjectArg *args) {
  Object h = args[3].o;
  // The context of a kernel object is the caller's handle, looked up in that application's own
  // table. An object with another invoke function yields null and is refused. Comparing ops is
  // what makes the cast of state to hash_state valid, since state carries no type of its own.
  sw_object *ho = (h.invoke == sw_halvo_ipc) ? sw_handle_lookup(ta, h.context) : nullptr;
  if (ho == nullptr || ho->ops != &k_hash_ops) return kInvalid;
  auto *hs = static_cast<hash_state *>(ho->state);
  const void *plain = args[0].b.ptr;
  uint32_t plain_len = args[0].b.size;
  // The digest covers the plaintext in both directions, so encryption hashes before the cipher
  // runs: if input and output share a buffer, the plaintext is gone afterwards. Decryption has to
  // run the cipher first to obtain it.
  if (enc) {
    int32_t r = hash_absorb_and_final(hs, plain, plain_len, &args[2]);
    if (r != 0) return r;
    return cipher_crypt(s, enc, args);
  }
  int32_t r = cipher_crypt(s, enc, args);
  if (r != 0) return r;
  return hash_absorb_and_final(hs, args[1].b.ptr, args[1].b.size, &args[2]);
}

int32_t cipher_invoke(sw_object *self, sw_ta *ta, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *s = static_cast<cipher_state *>(self->state);
  switch (op & Object_OP_METHOD_MASK) {
  case 0: {  // integer parameter {param, value}
    if (counts != ObjectCounts_pack(1, 0, 0, 0) || args[0].b.size != 8) return kInvalid;
    uint32_t pv[2];
    std::memcpy(pv, args[0].b.ptr, 8);
    if (pv[0] != CIPHER_MODE || pv[1] > 2) return kInvalid;
    // The context was initialised for the old mode's cipher, so the reset has to follow; the next
    // crypt call picks the cipher for the new mode.
    s->mode = pv[1];
    cipher_reset(s);
    return 0;
  }
  case 1: {
    if (counts != ObjectCounts_pack(1, 1, 0, 0) || args[0].b.size != 4 || args[1].b.size < 4) return kInvalid;
    if (u32_at(args[0]) != CIPHER_MODE) return kInvalid;
    std::memcpy(args[1].b.ptr, &s->mode, 4);
    args[1].b.size = 4;
    return 0;
  }
  case 2: {  // byte-string parameter
    if (counts != ObjectCounts_pack(2, 0, 0, 0) || args[0].b.size != 4) return kInvalid;
    uint32_t p = u32_at(args[0]);
    uint32_t len = args[1].b.size;
    if (p == CIPHER_KEY) {
      if (len != s->key_len) return kInvalid;
      std::memcpy(s->key, args[1].b.ptr, len);
      s->have_key = true;
    } else if (p == CIPHER_IV) {
      if (len != 16) return kInvalid;
      std::memcpy(s->iv, args[1].b.ptr, 16);
    } else {
      return kInvalid;
    }
    cipher_reset(s);
    return 0;
  }
  case 3: {  // the key never leaves the engine; the IV may be read back
    if (counts != ObjectCounts_pack(1, 1, 0, 0) || args[0].b.size != 4) return kInvalid;
    if (u32_at(args[0]) != CIPHER_IV || args[1].b.size < 16) return kInvalid;
    std::memcpy(args[1].b.ptr, s->iv, 16);
    args[1].b.size = 16;
    return 0;
  }
  case 4:
  case 5:
    // Arguments come as input buffers, output buffers, then input objects: data, cipher output,
    // digest, hash context. Data and output keep the positions of the plain call, so cipher_crypt
    // serves both forms.
    if (counts == ObjectCounts_pack(1, 2, 1, 0)) return hashcipher(s, ta, (op & 0xffff) == 4 ? 1 : 0, args);
    if (counts != ObjectCounts_pack(1, 1, 0, 0)) return kInvalid;
    return cipher_crypt(s, (op & 0xffff) == 4 ? 1 : 0, args);
  case 6:
    if (counts != 0) return kInvalid;
    cipher_reset(s);
    return 0;
  default: return kInvalid;
  }
}

void cipher_destroy(sw_object *self) {
  auto *s = static_cast<cipher_state *>(self->state);
  cipher_reset(s);
  // Wipes the key before the memory is released; unlike a plain memset, OPENSSL_cleanse is not
  // optimised away. The reset must come first, because this also clears the ctx pointer.
  OPENSSL_cleanse(s, sizeof *s);
  delete s;
}

const sw_object_ops k_cipher_ops = {"cipher", cipher_invoke, cipher_destroy};

// ---- hash ----
struct hash_state {
  const EVP_MD *md;
  EVP_MD_CTX *ctx;
};

int32_t hash_final(hash_state *s, ObjectArg *out) {
  auto need = static_cast<uint32_t>(EVP_MD_get_size(s->md));
  // Checked before finalising, so a short buffer leaves the absorbed data in place and the caller
  // can ask again with a larger one.
  if (out->b.size < need) return Object_ERROR_SIZE_OUT;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(s->ctx, static_cast<uint8_t *>(out->b.ptr), &n) != 1) return kFailed;
  out->b.size = n;
  // A finalised context cannot absorb more, so it is started again at once and the object is ready
  // for the next message.
  return EVP_DigestInit_ex(s->ctx, s->md, nullptr) == 1 ? 0 : kFailed;
}

int32_t hash_absorb_and_final(hash_state *s, const void *data, uint32_t len, ObjectArg *digest) {
  // Adds to whatever the context absorbed earlier, so the digest covers that data too.
  if (len && EVP_DigestUpdate(s->ctx, data, len) != 1) return kFailed;
  return hash_final(s, digest);
}

int32_t hash_invoke(sw_object *self, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *s = static_cast<hash_state *>(self->state);
  switch (op & Object_OP_METHOD_MASK) {
  case 0:
    if (counts != ObjectCounts_pack(1, 0, 0, 0)) return kInvalid;
    return EVP_DigestUpdate(s->ctx, args[0].b.ptr, args[0].b.size) == 1 ? 0 : kFailed;
  case 1: {
    if (counts != ObjectCounts_pack(0, 1, 0, 0)) return kInvalid;
    return hash_final(s, &args[0]);
  }
  case 6:
    if (counts != 0) return kInvalid;
    return EVP_DigestInit_ex(s->ctx, s->md, nullptr) == 1 ? 0 : kFailed;
  default: return kInvalid;  // the engine has no parameters
  }
}

void hash_destroy(sw_object *self) {
  auto *s = static_cast<hash_state *>(self->state);
  EVP_MD_CTX_free(s->ctx);
  delete s;
}

}  // namespace
// Defined outside the unnamed namespace, which is closed and reopened around it, so that it
// matches the extern declaration at the top.
const sw_object_ops k_hash_ops = {"hash", hash_invoke, hash_destroy};
namespace {

// ---- HMAC: parameter 1 is the key ----
struct hmac_state {
  const char *digest;
  uint32_t mac_len;
  EVP_MAC *mac = nullptr;
  EVP_MAC_CTX *ctx = nullptr;
  bool keyed = false;
};

int32_t hmac_invoke(sw_object *self, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *s = static_cast<hmac_state *>(self->state);
  switch (op & Object_OP_METHOD_MASK) {
  case 0:
    if (counts != ObjectCounts_pack(1, 0, 0, 0)) return kInvalid;
    if (!s->keyed) return kInvalid;
    return EVP_MAC_update(s->ctx, static_cast<uint8_t *>(args[0].b.ptr), args[0].b.size) == 1 ? 0 : kFailed;
  case 1: {
    if (counts != ObjectCounts_pack(0, 1, 0, 0)) return kInvalid;
    if (!s->keyed) return kInvalid;
    if (args[0].b.size < s->mac_len) return Object_ERROR_SIZE_OUT;
    size_t n = 0;
    if (EVP_MAC_final(s->ctx, static_cast<uint8_t *>(args[0].b.ptr), &n, args[0].b.size) != 1) return kFailed;
    args[0].b.size = static_cast<uint32_t>(n);
    // The MAC context is spent after the final step: update and final are refused until method 2
    // sets a key again, even if it is the same key.
    s->keyed = false;
    return 0;
  }
  case 2: {
    if (counts != ObjectCounts_pack(2, 0, 0, 0) || args[0].b.size != 4 || u32_at(args[0]) != 1) return kInvalid;
    char digest[16];
    // OSSL_PARAM wants a writable string, hence the copy; the longest name, such as "SHA256",
    // takes 7 bytes with its terminator.
    std::strcpy(digest, s->digest);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    static const uint8_t empty = 0;
    // EVP_MAC_init reads a null key pointer as no key given, so a zero-length key still needs a
    // valid address.
    const uint8_t *key = args[1].b.size ? static_cast<uint8_t *>(args[1].b.ptr) : &empty;
    if (EVP_MAC_init(s->ctx, key, args[1].b.size, params) != 1) return kFailed;
    s->keyed = true;
    return 0;
  }
  default: return kInvalid;
  }
}

void hmac_destroy(sw_object *self) {
  auto *s = static_cast<hmac_state *>(self->state);
  EVP_MAC_CTX_free(s->ctx);
  EVP_MAC_free(s->mac);
  delete s;
}

const sw_object_ops k_hmac_ops = {"hmac", hmac_invoke, hmac_destroy};

}  // namespace

sw_ref sw_engine_open(uint32_t id) {
  switch (id) {
  case 35:
  case 36:
  case 37: {
    // Indexed by id - 35, and not in order of size: 35 takes 16 bytes, 36 takes 32 and 37 takes
    // 24.
    static constexpr uint32_t key_len[] = {16, 32, 24};
    auto *s = new cipher_state{};
    s->key_len = key_len[id - 35];
    return sw_object_make(&k_cipher_ops, s);
  }
  case 38:
  case 39:
  case 40:
  case 46:
  case 47: {
    const EVP_MD *md = id == 38 ? EVP_sha1()
                       : id == 39 ? EVP_sha256()
                       : id == 40 ? EVP_sha384()
                       : id == 46 ? EVP_sha512()
                                  : EVP_sha224();
    auto *s = new hash_state{md, EVP_MD_CTX_new()};
    if (!s->ctx || EVP_DigestInit_ex(s->ctx, md, nullptr) != 1) {
      // Also reached when the allocation gave null, which EVP_MD_CTX_free accepts.
      EVP_MD_CTX_free(s->ctx);
      delete s;
      return nullptr;
    }
    return sw_object_make(&k_hash_ops, s);
  }
  case 41:
  case 42:
  case 60:
  case 61: {
    auto *s = new hmac_state{};
    s->digest = id == 41 ? "SHA1" : id == 42 ? "SHA256" : id == 60 ? "SHA384" : "SHA512";
    // Must agree with the digest chosen above, because method 1 checks the caller's buffer against
    // it before finalising.
    s->mac_len = id == 41 ? 20 : id == 42 ? 32 : id == 60 ? 48 : 64;
    s->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    s->ctx = s->mac ? EVP_MAC_CTX_new(s->mac) : nullptr;
    if (!s->ctx) {
      EVP_MAC_free(s->mac);
      delete s;
      return nullptr;
    }
    return sw_object_make(&k_hmac_ops, s);
  }
  default: return nullptr;
  }
}
