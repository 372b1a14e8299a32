// AES GCM through the cipher contexts over the whole Wycheproof set: a
// "valid" case gives its ciphertext and tag and decrypts, also fed in
// single blocks; an "invalid" one is refused, at set-up or by its tag. The
// counter-wrap cases start the counter where its low 32 bits overflow.
#include <gtest/gtest.h>

#include <algorithm>

#include "json_lite.h"
#include "koru_sw.h"
#include "tessera_deps_test.h"
#include "test_util.h"

namespace {

constexpr uint32_t kMaxNonce = 60;  // the mode's limit; longer nonces are refused

struct gcm_result {
  bool set_up = false;  // key and nonce taken
  bool ok = false;
  bytes out, tag;
};

// piece 0: the data in one call; otherwise in calls of that many bytes.
gcm_result gcm_run(bool enc, const bytes &key, const bytes &nonce, const bytes &aad, const bytes &in,
                   const bytes &tag_in, uint32_t piece) {
  gcm_result res;
  const uint32_t index = key.size() == 16 ? KORU_SW_AES128 : key.size() == 24 ? KORU_SW_AES192 : KORU_SW_AES256;
  uint32_t h = 0, mode = KORU_SW_MODE_GCM, dir = enc ? KORU_SW_ENCRYPT : KORU_SW_DECRYPT;
  bool ok = koru_SW_Cipher_Init(&h, index) == 0 && koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key.data(), static_cast<uint32_t>(key.size())) == 0 &&
            koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce.data(), static_cast<uint32_t>(nonce.size())) == 0;
  res.set_up = ok;
  if (ok && !aad.empty()) ok = koru_SW_AE_UpdateAAD(h, aad.data(), static_cast<uint32_t>(aad.size())) == 0;
  if (ok && !enc)
    ok = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, tag_in.data(), static_cast<uint32_t>(tag_in.size())) == 0;
  res.out.assign(in.size(), 0);
  const uint32_t step = piece ? piece : static_cast<uint32_t>(in.size());
  for (uint32_t at = 0; ok && at < in.size(); at += step) {
    const uint32_t n = std::min<uint32_t>(step, static_cast<uint32_t>(in.size()) - at);
    koru_sw_buf i{const_cast<uint8_t *>(in.data()) + at, n};
    koru_sw_buf o{res.out.data() + at, n};
    koru_sw_buf_list ol{&o, 1};
    ok = koru_SW_AE_UpdateData(h, &i, 1, &ol) == 0;
  }
  if (ok) {
    koru_sw_buf empty{nullptr, 0}, none{nullptr, 0};
    koru_sw_buf_list nl{&none, 1};
    ok = koru_SW_AE_FinalData(h, &empty, 1, &nl) == 0;
  }
  if (ok && enc) {
    res.tag.assign(16, 0);
    ok = koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, res.tag.data(), 16) == 0;
  }
  if (h != 0) koru_SW_Cipher_DeInit(&h);
  res.ok = ok;
  return res;
}

bool has_flag(const json &tc, const char *flag) {
  for (const json &f : tc["flags"].arr)
    if (f.str == flag) return true;
  return false;
}

TEST(GcmVectors, WycheproofAesGcmEveryCase) {
  const std::string dir = HX_WYCHEPROOF_DIR;
  if (dir.empty()) GTEST_SKIP() << "the Wycheproof vectors are not on this machine";
  json doc = json::parse_file(dir + "/aes_gcm_test.json");
  int run = 0, valid = 0, invalid = 0, wraps = 0, beyond_limit = 0;
  for (const json &g : doc["testGroups"].arr) {
    for (const json &tc : g["tests"].arr) {
      run++;
      const std::string &result = tc["result"].str;
      SCOPED_TRACE("tcId " + std::to_string(static_cast<int>(tc["tcId"].num)) + " " + tc["comment"].str);
      const bytes key = hex(tc["key"].str.c_str()), nonce = hex(tc["iv"].str.c_str()),
                  aad = hex(tc["aad"].str.c_str()), msg = hex(tc["msg"].str.c_str()), ct = hex(tc["ct"].str.c_str()),
                  tag = hex(tc["tag"].str.c_str());
      if (has_flag(tc, "CounterWrap")) wraps++;
      const gcm_result d = gcm_run(false, key, nonce, aad, ct, tag, 0);
      if (nonce.size() > kMaxNonce) {
        // Beyond what the mode takes: refused at the nonce, whatever the set says.
        beyond_limit++;
        EXPECT_FALSE(d.set_up);
        EXPECT_FALSE(gcm_run(true, key, nonce, aad, msg, {}, 0).set_up);
        continue;
      }
      if (result == "valid") {
        valid++;
        const gcm_result e = gcm_run(true, key, nonce, aad, msg, {}, 0);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.out, ct);
        EXPECT_EQ(e.tag, tag);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.out, msg);
        const gcm_result blocks = gcm_run(false, key, nonce, aad, ct, tag, 16);
        EXPECT_TRUE(blocks.ok);
        EXPECT_EQ(blocks.out, msg) << "in single blocks";
      } else if (result == "invalid") {
        invalid++;
        EXPECT_FALSE(d.ok);
      } else {
        EXPECT_TRUE(!d.ok || d.out == msg);
      }
    }
  }
  EXPECT_EQ(run, static_cast<int>(doc["numberOfTests"].num));
  EXPECT_GT(valid, 200);
  EXPECT_GT(invalid, 50);
  EXPECT_GE(wraps, 36);
  EXPECT_EQ(beyond_limit, 9);  // the nonces of 64, 128 and 257 bytes
  EXPECT_EQ(test_heap_live(), 0u);
}

}  // namespace
