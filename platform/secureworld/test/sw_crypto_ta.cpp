// The crypto trusted application of the tests ("com_test_app"), built on
// tessera as a real one is: service 4096 answers the application API's
// crypto commands with their request and response layouts, keeps every
// context by its id, and holds the secure storage's key operations (command
// 72). Keys leave it only as blobs sealed under a key the device's KDF
// gives; OpenSSL's libcrypto is its arithmetic.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/cmac.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "koru_services.h"
#include "tessera.h"

// Turns numbered command requests into OpenSSL operations and writes each outcome into the
// caller's response buffer. CElfFile_invoke starts the runtime and hands out an application
// object, app_invoke opens the service from it, and service_invoke reads the first request word
// and picks the handler. Ordinary commands go to cmd_ordinary, which creates a context, fills it
// with a key or curve, uses it and frees it, in that order and by the id returned at creation.
// Command 72 goes to cmd_extended, which borrows keys from those same contexts and works on a
// separate set of numbered buffers. Contexts, buffers, the log and the test mode are globals that
// outlive a single request.
extern "C" __attribute__((visibility("default"))) const uint8_t ta_uuid[16] = {0xc7, 0x9e, 0x70, 0x01};

namespace {

alignas(16) uint8_t g_heap[32768];
koru_heap_ctl g_heap_ctl;
uint32_t g_heap_ids[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
uint16_t g_heap_idx[5] = {0, 1, 2, 3, 4};
koru_heap_cookies g_cookies{g_heap_ids, g_heap_idx, 0};

constexpr uint32_t kService = 4096;
// Results in the secure world: cmd_result 0 delivered, else malformed; the
// operation's nimb_result 1 done, -2 refused, -3 unsupported.
constexpr int32_t kCmdBad = 3, kNimbOk = 1, kNimbRefused = -2, kNimbUnsupported = -3;
// The tests' hook: how the next answer misbehaves.
constexpr uint32_t kCmdTestMode = 0x54455354;  // "TEST"
// And the last request as it came: {cmd, 0, 1, length, bytes}.
constexpr uint32_t kCmdLastRequest = 0x4C415354;  // "LAST"
// Holds the whole request, command word included. service_invoke fills it just before dispatch, so
// the test hooks and the log command do not replace what they are used to inspect.
std::vector<uint8_t> g_last;
// MODE_SHORT cuts the reported response size to 8 bytes, less than the 12-byte header.
// MODE_INFLATE makes length fields claim more than the payload holds. Either one lasts for a
// single command, after which service_invoke resets it.
enum : uint32_t { MODE_NONE = 0, MODE_SHORT = 1, MODE_INFLATE = 2 };
uint32_t g_mode = MODE_NONE;

// One record serves every algorithm, and the commands decide which fields matter. It owns its
// OpenSSL objects through raw pointers and has no destructor, so free_ctx must run before an entry
// is erased, and a copy would share ownership.
struct ctx {
  uint32_t algo = 0;
  uint32_t md = 0;
  uint32_t param = 0;
  // Raw bytes for AES, DES, HMAC and CMAC. RSA and EC keys live in their own objects below.
  std::vector<uint8_t> key;
  EVP_MD_CTX *mdc = nullptr;
  std::vector<uint8_t> mac_data;  // HMAC and CMAC input so far (finalised at once)
  RSA *rsa = nullptr;
  // Set by command 37. The EC key commands need it first, because a key or point can only be built
  // on a known curve.
  EC_GROUP *group = nullptr;
  EC_KEY *ec = nullptr;
  // The padding number from the request, which rsa_padding translates on use. It is not an OpenSSL
  // constant.
  uint32_t rsa_pad = 0;
};
// A map keeps its elements in place when others are added, so a pointer returned by find stays
// valid until that same id is erased.
std::map<uint32_t, ctx> g_ctx;
uint32_t g_next_ctx = 0x100;
std::string g_log;

struct sbuf {
  std::vector<uint8_t> data;
};
// Keyed by a one-byte handle. Zero is never given out as a handle.
std::map<uint8_t, sbuf> g_bufs;
uint8_t g_next_buf = 1;

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A line is cut at 159 characters, and a line that would take the log to 2048 bytes or more is
// dropped. The oldest lines therefore survive, and the text fits the fixed 2048-byte field of
// command 71.
void logf(const char *fmt, ...) {
  char b[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  if (g_log.size() + strlen(b) + 1 < 2048) g_log += std::string(b) + "\n";
}

// Copies rather than casts, because some fields are unaligned, such as the lengths at offsets 9
// and 13 of command 41. It checks no bounds, so the caller has to test the length first.
uint32_t rd(const uint8_t *p, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
uint16_t rd16(const uint8_t *p, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return v;
}
void wr(uint8_t *p, uint32_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
void wr16(uint8_t *p, uint32_t off, uint16_t v) { std::memcpy(p + off, &v, 2); }

// Translates the request's digest number. Unlisted numbers, including 2 and 3, give null, which
// callers must turn into an error before using the result.
const EVP_MD *md_of(uint32_t t) {
  switch (t) {
  case 1: return EVP_md5();
  case 4: return EVP_sha1();
  case 5: return EVP_sha224();
  case 6: return EVP_sha256();
  case 7: return EVP_sha384();
  case 8: return EVP_sha512();
  default: return nullptr;
  }
}

// Doubles as the test for a valid AES key length: several commands call it only to see whether it
// returns null.
const EVP_CIPHER *aes_of(size_t len, bool cbc) {
  switch (len) {
  case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
  case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  default: return nullptr;
  }
}

// Single DES is triple DES with three equal keys: the default provider
// carries only the latter.
const EVP_CIPHER *des_of(std::vector<uint8_t> *k, bool cbc) {
  // The key is widened inside the caller's vector, so callers pass a copy when the context must
  // keep the key as it was set.
  if (k->size() == 8) {
    // The copy is needed because clear() empties the vector that the three repeats are taken from.
    std::vector<uint8_t> t(*k);
    k->clear();
    for (int i = 0; i < 3; i++) k->insert(k->end(), t.begin(), t.end());
  } else if (k->size() == 16) {
    k->insert(k->end(), k->begin(), k->begin() + 8);
  }
  if (k->size() != 24) return nullptr;
  return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
}

// Padding is off, so output and input have the same length and a length that is not a whole number
// of blocks fails at the final step. Input and output may be the same address, which seal_record
// relies on. ECB callers pass a null iv.
bool run_cipher(const EVP_CIPHER *c, const uint8_t *key, const uint8_t *iv, bool enc, const uint8_t *in, uint32_t n,
                uint8_t *out) {
  EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  bool ok = cc && EVP_CipherInit_ex(cc, c, nullptr, key, iv, enc ? 1 : 0) == 1 && EVP_CIPHER_CTX_set_padding(cc, 0) &&
            EVP_CipherUpdate(cc, out, &l1, in, static_cast<int>(n)) == 1 && EVP_CipherFinal_ex(cc, out + l1, &l2) == 1 &&
            static_cast<uint32_t>(l1 + l2) == n;
  EVP_CIPHER_CTX_free(cc);
  return ok;
}

// ---- key blobs: {"CTAB", kind, IV[12], tag[16], sealed key}
bool wrap_key(uint8_t out[32]) {
  // No key is passed and the label and context are constants, so the same wrapping key comes out
  // each time and a blob sealed by one request can be opened by a later one. The length 17 leaves
  // out the label's terminator.
  return koru_kdf(nullptr, 0, "com_test_app blob", 17, "wrap", 4, out, 32) == 0;
}

// Offsets are 0 for the magic, 4 for the kind, 5 for the IV, 17 for the tag and 33 for the
// ciphertext. GCM does not change the length, so a 32-byte key becomes a 65-byte blob. An empty
// vector means failure.
std::vector<uint8_t> seal(uint8_t kind, const std::vector<uint8_t> &clear) {
  uint8_t wk[32];
  std::vector<uint8_t> b(33 + clear.size());
  if (!wrap_key(wk)) return {};
  std::memcpy(b.data(), "CTAB", 4);
  b[4] = kind;
  koru_prng_getdata(b.data() + 5, 12);
  EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
  int l = 0;
  // The first update has no output pointer, so the magic and kind are authenticated but not
  // encrypted; it has to come before the key data. The tag exists only after the final call, which
  // is why it is fetched last.
  bool ok = EVP_EncryptInit_ex(cc, EVP_aes_256_gcm(), nullptr, wk, b.data() + 5) == 1 &&
            EVP_EncryptUpdate(cc, nullptr, &l, b.data(), 5) == 1 &&
            EVP_EncryptUpdate(cc, b.data() + 33, &l, clear.data(), static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(cc, b.data() + 33 + l, &l) == 1 &&
            EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_GET_TAG, 16, b.data() + 17) == 1;
  EVP_CIPHER_CTX_free(cc);
  OPENSSL_cleanse(wk, sizeof wk);
  return ok ? b : std::vector<uint8_t>{};
}

// The length, magic and kind are tested before any key is derived. On false, clear may already
// hold decrypted bytes whose tag did not match, so callers must not use it.
bool unseal(uint8_t kind, const uint8_t *b, uint32_t n, std::vector<uint8_t> *clear) {
  uint8_t wk[32];
  if (n < 33 || std::memcmp(b, "CTAB", 4) != 0 || b[4] != kind || !wrap_key(wk)) return false;
  clear->assign(n - 33, 0);
  std::vector<uint8_t> tag(b + 17, b + 33);
  EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
  int l = 0;
  // The order mirrors seal: the same five header bytes are authenticated first, and the tag must
  // be set before the final call, since that call does the comparison.
  bool ok = EVP_DecryptInit_ex(cc, EVP_aes_256_gcm(), nullptr, wk, b + 5) == 1 &&
            EVP_DecryptUpdate(cc, nullptr, &l, b, 5) == 1 &&
            EVP_DecryptUpdate(cc, clear->data(), &l, b + 33, static_cast<int>(n - 33)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(cc, clear->data() + l, &l) == 1;
  EVP_CIPHER_CTX_free(cc);
  OPENSSL_cleanse(wk, sizeof wk);
  return ok;
}

// The OpenSSL free functions accept null, so a partly filled context is fine here. The pointers
// are not reset, so the entry must be erased straight after.
void free_ctx(ctx &c) {
  EVP_MD_CTX_free(c.mdc);
  RSA_free(c.rsa);
  EC_KEY_free(c.ec);
  EC_GROUP_free(c.group);
  OPENSSL_cleanse(c.key.data(), c.key.size());
}

// One answer: the header and the payload the command writes. A request too
// short for its fields is a command error.
struct answer {
  // The request including its command word, so the first field of a command is at offset 4.
  const uint8_t *q;
  uint32_t qn;
  // The first 12 bytes are the header, which service_invoke writes after the command has run.
  // Commands write only from p() onwards.
  uint8_t *r;
  uint32_t rn;
  int32_t cmd_result = 0;
  int32_t nimb = kNimbOk;
  // Here n is a total counted from the start of the request, not the size of one field. A failure
  // sets cmd_result and leaves nimb alone, so the caller only has to return.
  bool need(uint32_t n) {
    if (qn >= n) return true;
    cmd_result = kCmdBad;
    return false;
  }
  // The 12 header bytes are added here, so callers count payload only: room(4) needs a response of
  // at least 16 bytes.
  bool room(uint32_t n) {  // payload bytes the response must hold
    if (rn >= 12 + n) return true;
    cmd_result = kCmdBad;
    return false;
  }
  uint8_t *p() { return r + 12; }
};

// Two failures are kept apart: a request too short to hold an id is a command error, while an
// unknown id is a refusal. Both are already recorded when null comes back.
ctx *find(answer &a) {
  if (!a.need(8)) return nullptr;
  auto it = g_ctx.find(rd(a.q, 4));
  if (it == g_ctx.end()) {
    a.nimb = kNimbRefused;
    return nullptr;
  }
  return &it->second;
}

// Room is checked before anything is created. Otherwise a context would stay in the map with an id
// the caller never received.
void new_ctx(answer &a, uint32_t algo, uint32_t param) {
  if (!a.room(4)) return;
  uint32_t id = g_next_ctx++;
  ctx &c = g_ctx[id];
  // Most algo values are only reported back by command 69. The value 14 also matters to
  // cmd_extended, which uses it to choose DES over AES.
  c.algo = algo;
  c.param = param;
  wr(a.p(), 0, id);
}

// The request word at offset 8 is the caller's capacity, and the answer is a size word followed by
// the blob. The key is sealed even for a size query, as the size is taken from the result. A
// 16-byte key gives a 49-byte blob, so a full answer takes 12 + 4 + 49 = 65 bytes.
void put_blob(answer &a, uint8_t kind, const std::vector<uint8_t> &clear) {
  if (!a.need(12)) return;
  uint32_t want = rd(a.q, 8);
  std::vector<uint8_t> b = seal(kind, clear);
  if (b.empty()) {
    a.nimb = kNimbRefused;
    return;
  }
  wr(a.p(), 0, g_mode == MODE_INFLATE ? 0xFFFFu : static_cast<uint32_t>(b.size()));
  if (want == 0) return;  // a size query
  if (want < b.size() || !a.room(4 + static_cast<uint32_t>(b.size()))) {
    a.nimb = kNimbRefused;
    return;
  }
  std::memcpy(a.p() + 4, b.data(), b.size());
}

// The first call only measures. The second one advances the pointer it is given, hence the
// separate p.
std::vector<uint8_t> rsa_der(RSA *r) {
  int n = i2d_RSAPrivateKey(r, nullptr);
  std::vector<uint8_t> d(n > 0 ? n : 0);
  uint8_t *p = d.data();
  if (n > 0) i2d_RSAPrivateKey(r, &p);
  return d;
}

// Returns -1 for a number without a mapping. Callers test for that before they call OpenSSL.
int rsa_padding(uint32_t kind) {
  switch (kind) {
  case 0: return RSA_PKCS1_PADDING;
  case 1: return RSA_PKCS1_OAEP_PADDING;
  case 4: return RSA_NO_PADDING;
  default: return -1;
  }
}

// BN_hex2bn stops at the first character that is not a hex digit and returns how many it used.
// Comparing that with n rejects partly valid text: "12G4" yields 2 instead of 4 and gives null.
// The caller owns the result.
BIGNUM *bn_hex(const uint8_t *p, uint32_t n) {
  std::string s(reinterpret_cast<const char *>(p), n);
  BIGNUM *b = nullptr;
  return BN_hex2bn(&b, s.c_str()) == static_cast<int>(n) ? b : (BN_free(b), nullptr);
}

// A point's wire form {tag, len, X, Y} into an EC point of the group.
EC_POINT *point_in(const EC_GROUP *g, const uint8_t *w, uint32_t room) {
  if (room < 8) return nullptr;
  uint32_t len = rd(w, 4);
  // The limit of 66 is the coordinate size of a 521-bit field. Testing it first also keeps 8 + 2 *
  // len from wrapping. With 76 bytes of room the largest accepted len is 34, since 8 + 68 = 76.
  if (len == 0 || len > 66 || 8 + 2 * len > room) return nullptr;
  BIGNUM *x = BN_bin2bn(w + 8, static_cast<int>(len), nullptr), *y = BN_bin2bn(w + 8 + len, static_cast<int>(len), nullptr);
  EC_POINT *pt = EC_POINT_new(g);
  // OpenSSL refuses coordinates that do not lie on the curve, so a bad peer or public point ends
  // as null here.
  bool ok = x && y && pt && EC_POINT_set_affine_coordinates(g, pt, x, y, nullptr) == 1;
  BN_free(x);
  BN_free(y);
  if (!ok) {
    EC_POINT_free(pt);
    return nullptr;
  }
  return pt;
}

// Rounds up to whole bytes: 256 bits give 32 and 521 bits give 66.
uint32_t field_bytes(const EC_GROUP *g) { return static_cast<uint32_t>((EC_GROUP_get_degree(g) + 7) / 8); }

// Each case checks the lengths, reads its fields, does the work and leaves the outcome in the
// answer. The cases that install an RSA key, a curve or an EC key build the new object completely
// before they free the old one, so a failed command leaves the context's previous object in place.
void cmd_ordinary(answer &a, uint32_t cmd) {
  ctx *c = nullptr;
  switch (cmd) {
  // ---- digests
  case 2: new_ctx(a, 0, 0); return;
  case 6:
    if (!(c = find(a)) || !a.need(12)) return;
    c->md = rd(a.q, 8);
    if (!md_of(c->md)) {
      a.nimb = kNimbUnsupported;
      return;
    }
    // Starting again on the same context drops a digest still in progress.
    EVP_MD_CTX_free(c->mdc);
    c->mdc = EVP_MD_CTX_new();
    if (!c->mdc || EVP_DigestInit_ex(c->mdc, md_of(c->md), nullptr) != 1) a.nimb = kNimbRefused;
    return;
  case 3:
  case 10:
  case 17: {
    if (!(c = find(a)) || !a.need(12)) return;
    uint32_t n = rd(a.q, 8);
    if (!a.need(12 + n)) return;
    // Only the digest is fed as data arrives. HMAC and CMAC input is collected in the context and
    // processed in one go by the final command.
    if (cmd == 3) {
      if (!c->mdc || EVP_DigestUpdate(c->mdc, a.q + 12, n) != 1) a.nimb = kNimbRefused;
    } else {
      c->mac_data.insert(c->mac_data.end(), a.q + 12, a.q + 12 + n);
    }
    return;
  }
  case 4: {
    if (!(c = find(a))) return;
    unsigned int n = 0;
    uint8_t d[64];
    if (!c->mdc || EVP_DigestFinal_ex(c->mdc, d, &n) != 1) {
      a.nimb = kNimbRefused;
      return;
    }
    // The digest is already finished at this point, so a response that is too small loses it. The
    // context needs command 6 again before it can take more data.
    if (!a.room(n)) return;
    std::memcpy(a.p(), d, n);
    return;
  }
  case 5: {
    if (!a.need(12)) return;
    // The one-shot form has no context: offset 4 holds the digest number where other commands
    // carry an id.
    uint32_t t = rd(a.q, 4), n = rd(a.q, 8);
    if (!a.need(12 + n)) return;
    unsigned int dn = 0;
    uint8_t d[64];
    if (!md_of(t) || EVP_Digest(a.q + 12, n, d, &dn, md_of(t), nullptr) != 1) {
      a.nimb = kNimbUnsupported;
      return;
    }
    if (a.room(dn)) std::memcpy(a.p(), d, dn);
    return;
  }
  case 7:
  case 14:
  case 21:
  case 35:
  case 48:
  case 56:
  case 66:
    if (!(c = find(a))) return;
    // These commands are interchangeable, because none of them looks at the context's algo. The
    // OpenSSL objects are released first, since erasing the entry would only drop the pointers.
    free_ctx(*c);
    g_ctx.erase(rd(a.q, 4));
    return;
  // ---- HMAC
  case 8: new_ctx(a, 9, 0); return;
  case 9: {
    if (!(c = find(a)) || !a.need(16)) return;
    uint32_t t = rd(a.q, 8), kn = rd(a.q, 12);
    if (!a.need(16 + kn)) return;
    // Zero keeps the digest chosen earlier, which lets a caller change only the key. On a new
    // context md is still 0, so the check below reports it as unsupported.
    if (t != 0) c->md = t;
    c->key.assign(a.q + 16, a.q + 16 + kn);
    c->mac_data.clear();
    if (!md_of(c->md)) a.nimb = kNimbUnsupported;
    return;
  }
  case 11:
  case 12: {
    uint32_t t, kn, dn;
    const uint8_t *k, *d;
    // Command 11 takes key and data from the context, command 12 from the request, with the key at
    // offset 16 and the data right behind it. In the second form c stays null, and the end of the
    // case tests for that.
    if (cmd == 11) {
      if (!(c = find(a))) return;
      t = c->md;
      k = c->key.data();
      kn = static_cast<uint32_t>(c->key.size());
      d = c->mac_data.data();
      dn = static_cast<uint32_t>(c->mac_data.size());
    } else {
      if (!a.need(16)) return;
      t = rd(a.q, 4);
      kn = rd(a.q, 8);
      dn = rd(a.q, 12);
      if (!a.need(16 + kn + dn)) return;
      k = a.q + 16;
      d = a.q + 16 + kn;
    }
    uint8_t m[64];
    unsigned int mn = 0;
    if (!md_of(t) || !HMAC(md_of(t), k, static_cast<int>(kn), d, dn, m, &mn)) {
      a.nimb = kNimbUnsupported;
      return;
    }
    if (a.room(mn)) std::memcpy(a.p(), m, mn);
    // The collected input goes but the key stays, so the next message can start without setting
    // the key again.
    if (c) c->mac_data.clear();
    return;
  }
  // ---- CMAC
  case 15: new_ctx(a, 10, 0); return;
  case 16: {
    if (!(c = find(a)) || !a.need(16)) return;
    uint32_t kn = rd(a.q, 12);
    if (!a.need(16 + kn)) return;
    c->key.assign(a.q + 16, a.q + 16 + kn);
    c->mac_data.clear();
    // A key of a wrong length is reported here, yet it has already been stored. The final command
    // refuses it as well, because aes_of returns null for it there too.
    if (!aes_of(kn, true)) a.nimb = kNimbRefused;
    return;
  }
  case 20:
    if ((c = find(a))) c->mac_data.clear();
    return;
  case 18:
  case 19: {
    const uint8_t *k, *d;
    uint32_t kn, dn;
    if (cmd == 18) {
      if (!(c = find(a))) return;
      k = c->key.data();
      kn = static_cast<uint32_t>(c->key.size());
      d = c->mac_data.data();
      dn = static_cast<uint32_t>(c->mac_data.size());
    } else {
      if (!a.need(16)) return;
      kn = rd(a.q, 8);
      dn = rd(a.q, 12);
      if (!a.need(16 + kn + dn)) return;
      k = a.q + 16;
      d = a.q + 16 + kn;
    }
    // CMAC is built on CBC chaining, and CMAC_Init takes the CBC form of the cipher.
    const EVP_CIPHER *ci = aes_of(kn, true);
    size_t mn = 0;
    uint8_t m[16];
    CMAC_CTX *cm = CMAC_CTX_new();
    bool ok = ci && cm && CMAC_Init(cm, k, kn, ci, nullptr) == 1 && CMAC_Update(cm, d, dn) == 1 &&
              CMAC_Final(cm, m, &mn) == 1;
    CMAC_CTX_free(cm);
    if (!ok) {
      a.nimb = kNimbRefused;
      return;
    }
    if (a.room(16)) std::memcpy(a.p(), m, 16);
    if (c) c->mac_data.clear();
    return;
  }
  // ---- random
  case 67: {
    if (!a.need(8)) return;
    uint32_t n = rd(a.q, 4);
    if (!a.room(4 + n)) return;
    wr(a.p(), 0, g_mode == MODE_INFLATE ? n + 8 : n);
    // A partial fill counts as a failure, so the count must equal the request.
    if (koru_prng_getdata(a.p() + 4, n) != n) a.nimb = kNimbRefused;
    return;
  }
  // ---- AES and DES
  case 49: new_ctx(a, 13, 0); return;
  case 57:
    if (a.need(8)) new_ctx(a, 14, rd(a.q, 4));
    return;
  case 50:
  case 58: {
    if (!(c = find(a)) || !a.need(12)) return;
    uint32_t bits = rd(a.q, 8);
    // AES requests give the key size in bits and DES requests give it in bytes: 256 becomes 32 for
    // command 50, while 24 stays 24 for command 58.
    uint32_t n = cmd == 50 ? bits / 8 : bits;
    if ((cmd == 50 && !aes_of(n, true)) || (cmd == 58 && n != 8 && n != 16 && n != 24)) {
      a.nimb = kNimbRefused;
      return;
    }
    c->key.assign(n, 0);
    koru_prng_getdata(c->key.data(), n);
    return;
  }
  case 53:
  case 61:
  case 62:
  case 63: {
    if (!(c = find(a)) || !a.need(12)) return;
    uint32_t n = rd(a.q, 8);
    if (!a.need(12 + n)) return;
    // Each DES command accepts exactly one length: 61 takes two keys, 62 three and 63 one. The key
    // is stored as given and widened only when it is used.
    if ((cmd == 53 && !aes_of(n, true)) || (cmd == 61 && n != 16) || (cmd == 62 && n != 24) || (cmd == 63 && n != 8)) {
      a.nimb = kNimbRefused;
      return;
    }
    c->key.assign(a.q + 12, a.q + 12 + n);
    return;
  }
  case 54:
  case 64:
  case 34:
  case 46: {
    if (!(c = find(a)) || !a.need(12)) return;
    uint32_t n = rd(a.q, 8);
    if (!a.need(12 + n)) return;
    std::vector<uint8_t> k;
    // The kinds must match those used when exporting: 1 from command 55, 2 from 65, 3 from 33 and
    // 4 from 47. Since the kind is part of the sealed header, an AES blob cannot be loaded as a
    // DES key.
    uint8_t kind = cmd == 54 ? 1 : cmd == 64 ? 2 : cmd == 34 ? 3 : 4;
    if (!unseal(kind, a.q + 12, n, &k)) {
      a.nimb = kNimbRefused;
      return;
    }
    if (kind <= 2) {
      c->key = k;
    } else if (kind == 3) {
      // The parser moves the pointer it is given, so it gets a copy.
      const uint8_t *p = k.data();
      RSA *r = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(k.size()));
      if (!r) a.nimb = kNimbRefused;
      else {
        RSA_free(c->rsa);
        c->rsa = r;
      }
    } else {
      // An EC blob holds only the private number, so the public point is computed again as that
      // number times the generator. The curve must have been set before.
      BIGNUM *d = BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr);
      EC_KEY *e = c->group ? EC_KEY_new() : nullptr;
      EC_POINT *pub = c->group ? EC_POINT_new(c->group) : nullptr;
      bool ok = d && e && pub && EC_KEY_set_group(e, c->group) == 1 && EC_KEY_set_private_key(e, d) == 1 &&
                EC_POINT_mul(c->group, pub, d, nullptr, nullptr, nullptr) == 1 && EC_KEY_set_public_key(e, pub) == 1;
      // The key object made its own copies of the number and the point, so both are released
      // whether or not the import worked.
      BN_clear_free(d);
      EC_POINT_free(pub);
      if (!ok) {
        EC_KEY_free(e);
        a.nimb = kNimbRefused;
      } else {
        EC_KEY_free(c->ec);
        c->ec = e;
      }
    }
    OPENSSL_cleanse(k.data(), k.size());
    return;
  }
  case 55:
  case 65:
    if (!(c = find(a))) return;
    if (c->key.empty()) {
      a.nimb = kNimbRefused;
      return;
    }
    put_blob(a, cmd == 55 ? 1 : 2, c->key);
    return;
  case 51:
  case 52:
  case 59:
  case 60: {
    if (!(c = find(a)) || !a.need(36)) return;
    // The layout is direction at 8, length at 12, IV flag at 16, IV at 20 and data at 36. The
    // answer starts with 16 bytes for the next IV, and the output follows them.
    uint32_t dir = rd(a.q, 8), n = rd(a.q, 12), has_iv = rd(a.q, 16);
    if (!a.need(36 + n) || !a.room(16 + n)) return;
    const bool cbc = cmd == 51 || cmd == 59;
    // Works on a copy because des_of may widen it. The context keeps the key at its original
    // length.
    std::vector<uint8_t> k = c->key;
    // Commands 51 and 52 are AES, 59 and 60 are DES, so comparing with 57 tells them apart.
    const EVP_CIPHER *ci = cmd < 57 ? aes_of(k.size(), cbc) : des_of(&k, cbc);
    const uint32_t blk = cmd < 57 ? 16 : 8;
    uint8_t iv[16] = {};
    if (has_iv) std::memcpy(iv, a.q + 20, 16);
    // Direction 0 encrypts and 1 decrypts. The cipher item of command 72 uses the value 1 for
    // encryption instead.
    if (!ci || n % blk != 0 || dir > 1 ||
        !run_cipher(ci, k.data(), cbc ? iv : nullptr, dir == 0, a.q + 36, n, a.p() + 16)) {
      a.nimb = kNimbRefused;
      OPENSSL_cleanse(k.data(), k.size());
      return;
    }
    OPENSSL_cleanse(k.data(), k.size());
    // The next IV of the chain: the last ciphertext block.
    std::memset(a.p(), 0, 16);
    // The last ciphertext block is in the output when encrypting and in the input when decrypting.
    // For 48 bytes of AES it is bytes 32 to 47. DES fills only the first 8 of the 16 bytes, and
    // the rest stay zero.
    if (cbc && n >= blk) std::memcpy(a.p(), (dir == 0 ? a.p() + 16 : a.q + 36) + n - blk, blk);
    else std::memcpy(a.p(), iv, 16);
    return;
  }
  // ---- RSA
  case 22:
    if (a.need(12)) {
      new_ctx(a, 11, rd(a.q, 4));
      // new_ctx puts the id in the response, so it is read back from there. The check matters
      // because nothing was written if the response had no room.
      if (a.cmd_result == 0) g_ctx[rd(a.p(), 0)].rsa_pad = rd(a.q, 4);
    }
    return;
  case 23: {
    if (!(c = find(a)) || !a.need(16)) return;
    uint32_t bytes = rd(a.q, 8), e = rd(a.q, 12);
    BIGNUM *be = BN_new();
    RSA *r = RSA_new();
    // The size is given in bytes, so 64 to 512 means 512 to 4096 bits. An exponent of 0 selects
    // 65537.
    bool ok = bytes >= 64 && bytes <= 512 && be && r && BN_set_word(be, e ? e : 65537) == 1 &&
              RSA_generate_key_ex(r, static_cast<int>(bytes * 8), be, nullptr) == 1;
    BN_free(be);
    if (!ok) {
      RSA_free(r);
      a.nimb = kNimbRefused;
      return;
    }
    RSA_free(c->rsa);
    c->rsa = r;
    return;
  }
  case 30: {
    if (!(c = find(a)) || !a.need(32)) return;
    uint32_t len[5], at = 32;
    BIGNUM *b[5] = {};
    // The five lengths sit at offsets 12 to 28, and the numbers follow one after another from 32.
    for (int i = 0; i < 5; i++) len[i] = rd(a.q, 12 + 4 * i);
    for (int i = 0; i < 5; i++) {
      if (!a.need(at + len[i])) break;
      b[i] = BN_bin2bn(a.q + at, static_cast<int>(len[i]), nullptr);
      at += len[i];
    }
    RSA *r = RSA_new();
    // Components: n, e, d, p, q.
    bool ok = a.cmd_result == 0 && r && b[0] && b[1] && b[2] && b[3] && b[4] &&
              RSA_set0_key(r, b[0], b[1], b[2]) == 1 && RSA_set0_factors(r, b[3], b[4]) == 1;
    if (!ok) {
      // The set0 calls take the numbers over when they succeed. This path is for a missing number
      // or a failed RSA_new, where they still belong to this code; null entries are harmless to
      // BN_free.
      for (auto *x : b) BN_free(x);
      RSA_free(r);
      // A short request has already been reported as a command error, so the refusal is kept for
      // numbers that were complete but unusable.
      if (a.cmd_result == 0) a.nimb = kNimbRefused;
      return;
    }
    RSA_free(c->rsa);
    c->rsa = r;
    c->rsa_pad = rd(a.q, 8);
    return;
  }
  case 31: {
    if (!(c = find(a)) || !a.need(16)) return;
    uint32_t mn = rd(a.q, 8), en = rd(a.q, 12);
    if (!a.need(16 + mn + en)) return;
    RSA *r = RSA_new();
    BIGNUM *n = BN_bin2bn(a.q + 16, static_cast<int>(mn), nullptr), *e = BN_bin2bn(a.q + 16 + mn, static_cast<int>(en), nullptr);
    // No private exponent is given, so a context loaded this way can encrypt and verify, but
    // command 33 will refuse to export it.
    if (!r || !n || !e || RSA_set0_key(r, n, e, nullptr) != 1) {
      BN_free(n);
      BN_free(e);
      RSA_free(r);
      a.nimb = kNimbRefused;
      return;
    }
    RSA_free(c->rsa);
    c->rsa = r;
    return;
  }
  case 32: {
    if (!(c = find(a)) || !a.need(16)) return;
    if (!c->rsa) {
      a.nimb = kNimbRefused;
      return;
    }
    uint32_t ms = rd(a.q, 8), es = rd(a.q, 12);
    const BIGNUM *n = RSA_get0_n(c->rsa), *e = RSA_get0_e(c->rsa);
    uint32_t nl = static_cast<uint32_t>(BN_num_bytes(n)), el = static_cast<uint32_t>(BN_num_bytes(e));
    if (!a.room(8)) return;
    wr(a.p(), 0, nl);
    wr(a.p(), 4, el);
    // The sizes are already in the answer, so a zero capacity works as a query. A 2048-bit key
    // with exponent 65537 reports 256 and 3, and the full answer then needs 8 + 259 payload bytes.
    if (ms == 0 || es == 0) return;
    if (ms < nl || es < el || !a.room(8 + nl + el)) {
      a.nimb = kNimbRefused;
      return;
    }
    BN_bn2bin(n, a.p() + 8);
    BN_bn2bin(e, a.p() + 8 + nl);
    return;
  }
  case 33:
    if (!(c = find(a))) return;
    if (!c->rsa || !RSA_get0_d(c->rsa)) {
      a.nimb = kNimbRefused;
      return;
    }
    put_blob(a, 3, rsa_der(c->rsa));
    return;
  case 26:
  case 27: {
    if (!(c = find(a)) || !a.need(16)) return;
    uint32_t mode = rd(a.q, 8), n = rd(a.q, 12);
    if (!c->rsa) {
      a.nimb = kNimbRefused;
      return;
    }
    uint32_t k = static_cast<uint32_t>(RSA_size(c->rsa));
    int pad = rsa_padding(c->rsa_pad);
    // In both directions mode 0 uses the public key and mode 1 the private one.
    if (cmd == 26) {
      if (!a.need(16 + n) || !a.room(k)) return;
      int r = pad < 0 ? -1
              : mode == 0 ? RSA_public_encrypt(static_cast<int>(n), a.q + 16, a.p(), c->rsa, pad)
                          : RSA_private_encrypt(static_cast<int>(n), a.q + 16, a.p(), c->rsa, pad);
      if (r != static_cast<int>(k)) a.nimb = kNimbRefused;
    } else {
      // The input of a decryption is exactly one modulus long, so n is not its length but the room
      // the caller has for the result.
      if (!a.need(16 + k) || !a.room(4 + n)) return;
      // OpenSSL may write up to k bytes while the response was only checked for n, so the result
      // goes to a buffer of its own and is copied once its length is known.
      std::vector<uint8_t> o(k);
      int r = pad < 0 ? -1
              : mode == 1 ? RSA_private_decrypt(static_cast<int>(k), a.q + 16, o.data(), c->rsa, pad)
                          : RSA_public_decrypt(static_cast<int>(k), a.q + 16, o.data(), c->rsa, pad);
      if (r < 0 || static_cast<uint32_t>(r) > n) {
        a.nimb = kNimbRefused;
        return;
      }
      wr(a.p(), 0, g_mode == MODE_INFLATE ? n + 64 : static_cast<uint32_t>(r));
      std::memcpy(a.p() + 4, o.data(), r);
    }
    return;
  }
  case 28: {
    if (!(c = find(a)) || !a.need(20)) return;
    uint32_t t = rd(a.q, 8), hn = rd(a.q, 16);
    if (!a.need(20 + hn) || !c->rsa) return;
    uint32_t k = static_cast<uint32_t>(RSA_size(c->rsa));
    unsigned int sn = 0;
    if (!a.room(k)) return;
    const EVP_MD *m = md_of(t);
    // The request carries a finished digest, not the message. RSA_sign applies PKCS #1 v1.5 with
    // the digest's identifier, so the context's rsa_pad plays no part.
    if (!m || RSA_sign(EVP_MD_type(m), a.q + 20, hn, a.p(), &sn, c->rsa) != 1 || sn != k) a.nimb = kNimbRefused;
    return;
  }
  case 29: {
    if (!(c = find(a)) || !a.need(20) || !c->rsa) return;
    uint32_t t = rd(a.q, 8), hn = rd(a.q, 12), ln = rd(a.q, 16);
    uint32_t k = static_cast<uint32_t>(RSA_size(c->rsa));
    if (!a.need(20 + ln + hn + k)) return;
    const EVP_MD *m = md_of(t);
    // The digest comes after ln bytes that are skipped, and the signature, one modulus long,
    // follows the digest.
    if (!m || RSA_verify(EVP_MD_type(m), a.q + 20 + ln, hn, a.q + 20 + ln + hn, k, c->rsa) != 1) a.nimb = kNimbRefused;
    return;
  }
  // ---- elliptic curves
  case 36:
    if (a.need(8)) new_ctx(a, 12, rd(a.q, 4));
    return;
  case 37: {
    if (!(c = find(a)) || !a.need(40)) return;
    uint32_t len[7], at = 36;
    BIGNUM *b[6] = {};
    // Seven lengths from offset 8 to 32, with the values starting at 36. The first six are hex
    // text: prime, a, b, generator x and y, and order. The last is the cofactor as a 4-byte binary
    // word.
    for (int i = 0; i < 7; i++) len[i] = rd(a.q, 8 + 4 * i);
    for (int i = 0; i < 6; i++) {
      if (!a.need(at + len[i])) break;
      b[i] = bn_hex(a.q + at, len[i]);
      at += len[i];
    }
    EC_GROUP *g = nullptr;
    EC_POINT *gen = nullptr;
    BIGNUM *h = a.need(at + 4) && len[6] == 4 ? BN_new() : nullptr;
    if (h) BN_set_word(h, rd(a.q, at));
    bool ok = a.cmd_result == 0 && b[0] && b[1] && b[2] && b[3] && b[4] && b[5] && h &&
              (g = EC_GROUP_new_curve_GFp(b[0], b[1], b[2], nullptr)) && (gen = EC_POINT_new(g)) &&
              EC_POINT_set_affine_coordinates(g, gen, b[3], b[4], nullptr) == 1 &&
              EC_GROUP_set_generator(g, gen, b[5], h) == 1;
    // The group holds its own copies, so the inputs are released on success and on failure.
    for (auto *x : b) BN_free(x);
    BN_free(h);
    EC_POINT_free(gen);
    if (!ok) {
      EC_GROUP_free(g);
      if (a.cmd_result == 0) a.nimb = kNimbRefused;
      return;
    }
    EC_GROUP_free(c->group);
    c->group = g;
    return;
  }
  case 70:
    if ((c = find(a))) a.nimb = kNimbUnsupported;
    return;
  case 38: {
    if (!(c = find(a))) return;
    EC_KEY *e = c->group ? EC_KEY_new() : nullptr;
    // EC_KEY_set_group copies the curve, so the key does not depend on the context's group object
    // staying alive.
    if (!e || EC_KEY_set_group(e, c->group) != 1 || EC_KEY_generate_key(e) != 1) {
      EC_KEY_free(e);
      a.nimb = kNimbRefused;
      return;
    }
    EC_KEY_free(c->ec);
    c->ec = e;
    return;
  }
  case 42: {
    if (!(c = find(a)) || !a.need(84)) return;
    // The point has a fixed 76-byte form from offset 8, which is why 84 bytes are required.
    EC_POINT *pt = c->group ? point_in(c->group, a.q + 8, 76) : nullptr;
    EC_KEY *e = pt ? EC_KEY_new() : nullptr;
    if (!e || EC_KEY_set_group(e, c->group) != 1 || EC_KEY_set_public_key(e, pt) != 1) {
      EC_KEY_free(e);
      EC_POINT_free(pt);
      a.nimb = kNimbRefused;
      return;
    }
    EC_POINT_free(pt);
    EC_KEY_free(c->ec);
    c->ec = e;
    return;
  }
  case 43: {
    if (!(c = find(a)) || !a.need(10)) return;
    uint16_t n = rd16(a.q, 8);
    if (!a.need(10u + n)) return;
    BIGNUM *d = BN_bin2bn(a.q + 10, n, nullptr);
    EC_KEY *e = c->group ? EC_KEY_new() : nullptr;
    EC_POINT *pub = c->group ? EC_POINT_new(c->group) : nullptr;
    bool ok = d && e && pub && EC_KEY_set_group(e, c->group) == 1 && EC_KEY_set_private_key(e, d) == 1 &&
              EC_POINT_mul(c->group, pub, d, nullptr, nullptr, nullptr) == 1 && EC_KEY_set_public_key(e, pub) == 1;
    BN_clear_free(d);
    EC_POINT_free(pub);
    if (!ok) {
      EC_KEY_free(e);
      a.nimb = kNimbRefused;
      return;
    }
    EC_KEY_free(c->ec);
    c->ec = e;
    return;
  }
  case 45: {
    if (!(c = find(a)) || !a.room(76)) return;
    BIGNUM *x = BN_new(), *y = BN_new();
    const EC_POINT *pub = c->ec ? EC_KEY_get0_public_key(c->ec) : nullptr;
    uint32_t n = c->group ? field_bytes(c->group) : 0;
    // The limit of 33 keeps both coordinates inside the 76 bytes checked above: 8 + 2 * 33 = 74.
    bool ok = pub && x && y && EC_POINT_get_affine_coordinates(c->group, pub, x, y, nullptr) == 1 && n <= 33;
    if (ok) {
      wr(a.p(), 0, 0);
      wr(a.p(), 4, g_mode == MODE_INFLATE ? 40 : n);
      // Padding to the full width matters, because a coordinate with leading zero bytes would
      // otherwise come out shorter and the reader would find Y in the wrong place.
      BN_bn2binpad(x, a.p() + 8, static_cast<int>(n));
      BN_bn2binpad(y, a.p() + 8 + n, static_cast<int>(n));
    } else {
      a.nimb = kNimbRefused;
    }
    BN_free(x);
    BN_free(y);
    return;
  }
  case 47: {
    if (!(c = find(a)) || !a.need(10)) return;
    const BIGNUM *d = c->ec ? EC_KEY_get0_private_key(c->ec) : nullptr;
    if (!d) {
      a.nimb = kNimbRefused;
      return;
    }
    // The private number is padded to the field width, so the blob's size depends on the curve and
    // not on the value: 32 bytes give a blob of 65.
    std::vector<uint8_t> k(field_bytes(c->group));
    BN_bn2binpad(d, k.data(), static_cast<int>(k.size()));
    std::vector<uint8_t> b = seal(4, k);
    OPENSSL_cleanse(k.data(), k.size());
    uint16_t want = rd16(a.q, 8);
    if (!a.room(2) || b.empty()) {
      a.nimb = kNimbRefused;
      return;
    }
    // Size and capacity are 16-bit here and the blob starts at payload offset 2, so put_blob with
    // its 32-bit layout does not fit.
    wr16(a.p(), 0, g_mode == MODE_INFLATE ? 0xFFFF : static_cast<uint16_t>(b.size()));
    if (want == 0) return;
    if (want < b.size() || !a.room(2 + static_cast<uint32_t>(b.size()))) {
      a.nimb = kNimbRefused;
      return;
    }
    std::memcpy(a.p() + 2, b.data(), b.size());
    return;
  }
  case 39: {
    if (!(c = find(a)) || !a.need(90)) return;
    uint16_t want = rd16(a.q, 8);
    EC_POINT *peer = c->group ? point_in(c->group, a.q + 10, 80) : nullptr;
    uint32_t n = c->group ? field_bytes(c->group) : 0;
    std::vector<uint8_t> s(n);
    // Without a derivation function the result is the raw x coordinate, which has the width of the
    // field. Any other length counts as failure.
    bool ok = peer && c->ec && ECDH_compute_key(s.data(), n, peer, c->ec, nullptr) == static_cast<int>(n);
    EC_POINT_free(peer);
    if (!ok || !a.room(2)) {
      a.nimb = kNimbRefused;
      return;
    }
    wr16(a.p(), 0, g_mode == MODE_INFLATE ? static_cast<uint16_t>(want + 16) : static_cast<uint16_t>(n));
    // The length has already been reported. A capacity of zero, or one below n, leaves the secret
    // out without turning the answer into a refusal.
    if (want && want >= n && a.room(2 + n)) std::memcpy(a.p() + 2, s.data(), n);
    OPENSSL_cleanse(s.data(), s.size());
    return;
  }
  case 40: {
    if (!(c = find(a)) || !a.need(16)) return;
    uint32_t sn = rd(a.q, 8), hn = rd(a.q, 12);
    if (!a.need(16 + hn) || !a.room(sn)) return;
    uint32_t n = c->group ? field_bytes(c->group) : 0;
    ECDSA_SIG *sig = c->ec ? ECDSA_do_sign(a.q + 16, static_cast<int>(hn), c->ec) : nullptr;
    // The signature is r and s at fixed width, not DER, so the caller must ask for exactly twice
    // the field size: 64 for a 256-bit field.
    if (!sig || sn != 2 * n) {
      ECDSA_SIG_free(sig);
      a.nimb = kNimbRefused;
      return;
    }
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), a.p(), static_cast<int>(n));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), a.p() + n, static_cast<int>(n));
    ECDSA_SIG_free(sig);
    return;
  }
  case 41: {
    if (!(c = find(a)) || !a.need(17)) return;
    uint8_t has_pub = a.q[8];
    uint32_t hn = rd(a.q, 9), sn = rd(a.q, 13);
    // The order is digest at 17, then signature, then a 76-byte public point if the flag byte at
    // offset 8 is set.
    if (!a.need(17 + hn + sn + (has_pub ? 76 : 0))) return;
    EC_KEY *e = c->ec;
    EC_KEY *tmp = nullptr;
    if (has_pub) {
      EC_POINT *pt = c->group ? point_in(c->group, a.q + 17 + hn + sn, 76) : nullptr;
      tmp = pt ? EC_KEY_new() : nullptr;
      if (!tmp || EC_KEY_set_group(tmp, c->group) != 1 || EC_KEY_set_public_key(tmp, pt) != 1) {
        EC_KEY_free(tmp);
        tmp = nullptr;
      }
      EC_POINT_free(pt);
      // If the point in the request is unusable, e becomes null and the check fails. It must not
      // fall back to the context's key, which is not the one the caller named.
      e = tmp;
    }
    uint32_t n = sn / 2;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(a.q + 17 + hn, static_cast<int>(n), nullptr), *s = BN_bin2bn(a.q + 17 + hn + n, static_cast<int>(n), nullptr);
    bool ok = e && sig && r && s && sn % 2 == 0 && ECDSA_SIG_set0(sig, r, s) == 1;
    // On success the signature object owns r and s and frees them itself. Freeing them here as
    // well would release them twice.
    if (!ok) {
      BN_free(r);
      BN_free(s);
    }
    if (!ok || ECDSA_do_verify(a.q + 17, static_cast<int>(hn), sig, e) != 1) a.nimb = kNimbRefused;
    ECDSA_SIG_free(sig);
    // Only the key built from the request is freed; e may be the context's own.
    EC_KEY_free(tmp);
    return;
  }
  // ---- the library's own
  case 69:
    if ((c = find(a)) && a.room(4)) wr(a.p(), 0, c->algo);
    return;
  default: a.cmd_result = kCmdBad; return;
  }
}

