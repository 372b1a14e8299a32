// Sessions with another trusted application and cancellation: the kernel's
// session opener is played by a fake that carries the call into this same
// library's opener object, as the kernel carries it into the target's.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "gp_internal.h"
#include "tessera_fake_kernel.h"

namespace {

// The target application's glue: command 1 multiplies a value and upper-cases
// a buffer in place; command 2 reports its cancellation state.
struct target_glue {
  uint32_t login_seen = 0;
  int closes = 0;
  static int32_t entry(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    if (op >= 0xfffe || op == 1 || op == 2 || op == 3) {
      if (op == 1) std::memset(args[0].b.ptr, 0, 4);
      return 0;
    }
    if (op != 0 || counts != 0x1156) return 2;
    uint32_t status[2] = {TEE_SUCCESS, TEE_ORIGIN_TRUSTED_APP};
    std::memcpy(args[6].b.ptr, status, 8);
    args[12].o = Object{session, 0};
    return 0;
  }
  static int32_t session(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    if (op == 0) g->closes += 1;
    if (op != 1) return 0;
    if (counts != 0x55) return 2;
    uint32_t head[3];
    std::memcpy(head, args[0].b.ptr, 12);
    uint32_t status[2] = {TEE_SUCCESS, TEE_ORIGIN_TRUSTED_APP};
    if (head[0] == 1) {
      uint32_t v[2];
      std::memcpy(v, args[1].b.ptr, 8);
      v[0] *= 10;
      std::memcpy(args[6].b.ptr, v, 8);
      auto *bytes = static_cast<uint8_t *>(args[7].b.ptr);
      for (uint32_t i = 0; i < args[7].b.size; ++i) bytes[i] = static_cast<uint8_t>(std::toupper(bytes[i]));
      args[7].b.size = 3;
    } else if (head[0] == 2) {
      uint32_t v[2] = {static_cast<uint32_t>(TEE_MaskCancellation()), static_cast<uint32_t>(TEE_MaskCancellation())};
      std::memcpy(args[6].b.ptr, v, 8);
    } else {
      status[0] = TEE_ERROR_NOT_SUPPORTED;
    }
    std::memcpy(args[5].b.ptr, status, 8);
    return 0;
  }
  static target_glue *g;
};
target_glue *target_glue::g = nullptr;

// The kernel's session opener: op 1 of the caller becomes the target's
// opener call, with the caller's identity as its credentials.
struct kernel_opener {
  int32_t forced = 0;
  static int32_t credentials(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts) {
    if (op != 1) return 0;
    std::memset(args[1].b.ptr, 0xC1, 16);
    args[1].b.size = 16;
    return 0;
  }
  static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    auto *k = reinterpret_cast<kernel_opener *>(static_cast<uintptr_t>(ctx));
    if (op >= 0xfffe) return 0;
    if (op != 1 || counts != 0x1456 || args[0].b.size != 16 || args[6].b.size != 24) return 2;
    if (k->forced) return k->forced;
    uint32_t head[4];
    std::memcpy(head, args[0].b.ptr, 16);
    uint32_t in0[6] = {head[0], head[1], 0, 0, head[2], head[3]};
    ObjectArg a[16];
    a[0].b = {in0, sizeof in0};
    for (int i = 0; i < 4; ++i) {
      a[1 + i] = args[2 + i];
      a[6 + i] = args[7 + i];
      a[10 + i].o = Object{nullptr, 0};
    }
    a[5] = args[6];
    a[14].o = Object{credentials, 0};
    a[15].o = Object{nullptr, 0};
    int32_t r = CGPSessionOpener_invoke(0, 0, a, ObjectCounts_pack(5, 5, 5, 1));
    for (int i = 0; i < 4; ++i) args[7 + i].b.size = a[6 + i].b.size;
    args[15].o = a[15].o;
    return r;
  }
  Object obj() { return Object{invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))}; }
};

