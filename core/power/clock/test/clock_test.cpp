// The clock driver on the clock-controller model: tables and lookups,
// reference-counted enables, plan frequencies as the registers take them,
// the processor levels with their rail votes, limits, the crystal
// oscillator's resource, the state dump and the self-test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "board_clkctl.h"
#include "board_pwm.h"
#include "clock.h"
#include "clock_internal.h"
#include "gpioint.h"
#include "kernel_fixture.h"
#include "npa.h"
#include "npa_resource.h"
#include "pwm.h"
#include "sysdrv_test_env.h"
#include "tx_api.h"

namespace {

// The rail as the clock driver sees it: every client's request, with how many
// processor mux updates the model had taken when it arrived.
// processor mux updates the model had taken when it arrived, and the rate
// of one watched root of the global controller at that moment.
struct rail_call {
  std::string client;
  npa_resource_state level;
  uint32_t mux_updates;
  uint32_t watched_hz;
};
std::vector<rail_call> g_rail;
uint32_t g_watched_root;  // offset in the global controller, 0: none

npa_resource_state rail_driver(npa_resource *, npa_client *client, npa_resource_state state) {
  if (client->type != NPA_CLIENT_INITIALIZE)
    g_rail.push_back({client->name ? client->name : "", NPA_PENDING_REQUEST(client).state,
                      board_clkctl_cpu_mux_updates(), g_watched_root ? board_clkctl_root_hz(g_watched_root) : 0});
  return state;
}
// Every request reaches the driver, also those that leave the aggregate.
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, NPA_RESOURCE_DRIVER_UNCONDITIONAL, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// Boots with NPA, the GPIO interrupt controller (whose XO vote lands on the
// clock driver's resource), the stand-in rail when asked, and the driver.
void with_clock(const std::function<void(DalDeviceHandle *)> &body, bool rail = true,
                const std::function<void()> &before = nullptr) {
  sdt::with_interrupts([&] {
    g_rail.clear();
    g_watched_root = 0;
    Clock_Reset();
    if (before) before();
    if (rail) {
      npa_resource_state initial = 0;
      g_rail_res.handle = nullptr;
      npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
    }
    clk_regime_init();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_CLOCK, &h), DAL_SUCCESS);
    body(h);
    DalDev_Detach(h);
  });
}

ClockIdType clock_id(DalDeviceHandle *h, const char *name) {
  ClockIdType id = 0;
  EXPECT_EQ(DalClock_GetClockId(h, name, &id), 0) << name;
  return id;
}

uint32_t root_of(const char *name) {
  ClockRecord *c = nullptr;
  EXPECT_EQ(Clock_FindClock(Clock_GetDriverContext(), name, &c), 0);
  return c->domain->hal->root;
}

// The whole log: one read takes at most 8 KB of it.
std::vector<std::string> all_lines(const char *name) {
  std::vector<std::string> lines;
  for (std::vector<std::string> part; !(part = sdt::read_log(name)).empty();)
    lines.insert(lines.end(), part.begin(), part.end());
  return lines;
}

npa_resource_state cpu_khz() {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
  return q.data.state;
}

TEST(Clock, TablesAndLookups) {
  with_clock([](DalDeviceHandle *h) {
    ClockDriverContext *ctx = Clock_GetDriverContext();
    EXPECT_EQ(ctx->clock_count, 39u);
    EXPECT_EQ(ctx->domain_count, 27u);
    EXPECT_EQ(ctx->source_count, 3u);
    ClockIdType id = 0;
    EXPECT_EQ(DalClock_GetClockId(h, "gcc_no_such_clk", &id), CLOCK_ERROR_NOT_FOUND);
    EXPECT_EQ(DalClock_GetClockId(h, nullptr, &id), CLOCK_ERROR_INVALID_PARAMETER);
    // The board's start flags: the SPMI clocks are closed to clients, the
    // unknown source is skipped and the others still apply.
    ClockIdType spmi = clock_id(h, "gcc_spmi_ahb_clk");
    EXPECT_EQ(DalClock_EnableClock(h, spmi), CLOCK_ERROR);
    EXPECT_TRUE(sdt::has_line(sdt::read_log("Clock Log"), "Unable to get source ID[GPLL0_AUX]"));
    ClockSourceIdType apcs = 0;
    ASSERT_EQ(DalClock_GetSourceId(h, "APCSPLL0", &apcs), 0);
    EXPECT_TRUE(reinterpret_cast<ClockSourceRecord *>(apcs)->flags & CLOCK_FLAG_SOURCE_CALIBRATE);
    // Every root starts on the oscillator: the plans with 19.2 MHz have it
    // active, the 64 MHz-only plan has none and cannot be enabled.
    uint32_t hz = 0;
    EXPECT_EQ(DalClock_GetClockFrequency(h, clock_id(h, "gcc_gp1_clk"), &hz), 0);
    EXPECT_EQ(hz, 19200000u);
    EXPECT_EQ(DalClock_GetClockFrequency(h, clock_id(h, "gcc_pdm2_clk"), &hz), CLOCK_ERROR_NOT_ALLOWED);
    EXPECT_EQ(DalClock_EnableClock(h, clock_id(h, "gcc_pdm2_clk")), CLOCK_ERROR_INTERNAL);
  });
}

