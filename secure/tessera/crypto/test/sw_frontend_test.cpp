// The koru_SW front ends: argument checks, result mapping, contexts that are
// copied, re-keyed or re-moded, and the faults mended in them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "koru_sw.h"
#include "tessera_deps_test.h"
#include "test_util.h"

namespace {

// Checks the C-style front ends for ciphers, DES, hashes, HMAC and PBKDF2 by their result codes
// and by comparing output with OpenSSL or fixed values. A context is a 32-bit handle: init fills
// it, SetParam calls configure it, data calls use it, and the deinit must run before a test counts
// the heap. cbc_context(), des_pass() and xts_pass() wrap the set-up steps, and openssl_once() and
// openssl_xts() compute the expected bytes. Several tests make a refused call first and then go on
// with the same context, so a refusal must not disturb it.
const bytes k_key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const bytes k_iv = hex("000102030405060708090a0b0c0d0e0f");

// For 4-byte parameters only. It passes the address of its own argument, which is gone once the
// call returns.
uint32_t setp(uint32_t h, uint32_t id, uint32_t v) { return koru_SW_Cipher_SetParam(h, id, &v, 4); }

// Sets no mode: tests that use the context as it comes get CBC, so they depend on that default.
// The caller owns the handle and must deinit it.
uint32_t cbc_context(uint32_t dir) {
  uint32_t h = 0;
  EXPECT_EQ(koru_SW_Cipher_Init(&h, KORU_SW_AES256), 0u);
  EXPECT_EQ(setp(h, KORU_SW_PARAM_DIRECTION, dir), 0u);
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k_key.data(), 32), 0u);
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_iv.data(), 16), 0u);
  return h;
}

// Padding is off, so the output is as long as the input and block modes need whole blocks. The 16
// extra bytes are working room that the resize trims away.
bytes openssl_once(const EVP_CIPHER *cipher, const bytes &key, const bytes &iv, const bytes &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  out.resize((size_t)(n + m));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(SwFrontend, CipherArgumentChecks) {
  // A value that is no result of the call, to show that a refused init leaves the caller's
  // variable alone.
  uint32_t h = 77;
  EXPECT_EQ(koru_SW_Cipher_Init(&h, 3), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(h, 77u);
  EXPECT_EQ(koru_SW_Cipher_Init(nullptr, 0), (uint32_t)KORU_SW_INVALID_ARG);
  h = cbc_context(KORU_SW_ENCRYPT);
  EXPECT_EQ(setp(h, KORU_SW_PARAM_DIRECTION, 2), (uint32_t)KORU_SW_INVALID_ARG);
  uint64_t eight = 0;
  // The length is checked against the parameter: eight bytes are refused here although the value
  // is 0.
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_CCM_PAYLOAD_LEN, &eight, 8), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(setp(h, 5, 0), (uint32_t)KORU_SW_NOT_SUPPORTED);
  EXPECT_EQ(setp(h, KORU_SW_PARAM_MODE, 7), (uint32_t)KORU_SW_INVALID_ARG);
  // Wrong sizes answer FAILURE while a null pointer answers INVALID_ARG, so callers can tell the
  // two mistakes apart.
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k_key.data(), 16), (uint32_t)KORU_SW_FAILURE);
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_iv.data(), 12), (uint32_t)KORU_SW_FAILURE);
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, nullptr, 32), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(setp(h, KORU_SW_PARAM_NONE, 0), 0u);
  uint8_t buf[16];
  EXPECT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_MODE, buf, 16), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_IV, nullptr, 16), (uint32_t)KORU_SW_INVALID_ARG);
  ASSERT_EQ(koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_IV, buf, 16), 0u);
  // The 12-byte IV refused above has not replaced the 16-byte one.
  EXPECT_EQ(bytes(buf, buf + 16), k_iv);
  bytes in(32), out(32);
  koru_sw_buf two[2] = {in_buf(in), in_buf(in)};
  out_list o(out);
  // This entry takes a single input buffer, and a list of two is refused as a whole.
  EXPECT_EQ(koru_SW_CipherData(h, two, 2, o.get()), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_XTS + 1), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_CBC), 0u);
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
  EXPECT_EQ(h, 0u);
  // The first deinit cleared h, so a second one meets handle 0 and fails without touching freed
  // memory.
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), (uint32_t)KORU_SW_FAILURE);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(SwFrontend, AeFinalAcceptsOnlyAnEmptyNullInput) {
  uint32_t h = cbc_context(KORU_SW_ENCRYPT);
  ASSERT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_GCM), 0u);
  // GCM is given a 12-byte IV, a length that the CBC context in the test above refuses.
  ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_iv.data(), 12), 0u);
  koru_sw_buf bad = {nullptr, 5}, empty = {nullptr, 0}, none = {nullptr, 0};
  koru_sw_buf_list nl = {&none, 1};
  EXPECT_EQ(koru_SW_AE_FinalData(h, &bad, 1, &nl), (uint32_t)KORU_SW_INVALID_ARG);
  // Length 0 is refused even with a valid pointer, so a caller without associated data has to
  // leave this call out.
  EXPECT_EQ(koru_SW_AE_UpdateAAD(h, k_iv.data(), 0), (uint32_t)KORU_SW_INVALID_ARG);
  // No data has been fed at all. The message is empty, and the two refused calls above have not
  // spoiled the context.
  EXPECT_EQ(koru_SW_AE_FinalData(h, &empty, 1, &nl), 0u);
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
}

