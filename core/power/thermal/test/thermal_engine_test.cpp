// The engine on the board's TSENS block and the real processor clock: heat
// set on the board raises the monitors' alarms, their devices act (the CPU
// limit lowers the clock, the cold restriction is recorded for the modem)
// and cooling takes the mitigation back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "thermal_tmd.h"
#include "board.h"
#include "board_clkctl.h"
#include "board_sensors.h"
#include "clock.h"
#include "clock_internal.h"
#include "hx_wait.h"
#include "memheap.h"
#include "npa.h"
#include "npa_resource.h"
#include "rpm_test_env.h"
#include "sysdrv_test_env.h"
#include "thermal.h"
#include "thermal_internal.h"
#include "tsens.h"
#include "vekt.h"

namespace {

npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state s) { return s; }
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

void *heap_zalloc(uint32_t n) { return sys_calloc(1, n); }

// Lets the engine's threads (of the test's priority) and the deferred
// service run between looks; this boot has no kernel tick to sleep on.
const hx::stepping_wait eventually(std::chrono::seconds(60), [] { vekt_thread_yield(); });

// The engine as its task starts it, with extra settings parsed from text.
void with_engine(const char *extra, const std::function<void()> &body) {
  rpm_test::run([&] {
    thermal_reset_state();
    tsens_reset_state();
    Clock_Reset();
    npa_resource_state zero = 0;
    g_rail_res.handle = nullptr;
    npa_define_node(&g_rail_node, &zero, nullptr, nullptr);
    clk_regime_init();
    DalDeviceHandle *clk = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_CLOCK, &clk), DAL_SUCCESS);
    npa_client_handle load = npa_create_sync_client("/clk/cpu", "load", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(load, nullptr);
    npa_issue_request(load, 806400);
    ASSERT_EQ(board_clkctl_cpu_hz(), 806400000u);
    thermal_log_init();
    devices_manager_init();
    devices_init();
    sensors_manager_init();
    sensors_init();
    thermal_setting_list list{-1, nullptr, 0};
    thermal_monitor_init_data(&list);
    if (extra) {
      char names[8][THERMAL_NAME_LEN];
      uint32_t ns = 8, nd = 16;
      sensors_manager_get_list(names, &ns);
      tmd_description devs[16];
      devices_manager_get_list(devs, &nd);
      thermal_parse_ctx ctx{names, ns, devs, nd, heap_zalloc};
      std::string text(extra);
      ASSERT_EQ(thermal_config_parse(&list, text.data(), (uint32_t)text.size(), &ctx), 0);
      thermal_config_complete(&list);
    }
    ASSERT_EQ(thermal_monitor(&list), 0);
    ASSERT_TRUE(eventually([] { return thermal_monitor_evaluations() >= 5; })) << "the first pass over every state";
    body();
    npa_complete_request(load);
    DalDev_Detach(clk);
  });
  thermal_reset_state();
  tsens_reset_state();
}

int32_t device_value(const char *name) {
  device_client *c = devices_manager_reg_clnt(name);
  device_state_info info{};
  devices_manager_get_state_info(c, &info);
  devices_manager_dereg_clnt(c);
  return info.value;
}

TEST(ThermalEngine, HeatLimitsTheCpuAndCoolingTakesTheLimitBack) {
  with_engine(nullptr, [] {
    sdt::log_record stats("therm Stats");
    board_tsens_set_temp(4, 95);
    ASSERT_TRUE(eventually([] { return device_value("cpu") == 1190400; }));
    EXPECT_TRUE(stats.has("Device (cpu_request: 1190400 )"));
    EXPECT_EQ(board_clkctl_cpu_hz(), 806400000u) << "1.19 GHz is above the top level";
    board_tsens_set_temp(4, 99);
    ASSERT_TRUE(eventually([] { return board_clkctl_cpu_hz() < 806400000u; })) << "the 800 MHz limit";
    EXPECT_EQ(board_clkctl_cpu_hz(), 499200000u);
    EXPECT_EQ(device_value("cpu"), 800000);
    board_tsens_set_temp(4, 90);
    ASSERT_TRUE(eventually([] { return device_value("cpu") == 0x7FFFFFFF; }));
    EXPECT_TRUE(eventually([] { return board_clkctl_cpu_hz() == 806400000u; }));
  });
}