TEST(Clock, UartAt3_6864MHzProgramsTheMNCounter) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType uart = clock_id(h, "gcc_blsp1_uart2_apps_clk");
    uint32_t got = 0;
    ASSERT_EQ(DalClock_SetClockFrequency(h, uart, 3686400, CLOCK_FREQUENCY_HZ_EXACT, &got), 0);
    EXPECT_EQ(got, 3686400u);
    ASSERT_EQ(DalClock_EnableClock(h, uart), 0);
    uint32_t root = root_of("gcc_blsp1_uart2_apps_clk");
    EXPECT_EQ(board_clkctl_peek(root + 8), 72u);
    EXPECT_EQ(~board_clkctl_peek(root + 12) + 72u, 15625u);  // N - M stored inverted
    EXPECT_EQ(~board_clkctl_peek(root + 16), 15625u);
    EXPECT_TRUE(board_clkctl_peek(root + 4) & (1u << 13));   // dual-edge
    // 800 MHz x 72 / 15625, as the model runs it.
    EXPECT_NEAR(board_clkctl_root_hz(root - BOARD_GCC_BASE), 3686400.0, 1.0);
  });
}

// The query answers what an exact setting would, and touches nothing: the
// rate in force and the root's registers stay as they were.
TEST(Clock, TheExactQueryAnswersAsAnExactSettingWouldAndChangesNothing) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType uart = clock_id(h, "gcc_blsp1_uart1_apps_clk");
    uint32_t got = 0;
    ASSERT_EQ(DalClock_SetClockFrequency(h, uart, 7372800, CLOCK_FREQUENCY_HZ_EXACT, &got), 0);
    const uint32_t root = root_of("gcc_blsp1_uart1_apps_clk");
    const uint32_t cfg = board_clkctl_peek(root + 4), m = board_clkctl_peek(root + 8);
    struct row {
      uint32_t hz;
      int can;
    };
    for (const row &r : {row{7372800, 1}, row{14745600, 1}, row{64000000, 1}, row{20000000, 0}, row{19354839, 0},
                         row{28571429, 0}, row{64000001, 0}, row{0, 0}}) {
      SCOPED_TRACE(r.hz);
      EXPECT_EQ(DalClock_CanSetClockFrequencyExactly(h, uart, r.hz), r.can);
      uint32_t hz = 0;
      EXPECT_EQ(DalClock_SetClockFrequency(h, uart, r.hz, CLOCK_FREQUENCY_HZ_EXACT, &hz) == 0 && hz == r.hz,
                r.can == 1);
      ASSERT_EQ(DalClock_SetClockFrequency(h, uart, 7372800, CLOCK_FREQUENCY_HZ_EXACT, &got), 0);
    }
    EXPECT_EQ(DalClock_CanSetClockFrequencyExactly(h, uart, 20000000), 0);
    EXPECT_EQ(board_clkctl_peek(root + 4), cfg);
    EXPECT_EQ(board_clkctl_peek(root + 8), m);
    EXPECT_EQ(DalClock_GetClockFrequency(h, uart, &got), 0);
    EXPECT_EQ(got, 7372800u);
    // No clock, and no handle.
    EXPECT_EQ(DalClock_CanSetClockFrequencyExactly(h, 0, 7372800), 0);
    EXPECT_EQ(DalClock_CanSetClockFrequencyExactly(nullptr, uart, 7372800), 0);
  });
}

TEST(Clock, FrequencyMatchRules) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType spi = clock_id(h, "gcc_blsp1_yub1_spi_apps_clk");
    struct {
      uint32_t freq, match, status, result;
    } cases[] = {
        {10000000, CLOCK_FREQUENCY_HZ_AT_LEAST, 0, 16000000},
        {10000000, CLOCK_FREQUENCY_HZ_AT_MOST, 0, 9600000},
        {12800000, CLOCK_FREQUENCY_HZ_CLOSEST, 0, 9600000},  // the tie goes to the lower
        {12800001, CLOCK_FREQUENCY_HZ_CLOSEST, 0, 16000000},
        {10000000, CLOCK_FREQUENCY_HZ_EXACT, (uint32_t)CLOCK_ERROR_NOT_SUPPORTED, 0},
        {20000, CLOCK_FREQUENCY_KHZ_AT_MOST, 0, 19200},
        {50, CLOCK_FREQUENCY_MHZ_EXACT, 0, 50},
        {900000, CLOCK_FREQUENCY_HZ_AT_MOST, (uint32_t)CLOCK_ERROR_NOT_SUPPORTED, 0},
    };
    for (const auto &c : cases) {
      uint32_t got = 1;
      EXPECT_EQ((uint32_t)DalClock_SetClockFrequency(h, spi, c.freq, c.match, &got), c.status) << c.freq;
      EXPECT_EQ(got, c.result) << c.freq;
    }
  });
}

