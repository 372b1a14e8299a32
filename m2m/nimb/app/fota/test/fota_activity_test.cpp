// The update's activity output on the board's pin controller: the pin is
// reserved and made an output once, and changes level only when more than
// 1000 counts of the free-running counter have passed since its last change.
#include <gtest/gtest.h>

#include <functional>

#include "board_tlmm.h"
#include "nimb_fota.h"
#include "sysdrv_test_env.h"
#include "tlmm.h"

namespace {

uint64_t g_now;
uint32_t counter(uint64_t *out) {
  *out = g_now;
  return 0;
}

// pin 0 keeps the output's own GPIO 76; without a counter the routine reads
// the nimb timer's.
void with_output(uint32_t pin, bool with_counter, const std::function<void()> &body) {
  sdt::with_device(DALDEVICEID_TLMM, [&](DalDeviceHandle *) {
    zubo_tlmm_init();
    fota_activity_reset();
    fota_update_env env{};
    if (with_counter) env.time_now = counter;
    env.activity_pin = pin;
    fota_update_env_set(&env);
    body();
    fota_update_env_set(nullptr);
    fota_activity_reset();
    zubo_tlmm_deinit();
  });
}

TEST(FotaActivity, ThePinChangesOnlyAfterMoreThan1000CountsLevelOneFirst) {
  with_output(12, true, [] {
    g_now = 100000;
    fota_activity_tick();  // before the init nothing is reserved or driven
    zubo_TLMM_Config probe{12, 0, 1, 0, 0};
    g_now = 5000;
    fota_activity_init();
    uint32_t id = 0;
    EXPECT_EQ(zubo_TLMM_GetGpioId(&probe, &id), ZUBO_TLMM_ERR_PARAM);  // held by the output
    EXPECT_EQ(board_tlmm_pin_config(12) & BOARD_TLMM_CFG_OE, BOARD_TLMM_CFG_OE);
    EXPECT_EQ(board_tlmm_pin_output(12), 0);
    struct step {
      uint64_t at;
      int level;
    } steps[] = {{5999, 0}, {6000, 0}, {6001, 1}, {7001, 1}, {7002, 0}, {7500, 0}, {9000, 1}, {20000, 0}};
    for (const step &s : steps) {
      g_now = s.at;
      fota_activity_tick();
      EXPECT_EQ(board_tlmm_pin_output(12), s.level) << s.at;
    }
    // Once: a second init neither reserves again nor restarts the count.
    fota_activity_init();
    g_now = 21000;
    fota_activity_tick();
    EXPECT_EQ(board_tlmm_pin_output(12), 0);
    g_now = 21001;
    fota_activity_tick();
    EXPECT_EQ(board_tlmm_pin_output(12), 1);
  });
}

TEST(FotaActivity, WithoutACounterOfItsOwnTheNimbTimersCountsAndWithoutAPinNothingIsDriven) {
  // The nimb timer's count (the time services') drives the output: the
  // pin is held by it.
  with_output(12, false, [] {
    fota_activity_init();
    fota_activity_tick();
    zubo_TLMM_Config probe{12, 0, 1, 0, 0};
    uint32_t id = 0;
    EXPECT_EQ(zubo_TLMM_GetGpioId(&probe, &id), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(board_tlmm_pin_output(12), 0);
  });
  // GPIO 76 lies past this chip's pins: refused, and nothing is driven.
  with_output(0, true, [] {
    g_now = 0;
    fota_activity_init();
    g_now = 5000;
    fota_activity_tick();
    zubo_TLMM_Config c76{76, 0, 1, 0, 0};
    uint32_t id = 0;
    EXPECT_EQ(zubo_TLMM_GetGpioId(&c76, &id), ZUBO_TLMM_ERR_PARAM);
    EXPECT_EQ(board_tlmm_pin_output(76), 0);
  });
}

}  // namespace
