// The hardware-backed timer: period rounding, the states a stop and a
// change meet, expiries delivered through the timer service, and its
// count from the time services.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "nimb_os.h"
#include "nimb_os_env.h"
#include "time_genoff.h"
#include "tx_api.h"

namespace {

struct expiry_log {
  TX_SEMAPHORE fired{};
  uint32_t count = 0;
  uint32_t last_argument = 0;
};
expiry_log g_log;

void on_expiry(nimb_hw_timer_t, uint32_t argument) {
  g_log.count++;
  g_log.last_argument = argument;
  tx_semaphore_put(&g_log.fired);
}
void other_callback(nimb_hw_timer_t, uint32_t) {}

uint32_t fn(nimb_hw_timer_cb f) { return reinterpret_cast<uint32_t>(f); }

nimb_hw_timer_t make(uint32_t command, uint32_t period, uint32_t periodic, uint32_t *result = nullptr) {
  nimb_os_attr_t attr = nullptr;
  EXPECT_EQ(nimb_os_hwTmr_setAttrItem(&attr, 5, 0u, 4u, 5u, command, 9u, 0u, fn(on_expiry), 77u, period, periodic),
            0u);
  nimb_hw_timer_t t = nullptr;
  uint32_t r = nimb_os_hwTmr_init(&t, &attr);
  if (result) *result = r;
  EXPECT_EQ(attr, nullptr);  // the attribute goes in every case past the checks
  return t;
}

TEST(NimbHwTimer, PeriodsAreRoundedUpTo100UsAndTicksCutToWholeMilliseconds) {
  nimbt::boot([] {
    struct row {
      uint32_t command, value, us;
    } rows[] = {{8, 50, 100}, {8, 150, 150}, {6, 3, 30000}, {6, 1, 10000}};
    for (const row &r : rows) {
      nimb_hw_timer_t t = make(r.command, r.value, 0);
      ASSERT_NE(t, nullptr);
      uint32_t us = 0;
      EXPECT_EQ(nimb_os_hwTmr_getItem(t, 8, &us), 0u);
      EXPECT_EQ(us, r.us) << "command " << r.command << " value " << r.value;
      nimb_os_hwTmr_deinit(t);
    }
    nimb_os_attr_t attr = nullptr;
    EXPECT_EQ(nimb_os_hwTmr_setAttrItem(&attr, 2, 0u, 6u, 0u, 0u), 23u);
    EXPECT_EQ(nimb_os_hwTmr_setAttrItem(&attr, 1, 7u, 1u), 14u);
    nimb_hw_timer_t t = nullptr;
    EXPECT_EQ(nimb_os_hwTmr_init(&t, &attr), 23u);  // no period given
    EXPECT_EQ(nimb_os_hwTmr_setAttrItem(&attr, 1, 1u, 0u), 0u);
    EXPECT_EQ(nimb_os_hwTmr_start(nullptr), 2u);
  });
}

TEST(NimbHwTimer, StopsAndChangesAreRefusedInTheStatesThatForbidThem) {
  nimbt::boot([] {
    nimb_hw_timer_t t = make(8, 1000000, 1);
    EXPECT_EQ(nimb_os_hwTmr_stop(t), 27u);
    ASSERT_EQ(nimb_os_hwTmr_start(t), 0u);
    EXPECT_EQ(nimb_os_hwTmr_setItem(t, 4, fn(other_callback)), 10u);
    uint32_t cb = 0, state = 0;
    nimb_os_hwTmr_getItem(t, 4, &cb);
    EXPECT_EQ(cb, fn(on_expiry));
    EXPECT_EQ(nimb_os_hwTmr_setItem(t, 8, 500), 12u);
    EXPECT_EQ(nimb_os_hwTmr_setItem(t, 9, 0), 9u);
    EXPECT_EQ(nimb_os_hwTmr_stop(t), 0u);
    nimb_os_hwTmr_getItem(t, 11, &state);
    EXPECT_EQ(state, NIMB_HW_TMR_STATE_STOPPED);
    EXPECT_EQ(nimb_os_hwTmr_stop(t), 28u);
    EXPECT_EQ(nimb_os_hwTmr_setItem(t, 4, fn(other_callback)), 0u);
    EXPECT_EQ(nimb_os_hwTmr_deinit(t), 0u);
    EXPECT_EQ(nimb_os_hwTmr_start(t), 14u);
  });
}

TEST(NimbHwTimer, PeriodicTimerFiresAgainAndOneShotEndsExpired) {
  nimbt::boot([] {
    g_log = expiry_log{};
    tx_semaphore_create(&g_log.fired, kt::name("fired"), 0);
    nimb_hw_timer_t periodic = make(8, 20000, 1);
    ASSERT_EQ(nimb_os_hwTmr_start(periodic), 0u);
    for (int i = 0; i < 3; i++) ASSERT_EQ(tx_semaphore_get(&g_log.fired, 6000), TX_SUCCESS) << i;
    EXPECT_EQ(g_log.last_argument, 77u);
    uint32_t state = 0;
    nimb_os_hwTmr_getItem(periodic, 11, &state);
    EXPECT_EQ(state, NIMB_HW_TMR_STATE_RUNNING);
    nimb_os_hwTmr_deinit(periodic);

    nimb_hw_timer_t once = make(8, 20000, 0);
    const uint32_t before = g_log.count;
    ASSERT_EQ(nimb_os_hwTmr_start(once), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_log.fired, 6000), TX_SUCCESS);
    nimb_os_hwTmr_getItem(once, 11, &state);
    EXPECT_EQ(state, NIMB_HW_TMR_STATE_STOPPED);
    EXPECT_EQ(tx_semaphore_get(&g_log.fired, 20), TX_NO_INSTANCE);  // no second expiry
    EXPECT_EQ(g_log.count, before + 1);
    EXPECT_EQ(nimb_os_hwTmr_stop(once), 28u);
    nimb_os_hwTmr_deinit(once);
  });
}

// The count is the time services' time of day in milliseconds; without a
// place for it nothing is read.
TEST(NimbHwTimer, TheCountIsTheTimeOfDayInMilliseconds) {
  nimbt::boot([] {
    constexpr int64_t kOffset = 1482000000000;  // late 2026, counted from 1980-01-06
    time_genoff_get_base(1)->initialised = 1;
    time_genoff_remote_set(1, kOffset);
    uint64_t now = 0;
    ASSERT_EQ(nimb_os_hwTmr_getTime(&now), 0u);
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time_get_ms_native()), 1000.0);
    EXPECT_GE(now, static_cast<uint64_t>(kOffset));
    EXPECT_EQ(nimb_os_hwTmr_getTime(nullptr), NIMB_HW_TMR_NULL);
    time_genoff_reset_state();
  });
}

}  // namespace
