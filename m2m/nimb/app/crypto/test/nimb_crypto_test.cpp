// The crypto library against the tests' crypto trusted application in the
// secure world's OS: each family's results equal OpenSSL's for the same keys
// and data, bad arguments and misbehaving answers are refused with nothing
// written past a buffer, and with the image's start entry every operation
// fails without reaching the secure world.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cmac.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "crypto_ta_env.h"
#include "nimb_crypto.h"
#include "tx_api.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes two digits at a time, so hex("2b7e") gives {0x2b, 0x7e}. The loop ends when either
// character of a pair is the terminator: an empty string gives no bytes, and an odd last digit is
// dropped.
bytes hex(const char *h) {
  bytes b;
  for (; h[0] && h[1]; h += 2) b.push_back(static_cast<uint8_t>(std::stoul(std::string(h, 2), nullptr, 16)));
  return b;
}

// Byte i is seed + 7 * i modulo 256: pattern(4, 3) is 3, 10, 17, 24. The same arguments give the
// same bytes, and since 7 is odd no value repeats within 256 bytes, so a shifted or swapped block
// shows up in a comparison.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The reference result from OpenSSL. in must be whole cipher blocks, because out gets exactly its
// size; iv may be null for ECB, which uses none. enc true encrypts, the opposite sense of the
// library's direction argument, where 0 encrypts.
bytes ossl_cipher(const EVP_CIPHER *c, const bytes &key, const uint8_t *iv, bool enc, const bytes &in) {
  bytes out(in.size());
  EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  EVP_CipherInit_ex(cc, c, nullptr, key.data(), iv, enc);
  // Must come before the data. With padding left on, encrypting whole blocks would make the final
  // step write one more block, past the end of out.
  EVP_CIPHER_CTX_set_padding(cc, 0);
  EVP_CipherUpdate(cc, out.data(), &l1, in.data(), static_cast<int>(in.size()));
  // With padding off and whole blocks given, nothing is left to write here: the update has
  // produced all of out and l2 stays 0.
  EVP_CipherFinal_ex(cc, out.data() + l1, &l2);
  EVP_CIPHER_CTX_free(cc);
  return out;
}

// ---- with the image's start entry

