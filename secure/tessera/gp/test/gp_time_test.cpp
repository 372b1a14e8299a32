// GP time over a scripted normal-world clock and wait listener: the system
// time never goes back, and a wait ends by its time, a cancellation or a
// panic, never early.
#include <gtest/gtest.h>

#include <cstring>

#include "gp_internal.h"
#include "tessera_fake_kernel.h"

namespace {

// Listener 11 answers the UTC clock, 0x1100 a wait: the wait advances the
// fake uptime by what it was asked, or not at all when told to come back early.
struct normal_world {
  uint64_t uptime = 50000;
  uint32_t utc_seconds = 1000, utc_nanos = 0;
  uint32_t wait_result = 0;
  bool early = false;
  uint32_t last_wait = 0;
  static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts) {
    auto *n = reinterpret_cast<normal_world *>(static_cast<uintptr_t>(ctx));
    if (op >= 0xfffe) return 0;
    uint32_t listener;
    std::memcpy(&listener, args[0].b.ptr, 4);
    if (listener == 11) {
      uint32_t rsp[4] = {0, n->utc_seconds, n->utc_nanos, 0};
      std::memcpy(args[2].b.ptr, rsp, sizeof rsp);
      return 0;
    }
    if (listener != 0x1100) return 1;
    uint32_t req[2];
    std::memcpy(req, args[1].b.ptr, 8);
    n->last_wait = req[1];
    if (!n->early) n->uptime += req[1];
    uint32_t rsp[2] = {req[0], n->wait_result};
    std::memcpy(args[2].b.ptr, rsp, 8);
    return 0;
  }
};

class GpTime : public TesseraStarted {
protected:
  void SetUp() override {
    TesseraStarted::SetUp();
    fk.services[KORU_SVC_LISTENER] = Object{normal_world::invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&nw))};
    fk.svc = [this](int32_t nr, const uint32_t *) -> uint64_t { return nr == -1 ? nw.uptime : 0xFFFFFFFFu; };
    ASSERT_EQ(GPAppLib_init(), 0u);
  }
  void TearDown() override {
    GPAppLib_appShutdown();
    TesseraStarted::TearDown();
  }
  normal_world nw;
};

TEST_F(GpTime, SystemTimeKeepsGoingWhenTheNormalWorldsClockGoesBack) {
  nw.utc_nanos = 250000000;
  TEE_Time t{};
  TEE_GetSystemTime(&t);
  EXPECT_EQ(t.seconds, 1000u);
  EXPECT_EQ(t.millis, 250u);
  nw.utc_seconds -= 5;
  nw.uptime += 1500;
  TEE_Time ree{};
  TEE_GetREETime(&ree);
  EXPECT_EQ(ree.seconds, 995u) << "the normal world's value as it is";
  nw.uptime += 10;
  TEE_GetSystemTime(&t);
  EXPECT_EQ(t.seconds, 1001u);
  EXPECT_EQ(t.millis, 760u) << "the last value advanced by the uptime in between";
}

// A nanosecond field of a second or more is refused as a failed read: it
// would move the system time ahead for good.
TEST_F(GpTime, NanosecondsOfASecondOrMoreAreRefusedAndLeaveTheSystemTime) {
  nw.utc_nanos = 999999999;
  TEE_Time t{};
  TEE_GetSystemTime(&t);
  EXPECT_EQ(t.seconds, 1000u);
  EXPECT_EQ(t.millis, 999u);
  for (uint32_t nanos : {1000000000u, 4294967295u}) {
    nw.utc_nanos = nanos;
    TEE_Time ree{};
    EXPECT_TRUE(ends_application([&] { TEE_GetREETime(&ree); })) << nanos;
  }
  nw.utc_nanos = 0;
  nw.utc_seconds = 1001;
  EXPECT_FALSE(ends_application([&] { TEE_GetSystemTime(&t); })) << "the system time was moved past the clock";
  EXPECT_EQ(t.seconds, 1001u);
  EXPECT_EQ(t.millis, 0u) << "not moved ahead by the refused values";
}

TEST_F(GpTime, ASystemTimeThatNeverAdvancesPanics) {
  TEE_Time t{};
  TEE_GetSystemTime(&t);
  EXPECT_TRUE(ends_application([&] { TEE_GetSystemTime(&t); })) << "neither clock moved";
}

TEST_F(GpTime, AWaitWithoutAnOperationEndsByItsTimeOrPanics) {
  EXPECT_EQ(TEE_Wait(30), TEE_SUCCESS);
  EXPECT_EQ(nw.last_wait, 30u);
  nw.early = true;
  EXPECT_TRUE(ends_application([&] { TEE_Wait(30); })) << "came back before its time";
  EXPECT_TRUE(ends_application([&] { TEE_Wait(0xFFFFFFFFu); })) << "masked for ever: the listener path refuses";
}

TEST_F(GpTime, AWaitInAnOperationHonoursCancellationAndItsTimeout) {
  GPParams params{};
  gp_operation op = gp_operation_make(gp_operation_kind::invoke_step, 0, 9, 200, &params);
  op.masked = 0;
  gp_session sess{};
  sess.operation = &op;
  gp_state()->current = &sess;
  EXPECT_EQ(TEE_Wait(50), TEE_SUCCESS);
  EXPECT_EQ(TEE_Wait(500), TEE_ERROR_CANCEL) << "cut at the operation's time-out";
  EXPECT_EQ(nw.last_wait, 150u) << "only the time left was waited";
  EXPECT_EQ(TEE_Wait(1), TEE_ERROR_CANCEL) << "cancelled stays cancelled";
  op = gp_operation_make(gp_operation_kind::invoke_step, 0, 9, kGpNoTimeout, &params);
  op.masked = 0;
  nw.wait_result = TEE_ERROR_CANCEL;
  EXPECT_EQ(TEE_Wait(50), TEE_ERROR_CANCEL) << "the client cancelled";
  op = gp_operation_make(gp_operation_kind::invoke_step, 0, 9, 100, &params);
  nw.wait_result = 0;
  EXPECT_EQ(TEE_Wait(500), TEE_SUCCESS) << "masked: the time-out ends the wait without cancelling";
  gp_state()->current = nullptr;
}

}  // namespace
