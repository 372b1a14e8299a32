// The way into and out of the deepest mode against the board's RPM model:
// the sleep and next-active sets handed over (the crystal oscillator's
// sleep-set vote among them) and the wake-up time given to the MPM.
#include <gtest/gtest.h>

#include "board.h"
#include "board_mpm.h"
#include "board_rpm.h"
#include "clock.h"
#include "clock_internal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "mpmint.h"
#include "mpmint_internal.h"
#include "npa.h"
#include "npa_resource.h"
#include "rpm.h"
#include "rcecb.h"
#include "rpm_test_env.h"
#include "sleep_os.h"
#include "sleep_lpr.h"
#include "sleep_solver.h"
#include "sleep_stats.h"
#include "vekt_boot.h"

namespace {

constexpr uint32_t kClk0 = RPM_KEY('c', 'l', 'k', '0');
constexpr uint32_t kEnab = RPM_KEY('E', 'n', 'a', 'b');
constexpr uint32_t kSmpa = RPM_KEY('s', 'm', 'p', 'a');
constexpr uint32_t kUv = RPM_KEY('u', 'v', 0, 0);
constexpr uint32_t kNone = 0xDEADu;

npa_resource_state pass(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", pass, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// The interrupt controllers, the clock driver over a stand-in CX rail, and
// whatever the test's sleep side needs on top of them.
template <typename SleepSide>
void bring_up_clocks(SleepSide sleep_side) {
  gpioint_init();
  mpmint_init();
  Clock_Reset();
  npa_resource_state initial = 0;
  g_rail_res.handle = nullptr;
  npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
  clk_regime_init();
  sleep_side();
  rpm_test::settle();
}

// The whole sleep framework, before start-up has ended.
void bring_up_framework() {
  bring_up_clocks([] { sleep_init(); });
}

void tear_down_framework() {
  vekt_idle_hook_set(nullptr);
  mpmint_shutdown();
  gpioint::shutdown();
}

TEST(SleepRpm, TheDeepestModeHandsTheSleepAndNextActiveSetsToTheRpm) {
  rpm_test::run([] {
    bring_up_clocks([] {
      sleep_lpr_init();
      sleep_stats_init();
    });
    npa_client_handle own = npa_create_sync_client(SLEEP_LPR_RESOURCE, "rpm owner", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(sleep_lpr_register_by_name("rpm", own), 0);
    // Nothing else needs the oscillator: its sleep-set vote is "off", held
    // by the client until the way into sleep.
    npa_client_handle driver = Clock_MapSource(Clock_GetDriverContext(), HAL_CLK_SOURCE_XO)->npa;
    ASSERT_NE(driver, nullptr);
    npa_complete_request(driver);
    uint32_t one = 1000000, two = 1100000;
    kvp_t *sleep_vote = kvp_create(12), *wake_vote = kvp_create(12);
    kvp_put(sleep_vote, kUv, 4, &one);
    kvp_put(wake_vote, kUv, 4, &two);
    rpm_post_request(RPM_SLEEP_SET, kSmpa, 3, sleep_vote);
    rpm_post_request(RPM_NEXT_ACTIVE_SET, kSmpa, 3, wake_vote);
    rpm_test::settle();
    EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kClk0, 0, kEnab, kNone), kNone);
    EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kSmpa, 3, kUv, kNone), kNone);

    UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    const uint64_t wakeup = 0x123456789ull;
    sleep_rpm_sync_enter(wakeup);
    sleep_rpm_sync_exit();  // waits, polling, for the RPM's acknowledgement
    tx_interrupt_control(posture);

    EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kClk0, 0, kEnab, kNone), 0u);
    EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kSmpa, 3, kUv, kNone), one);
    EXPECT_EQ(board_rpm_value32(RPM_NEXT_ACTIVE_SET, kSmpa, 3, kUv, kNone), two);
    EXPECT_TRUE(rpm_all_acked());
    uint32_t vmpm = mpmint_get_vmpm_address();
    ASSERT_NE(vmpm, 0u);
    EXPECT_EQ(board_reg_read32(vmpm + BOARD_VMPM_WAKEUP_TIME), 0x23456789u);
    EXPECT_EQ(board_reg_read32(vmpm + BOARD_VMPM_WAKEUP_TIME + 4), 0x1u);
    kvp_destroy(sleep_vote);
    kvp_destroy(wake_vote);
    mpmint_shutdown();
    gpioint::shutdown();
  });
}