TEST(NimbCrypto, WithTheImagesStartEntryEveryOperationFailsAndNothingIsInvoked) {
  // The stub start returns its error before it touches the handle, so the operations below fail
  // inside the library. What matters is the value each one fails with and what it does to the
  // caller's pointers.
  cte::with_stub_start([] {
    EXPECT_EQ(init_crypto_lib(), ZUBO_KORUCOM_NOT_AVAILABLE);
    EXPECT_EQ(init_crypto_lib(), ZUBO_KORUCOM_NOT_AVAILABLE);  // tried again each time
    // A non-null value that is no real context, so the null check after the two inits proves the
    // pointer was overwritten and not just left as it was.
    nimb_crypto_ctx *ctx = reinterpret_cast<nimb_crypto_ctx *>(1);
    EXPECT_EQ(nimb_crypto_aes_init(&ctx), 0);
    EXPECT_EQ(nimb_crypto_hmac_init(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(nimb_crypto_des_init(&ctx, 0), 0);
    ASSERT_NE(ctx, nullptr);  // a failed DES init leaves its context with the caller
    EXPECT_EQ(nimb_crypto_get_algo(ctx), 0u);
    EXPECT_EQ(nimb_crypto_des_deinit(ctx), 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(nimb_crypto_md(6, data, 4, nullptr), nullptr);
    uint8_t buf[8] = {};
    EXPECT_EQ(nimb_crypto_prng_get_data(buf, sizeof buf), 0u);
    EXPECT_EQ(nimb_crypto_ecc_init(&ctx, 1), 0);
    // 77 is neither of the values expected below, so the two checks show that tee_send writes the
    // status on both paths: 0 for a real block whose send fails, 0xFFFFFFFF for a null payload.
    uint32_t status = 77;
    void *p = tee_cmd_alloc(72, 0, 4);
    EXPECT_EQ(tee_send(p, nullptr, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(tee_send(nullptr, nullptr, &status), 0);
    EXPECT_EQ(status, 0xFFFFFFFFu);
    // Two explicit inits account for two calls, and the operations after them try the start again
    // because it has not succeeded. The bound is a minimum, so the test does not fix how many
    // tries a single operation makes.
    EXPECT_GE(cte::start_calls(), 8u);
    EXPECT_EQ(nimb_crypto_get_algo(nullptr), 0u);
  });
}

// Traces the layout for command 72 with 10 request bytes and 64 response bytes. tee_cmd_alloc
// hands out the payload, and tee_cmd_block_of leads back to the start of the block that holds it.
// The stub start is enough, since just the layout in memory is looked at.
TEST(NimbCrypto, AnExtendedBlockHasItsResponseAreaAtThe32ByteBoundaryAfterItsRequest) {
  cte::with_stub_start([] {
    auto *payload = static_cast<uint8_t *>(tee_cmd_alloc(72, 10, 64));
    ASSERT_NE(payload, nullptr);
    uint8_t *b = tee_cmd_block_of(payload);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 32, 0u);
    // The words are copied out with memcpy, so the checks do not depend on reading the byte block
    // through a uint32_t pointer.
    uint32_t w[4];
    memcpy(w, b, 8);
    EXPECT_EQ(w[0], 72u);
    EXPECT_EQ(w[1], 10u);
    // Two request words and 10 bytes come to 18, which rounds up to 32. The response area starts
    // there with four words of its own, followed by room for 64 bytes.
    memcpy(w, b + 32, 16);  // 112 bytes in all: 32 + 16 + 64
    EXPECT_EQ(w[0], 72u);
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 64u);
    uint32_t status = 0;
    EXPECT_EQ(tee_send(payload, nullptr, &status), 0);  // frees it
  });
}

// ---- AES and DES

TEST(NimbCrypto, AesCbcChainsAcrossCallsAndEcbAndBlobsGiveOpenSslsResults) {
  // Each key size gets its own context, and klen picks the matching OpenSSL cipher. The CBC
  // reference is computed over all 64 bytes in one call, while the library gets them in two.
  cte::with_crypto_ta([] {
    for (uint32_t klen : {16u, 24u, 32u}) {
      SCOPED_TRACE(klen);
      const bytes key = pattern(klen, 3), pt = pattern(64, 9);
      uint8_t iv0[16];
      // iv0 stays as the untouched original. The library writes the next chaining value into the
      // IV it is given, so the calls work on a copy.
      for (int i = 0; i < 16; i++) iv0[i] = static_cast<uint8_t>(0xA0 + i);
      const EVP_CIPHER *cbc = klen == 16 ? EVP_aes_128_cbc() : klen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
      const EVP_CIPHER *ecb = klen == 16 ? EVP_aes_128_ecb() : klen == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
      const bytes want = ossl_cipher(cbc, key, iv0, true, pt);
      nimb_crypto_ctx *ctx = nullptr;
      ASSERT_EQ(nimb_crypto_aes_init(&ctx), 1);
      EXPECT_EQ(nimb_crypto_get_algo(ctx), 13u);
      ASSERT_EQ(nimb_crypto_aes_externalkey_import(ctx, key.data(), klen), 1);
      uint8_t iv[16];
      memcpy(iv, iv0, 16);
      bytes ct(64);
      // Two calls with the same IV buffer continue one chain.
      ASSERT_EQ(nimb_crypto_aes_cbc_encdec(ctx, 0, pt.data(), ct.data(), 32, iv), 1);
      // Works only because the first call left the last ciphertext block, ct[16] to ct[31], in iv.
      // If the IV were not carried over, the second half of ct would differ from want.
      ASSERT_EQ(nimb_crypto_aes_cbc_encdec(ctx, 0, pt.data() + 32, ct.data() + 32, 32, iv), 1);
      EXPECT_EQ(ct, want);
      // iv now holds the end of the encryption chain. Decryption has to begin from the original
      // IV, or the first block would come back wrong.
      memcpy(iv, iv0, 16);
      bytes back(64);
      ASSERT_EQ(nimb_crypto_aes_cbc_encdec(ctx, 1, ct.data(), back.data(), 64, iv), 1);
      EXPECT_EQ(back, pt);
      uint8_t one[16];
      // The ECB call takes no length: it works on one 16-byte block, so the reference is computed
      // over the first 16 bytes of pt.
      ASSERT_EQ(nimb_crypto_aes_ecb_encdec(ctx, 0, pt.data(), one), 1);
      EXPECT_EQ(bytes(one, one + 16), ossl_cipher(ecb, key, nullptr, true, bytes(pt.begin(), pt.begin() + 16)));
      // A length the cipher cannot take: the application's refusal, the IV
      // and the output untouched.
      memcpy(iv, iv0, 16);
      // 20 is no multiple of the 16-byte block. The buffer is filled with a marker, so a write
      // before the refusal would be seen.
      uint8_t out[20];
      memset(out, 0x5A, sizeof out);
      EXPECT_NE(nimb_crypto_aes_cbc_encdec(ctx, 0, pt.data(), out, 20, iv), 1);
      EXPECT_EQ(memcmp(iv, iv0, 16), 0);
      EXPECT_EQ(out[0], 0x5A);
      EXPECT_EQ(nimb_crypto_aes_deinit(ctx), 1);
    }
  });
}

// The test cannot read a generated key, so it shows that both contexts hold the same one by
// encrypting the same block in each and comparing the ciphertexts.
TEST(NimbCrypto, AGeneratedAesKeyLeavesOnlyAsABlobThatAnotherContextTakesBack) {
  cte::with_crypto_ta([] {
    nimb_crypto_ctx *a = nullptr, *b = nullptr;
    ASSERT_EQ(nimb_crypto_aes_init(&a), 1);
    ASSERT_EQ(nimb_crypto_aes_generate_key(a, 256), 1);
    // The starting value is arbitrary: with a null buffer the call overwrites it with the size the
    // blob needs.
    uint32_t len = 1234;
    ASSERT_EQ(nimb_crypto_aes_keyblob_export(a, nullptr, &len), 1);  // the size alone
    // A 256-bit key is 32 bytes, so the blob must be more than the bare key.
    ASSERT_GT(len, 32u);
    // Eight marker bytes follow the blob's own length. blob[len] is checked after the export to
    // show that it stopped at the end.
    bytes blob(len + 8, 0xEE);
    // A separate variable, because the length is both input and output and len is still needed for
    // the export that succeeds.
    uint32_t small = len - 1;
    EXPECT_NE(nimb_crypto_aes_keyblob_export(a, blob.data(), &small), 1);  // a buffer one byte short
    EXPECT_EQ(blob[0], 0xEE);
    uint32_t got = len;
    ASSERT_EQ(nimb_crypto_aes_keyblob_export(a, blob.data(), &got), 1);
    EXPECT_EQ(got, len);
    EXPECT_EQ(blob[len], 0xEE);
    ASSERT_EQ(nimb_crypto_aes_init(&b), 1);
    ASSERT_EQ(nimb_crypto_aes_keyblob_import(b, blob.data(), got), 1);
    const bytes pt = pattern(16, 1);
    uint8_t ca[16], cb[16];
    ASSERT_EQ(nimb_crypto_aes_ecb_encdec(a, 0, pt.data(), ca), 1);
    ASSERT_EQ(nimb_crypto_aes_ecb_encdec(b, 0, pt.data(), cb), 1);
    EXPECT_EQ(memcmp(ca, cb, 16), 0);
    // Flipping one bit is enough: the import has to check the blob's integrity, not just its
    // length.
    blob[40] ^= 1;  // a blob changed on its way is refused
    EXPECT_NE(nimb_crypto_aes_keyblob_import(b, blob.data(), got), 1);
    // The length check comes before anything is sent.
    const bytes k20 = pattern(20, 0);
    // 20 is none of the AES key sizes 16, 24 and 32. The library answers its own argument checks
    // here with -1, which sets them apart from the 0 expected elsewhere for a failed exchange.
    EXPECT_EQ(nimb_crypto_aes_externalkey_import(a, k20.data(), 20), -1);
    EXPECT_EQ(nimb_crypto_aes_keyblob_export(a, blob.data(), nullptr), -1);
    EXPECT_EQ(nimb_crypto_aes_deinit(a), 1);
    EXPECT_EQ(nimb_crypto_aes_deinit(b), 1);
  });
}

// Single DES is checked against a fixed vector and triple DES against OpenSSL. One context serves
// all three keys, so each import also has to replace the key before it.
TEST(NimbCrypto, DesAndTripleDesMatchThePublishedVectorAndOpenSsl) {
  cte::with_crypto_ta([] {
    nimb_crypto_ctx *ctx = nullptr;
    ASSERT_EQ(nimb_crypto_des_init(&ctx, 0), 1);
    EXPECT_EQ(nimb_crypto_get_algo(ctx), 14u);
    // FIPS 81's example: "Now is t" under 0123456789abcdef.
    const bytes key = hex("0123456789abcdef");
    ASSERT_EQ(nimb_crypto_des_externalkey_import(ctx, key.data()), 1);
    const char *msg = "Now is t";
    uint8_t ct[8];
    ASSERT_EQ(nimb_crypto_des_ecb_encdec(ctx, 0, reinterpret_cast<const uint8_t *>(msg), ct), 1);
    EXPECT_EQ(bytes(ct, ct + 8), hex("3fa40e8a984d4815"));
    // Both triple DES imports have the same signature and take no length, so the table pairs each
    // with the number of key bytes it reads.
    struct row {
      uint32_t klen;
      int32_t (*import)(nimb_crypto_ctx *, const uint8_t *);
    } rows[] = {{16, nimb_crypto_3des_2externalkey_import}, {24, nimb_crypto_3des_3externalkey_import}};
    for (const row &r : rows) {
      SCOPED_TRACE(r.klen);
      bytes k = pattern(r.klen, 0x31);
      ASSERT_EQ(r.import(ctx, k.data()), 1);
      bytes k3 = k;
      // Two-key triple DES uses K1, K2, K1. OpenSSL's three-key cipher gets the same result when
      // the first 8 bytes are repeated at the end, making 24 bytes out of 16.
      if (r.klen == 16) k3.insert(k3.end(), k.begin(), k.begin() + 8);
      uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8};
      const bytes pt = pattern(24, 5);
      bytes out(24);
      const bytes want = ossl_cipher(EVP_des_ede3_cbc(), k3, iv, true, pt);
      ASSERT_EQ(nimb_crypto_des_cbc_encdec(ctx, 0, pt.data(), out.data(), 24, iv), 1);
      EXPECT_EQ(out, want);
      // The 24 bytes are three 8-byte blocks. The last ciphertext block, at offset 16, is what a
      // following call would chain from.
      EXPECT_EQ(memcmp(iv, want.data() + 16, 8), 0);  // the chain's next IV
    }
    EXPECT_EQ(nimb_crypto_des_deinit(ctx), 1);
  });
}

// ---- digests, HMAC, CMAC, random

const EVP_MD *md_of(uint32_t t) {
  // Maps the library's digest numbers to OpenSSL's. 8 is reached through the default, and so is a
  // number without a case, such as 2, so callers must pass one of the six types the digest test
  // loops over.
  switch (t) {
  case 1: return EVP_md5();
  case 4: return EVP_sha1();
  case 5: return EVP_sha224();
  case 6: return EVP_sha256();
  case 7: return EVP_sha384();
  default: return EVP_sha512();
  }
}

TEST(NimbCrypto, DigestsAndHmacsOfEveryTypeEqualOpenSsls) {
  cte::with_crypto_ta([] {
    // The 70-byte key takes both HMAC key paths: it is longer than the 64-byte block of MD5,
    // SHA-1, SHA-224 and SHA-256, which hash it first, and shorter than the 128-byte block of
    // SHA-384 and SHA-512, which pad it with zeros.
    const bytes data = pattern(300, 11), key = pattern(70, 2);
    for (uint32_t type : {1u, 4u, 5u, 6u, 7u, 8u}) {
      SCOPED_TRACE(type);
      const uint32_t d = nimb_crypto_md_digest_length(type);
      uint8_t want[64];
      unsigned int wn = 0;
      EVP_Digest(data.data(), data.size(), want, &wn, md_of(type), nullptr);
      // Fatal on a mismatch, because d is used below as a compare length and as an index into got.
      ASSERT_EQ(wn, d);
      nimb_crypto_ctx *ctx = nullptr;
      ASSERT_EQ(nimb_crypto_md_init(&ctx), 1);
      ASSERT_EQ(nimb_crypto_md_setup(ctx, type), 1);
      // Splitting 300 bytes into 100 and 200 leaves a part block between the calls for both block
      // sizes: 100 is 64 + 36, and less than 128.
      ASSERT_EQ(nimb_crypto_md_update(ctx, data.data(), 100), 1);
      ASSERT_EQ(nimb_crypto_md_update(ctx, data.data() + 100, 200), 1);
      // The longest digest is 64 bytes, so the 8 spare bytes keep got[d] inside the buffer for
      // SHA-512 too.
      uint8_t got[72];
      memset(got, 0xCC, sizeof got);
      ASSERT_EQ(nimb_crypto_md_final(ctx, got), 1);
      EXPECT_EQ(memcmp(got, want, d), 0);
      EXPECT_EQ(got[d], 0xCC);  // exactly D bytes
      EXPECT_EQ(nimb_crypto_md_update(ctx, data.data(), 0), -1);
      EXPECT_EQ(nimb_crypto_md_deinit(ctx), 1);
      // With no output buffer, the digest is read through the returned pointer. It is compared
      // before the next library call and is not freed here.
      const uint8_t *one = nimb_crypto_md(type, data.data(), 300, nullptr);
      ASSERT_NE(one, nullptr);
      EXPECT_EQ(memcmp(one, want, d), 0);

      // want now takes the HMAC reference, so the digest comparisons have to be finished by this
      // point.
      HMAC(md_of(type), key.data(), 70, data.data(), data.size(), want, &wn);
      ASSERT_EQ(nimb_crypto_hmac_init(&ctx), 1);
      ASSERT_EQ(nimb_crypto_hmac_setup(ctx, type, key.data(), 70), 1);
      ASSERT_EQ(nimb_crypto_hmac_update(ctx, data.data(), 150), 1);
      ASSERT_EQ(nimb_crypto_hmac_update(ctx, data.data() + 150, 150), 1);
      ASSERT_EQ(nimb_crypto_hmac_final(ctx, got), 1);
      EXPECT_EQ(memcmp(got, want, d), 0);
      EXPECT_EQ(nimb_crypto_hmac_reset(ctx), 1);
      EXPECT_EQ(nimb_crypto_hmac_deinit(ctx), 1);
      uint8_t out[64];
      // With a buffer given, success is reported by returning that same buffer.
      ASSERT_EQ(nimb_crypto_hmac(type, key.data(), 70, data.data(), 300, out), out);
      EXPECT_EQ(memcmp(out, want, d), 0);
    }
    EXPECT_EQ(nimb_crypto_md(9, data.data(), 4, nullptr), nullptr);
    // A missing context gives 0 here, while the empty update above gives -1: callers should test
    // for 1 and not for one particular failure value.
    EXPECT_EQ(nimb_crypto_md_setup(nullptr, 6), 0);
  });
}

TEST(NimbCrypto, CmacMatchesRfc4493AndOpenSslAndResetStartsAgain) {
  cte::with_crypto_ta([] {
    const bytes k = hex("2b7e151628aed2a6abf7158809cf4f3c"), m = hex("6bc1bee22e409f96e93d7e117393172a");
    nimb_crypto_ctx *ctx = nullptr;
    ASSERT_EQ(nimb_crypto_cmac_init(&ctx), 1);
    ASSERT_EQ(nimb_crypto_cmac_setup(ctx, k.data(), 16), 1);
    // These 10 bytes are to be thrown away. If the reset kept them, the MAC would cover 26 bytes
    // and miss the published value. The key is not set again, so the reset must also keep it.
    ASSERT_EQ(nimb_crypto_cmac_update(ctx, m.data(), 10), 1);
    ASSERT_EQ(nimb_crypto_cmac_reset(ctx), 1);
    ASSERT_EQ(nimb_crypto_cmac_update(ctx, m.data(), 16), 1);
    uint8_t mac[16];
    ASSERT_EQ(nimb_crypto_cmac_final(ctx, mac), 1);
    EXPECT_EQ(bytes(mac, mac + 16), hex("070a16b46b4d4144f79bdd9dd04a287c"));
    const bytes k20 = pattern(20, 0);
    EXPECT_EQ(nimb_crypto_cmac_setup(ctx, k20.data(), 20), -1);
    // An empty update is refused with -1 even though the key and the context are good.
    EXPECT_EQ(nimb_crypto_cmac_update(ctx, m.data(), 0), -1);
    EXPECT_EQ(nimb_crypto_cmac_deinit(ctx), 1);
    for (uint32_t klen : {24u, 32u}) {
      // 45 bytes are two whole blocks and 13 bytes over, so the last block is padded and masked
      // with CMAC's second subkey. The 16-byte vector above ends on a whole block and uses the
      // first.
      const bytes key = pattern(klen, 4), data = pattern(45, 8);
      uint8_t want[16];
      size_t wn = 0;
      CMAC_CTX *c = CMAC_CTX_new();
      // OpenSSL's CMAC takes the CBC cipher of the key's size; the context is freed as soon as
      // want is filled.
      CMAC_Init(c, key.data(), klen, klen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc(), nullptr);
      CMAC_Update(c, data.data(), data.size());
      CMAC_Final(c, want, &wn);
      CMAC_CTX_free(c);
      const uint8_t *got = nimb_crypto_cmac(0, key.data(), klen, data.data(), 45, nullptr);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(memcmp(got, want, 16), 0) << klen;
    }
  });
}

TEST(NimbCrypto, RandomDataComesWholeAndACountAboveTheRequestIsRefused) {
  cte::with_crypto_ta([] {
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(nimb_crypto_prng_get_data(a, 32), 32u);
    EXPECT_EQ(nimb_crypto_prng_get_data(b, 32), 32u);
    // Two equal draws of 32 random bytes are too unlikely to happen by chance, so a match would
    // mean repeated output.
    EXPECT_NE(memcmp(a, b, 32), 0);
    uint8_t c[33];
    memset(c, 0x77, sizeof c);
    // Applies to the next answer, so it stands directly before the call under test; another
    // command in between would use it up.
    cte::next_answer(2);  // the count says 40
    EXPECT_EQ(nimb_crypto_prng_get_data(c, 32), 0u);
    EXPECT_EQ(c[0], 0x77);
    // Nothing asked for and no buffer both give a count of 0, the same value as a failure.
    EXPECT_EQ(nimb_crypto_prng_get_data(c, 0), 0u);
    EXPECT_EQ(nimb_crypto_prng_get_data(nullptr, 4), 0u);
  });
}

TEST(NimbCrypto, AResponseCutShortIsRefusedAndNothingIsTaken) {
  cte::with_crypto_ta([] {
    nimb_crypto_ctx *ctx = nullptr;
    ASSERT_EQ(nimb_crypto_aes_init(&ctx), 1);
    const bytes key = pattern(16, 1), pt = pattern(16, 2);
    ASSERT_EQ(nimb_crypto_aes_externalkey_import(ctx, key.data(), 16), 1);
    uint8_t out[16], iv[16];
    memset(out, 0x11, 16);
    memset(iv, 0x22, 16);
    // The key import had to be done by now, as the shortened answer is meant for the encryption
    // that follows.
    cte::next_answer(1);
    EXPECT_EQ(nimb_crypto_aes_cbc_encdec(ctx, 0, pt.data(), out, 16, iv), 0);
    EXPECT_EQ(out[0], 0x11);
    // The IV has to survive a failed call, because the call after it starts from the same buffer.
    EXPECT_EQ(iv[15], 0x22);
    // The path goes on with the next command.
    EXPECT_EQ(nimb_crypto_aes_cbc_encdec(ctx, 0, pt.data(), out, 16, iv), 1);
    EXPECT_EQ(nimb_crypto_aes_deinit(ctx), 1);
  });
}

// ---- RSA

RSA *test_rsa() {
  // The caller owns the key and releases it with RSA_free. 1024 bits make the 128-byte modulus
  // that the RSA test's buffer sizes are written for.
  RSA *r = RSA_new();
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  RSA_generate_key_ex(r, 1024, e, nullptr);
  // Key generation stores its own copy of the exponent, so this one can go.
  BN_free(e);
  return r;
}

// Gives the shortest big-endian form, without leading zeros: 65537 becomes 01 00 01. A private
// exponent or prime can come out shorter than its usual size, so callers pass the vector's size
// with it.
bytes bn(const BIGNUM *b) {
  bytes v(BN_num_bytes(b));
  BN_bn2bin(b, v.data());
  return v;
}

TEST(NimbCrypto, RsaWithAnImportedKeyEncryptsSignsAndExportsAsOpenSslDoes) {
  cte::with_crypto_ta([] {
    RSA *r = test_rsa();
    // These pointers are borrowed from r: they are not freed here and must not be used after
    // RSA_free. The byte vectors below are copies.
    const BIGNUM *n, *e, *d, *p, *q;
    RSA_get0_key(r, &n, &e, &d);
    RSA_get0_factors(r, &p, &q);
    const bytes bn_n = bn(n), bn_e = bn(e), bn_d = bn(d), bn_p = bn(p), bn_q = bn(q);
    ASSERT_EQ(bn_n.size(), 128u);
    nimb_crypto_ctx *ctx = nullptr;
    ASSERT_EQ(nimb_crypto_rsa_init(&ctx, 4, 0), 1);
    ASSERT_EQ(nimb_crypto_rsa_externalkey_import(ctx, bn_n.data(), 128, bn_e.data(), (uint32_t)bn_e.size(), bn_d.data(),
                                                 (uint32_t)bn_d.size(), bn_p.data(), (uint32_t)bn_p.size(), bn_q.data(),
                                                 (uint32_t)bn_q.size(), 4),
              1);
    EXPECT_EQ(ctx->key_size, 128u);
    // Without padding the public operation is deterministic.
    bytes m = pattern(128, 1);
    // Raw RSA needs a message smaller than the modulus. The modulus fills all 128 bytes, so its
    // first byte is not zero, and a leading zero in m is enough.
    m[0] = 0;
    bytes c(128), want(128);
    ASSERT_EQ(RSA_public_encrypt(128, m.data(), want.data(), r, RSA_NO_PADDING), 128);
    ASSERT_EQ(nimb_crypto_rsa_public(ctx, m.data(), c.data()), 1);
    EXPECT_EQ(c, want);
    bytes back(128);
    ASSERT_EQ(nimb_crypto_rsa_private(ctx, c.data(), back.data()), 1);
    EXPECT_EQ(back, m);
    // PKCS #1 v1.5 signatures are deterministic too.
    const bytes hash = pattern(32, 3);
    bytes sig(128), osig(128);
    unsigned int on = 0;
    ASSERT_EQ(RSA_sign(NID_sha256, hash.data(), 32, osig.data(), &on, r), 1);
    // Type 6 is SHA-256 in this library, matching NID_sha256. The hash's identifier is part of
    // what is signed, so another type would give a different signature.
    ASSERT_EQ(nimb_crypto_rsa_sign(ctx, 6, 0, 32, hash.data(), sig.data()), 1);
    EXPECT_EQ(sig, osig);
    EXPECT_EQ(nimb_crypto_rsa_verify(ctx, nullptr, 0, 6, 32, hash.data(), sig.data()), 1);
    // One changed bit must turn the same verify call from accepted to refused.
    sig[5] ^= 1;
    EXPECT_NE(nimb_crypto_rsa_verify(ctx, nullptr, 0, 6, 32, hash.data(), sig.data()), 1);
    // The public half, and its lengths alone.
    uint32_t ml = 0, el = 0;
    ASSERT_EQ(nimb_crypto_rsa_public_key_export(ctx, nullptr, &ml, nullptr, &el), 1);
    EXPECT_EQ(ml, 128u);
    EXPECT_EQ(el, bn_e.size());
    bytes mod(128), ex(8);
    // The lengths go in as capacities and come out as actual sizes: ex has room for 8 bytes, but
    // el returns as 3 for the exponent 65537.
    ml = 128, el = 8;
    ASSERT_EQ(nimb_crypto_rsa_public_key_export(ctx, mod.data(), &ml, ex.data(), &el), 1);
    EXPECT_EQ(mod, bn_n);
    EXPECT_EQ(bytes(ex.begin(), ex.begin() + el), bn_e);
    RSA_free(r);
    EXPECT_EQ(nimb_crypto_rsa_deinit(ctx), 1);
  });
}

TEST(NimbCrypto, RsaDecryptRefusesAnOutputLengthAboveItsCapacity) {
  cte::with_crypto_ta([] {
    nimb_crypto_ctx *ctx = nullptr;
    ASSERT_EQ(nimb_crypto_rsa_init(&ctx, 0, 0), 1);
    // The key size is given in bytes here, unlike the AES generate call, which takes 256 as bits.
    ASSERT_EQ(nimb_crypto_rsa_generate_key(ctx, 128, 65537), 1);
    const bytes m = pattern(20, 9);
    bytes c(128);
    // This padding is random, so the ciphertext cannot be compared with a reference; the test
    // checks the way there and back instead.
    ASSERT_EQ(nimb_crypto_rsa_encrypt(ctx, 0, 20, m.data(), c.data()), 1);
    bytes out(32, 0x44);
    uint32_t n = 0;
    ASSERT_EQ(nimb_crypto_rsa_decrypt(ctx, 1, &n, out.data(), 32, c.data()), 1);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 20), m);
    out.assign(32, 0x44);
    // A value the decrypt would not give for this message, so the check below shows that n is left
    // alone on refusal.
    n = 99;
    cte::next_answer(2);  // the length word says 96
    // The buffer holds 32 bytes. Trusting a length of 96 would copy 64 bytes past its end, so the
    // call must fail before it writes anything.
    EXPECT_EQ(nimb_crypto_rsa_decrypt(ctx, 1, &n, out.data(), 32, c.data()), 0);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(out[0], 0x44);
    // A generated key's blob goes into a fresh context, whose key size the
    // caller sets by the key it knows.
    uint32_t bl = 0;
    ASSERT_EQ(nimb_crypto_rsa_keyblob_export(ctx, nullptr, &bl), 1);
    bytes blob(bl);
    ASSERT_EQ(nimb_crypto_rsa_keyblob_export(ctx, blob.data(), &bl), 1);
    nimb_crypto_ctx *other = nullptr;
    ASSERT_EQ(nimb_crypto_rsa_init(&other, 0, 0), 1);
    ASSERT_EQ(nimb_crypto_rsa_keyblob_import(other, blob.data(), bl), 1);
    other->key_size = 128;
    // c was made in the first context, so reading it here proves that the blob carried the private
    // key. The refused call left 0x44 in out, so the plaintext found there comes from this
    // decrypt.
    ASSERT_EQ(nimb_crypto_rsa_decrypt(other, 1, &n, out.data(), 32, c.data()), 1);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 20), m);
    EXPECT_EQ(nimb_crypto_rsa_deinit(other), 1);
    EXPECT_EQ(nimb_crypto_rsa_deinit(ctx), 1);
  });
}

