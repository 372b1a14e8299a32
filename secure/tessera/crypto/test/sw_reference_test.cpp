// Random inputs split at random byte boundaries give OpenSSL's output, for
// every digest, HMAC, CMAC, PBKDF2 and every AES mode built here.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <random>

#include "prov.h"
#include "tessera_deps_test.h"
#include "test_util.h"

namespace {

// One generator with a fixed seed serves every test, so a failing input comes back on a rerun with
// the same tests in the same order. Adding a draw, or filtering tests out, shifts all the inputs
// drawn after it.
std::mt19937 &rng() {
  static std::mt19937 r(0x7e55e7a);
  return r;
}
// Both ends are inclusive, and lo must not exceed hi.
uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng()); }
bytes random_bytes(size_t n) {
  bytes b(n);
  // Drawn as uint32_t and narrowed, because the standard does not define uniform_int_distribution
  // for 8-bit types.
  for (auto &x : b) x = (uint8_t)pick(0, 255);
  return b;
}
// Cut points of a random split of n bytes into pieces (some empty).
std::vector<uint32_t> random_split(uint32_t n) {
  // The entries are piece lengths that add up to n, not offsets, so callers keep a running offset.
  // For n = 0 the result is empty and a caller's loop makes no update call at all.
  std::vector<uint32_t> pieces;
  uint32_t left = n;
  while (left > 0) {
    // The upper bound is one above what is left (or above 70), and the clamp below pulls an
    // overshoot back. With 5 bytes left the draw is 0 to 6, and both 5 and 6 finish the split. A
    // draw of 0 adds an empty piece and leaves the loop where it was.
    uint32_t p = pick(0, 1 + (left < 70 ? left : 70));
    if (p > left) p = left;
    pieces.push_back(p);
    left -= p;
  }
  return pieces;
}

// Maps a hash id to the OpenSSL digest that the hash, HMAC and PBKDF2 tests compare with. An id
// without a case falls through to SM3, so a new entry in k_hash_ids needs its own case here or it
// is held against the wrong digest.
const EVP_MD *md_of(uint32_t id) {
  switch (id) {
  case KORU_SW_SHA1:
    return EVP_sha1();
  case KORU_SW_SHA224:
    return EVP_sha224();
  case KORU_SW_SHA256:
    return EVP_sha256();
  case KORU_SW_SHA384:
    return EVP_sha384();
  case KORU_SW_SHA512:
    return EVP_sha512();
  case KORU_SW_MD5:
    return EVP_md5();
  default:
    return EVP_sm3();
  }
}

// The ids that the digest and HMAC tests loop over. A new hash with a 128-byte block also has to
// be named where DigestsCutAtEveryBlockOffsetEqualOpenssl chooses its block size.
const uint32_t k_hash_ids[] = {KORU_SW_SHA1,   KORU_SW_SHA224, KORU_SW_SHA256, KORU_SW_SHA384,
                               KORU_SW_SHA512, KORU_SW_MD5,    KORU_SW_SM3};

uint32_t random_length(int round) {
  // The edges sit where the padding spills into another block: 55 + 1 + 8 = 64 bytes just fits a
  // 64-byte block and 56 does not; 111 + 1 + 16 = 128 is the same limit for SHA-384 and SHA-512.
  static const uint32_t edges[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000};
  // The 13 is the number of edges and must change with the table. A test needs at least 13 rounds
  // to meet them all; later rounds draw a random length.
  return round < 13 ? edges[round] : pick(0, 600);
}

TEST(SwReference, DigestsOverRandomSplitsEqualOpenssl) {
  for (uint32_t id : k_hash_ids) {
    for (int round = 0; round < 30; round++) {
      bytes msg = random_bytes(random_length(round));
      uint32_t h = 0;
      ASSERT_EQ(koru_SW_Hash_Init(&h, id), 0u);
      // The entries point into msg, which must stay alive and unresized until the last update. An
      // empty message gives no entries, so Final then follows Init directly.
      std::vector<koru_sw_buf> bufs;
      uint32_t off = 0;
      for (uint32_t p : random_split((uint32_t)msg.size())) {
        bufs.push_back({msg.data() + off, p});
        off += p;
      }
      // Several pieces per update call, several calls.
      for (size_t i = 0; i < bufs.size(); i += 3) {
        // The last call takes what is left: 7 buffers go in as 3, 3 and 1.
        uint32_t n = (uint32_t)(bufs.size() - i < 3 ? bufs.size() - i : 3);
        ASSERT_EQ(koru_SW_Hash_Update(h, &bufs[i], n), 0u);
      }
      // 64 bytes is the longest digest here, SHA-512's, so the same buffers serve every id. Both
      // are cut to the length OpenSSL reports before they are compared.
      bytes out(64), ref(64);
      out_list o(out);
      ASSERT_EQ(koru_SW_Hash_Final(h, o.get()), 0u);
      unsigned ref_len = 0;
      ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), ref.data(), &ref_len, md_of(id), nullptr), 1);
      out.resize(ref_len);
      ref.resize(ref_len);
      EXPECT_EQ(out, ref) << "hash id " << id << " length " << msg.size();
      EXPECT_EQ(koru_SW_Hash_Deinit(&h), 0u);
    }
  }
  // Each round gives its handle back, so nothing may be left on the test heap. An ASSERT that
  // fails earlier leaves the test at once, with its handle still open and this check not reached.
  EXPECT_EQ(test_heap_live(), 0u);
}