class GpTaSession : public TesseraStarted {
protected:
  void SetUp() override {
    TesseraStarted::SetUp();
    target_glue::g = &glue;
    fk.services[KORU_SVC_GP_OPENER] = opener.obj();
    tessera_record()->props->ta_multiSession = 1;
    tessera_record()->app = Object{target_glue::entry, 0};
    ASSERT_EQ(GPAppLib_init(), 0u);
    GPAppLib_appInit();
  }
  void TearDown() override {
    GPAppLib_appShutdown();
    TesseraStarted::TearDown();
  }
  target_glue glue;
  kernel_opener opener;
  TEE_UUID dest{1, 2, 3, {4}};
};

TEST_F(GpTaSession, ASessionOpensInvokesAndClosesThroughTheKernelsOpener) {
  TEE_TASessionHandle s = nullptr;
  uint32_t origin = 0;
  ASSERT_EQ(TEE_OpenTASession(&dest, kGpNoTimeout, 0, nullptr, &s, &origin), TEE_SUCCESS);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(origin, TEE_ORIGIN_TRUSTED_APP);
  EXPECT_EQ(gp_state()->open_sessions, 1u);
  char text[8] = "abcdefg";
  TEE_Param p[4] = {};
  p[0].value = {4, 5};
  p[1].memref = {text, 7};
  const uint32_t types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, TEE_PARAM_TYPE_MEMREF_INOUT, 0, 0);
  EXPECT_EQ(TEE_InvokeTACommand(s, kGpNoTimeout, 1, types, p, &origin), TEE_SUCCESS);
  EXPECT_EQ(p[0].value.a, 40u);
  EXPECT_EQ(p[0].value.b, 5u);
  EXPECT_STREQ(text, "ABCDEFG");
  EXPECT_EQ(p[1].memref.size, 3u) << "the size the target produced";
  EXPECT_EQ(TEE_InvokeTACommand(s, kGpNoTimeout, 9, 0, nullptr, &origin), TEE_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(origin, TEE_ORIGIN_TRUSTED_APP);
  TEE_CloseTASession(s);
  EXPECT_EQ(glue.closes, 1);
  EXPECT_EQ(gp_state()->open_sessions, 0u) << "the last reference ended the session";
}

TEST_F(GpTaSession, ACommandOnAClosedSessionNeverReachesTheApplication) {
  TEE_TASessionHandle s = nullptr;
  uint32_t origin = 0;
  ASSERT_EQ(TEE_OpenTASession(&dest, kGpNoTimeout, 0, nullptr, &s, &origin), TEE_SUCCESS);
  Object session = *reinterpret_cast<Object *>(s);  // the handle starts with the session object
  EXPECT_EQ(Object_invoke(session, 0, nullptr, 0), 0);
  EXPECT_EQ(TEE_InvokeTACommand(s, kGpNoTimeout, 9, 0, nullptr, &origin), TEE_ERROR_BAD_STATE);
  EXPECT_EQ(origin, TEE_ORIGIN_TEE);
  EXPECT_EQ(Object_invoke(session, 0, nullptr, 0), 10) << "closed once only";
  TEE_CloseTASession(s);
  EXPECT_EQ(glue.closes, 1);
  EXPECT_EQ(gp_state()->open_sessions, 0u);
}

