// The published Wycheproof vectors through the key rows: ECDSA verification
// on P-256, P-384 and P-521, and AES-GCM encryption and decryption, as a
// client would run them. Without the vectors on the machine the tests skip.
#include <openssl/ecdsa.h>

#include <cstring>
#include <string>

#include "json_lite.h"
#include "lbx_test_env.h"

namespace {

// Reads two digits per byte, so "0aff" gives 0x0a, 0xff and an empty string gives no bytes. An odd
// last digit is dropped.
bytes hex(const std::string &s) {
  bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

class LbxVectors : public LbxTest {
protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so tessera is not started for a test that will not run.
    if (std::string(HX_WYCHEPROOF_DIR).empty()) GTEST_SKIP() << "the Wycheproof vectors are not on this machine";
    LbxTest::SetUp();
  }
  std::string path(const char *file) { return std::string(HX_WYCHEPROOF_DIR) + "/" + file; }
};

// Right-aligned into len bytes; false when it does not fit.
bool put_number(uint8_t *field, size_t len, bytes v) {
  while (v.size() > len && !v.empty() && v[0] == 0) v.erase(v.begin());
  // Leading zeros are gone by now: 33 bytes starting with 00 fit a 32-byte field, while 33
  // significant bytes do not.
  if (v.size() > len) return false;
  // A shorter value leaves the front of the field as it was, so the caller must have zeroed it. 31
  // bytes in a 32-byte field start at index 1.
  std::memcpy(field + (len - v.size()), v.data(), v.size());
  return true;
}

struct ecdsa_file {
  const char *file;
  uint32_t bits, curve, digest;
};

class LbxEcdsaVectors : public LbxVectors, public ::testing::WithParamInterface<ecdsa_file> {};

TEST_P(LbxEcdsaVectors, VerificationAgreesWithTheVectors) {
  const ecdsa_file &f = GetParam();
  // Rounds up to whole bytes: 521 bits give 528 / 8 = 66.
  const uint32_t L = (f.bits + 7) / 8;
  json doc = json::parse_file(path(f.file));
  int run = 0;
  for (const json &g : doc["testGroups"].arr) {
    lbx_operation *k = new_key(LBX_ALG_EC, f.bits, {3}, {f.digest});
    k->keyblob.teeParams.ecCurve = f.curve;
    k->keyblob.teeParams.ecCurve_present = 1;
    bytes m(28 + 3 * L, 0);
    // Seven words make 28 bytes: the curve size, then an offset and length for three L-byte
    // fields. For P-256 they lie at 28, 60 and 92, 124 bytes in all. The first field stays zero,
    // as only x and y are filled in for verifying.
    const uint32_t header[7] = {f.bits, 28, L, 28 + L, L, 28 + 2 * L, L};
    std::memcpy(m.data(), header, sizeof header);  // little-endian host
    ASSERT_TRUE(put_number(m.data() + 28 + L, L, hex(g["publicKey"]["wx"].str)));
    ASSERT_TRUE(put_number(m.data() + 28 + 2 * L, L, hex(g["publicKey"]["wy"].str)));
    // Has to come from the tessera heap, because free_op returns it there.
    k->keyblob.keyMaterial.key_material = static_cast<uint8_t *>(koru_malloc(static_cast<uint32_t>(m.size())));
    std::memcpy(k->keyblob.keyMaterial.key_material, m.data(), m.size());
    k->keyblob.keyMaterial.key_material_size = static_cast<uint32_t>(m.size());
    for (const json &tc : g["tests"].arr) {
      const std::string &result = tc["result"].str;
      bytes msg = hex(tc["msg"].str), der = hex(tc["sig"].str);
      SCOPED_TRACE("tcId " + std::to_string(static_cast<int>(tc["tcId"].num)) + " " + tc["comment"].str);
      // The row takes r and s as raw halves; a signature whose DER does not
      // give two L-byte values cannot be presented and must not be valid.
      const unsigned char *p = der.data();
      ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
      bytes raw(2 * L, 0);
      const int most = static_cast<int>(L);
      // The null test comes first, as the getters need a parsed signature. The parser moves p, so
      // comparing it with the end catches bytes after the signature.
      bool fits = s != nullptr && p == der.data() + der.size() && BN_num_bytes(ECDSA_SIG_get0_r(s)) <= most &&
                  BN_num_bytes(ECDSA_SIG_get0_s(s)) <= most && !BN_is_negative(ECDSA_SIG_get0_r(s)) &&
                  !BN_is_negative(ECDSA_SIG_get0_s(s));
      if (fits) {
        unsigned char *re = nullptr;
        int n = i2d_ECDSA_SIG(s, &re);
        // The parser accepts some encodings that are not strict DER, such as a length written
        // longer than needed. Encoding again and comparing the bytes sorts those out.
        fits = n == static_cast<int>(der.size()) && std::memcmp(re, der.data(), der.size()) == 0;
        OPENSSL_free(re);
        // Pads on the left to L bytes, so r fills the first half and s the second; the size checks
        // above guarantee the room.
        BN_bn2binpad(ECDSA_SIG_get0_r(s), raw.data(), most);
        BN_bn2binpad(ECDSA_SIG_get0_s(s), raw.data() + L, most);
      }
      ECDSA_SIG_free(s);
      if (!fits) {
        EXPECT_NE(result, "valid");
        continue;
      }
      lbx_operation *op = operation_on(k, LBX_PURPOSE_VERIFY);
      op->algCtx.digest = f.digest;
      op->algCtx.digest_present = 1;
      int32_t rc = run_op(op, {msg}, raw).rc;
      // Other result values, such as "acceptable", put no demand on the code.
      if (result == "valid") {
        EXPECT_EQ(rc, 0);
      } else if (result == "invalid") {
        EXPECT_EQ(rc, LBX_ERR_VERIFICATION_FAILED);
      }
      free_op(op);
      // The operation was the last record pushed, so this removes exactly the one just freed, and
      // the group's key stays for the next case.
      live.pop_back();
      run++;
    }
  }
  // Keeps the test from passing when the file parsed to little or nothing.
  EXPECT_GT(run, 100);
}

INSTANTIATE_TEST_SUITE_P(Curves, LbxEcdsaVectors,
                         ::testing::Values(ecdsa_file{"ecdsa_secp256r1_sha256_test.json", 256, LBX_CURVE_P_256,
                                                      LBX_DIGEST_SHA_2_256},
                                           ecdsa_file{"ecdsa_secp384r1_sha384_test.json", 384, LBX_CURVE_P_384,
                                                      LBX_DIGEST_SHA_2_384},
                                           ecdsa_file{"ecdsa_secp521r1_sha512_test.json", 521, LBX_CURVE_P_521,
                                                      LBX_DIGEST_SHA_2_512}),
                         [](const ::testing::TestParamInfo<ecdsa_file> &i) { return "P" + std::to_string(i.param.bits); });

TEST_F(LbxVectors, AesGcmRoundsTheVectorsBothWays) {
  json doc = json::parse_file(path("aes_gcm_test.json"));
  int run = 0;
  for (const json &g : doc["testGroups"].arr) {
    // The row takes 12-byte nonces and no additional data.
    if (g["ivSize"].num != 96 || g["tagSize"].num < 64) continue;
    uint32_t tag_bits = static_cast<uint32_t>(g["tagSize"].num);
    for (const json &tc : g["tests"].arr) {
      if (!tc["aad"].str.empty()) continue;
      SCOPED_TRACE("tcId " + std::to_string(static_cast<int>(tc["tcId"].num)) + " " + tc["comment"].str);
      bytes key = hex(tc["key"].str), iv = hex(tc["iv"].str), msg = hex(tc["msg"].str),
            ct = hex(tc["ct"].str), tag = hex(tc["tag"].str);
      const std::string &result = tc["result"].str;
      // The size is given as 0 because aes_import takes it from the length of the vector's key.
      lbx_operation *k = new_key(LBX_ALG_AES, 0, {0, 1}, {}, {LBX_PAD_NONE}, {LBX_MODE_GCM});
      // Needed because the encrypt run brings the vector's nonce instead of letting the row choose
      // one.
      k->keyblob.teeParams.callerNonce = 1;
      k->keyblob.teeParams.minMacLength_present = 1;
      k->keyblob.teeParams.minMacLength = 64;
      ASSERT_EQ(aes_import(LBX_KEY_FORMAT_RAW, k, key.data(), static_cast<uint32_t>(key.size())), 0);
      // Each direction needs its own record, with its own copy of the nonce. The tag length is in
      // bits, as in the vectors.
      auto op_for = [&](uint32_t purpose) {
        lbx_operation *op = operation_on(k, purpose);
        op->algCtx.mode = LBX_MODE_GCM;
        op->algCtx.mode_present = 1;
        op->algCtx.padding = LBX_PAD_NONE;
        op->algCtx.padding_present = 1;
        op->algCtx.macLength = tag_bits;
        set_nonce(op, iv);
        return op;
      };
      // The row handles ciphertext and tag as one string, tag last, both as decrypt input and as
      // encrypt output.
      bytes sealed = ct;
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      run_result dec = run_op(op_for(LBX_PURPOSE_DECRYPT), {sealed});
      if (result == "valid") {
        EXPECT_EQ(dec.rc, 0);
        EXPECT_EQ(dec.out, msg);
        run_result enc = run_op(op_for(LBX_PURPOSE_ENCRYPT), {msg});
        EXPECT_EQ(enc.rc, 0);
        EXPECT_EQ(enc.out, sealed);
      } else if (result == "invalid") {
        EXPECT_NE(dec.rc, 0);
      }
      // Frees the key and its operations after each vector; clearing live then keeps TearDown from
      // freeing them again.
      for (lbx_operation *op : live) free_op(op);
      live.clear();
      run++;
    }
  }
  // Many groups are skipped above, so this makes sure that enough were really run.
  EXPECT_GT(run, 20);
}

}  // namespace