// ---- command 72: the secure storage's extended block
struct item {
  uint16_t tag, len;
  // Points into the request and copies nothing, so an item is usable only while the request is
  // being handled.
  const uint8_t *v;
};

// The storage key's two uses: the data area's cipher (AES-CBC, IV 0, as
// the normal world reads it back) and a signing key of its own.
bool sign_record(const std::vector<uint8_t> &key, const uint8_t *body, uint32_t n, uint8_t sig[32]) {
  // A separate signing key is derived from the storage key and the word "sign", so the key that
  // encrypts the data area never signs anything directly.
  uint8_t mk[32];
  unsigned int l = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t *>("sign"), 4, mk, &l))
    return false;
  bool ok = HMAC(EVP_sha256(), mk, 32, body, n, sig, &l) != nullptr;
  OPENSSL_cleanse(mk, sizeof mk);
  return ok;
}

// With repeated tags the first one counts.
const item *tag_of(const std::vector<item> &it, uint16_t tag) {
  for (const auto &i : it)
    if (i.tag == tag) return &i;
  return nullptr;
}

// A missing item reads as 0, so an offset that is left out means the start of the buffer. Shorter
// values are filled up with zero bytes, and longer ones count only with their first four.
uint32_t u32_of(const item *i) {
  uint32_t v = 0;
  if (i) std::memcpy(&v, i->v, i->len < 4 ? i->len : 4);
  return v;
}