TEST(SwFrontend, ShortOutputIsRefusedInsteadOfDroppingInput) {
  uint32_t h = cbc_context(KORU_SW_ENCRYPT);
  // The output has half the room needed. The provider's GCM update takes what fits and reports the
  // count, but these entries return only a code, so a partial run would go unnoticed.
  bytes in(32, 1), out(16);
  koru_sw_buf b = in_buf(in);
  out_list o(out);
  EXPECT_EQ(koru_SW_CipherData(h, &b, 1, o.get()), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(koru_SW_AE_UpdateData(h, &b, 1, o.get()), (uint32_t)KORU_SW_INVALID_ARG);
  koru_sw_buf none = {nullptr, 0};
  koru_sw_buf_list nl = {&none, 1};
  // An output list whose only buffer is null and empty counts as too short in the same way.
  EXPECT_EQ(koru_SW_CipherData(h, &b, 1, &nl), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
}

TEST(SwFrontend, FinalDataWithInputKeepsTheUpdateOutput) {
  bytes msg(32);
  // The two 16-byte blocks differ, so an output with swapped or repeated blocks would show.
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(3 * i);
  uint32_t h = cbc_context(KORU_SW_ENCRYPT);
  bytes first(16), out(32);
  koru_sw_buf a = {msg.data(), 16}, b = {msg.data() + 16, 16};
  out_list o1(first), o2(out);
  ASSERT_EQ(koru_SW_AE_UpdateData(h, &a, 1, o1.get()), 0u);  // held back, nothing written
  // This call releases both blocks: feeding b pushes out the held one, and the final then writes
  // the last. The second write must land at offset 16, or it would overwrite the first.
  ASSERT_EQ(koru_SW_AE_FinalData(h, &b, 1, o2.get()), 0u);
  EXPECT_EQ(out, openssl_once(EVP_aes_256_cbc(), k_key, k_iv, msg));
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
}

TEST(SwFrontend, CtrContextFollowsANewKeyBetweenMessages) {
  const bytes other = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // 40 bytes end half way through a block, so the first message leaves unused keystream that must
  // not leak into the next.
  bytes msg(40, 0x5a), out(40);
  uint32_t h = cbc_context(KORU_SW_ENCRYPT);
  // Key and IV were set while the context was in CBC and are not set again, so they have to
  // survive the change of mode.
  ASSERT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_CTR), 0u);
  koru_sw_buf b = in_buf(msg);
  out_list o(out);
  ASSERT_EQ(koru_SW_CipherData(h, &b, 1, o.get()), 0u);
  EXPECT_EQ(out, openssl_once(EVP_aes_256_ctr(), k_key, k_iv, msg));
  // Only key and IV change, with no new init or mode. A key schedule kept from the first message
  // would give the wrong keystream here. The IV is set again because the counter has moved on.
  ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, other.data(), 32), 0u);
  ASSERT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, k_iv.data(), 16), 0u);
  ASSERT_EQ(koru_SW_CipherData(h, &b, 1, o.get()), 0u);
  EXPECT_EQ(out, openssl_once(EVP_aes_256_ctr(), other, k_iv, msg));
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
}

