// The battery and charger on the board's charger model and voltage ADC:
// the level from the battery voltage (with the charger's drop while VBUS
// is there), the charge state from its register, and the kernel calls; and
// the VBUS detection on the same charger and PMIC GPIO.
#include <gtest/gtest.h>

#include <vector>

#include "nexo_idl.h"
#include "adc.h"
#include "batt.h"
#include "board_sensors.h"
#include "board_yub.h"
#include "bam.h"
#include "bam_internal.h"
#include "buses.h"
#include "fake_clock.h"
#include "i2c.h"
#include "i2c_internal.h"
#include "ibusos.h"
#include "pm.h"
#include "pm_env.h"
#include "nexo_client.h"
#include "pmapp_vbus.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_BATT_ID_BASE, ZUBO_BATT_ID_COUNT, zubo_BATT_Handler, nullptr},
};

// The PMIC tests' boot (timers, the PMIC and its ADC) with the BAM and the
// serial buses started as the start-up table starts them.
void run(const std::function<void()> &body) {
  pmt::run([&] {
    adc_reset_state();
    fclk::stand_in();
    bam_drv_reset_state();
    bam_drv_init();
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    i2c_drv_reset_state();
    IBUSOS_ResetState();
    fclk::install();
    buses_init();
    batt_reset_state();
    pmapp_vbus_reset_state();
    body();
    buses_deinit();
    fclk::uninstall();
    bam_drv_deinit();
    fclk::leave();
  });
}

void set_vbatt(int64_t mv) { ASSERT_EQ(board_vadc_set_input((uint32_t)board_vadc_amux_of("vbatt"), mv * 1000), 0); }

TEST(Battery, LevelFollowsTheBatteryVoltage) {
  struct {
    int64_t mv;
    bool vbus;
    uint8_t level;
  } cases[] = {{3100, false, 0}, {3200, false, 0}, {3650, false, 45}, {4199, false, 99}, {4300, false, 100},
               {4200, true, 70}};
  for (const auto &c : cases) {
    run([&] {
      board_vbus_set(c.vbus);
      set_vbatt(c.mv);
      uint8_t level = 0xEE;
      EXPECT_EQ(batt_level_get(&level), BATT_OK) << c.mv;
      EXPECT_EQ(level, c.level) << c.mv << (c.vbus ? " with VBUS" : "");
    });
  }
}

TEST(Battery, ChargerRegistersGiveTheStates) {
  run([] {
    struct {
      uint8_t reg, value;
      int (*query)(uint8_t *);
      uint8_t want;
    } cases[] = {
        {0x39, 0x14, batt_charge_state_get, 3}, {0x39, 0x04, batt_charge_state_get, 1},
        {0x39, 0x40, batt_charge_state_get, 0}, {0x38, 0x11, batt_status_a_get, 0},
        {0x38, 0x44, batt_status_a_get, 1},     {0x38, 0x05, batt_status_a_get, 2},
        {0x3D, 0x04, batt_status_c_get, 1},     {0x3D, 0x01, batt_status_c_get, 0},
    };
    uint8_t first = 0;
    ASSERT_EQ(batt_status_b_get(&first), BATT_OK) << "the charger is configured at the first query";
    EXPECT_EQ(board_charger_get(0x30) & 0x80, 0x80);
    EXPECT_EQ(board_charger_get(0x06) & 0x03, 0x03);
    EXPECT_EQ(board_charger_get(0x09) & 0x20, 0x20);
    for (const auto &c : cases) {
      board_charger_set(c.reg, c.value);
      uint8_t v = 0xEE;
      EXPECT_EQ(c.query(&v), BATT_OK) << std::hex << (int)c.reg << "=" << (int)c.value;
      EXPECT_EQ(v, c.want) << std::hex << (int)c.reg << "=" << (int)c.value;
    }
    EXPECT_EQ(batt_level_get(nullptr), BATT_ERR_NULL);
  });
}

TEST(Battery, AnUnusableBatteryAnswersNotAvailable) {
  run([] {
    board_charger_set(0x39, 0x10);  // the charger says so at the first query
    uint8_t v = 0xEE;
    EXPECT_EQ(batt_charge_state_get(&v), BATT_ERR_NOT_AVAILABLE);
    EXPECT_EQ(v, 0xEE);
  });
}

struct app_memory {
  zubo_request_args args;
  uint8_t out;
};