// The first value byte is the handle. An absent or empty item and an unknown handle all give null.
sbuf *buf_of(const item *i) {
  if (!i || i->len < 1) return nullptr;
  auto it = g_bufs.find(i->v[0]);
  return it == g_bufs.end() ? nullptr : &it->second;
}

// Record image {sig[32], reserved, id, attributes, length, data}: encrypt
// the data area when asked and sign from offset 32 on.
bool seal_record(const std::vector<uint8_t> &key, std::vector<uint8_t> *img) {
  // The header takes 40 bytes and the data area must be whole blocks, at least one, so the
  // smallest image is 56 bytes.
  if (img->size() < 56 || (img->size() - 40) % 16 != 0) return false;
  uint16_t attr = rd16(img->data(), 36);
  if (attr & 0x20) {
    uint8_t iv[16] = {};
    const EVP_CIPHER *ci = aes_of(key.size(), true);
    if (!ci || !run_cipher(ci, key.data(), iv, true, img->data() + 40, static_cast<uint32_t>(img->size() - 40), img->data() + 40))
      return false;
  }
  // Signing comes after encryption, so the signature covers the stored ciphertext and open_record
  // can check it before decrypting.
  return sign_record(key, img->data() + 32, static_cast<uint32_t>(img->size() - 32), img->data());
}