// A first update of every length from 0 to a whole block, then a whole
// block that starts there (unaligned for most cuts), then the rest.
TEST(SwReference, DigestsCutAtEveryBlockOffsetEqualOpenssl) {
  // 300 bytes cover the longest first two pieces, 128 + 128 = 256, with 44 to spare. A message
  // shorter than 256 would make the unsigned length of the third piece wrap around.
  const bytes msg = random_bytes(300);
  for (uint32_t id : k_hash_ids) {
    // The block size sets both the range of cuts and the length of the middle piece.
    const uint32_t block = id == KORU_SW_SHA384 || id == KORU_SW_SHA512 ? 128 : 64;
    bytes ref(64);
    unsigned ref_len = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), ref.data(), &ref_len, md_of(id), nullptr), 1);
    ref.resize(ref_len);
    // The upper end is included: cut 0 starts with an empty update, and cut == block starts with a
    // full block that leaves nothing buffered for the next one.
    for (uint32_t cut = 0; cut <= block; cut++) {
      uint32_t h = 0;
      ASSERT_EQ(koru_SW_Hash_Init(&h, id), 0u);
      // At cut 10 with a 64-byte block the pieces are 10, 64 and 226 bytes, so the middle one
      // completes the first block with 54 bytes and leaves 10 over.
      koru_sw_buf bufs[3] = {{const_cast<uint8_t *>(msg.data()), cut},
                             {const_cast<uint8_t *>(msg.data()) + cut, block},
                             {const_cast<uint8_t *>(msg.data()) + cut + block, (uint32_t)msg.size() - cut - block}};
      for (const koru_sw_buf &b : bufs) {
        ASSERT_EQ(koru_SW_Hash_Update(h, &b, 1), 0u);
      }
      bytes out(ref_len);
      out_list o(out);
      ASSERT_EQ(koru_SW_Hash_Final(h, o.get()), 0u);
      EXPECT_EQ(out, ref) << "hash id " << id << " cut " << cut;
      EXPECT_EQ(koru_SW_Hash_Deinit(&h), 0u);
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(SwReference, HmacOverRandomSplitsEqualsOpenssl) {
  for (uint32_t id : k_hash_ids) {
    for (int round = 0; round < 20; round++) {
      // Key lengths from 1 to 200 fall on both sides of the 64- and 128-byte blocks. HMAC pads a
      // key of up to one block with zeros and hashes a longer one first, so both paths are met.
      bytes key = random_bytes(pick(1, 200)), msg = random_bytes(random_length(round));
      uint32_t h = 0;
      ASSERT_EQ(koru_SW_Hmac_Init(&h, id), 0u);
      // The key goes in after Init and before the first update, and the call names the hash id
      // again.
      ASSERT_EQ(koru_SW_Hash_SetParam(h, KORU_SW_HASH_PARAM_HMAC_KEY, key.data(), (uint32_t)key.size(), id), 0u);
      uint32_t off = 0;
      for (uint32_t p : random_split((uint32_t)msg.size())) {
        koru_sw_buf b = {msg.data() + off, p};
        ASSERT_EQ(koru_SW_Hmac_Update(h, &b, 1), 0u);
        off += p;
      }
      bytes out(64), ref(64);
      out_list o(out);
      unsigned ref_len = 0;
      // The reference is computed before our Final because its length sizes our output.
      HMAC(md_of(id), key.data(), (int)key.size(), msg.data(), msg.size(), ref.data(), &ref_len);
      out.resize(ref_len);
      ref.resize(ref_len);
      // The list is told the exact digest length, where the digest test leaves the full 64.
      // Shrinking a vector does not reallocate it, so a pointer taken from out before the resize
      // still holds.
      o.buf.len = ref_len;
      ASSERT_EQ(koru_SW_Hmac_Final(h, o.get()), 0u);
      EXPECT_EQ(out, ref) << "hash id " << id;
      // Reset restarts with the same key.
      ASSERT_EQ(koru_SW_Hmac_Reset(h), 0u);
      // An empty vector's data() may be null, so the key's address stands in as a non-null pointer
      // with length 0. An empty message thus gets one empty update here, whereas the first pass
      // made no update call.
      koru_sw_buf whole = {msg.empty() ? key.data() : msg.data(), (uint32_t)msg.size()};
      ASSERT_EQ(koru_SW_Hmac_Update(h, &whole, 1), 0u);
      bytes again(ref_len);
      out_list o2(again);
      ASSERT_EQ(koru_SW_Hmac_Final(h, o2.get()), 0u);
      // The second pass feeds the message in one piece, so this checks both that the key survived
      // Reset and that the splitting makes no difference.
      EXPECT_EQ(again, ref);
      EXPECT_EQ(koru_SW_Hmac_Deinit(&h), 0u);
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(SwReference, Pbkdf2EqualsOpenssl) {
  for (uint32_t id : {(uint32_t)KORU_SW_SHA1, (uint32_t)KORU_SW_SHA256, (uint32_t)KORU_SW_SHA512}) {
    for (int round = 0; round < 4; round++) {
      bytes pass = random_bytes(pick(1, 100)), salt = random_bytes(pick(1, 40));
      // Output lengths run from a cut-off first block to several blocks: 150 bytes from SHA-512
      // are 64 + 64 + 22. An iteration count of 1 is included, where each block is a single HMAC.
      uint32_t iterations = pick(1, 40), len = pick(1, 150);
      bytes out(len), ref(len);
      ASSERT_EQ(koru_SW_pbkdf2(id, pass.data(), (uint32_t)pass.size(), salt.data(), (uint32_t)salt.size(), iterations,
                               out.data(), len),
                0u);
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass.data()), (int)pass.size(), salt.data(),
                                  (int)salt.size(), (int)iterations, md_of(id), (int)len, ref.data()),
                1);
      EXPECT_EQ(out, ref);
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// The key length alone selects the cipher, and anything other than 16 or 24 bytes is taken as
// AES-256. The checks are EXPECT because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one; after a failure the code runs on and still frees
// its objects.
bytes openssl_cmac(const bytes &key, const bytes &msg) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  const char *cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
  // CMAC takes its block cipher by the name of the CBC variant. A size of 0 makes OpenSSL measure
  // the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
                         OSSL_PARAM_construct_end()};
  bytes out(16);
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(SwReference, CmacOverRandomSplitsEqualsOpenssl) {
  const uint32_t classes[] = {PROV_CPHR_AES128, PROV_CPHR_AES192, PROV_CPHR_AES256};
  for (uint32_t cls : classes) {
    for (int round = 0; round < 20; round++) {
      bytes key = random_bytes(cls == PROV_CPHR_AES128 ? 16 : cls == PROV_CPHR_AES192 ? 24 : 32);
      // Rounds 0 to 4 give 0, 16, 32, 48 and 64 bytes. CMAC masks a complete last block with one
      // subkey, and pads a partial or empty one and masks it with another, so whole-block lengths
      // need cases of their own: random lengths seldom hit them.
      bytes msg = random_bytes(round < 5 ? 16 * round : pick(0, 300));
      prov_handle m = prov_mac_new(prov_default_env());
      ASSERT_EQ(prov_mac_init(m, PROV_MAC_CMAC, 1), 0u);
      // The key class is set before the key, whose length was chosen above to fit it.
      ASSERT_EQ(prov_mac_ctrl(m, PROV_MAC_CMD_KEY_CLASS, cls, nullptr, 0, nullptr), 0u);
      ASSERT_EQ(prov_mac_ctrl(m, PROV_MAC_CMD_SET_KEY, 0, key.data(), (uint32_t)key.size(), nullptr), 0u);
      uint32_t off = 0;
      for (uint32_t p : random_split((uint32_t)msg.size())) {
        // Empty pieces are passed on here, so an update of length 0 must succeed and change
        // nothing.
        ASSERT_EQ(prov_mac_update(m, msg.data() + off, p), 0u);
        off += p;
      }
      bytes out(16);
      ASSERT_EQ(prov_mac_final(m, out.data(), 16), 0u);
      EXPECT_EQ(out, openssl_cmac(key, msg)) << "length " << msg.size();
      EXPECT_EQ(prov_mac_free(m), 0u);
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// The defaults are catch-alls: an unlisted class becomes AES-256 and an unlisted mode becomes GCM.
// PROV_MODE_CBC_CS2 must therefore not be passed in; openssl_crypt handles it before calling here.
const EVP_CIPHER *openssl_cipher(uint32_t cls, uint32_t mode) {
  const int bits = cls == PROV_CPHR_AES128 ? 128 : cls == PROV_CPHR_AES192 ? 192 : 256;
  switch (mode) {
  case PROV_MODE_ECB:
    return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  case PROV_MODE_CBC:
    return bits == 128 ? EVP_aes_128_cbc() : bits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  case PROV_MODE_CTR:
    return bits == 128 ? EVP_aes_128_ctr() : bits == 192 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  default:
    return bits == 128 ? EVP_aes_128_gcm() : bits == 192 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  }
}

// OpenSSL's one-shot answer for a plain mode (ECB, CBC, CTR) or CBC-CS2.
bytes openssl_crypt(uint32_t cls, uint32_t mode, bool enc, const bytes &key, const bytes &iv, const bytes &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Held apart from cipher because only a fetched cipher is owned and has to be freed. For the
  // other modes it stays null, which EVP_CIPHER_free accepts.
  EVP_CIPHER *fetched = nullptr;
  const EVP_CIPHER *cipher = nullptr;
  if (mode == PROV_MODE_CBC_CS2) {
    const int bits = cls == PROV_CPHR_AES128 ? 128 : cls == PROV_CPHR_AES192 ? 192 : 256;
    // Ciphertext stealing has no EVP_aes_* getter, so the cipher is fetched by name, for example
    // AES-192-CBC-CTS.
    fetched = EVP_CIPHER_fetch(nullptr, (std::string("AES-") + std::to_string(bits) + "-CBC-CTS").c_str(), nullptr);
    cipher = fetched;
  } else {
    cipher = openssl_cipher(cls, mode);
  }
  EXPECT_NE(cipher, nullptr);
  // ECB comes with an empty iv, which is passed as a null pointer.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc), 1);
  if (mode == PROV_MODE_CBC_CS2) {
    // OpenSSL defaults to CS1, which orders the last two blocks differently when the message does
    // not end on a block boundary, so CS2 has to be chosen before any data goes in.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, const_cast<char *>("CS2"), 0),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_CIPHER_CTX_set_params(ctx, params), 1);
  }
  // With padding on, ECB and CBC encryption would append a block that our output does not have,
  // and decryption would try to strip one.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  bytes out(in.size() + 32);
  int n = 0, m = 0;
  // The whole input goes in at once; OpenSSL's CTS ciphers do not take a message in several
  // updates.
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  out.resize((size_t)(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(fetched);
  return out;
}

// Our cipher object over a random split of the input, collecting the output.
bytes ours_split(uint32_t cls, uint32_t mode, bool enc, const bytes &key, const bytes &iv, const bytes &in) {
  // The order is init, key, IV, updates, final, free. An empty iv means the mode takes none, and
  // the IV call is then left out.
  prov_handle c = prov_cphr_new(prov_default_env());
  EXPECT_EQ(prov_cphr_init(c, cls, mode, 1, enc), 0u);
  EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_KEY, 0, const_cast<uint8_t *>(key.data()), (uint32_t)key.size(),
                           nullptr),
            0u);
  if (!iv.empty()) {
    EXPECT_EQ(prov_cphr_ctrl(c, PROV_CPHR_CMD_SET_IV, 0, const_cast<uint8_t *>(iv.data()), 16, nullptr), 0u);
  }
  bytes out(in.size() + 32);
  // Input and output positions advance separately, because an update may return fewer or more
  // bytes than it was given, for instance when a partial block is held back until the next piece
  // completes it.
  uint32_t off = 0, done = 0;
  for (uint32_t p : random_split((uint32_t)in.size())) {
    uint32_t produced = 0;
    EXPECT_EQ(prov_cphr_update(c, in.data() + off, p, out.data() + done, (uint32_t)out.size() - done, &produced), 0u);
    off += p;
    done += produced;
  }
  uint32_t produced = 0;
  EXPECT_EQ(prov_cphr_final(c, out.data() + done, (uint32_t)out.size() - done, &produced), 0u);
  // The output is cut to what the calls reported, so a byte too many or too few fails the caller's
  // comparison even if the rest agrees.
  out.resize(done + produced);
  EXPECT_EQ(prov_cphr_free(c), 0u);
  return out;
}

TEST(SwReference, BlockModesOverRandomSplitsEqualOpenssl) {
  const uint32_t classes[] = {PROV_CPHR_AES128, PROV_CPHR_AES192, PROV_CPHR_AES256};
  const uint32_t modes[] = {PROV_MODE_ECB, PROV_MODE_CBC, PROV_MODE_CTR, PROV_MODE_CBC_CS2};
  for (uint32_t cls : classes) {
    for (uint32_t mode : modes) {
      for (int round = 0; round < 12; round++) {
        bytes key = random_bytes(cls == PROV_CPHR_AES128 ? 16 : cls == PROV_CPHR_AES192 ? 24 : 32);
        bytes iv = mode == PROV_MODE_ECB ? bytes() : random_bytes(16);
        uint32_t len = pick(0, 400);
        // ECB and CBC run without padding, so the length is rounded down to whole blocks: 37
        // becomes 32, and anything below 16 becomes an empty message.
        if (mode == PROV_MODE_ECB || mode == PROV_MODE_CBC) len &= ~15u;
        // Stealing needs more than one block to borrow from. A short draw is replaced by 17 to 28
        // depending on the round: a draw of 9 in round 3 gives 20.
        if (mode == PROV_MODE_CBC_CS2 && len < 17) len = 17 + round;
        bytes pt = random_bytes(len);
        bytes ct = openssl_crypt(cls, mode, true, key, iv, pt);
        EXPECT_EQ(ours_split(cls, mode, true, key, iv, pt), ct) << "mode " << mode << " length " << len;
        // Decryption starts from OpenSSL's ciphertext and not from ours, so a mistake made alike
        // in both directions cannot cancel itself out.
        EXPECT_EQ(ours_split(cls, mode, false, key, iv, ct), pt) << "mode " << mode << " length " << len;
      }
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

struct gcm_ref {
  bytes ct, tag;
};

gcm_ref openssl_gcm(uint32_t cls, const bytes &key, const bytes &nonce, const bytes &aad, const bytes &pt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Initialisation is in two steps because the nonce length must be known before the nonce is
  // read: the cipher first, then the length, then key and nonce together. Without the middle step
  // OpenSSL would read its default of 12 bytes.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, openssl_cipher(cls, PROV_MODE_GCM), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)nonce.size(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  int n = 0;
  if (!aad.empty()) {
    // A null output pointer marks the input as AAD, which has to come before the plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()), 1);
  }
  // The 16 spare bytes keep ct.data() non-null for an empty plaintext; a null output would make
  // the next update count as AAD.
  gcm_ref r{bytes(pt.size() + 16), bytes(16)};
  EXPECT_EQ(EVP_EncryptUpdate(ctx, r.ct.data(), &n, pt.data(), (int)pt.size()), 1);
  int m = 0;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, r.ct.data() + n, &m), 1);
  r.ct.resize((size_t)(n + m));
  // The tag exists only once EncryptFinal has run.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, r.tag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

TEST(SwReference, GcmOverRandomSplitsEqualsOpenssl) {
  const uint32_t indexes[] = {KORU_SW_AES128, KORU_SW_AES192, KORU_SW_AES256};
  // Indexed by the KORU_SW_AES* value itself, so this relies on those being 0 to 2 in the order
  // 128, 256, 192. The order differs from that of indexes above and must not be tidied to match
  // it.
  const uint32_t classes[] = {PROV_CPHR_AES128, PROV_CPHR_AES256, PROV_CPHR_AES192};
  for (uint32_t index : indexes) {
    const uint32_t cls = classes[index];
    for (int round = 0; round < 25; round++) {
      bytes key = random_bytes(cls == PROV_CPHR_AES128 ? 16 : cls == PROV_CPHR_AES192 ? 24 : 32);
      // GCM uses a 12-byte nonce directly and hashes any other length into its first counter
      // block. Every third round draws a length from 1 to 60 to reach the second path.
      bytes nonce = random_bytes(round % 3 == 0 ? pick(1, 60) : 12);
      // Every fourth round has no AAD, and the plaintext may be empty as well, in which case the
      // tag is the only output.
      bytes aad = random_bytes(round % 4 == 0 ? 0 : pick(1, 100)), pt = random_bytes(pick(0, 300));
      gcm_ref ref = openssl_gcm(cls, key, nonce, aad, pt);
      for (uint32_t dir : {(uint32_t)KORU_SW_ENCRYPT, (uint32_t)KORU_SW_DECRYPT}) {
        uint32_t h = 0, mode = KORU_SW_MODE_GCM;
        ASSERT_EQ(koru_SW_Cipher_Init(&h, index), 0u);
        // The mode first and the direction after it: the mode keeps the direction.
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4), 0u);
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4), 0u);
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), (uint32_t)key.size()), 0u);
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce.data(), (uint32_t)nonce.size()), 0u);
        uint32_t off = 0;
        for (uint32_t p : random_split((uint32_t)aad.size())) {
          if (p > 0) {
            ASSERT_EQ(koru_SW_AE_UpdateAAD(h, aad.data() + off, p), 0u);
          }
          off += p;
        }
        if (dir == KORU_SW_DECRYPT) {
          // The expected tag is handed over before the data; the verdict comes from FinalData.
          ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, ref.tag.data(), 16), 0u);
        }
        const bytes &in = dir == KORU_SW_ENCRYPT ? pt : ref.ct;
        bytes out(in.size());
        off = 0;
        for (uint32_t p : random_split((uint32_t)in.size())) {
          koru_sw_buf b = {const_cast<uint8_t *>(in.data()) + off, p};
          // The output piece has exactly the input's length: GCM adds no padding, so each update
          // has room for as many bytes as it takes in.
          koru_sw_buf o = {out.data() + off, p};
          koru_sw_buf_list ol = {&o, 1};
          if (p > 0) {
            ASSERT_EQ(koru_SW_AE_UpdateData(h, &b, 1, &ol), 0u);
          }
          off += p;
        }
        // All data has already gone through UpdateData, so the final call carries empty buffers
        // and only completes the tag, or checks it when decrypting.
        koru_sw_buf empty = {nullptr, 0};
        koru_sw_buf none = {nullptr, 0};
        koru_sw_buf_list nl = {&none, 1};
        ASSERT_EQ(koru_SW_AE_FinalData(h, &empty, 1, &nl), 0u);
        EXPECT_EQ(out, dir == KORU_SW_ENCRYPT ? ref.ct : pt);
        if (dir == KORU_SW_ENCRYPT) {
          bytes tag(16);
          ASSERT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag.data(), 16), 0u);
          EXPECT_EQ(tag, ref.tag) << "nonce " << nonce.size() << " aad " << aad.size() << " data " << pt.size();
        }
        EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
      }
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// Messages long enough for the counter's last byte to carry into the next
// one: from the first block on, the carry falls between two pairs of blocks;
// one block later, inside a pair. Both directions, against OpenSSL.
TEST(SwReference, GcmAcrossACounterByteCarryEqualsOpenssl) {
  // With a 12-byte nonce the data counter starts at 2, so its last byte wraps at block 254, which
  // is byte 4064. 5000 bytes reach past that; a message under 4065 bytes would never meet the
  // carry.
  const bytes key = random_bytes(32), nonce = random_bytes(12), aad = random_bytes(20), pt = random_bytes(5000);
  const gcm_ref ref = openssl_gcm(PROV_CPHR_AES256, key, nonce, aad, pt);
  // A first piece of 16 or 48 bytes moves the start of the second by an odd number of blocks,
  // which puts the carry inside a pair. 15 and 17 cut within a block, and 0 sends everything in
  // one call.
  for (uint32_t first : {0u, 15u, 16u, 17u, 48u}) {
    for (uint32_t dir : {(uint32_t)KORU_SW_ENCRYPT, (uint32_t)KORU_SW_DECRYPT}) {
      uint32_t h = 0, mode = KORU_SW_MODE_GCM;
      ASSERT_EQ(koru_SW_Cipher_Init(&h, KORU_SW_AES256), 0u);
      // Direction before mode, the reverse of GcmOverRandomSplitsEqualsOpenssl, so both orders are
      // covered.
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4), 0u);
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4), 0u);
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), (uint32_t)key.size()), 0u);
      ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce.data(), (uint32_t)nonce.size()), 0u);
      ASSERT_EQ(koru_SW_AE_UpdateAAD(h, aad.data(), (uint32_t)aad.size()), 0u);
      if (dir == KORU_SW_DECRYPT) {
        ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, ref.tag.data(), 16), 0u);
      }
      const bytes &in = dir == KORU_SW_ENCRYPT ? pt : ref.ct;
      bytes out(in.size());
      // Each entry is an offset and a length: first = 17 gives {0, 17} and {17, 4983}. For first =
      // 0 the empty entry is skipped below.
      const uint32_t pieces[2][2] = {{0, first}, {first, (uint32_t)in.size() - first}};
      for (const auto &p : pieces) {
        if (p[1] == 0) continue;
        koru_sw_buf b = {const_cast<uint8_t *>(in.data()) + p[0], p[1]};
        koru_sw_buf o = {out.data() + p[0], p[1]};
        koru_sw_buf_list ol = {&o, 1};
        ASSERT_EQ(koru_SW_AE_UpdateData(h, &b, 1, &ol), 0u);
      }
      koru_sw_buf empty = {nullptr, 0}, none = {nullptr, 0};
      koru_sw_buf_list nl = {&none, 1};
      ASSERT_EQ(koru_SW_AE_FinalData(h, &empty, 1, &nl), 0u) << "first " << first;
      EXPECT_EQ(out, dir == KORU_SW_ENCRYPT ? ref.ct : pt) << "first " << first;
      if (dir == KORU_SW_ENCRYPT) {
        bytes tag(16);
        ASSERT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag.data(), 16), 0u);
        EXPECT_EQ(tag, ref.tag) << "first " << first;
      }
      EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// The lengths at either side of a block for the data and the AAD, each in
