// The crypto self tests: each known answer, a planted failure that ends the
// sequence in the failed state and closes the gates of what it covers, the
// state the kernel already holds, strict mode and the library start.
#include <map>

#include "gp_crypto_test.h"
#include "koru_rsa.h"
#include "koru_selftest.h"
#include "koru_services.h"
#include "koru_sw.h"

namespace {

// The kernel's self-test service: op 0 takes a final state, op 1 answers
// the one it holds, op 2 the strict-mode flag.
struct selftest_service {
  uint32_t held = 0;
  uint32_t strict = 0;
  std::vector<uint32_t> reported;
} g_service;

int32_t selftest_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts) {
  switch (op & 0xffff) {
  case 0xfffe:
  case 0xffff: return 0;
  case 0: {
    uint32_t s = 0;
    std::memcpy(&s, args[0].b.ptr, 4);
    g_service.reported.push_back(s);
    g_service.held = s;
    return 0;
  }
  case 1: std::memcpy(args[0].b.ptr, &g_service.held, 4); return 0;
  case 2: std::memcpy(args[0].b.ptr, &g_service.strict, 4); return 0;
  default: return 1;
  }
}

class SelfTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_fake = &fk;
    g_service = selftest_service{};
    fk.services[KORU_SVC_SELFTEST] = Object{selftest_invoke, 0};
  }
  void TearDown() override {
    selftest_plant_failure(0);
    ObjectList_clear(&tessera_record()->singletons);
    ObjectList_clear(&tessera_record()->services);
    g_fake = nullptr;
  }
  uint32_t start(bool required) {
    a.rec.props.ta_cryptoSelfTest = required ? 1 : 0;
    return a.start();
  }
  bool logged(const std::string &text) const {
    for (const std::string &l : fk.log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  uint32_t (*const tests[6])(void) = {selftest_hmac, selftest_aes, selftest_tdes,
                                      selftest_ecdh, selftest_ecdsa, selftest_rsa};
  fake_kernel fk;
  tessera_app a{0x40000};
};

TEST_F(SelfTest, EveryKnownAnswerPassesAndNothingRunsWhenNoneIsRequired) {
  ASSERT_EQ(start(false), 0u);
  for (auto t : tests) EXPECT_EQ(t(), 0u);
  EXPECT_EQ(selftest_required(), 0u);
  for (uint32_t c = 0; c < 10; c++) EXPECT_EQ(selftest_gate(c), 1u) << c;
  EXPECT_EQ(tessera_record()->selftest_state, 0u);
  EXPECT_TRUE(g_service.reported.empty());
}

struct planted_case {
  uint32_t hook;
  int index;  // in tests[]
  const char *message;
  bool in_lite;
};

TEST_F(SelfTest, APlantedFailureFailsItsTestAndClosesTheGates) {
  const planted_case cases[] = {{1, 0, "selftest_hmac() failed", true},
                                {2, 1, "selftest_aes() failed", true},
                                {3, 2, "selftest_tdes() failed", false},
                                {4, 3, "selftest_ecdh() failed", false},
                                {6, 5, "selftest_rsa() failed", false}};
  ASSERT_EQ(start(false), 0u);
  for (const planted_case &c : cases) {
    SCOPED_TRACE(c.message);
    selftest_plant_failure(c.hook);
    for (int i = 0; i < 6; i++) EXPECT_EQ(tests[i]() != 0, i == c.index) << i;
    // Required now: the first gate of a public-key category runs the full
    // sequence, which stops at the planted test.
    tessera_record()->props->ta_cryptoSelfTest = 1;
    tessera_record()->selftest_state = 0;
    g_service = selftest_service{};
    fk.log.clear();
    EXPECT_EQ(selftest_gate(5), 0u);
    EXPECT_EQ(tessera_record()->selftest_state, 3u);
    EXPECT_EQ(g_service.reported, std::vector<uint32_t>({3}));
    EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(logged("Tesseralib full mode crypto selftest failed"));
    EXPECT_TRUE(logged("SW crypto selftest failed"));
    // RSA is refused from then on; key derivation and the categories above
    // 7 are not covered by a known answer and stay open.
    EXPECT_EQ(selftest_gate(1), 0u);
    EXPECT_EQ(selftest_gate(6), 0u);
    EXPECT_EQ(selftest_gate(4), 1u);
    EXPECT_EQ(selftest_gate(8), 1u);
    uint32_t word = 7, n = 0;
    EXPECT_EQ(koru_get_fips_info(2, &word, 4, &n), 0);
    EXPECT_EQ(word, 0u);
    // The lite sequence alone catches the failures of its own tests.
    tessera_record()->selftest_state = 0;
    g_service = selftest_service{};
    EXPECT_EQ(selftest_lite(), c.in_lite ? 3u : 1u);
    tessera_record()->props->ta_cryptoSelfTest = 0;
  }
}

TEST_F(SelfTest, RsaIsRefusedAfterTheFullSequenceFailed) {
  ASSERT_EQ(start(false), 0u);
  tessera_record()->props->ta_cryptoSelfTest = 1;
  selftest_plant_failure(6);
  koru_rsa_key key{};
  uint8_t out[4];
  uint32_t len = 4;
  EXPECT_EQ(koru_rsa_encrypt(&key, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, out, 1, out, &len), -KORU_RSA_ERR_SELFTEST);
  EXPECT_EQ(tessera_record()->selftest_state, 3u);
  // A later fixed answer does not reopen it: 3 is final.
  selftest_plant_failure(0);
  EXPECT_EQ(koru_rsa_encrypt(&key, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, out, 1, out, &len), -KORU_RSA_ERR_SELFTEST);
  tessera_record()->props->ta_cryptoSelfTest = 0;
}

TEST_F(SelfTest, TheStartRunsTheFullSequenceOnceAndFailsOnAPlantedFailure) {
  selftest_plant_failure(4);
  EXPECT_NE(start(true), 0u);
  EXPECT_TRUE(logged("selftest_ecdh() failed"));
  EXPECT_EQ(g_service.reported, std::vector<uint32_t>({3}));
}

TEST_F(SelfTest, TheStartPassesAndLaterGatesDoNotTestAgain) {
  ASSERT_EQ(start(true), 0u);
  EXPECT_EQ(tessera_record()->selftest_state, 2u);
  EXPECT_EQ(g_service.reported, std::vector<uint32_t>({2}));
  fk.log.clear();
  EXPECT_EQ(selftest_gate(5), 1u);
  EXPECT_EQ(selftest_gate(0), 1u);
  EXPECT_FALSE(logged("Running full mode crypto selftest"));
  EXPECT_EQ(g_service.reported.size(), 1u);
}

TEST_F(SelfTest, AResultTheKernelHoldsIsAdopted) {
  g_service.held = 2;
  ASSERT_EQ(start(true), 0u);
  EXPECT_FALSE(logged("Running full mode crypto selftest"));
  EXPECT_TRUE(g_service.reported.empty());
  EXPECT_EQ(tessera_record()->selftest_state, 2u);
}

TEST_F(SelfTest, IntegrityCheckAgainstTheStoredValue) {
  ASSERT_EQ(start(false), 0u);
  // Without integrity data the check refuses, and so strict mode fails.
  EXPECT_EQ(integrity_check_module(), 20u);
  uint8_t image[96];
  for (uint32_t i = 0; i < sizeof image; i++) image[i] = static_cast<uint8_t>(i * 5);
  koru_sw_buf region{image, 64}, ob{image + 64, 32};
  koru_sw_buf_list ol{&ob, 1};
  ASSERT_EQ(koru_SW_Hmac(tessera_integrity_key, 32, &region, 1, &ol, KORU_SW_SHA256), 0u);
  auto at = [&](uint32_t off) { return reinterpret_cast<uintptr_t>(image + off); };
  tessera_integrity = tessera_integrity_data{at(64), at(96), at(0), at(64)};
  EXPECT_EQ(integrity_check_module(), 0u);
  uint8_t value[32];
  uint32_t n = 0;
  EXPECT_EQ(koru_get_fips_info(0, value, 32, &n), 0);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(std::memcmp(value, image + 64, 32), 0);
  EXPECT_EQ(koru_get_fips_info(0, value, 31, &n), 16);
  // Strict mode with a good image passes; a changed byte fails the start.
  g_service.strict = 1;
  tessera_record()->selftest_state = 0;
  EXPECT_EQ(selftest_full(), 2u);
  image[10] ^= 1;
  EXPECT_EQ(integrity_check_module(), 20u);
  tessera_record()->selftest_state = 0;
  g_service.held = 0;
  EXPECT_EQ(selftest_full(), 3u);
  EXPECT_TRUE(logged("integrity_check_module() failed"));
  tessera_integrity = tessera_integrity_data{at(64), at(95), at(0), at(64)};
  EXPECT_EQ(koru_get_fips_info(0, value, 32, &n), 20);
  tessera_integrity = tessera_integrity_data{0, 0, 0, 0};
}

}  // namespace