bool open_record(const std::vector<uint8_t> &key, const uint8_t *v, uint32_t n, std::vector<uint8_t> *clear) {
  uint8_t sig[32];
  // The signature is computed afresh and compared before the length or attributes are used.
  // CRYPTO_memcmp takes the same time wherever the first difference is.
  if (n < 56 || (n - 40) % 16 != 0 || !sign_record(key, v + 32, n - 32, sig) || CRYPTO_memcmp(sig, v, 32) != 0)
    return false;
  uint16_t len = rd16(v, 38);
  clear->assign(v + 40, v + n);
  if (rd16(v, 36) & 0x20) {
    uint8_t iv[16] = {};
    const EVP_CIPHER *ci = aes_of(key.size(), true);
    if (!ci || !run_cipher(ci, key.data(), iv, false, v + 40, n - 40, clear->data())) return false;
  }
  if (len > clear->size()) return false;
  // Cuts the block padding off: 20 bytes of data are stored as 32, in an image of 72, and come
  // back as 20.
  clear->resize(len);
  return true;
}

// tee_err values of the storage's commands.
constexpr uint32_t kTeeBad = 0x10, kTeeNoKey = 0x11, kTeeCrypto = 0x12, kTeeNoBuffer = 0x13, kTeeRange = 0x14;