// ---- elliptic curves

nimb_crypto_ecc_point point_of(const EC_GROUP *g, const EC_POINT *pt) {
  nimb_crypto_ecc_point p{};
  BIGNUM *x = BN_new(), *y = BN_new();
  EC_POINT_get_affine_coordinates(g, pt, x, y, nullptr);
  // Padded to 32 bytes, so a coordinate with a leading zero byte keeps its place. The shortest
  // form, as bn gives it, would shift such a value.
  BN_bn2binpad(x, p.x, 32);
  BN_bn2binpad(y, p.y, 32);
  p.len = 32;
  BN_free(x);
  BN_free(y);
  return p;
}

// mine is the key put into the library and peer stays with OpenSSL, so each operation is checked
// across the two implementations.
TEST(NimbCrypto, EcdhAndEcdsaOnBothBuiltInCurvesAgreeWithOpenSsl) {
  cte::with_crypto_ta([] {
    struct row {
      uint32_t curve;
      int nid;
    } rows[] = {{NIMB_CRYPTO_ECC_BRAINPOOLP256R1, NID_brainpoolP256r1}, {NIMB_CRYPTO_ECC_SECP256R1, NID_X9_62_prime256v1}};
    for (const row &r : rows) {
      SCOPED_TRACE(r.curve);
      EC_KEY *mine = EC_KEY_new_by_curve_name(r.nid), *peer = EC_KEY_new_by_curve_name(r.nid);
      ASSERT_EQ(EC_KEY_generate_key(mine), 1);
      ASSERT_EQ(EC_KEY_generate_key(peer), 1);
      const EC_GROUP *g = EC_KEY_get0_group(mine);
      nimb_crypto_ctx *ctx = nullptr;
      ASSERT_EQ(nimb_crypto_ecc_init(&ctx, r.curve), 1);
      uint8_t d[32];
      BN_bn2binpad(EC_KEY_get0_private_key(mine), d, 32);
      // Just the private scalar goes in. The public key exported next must have been computed from
      // it, and it has to equal the point OpenSSL holds.
      ASSERT_EQ(nimb_crypto_ecc_private_key_import(ctx, d, 32), 1);
      nimb_crypto_ecc_point pub{};
      ASSERT_EQ(nimb_crypto_ecc_public_key_export(ctx, &pub), 1);
      const nimb_crypto_ecc_point want = point_of(g, EC_KEY_get0_public_key(mine));
      EXPECT_EQ(pub.len, 32u);
      EXPECT_EQ(memcmp(pub.x, want.x, 32), 0);
      EXPECT_EQ(memcmp(pub.y, want.y, 32), 0);
      // ECDH: the shared secret OpenSSL computes from the other side.
      const nimb_crypto_ecc_point pp = point_of(g, EC_KEY_get0_public_key(peer));
      uint8_t secret[40], other[32];
      // n goes in as the capacity, 40, and must come back as the secret's length, 32.
      uint16_t n = sizeof secret;
      ASSERT_EQ(nimb_crypto_ecdh_shared_key_derive(ctx, secret, &n, &pp), 1);
      ASSERT_EQ(n, 32);
      // Without a key derivation function, OpenSSL returns the raw x coordinate of the shared
      // point, which is what the library has to deliver as well.
      ASSERT_EQ(ECDH_compute_key(other, 32, EC_KEY_get0_public_key(mine), peer, nullptr), 32);
      EXPECT_EQ(memcmp(secret, other, 32), 0);
      // ECDSA: ours verifies with OpenSSL, OpenSSL's with ours.
      const bytes hash = pattern(32, 7);
      uint8_t sig[64];
      ASSERT_EQ(nimb_crypto_ecdsa_sign(ctx, hash.data(), 32, sig, 64), 1);
      ECDSA_SIG *s = ECDSA_SIG_new();
      // The signature is r and s as two 32-byte halves, not DER. ECDSA_SIG_set0 takes over both
      // numbers, so ECDSA_SIG_free releases them too.
      ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
      EXPECT_EQ(ECDSA_do_verify(hash.data(), 32, s, mine), 1);
      ECDSA_SIG_free(s);
      ECDSA_SIG *os = ECDSA_do_sign(hash.data(), 32, peer);
      uint8_t osig[64];
      BN_bn2binpad(ECDSA_SIG_get0_r(os), osig, 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(os), osig + 32, 32);
      ECDSA_SIG_free(os);
      EXPECT_EQ(nimb_crypto_ecdsa_verify(ctx, hash.data(), 32, &pp, osig, 64), 1);
      // A null point means the context's own key. The signature is the peer's, so the check that
      // passed with pp must fail here.
      EXPECT_NE(nimb_crypto_ecdsa_verify(ctx, hash.data(), 32, nullptr, osig, 64), 1);  // not our key's
      EC_KEY_free(mine);
      EC_KEY_free(peer);
      EXPECT_EQ(nimb_crypto_ecc_deinit(ctx), 1);
    }
  });
}