// one call, both directions, against OpenSSL: the products of the last
// partial block and the AAD chain's power of H meet every boundary.
TEST(SwReference, GcmAtBlockBoundaryLengthsEqualsOpenssl) {
  const uint32_t data_lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 60};
  const uint32_t aad_lengths[] = {0, 1, 15, 16, 17, 20};
  const struct {
    uint32_t index, cls, key_len;
  } ciphers[] = {{KORU_SW_AES128, PROV_CPHR_AES128, 16}, {KORU_SW_AES256, PROV_CPHR_AES256, 32}};
  for (const auto &cipher : ciphers) {
    for (uint32_t n : data_lengths) {
      for (uint32_t a : aad_lengths) {
        // The parity of n picks the nonce length, so both ways of forming the first counter block
        // are met without another loop: 12 bytes for 1, 15, 17, 31 and 33, and 16 bytes for 0, 16,
        // 32 and 60.
        const bytes key = random_bytes(cipher.key_len), nonce = random_bytes(n % 2 ? 12 : 16),
                    aad = random_bytes(a), pt = random_bytes(n);
        const gcm_ref ref = openssl_gcm(cipher.cls, key, nonce, aad, pt);
        for (uint32_t dir : {(uint32_t)KORU_SW_ENCRYPT, (uint32_t)KORU_SW_DECRYPT}) {
          uint32_t h = 0, mode = KORU_SW_MODE_GCM;
          ASSERT_EQ(koru_SW_Cipher_Init(&h, cipher.index), 0u);
          ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4), 0u);
          ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4), 0u);
          ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), (uint32_t)key.size()), 0u);
          ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce.data(), (uint32_t)nonce.size()), 0u);
          if (a > 0) {
            ASSERT_EQ(koru_SW_AE_UpdateAAD(h, aad.data(), a), 0u);
          }
          if (dir == KORU_SW_DECRYPT) {
            ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, ref.tag.data(), 16), 0u);
          }
          const bytes &in = dir == KORU_SW_ENCRYPT ? pt : ref.ct;
          bytes out(n);
          // With n = 0 there is no UpdateData call, so FinalData has to produce or check the tag
          // from the AAD alone, or from nothing when a is 0 too.
          if (n > 0) {
            koru_sw_buf b = {const_cast<uint8_t *>(in.data()), n}, o = {out.data(), n};
            koru_sw_buf_list ol = {&o, 1};
            ASSERT_EQ(koru_SW_AE_UpdateData(h, &b, 1, &ol), 0u);
          }
          koru_sw_buf empty = {nullptr, 0}, none = {nullptr, 0};
          koru_sw_buf_list nl = {&none, 1};
          ASSERT_EQ(koru_SW_AE_FinalData(h, &empty, 1, &nl), 0u) << "data " << n << " aad " << a;
          EXPECT_EQ(out, dir == KORU_SW_ENCRYPT ? ref.ct : pt) << "data " << n << " aad " << a;
          if (dir == KORU_SW_ENCRYPT) {
            bytes tag(16);
            ASSERT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag.data(), 16), 0u);
            EXPECT_EQ(tag, ref.tag) << "data " << n << " aad " << a;
          }
          EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
        }
      }
    }
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// The nonce's limits, against OpenSSL: 59 and 60 bytes are taken, 61 is
// refused and leaves the nonce set before it in force; an expected tag or a
// tag read of 17 bytes is refused the same way, 16 is taken.
TEST(SwReference, GcmNonceAndTagLengthsAtTheirLimits) {
  const bytes key = random_bytes(16), aad = random_bytes(5), pt = random_bytes(20), twelve = random_bytes(12);
  // Opens a handle up to the key and leaves the nonce to the caller. An ASSERT that fails in a
  // lambda returns from the lambda only, so the test itself goes on.
  auto start = [&](uint32_t dir, uint32_t *h) {
    uint32_t mode = KORU_SW_MODE_GCM;
    ASSERT_EQ(koru_SW_Cipher_Init(h, KORU_SW_AES128), 0u);
    ASSERT_EQ(koru_SW_Cipher_SetParam(*h, KORU_SW_PARAM_MODE, &mode, 4), 0u);
    ASSERT_EQ(koru_SW_Cipher_SetParam(*h, KORU_SW_PARAM_DIRECTION, &dir, 4), 0u);
    ASSERT_EQ(koru_SW_Cipher_SetParam(*h, KORU_SW_PARAM_KEY, key.data(), 16), 0u);
  };
  auto seal = [&](uint32_t h, bytes *ct, bytes *tag) {
    ASSERT_EQ(koru_SW_AE_UpdateAAD(h, aad.data(), (uint32_t)aad.size()), 0u);
    // Sized before its address is taken on the next line; assigning afterwards could move the
    // storage.
    ct->assign(pt.size(), 0);
    koru_sw_buf b = {const_cast<uint8_t *>(pt.data()), (uint32_t)pt.size()}, o = {ct->data(), (uint32_t)ct->size()};
    koru_sw_buf_list ol = {&o, 1};
    ASSERT_EQ(koru_SW_AE_UpdateData(h, &b, 1, &ol), 0u);
    koru_sw_buf empty = {nullptr, 0}, none = {nullptr, 0};
    koru_sw_buf_list nl = {&none, 1};
    ASSERT_EQ(koru_SW_AE_FinalData(h, &empty, 1, &nl), 0u);
    // The filler shows whether the refused 17-byte read touched the buffer. The 16-byte read after
    // it must still succeed, so the refusal may not use up the tag.
    tag->assign(17, 0xEE);
    EXPECT_NE(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag->data(), 17), 0u);
    EXPECT_EQ(*tag, bytes(17, 0xEE)) << "a refused read writes nothing";
    tag->resize(16);
    ASSERT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag->data(), 16), 0u);
  };
  for (uint32_t len : {1u, 59u, 60u, 61u}) {
    const bytes nonce = random_bytes(len);
    uint32_t h = 0;
    start(KORU_SW_ENCRYPT, &h);
    // A valid nonce goes in first, so that a refused one has something to fall back to and an
    // accepted one has something to replace.
    ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, twelve.data(), 12), 0u);
    const uint32_t rc = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce.data(), len);
    EXPECT_EQ(rc == 0, len <= 60) << "nonce of " << len;
    bytes ct, tag;
    seal(h, &ct, &tag);
    // For 61 bytes the reference uses the earlier nonce, so a refused call that had changed even
    // part of the stored state would show up in the ciphertext or the tag.
    const gcm_ref ref = openssl_gcm(PROV_CPHR_AES128, key, len <= 60 ? nonce : twelve, aad, pt);
    EXPECT_EQ(ct, ref.ct) << "nonce of " << len;
    EXPECT_EQ(tag, ref.tag) << "nonce of " << len;
    EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
  }
  // Decryption: a 17-byte expected tag is refused and the 16-byte one set
  // before it still decides.
  const gcm_ref ref = openssl_gcm(PROV_CPHR_AES128, key, twelve, aad, pt);
  for (bool good : {true, false}) {
    uint32_t h = 0;
    start(KORU_SW_DECRYPT, &h);
    ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, twelve.data(), 12), 0u);
    ASSERT_EQ(koru_SW_AE_UpdateAAD(h, aad.data(), (uint32_t)aad.size()), 0u);
    bytes expected = ref.tag;
    // One flipped bit in the last byte: the tag must be compared over its full 16 bytes for this
    // to be refused.
    if (!good) expected[15] ^= 1;
    ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, expected.data(), 16), 0u);
    const bytes long_tag(17, 0);
    EXPECT_NE(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, long_tag.data(), 17), 0u);
    bytes out(pt.size());
    koru_sw_buf b = {const_cast<uint8_t *>(ref.ct.data()), (uint32_t)ref.ct.size()};
    koru_sw_buf o = {out.data(), (uint32_t)out.size()};
    koru_sw_buf_list ol = {&o, 1};
    // This succeeds with the wrong tag as well, since the mismatch is reported only by FinalData.
    // For that reason out is compared in the good round alone.
    ASSERT_EQ(koru_SW_AE_UpdateData(h, &b, 1, &ol), 0u);
    koru_sw_buf empty = {nullptr, 0}, none = {nullptr, 0};
    koru_sw_buf_list nl = {&none, 1};
    EXPECT_EQ(koru_SW_AE_FinalData(h, &empty, 1, &nl) == 0, good);
    if (good) {
      EXPECT_EQ(out, pt);
    }
    // A handle whose FinalData failed must still close normally and release its memory, which the
    // heap check below covers.
    EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

}  // namespace