TEST(ThermalEngine, ColdRestrictsTheVoltageAndRecordsItForTheModem) {
  with_engine(nullptr, [] {
    sdt::log_record info("therm Info");
    EXPECT_EQ(thermal_tmd_requested_level("MODEM", "cpuv_restriction_cold"), 0);
    board_tsens_set_temp(0, 5);
    ASSERT_TRUE(eventually([] { return thermal_tmd_requested_level("MODEM", "cpuv_restriction_cold") == 1; }));
    EXPECT_EQ(thermal_tmd_requested_level("ADSP", "cpuv_restriction_cold"), 1);
    EXPECT_EQ(device_value("vdd_restriction"), 1);
    EXPECT_TRUE(info.has("vdd_restrict_nexo_request: MODEM req level(1) is recorded and waiting for completing NEXO "
                         "registration"));
    board_tsens_set_temp(0, 10);
    ASSERT_TRUE(eventually([] { return thermal_tmd_requested_level("MODEM", "cpuv_restriction_cold") == 0; }));
  });
}

// Two thresholds with different devices: when the higher one clears, its
// device's request goes; the lower one's device takes its level.
TEST(ThermalEngine, AHigherThresholdThatClearsCancelsItsDevicesRequest) {
  with_engine("[HOT3]\nalgo_type monitor\nsensor tsens_tz_sensor3\nsampling 1000\nthresholds 80000 90000\n"
              "thresholds_clr 75000 85000\nactions modem cpu\naction_info 2 800000\n",
              [] {
                board_tsens_set_temp(3, 95);
                ASSERT_TRUE(eventually([] { return device_value("cpu") == 800000; }));
                EXPECT_EQ(device_value("modem"), 0) << "only the highest threshold's actions";
                board_tsens_set_temp(3, 87);
                board_tsens_set_temp(3, 84);
                ASSERT_TRUE(eventually([] { return device_value("modem") == 2; }));
                EXPECT_TRUE(eventually([] { return device_value("cpu") == 0x7FFFFFFF; }))
                    << "the cleared threshold's limit is cancelled";
                EXPECT_TRUE(eventually([] { return board_clkctl_cpu_hz() == 806400000u; }));
                board_tsens_set_temp(3, 70);
                ASSERT_TRUE(eventually([] { return device_value("modem") == 0; }));
              });
}


// A rising threshold clears at its clear temperature itself and holds one
// sensor step (a degree) above it: the second threshold's clear level sits
// one step above the first's, so the reading that clears the second is the
// first's last step before clearing.
TEST(ThermalEngine, ARisingThresholdClearsAtExactlyItsClearLevelAndNotAStepBefore) {
  with_engine("[EDGE3]\nalgo_type monitor\nsensor tsens_tz_sensor3\nsampling 1000\nthresholds 80000 90000\n"
              "thresholds_clr 76000 77000\nactions modem cpu\naction_info 2 800000\n",
              [] {
                board_tsens_set_temp(3, 95);
                ASSERT_TRUE(eventually([] { return device_value("cpu") == 800000; }));
                EXPECT_EQ(device_value("modem"), 0);
                board_tsens_set_temp(3, 77);
                ASSERT_TRUE(eventually([] { return device_value("modem") == 2; }))
                    << "the second threshold clears at 77 degrees, the first holds";
                EXPECT_TRUE(eventually([] { return device_value("cpu") == 0x7FFFFFFF; }));
                board_tsens_set_temp(3, 76);
                ASSERT_TRUE(eventually([] { return device_value("modem") == 0; })) << "the first clears at 76 degrees";
              });
}

// The thermal mitigation service's description is given out only for the
// versions it was generated for.
TEST(ThermalEngine, TheTmdServiceObjectIsGivenOnlyForIdlOneTwoAndLibrarySix) {
  ASSERT_NE(tmd_service_object_v01(1, 2, 6), nullptr);
  EXPECT_EQ(tmd_service_object_v01(1, 2, 6)->service_id, TMD_SERVICE_ID);
  const struct {
    uint32_t major, minor, library;
  } refused[] = {{0, 2, 6}, {2, 2, 6}, {1, 1, 6}, {1, 3, 6}, {1, 2, 5}, {1, 2, 7}};
  for (const auto &v : refused)
    EXPECT_EQ(tmd_service_object_v01(v.major, v.minor, v.library), nullptr)
        << v.major << "." << v.minor << " library " << v.library;
}

}  // namespace
