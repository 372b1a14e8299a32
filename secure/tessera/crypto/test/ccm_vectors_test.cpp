// AES CCM through the cipher contexts over the Wycheproof set: a "valid" case
// must give its ciphertext and tag and decrypt; an "invalid" one must be
// refused, at set-up or by its tag. "acceptable" may go either way.
#include <gtest/gtest.h>

#include "json_lite.h"
#include "koru_sw.h"
#include "tessera_deps_test.h"
#include "test_util.h"

namespace {

// Runs each Wycheproof AES-CCM case through a fresh cipher context and compares the outcome with
// the verdict in the file. ccm_run folds set-up, AAD, data and tag into one ok flag, so a refusal
// at any stage counts the same. The test decrypts every case and also encrypts the valid ones,
// then checks that no heap blocks remain.
struct ccm_result {
  bool ok = false;
  bytes out, tag;
};

ccm_result ccm_run(bool enc, const bytes &key, const bytes &nonce, const bytes &aad, const bytes &in,
                   const bytes &tag_in, uint32_t tag_len) {
  ccm_result res;
  // Any length other than 16 or 24 selects AES256, while the key step below still passes the real
  // length.
  const uint32_t index = key.size() == 16 ? KORU_SW_AES128 : key.size() == 24 ? KORU_SW_AES192 : KORU_SW_AES256;
  uint32_t h = 0, mode = KORU_SW_MODE_CCM, dir = enc ? KORU_SW_ENCRYPT : KORU_SW_DECRYPT;
  uint32_t payload = static_cast<uint32_t>(in.size());
  // The chain stops at the first refusal. CCM's first MAC block encodes the nonce, payload length
  // and tag length, so these are given before any data. An empty nonce counts as refused without a
  // call.
  bool ok = koru_SW_Cipher_Init(&h, index) == 0 && koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), static_cast<uint32_t>(key.size())) == 0 &&
            !nonce.empty() &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce.data(), static_cast<uint32_t>(nonce.size())) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_CCM_PAYLOAD_LEN, &payload, 4) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_CCM_AAD_LEN, nullptr, static_cast<uint32_t>(aad.size())) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, enc ? nullptr : tag_in.data(), tag_len) == 0;
  if (ok && !aad.empty()) ok = koru_SW_AE_UpdateAAD(h, aad.data(), static_cast<uint32_t>(aad.size())) == 0;
  res.out.assign(in.size(), 0);
  if (ok) {
    koru_sw_buf i{const_cast<uint8_t *>(in.data()), static_cast<uint32_t>(in.size())};
    koru_sw_buf o{res.out.data(), static_cast<uint32_t>(res.out.size())};
    static uint8_t none[1];
    // An empty vector's data() may be null, so empty messages point at a dummy byte with length 0.
    if (in.empty()) i.data = none, o.data = none;
    koru_sw_buf_list ol{&o, 1};
    // The whole message goes through the final call, which on decryption also gives the tag
    // verdict.
    ok = koru_SW_AE_FinalData(h, &i, 1, &ol) == 0;
  }
  if (ok && enc) {
    res.tag.assign(tag_len, 0);
    ok = koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, res.tag.data(), tag_len) == 0;
  }
  // Also reached after a failed step, which the heap check at the end of the test relies on.
  if (h != 0) koru_SW_Cipher_DeInit(&h);
  res.ok = ok;
  return res;
}

TEST(CcmVectors, WycheproofAesCcm) {
  const std::string dir = HX_WYCHEPROOF_DIR;
  if (dir.empty()) GTEST_SKIP() << "the Wycheproof vectors are not on this machine";
  json doc = json::parse_file(dir + "/aes_ccm_test.json");
  int run = 0, valid = 0, invalid = 0;
  for (const json &g : doc["testGroups"].arr) {
    // The file gives tag sizes in bits: 128 becomes 16 bytes.
    const uint32_t tag_len = static_cast<uint32_t>(g["tagSize"].num) / 8;
    for (const json &tc : g["tests"].arr) {
      const std::string &result = tc["result"].str;
      SCOPED_TRACE("tcId " + std::to_string(static_cast<int>(tc["tcId"].num)) + " " + tc["comment"].str);
      const bytes key = hex(tc["key"].str.c_str()), nonce = hex(tc["iv"].str.c_str()),
                  aad = hex(tc["aad"].str.c_str()), msg = hex(tc["msg"].str.c_str()), ct = hex(tc["ct"].str.c_str()),
                  tag = hex(tc["tag"].str.c_str());
      ccm_result d = ccm_run(false, key, nonce, aad, ct, tag, tag_len);
      if (result == "valid") {
        valid++;
        ccm_result e = ccm_run(true, key, nonce, aad, msg, {}, tag_len);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.out, ct);
        EXPECT_EQ(e.tag, tag);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.out, msg);
      } else if (result == "invalid") {
        invalid++;
        EXPECT_FALSE(d.ok);
      } else {
        // An acceptable case may be refused, but if it is taken the plaintext must be right.
        EXPECT_TRUE(!d.ok || d.out == msg);
      }
      run++;
    }
  }
  // Guards against a loop that silently skips cases; the two minimums below guard against verdicts
  // that are no longer recognised.
  EXPECT_EQ(run, static_cast<int>(doc["numberOfTests"].num));
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 10);
  EXPECT_EQ(test_heap_live(), 0u);
}

}  // namespace
