// The OS utilities: the clock, one-shot timers, and the exchanges over a
// system and a PSM family that answer through their callbacks.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "lwm2m_agent_env.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_os.h"
#include "tx_api.h"

namespace {

TEST(Lwm2mOs, TheClockCountsFromTheRtcAndMillisecondsRoundDown) {
  lat::boot([] {
    EXPECT_EQ(ostra_lwm2m_utils_ms_to_s(999), 0u);
    EXPECT_EQ(ostra_lwm2m_utils_ms_to_s(1999), 1u);
    lat::set_clock(1800000000u);
    uint64_t t = 0;
    ASSERT_EQ(ostra_lwm2m_utils_get_time_ms(&t), 0);
    // The clock is set in seconds and read in milliseconds. The ten seconds of room above it allow
    // for time that passes between the two calls.
    EXPECT_GE(t, 1800000000000ull);
    EXPECT_LT(t, 1800000010000ull);
    EXPECT_EQ(ostra_lwm2m_utils_get_time_ms(nullptr), -2);
    uint64_t e = 0;
    ASSERT_EQ(ostra_lwm2m_utils_get_elapsed_ms(t - 5000, &e), 0);
    EXPECT_GE(e, 5000u);
  });
}

// File scope, because the timer callback is a lambda turned into a plain function pointer and so
// cannot capture anything.
TX_SEMAPHORE g_fired;
std::atomic<uint32_t> g_fired_arg;

TEST(Lwm2mOs, AOneShotTimerFiresOnceAndAnExpiredOneIsStillDeleted) {
  lat::boot([] {
    tx_semaphore_create(&g_fired, const_cast<CHAR *>("fired"), 0);
    nimb_hw_timer_t t = nullptr;
    ASSERT_EQ(ostra_lwm2m_utils_tmr_start(
                  &t, 20,
                  [](nimb_hw_timer_t, uint32_t arg) {
                    g_fired_arg = arg;
                    tx_semaphore_put(&g_fired);
                  },
                  77),
              0);
    ASSERT_EQ(tx_semaphore_get(&g_fired, 2000), static_cast<UINT>(TX_SUCCESS));
    EXPECT_EQ(g_fired_arg.load(), 77u);
    // A second expiry would put the semaphore again and end this wait with success.
    EXPECT_NE(tx_semaphore_get(&g_fired, 50), static_cast<UINT>(TX_SUCCESS)) << "one shot";
    EXPECT_EQ(ostra_lwm2m_utils_tmr_stop(t), 0);
    tx_semaphore_delete(&g_fired);
  });
}

// A PSM family that answers every request through its callback, as the
// family's thread would; it counts its opens, closes and requests.
struct fake_family {
  lwm2m_family_cb cb;
  void *user;
  int opens, closes, requests;
  uint8_t set_response;
  uint8_t mode, persistent;
} g_f;

// Keeps the callback and its user pointer for the later requests, so each of them relies on an
// init having come first. 1 means accepted, 0 refused.
int32_t f_init(uint32_t *h, lwm2m_family_cb cb, void *user) {
  g_f.cb = cb;
  g_f.user = user;
  g_f.opens++;
  *h = 0x51;
  return 1;
}
int32_t f_deinit(uint32_t) {
  g_f.closes++;
  return 1;
}
// The answer arrives through the callback before this function has returned. The requester must
// therefore have its wait prepared before it sends the request, or the answer would be lost.
int32_t f_get_enabled(uint32_t h) {
  g_f.requests++;
  uint8_t answer[2] = {0, 1};
  g_f.cb(h, 1, sizeof answer, answer, g_f.user);
  return 1;
}
int32_t f_set_enabled(uint32_t h, uint8_t) {
  g_f.requests++;
  uint8_t answer[2] = {0, g_f.set_response};
  g_f.cb(h, 2, sizeof answer, answer, g_f.user);
  return 1;
}
int32_t f_get_timer(uint32_t h) {
  g_f.requests++;
  // Low byte first: 0x10 + 0x0E * 256 = 16 + 3584 = 3600.
  uint8_t answer[8] = {0, 0, 0, 0, 0x10, 0x0E, 0, 0};  // 3600 at the fifth byte
  g_f.cb(h, 3, sizeof answer, answer, g_f.user);
  return 1;
}
int32_t f_refuse(uint32_t, uint32_t) { return 0; }
int32_t f_refuse1(uint32_t) { return 0; }
const lwm2m_psm_family_ops kPsm = {f_init, f_deinit, f_get_enabled, f_set_enabled, f_get_timer, f_refuse, f_refuse1,
                                   f_refuse};

int32_t s_get_mode(uint32_t h) {
  g_f.requests++;
  uint8_t answer[3] = {0, g_f.mode, g_f.persistent};
  g_f.cb(h, LWM2M_SYS_EV_GET_MODE, sizeof answer, answer, g_f.user);
  return 1;
}
// Sends two events in a fixed order: first that the request was accepted, then that the mode
// changed. The new mode is stored between them, so a get made after the change reads it back.
int32_t s_set_mode(uint32_t h, uint8_t mode, uint8_t persistent) {
  g_f.requests++;
  uint8_t accepted[2] = {0, 1};
  g_f.cb(h, LWM2M_SYS_EV_SET_MODE, sizeof accepted, accepted, g_f.user);
  g_f.mode = mode;
  g_f.persistent = persistent;
  uint8_t changed[2] = {mode, persistent};
  g_f.cb(h, LWM2M_SYS_EV_MODE_CHANGED, sizeof changed, changed, g_f.user);
  return 1;
}
int32_t s_pon(uint32_t, uint32_t *reason) {
  *reason = LWM2M_PON_REASON_RTC | 0x10;
  return 1;
}
const lwm2m_sys_family_ops kSys = {f_init, f_deinit, s_get_mode, s_set_mode, s_pon};

TEST(Lwm2mOs, APsmReadOnAClosedFamilyOpensItWaitsAndClosesItAgain) {
  lat::boot([] {
    memset(&g_f, 0, sizeof g_f);
    EXPECT_EQ(ostra_lwm2m_utils_psm_set_psm_enabled(1), -1) << "no family yet";
    ostra_lwm2m_utils_psm_family_set(&kPsm);
    lat::on_task("KRV", [] {
      uint8_t enabled = 0;
      ASSERT_EQ(ostra_lwm2m_utils_psm_get_psm_enabled(&enabled), 0);
      EXPECT_EQ(enabled, 1);
      EXPECT_EQ(g_f.opens, 1);
      EXPECT_EQ(g_f.closes, 1);
      EXPECT_EQ(ostra_lwm2m_utils_psm_is_init(), 0);
      uint32_t timer = 0;
      ASSERT_EQ(ostra_lwm2m_utils_psm_get_active_timer(&timer), 0);
      EXPECT_EQ(timer, 3600u);
      // An answer of 255 turns the set into -2 although the request itself was accepted; the next
      // line puts the good answer back.
      g_f.set_response = 255;
      EXPECT_EQ(ostra_lwm2m_utils_psm_set_psm_enabled(0), -2);
      g_f.set_response = 1;
      ASSERT_EQ(ostra_lwm2m_utils_psm_init(), 0);
      // The exchanges before this each opened the family for themselves, so the count is compared
      // with its value now and not with a fixed number.
      int opens = g_f.opens;
      EXPECT_EQ(ostra_lwm2m_utils_psm_set_psm_enabled(0), 0);
      EXPECT_EQ(g_f.opens, opens) << "an open family is used as it is";
      EXPECT_EQ(ostra_lwm2m_utils_psm_deinit(), 0);
    });
    // Takes the family away again, so a later test starts without one, as the first check above
    // expects.
    ostra_lwm2m_utils_psm_family_set(nullptr);
  });
}

TEST(Lwm2mOs, SettingTheCurrentOperatingModeSendsNoSetRequest) {
  lat::boot([] {
    memset(&g_f, 0, sizeof g_f);
    g_f.mode = 1;
    ostra_lwm2m_utils_sys_family_set(&kSys);
    lat::on_task("KRV", [] {
      ASSERT_EQ(ostra_lwm2m_utils_sys_init(), 0);
      // Mode 1 with persistent 0 is the word 0x0001, which is what the family already reports, so
      // the exchange ends after the get.
      ASSERT_EQ(ostra_lwm2m_utils_sys_set_operating_mode(0, 1), 0);
      EXPECT_EQ(g_f.requests, 1) << "only the get";
      // The high byte is the persistent flag and the low byte the mode, so 0x0104 is mode 4 kept
      // persistently. It differs from the current mode, so a get and a set follow: 1 + 2 = 3
      // requests.
      ASSERT_EQ(ostra_lwm2m_utils_sys_set_operating_mode(0, 0x0104), 0);
      EXPECT_EQ(g_f.requests, 3);
      EXPECT_EQ(g_f.mode, 4);
      EXPECT_EQ(g_f.persistent, 1);
      uint16_t mode = 0;
      ASSERT_EQ(ostra_lwm2m_utils_sys_get_operating_mode(0, &mode), 0);
      EXPECT_EQ(mode, 0x0104);
      uint8_t rtc = 0;
      ASSERT_EQ(ostra_lwm2m_utils_get_pon_reason_rtc(&rtc), 0);
      EXPECT_EQ(rtc, 1);
      EXPECT_EQ(ostra_lwm2m_utils_sys_deinit(), 0);
      EXPECT_EQ(ostra_lwm2m_utils_get_pon_reason_rtc(&rtc), -2);
    });
    ostra_lwm2m_utils_sys_family_set(nullptr);
  });
}

}  // namespace
