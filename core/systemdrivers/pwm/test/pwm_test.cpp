// The PWM driver on the PWM block model, with a clock device behind its real
// interface: counts, the 16-bit period limit, ownership by generation, and
// the zubo calls' per-application handles.
#include <gtest/gtest.h>

#include "bam_env.h"
#include "board_pwm.h"
#include "dal.h"
#include "fake_clock.h"
#include "pwm.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

void run(const std::function<void(DalDeviceHandle *)> &body, bool clock = true) {
  bmt::run([&] {
    zubo_registry_init();
    pwm_reset_state();
    if (clock) fclk::install();
    zubo_pwm();
    DalDeviceHandle *h = nullptr;
    int rc = DalDev_AttachByName(PWM_DEVICE_NAME, &h);
    if (clock) {
      ASSERT_EQ(rc, 0);
    }
    body(h);
    if (h) DalDev_Detach(h);
    zubo_pwm_deinit();
    if (clock) fclk::uninstall();
  });
}

board_pwm_channel_state channel(uint32_t n) {
  board_pwm_channel_state s{};
  board_pwm_channel(n, &s);
  return s;
}

TEST(Pwm, ThousandHertzAtQuarterDutyProgramsItsCounts) {
  run([](DalDeviceHandle *h) {
    uint32_t id = 0;
    ASSERT_EQ(PWM_GetPWMId(h, 0, &id), PWM_OK);
    ASSERT_EQ(PWM_SetFrequency(h, id, 1000), PWM_OK);
    EXPECT_EQ(channel(0).period, 19199u);
    ASSERT_EQ(PWM_SetDutyCycle(h, id, 25), PWM_OK);
    EXPECT_EQ(channel(0).high, 4800u);
    EXPECT_EQ(channel(0).second, 0u);
    ASSERT_EQ(PWM_Enable(h, id, 1), PWM_OK);
    EXPECT_EQ(channel(0).enabled, 1);
    EXPECT_EQ(fclk::enabled("gcc_pwm0_xo512_clk"), 1);
    ASSERT_EQ(PWM_Enable(h, id, 0), PWM_OK);
    EXPECT_EQ(fclk::enabled("gcc_pwm0_xo512_clk"), 0);
    uint32_t hz = 0;
    EXPECT_EQ(PWM_GetClockFrequency(h, id, &hz), PWM_OK);
    EXPECT_EQ(hz, 19200000u);
  });
}

TEST(Pwm, FrequenciesWhosePeriodDoesNotFitSixteenBitsAreRefused) {
  run([](DalDeviceHandle *h) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(PWM_GetPWMId(h, 0, &a), PWM_OK);
    ASSERT_EQ(PWM_GetPWMId(h, 1, &b), PWM_OK);
    EXPECT_EQ(PWM_SetFrequency(h, a, 291), PWM_ERROR_LOCKED);
    EXPECT_EQ(PWM_SetFrequency(h, a, 292), PWM_ERROR_LOCKED);  // 65751 does not fit
    EXPECT_EQ(PWM_SetFrequency(h, a, 9600001), PWM_ERROR_LOCKED);
    EXPECT_EQ(channel(0).updates, 0u);
    ASSERT_EQ(PWM_SetFrequency(h, a, 293), PWM_OK);
    EXPECT_EQ(channel(0).period, 19200000u / 293 - 1);
    EXPECT_EQ(PWM_SetFrequency(h, a, 293), PWM_OK);
    EXPECT_EQ(PWM_SetFrequency(h, a, 1000), PWM_ERROR_LOCKED);
    ASSERT_EQ(PWM_SetFrequency(h, b, 9600000), PWM_OK);
    EXPECT_EQ(PWM_SetDutyCycle(h, b, 49), PWM_ERROR_LOCKED);  // high count 0
    EXPECT_EQ(PWM_SetDutyCycle(h, b, 100), PWM_ERROR_INVALID);
    EXPECT_EQ(PWM_SetDutyCycle(h, b, 0), PWM_ERROR_INVALID);
  });
}

TEST(Pwm, IdsBindAChannelUntilReleasedAndGoStaleAfter) {
  run([](DalDeviceHandle *h) {
    uint32_t first = 0, again = 7;
    ASSERT_EQ(PWM_GetPWMId(h, 0, &first), PWM_OK);
    EXPECT_EQ(PWM_GetPWMId(h, 0, &again), PWM_ERROR);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(PWM_GetPWMId(h, 2, &again), PWM_ERROR_RANGE);
    EXPECT_EQ(PWM_GetPWMId(h, 10, &again), PWM_ERROR_INVALID);
    ASSERT_EQ(PWM_ReleasePWMId(h, first), PWM_OK);
    uint32_t second = 0;
    ASSERT_EQ(PWM_GetPWMId(h, 0, &second), PWM_OK);
    EXPECT_NE(second, first);
    EXPECT_EQ(PWM_SetFrequency(h, first, 1000), PWM_ERROR_LOCKED);
    EXPECT_EQ(PWM_ReleasePWMId(h, first), PWM_ERROR);
    EXPECT_EQ(PWM_SetFrequency(h, second, 1000), PWM_OK);
  });
}

TEST(Pwm, WithoutAClockDriverTheDeviceDoesNotComeUp) {
  run([](DalDeviceHandle *h) { EXPECT_EQ(h, nullptr); }, false);
}

TEST(ZuboPwm, ForeignAndStaleHandlesAreRefusedAndTouchNothing) {
  run([](DalDeviceHandle *) {
    alignas(8) static uint8_t mem_a[256], mem_b[256];
    zbt::data_module a(mem_a, sizeof mem_a), b(mem_b, sizeof mem_b);
    auto *args_a = reinterpret_cast<zubo_request_args *>(mem_a + 128);
    auto *args_b = reinterpret_cast<zubo_request_args *>(mem_b + 128);
    uint32_t *out = reinterpret_cast<uint32_t *>(mem_a);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_PWM_GET_ID, 0, 1, {zbt::addr(out)}), 0);
    uint32_t h = *out;
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_PWM_SET_FREQ, h, 1000, {}), 0);
    EXPECT_EQ(channel(1).period, 19199u);
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_PWM_SET_DUTY, h, 50, {}), -2);
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_PWM_RELEASE, h, 0, {}), -2);
    EXPECT_EQ(channel(1).high, 0u);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_PWM_SET_DUTY, h, 50, {}), 0);
    EXPECT_EQ(channel(1).high, 9600u);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_PWM_SET_FREQ, h, 292, {}), -1);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_PWM_RELEASE, h, 0, {}), 0);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_PWM_SET_DUTY, h, 25, {}), -2);
    EXPECT_EQ(channel(1).high, 9600u);
    static uint32_t firmware_word;
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_PWM_GET_ID, 0, 1, {zbt::addr(&firmware_word)}), -2);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_PWM_GET_ID, 3, 1, {zbt::addr(out)}), -2);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_PWM_GET_ID, 1, 1, {zbt::addr(out)}), -1);  // no board data for PWM_1
    EXPECT_EQ(zbt::call(&a, args_a, 0x104B1, 0, 0, {}), -1);
  });
}

}  // namespace