TEST(SwFrontend, CopiedCipherContextContinuesTheChain) {
  bytes msg(64, 0x11), out(64), copy_out(32);
  uint32_t h = cbc_context(KORU_SW_ENCRYPT), c = 0;
  // A detour through GCM leaves no GCM copy step behind on the CBC binding.
  ASSERT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_GCM), 0u);
  ASSERT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_CBC), 0u);
  koru_sw_buf first = {msg.data(), 32};
  out_list o(out);
  // After 32 bytes the chain value is the second ciphertext block. That is the state the copy has
  // to pick up, not the original IV.
  ASSERT_EQ(koru_SW_CipherData(h, &first, 1, o.get()), 0u);
  ASSERT_EQ(koru_SW_Cipher_Init(&c, KORU_SW_AES256), 0u);
  // The handle value itself is passed as the pointer, with 4 as its size.
  ASSERT_EQ(koru_SW_Cipher_SetParam(c, KORU_SW_PARAM_COPY, reinterpret_cast<void *>(h), 4), 0u);
  koru_sw_buf second = {msg.data() + 32, 32};
  koru_sw_buf_list ol = {nullptr, 1};
  // Built by hand because out_list describes the whole vector, and this output has to start at
  // byte 32.
  koru_sw_buf ob = {out.data() + 32, 32};
  ol.bufs = &ob;
  ASSERT_EQ(koru_SW_CipherData(h, &second, 1, &ol), 0u);
  out_list oc(copy_out);
  // c encrypts the same second half after h has already moved on. Equal results mean that the two
  // contexts do not share a chain value.
  ASSERT_EQ(koru_SW_CipherData(c, &second, 1, oc.get()), 0u);
  EXPECT_EQ(copy_out, bytes(out.begin() + 32, out.end()));
  EXPECT_EQ(out, openssl_once(EVP_aes_256_cbc(), k_key, k_iv, msg));
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
  EXPECT_EQ(koru_SW_Cipher_DeInit(&c), 0u);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(SwFrontend, DesEntriesCheckTheirArguments) {
  // The entries take an array, but the handle used below is its first word.
  uint32_t ctx[4] = {0};
  EXPECT_EQ(koru_SW_Cipher_DES_Init(ctx, 2), (uint32_t)KORU_SW_INVALID_ARG);
  ASSERT_EQ(koru_SW_Cipher_DES_Init(ctx, 1), 0u);
  EXPECT_NE(ctx[0], 0u);
  uint8_t two = 2;
  // DES modes are single bytes and 2 is refused; des_pass() uses 0 for ECB and 1 for CBC.
  EXPECT_EQ(koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_MODE, &two, 1), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(koru_SW_Cipher_DES_SetParam(ctx[0], 6, &two, 1), (uint32_t)KORU_SW_NOT_SUPPORTED);
  const bytes k16(16, 1), iv7(7, 0);
  // Two-key triple DES would be 16 bytes, and that form is not accepted.
  EXPECT_NE(koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_KEY, k16.data(), 16), 0u) << "triple DES takes 24 bytes";
  EXPECT_NE(koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_IV, iv7.data(), 7), 0u);
  EXPECT_EQ(koru_SW_Cipher_DES_DeInit(ctx), 0u);
  EXPECT_EQ(ctx[0], 0u);
  EXPECT_EQ(test_heap_live(), 0u);
}