TEST_F(GpTaSession, OpenerFailuresMapToTheirResultsAndOthersPanic) {
  TEE_TASessionHandle s = nullptr;
  uint32_t origin = 0;
  opener.forced = -99;
  EXPECT_EQ(TEE_OpenTASession(&dest, 0, 0, nullptr, &s, &origin), TEE_ERROR_BUSY);
  EXPECT_EQ(s, nullptr);
  opener.forced = -90;
  EXPECT_EQ(TEE_OpenTASession(&dest, 0, 0, nullptr, &s, &origin), TEE_ERROR_TARGET_DEAD);
  EXPECT_EQ(origin, TEE_ORIGIN_TEE);
  opener.forced = 5;
  EXPECT_TRUE(ends_application([&] { TEE_OpenTASession(&dest, 0, 0, nullptr, &s, &origin); }));
  EXPECT_TRUE(ends_application([&] { TEE_OpenTASession(nullptr, 0, 0, nullptr, &s, &origin); }));
  EXPECT_TRUE(ends_application([&] { TEE_OpenTASession(&dest, 0, 4, nullptr, &s, &origin); }));
  EXPECT_TRUE(ends_application([&] { TEE_InvokeTACommand(nullptr, 0, 1, 0, nullptr, &origin); }));
  fk.services.erase(KORU_SVC_GP_OPENER);
  ObjectList_clear(&tessera_record()->singletons);
  EXPECT_EQ(TEE_OpenTASession(&dest, 0, 0, nullptr, &s, &origin), TEE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(gp_state()->open_sessions, 0u);
}

TEST_F(GpTaSession, MaskingAndTimeoutDecideTheCancellationFlag) {
  uint64_t now = 10000;
  fk.svc = [&](int32_t nr, const uint32_t *) -> uint64_t { return nr == -1 ? now : 0xFFFFFFFFu; };
  TEE_TASessionHandle s = nullptr;
  ASSERT_EQ(TEE_OpenTASession(&dest, kGpNoTimeout, 0, nullptr, &s, nullptr), TEE_SUCCESS);
  TEE_Param p[4] = {};
  EXPECT_EQ(TEE_InvokeTACommand(s, kGpNoTimeout, 2, TEE_PARAM_TYPE_VALUE_OUTPUT, p, nullptr), TEE_SUCCESS);
  EXPECT_EQ(p[0].value.a, 1u) << "an operation starts masked";
  EXPECT_EQ(p[0].value.b, 1u);
  TEE_CloseTASession(s);

  GPParams params{};
  gp_operation op = gp_operation_make(gp_operation_kind::invoke_step, 0, 0, 200, &params);
  gp_session sess{};
  sess.operation = &op;
  gp_state()->current = &sess;
  EXPECT_EQ(TEE_UnmaskCancellation(), 1);
  EXPECT_EQ(TEE_GetCancellationFlag(), 0);
  now += 199;
  EXPECT_EQ(TEE_GetCancellationFlag(), 0) << "one millisecond early";
  now += 51;
  EXPECT_EQ(TEE_GetCancellationFlag(), 1) << "the time-out elapsed with no request";
  EXPECT_EQ(TEE_MaskCancellation(), 0);
  EXPECT_EQ(TEE_MaskCancellation(), 1);
  EXPECT_EQ(TEE_GetCancellationFlag(), 0) << "masked";
  gp_state()->current = nullptr;
  EXPECT_EQ(TEE_MaskCancellation(), 1) << "no operation runs";
}

TEST_F(GpTaSession, TheWaitListenerMustEchoTheId) {
  struct listener {
    uint32_t echo_delta = 0, result = 0;
    static int32_t invoke(uint32_t ctx, uint32_t op, ObjectArg *args, ObjectCounts) {
      auto *l = reinterpret_cast<listener *>(static_cast<uintptr_t>(ctx));
      if (op >= 0xfffe) return 0;
      uint32_t id;
      std::memcpy(&id, args[1].b.ptr, 4);
      uint32_t rsp[2] = {id + l->echo_delta, l->result};
      std::memcpy(args[2].b.ptr, rsp, 8);
      return 0;
    }
  } l;
  fk.services[KORU_SVC_LISTENER] = Object{listener::invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&l))};
  l.result = TEE_ERROR_CANCEL;
  EXPECT_EQ(GPTime_legacyWait(0, 7), TEE_ERROR_CANCEL);
  l.echo_delta = 1;
  EXPECT_EQ(GPTime_legacyWait(0, 7), TEE_ERROR_GENERIC) << "another id's answer is no cancellation";
  EXPECT_EQ(GPTime_legacyWait(0xFFFFFFFFu, 0xFFFFFFFFu), TEE_ERROR_GENERIC) << "masked for ever";
  GPParams params{};
  gp_operation op = gp_operation_make(gp_operation_kind::invoke_step, 0, 7, kGpNoTimeout, &params);
  EXPECT_FALSE(GPOperation_isCancelled(&op, 1));
  l.echo_delta = 0;
  EXPECT_TRUE(GPOperation_isCancelled(&op, 1)) << "no IWait: the listener says";
  fk.services.erase(KORU_SVC_LISTENER);
}

}  // namespace