TEST(Clock, ReferenceCountsAndRailVotes) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType gp = clock_id(h, "gcc_gp2_clk");
    uint32_t on = 0;
    ASSERT_EQ(DalClock_EnableClock(h, gp), 0);
    ASSERT_EQ(DalClock_EnableClock(h, gp), 0);
    ASSERT_EQ(DalClock_IsClockOn(h, gp, &on), 0);
    EXPECT_EQ(on, 1u);
    EXPECT_EQ(Clock_GetDriverContext()->required.level, CLOCK_VREG_LEVEL_LOW);
    // Raising the frequency moves the vote up to NOMINAL on the shared PLL.
    g_rail.clear();
    uint32_t got = 0;
    ASSERT_EQ(DalClock_SetClockFrequency(h, gp, 200000000, CLOCK_FREQUENCY_HZ_EXACT, &got), 0);
    EXPECT_EQ(board_clkctl_root_hz(root_of("gcc_gp2_clk") - BOARD_GCC_BASE), 200000000u);
    bool nominal = false;
    for (const rail_call &c : g_rail) nominal |= c.client == "clock" && c.level == CLOCK_VREG_LEVEL_NOMINAL;
    EXPECT_TRUE(nominal);
    ASSERT_EQ(DalClock_DisableClock(h, gp), 0);
    ASSERT_EQ(DalClock_IsClockOn(h, gp, &on), 0);
    EXPECT_EQ(on, 1u);  // one reference left
    ASSERT_EQ(DalClock_DisableClock(h, gp), 0);
    ASSERT_EQ(DalClock_IsClockOn(h, gp, &on), 0);
    EXPECT_EQ(on, 0u);
    EXPECT_EQ(Clock_GetDriverContext()->required.level, 0u);
    // The shared PLL's vote went with its last user.
    EXPECT_FALSE(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_PLL_VOTE) & 1);
  });
}

// The "clock" client's requests since the last clear.
std::vector<rail_call> clock_votes() {
  std::vector<rail_call> v;
  for (const rail_call &c : g_rail)
    if (c.client == "clock") v.push_back(c);
  return v;
}

// Each step's rail request, if any, and the rate the root had when it came:
// a faster setting finds the root still at the old rate, a slower one finds
// it already at the new rate.
TEST(Clock, TheRailRisesBeforeAFasterSettingAndFallsOnlyAfterASlowerOne) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType gp = clock_id(h, "gcc_gp2_clk");
    g_watched_root = root_of("gcc_gp2_clk") - BOARD_GCC_BASE;
    ASSERT_EQ(DalClock_EnableClock(h, gp), 0);
    struct {
      uint32_t hz;
      std::vector<std::pair<npa_resource_state, uint32_t>> votes;  // level, root rate then
    } steps[] = {
        {100000000, {}},                                            // LOW to LOW
        {200000000, {{CLOCK_VREG_LEVEL_NOMINAL, 100000000}}},       // up: before the mux
        {19200000, {{CLOCK_VREG_LEVEL_LOW, 19200000}}},             // down: after it
        {200000000, {{CLOCK_VREG_LEVEL_NOMINAL, 19200000}}},
        {100000000, {{CLOCK_VREG_LEVEL_LOW, 100000000}}},
    };
    for (const auto &st : steps) {
      g_rail.clear();
      uint32_t got = 0;
      ASSERT_EQ(DalClock_SetClockFrequency(h, gp, st.hz, CLOCK_FREQUENCY_HZ_EXACT, &got), 0);
      EXPECT_EQ(board_clkctl_root_hz(g_watched_root), st.hz);
      std::vector<std::pair<npa_resource_state, uint32_t>> seen;
      for (const rail_call &c : clock_votes()) seen.push_back({c.level, c.watched_hz});
      EXPECT_EQ(seen, st.votes) << st.hz;
    }
  });
}