// One pass through the DES entries (class 0 DES, 1 triple DES).
bytes des_pass(uint32_t cls, uint8_t mode, uint32_t dir, const bytes &key, const bytes &iv, const bytes &in,
               uint32_t *result = nullptr) {
  // Runs init to deinit in one go. Without a result pointer, a failed data call fails the test;
  // with one, the code goes to the caller, which is how refusals are tested.
  uint32_t ctx[4] = {0};
  EXPECT_EQ(koru_SW_Cipher_DES_Init(ctx, cls), 0u);
  EXPECT_EQ(koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_MODE, &mode, 1), 0u);
  EXPECT_EQ(koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_DIRECTION, &dir, 4), 0u);
  EXPECT_EQ(koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_KEY, key.data(), (uint32_t)key.size()), 0u);
  // ECB callers pass an empty iv, and the parameter is then not set at all.
  if (!iv.empty()) {
    EXPECT_EQ(koru_SW_Cipher_DES_SetParam(ctx[0], KORU_SW_PARAM_IV, iv.data(), 8), 0u);
  }
  // Output is exactly as long as the input, since no padding is asked for.
  bytes out(in.size());
  out_list o(out);
  koru_sw_buf b = in_buf(in);
  uint32_t r = koru_SW_CipherDESData(ctx[0], &b, 1, o.get());
  if (result != nullptr) {
    *result = r;
  } else {
    EXPECT_EQ(r, 0u);
  }
  EXPECT_EQ(koru_SW_Cipher_DES_DeInit(ctx), 0u);
  return out;
}

TEST(SwFrontend, DesAndTripleDesMatchPublishedValuesAndOpenSsl) {
  // FIPS 46-3's worked example and SP 800-67's three-key example.
  EXPECT_EQ(des_pass(0, 0, KORU_SW_ENCRYPT, hex("133457799bbcdff1"), {}, hex("0123456789abcdef")),
            hex("85e813540f0ab405"));
  // Three different keys, so using them in the wrong order would change the result.
  const bytes k3 = hex("0123456789abcdef23456789abcdef01456789abcdef0123");
  EXPECT_EQ(des_pass(1, 0, KORU_SW_ENCRYPT, k3, {}, hex("5468652071756663")), hex("a826fd8ce53b855f"));
  EXPECT_EQ(des_pass(1, 0, KORU_SW_DECRYPT, k3, {}, hex("a826fd8ce53b855f")), hex("5468652071756663"));
  // 200 bytes are 25 whole DES blocks, with a pattern that keeps neighbouring blocks from being
  // alike.
  bytes msg(200);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(i * 73 + 5);
  const bytes iv = hex("fedcba9876543210");
  for (uint8_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    const EVP_CIPHER *cipher = mode == 0 ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
    bytes ct = des_pass(1, mode, KORU_SW_ENCRYPT, k3, mode ? iv : bytes{}, msg);
    EXPECT_EQ(ct, openssl_once(cipher, k3, iv, msg));
    EXPECT_EQ(des_pass(1, mode, KORU_SW_DECRYPT, k3, mode ? iv : bytes{}, ct), msg);
    // K1 = K2 = K3 is single DES; the parity bits take no part.
    const bytes k1 = hex("133457799bbcdff1"), k1p = hex("123556789abcdef0");
    // Triple DES encrypts, decrypts and encrypts. With one key repeated, the middle step undoes
    // the first and a single encryption remains.
    bytes kkk = k1;
    kkk.insert(kkk.end(), k1.begin(), k1.end());
    kkk.insert(kkk.end(), k1.begin(), k1.end());
    bytes single = des_pass(0, mode, KORU_SW_ENCRYPT, k1, mode ? iv : bytes{}, msg);
    EXPECT_EQ(des_pass(1, mode, KORU_SW_ENCRYPT, kkk, mode ? iv : bytes{}, msg), single);
    // k1p differs from k1 in the lowest bit of each byte (13 becomes 12, 34 becomes 35), and DES
    // leaves that bit out of its key schedule.
    EXPECT_EQ(des_pass(0, mode, KORU_SW_ENCRYPT, k1p, mode ? iv : bytes{}, msg), single);
    EXPECT_EQ(single, openssl_once(cipher, kkk, iv, msg));
    // Not a whole number of blocks, and no padding asked for: refused.
    uint32_t r = 0;
    // 12 bytes are a block and a half. Passing &r keeps the expected refusal from failing inside
    // des_pass().
    des_pass(1, mode, KORU_SW_ENCRYPT, k3, mode ? iv : bytes{}, bytes(12, 7), &r);
    EXPECT_NE(r, 0u);
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

// One XTS pass through the cipher context: the data unit is `unit` bytes
// (the whole input when 0), fed in updates of `step` bytes (0: at once).
bytes xts_pass(uint32_t index, uint32_t dir, const bytes &k1, const bytes &k2, const bytes &iv, const bytes &in,
               uint32_t unit, uint32_t *result = nullptr) {
  uint32_t h = 0;
  EXPECT_EQ(koru_SW_Cipher_Init(&h, index), 0u);
  EXPECT_EQ(setp(h, KORU_SW_PARAM_DIRECTION, dir), 0u);
  // The mode goes in before the second key and the unit, which belong to XTS.
  EXPECT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_XTS), 0u);
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, k1.data(), (uint32_t)k1.size()), 0u);
  // An empty k2 leaves the parameter out, so a caller can test the refusal for a missing key.
  if (!k2.empty()) {
    EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_XTS_KEY2, k2.data(), (uint32_t)k2.size()), 0u);
  }
  EXPECT_EQ(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, iv.data(), 16), 0u);
  // With unit 0 the whole input is one data unit. A 100-byte message then has unit 100, and its
  // last 4 bytes need stealing.
  EXPECT_EQ(setp(h, KORU_SW_PARAM_XTS_UNIT, unit != 0 ? unit : (uint32_t)in.size()), 0u);
  bytes out(in.size());
  out_list o(out);
  koru_sw_buf b = in_buf(in);
  uint32_t r = koru_SW_CipherData(h, &b, 1, o.get());
  if (result != nullptr) {
    *result = r;
  } else {
    EXPECT_EQ(r, 0u);
  }
  EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
  return out;
}