TEST(NimbCrypto, EccRefusesLongCoordinatesAndAnswersWithLengthsAboveItsBuffers) {
  cte::with_crypto_ta([] {
    nimb_crypto_ctx *ctx = nullptr;
    ASSERT_EQ(nimb_crypto_ecc_init(&ctx, 1), 1);
    ASSERT_EQ(nimb_crypto_ecc_keypair_generate(ctx), 1);
    nimb_crypto_ecc_point big{};
    // One above the 32 bytes a coordinate may have on these curves. Both calls that take a point
    // must refuse it as a bad argument.
    big.len = 33;
    uint16_t n = 32;
    uint8_t secret[32];
    EXPECT_EQ(nimb_crypto_ecdh_shared_key_derive(ctx, secret, &n, &big), -1);
    EXPECT_EQ(nimb_crypto_ecc_public_key_import(ctx, &big), -1);
    uint8_t k33[33] = {1};
    EXPECT_EQ(nimb_crypto_ecc_private_key_import(ctx, k33, 33), -1);
    // An exported point of 40-byte coordinates: refused, the point cleared.
    nimb_crypto_ecc_point pub;
    // Filled with a marker, so the comparison with a zeroed point shows that the failed export
    // cleared it. Other refused calls here leave their output as it was.
    memset(&pub, 0x33, sizeof pub);
    cte::next_answer(2);
    EXPECT_EQ(nimb_crypto_ecc_public_key_export(ctx, &pub), 0);
    nimb_crypto_ecc_point zero{};
    EXPECT_EQ(memcmp(&pub, &zero, sizeof pub), 0);
    // A secret longer than the buffer the caller gave.
    ASSERT_EQ(nimb_crypto_ecc_public_key_export(ctx, &pub), 1);
    memset(secret, 0x55, sizeof secret);
    n = 32;
    cte::next_answer(2);
    EXPECT_EQ(nimb_crypto_ecdh_shared_key_derive(ctx, secret, &n, &pub), 0);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(secret[0], 0x55);
    // Blob out and in.
    uint16_t bl = 0;
    ASSERT_EQ(nimb_crypto_ecc_keyblob_export(ctx, nullptr, &bl), 1);
    bytes blob(bl);
    ASSERT_EQ(nimb_crypto_ecc_keyblob_export(ctx, blob.data(), &bl), 1);
    nimb_crypto_ctx *other = nullptr;
    ASSERT_EQ(nimb_crypto_ecc_init(&other, 1), 1);
    ASSERT_EQ(nimb_crypto_ecc_keyblob_import(other, blob.data(), bl), 1);
    // The whole structures are compared, so bytes outside the used coordinates have to match as
    // well.
    nimb_crypto_ecc_point again{};
    ASSERT_EQ(nimb_crypto_ecc_public_key_export(other, &again), 1);
    EXPECT_EQ(memcmp(&again, &pub, sizeof pub), 0);
    EXPECT_EQ(nimb_crypto_ecc_deinit(other), 1);
    EXPECT_EQ(nimb_crypto_ecc_deinit(ctx), 1);
    // An unknown curve: 0, with the zeroed context left to the caller.
    ASSERT_EQ(nimb_crypto_ecc_init(&ctx, 3), 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->ctx_id, 0u);
    EXPECT_NE(nimb_crypto_ecc_deinit(ctx), 1);
  });
}

}  // namespace