TEST(ZuboBatt, AnApplicationReadsTheLevelAndBadPointersAreRefused) {
  run([] {
    set_vbatt(3650);
    static app_memory mem;
    zbt::data_module app(&mem, sizeof mem);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_BATT_LEVEL, zbt::addr(&mem.out), 0, {}), 0);
    EXPECT_EQ(mem.out, 45);
    uint8_t firmware = 0;
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_BATT_LEVEL, zbt::addr(&firmware), 0, {}), ZUBO_BATT_ERR_PARAM);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_BATT_LEVEL, 0, 0, {}), ZUBO_BATT_ERR_PARAM);
    mem.out = 0x5A;
    zbt::enter(&app);
    EXPECT_EQ(zubo_BATT_Handler(0x10460, zbt::addr(&mem.out), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    zbt::leave();
    EXPECT_EQ(mem.out, 0x5A) << "an id outside the family touches nothing";
  });
}

std::vector<uint32_t> g_vbus;
void on_vbus(uint32_t v) { g_vbus.push_back(v); }

// Waits on the virtual clock, in steps, for the callback's count to reach n.
bool wait_calls(size_t n) {
  for (int i = 0; i < 500 && g_vbus.size() < n; i++) pmt::sleep_ms(10);
  return g_vbus.size() >= n;
}

TEST(Vbus, EachChangeCallsTheUsbCallbackAndNothingIsSentWithoutTheModemsService) {
  struct {
    bool charger;
  } cases[] = {{true}, {false}};
  for (const auto &c : cases) {
    g_vbus.clear();
    board_charger_present(c.charger);
    run([&] {
      // No transport to the modem: its notifier cannot be made (120), and
      // the detection works all the same.
      ASSERT_EQ(nexo_client_fw_init(), 0);
      ASSERT_EQ(pmapp_usb_vbus_register(on_vbus), 120) << c.charger;
      ASSERT_EQ(g_vbus, std::vector<uint32_t>{0}) << "the state at registration";
      board_vbus_set(1);
      ASSERT_TRUE(wait_calls(2)) << c.charger;
      board_vbus_set(0);
      ASSERT_TRUE(wait_calls(3)) << c.charger;
      EXPECT_EQ(g_vbus, (std::vector<uint32_t>{0, 1, 0})) << c.charger;
      uint8_t d = 0;
      board_charger_set(0x3E, 0x01);
      pmapp_vbus_stats st{};
      pmapp_vbus_get_stats(&st);
      EXPECT_EQ(st.chargerPresent, c.charger ? 1 : 0);
      EXPECT_EQ(st.reports, 0u);
      EXPECT_EQ(st.nexoConnected, 0);
      EXPECT_GE(st.interrupts, 2u);
      if (c.charger) {
        EXPECT_EQ(batt_status_d_get(&d), BATT_OK);
        EXPECT_EQ(d, 3) << "without VBUS";
      }
      nexo_client_fw_deinit();
    });
  }
  board_charger_present(1);
}

// The detection starts at start-up with no USB stack: a USB stack that
// registers afterwards must still be told the state and every change (the
// registration used to return at once on an initialised detection, so its
// callback was never called).
TEST(Vbus, AUsbStackRegisteringAfterTheStartUpHearsTheStateAndEachChange) {
  g_vbus.clear();
  run([&] {
    ASSERT_EQ(nexo_client_fw_init(), 0);
    pmapp_vbus_init();
    board_vbus_set(1);
    pmapp_vbus_stats st{};
    for (int i = 0; i < 500 && st.runs < 2; i++) {
      pmt::sleep_ms(10);
      pmapp_vbus_get_stats(&st);
    }
    ASSERT_EQ(st.runs, 2u) << "the start-up's read and the change";
    EXPECT_EQ(st.initialised, 1);
    ASSERT_EQ(pmapp_usb_vbus_register(on_vbus), 0);
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(g_vbus, std::vector<uint32_t>{1}) << "the state at its registration";
    board_vbus_set(0);
    ASSERT_TRUE(wait_calls(2));
    EXPECT_EQ(g_vbus, (std::vector<uint32_t>{1, 0}));
    nexo_client_fw_deinit();
  });
}


// The VBUS notification service's description is given out only for the
// versions it was generated for.
TEST(Battery, TheVbusServiceObjectIsGivenOnlyForIdlOneTenAndLibrarySix) {
  ASSERT_NE(pmapp_vbus_service_object_v01(1, 10, 6), nullptr);
  EXPECT_EQ(pmapp_vbus_service_object_v01(1, 10, 6)->service_id, PMAPP_SERVICE_ID);
  const struct {
    uint32_t major, minor, library;
  } refused[] = {{0, 10, 6}, {2, 10, 6}, {1, 9, 6}, {1, 11, 6}, {1, 10, 5}, {1, 10, 7}};
  for (const auto &v : refused)
    EXPECT_EQ(pmapp_vbus_service_object_v01(v.major, v.minor, v.library), nullptr)
        << v.major << "." << v.minor << " library " << v.library;
}

}  // namespace