// OpenSSL takes the two XTS keys joined into one, data key first and tweak key second. XTS must
// see the unit in a single update, which writes all the output, so no final call is needed.
bytes openssl_xts(const EVP_CIPHER *cipher, const bytes &k1, const bytes &k2, const bytes &iv, const bytes &in,
                  bool enc) {
  bytes key = k1;
  key.insert(key.end(), k2.begin(), k2.end());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), enc ? 1 : 0);
  bytes out(in.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(SwFrontend, XtsMatchesOpenSslWithAndWithoutStealing) {
  const bytes iv = hex("4faef7117cda59c66e4b92013e768ad5");
  for (uint32_t index : {(uint32_t)KORU_SW_AES128, (uint32_t)KORU_SW_AES256}) {
    const uint32_t kl = index == KORU_SW_AES128 ? 16 : 32;
    const EVP_CIPHER *cipher = kl == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    bytes k1(kl), k2(kl);
    // k1 stays below 0x60 and k2 at 0xA0 or above, so the keys differ at each position and
    // swapping them would show.
    for (uint32_t i = 0; i < kl; i++) k1[i] = (uint8_t)(i * 3 + 1), k2[i] = (uint8_t)(0xA0 ^ i);
    // 17, 31 and 100 end in a partial block and need ciphertext stealing. 16, 32, 48 and 512 do
    // not.
    for (uint32_t len : {16u, 17u, 31u, 32u, 48u, 100u, 512u}) {
      SCOPED_TRACE(len);
      bytes msg(len);
      for (uint32_t i = 0; i < len; i++) msg[i] = (uint8_t)(i * 29 + len);
      bytes ct = xts_pass(index, KORU_SW_ENCRYPT, k1, k2, iv, msg, 0);
      EXPECT_EQ(ct, openssl_xts(cipher, k1, k2, iv, msg, true));
      EXPECT_EQ(xts_pass(index, KORU_SW_DECRYPT, k1, k2, iv, ct, 0), msg);
    }
    // Data units of 16 bytes continue one tweak chain: the same as one unit.
    bytes msg(64, 0x5C);
    EXPECT_EQ(xts_pass(index, KORU_SW_ENCRYPT, k1, k2, iv, msg, 16), openssl_xts(cipher, k1, k2, iv, msg, true));
    // Refused: input not a whole number of units, and no second key.
    uint32_t r = 0;
    // 40 bytes would be valid as one unit, but with units of 16 they leave 8 over.
    xts_pass(index, KORU_SW_ENCRYPT, k1, k2, iv, bytes(40, 1), 16, &r);
    EXPECT_NE(r, 0u);
    xts_pass(index, KORU_SW_ENCRYPT, k1, {}, iv, bytes(32, 1), 0, &r);
    EXPECT_NE(r, 0u);
    uint32_t h = 0;
    ASSERT_EQ(koru_SW_Cipher_Init(&h, index), 0u);
    ASSERT_EQ(setp(h, KORU_SW_PARAM_MODE, KORU_SW_MODE_XTS), 0u);
    // Both keys of a context must have the size of its AES variant, and one byte less is refused.
    EXPECT_NE(koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_XTS_KEY2, k2.data(), kl - 1), 0u);
    // A unit must hold at least one 16-byte block. The next line tests a refusal at the large end.
    EXPECT_NE(setp(h, KORU_SW_PARAM_XTS_UNIT, 15), 0u);
    EXPECT_NE(setp(h, KORU_SW_PARAM_XTS_UNIT, 0x100000), 0u);
    EXPECT_EQ(koru_SW_Cipher_DeInit(&h), 0u);
  }
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(SwFrontend, HashContextChecksAndCopy) {
  uint32_t h = 5;
  EXPECT_EQ(koru_SW_Hash_Init(&h, 9), (uint32_t)KORU_SW_INVALID_ARG);
  // Unlike the refused cipher init, which leaves the variable alone, a refused hash init clears
  // it.
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(koru_SW_Hash_Init(&h, KORU_SW_SHA1), 0u);
  // No list and a count of 0 is an accepted update that adds nothing.
  EXPECT_EQ(koru_SW_Hash_Update(h, nullptr, 0), 0u);
  koru_sw_buf parts[2] = {{const_cast<char *>("ab"), 2}, {nullptr, 3}};
  // Buffers are absorbed one after another, so the bad second entry is found only after the first
  // has been hashed. A caller cannot simply send the list again. The digest of "abc" below proves
  // that "ab" stayed in.
  EXPECT_EQ(koru_SW_Hash_Update(h, parts, 2), (uint32_t)KORU_SW_INVALID_ARG);  // "ab" went in
  uint32_t c = 0;
  ASSERT_EQ(koru_SW_Hash_Init(&c, KORU_SW_SHA256), 0u);
  // c was set up for SHA-256, and the copy replaces its algorithm as well: it ends in a 20-byte
  // SHA-1 digest.
  ASSERT_EQ(koru_SW_Hash_SetParam(c, KORU_SW_HASH_PARAM_COPY, reinterpret_cast<void *>(h), 0, 0), 0u);
  koru_sw_buf tail = {const_cast<char *>("c"), 1};
  ASSERT_EQ(koru_SW_Hash_Update(h, &tail, 1), 0u);
  ASSERT_EQ(koru_SW_Hash_Update(c, &tail, 1), 0u);
  bytes d19(19), d20(20), c20(20);
  out_list o19(d19), o20(d20), oc(c20);
  // One byte short is refused before the hash is finished, so the 20-byte call after it still
  // gives the right digest.
  EXPECT_EQ(koru_SW_Hash_Final(h, o19.get()), (uint32_t)KORU_SW_FAILURE);
  ASSERT_EQ(koru_SW_Hash_Final(h, o20.get()), 0u);
  ASSERT_EQ(koru_SW_Hash_Final(c, oc.get()), 0u);
  EXPECT_EQ(d20, hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(c20, d20);
  EXPECT_EQ(koru_SW_Hash_SetParam(c, 4, &h, 4, 0), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(koru_SW_Hash_Deinit(&h), 0u);
  EXPECT_EQ(koru_SW_Hash_Deinit(&c), 0u);
  EXPECT_EQ(koru_SW_Hash_Deinit(nullptr), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(SwFrontend, HmacContextCopyCarriesTheKey) {
  const bytes key = str("key"), a = str("The quick brown fox "), b = str("jumps over the lazy dog");
  uint32_t h = 0, c = 0;
  ASSERT_EQ(koru_SW_Hmac_Init(&h, KORU_SW_SHA256), 0u);
  ASSERT_EQ(koru_SW_Hash_SetParam(h, KORU_SW_HASH_PARAM_HMAC_KEY, key.data(), 3, KORU_SW_SHA256), 0u);
  koru_sw_buf ba = in_buf(a), bb = in_buf(b);
  uint32_t unkeyed = 0;
  ASSERT_EQ(koru_SW_Hmac_Init(&unkeyed, KORU_SW_SHA256), 0u);
  // The unkeyed context is a separate one, so this refusal says nothing about h.
  EXPECT_EQ(koru_SW_Hmac_Update(unkeyed, &ba, 1), (uint32_t)KORU_SW_FAILURE);  // no MAC without a key
  ASSERT_EQ(koru_SW_Hmac_Deinit(&unkeyed), 0u);
  // A count of 0 is refused here even with a valid list, while the plain hash update accepts it.
  EXPECT_EQ(koru_SW_Hmac_Update(h, &ba, 0), (uint32_t)KORU_SW_INVALID_ARG);
  ASSERT_EQ(koru_SW_Hmac_Update(h, &ba, 1), 0u);
  // Begun as SHA-1 on purpose: the copy has to bring over SHA-256, the key and the text absorbed
  // so far.
  ASSERT_EQ(koru_SW_Hmac_Init(&c, KORU_SW_SHA1), 0u);
  ASSERT_EQ(koru_SW_Hash_SetParam(c, KORU_SW_HASH_PARAM_HMAC_COPY, reinterpret_cast<void *>(h), 0, 0), 0u);
  // The source goes away before the copy is used, so the copy must own its key and state.
  ASSERT_EQ(koru_SW_Hmac_Deinit(&h), 0u);
  ASSERT_EQ(koru_SW_Hmac_Update(c, &bb, 1), 0u);
  bytes mac(32), short_mac(31);
  out_list o(mac), os(short_mac);
  // A refused short final must leave the MAC unfinished, because the 32-byte call below still has
  // to give the right value.
  EXPECT_EQ(koru_SW_Hmac_Final(c, os.get()), (uint32_t)KORU_SW_FAILURE);
  ASSERT_EQ(koru_SW_Hmac_Final(c, o.get()), 0u);
  EXPECT_EQ(mac, hex("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"));
  EXPECT_EQ(koru_SW_Hmac_Deinit(&c), 0u);
  EXPECT_EQ(test_heap_live(), 0u);
}

TEST(SwFrontend, Pbkdf2ArgumentChecks) {
  uint8_t out[25];
  // Its 25 bytes of output and other arguments are accepted shapes, so the hash alone causes this
  // refusal, which has its own code.
  EXPECT_EQ(koru_SW_pbkdf2(KORU_SW_SHA224, "p", 1, "s", 1, 1, out, 25), (uint32_t)KORU_SW_NOT_SUPPORTED);
  EXPECT_EQ(koru_SW_pbkdf2(KORU_SW_SHA1, "p", 1, "s", 1, 1, out, 0), (uint32_t)KORU_SW_INVALID_ARG);
  // Zero iterations would derive nothing from the password, so the count must be at least 1.
  EXPECT_EQ(koru_SW_pbkdf2(KORU_SW_SHA1, "p", 1, "s", 1, 0, out, 25), (uint32_t)KORU_SW_INVALID_ARG);
  // A null salt is refused because its length says there is a byte to read.
  EXPECT_EQ(koru_SW_pbkdf2(KORU_SW_SHA1, "p", 1, nullptr, 1, 1, out, 25), (uint32_t)KORU_SW_INVALID_ARG);
  EXPECT_EQ(test_heap_live(), 0u);
}

}  // namespace