// Reads a list of tagged items, lets the first operation tag found in the chain decide what to do,
// and answers with a result word, an error, a size and the output from offset 16. Only one
// operation runs per request.
void cmd_extended(const uint8_t *q, uint32_t qn, uint8_t *r, uint32_t rn) {
  // The response area follows the request at its 32-byte boundary; the
  // normal world sent us the request and gets the response separately.
  if (rn < 16) return;
  // The capacity is the response area's size: an output buffer reaches
  // this world without the values the normal world preset in it.
  const uint32_t cap = rn - 16;
  int32_t nimb = 0;
  // Starts as an error, so a request without a known operation tag is answered as bad without a
  // branch of its own.
  uint32_t err = kTeeBad, out_n = 0;
  uint8_t *out = r + 16;
  if (qn < 8 || rd(q, 4) > qn - 8) {
    wr(r, 4, 0);
    wr(r, 8, kTeeBad);
    wr(r, 12, 0);
    return;
  }
  const uint32_t pn = rd(q, 4);
  const uint8_t *p = q + 8;
  std::vector<item> items;
  ctx *keys[2] = {nullptr, nullptr};
  // Each item is a 4-byte header and a value padded to a multiple of 4. An item that runs past the
  // end stops the loop, and those read before it are still used.
  for (uint32_t at = 0; at + 4 <= pn;) {
    item i{rd16(p, at), rd16(p, at + 2), p + at + 4};
    if (at + 4 + i.len > pn) break;
    // Tags 0 and 1 name contexts: 0 supplies the storage key and 1 the key an operation works with
    // or fills. An unknown id leaves the slot null, and the operation reports that later.
    if ((i.tag == 0 || i.tag == 1) && i.len == 4 && keys[i.tag] == nullptr) {
      auto it = g_ctx.find(rd(i.v, 0));
      if (it != g_ctx.end()) keys[i.tag] = &it->second;
    } else {
      items.push_back(i);
    }
    // A value of 5 bytes takes 8, so the next item starts 12 bytes further on.
    at += 4 + ((i.len + 3u) & ~3u);
  }
  const item *t;
  std::vector<uint8_t> key = keys[0] ? keys[0]->key : std::vector<uint8_t>{};
  // Compares by subtraction, because off + n could wrap around. A null buffer counts as out of
  // range.
  auto range = [](sbuf *b, uint32_t off, uint32_t n) { return b && off <= b->data.size() && n <= b->data.size() - off; };
  if ((t = tag_of(items, 8))) {  // recompute a record's signature
    if (key.empty()) err = kTeeNoKey;
    else if (cap >= 32 && sign_record(key, t->v, t->len, out)) {
      out_n = 32;
      nimb = 1, err = 0;
    } else err = kTeeCrypto;
  } else if ((t = tag_of(items, 9))) {  // encrypt and sign a record
    std::vector<uint8_t> img(t->v, t->v + t->len);
    if (key.empty()) err = kTeeNoKey;
    else if (cap >= img.size() && seal_record(key, &img)) {
      std::memcpy(out, img.data(), img.size());
      out_n = static_cast<uint32_t>(img.size());
      nimb = 1, err = 0;
    } else err = kTeeCrypto;
  } else if ((t = tag_of(items, 10))) {  // a new buffer
    uint16_t size = static_cast<uint16_t>(u32_of(t));
    // Capacity is checked first, as a buffer whose handle cannot be returned could not be reached
    // again. The handle counter is one byte, so it wraps, and the loop skips 0 and handles in use;
    // with fewer than 32 taken it finds a free one.
    if (cap >= 1 && g_bufs.size() < 32) {
      while (g_bufs.count(g_next_buf) || g_next_buf == 0) g_next_buf++;
      g_bufs[g_next_buf].data.assign(size, 0);
      out[0] = g_next_buf++;
      out_n = 1;
      nimb = 1, err = 0;
    } else err = kTeeNoBuffer;
  } else if ((t = tag_of(items, 21))) {
    if (buf_of(t)) {
      OPENSSL_cleanse(buf_of(t)->data.data(), buf_of(t)->data.size());
      g_bufs.erase(t->v[0]);
      nimb = 1, err = 0;
    } else err = kTeeNoBuffer;
  } else if (tag_of(items, 11) || tag_of(items, 12) || tag_of(items, 13)) {  // add to a buffer
    sbuf *b = buf_of(tag_of(items, 5));
    uint32_t off = u32_of(tag_of(items, 7));
    std::vector<uint8_t> v;
    bool ok = true;
    // Tag 13 carries a sealed record, so a stored secret can enter a buffer without the caller
    // seeing it in clear. Tags 11 and 12 carry plain bytes.
    if ((t = tag_of(items, 13))) ok = !key.empty() && open_record(key, t->v, t->len, &v);
    else if ((t = tag_of(items, 11)) || (t = tag_of(items, 12))) v.assign(t->v, t->v + t->len);
    if (!b) err = kTeeNoBuffer;
    else if (!ok) err = kTeeCrypto;
    else if (!range(b, off, static_cast<uint32_t>(v.size()))) err = kTeeRange;
    else {
      std::memcpy(b->data.data() + off, v.data(), v.size());
      nimb = 1, err = 0;
    }
    OPENSSL_cleanse(v.data(), v.size());
  } else if ((t = tag_of(items, 20))) {  // read a buffer
    sbuf *b = buf_of(t);
    uint32_t off = u32_of(tag_of(items, 6));
    if (!b) err = kTeeNoBuffer;
    else if (off > b->data.size()) err = kTeeRange;
    else {
      // Output is cut to the capacity instead of being refused. An offset equal to the buffer's
      // size gives zero bytes and still succeeds.
      out_n = std::min<uint32_t>(cap, static_cast<uint32_t>(b->data.size()) - off);
      std::memcpy(out, b->data.data() + off, out_n);
      nimb = 1, err = 0;
    }
  } else if ((t = tag_of(items, 17)) || (t = tag_of(items, 14)) || (t = tag_of(items, 16))) {
    sbuf *s = buf_of(tag_of(items, 4)), *d = buf_of(tag_of(items, 5));
    uint32_t so = u32_of(tag_of(items, 6)), doff = u32_of(tag_of(items, 7));
    // The XOR item carries the length itself; the digest and cipher operations take it from tag 3.
    uint32_t n = t->tag == 17 ? u32_of(t) : u32_of(tag_of(items, 3));
    if (!s || !d) err = kTeeNoBuffer;
    else if (!range(s, so, n)) err = kTeeRange;
    else if (t->tag == 17) {
      if (!range(d, doff, n)) err = kTeeRange;
      else {
        for (uint32_t i = 0; i < n; i++) d->data[doff + i] ^= s->data[so + i];
        nimb = 1, err = 0;
      }
    } else if (t->tag == 14) {
      const EVP_MD *m = md_of(u32_of(tag_of(items, 14)));
      uint8_t dg[64];
      unsigned int dn = 0;
      if (!m || EVP_Digest(s->data.data() + so, n, dg, &dn, m, nullptr) != 1) err = kTeeCrypto;
      else if (!range(d, doff, dn)) err = kTeeRange;
      else {
        std::memcpy(d->data.data() + doff, dg, dn);
        nimb = 1, err = 0;
      }
    } else {
      ctx *k = keys[1];
      const item *iv = tag_of(items, 2);
      std::vector<uint8_t> kk = k ? k->key : std::vector<uint8_t>{};
      const bool des = k && k->algo == 14;
      // An IV item selects CBC and its absence ECB. Contexts made by command 57 use DES, the
      // others AES.
      const EVP_CIPHER *ci = !k ? nullptr : des ? des_of(&kk, iv != nullptr) : aes_of(kk.size(), iv != nullptr);
      // The result goes to its own buffer, because source and destination may overlap in the same
      // one. A failed cipher also leaves the destination unchanged.
      std::vector<uint8_t> o(n);
      uint8_t ivb[16] = {};
      if (iv) std::memcpy(ivb, iv->v, std::min<uint32_t>(iv->len, 16));
      if (!ci || !range(d, doff, n) || n % (des ? 8 : 16) != 0) err = kTeeRange;
      else if (!run_cipher(ci, kk.data(), iv ? ivb : nullptr, u32_of(t) == 1, s->data.data() + so, n, o.data()))
        err = kTeeCrypto;
      else {
        std::memcpy(d->data.data() + doff, o.data(), n);
        nimb = 1, err = 0;
      }
      OPENSSL_cleanse(kk.data(), kk.size());
    }
  } else if ((t = tag_of(items, 18))) {  // rotate a buffer left
    sbuf *b = buf_of(tag_of(items, 5));
    if (!b) err = kTeeNoBuffer;
    else {
      if (!b->data.empty()) {
        // The remainder keeps the rotation inside the buffer: 10 on an 8-byte buffer turns it by
        // 2. The empty case is skipped above, as it would divide by zero.
        uint32_t k = u32_of(t) % b->data.size();
        std::rotate(b->data.begin(), b->data.begin() + k, b->data.end());
      }
      nimb = 1, err = 0;
    }
  } else if ((t = tag_of(items, 19))) {  // store a buffer's range as a record
    sbuf *b = buf_of(tag_of(items, 4));
    uint32_t off = u32_of(tag_of(items, 6));
    uint16_t len = t->len >= 8 ? rd16(t->v, 6) : 0;
    // Rounds up to whole blocks, so 20 becomes 32 and 16 stays 16. A length of 0 leaves an image
    // of 40 bytes, which seal_record rejects.
    uint32_t round = (len + 15u) & ~15u;
    std::vector<uint8_t> img(40 + round, 0);
    if (!b) err = kTeeNoBuffer;
    else if (key.empty() || t->len != 8) err = kTeeNoKey;
    else if (!range(b, off, len) || cap < img.size()) err = kTeeRange;
    else {
      // The item's 8 bytes become the record header from offset 32; the first 32 bytes stay free
      // for the signature.
      std::memcpy(img.data() + 32, t->v, 8);
      std::memcpy(img.data() + 40, b->data.data() + off, len);
      if (!seal_record(key, &img)) err = kTeeCrypto;
      else {
        std::memcpy(out, img.data(), img.size());
        out_n = static_cast<uint32_t>(img.size());
        nimb = 1, err = 0;
      }
    }
  } else if ((t = tag_of(items, 23))) {  // find a string
    sbuf *b = buf_of(tag_of(items, 4));
    uint32_t off = u32_of(tag_of(items, 6));
    if (!b || t->len < 1) err = kTeeNoBuffer;
    else if (cap < 4) err = kTeeRange;
    else {
      std::string hay(b->data.begin(), b->data.end());
      // The item's last byte is left out of the search, as it is the string's terminator. The
      // position returned counts from the start of the buffer, not from the search offset.
      size_t at = off <= hay.size() ? hay.find(std::string(reinterpret_cast<const char *>(t->v), t->len - 1), off)
                                    : std::string::npos;
      if (at == std::string::npos) err = kTeeRange;
      else {
        wr(out, 0, static_cast<uint32_t>(at));
        out_n = 4;
        nimb = 1, err = 0;
      }
    }
  } else if ((t = tag_of(items, 22))) {  // a key stored in an item into a context
    const item *rec = tag_of(items, 2);
    std::vector<uint8_t> v;
    if (!keys[1] || !rec || key.empty() || !open_record(key, rec->v, rec->len, &v)) err = kTeeCrypto;
    else {
      // The unsealed key goes straight into the second context and never into the response. Its
      // length is not tested here, but by the cipher choice when it is used.
      keys[1]->key = v;
      nimb = 1, err = 0;
    }
    OPENSSL_cleanse(v.data(), v.size());
  }
  OPENSSL_cleanse(key.data(), key.size());
  // Every operation ends here, so each branch only has to set nimb, err and out_n.
  wr(r, 4, static_cast<uint32_t>(nimb));
  wr(r, 8, err);
  wr(r, 12, g_mode == MODE_INFLATE ? cap + 64 : out_n);
}