// Two clocks of one root on the shared PLL at a NOMINAL setting: disabling
// one twice leaves the other running, its source voted and its rail vote
// held; the last disable releases both.
TEST(Clock, ASecondDisableOfOneClockLeavesTheOtherOfItsDomainAlone) {
  with_clock([](DalDeviceHandle *h) {
    ClockDriverContext *ctx = Clock_GetDriverContext();
    ClockIdType crypto = clock_id(h, "gcc_crypto_clk"), axi = clock_id(h, "gcc_crypto_axi_clk");
    ClockDomainRecord *d = reinterpret_cast<ClockRecord *>(crypto)->domain;
    ASSERT_EQ(d, reinterpret_cast<ClockRecord *>(axi)->domain);
    // The board data gives this root no plan: the test gives it a setting.
    static const FreqPlanEntry k100MHz = {100000000, {HAL_CLK_SOURCE_GPLL0, 16, 0, 0, 0}, CLOCK_VREG_LEVEL_NOMINAL,
                                          {}, nullptr};
    Clock_Lock(ctx);
    ASSERT_EQ(Clock_SetDomainConfig(ctx, d, &k100MHz), 0);
    Clock_Unlock(ctx);
    ASSERT_EQ(DalClock_EnableClock(h, crypto), 0);
    ASSERT_EQ(DalClock_EnableClock(h, axi), 0);
    EXPECT_EQ(ctx->required.level, CLOCK_VREG_LEVEL_NOMINAL);
    EXPECT_TRUE(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_PLL_VOTE) & 1);
    g_rail.clear();
    ASSERT_EQ(DalClock_DisableClock(h, crypto), 0);
    ASSERT_EQ(DalClock_DisableClock(h, crypto), 0);
    uint32_t on = 9;
    ASSERT_EQ(DalClock_IsClockOn(h, crypto, &on), 0);
    EXPECT_EQ(on, 0u);
    ASSERT_EQ(DalClock_IsClockOn(h, axi, &on), 0);
    EXPECT_EQ(on, 1u);
    EXPECT_EQ(board_clkctl_root_hz(d->hal->root - BOARD_GCC_BASE), 100000000u);
    EXPECT_TRUE(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_PLL_VOTE) & 1);
    EXPECT_EQ(ctx->required.level, CLOCK_VREG_LEVEL_NOMINAL);
    EXPECT_TRUE(clock_votes().empty());
    ASSERT_EQ(DalClock_DisableClock(h, axi), 0);
    ASSERT_EQ(DalClock_IsClockOn(h, axi, &on), 0);
    EXPECT_EQ(on, 0u);
    EXPECT_FALSE(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_PLL_VOTE) & 1);
    EXPECT_EQ(ctx->required.level, 0u);
  });
}

// The device interface's ranges at their ends and one past them.
TEST(Clock, ArgumentRangesAtTheirEndsAndOnePast) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType gp = clock_id(h, "gcc_gp3_clk");
    struct {
      uint32_t config;
      int status;
    } configs[] = {{0, CLOCK_ERROR_OUT_OF_RANGE}, {1, 0}, {11, 0}, {12, CLOCK_ERROR_OUT_OF_RANGE}};
    for (const auto &c : configs) EXPECT_EQ(DalClock_ConfigClock(h, gp, c.config), c.status) << c.config;
    // External sources 0 to 3.
    EXPECT_EQ(DalClock_SelectExternalSource(h, gp, 0, 4, 2, 0, 0, 0), CLOCK_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DalClock_SelectExternalSource(h, gp, 0, 3, 2, 0, 0, 0), 0);
  });
}

TEST(Clock, ResetsConfigAndTheStateDump) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType gp = clock_id(h, "gcc_gp3_clk");
    EXPECT_EQ(DalClock_ResetClock(h, gp, CLOCK_RESET_ASSERT), 0);
    ClockRecord *c = reinterpret_cast<ClockRecord *>(gp);
    EXPECT_TRUE(board_clkctl_peek(c->hal->bcr) & 1);
    EXPECT_EQ(DalClock_ResetClock(h, gp, CLOCK_RESET_PULSE), 0);
    EXPECT_FALSE(board_clkctl_peek(c->hal->bcr) & 1);
    EXPECT_EQ(DalClock_ResetClock(h, gp, 3), 0);
    EXPECT_EQ(DalClock_ConfigClock(h, gp, 0), CLOCK_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(DalClock_ConfigClock(h, gp, 12), CLOCK_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(DalClock_ConfigClock(h, gp, 5), 0);
    uint32_t hz;
    EXPECT_EQ(DalClock_SetFractionalFrequency(h, gp, clock_id(h, "gcc_gp1_clk"), 1, 2, &hz), CLOCK_ERROR_INTERNAL);

    ULogHandle log = nullptr;
    ASSERT_EQ(ULogFront_CreateLog(&log, "clock dump", 16384, CLOCK_ULOG_FLAGS, ULOG_LOCK_OS), 0);
    ASSERT_EQ(DalClock_EnableClock(h, gp), 0);
    ASSERT_EQ(DalClock_LogState(h, log, 0), 0);
    std::vector<std::string> lines = sdt::read_log(log);
    ASSERT_GE(lines.size(), 42u);
    EXPECT_EQ(lines[0], ",CLOCK,ON,ENABLED,RESET,REF COUNT,FREQ CONFIG,FREQ CALC,VOLTAGE,SOURCE");
    EXPECT_TRUE(sdt::has_line(lines, ",gcc_gp3_clk,1,1,0,1,19200000,-1,5,1"));
    EXPECT_TRUE(sdt::has_line(lines, ",POWER DOMAIN,ON,ENABLED,REF COUNT"));
    ASSERT_EQ(DalClock_LogState(h, log, CLOCK_LOG_STATE_CLOCK_FREQUENCY), 0);
    EXPECT_TRUE(sdt::has_line(sdt::read_log(log), ",gcc_gp3_clk,1,1,0,1,19200000,19200000,5,1"));
  });
}