npa_resource_state state_of(const char *name) {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name(name, NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
  return q.data.state;
}

// The whole framework's start-up over the clock driver and the RPM: which
// plugin the idle thread runs as start-up ends and latency restrictions
// come and go.
TEST(SleepPlugin, StartUpHoldOffAndLatencyRestrictionsChooseThePlugin) {
  rpm_test::run([] {
    bring_up_framework();
    EXPECT_EQ(state_of("/sleep/idle/plugin"), SLEEP_PLUGIN_TICK_ONLY);  // until start-up ends
    rcecb_signal_name("initgroups");
    rpm_test::settle();
    // The power collapse alone is usable ("cxo" waits for the oscillator).
    EXPECT_EQ(state_of("/sleep/idle/plugin"), SLEEP_PLUGIN_DEFAULT);
    npa_client_handle usec = npa_create_sync_client("/core/cpu/latency/usec", "t", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(usec, nullptr);
    npa_issue_request(usec, 31);
    EXPECT_EQ(state_of("/core/cpu/latency"), 1u);
    // 586 timeticks is less than the sleep path's own 3296: SWFI only.
    EXPECT_EQ(state_of("/sleep/idle/plugin"), SLEEP_PLUGIN_SWFI_ONLY);
    npa_issue_request(usec, 32);
    EXPECT_EQ(state_of("/core/cpu/latency"), 2u);
    // 6 sclks (3516 timeticks) cover the sleep path, but no mode's latency
    // is known before the first idle cycle has made a frequency table.
    npa_issue_request(usec, 31 * 6);
    EXPECT_EQ(state_of("/sleep/idle/plugin"), SLEEP_PLUGIN_SWFI_ONLY);
    npa_complete_request(usec);  // released: no restriction
    EXPECT_EQ(state_of("/sleep/idle/plugin"), SLEEP_PLUGIN_DEFAULT);
    // A required vote forces at least its plugin whatever the latencies.
    npa_client_handle force = npa_create_sync_client("/sleep/idle/plugin", "t", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(force, nullptr);
    npa_issue_request(force, SLEEP_PLUGIN_TICK_ONLY);
    EXPECT_EQ(state_of("/sleep/idle/plugin"), SLEEP_PLUGIN_TICK_ONLY);
    npa_complete_request(force);
    EXPECT_EQ(state_of("/sleep/idle/plugin"), SLEEP_PLUGIN_DEFAULT);
    tear_down_framework();
  });
}

// Index of the synthesized mode the solver picks for a day-long sleep, -1
// for none.
int mode_for_a_day(sleep_freq_lut *lut, uint32_t cycle) {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name(SLEEP_LPR_RESOURCE, SLEEP_LPR_QUERY_REGISTRY, &q), NPA_QUERY_SUCCESS);
  auto *reg = static_cast<CLprRegistry *>(q.data.reference);
  sleep_solver_input in{};
  in.hard_duration = 86400ull * 19200000;
  in.soft_duration = ~0ull;
  in.latency_budget = ~0u;
  in.registry = reg;
  in.one = 1;
  in.cycle_id = cycle;
  in.freq_lut = lut;
  sleep_solver_output out{};
  lookup_table_solver_solve(&in, &out);
  if (out.mode_count == 0) return -1;
  CLpr *l = lpr_registry_get_synth_lpr(reg, 0);
  for (uint32_t i = 0; i < SLEEP_SYNTH_MODES; i++)
    if (l->modes[i] == out.modes[0]) return static_cast<int>(i);
  return -2;
}

// A peripheral that keeps the oscillator while it is awake (the USB core
// before its low-power entry) leaves the idle processor the power collapse
// alone; the cycle after its vote and the clock driver's go picks the
// deepest mode, and a vote taken again takes it back away.
TEST(SleepPlugin, TheOscillatorsLastVoteGoingLetsTheNextSleepBeTheDeepest) {
  rpm_test::run([] {
    bring_up_framework();
    rcecb_signal_name("initgroups");
    rpm_test::settle();
    npa_query_type q{};
    ASSERT_EQ(npa_query_by_name(SLEEP_LPR_RESOURCE, SLEEP_LPR_QUERY_REGISTRY, &q), NPA_QUERY_SUCCESS);
    sleep_freq_lut *below = nullptr;
    ASSERT_EQ(freq_lut_find(300000, &below), 0);
    sleep_freq_lut *lut = freq_lut_add(below, 300000, static_cast<CLprRegistry *>(q.data.reference));
    npa_client_handle usb = npa_create_sync_client("/xo/cxo", "hsusb_xo", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(usb, nullptr);
    npa_issue_request(usb, 2);
    npa_client_handle driver = Clock_MapSource(Clock_GetDriverContext(), HAL_CLK_SOURCE_XO)->npa;
    ASSERT_NE(driver, nullptr);
    npa_complete_request(driver);
    uint32_t cycle = 1;
    EXPECT_EQ(mode_for_a_day(lut, cycle++), 2) << "one vote still holds the oscillator";
    npa_complete_request(usb);
    EXPECT_EQ(state_of("/xo/cxo"), 0u);
    EXPECT_EQ(mode_for_a_day(lut, cycle++), 0);
    npa_issue_request(usb, 2);
    EXPECT_EQ(mode_for_a_day(lut, cycle++), 2);
    npa_complete_request(usb);
    EXPECT_EQ(mode_for_a_day(lut, cycle++), 0);
    tear_down_framework();
  });
}

}  // namespace