// The arguments are a 4-byte selector, the request and the response. A nonzero return means the
// call itself was malformed; a command that fails still returns 0 and reports its outcome in the
// response header.
int32_t service_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (op >= Object_OP_retain) return 0;
  if (op != 0 || counts != ObjectCounts_pack(2, 1, 0, 0) || args[0].b.size != 4) return 2;
  uint32_t sel;
  std::memcpy(&sel, args[0].b.ptr, 4);
  if (sel != 1) return 2;
  const auto *q = static_cast<const uint8_t *>(args[1].b.ptr);
  const uint32_t qn = args[1].b.size;
  auto *r = static_cast<uint8_t *>(args[2].b.ptr);
  const uint32_t rn = args[2].b.size;
  if (qn < 4 || rn < 12) return 2;
  const uint32_t cmd = rd(q, 0);
  // The hooks and the log command return before the code that records the request and resets the
  // mode, so setting a mode does not use it up.
  if (cmd == kCmdTestMode && qn >= 8) {
    g_mode = rd(q, 4);
    return 0;
  }
  if (cmd == kCmdLastRequest) {
    if (rn < 16) return 2;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(g_last.size()), rn - 16);
    wr(r, 0, cmd);
    wr(r, 4, 0);
    wr(r, 8, 1);
    // Gives the full length even when the copy was cut, so the caller can tell that bytes are
    // missing.
    wr(r, 12, static_cast<uint32_t>(g_last.size()));
    std::memcpy(r + 16, g_last.data(), n);
    return 0;
  }
  if (cmd == 71) {
    // The answer has a fixed size: 12 header bytes, 2048 of text and a 4-byte length at offset
    // 2060. Reading it empties the log.
    if (rn < 2064) return 2;
    std::memset(r, 0, 2064);
    wr(r, 0, 71);
    std::memcpy(r + 12, g_log.data(), std::min<size_t>(g_log.size(), 2048));
    wr(r, 2060, static_cast<uint32_t>(std::min<size_t>(g_log.size(), 2048)));
    g_log.clear();
    return 0;
  }
  const uint32_t mode = g_mode;
  g_last.assign(q, q + qn);
  if (cmd == 72) {
    cmd_extended(q, qn, r, rn);
  } else {
    answer a{q, qn, r, rn};
    cmd_ordinary(a, cmd);
    wr(r, 0, cmd);
    wr(r, 4, static_cast<uint32_t>(a.cmd_result));
    wr(r, 8, static_cast<uint32_t>(a.nimb));
    // Only the command number and its results are logged, no request bytes or keys.
    logf("cmd %u result %d nimb %d", cmd, a.cmd_result, a.nimb);
  }
  if (mode == MODE_SHORT) args[2].b.size = 8;
  g_mode = MODE_NONE;
  return 0;
}