TEST(Clock, CpuRequestRaisesTheRailBeforeTheMux) {
  with_clock([](DalDeviceHandle *) {
    // Start-up took the processor to its initial level.
    EXPECT_EQ(cpu_khz(), 806400u);
    EXPECT_EQ(board_clkctl_cpu_hz(), 806400000u);
    npa_client_handle dcvs = npa_create_sync_client("/clk/cpu", "dcvs", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(dcvs, nullptr);
    npa_issue_request(dcvs, 403200);
    EXPECT_EQ(board_clkctl_cpu_hz(), 403200000u);
    g_rail.clear();
    uint32_t before = board_clkctl_cpu_mux_updates();
    npa_issue_request(dcvs, 450000);
    EXPECT_EQ(cpu_khz(), 499200u);
    EXPECT_EQ(board_clkctl_cpu_hz(), 499200000u);
    const rail_call *vote = nullptr;
    for (const rail_call &c : g_rail)
      if (c.client == "CPU") vote = &c;
    ASSERT_NE(vote, nullptr);
    EXPECT_EQ(vote->level, CLOCK_VREG_LEVEL_NOMINAL);
    EXPECT_EQ(vote->mux_updates, before);  // placed before the mux took the new level
    EXPECT_GT(board_clkctl_cpu_mux_updates(), before);
    // Lowering votes after the mux.
    g_rail.clear();
    before = board_clkctl_cpu_mux_updates();
    npa_issue_request(dcvs, 1);
    EXPECT_EQ(board_clkctl_cpu_hz(), 403200000u);
    ASSERT_FALSE(g_rail.empty());
    EXPECT_EQ(g_rail.back().level, CLOCK_VREG_LEVEL_LOW);
    EXPECT_GT(g_rail.back().mux_updates, before);
    npa_issue_request(dcvs, 900000);
    EXPECT_EQ(board_clkctl_cpu_hz(), 806400000u);
    // The level queries.
    npa_query_type q{};
    ASSERT_EQ(npa_query_by_name("/clk/cpu", 4128, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.value, 3u);
    ASSERT_EQ(npa_query_by_name("/clk/cpu", 4096, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.value, 403200u);
    ASSERT_EQ(npa_query_by_name("/clk/cpu", 4134, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.value, 403200u);
    npa_destroy_client(dcvs);
  });
}

TEST(Clock, CpuLimitSelectsTheHighestLevelBelowIt) {
  with_clock([](DalDeviceHandle *) {
    npa_client_handle dcvs = npa_create_sync_client("/clk/cpu", "dcvs", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_client_handle thermal =
        npa_create_sync_client("/clk/cpu", "THERM_CPU_FREQ_DEV_MGR", NPA_CLIENT_LIMIT_MAX, 0, nullptr);
    ASSERT_NE(dcvs, nullptr);
    ASSERT_NE(thermal, nullptr);
    npa_issue_request(dcvs, 806400);
    struct {
      uint32_t limit, hz;
    } cases[] = {{1190400, 806400000}, {800000, 499200000}, {499200, 499200000}, {450000, 403200000},
                 {100000, 403200000}};
    for (const auto &c : cases) {
      npa_issue_limit_max_request(thermal, c.limit);
      EXPECT_EQ(board_clkctl_cpu_hz(), c.hz) << c.limit;
      EXPECT_LE(board_clkctl_cpu_hz() / 1000, c.limit > 403200 ? c.limit : 403200u);
    }
    // An unlimited request is rounded up again.
    npa_complete_request(thermal);
    npa_issue_request(dcvs, 450000);
    EXPECT_EQ(board_clkctl_cpu_hz(), 499200000u);
    npa_destroy_client(thermal);
    npa_destroy_client(dcvs);
  });
}

TEST(Clock, CpuTestOverrideAndSleep) {
  with_clock([](DalDeviceHandle *h) {
    npa_client_handle dcvs = npa_create_sync_client("/clk/cpu", "dcvs", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_client_handle test = npa_create_sync_client("/clk/cpu.test", "test", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(test, nullptr);
    npa_issue_request(test, 403200);
    npa_issue_request(dcvs, 806400);
    EXPECT_EQ(board_clkctl_cpu_hz(), 403200000u);
    npa_issue_request(test, 0);
    EXPECT_EQ(board_clkctl_cpu_hz(), 806400000u);
    // Sleep with bit 0 moves to the sleep level and back; without, nothing.
    EXPECT_EQ(DalClock_ProcessorSleep(h, 2, 0x1), 0);
    EXPECT_EQ(board_clkctl_cpu_hz(), 403200000u);
    EXPECT_EQ(DalClock_ProcessorRestore(h, 2, 0x1), 0);
    EXPECT_EQ(board_clkctl_cpu_hz(), 806400000u);
    EXPECT_EQ(DalClock_ProcessorSleep(h, 2, 0), 0);
    EXPECT_EQ(board_clkctl_cpu_hz(), 806400000u);
    npa_destroy_client(test);
    npa_destroy_client(dcvs);
  });
}

TEST(Clock, XoResourceCarriesTheGpioVote) {
  with_clock([](DalDeviceHandle *) {
    npa_resource *xo = npa_find_defined_resource_record("/xo/cxo");
    ASSERT_NE(xo, nullptr);
    bool gpio = false, clock = false;
    for (npa_client *c = xo->clients; c; c = c->next) {
      gpio |= std::string(c->name) == "tramp_gpio";
      clock |= std::string(c->name) == "/clock";
    }
    EXPECT_TRUE(gpio);
    EXPECT_TRUE(clock);
  });
}

TEST(Clock, SelfTestPassesAndFailsOnADisagreeingCounter) {
  with_clock([](DalDeviceHandle *) {
    ClockDriverContext *ctx = Clock_GetDriverContext();
    EXPECT_EQ(Clock_RunBIST(ctx), 0);
    std::vector<std::string> lines = all_lines("Clock BIST Log");
    EXPECT_TRUE(sdt::has_line(lines, "Clock BIST Passed!"));
    EXPECT_TRUE(sdt::has_line(lines, "   Frequency error 0 Hz is within error tolerance of 1000 Hz"));
    board_clkctl_set_counter_skew(50000);
    EXPECT_EQ(Clock_RunBIST(ctx), -1);
    lines = all_lines("Clock BIST Log");
    EXPECT_TRUE(sdt::has_line(lines, "   Clock gcc_gp1_clk BIST Failed!"));
    // Clocks that started off end off.
    uint32_t on = 1;
    EXPECT_EQ(Clock_IsClockOn(nullptr, reinterpret_cast<ClockIdType>(&ctx->clocks[12]), &on), 0);
    EXPECT_EQ(on, 0u);
  });
}

TEST(Clock, FailedOperationsReleaseTheLockForOtherThreads) {
  with_clock([](DalDeviceHandle *h) {
    // Failures inside the driver's lock: a domain without an active entry, a
    // frequency no plan has, a source change on a running PLL of another VCO.
    EXPECT_EQ(DalClock_EnableClock(h, clock_id(h, "gcc_pdm2_clk")), CLOCK_ERROR_INTERNAL);
    uint32_t got;
    EXPECT_EQ(DalClock_SetClockFrequency(h, clock_id(h, "gcc_gp1_clk"), 1, CLOCK_FREQUENCY_HZ_EXACT, &got),
              CLOCK_ERROR_NOT_SUPPORTED);
    ClockSourceIdType apcs = 0;
    ASSERT_EQ(DalClock_GetSourceId(h, "APCSPLL0", &apcs), 0);
    EXPECT_EQ(DalClock_SetSourceFrequency(h, apcs, 1, CLOCK_FREQUENCY_MHZ_EXACT, &got), CLOCK_ERROR_NOT_SUPPORTED);
    bool done = false;
    kt::thread other;
    ClockIdType gp = clock_id(h, "gcc_gp1_clk");
    // Of higher priority, it runs to its end inside create unless it blocks.
    ASSERT_EQ(other.create("other", 10, [&] {
      uint32_t on = 0;
      EXPECT_EQ(DalClock_EnableClock(h, gp), 0);
      EXPECT_EQ(DalClock_IsClockOn(h, gp, &on), 0);
      EXPECT_EQ(on, 1u);
      EXPECT_EQ(DalClock_DisableClock(h, gp), 0);
      done = true;
    }), TX_SUCCESS);
    EXPECT_TRUE(done);
    tx_thread_terminate(&other.tcb);
    tx_thread_delete(&other.tcb);
  });
}

TEST(Clock, ProcessorSelfTestWalksTheLevels) {
  with_clock([](DalDeviceHandle *) {
    Clock_RunCPUBIST(Clock_GetDriverContext());
    std::vector<std::string> lines = all_lines("Clock NPA BIST Log");
    for (const char *line : {"CPU resource state frequency   : 403200000 Hz",
                             "CPU resource state frequency   : 499200000 Hz",
                             "CPU resource state frequency   : 806400000 Hz"})
      EXPECT_TRUE(sdt::has_line(lines, line));
    uint32_t ok = 0;
    for (const std::string &l : lines) ok += l == "CPU clock set frequency: SUCCESS";
    EXPECT_EQ(ok, 3u);
    EXPECT_EQ(cpu_khz(), 806400u);  // the kept state again
  });
}

TEST(Clock, VotesBeforeTheRailExistsAreSentWhenItComes) {
  with_clock(
      [](DalDeviceHandle *h) {
        ASSERT_EQ(DalClock_EnableClock(h, clock_id(h, "gcc_gp1_clk")), 0);
        EXPECT_NE(npa_query_resource_available("/clk/cpu"), NPA_QUERY_SUCCESS);  // waits for its rail
        npa_resource_state initial = 0;
        g_rail_res.handle = nullptr;
        npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
        bool sent = false;
        for (const rail_call &c : g_rail) sent |= c.client == "clock" && c.level == CLOCK_VREG_LEVEL_LOW;
        EXPECT_TRUE(sent);
        EXPECT_EQ(cpu_khz(), 806400u);
      },
      false);
}

TEST(Clock, EarlyRngVotesBecomeReferences) {
  with_clock(
      [](DalDeviceHandle *h) {
        ClockIdType prng = clock_id(h, "gcc_prng_ahb_clk");
        EXPECT_EQ(reinterpret_cast<ClockRecord *>(prng)->refs, 2u);
        Clock_RngRelease();
        Clock_RngRelease();
        uint32_t on = 1;
        EXPECT_EQ(DalClock_IsClockOn(h, prng, &on), 0);
        EXPECT_EQ(on, 0u);
        EXPECT_EQ(Clock_RngAcquire(), 0);
        EXPECT_EQ(DalClock_IsClockOn(h, prng, &on), 0);
        EXPECT_EQ(on, 1u);
      },
      true,
      [] {
        EXPECT_EQ(Clock_RngAcquire(), 0);
        EXPECT_EQ(Clock_RngAcquire(), 0);
        EXPECT_TRUE(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_BRANCH_VOTE) & 0x100);
      });
}

// A branch as the model runs it: enabled, out of reset and fed by a running root.
bool model_branch_on(const char *name) {
  ClockRecord *c = nullptr;
  EXPECT_EQ(Clock_FindClock(Clock_GetDriverContext(), name, &c), 0) << name;
  uint32_t v = c ? board_clkctl_peek(c->hal->cbcr) : 0x80000000u;
  return (v & 1) && !(v & 0x80000000u);
}

// The PWM block comes up on the real clock driver: its core clock is found,
// runs at the rate its counts assume and is on exactly while a channel is.
TEST(Clock, PwmComesUpOnItsXoBranch) {
  with_clock([](DalDeviceHandle *clk) {
    pwm_reset_state();
    ClockIdType core = clock_id(clk, "gcc_pwm0_xo512_clk");
    uint32_t hz = 0;
    EXPECT_EQ(DalClock_GetClockFrequency(clk, core, &hz), 0);
    EXPECT_EQ(hz, 19200000u);
    EXPECT_FALSE(model_branch_on("gcc_pwm0_xo512_clk"));
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByName(PWM_DEVICE_NAME, &h), 0);
    EXPECT_TRUE(model_branch_on("gcc_pdm_ahb_clk"));
    uint32_t id = 0, fin = 0;
    ASSERT_EQ(PWM_GetPWMId(h, 0, &id), PWM_OK);
    ASSERT_EQ(PWM_SetFrequency(h, id, 1000), PWM_OK);
    ASSERT_EQ(PWM_SetDutyCycle(h, id, 25), PWM_OK);
    ASSERT_EQ(PWM_Enable(h, id, 1), PWM_OK);
    board_pwm_channel_state ch{};
    board_pwm_channel(0, &ch);
    EXPECT_EQ(ch.period, 19199u);
    EXPECT_EQ(ch.high, 4800u);
    EXPECT_EQ(ch.enabled, 1);
    EXPECT_TRUE(model_branch_on("gcc_pwm0_xo512_clk"));
    EXPECT_EQ(PWM_GetClockFrequency(h, id, &fin), PWM_OK);
    EXPECT_EQ(fin, hz);
    ASSERT_EQ(PWM_Enable(h, id, 0), PWM_OK);
    EXPECT_FALSE(model_branch_on("gcc_pwm0_xo512_clk"));
    EXPECT_EQ(PWM_ReleasePWMId(h, id), PWM_OK);
    DalDev_Detach(h);
  });
}

// The names the I2C and SPI cores carry in their board data are the clock
// driver's, and the model runs them once the driver enables them.
TEST(Clock, BusCoresFindTheirClocks) {
  with_clock([](DalDeviceHandle *h) {
    ClockIdType i2c = clock_id(h, "gcc_blsp1_yub2_i2c_apps_clk");
    uint32_t got = 0;
    EXPECT_EQ(DalClock_SetClockFrequency(h, i2c, 19200, CLOCK_FREQUENCY_KHZ_AT_MOST, &got), 0);
    EXPECT_EQ(got, 19200u);
    for (const char *name : {"gcc_blsp1_yub2_i2c_apps_clk", "gcc_blsp1_yub1_spi_apps_clk", "gcc_blsp1_ahb_clk"}) {
      ASSERT_EQ(DalClock_EnableClock(h, clock_id(h, name)), 0) << name;
      EXPECT_TRUE(model_branch_on(name)) << name;
    }
  });
}

TEST(ClockHal, MuxAndPllEdges) {
  with_clock([](DalDeviceHandle *) {
    ClockRecord *gp = nullptr;
    ASSERT_EQ(Clock_FindClock(Clock_GetDriverContext(), "gcc_gp3_clk", &gp), 0);
    HALClockDomainDesc *d = gp->domain->hal;
    uint32_t cfg = board_clkctl_peek(d->root + 4);
    // A source the domain's map lacks leaves the hardware as it was.
    HALClockMuxConfig unmapped = {HAL_CLK_SOURCE_APCSPLL0, 2, 0, 0, 0};
    HAL_clk_ConfigClockMux(d, &unmapped);
    EXPECT_EQ(board_clkctl_peek(d->root + 4), cfg);
    // M >= N programs no counter and leaves dual-edge mode off.
    HALClockMuxConfig bad_mn = {HAL_CLK_SOURCE_XO, 4, 5, 5, 5};
    HAL_clk_ConfigClockMux(d, &bad_mn);
    EXPECT_EQ(board_clkctl_peek(d->root + 8), 0u);
    EXPECT_FALSE(board_clkctl_peek(d->root + 4) & (1u << 13));
    EXPECT_EQ(board_clkctl_root_hz(d->root - BOARD_GCC_BASE), 9600000u);
    HALClockMuxConfig read{};
    HAL_clk_DetectClockMuxConfig(d, &read);
    EXPECT_EQ(read.source, HAL_CLK_SOURCE_XO);
    EXPECT_EQ(read.div2x, 4u);
    // Measuring a clock that is off reads 0 and leaves the debug mux alone.
    uint32_t dbg = board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_DEBUG_CTL), hz = 1;
    HAL_clk_CalcClockFrequency(gp->hal, &hz);
    EXPECT_EQ(hz, 0u);
    EXPECT_EQ(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_DEBUG_CTL), dbg);
    // The running processor PLL answers an enable without being touched.
    uint32_t mode = board_clkctl_peek(BOARD_APCS_BASE + BOARD_APCS_PLL);
    ASSERT_EQ(mode & 7, 7u);
    EXPECT_TRUE(HAL_clk_EnableSource(HAL_CLK_SOURCE_APCSPLL0, 0, nullptr));
    EXPECT_EQ(board_clkctl_peek(BOARD_APCS_BASE + BOARD_APCS_PLL), mode);
    // A full configuration of the shared PLL under its vote state machine
    // rearms the state machine and keeps it running on the vote.
    HALClockPLLConfig pll{};
    HAL_clk_DetectPLLConfig(HAL_CLK_SOURCE_GPLL0, &pll);
    ASSERT_TRUE(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_GPLL0) & (1u << 20));
    EXPECT_TRUE(HAL_clk_ConfigPLL(HAL_CLK_SOURCE_GPLL0, &pll, 0));
    EXPECT_TRUE(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_GPLL0) & (1u << 20));
    EXPECT_EQ(board_clkctl_peek(BOARD_GCC_BASE + BOARD_GCC_GPLL0) & 7, 0u);
  });
}

}  // namespace