namespace {

// Writes each word lowest byte first, whatever the host's byte order: le({256}) is 00 01 00 00.
bytes le(std::initializer_list<uint32_t> words) {
  bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

// Requests byte for byte as the application received them.
TEST(NimbCrypto, RequestsCarryTheirLayoutsExactly) {
  cte::with_crypto_ta([] {
    nimb_crypto_ctx *aes = nullptr;
    ASSERT_EQ(nimb_crypto_aes_init(&aes), 1);
    // The context's id is read back from the context, since the expected requests have to carry
    // it.
    const uint32_t id = aes->ctx_id;
    ASSERT_EQ(nimb_crypto_aes_generate_key(aes, 256), 1);
    // last_request reports the latest command, so it has to directly follow the call being
    // checked.
    EXPECT_EQ(cte::last_request(), le({50, id, 256}));
    const bytes k24 = pattern(24, 1);
    ASSERT_EQ(nimb_crypto_aes_externalkey_import(aes, k24.data(), 24), 1);
    bytes want = le({53, id, 24});
    want.insert(want.end(), k24.begin(), k24.end());
    EXPECT_EQ(cte::last_request(), want);
    const bytes blk = pattern(16, 2);
    uint8_t out[16];
    ASSERT_EQ(nimb_crypto_aes_ecb_encdec(aes, 0, blk.data(), out), 1);
    // The nine words fill 36 bytes: the command, the context, direction 0, length 16 and five zero
    // words. The data block follows at offset 36.
    want = le({52, id, 0, 16, 0, 0, 0, 0, 0});  // IV absent, its field zero
    want.insert(want.end(), blk.begin(), blk.end());
    EXPECT_EQ(cte::last_request(), want);
    EXPECT_EQ(nimb_crypto_aes_deinit(aes), 1);

    nimb_crypto_ctx *mac = nullptr;
    ASSERT_EQ(nimb_crypto_hmac_init(&mac), 1);
    const bytes key = pattern(5, 3);
    ASSERT_EQ(nimb_crypto_hmac_setup(mac, 8, key.data(), 5), 1);
    ASSERT_EQ(nimb_crypto_hmac_setup(mac, 0, key.data(), 5), 1);  // keeps SHA-512
    // The request carries the type as the caller gave it, 0, while mac->param keeps the 8 from the
    // first setup. The 5 key bytes follow the four words unpadded, 21 bytes in all.
    want = le({9, mac->ctx_id, 0, 5});
    want.insert(want.end(), key.begin(), key.end());
    EXPECT_EQ(cte::last_request(), want);
    EXPECT_EQ(mac->param, 8u);
    EXPECT_EQ(nimb_crypto_hmac_deinit(mac), 1);

    nimb_crypto_ctx *ecc = nullptr;
    ASSERT_EQ(nimb_crypto_ecc_init(&ecc, 1), 1);
    bytes dp = cte::last_request();
    // Nine words make 36 bytes, six fields of 64 bytes make 384, and the last word adds 4: 424.
    ASSERT_EQ(dp.size(), 424u);
    EXPECT_EQ(bytes(dp.begin(), dp.begin() + 36), le({37, ecc->ctx_id, 64, 64, 64, 64, 64, 64, 4}));
    EXPECT_EQ(bytes(dp.end() - 4, dp.end()), le({1}));
    ASSERT_EQ(nimb_crypto_ecc_keypair_generate(ecc), 1);
    const bytes hash = pattern(32, 4);
    uint8_t sig[64];
    ASSERT_EQ(nimb_crypto_ecdsa_sign(ecc, hash.data(), 32, sig, 64), 1);
    ASSERT_EQ(nimb_crypto_ecdsa_verify(ecc, hash.data(), 32, nullptr, sig, 64), 1);
    bytes v = cte::last_request();
    // The 17 bytes ahead of the data are not rounded up: with a 32-byte hash and a 64-byte
    // signature the request is 113 bytes.
    ASSERT_EQ(v.size(), 17u + 32 + 64);
    EXPECT_EQ(v[8], 0);  // no public key sent
    EXPECT_EQ(nimb_crypto_ecc_deinit(ecc), 1);

    nimb_crypto_ctx *rsa = nullptr;
    ASSERT_EQ(nimb_crypto_rsa_init(&rsa, 0, 0), 1);
    ASSERT_EQ(nimb_crypto_rsa_generate_key(rsa, 128, 0), 1);
    uint8_t rsig[128];
    ASSERT_EQ(nimb_crypto_rsa_sign(rsa, 6, 0, 32, hash.data(), rsig), 1);
    ASSERT_EQ(nimb_crypto_rsa_verify(rsa, nullptr, 0, 6, 32, hash.data(), rsig), 1);
    v = cte::last_request();
    ASSERT_EQ(v.size(), 20u + 32 + 128);
    EXPECT_EQ(bytes(v.begin(), v.begin() + 20), le({29, rsa->ctx_id, 6, 32, 0}));
    EXPECT_EQ(bytes(v.begin() + 20, v.begin() + 52), hash);  // right after the five words
    // The input length of each padding kind.
    for (auto [kind, n] : {std::pair<uint32_t, uint32_t>{0, 117}, {1, 86}, {4, 128}, {2, 0}}) {
      // Changing the context's padding kind directly lets one 128-byte key serve all four cases.
      // Kind 0 leaves 128 - 11 = 117 bytes for the message, kind 1 leaves 128 - 42 = 86, kind 4
      // takes all 128, and for kind 2 the length sent is 0.
      rsa->param = kind;
      bytes in(128, 0), o(128);
      // The result is not checked, as the request alone matters here. in is 128 bytes, enough for
      // the longest of the four lengths.
      nimb_crypto_rsa_public(rsa, in.data(), o.data());
      const bytes q = cte::last_request();
      ASSERT_GE(q.size(), 16u);
      EXPECT_EQ(bytes(q.begin(), q.begin() + 16), le({26, rsa->ctx_id, 0, n})) << kind;
    }
    EXPECT_EQ(nimb_crypto_rsa_deinit(rsa), 1);
  });
}

}  // namespace

namespace {

using cte::worker;

// Two tasks whose first calls start the library at the same time: neither
// finds it half started, and every digest they get is OpenSSL's.
TEST(NimbCrypto, TwoTasksStartingTheLibraryTogetherBothGetTheirResults) {
  cte::with_crypto_ta([] {
    // Static, so the task bodies can use the counters without capturing them and the 16 KB stacks
    // stay off the test's own stack.
    static worker w[2];
    static int good[2];
    // Without the sleep the first task could finish the start before the second one runs, and the
    // two would not meet inside it.
    cte::slow_start();
    for (int t = 0; t < 2; t++) {
      // Static counters keep their values between runs of the test, so they are cleared before the
      // task that adds to them is created.
      good[t] = 0;
      w[t].start(t ? "crypto_b" : "crypto_a", [t] {
        for (int i = 0; i < 8; i++) {
          // Length and seed differ by task and round: task 1 in round 3 hashes 43 bytes from seed
          // 19. An answer handed to the wrong task would therefore not match its digest.
          const bytes data = pattern(40 + i, static_cast<uint8_t>(t * 16 + i));
          uint8_t out[32], want[32];
          unsigned int n = 0;
          EVP_Digest(data.data(), data.size(), want, &n, EVP_sha256(), nullptr);
          if (nimb_crypto_md(6, data.data(), static_cast<uint32_t>(data.size()), out) == out &&
              memcmp(out, want, 32) == 0)
            good[t]++;
        }
      });
    }
    // Both tasks must have finished before either is ended: end() terminates the thread and drops
    // its body, and the counters are read after that.
    ASSERT_TRUE(w[0].wait());
    ASSERT_TRUE(w[1].wait());
    w[0].end();
    w[1].end();
    EXPECT_EQ(good[0], 8);
    EXPECT_EQ(good[1], 8);
    // One start for 16 digests: the task that arrived during the load waited for it instead of
    // starting a second one, and later calls found the library running.
    EXPECT_EQ(cte::start_calls(), 1u);
  });
}

}  // namespace