int32_t app_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op) {
  case Object_OP_retain:
  case Object_OP_release: return 0;
  case 0: {
    if (counts != ObjectCounts_pack(1, 0, 1, 1) || args[0].b.size != 4) return 2;
    uint32_t id;
    std::memcpy(&id, args[0].b.ptr, 4);
    // Any other service id gets an empty object along with the error, so the output argument is
    // defined on both paths.
    if (id != kService) {
      args[2].o = Object{nullptr, 0};
      return 2;
    }
    args[2].o = Object{service_invoke, 0};
    return 0;
  }
  case 1: return static_cast<int32_t>(tessera_release()) == 1 ? 0 : 1;
  case 3: return 0;
  default: return 2;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CElfFile_invoke(uint32_t, uint32_t op, ObjectArg *args,
                                                                          ObjectCounts counts) {
  if (op == Object_OP_retain || op == Object_OP_release) return 0;
  if (op != 0 || counts != ObjectCounts_pack(0, 0, 2, 1)) return 2;
  Object env = args[0].o;
  // The environment object goes into the start record, so a reference is taken for it before it is
  // handed over.
  Object_retain(env);
  tessera_start_record rec{};
  rec.version = 0x20001;
  rec.heap = &g_heap_ctl;
  rec.heap_cookies = &g_cookies;
  rec.env = env;
  rec.app = Object{app_invoke, 0};
  rec.props.ta_heapAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_heap));
  rec.props.ta_heapSize = sizeof g_heap;
  rec.props.ta_uuid = ta_uuid;
  rec.props.TA_MAX_STORAGE_FILES = 4;
  rec.props.TA_APP_NAME = "com_test_app";
  rec.props.ta_minExecTimeout = 800;
  rec.props.ta_minWaitTimeout = 50;
  // The application object is handed out only after the runtime has started, so no request can
  // reach the service before that.
  if (tessera_init(&rec) != 0) return 1;
  args[2].o = Object{app_invoke, 0};
  return 0;
}
