// The KDF objects: SP 800-108 counter, feedback and double-pipeline modes and
// PBKDF2, against OpenSSL's KBKDF and a reference built on OpenSSL's MACs.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "prov.h"
#include "tessera_deps_test.h"
#include "test_util.h"

namespace {

// Derives keys through the provider's KDF objects and compares them with independent results. A
// kdf_setup describes one derivation; run feeds it to a KDF object by numbered commands, while
// reference and openssl_kbkdf compute the expected bytes from the same setup. The remaining tests
// send commands directly to pin down the error codes and the order in which missing settings are
// reported. Each test ends by checking that no heap blocks remain.
struct kdf_setup {
  uint32_t alg = PROV_KDF_COUNTER;
  uint32_t prf = PROV_MAC_HMAC;
  uint32_t digest = PROV_HASH_SHA256;
  // Used only when prf is not HMAC; digest is used only when it is.
  uint32_t key_class = PROV_CPHR_AES128;
  // Counter size in bytes, so 1 allows block indices up to 255.
  uint32_t width = 4;
  uint32_t location = 3;  // 0: never set
  bytes key = hex("000102030405060708090a0b0c0d0e0f");
  bytes label = str("label"), context = str("context"), iv;
  // Not a multiple of the 32-byte HMAC-SHA256 output, so by default the last block is cut short.
  uint32_t out_len = 42;
};

prov_result run(const kdf_setup &s, bytes *out) {
  prov_handle k = prov_xkdf_new(prov_default_env());
  prov_result r = prov_xkdf_init(k, s.alg, 1);
  // Once a command fails, the later ones are skipped, so run returns the first error.
  auto ctrl = [&](uint32_t cmd, uint32_t value, const bytes *buf) {
    if (r != PROV_OK) return;
    r = prov_xkdf_ctrl(k, cmd, value, buf ? const_cast<uint8_t *>(buf->data()) : nullptr,
                       buf ? (uint32_t)buf->size() : 0, nullptr);
  };
  ctrl(1, s.prf, nullptr);
  // Command 2 carries the digest for HMAC, command 5 the key class for CMAC.
  ctrl(s.prf == PROV_MAC_HMAC ? 2 : 5, s.prf == PROV_MAC_HMAC ? s.digest : s.key_class, nullptr);
  ctrl(3, s.out_len, nullptr);
  ctrl(6, s.width, nullptr);
  if (s.location != 0) ctrl(7, s.location, nullptr);
  ctrl(8, 0, &s.key);
  ctrl(9, 0, &s.label);
  ctrl(10, 0, &s.context);
  // The IV command is sent only in feedback mode; a counter-mode object answers it with
  // PROV_ERR_UNSUPPORTED.
  if (s.alg == PROV_KDF_FEEDBACK) ctrl(11, 0, &s.iv);
  if (r == PROV_OK) r = prov_xkdf_derive(k);
  // Resets the caller's buffer, so that bytes from an earlier run cannot pass for output of this
  // one. Command 4 then reads the derived key.
  out->assign(s.out_len, 0);
  if (r == PROV_OK) r = prov_xkdf_ctrl(k, 4, 0, out->data(), (uint32_t)out->size(), nullptr);
  EXPECT_EQ(prov_xkdf_free(k), 0u);
  return r;
}

bytes ref_mac(const kdf_setup &s, const bytes &msg) {
  // 64 bytes hold the largest output here, SHA-512; the resize at the end cuts this to the real
  // length, such as 16 for CMAC.
  bytes out(64);
  size_t n = 0;
  if (s.prf == PROV_MAC_HMAC) {
    const EVP_MD *md = s.digest == PROV_HASH_SHA1 ? EVP_sha1() : s.digest == PROV_HASH_SHA512 ? EVP_sha512() : EVP_sha256();
    unsigned len = 0;
    HMAC(md, s.key.data(), (int)s.key.size(), msg.data(), msg.size(), out.data(), &len);
    n = len;
  } else {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    // The cipher is fixed, so the CMAC reference needs a 16-byte key and does not follow
    // key_class.
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("cipher", const_cast<char *>("AES-128-CBC"), 0),
                      OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, s.key.data(), s.key.size(), p);
    EVP_MAC_update(ctx, msg.data(), msg.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  out.resize(n);
  return out;
}

// SP 800-108 written out directly, for every mode and counter location.
bytes reference(const kdf_setup &s) {
  // Fixed input: label, a zero byte, context, then the output length in bits as 4 big-endian
  // bytes. For 75 bytes that is 600 bits, or 00 00 02 58.
  bytes fixed = s.label;
  fixed.push_back(0);
  fixed.insert(fixed.end(), s.context.begin(), s.context.end());
  const uint32_t bits = s.out_len * 8;
  for (int i = 3; i >= 0; i--) fixed.push_back((uint8_t)(bits >> (8 * i)));
  auto counter = [&](uint32_t i) {
    bytes c;
    // Big-endian in exactly width bytes: index 1 with width 2 gives 00 01.
    for (int b = (int)s.width - 1; b >= 0; b--) c.push_back((uint8_t)(i >> (8 * b)));
    return c;
  };
  auto cat = [](bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // prev starts as the IV for feedback mode, and a starts as the fixed input for the pipeline's
  // first stage.
  bytes out, prev = s.iv, a = fixed;
  for (uint32_t i = 1; out.size() < s.out_len; i++) {
    bytes msg;
    if (s.alg == PROV_KDF_COUNTER) {
      msg = s.location == 3 ? cat(counter(i), fixed) : cat(fixed, counter(i));
    } else {
      // Feedback mode chains the previous output block. Pipeline mode instead replaces a with its
      // own MAC each round and leaves prev out of the message.
      bytes mid = s.alg == PROV_KDF_FEEDBACK ? prev : (a = ref_mac(s, a));
      // Location 1 puts the counter before the chained value, 2 between it and the fixed input,
      // and 4 after everything. With location 0 no counter is added.
      msg = cat(cat(cat(s.location == 1 ? counter(i) : bytes(), mid), s.location == 2 ? counter(i) : bytes()), fixed);
      if (s.location == 4) msg = cat(msg, counter(i));
    }
    prev = ref_mac(s, msg);
    out = cat(out, prev);
  }
  // Whole blocks were appended: 75 bytes with HMAC-SHA256 take three blocks, 96 bytes, of which
  // the last 21 are dropped.
  out.resize(s.out_len);
  return out;
}

// Matches only the default digest, key class and counter width, because SHA256 and AES-128-CBC are
// fixed and KBKDF is left at its own 32-bit counter. The label goes in as salt, the context as
// info and the feedback IV as seed.
bytes openssl_kbkdf(const kdf_setup &s) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  std::vector<OSSL_PARAM> p;
  p.push_back(OSSL_PARAM_construct_utf8_string(
      OSSL_KDF_PARAM_MODE, const_cast<char *>(s.alg == PROV_KDF_COUNTER ? "counter" : "feedback"), 0));
  p.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC,
                                               const_cast<char *>(s.prf == PROV_MAC_HMAC ? "HMAC" : "CMAC"), 0));
  if (s.prf == PROV_MAC_HMAC)
    p.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0));
  else
    p.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, const_cast<char *>("AES-128-CBC"), 0));
  p.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(s.key.data()), s.key.size()));
  p.push_back(
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(s.label.data()), s.label.size()));
  p.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(s.context.data()),
                                                s.context.size()));
  if (s.alg == PROV_KDF_FEEDBACK)
    p.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t *>(s.iv.data()), s.iv.size()));
  p.push_back(OSSL_PARAM_construct_end());
  bytes out(s.out_len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), p.data()), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(Kdf, CounterAndFeedbackModesEqualOpensslKbkdf) {
  for (uint32_t prf : {(uint32_t)PROV_MAC_HMAC, (uint32_t)PROV_MAC_CMAC}) {
    kdf_setup s;
    s.prf = prf;
    // 70 bytes end in a 6-byte partial block for both PRFs: 2 * 32 + 6 and 4 * 16 + 6.
    s.out_len = 70;
    bytes out;
    ASSERT_EQ(run(s, &out), 0u);
    EXPECT_EQ(out, openssl_kbkdf(s)) << "counter, prf " << prf;
    s.alg = PROV_KDF_FEEDBACK;
    // KBKDF's feedback mode puts the counter between the previous block and the fixed input, which
    // is location 2 here.
    s.location = 2;
    // OpenSSL takes a feedback IV of exactly one PRF output.
    s.iv = bytes(prf == PROV_MAC_HMAC ? 32 : 16, 0xa5);
    ASSERT_EQ(run(s, &out), 0u);
    EXPECT_EQ(out, openssl_kbkdf(s)) << "feedback, prf " << prf;
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(Kdf, EveryModeAndCounterLocationEqualsTheDefinition) {
  struct {
    uint32_t alg, location, width, prf;
  } cases[] = {
      {PROV_KDF_COUNTER, 3, 1, PROV_MAC_HMAC},  {PROV_KDF_COUNTER, 4, 2, PROV_MAC_CMAC},
      {PROV_KDF_FEEDBACK, 1, 3, PROV_MAC_HMAC}, {PROV_KDF_FEEDBACK, 4, 4, PROV_MAC_CMAC},
      {PROV_KDF_PIPELINE, 1, 4, PROV_MAC_HMAC}, {PROV_KDF_PIPELINE, 2, 1, PROV_MAC_CMAC},
      {PROV_KDF_PIPELINE, 4, 2, PROV_MAC_HMAC}, {PROV_KDF_PIPELINE, 0, 4, PROV_MAC_HMAC},
  };
  for (auto &c : cases) {
    kdf_setup s;
    s.alg = c.alg;
    s.location = c.location;
    s.width = c.width;
    s.prf = c.prf;
    s.out_len = 75;
    // These 11 bytes are shorter than one PRF output, a length the OpenSSL comparison cannot
    // cover. Only the feedback cases send them.
    s.iv = str("feedback iv");
    bytes out;
    ASSERT_EQ(run(s, &out), 0u) << c.alg << "/" << c.location;
    EXPECT_EQ(out, reference(s)) << c.alg << "/" << c.location;
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(Kdf, CounterWidthBoundsTheBlockCount) {
  kdf_setup s;
  s.prf = PROV_MAC_CMAC;
  s.width = 1;
  // A one-byte counter reaches 255 and a CMAC block is 16 bytes, so 4080 bytes is the longest
  // output; one byte more would need block 256.
  s.out_len = 255 * 16;
  bytes out;
  EXPECT_EQ(run(s, &out), 0u);
  s.out_len = 255 * 16 + 1;
  EXPECT_EQ(run(s, &out), PROV_ERR_PARAM);
  // Feedback mode fails when the block index no longer fits the counter.
  s.alg = PROV_KDF_FEEDBACK;
  s.location = 4;
  s.iv = str("iv");
  // The length is still 4081, but the answer is 1 and not the PROV_ERR_PARAM of counter mode.
  EXPECT_EQ(run(s, &out), 1u);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(Kdf, CommandsAndMissingSettingsGiveTheirCodes) {
  prov_handle k = prov_xkdf_new(prov_default_env());
  ASSERT_EQ(prov_xkdf_init(k, PROV_KDF_COUNTER, 1), 0u);
  EXPECT_EQ(prov_xkdf_ctrl(k, 7, 1, nullptr, 0, nullptr), PROV_ERR_PARAM);
  // The refused location 1 was not stored. From here on, derive is tried after each accepted
  // setting and names the next one missing, so the order of the calls is part of what is tested.
  EXPECT_EQ(prov_xkdf_derive(k), 0xC00004u);
  EXPECT_EQ(prov_xkdf_ctrl(k, 7, 3, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(prov_xkdf_derive(k), 0xC00001u);
  EXPECT_EQ(prov_xkdf_ctrl(k, 1, 1, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(prov_xkdf_derive(k), 0xC00003u);
  EXPECT_EQ(prov_xkdf_ctrl(k, 6, 5, nullptr, 0, nullptr), PROV_ERR_PARAM);
  EXPECT_EQ(prov_xkdf_ctrl(k, 6, 2, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(prov_xkdf_derive(k), 0xC0000Bu);
  EXPECT_EQ(prov_xkdf_ctrl(k, 3, 16, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(prov_xkdf_derive(k), 0xC0000Du);
  EXPECT_EQ(prov_xkdf_ctrl(k, 8, 0, nullptr, 0, nullptr), 0u);  // counts as given
  EXPECT_EQ(prov_xkdf_derive(k), 0xC00005u);
  // A null buffer with a nonzero length is refused, unlike the null key of length 0 above.
  EXPECT_EQ(prov_xkdf_ctrl(k, 9, 0, nullptr, 3, nullptr), PROV_ERR_PARAM);
  EXPECT_EQ(prov_xkdf_ctrl(k, 11, 0, nullptr, 0, nullptr), PROV_ERR_UNSUPPORTED);
  EXPECT_EQ(prov_xkdf_free(k), 0u);

  k = prov_xkdf_new(prov_default_env());
  ASSERT_EQ(prov_xkdf_init(k, PROV_KDF_FEEDBACK, 1), 0u);
  // A fresh feedback object reports a different missing setting first than a fresh counter object,
  // which gave 0xC00004.
  EXPECT_EQ(prov_xkdf_derive(k), 0xC0000Eu);
  // Location 3 belongs to counter mode alone, and the check after the loop shows feedback mode
  // refusing it.
  for (uint32_t loc : {1u, 2u, 4u}) {
    EXPECT_EQ(prov_xkdf_ctrl(k, 7, loc, nullptr, 0, nullptr), 0u);
  }
  EXPECT_EQ(prov_xkdf_ctrl(k, 7, 3, nullptr, 0, nullptr), PROV_ERR_PARAM);
  EXPECT_EQ(prov_xkdf_free(k), 0u);
  // k is assigned inside the call, so the handle survives the failed init, is tried again with
  // algorithm 0 and is then freed once.
  EXPECT_EQ(prov_xkdf_init(k = prov_xkdf_new(prov_default_env()), 5, 1), PROV_ERR_PARAM);
  EXPECT_EQ(prov_xkdf_init(k, 0, 1), PROV_ERR_PARAM);
  EXPECT_EQ(prov_xkdf_free(k), 0u);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(Kdf, Pbkdf2ObjectEqualsOpensslAndEmptyOutputSucceeds) {
  const bytes pass = str("correct horse"), salt = str("battery staple");
  // Covers no output, a partial block, one byte past a 32-byte block, and three blocks plus 4
  // bytes.
  for (uint32_t out_len : {0u, 1u, 33u, 100u}) {
    prov_handle k = prov_xkdf_new(prov_default_env());
    ASSERT_EQ(prov_xkdf_init(k, PROV_KDF_PBKDF2, 1), 0u);
    EXPECT_EQ(prov_xkdf_ctrl(k, 1, 1, nullptr, 0, nullptr), PROV_ERR_PARAM);
    // The failed derive calls must leave the object usable, since the same one goes on to produce
    // the key.
    EXPECT_EQ(prov_xkdf_derive(k), 0xC00001u);
    ASSERT_EQ(prov_xkdf_ctrl(k, 1, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(prov_xkdf_derive(k), 0xC00007u);
    ASSERT_EQ(prov_xkdf_ctrl(k, 2, PROV_HASH_SHA256, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(prov_xkdf_derive(k), 0xC00008u);
    ASSERT_EQ(prov_xkdf_ctrl(k, 12, 0, const_cast<uint8_t *>(pass.data()), (uint32_t)pass.size(), nullptr), 0u);
    EXPECT_EQ(prov_xkdf_derive(k), 0xC00009u);
    ASSERT_EQ(prov_xkdf_ctrl(k, 13, 0, const_cast<uint8_t *>(salt.data()), (uint32_t)salt.size(), nullptr), 0u);
    EXPECT_EQ(prov_xkdf_derive(k), 0xC0000Au);
    ASSERT_EQ(prov_xkdf_ctrl(k, 14, 7, nullptr, 0, nullptr), 0u);
    // For length 0 command 3 is never sent, so derive must succeed without an output length.
    if (out_len > 0) {
      ASSERT_EQ(prov_xkdf_ctrl(k, 3, out_len, nullptr, 0, nullptr), 0u);
    }
    ASSERT_EQ(prov_xkdf_derive(k), 0u);
    // One byte more than was derived, so the comparison also shows that the byte after the key
    // stays zero.
    bytes out(out_len + 1), ref(out_len + 1);
    ASSERT_EQ(prov_xkdf_ctrl(k, 4, 0, out.data(), (uint32_t)out.size(), nullptr), 0u);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass.data()), (int)pass.size(), salt.data(), (int)salt.size(), 7,
                      EVP_sha256(), (int)out_len, ref.data());
    ref[out_len] = 0;
    EXPECT_EQ(out, ref) << out_len;
    EXPECT_EQ(prov_xkdf_free(k), 0u);
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

}  // namespace
