// The clock driver's votes on the board's RPM model: the crystal
// oscillator's sleep-set vote held back without the sleep code, and the
// processor's RPM-owned clocks.
#include <gtest/gtest.h>

#include "board_rpm.h"
#include "clock.h"
#include "clock_internal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "npa.h"
#include "npa_resource.h"
#include "rcecb.h"
#include "rpm.h"
#include "rpm_test_env.h"

namespace {

constexpr uint32_t kClk0 = RPM_KEY('c', 'l', 'k', '0');
constexpr uint32_t kClk2 = RPM_KEY('c', 'l', 'k', '2');
constexpr uint32_t kEnab = RPM_KEY('E', 'n', 'a', 'b');
constexpr uint32_t kKHz = RPM_KEY('K', 'H', 'z', 0);
constexpr uint32_t kNone = 0xDEADu;

npa_resource_state pass(npa_resource *, npa_client *, npa_resource_state state) { return state; }

// Stand-ins for the rail and the sleep code's low-power-mode resource.
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", pass, 0, nullptr, 0, nullptr, 1, &g_rail_res};
npa_resource_definition g_lpr_res = {"/sleep/lpr", "mode", 1, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_lpr_node = {"/sleep/lpr", pass, 0, nullptr, 0, nullptr, 1, &g_lpr_res};

void with_clock(const std::function<void()> &body, bool sleep_code = true) {
  rpm_test::run([&] {
    gpioint_init();
    Clock_Reset();
    npa_resource_state initial = 0;
    g_rail_res.handle = nullptr;
    npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
    clk_regime_init();
    if (sleep_code) {
      g_lpr_res.handle = nullptr;
      npa_define_node(&g_lpr_node, &initial, nullptr, nullptr);
    }
    rpm_test::settle();
    body();
    gpioint::shutdown();
  });
}

TEST(ClockRpm, WithoutTheSleepCodeTheXoSleepVoteStaysUnsent) {
  with_clock([] { EXPECT_EQ(board_rpm_value32(RPM_SLEEP_SET, kClk0, 0, kEnab, kNone), kNone); }, false);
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
