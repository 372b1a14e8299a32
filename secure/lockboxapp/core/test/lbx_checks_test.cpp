// The access checks on a key description as a blob would carry it: use
// counters since start, validity dates, the user and the token.
#include <gtest/gtest.h>

#include <cstring>

#include "lbx_internal.h"
#include "tessera_fake_kernel.h"

namespace {

// Runs the checks directly on an lbx_operation filled in by hand, without making or opening a
// blob. The starting key needs no authentication and has no limits, so a test switches on just the
// restriction it is about.
class LbxChecks : public TesseraStarted {
protected:
  void SetUp() override {
    TesseraStarted::SetUp();
    // The lambda reads now_ms when it is called, so assigning the member in a test moves the clock
    // for the next check. Calls with another number get uint64_t(-1).
    fk.svc = [this](int32_t number, const uint32_t *) -> uint64_t { return number == -1 ? now_ms : uint64_t(-1); };
    op = static_cast<lbx_operation *>(koru_malloc(sizeof(lbx_operation)));
    ASSERT_NE(op, nullptr);
    // Zeroing turns every _present flag off. A flag left with heap contents could add a
    // restriction the test did not ask for.
    std::memset(op, 0, sizeof *op);
    op->keyblob.teeParams.keyId = 0x1122334455667788ull;
    op->keyblob.teeParams.noAuthRequired = 1;
    op->algCtx.purpose_present = 1;
    op->algCtx.purpose = LBX_PURPOSE_ENCRYPT;
  }
  void TearDown() override {
    koru_free(op);
    // Counters are kept by key id and not in the operation, so freeing op does not reset them.
    // Tests share the same starting id, and the one on tracked keys needs the whole table free.
    lbx_checks_clear();
    TesseraStarted::TearDown();
  }
  lbx_tee_params &k() { return op->keyblob.teeParams; }
  uint64_t now_ms = 1000;
  lbx_operation *op = nullptr;
};

TEST_F(LbxChecks, MaxUsesPerBootAllowsThatManyBegins) {
  k().maxUsesPerBoot_present = 1;
  k().maxUsesPerBoot = 2;
  EXPECT_EQ(user_auth_begin(op, 0), 0);
  EXPECT_EQ(user_auth_begin(op, 0), 0);
  EXPECT_EQ(user_auth_begin(op, 0), LBX_ERROR_KEY_MAX_OPS_EXCEEDED);
  // Another key has its own counter.
  k().keyId += 1;
  EXPECT_EQ(user_auth_begin(op, 0), 0);
}

TEST_F(LbxChecks, MinSecondsBetweenOpsCountsFromTheLastUseThatPassed) {
  k().minSecondsBetweenOps_present = 1;
  k().minSecondsBetweenOps = 2;
  EXPECT_EQ(user_auth_begin(op, 0), 0);
  now_ms = 2999;  // 1999 ms later
  EXPECT_EQ(user_auth_begin(op, 0), LBX_ERROR_KEY_RATE_LIMIT_EXCEEDED);
  // The first use was at 1000, so 3000 is exactly 2000 ms later and passes: the limit itself is
  // enough. It also shows that the refused attempt at 2999 did not restart the wait.
  now_ms = 3000;
  EXPECT_EQ(user_auth_begin(op, 0), 0);
  // The last passed use is now 3000. An unsigned 2500 - 3000 would wrap to a huge interval and let
  // the use through.
  now_ms = 2500;  // the clock going back is never "long enough"
  EXPECT_EQ(user_auth_begin(op, 0), LBX_ERROR_KEY_RATE_LIMIT_EXCEEDED);
}

struct date_case {
  const char *name;
  uint32_t purpose;
  int which;        // 0 active, 1 origination expiry, 2 usage expiry
  int64_t offset;   // from now, milliseconds
  int32_t result;
};

TEST_F(LbxChecks, ValidityDatesByPurpose) {
  const uint64_t now = lbx_curr_time_date();
  const date_case cases[] = {
      {"not yet active", LBX_PURPOSE_ENCRYPT, 0, 60000, LBX_ERROR_KEY_NOT_YET_VALID},
      {"active", LBX_PURPOSE_DECRYPT, 0, -60000, 0},
      {"origination expired, encrypt", LBX_PURPOSE_ENCRYPT, 1, -60000, LBX_ERROR_KEY_EXPIRED},
      {"origination expired, sign", LBX_PURPOSE_SIGN, 1, -60000, LBX_ERROR_KEY_EXPIRED},
      {"origination expired, decrypt", LBX_PURPOSE_DECRYPT, 1, -60000, 0},
      {"usage expired, verify", LBX_PURPOSE_VERIFY, 2, -60000, LBX_ERROR_KEY_EXPIRED},
      {"usage expired, encrypt", LBX_PURPOSE_ENCRYPT, 2, -60000, 0},
      {"usage not expired, decrypt", LBX_PURPOSE_DECRYPT, 2, 60000, 0},
  };
  for (const date_case &c : cases) {
    // The cases share one operation, so the dates of the previous case must be switched off first.
    k().active_date_present = k().origination_expire_present = k().usage_expire_present = 0;
    // The negative offsets convert to unsigned and the sum wraps, which gives now - 60000 as
    // meant. A full minute keeps the time the test itself takes from changing a result.
    const uint64_t at = now + c.offset;
    if (c.which == 0) k().active_date_present = 1, k().active_date = at;
    if (c.which == 1) k().origination_expire_present = 1, k().origination_expire = at;
    if (c.which == 2) k().usage_expire_present = 1, k().usage_expire = at;
    op->algCtx.purpose = c.purpose;
    EXPECT_EQ(user_auth_begin(op, 0), c.result) << c.name;
    EXPECT_EQ(user_auth_begin(op, 1), 0) << c.name << ": a public-key operation is not checked";
  }
}

TEST_F(LbxChecks, KeyThatNeedsAuthenticationFailsWithoutAToken) {
  k().noAuthRequired = 0;
  k().userAuthType_present = 1;
  k().userAuthType = 1;
  k().userSecureIds[0] = 42;
  k().userSecureIdCount = 1;
  EXPECT_EQ(user_auth_begin(op, 0), 0) << "without a time-out the token is asked for at update";
  // Update and finish each ask for the token themselves; a passed begin does not stand in for it.
  // With a time-out set, the refusal moves forward to begin.
  EXPECT_EQ(user_auth_update(op, 0), LBX_ERROR_KEY_USER_NOT_AUTHENTICATED);
  EXPECT_EQ(user_auth_finish(op, 0), LBX_ERROR_KEY_USER_NOT_AUTHENTICATED);
  k().auth_timeout_present = 1;
  k().auth_timeout = 30000;
  EXPECT_EQ(user_auth_begin(op, 0), LBX_ERROR_KEY_USER_NOT_AUTHENTICATED);
  k().userSecureIdCount = 0;
  k().auth_timeout_present = 0;
  EXPECT_EQ(user_auth_update(op, 0), LBX_ERROR_KEY_USER_NOT_AUTHENTICATED) << "no secure id to match";
}

TEST_F(LbxChecks, KeyOfOneUserNeedsThatUserInTheBegin) {
  k().userId_present = 1;
  k().userId = 5;
  EXPECT_EQ(user_auth_begin(op, 0), LBX_ERROR_KEY_USER_NOT_AUTHENTICATED);
  op->algCtx.userId_present = 1;
  op->algCtx.userId = 5;
  EXPECT_EQ(user_auth_begin(op, 0), 0);
  // User 6 does not match the key's user 5, so this begin can pass only because allUsers lifts the
  // comparison.
  op->algCtx.userId = 6;
  k().allUsers = 1;
  EXPECT_EQ(user_auth_begin(op, 0), 0);
}

TEST_F(LbxChecks, SeventeenthTrackedKeyFindsNoCounter) {
  k().maxUsesPerBoot_present = 1;
  k().maxUsesPerBoot = 5;
  // Keys 100 to 115 take all sixteen places. Key 200 is then refused rather than used uncounted,
  // while key 100 still finds its own counter and has uses left.
  for (int i = 0; i < 16; ++i) {
    k().keyId = 100 + i;
    ASSERT_EQ(user_auth_begin(op, 0), 0) << i;
  }
  k().keyId = 200;
  EXPECT_EQ(user_auth_begin(op, 0), LBX_ERROR_TOO_MANY_OPERATIONS);
  k().keyId = 100;
  EXPECT_EQ(user_auth_begin(op, 0), 0) << "tracked keys stay usable";
}

}  // namespace
