// The clock driver's votes on the board's RPM model: the crystal
// oscillator's sleep-set vote, held back without "/sleep/lpr" and handed
// over with the sleep set, and the processor's RPM-owned clocks.
#include <gtest/gtest.h>

#include "board_rpm.h"
#include "clock.h"
#include "clock_internal.h"
#include "dal.h"
#include "flash.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "npa.h"
#include "npa_resource.h"
#include "rcecb.h"
#include "rpm.h"
#include "rpm_test_env.h"
#include "sleep_lpr.h"

namespace {

constexpr uint32_t kClk0 = RPM_KEY('c', 'l', 'k', '0');
constexpr uint32_t kClk1 = RPM_KEY('c', 'l', 'k', '1');
constexpr uint32_t kClk2 = RPM_KEY('c', 'l', 'k', '2');
constexpr uint32_t kFlsh = RPM_KEY('f', 'l', 's', 'h');
constexpr uint32_t kEnab = RPM_KEY('E', 'n', 'a', 'b');
constexpr uint32_t kKHz = RPM_KEY('K', 'H', 'z', 0);
constexpr uint32_t kNone = 0xDEADu;

npa_resource_state pass(npa_resource *, npa_client *, npa_resource_state state) { return state; }

// Stands in for the rail.
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", pass, 0, nullptr, 0, nullptr, 1, &g_rail_res};

void with_clock(const std::function<void()> &body, bool sleep_code = true) {
  rpm_test::run([&] {
    gpioint_init();
    // The flash driver's votes are clients of an earlier boot's NPA.
    flash_driver_reset_state();
    Clock_Reset();
    npa_resource_state initial = 0;
    g_rail_res.handle = nullptr;
    npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
    clk_regime_init();
    if (sleep_code) sleep_lpr_init();
    rpm_test::settle();
    body();
    gpioint::shutdown();
  });
}

TEST(ClockRpm, WithoutTheSleepCodeTheXoSleepVoteStaysUnsent) {
  with_clock([] { EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kClk0, 0, kEnab, kNone), kNone); }, false);
}

npa_resource_state xo_state() {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name("/xo/cxo", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
  return q.data.state;
}

// What the RPM holds for the oscillator while the processor sleeps, after
// the way into sleep has handed the sleep set over.
uint32_t xo_sleep_vote() {
  rpm_barrier(rpm_force_sync(RPM_SLEEP_SET));
  return board_rpm_value32(RPM_SLEEP_SET, kClk0, 0, kEnab, kNone);
}

void no_isr(void *) {}

TEST(ClockRpm, TheGpioControllersXoVoteReachesTheRpmWithTheSleepSet) {
  with_clock([] {
    sleep_lprm &shutdown = sleep_lpr_find("cxo")->modes[0];
    ASSERT_TRUE(sleep_lpr_find("cxo")->registered);
    DalDeviceHandle *gpio = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_GPIOINT, &gpio), DAL_SUCCESS);
    // The clock driver's own client releases the oscillator with the last
    // source that needs it; only the controller's vote is left to move it.
    npa_client_handle driver = Clock_MapSource(Clock_GetDriverContext(), HAL_CLK_SOURCE_XO)->npa;
    ASSERT_NE(driver, nullptr);
    npa_complete_request(driver);
    EXPECT_EQ(xo_state(), 0u);
    EXPECT_EQ(xo_sleep_vote(), 0u);
    EXPECT_EQ(shutdown.enabled, 1u);

    // A pin no wake-up input covers keeps the oscillator on through sleep.
    ASSERT_EQ(GPIOIntr_RegisterIsr(gpio, 40, GPIOINT_TRIGGER_DUAL_EDGE, no_isr, nullptr), DAL_SUCCESS);
    EXPECT_EQ(xo_state(), 1u);
    EXPECT_EQ(shutdown.enabled, 0u);
    // Held by the RPM client until the sleep set is handed over.
    EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kClk0, 0, kEnab, kNone), 0u);
    EXPECT_EQ(xo_sleep_vote(), 1u);

    ASSERT_EQ(GPIOIntr_DeregisterIsr(gpio, 40, no_isr), DAL_SUCCESS);
    EXPECT_EQ(xo_state(), 0u);
    EXPECT_EQ(shutdown.enabled, 1u);
    EXPECT_EQ(xo_sleep_vote(), 0u);
    EXPECT_TRUE(rpm_all_acked());
    DalDev_Detach(gpio);
  });
}

TEST(ClockRpm, TheFlashDriverVotesTheBusAndFlashClocksWhileInUseAndIdle) {
  with_clock([] {
    flash_power_on();
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk1, 0, kKHz, kNone), 100000u);
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kFlsh, 0, kKHz, kNone), 100000u);
    // Idle keeps the votes until its timer releases them.
    flash_power_idle();
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk1, 0, kKHz, kNone), 100000u);
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kFlsh, 0, kKHz, kNone), 100000u);
    flash_power_on();
    EXPECT_TRUE(rpm_all_acked());
  });
}

TEST(ClockRpm, ProcessorClocksAreRpmResources) {
  with_clock([] {
    npa_client_handle bimc = npa_create_sync_client("/clk/bimc", "test", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(bimc, nullptr);
    npa_issue_request(bimc, 400000);
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk2, 0, kKHz, 0), 400000u);
    EXPECT_TRUE(rpm_all_acked());
    npa_destroy_client(bimc);
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk2, 0, kKHz, kNone), 0u);
    for (const char *name : {"/clk/kelp", "/clk/flsh", "/clk/pcnoc", "/clk/dcvs.ena"})
      EXPECT_EQ(npa_query_resource_available(name), NPA_QUERY_SUCCESS) << name;
    // The end of the start-up groups turns the RPM's processor scaling on ("clk0" 2).
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk0, 2, kEnab, kNone), 0u);
    rcecb_signal_name("initgroups");
    rpm_test::settle();
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk0, 2, kEnab, kNone), 1u);
  });
}

}  // namespace
