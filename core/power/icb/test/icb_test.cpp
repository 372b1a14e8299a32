// The bus arbiter over the real NPA, clock driver and RPM client against the
// board's RPM model and QoS register blocks: request translation, the
// aggregation of pairs over their routes, the "bmas"/"bslv" votes and their
// sets, the interconnect clock votes, the local QoS programming, and the QoS
// hardware layer's register arithmetic.
#include <gtest/gtest.h>

#include "board_icb_qos.h"
#include "board_rpm.h"
#include "clock.h"
#include "clock_internal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "icb_internal.h"
#include "icb_qos_hal.h"
#include "icbarb.h"
#include "npa.h"
#include "npa_resource.h"
#include "rpm.h"
#include "rpm_test_env.h"
#include "spi_plat.h"
#include "dalprop_internal.h"
#include "uart_tal.h"
#include <memory>
#include "sysdrv_test_env.h"

namespace {

constexpr uint32_t kBmas = RPM_KEY('b', 'm', 'a', 's'), kBslv = RPM_KEY('b', 's', 'l', 'v');
constexpr uint32_t kBw = RPM_KEY('b', 'w', 0, 0);
constexpr uint32_t kClk2 = RPM_KEY('c', 'l', 'k', '2'), kKHz = RPM_KEY('K', 'H', 'z', 0);
constexpr uint64_t kNone = 0xDEADDEADDEADull;

// ---- the boot ---------------------------------------------------------------------

npa_resource_state pass(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", pass, 0, nullptr, 0, nullptr, 1, &g_rail_res};

void with_icb(const std::function<void()> &body) {
  rpm_test::run([&] {
    gpioint_init();
    Clock_Reset();
    npa_resource_state initial = 0;
    g_rail_res.handle = nullptr;
    npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
    clk_regime_init();
    icbarb_init();
    rpm_test::settle();
    ASSERT_EQ(npa_query_resource_available("/icb/arbiter"), NPA_QUERY_SUCCESS);
    body();
    gpioint::shutdown();
  });
}

uint64_t rpm_bw(uint32_t set, uint32_t type, uint32_t id) {
  uint64_t v = kNone;
  if (board_rpm_value(set, type, id, kBw, &v, sizeof v) != 8) return kNone;
  return v;
}

icb_arb_request type0(uint64_t bytes, uint32_t p1, uint32_t p2) { return {0, 0, bytes, p1, p2, 0, 0}; }
icb_arb_request type1(uint64_t bw, uint32_t pct) { return {1, 0, bw, pct, 0, 0, 0}; }
icb_arb_request type2(uint64_t ib, uint64_t ab) { return {2, 0, ib, (uint32_t)ab, (uint32_t)(ab >> 32), 0, 0}; }

const icb_arb_pair kCpu[] = {{0, 0}};
const icb_arb_pair kBlsp[] = {{86, 0}};
const icb_arb_pair kBoth[] = {{0, 0}, {86, 0}};

// ---- translation and the RPM votes ----------------------------------------------

TEST(IcbArb, EntriesTranslateIntoTheAverageTheRpmIsAskedFor) {
  with_icb([] {
    npa_client_handle c = icb_arb_create_required_client("test", kCpu, 1);
    ASSERT_NE(c, nullptr);
    struct row {
      icb_arb_request r;
      uint64_t ab;
    } rows[] = {
        {type0(1000, 3, 7), 143000000ull},
        {type0(0, 0, 0), 0},
        {type1(1000000, 50), 500000},
        {type1(1344000000ull, 100), 1344000000ull},
        {type2(5, 6000000000ull), 6000000000ull},
    };
    for (const row &r : rows) {
      EXPECT_EQ(icb_arb_issue_request(c, &r.r, 1), ICBARB_OK);
      rpm_test::settle();
      EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 0), r.ab) << r.r.type << " " << r.r.value;
      EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), r.ab) << r.r.type << " " << r.r.value;
    }
    npa_destroy_client(c);
  });
}

TEST(IcbArb, BadRequestsAreRefused) {
  with_icb([] {
    const icb_arb_pair nowhere[] = {{0, 99}};
    EXPECT_EQ(icb_arb_create_client("nowhere", nowhere, 1), nullptr);
    EXPECT_EQ(icb_arb_create_client("none", kCpu, 0), nullptr);
    npa_client_handle c = icb_arb_create_client("two", kBoth, 2);
    ASSERT_NE(c, nullptr);
    icb_arb_request good[2] = {type1(1000000000ull, 100), type1(500000000ull, 100)};
    EXPECT_EQ(icb_arb_issue_request(c, good, 2), ICBARB_OK);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 1500000000ull);
    // A count that is not the client's pair count changes nothing.
    EXPECT_EQ(icb_arb_issue_request(c, good, 1), ICBARB_ERROR_COUNT);
    EXPECT_EQ(icb_arb_issue_request(nullptr, good, 2), ICBARB_ERROR_INVALID);
    EXPECT_EQ(icb_arb_issue_request(c, nullptr, 2), ICBARB_ERROR_INVALID);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 1500000000ull);
    // An invalid second entry withdraws the first pair's request too.
    icb_arb_request bad[2] = {type1(700000000ull, 100), {9, 0, 1, 0, 0, 0, 0}};
    EXPECT_EQ(icb_arb_issue_request(c, bad, 2), ICBARB_ERROR_INVALID);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 0u);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 0), 0u);
    icb_arb_request zero_divisor = type0(1000, 0, 7);
    npa_client_handle one = icb_arb_create_client("one", kCpu, 1);
    EXPECT_EQ(icb_arb_issue_request(one, &zero_divisor, 1), ICBARB_ERROR_INVALID);
    EXPECT_EQ(icb_arb_issue_request(one, good, 1), ICBARB_OK);  // the status was cleared
    npa_destroy_client(one);
    npa_destroy_client(c);
  });
}

TEST(IcbArb, ClientsOnOneSlaveAddTheirAveragesAndCompletingTakesThemBack) {
  with_icb([] {
    npa_client_handle a = icb_arb_create_required_client("a", kCpu, 1);
    npa_client_handle b = icb_arb_create_required_client("b", kBlsp, 1);
    icb_arb_request ra = type2(900000000ull, 1000000000ull), rb = type2(1200000000ull, 300000000ull);
    EXPECT_EQ(icb_arb_issue_request(a, &ra, 1), ICBARB_OK);
    EXPECT_EQ(icb_arb_issue_request(b, &rb, 1), ICBARB_OK);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 1300000000ull);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 0), 1000000000ull);  // the processor's own port
    // DDR's clock: the memory bus scales the average by 153 % (peaks
    // unscaled), one port, 8 bytes a cycle: ceil(1.3e9 x 1.53 / 8000) kHz.
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk2, 0, kKHz, 0), 248625u);
    npa_complete_request(b);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 1000000000ull);
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk2, 0, kKHz, 0), 191250u);
    npa_destroy_client(a);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 0u);
    npa_destroy_client(b);
  });
}

TEST(IcbArb, APeakAboveTheScaledAverageSetsTheClock) {
  with_icb([] {
    npa_client_handle a = icb_arb_create_required_client("a", kCpu, 1);
    icb_arb_request r = type2(4000000000ull, 1000000000ull);
    EXPECT_EQ(icb_arb_issue_request(a, &r, 1), ICBARB_OK);
    rpm_test::settle();
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kClk2, 0, kKHz, 0), 500000u);
    npa_destroy_client(a);
  });
}

TEST(IcbArb, SleepSetKeepsWhatRequiredClientsAskedAndNextAwakeGoesToItsSet) {
  with_icb([] {
    npa_client_handle req = icb_arb_create_required_client("req", kCpu, 1);
    icb_arb_request r = type1(800000000ull, 100);
    icb_arb_issue_request(req, &r, 1);
    rpm_force_sync(RPM_SLEEP_SET);  // as the way into sleep hands the set over
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 0), 800000000ull);
    // Required equals total: the sleep set is invalidated, not given a value.
    EXPECT_EQ(rpm_bw(RPM_SLEEP_SET, kBmas, 0), kNone);
    npa_client_handle sup = icb_arb_create_client("sup", kCpu, 1);
    npa_request_attr_set(sup, NPA_REQUEST_NEXT_AWAKE);
    icb_arb_request s = type1(200000000ull, 100);
    icb_arb_issue_request(sup, &s, 1);
    rpm_force_sync(RPM_SLEEP_SET);
    rpm_force_sync(RPM_NEXT_ACTIVE_SET);  // both are handed over on the way into sleep
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_NEXT_ACTIVE_SET, kBmas, 0), 1000000000ull);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 0), 800000000ull);  // unchanged
    EXPECT_EQ(rpm_bw(RPM_SLEEP_SET, kBmas, 0), 800000000ull);   // what the required client asked
    npa_destroy_client(sup);
    npa_destroy_client(req);
  });
}

TEST(IcbArb, TheSpiDriversPnocVoteGoesThroughTheArbiter) {
  with_icb([] {
    spi_devcfg c{};
    c.pnoc_vote = 1;
    c.pnoc_ib = 400000000;
    c.pnoc_ab = 200000000;
    c.pnoc_master = 86;
    c.pnoc_slave = 0;
    EXPECT_EQ(IBUSPLAT_SetPNOCVote(&c, 0), 0u);
    rpm_test::settle();
    ASSERT_NE(c.pnoc_client, nullptr);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 200000000ull);
    EXPECT_EQ(IBUSPLAT_SetPNOCVote(&c, 1), 0u);
    rpm_test::settle();
    EXPECT_EQ(c.pnoc_client, nullptr);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 0u);
    EXPECT_EQ(IBUSPLAT_SetPNOCVote(&c, 2), 0x0E00000Du);
    // Without the board data's vote nothing is asked of the arbiter.
    spi_devcfg off{};
    EXPECT_EQ(IBUSPLAT_SetPNOCVote(&off, 0), 0u);
    EXPECT_EQ(off.pnoc_client, nullptr);
  });
}

// Board data of a UART whose bus votes are asked for: the Pnoc pair {86, 0}
// and, on the memory bus, the processor's pair {0, 0}.
struct uart_vote_props {
  const DalDeviceId ids[1] = {0x2001002};
  DalPropSourceEntry entries[9] = {
      {"UartClockName", 0, DALPROP_SRC_STRING, 0, "gcc_blsp1_uart1_apps_clk", nullptr, 0},
      {"PnocVoteEnable", 0, DALPROP_SRC_UINT32, 1, nullptr, nullptr, 0},
      {"PnocIBval", 0, DALPROP_SRC_UINT32, 400000000, nullptr, nullptr, 0},
      {"PnocABval", 0, DALPROP_SRC_UINT32, 200000000, nullptr, nullptr, 0},
      {"PnocArbMaster", 0, DALPROP_SRC_UINT32, 86, nullptr, nullptr, 0},
      {"PnocArbSlave", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
      {"NocapIBval", 0, DALPROP_SRC_UINT32, 300000000, nullptr, nullptr, 0},
      {"NocapABval", 0, DALPROP_SRC_UINT32, 100000000, nullptr, nullptr, 0},
      {"NocapArbMaster", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
  };
  std::unique_ptr<dalprop_build_area> area = std::make_unique<dalprop_build_area>();
  DalPropDirectory dir{};
  DalPropHandle handle(uint32_t count) {
    const DalPropDeviceSource src = {"uart_vote_test", 1, ids, count, entries};
    const DalPropDeviceSource *const sources[] = {&src};
    EXPECT_EQ(dalprop_build(sources, 1, area.get(), &dir), 0);
    return {&dir, dir.names[0].prop_offset};
  }
};

TEST(IcbArb, TheUartsBusVotesFollowItsRateAndItsClock) {
  with_icb([] {
    uart_vote_props p;
    DalPropHandle h = p.handle(9);
    tal_clock *c = nullptr;
    ASSERT_EQ(tal_clock_open_from(&h, 0x2001002, &c), 0);
    ASSERT_NE(c->pnoc_client, nullptr);
    ASSERT_NE(c->nocap_client, nullptr);
    // A rate chosen with the clock off waits for the enable.
    EXPECT_EQ(tal_clock_set_frequency(c, 19200000), 0);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), kNone);
    ASSERT_EQ(tal_clock_enable(c), 0);
    rpm_test::settle();
    // Both pairs end at slave 0; only the processor is a master of the RPM's.
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 300000000ull);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 0), 100000000ull);
    // Below the full rate: the floor on the Pnoc, nothing on the memory bus.
    EXPECT_EQ(tal_clock_set_frequency(c, 7372800), 0);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 500000ull);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 0), 0u);
    // The clock off withdraws the votes; on again, the rate's vote returns.
    EXPECT_EQ(tal_clock_disable(c), 0);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 0u);
    ASSERT_EQ(tal_clock_enable(c), 0);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 500000ull);
    tal_clock_close(c);
    rpm_test::settle();
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 0u);
    // Without the Nocap values only the Pnoc client is made; with the
    // vote asked for but no master the board data is refused.
    uart_vote_props q;
    h = q.handle(6);
    ASSERT_EQ(tal_clock_open_from(&h, 0x2001002, &c), 0);
    EXPECT_NE(c->pnoc_client, nullptr);
    EXPECT_EQ(c->nocap_client, nullptr);
    tal_clock_close(c);
    uart_vote_props r;
    r.entries[4].value = 0;
    h = r.handle(6);
    EXPECT_NE(tal_clock_open_from(&h, 0x2001002, &c), 0);
    EXPECT_EQ(c, nullptr);
  });
}

// ---- local QoS on the register model ------------------------------------------------

constexpr uint32_t kNocPort2 = BOARD_PCNOC_BASE + 0x3000 + 0x80 * 2;
constexpr uint32_t kBimcPort3 = BOARD_BIMC_BASE + 0x8000 + 0x4000 * 3;

TEST(IcbArb, ThePeripheralRouteProgramsItsPortsQos) {
  with_icb([] {
    npa_client_handle c = icb_arb_create_required_client("blsp", kBlsp, 1);
    icb_arb_request r = type1(100000000ull, 100);
    EXPECT_EQ(icb_arb_issue_request(c, &r, 1), ICBARB_OK);
    rpm_test::settle();
    // The BLSP's port on the network-on-chip: mode 1 with its bandwidth.
    EXPECT_EQ(board_reg_read32(kNocPort2 + 0xC), 1u);
    EXPECT_EQ(board_reg_read32(kNocPort2 + 0x10), 667u);
    EXPECT_EQ(board_reg_read32(kNocPort2 + 0x14), 1u);
    EXPECT_EQ(board_reg_read32(kNocPort2 + 0x8), 0x5u);
    // The gateway's port on the memory bus: regulated at the same rate.
    EXPECT_EQ(board_reg_read32(kBimcPort3 + 0x300) & 1, 1u);
    EXPECT_EQ(board_reg_read32(kBimcPort3 + 0x304), 19u);
    EXPECT_EQ(board_reg_read32(kBimcPort3 + 0x308), 99u);
    EXPECT_NE(board_reg_read32(kBimcPort3 + 0x34C), 0u);
    // Not an RPM-owned master: no "bmas" vote of its own.
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBmas, 86), kNone);
    EXPECT_EQ(rpm_bw(RPM_ACTIVE_SET, kBslv, 0), 100000000ull);
    // Nothing asked: mode 0 with zero priorities and no regulator.
    npa_complete_request(c);
    rpm_test::settle();
    EXPECT_EQ(board_reg_read32(kNocPort2 + 0xC), 0u);
    EXPECT_EQ(board_reg_read32(kNocPort2 + 0x8), 0u);
    EXPECT_EQ(board_reg_read32(kBimcPort3 + 0x34C), 0u);
    EXPECT_EQ(board_reg_read32(kBimcPort3 + 0x304), 0u);
    // And the next request programs mode 1 again.
    EXPECT_EQ(icb_arb_issue_request(c, &r, 1), ICBARB_OK);
    rpm_test::settle();
    EXPECT_EQ(board_reg_read32(kNocPort2 + 0xC), 1u);
    EXPECT_NE(board_reg_read32(kBimcPort3 + 0x34C), 0u);
    npa_destroy_client(c);
  });
}

// ---- the QoS hardware layer ----------------------------------------------------------

void with_board(const std::function<void()> &body) { sdt::with_dal(body); }

TEST(IcbQosHal, NocBandwidthAndSaturationFields) {
  with_board([] {
    const uint32_t modes[15] = {0xF, 1, 0x5, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
    icb_noc_info info = {BOARD_PCNOC_BASE, 0, 15, 0, 19200, modes, {}, 7, 0, 0};
    noc_hal_init(&info);
    EXPECT_EQ(info.qos_offset, 0x3000u);  // layout 7 is layout 0
    EXPECT_EQ(info.qos_stride, 0x80u);
    struct row {
      uint64_t bw;
      uint32_t window, field, sat;
    } rows[] = {{100000000ull, 1000, 667, 1}, {9831000000ull, 1000, 0xFFFF, 47}, {20000000000ull, 1000, 0xFFFF, 47},
                {0, 1000, 0, 0}, {100000000ull, 100000000, 667, 0x3FF}};
    for (const row &r : rows) {
      icb_noc_bandwidth bw = {r.bw, r.window};
      noc_hal_set_bandwidth(&info, 0, &bw);
      EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x3000 + 0x10), r.field) << r.bw;
      EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x3000 + 0x14), r.sat) << r.bw;
    }
    icb_noc_bandwidth back{};
    icb_noc_bandwidth bw = {100000000ull, 1000};
    noc_hal_set_bandwidth(&info, 0, &bw);
    noc_hal_get_bandwidth(&info, 0, &back);
    EXPECT_EQ(back.bandwidth, 100000000ull);
    // Port 1 never has its mode written; port 2 (modes 0 and 2) never its bandwidth.
    noc_hal_set_mode(&info, 1, 0);
    noc_hal_set_mode(&info, 1, 1);
    EXPECT_EQ(board_icb_qos_write_count(BOARD_PCNOC_BASE + 0x3080 + 0xC), 0u);
    noc_hal_set_bandwidth(&info, 2, &bw);
    EXPECT_EQ(board_icb_qos_write_count(BOARD_PCNOC_BASE + 0x3100 + 0x10), 0u);
    noc_hal_set_mode(&info, 2, 1);  // not allowed there
    EXPECT_EQ(board_icb_qos_write_count(BOARD_PCNOC_BASE + 0x3100 + 0xC), 0u);
    noc_hal_set_mode(&info, 2, 2);
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x3100 + 0xC), 2u);
    // A running regulator is stopped while its fields change, then restored.
    uint32_t writes = board_icb_qos_write_count(BOARD_PCNOC_BASE + 0x3000 + 0xC);
    noc_hal_set_mode(&info, 0, 1);
    noc_hal_set_bandwidth(&info, 0, &bw);
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x3000 + 0xC), 1u);
    EXPECT_EQ(board_icb_qos_write_count(BOARD_PCNOC_BASE + 0x3000 + 0xC), writes + 3);
    noc_hal_set_bandwidth(&info, 15, &bw);  // out of range: nothing
    icb_noc_priority p = {2, 1};
    noc_hal_set_priority(&info, 0, &p);
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x3000 + 0x8), 0x9u);
  });
}

TEST(IcbQosHal, BimcRegulatorArithmetic) {
  struct row {
    uint32_t hw;
    uint64_t bw;
    uint32_t window;
    uint64_t high, low;
    uint32_t period, count, scale, high_reg, low_reg;
  } rows[] = {
      {0x30020001, 100000000ull, 1000, 110000000ull, 90000000ull, 19, 99, 0, 9, 0xFFF7},
      {0x30020001, 4000000000ull, 100000, 4000000000ull, 4000000000ull, 1023, 13320, 1, 0, 0},
      {0x20010001, 4000000000ull, 100000, 4000000000ull, 4000000000ull, 1023, 32767, 0, 0, 0},
      {0x30020001, 0, 1000, 5, 5, 0, 0, 0, 0, 0},
      {0x30020001, 100000000ull, 0, 5, 5, 0, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    with_board([&] {
      board_icb_qos_set_hw_version(r.hw);
      icb_bimc_info info = {BOARD_BIMC_BASE, 19200, 0, 0, 0, 0, 0, 0, 0};
      bimc_hal_init(&info);
      EXPECT_EQ(info.master_port_count, BOARD_BIMC_MASTER_PORTS);
      EXPECT_EQ(info.slave_port_count, BOARD_BIMC_SLAVE_PORTS);
      EXPECT_EQ(info.addr_width, BOARD_BIMC_ADDR_WIDTH);
      EXPECT_EQ(info.hw_version, r.hw);
      uint32_t b = BOARD_BIMC_BASE + 0x8000 + 0x4000 * 1;
      board_reg_write32(b + 0x304, 0x3FF);  // left from before: must be cleared for a zero
      icb_bimc_bandwidth bw = {r.bw, r.window, r.high, 0, r.low};
      bimc_hal_set_bandwidth(&info, 1, &bw);
      EXPECT_EQ(board_reg_read32(b + 0x304), r.period) << r.bw;
      EXPECT_EQ(board_reg_read32(b + 0x308), r.count) << r.bw;
      EXPECT_EQ((board_reg_read32(b + 0x300) >> 4) & 1, r.scale) << r.bw;
      EXPECT_EQ(board_reg_read32(b + 0x320), r.high_reg) << r.bw;
      EXPECT_EQ(board_reg_read32(b + 0x328), r.low_reg) << r.bw;
      bimc_hal_set_bandwidth(&info, BOARD_BIMC_MASTER_PORTS, &bw);  // out of range: nothing
      EXPECT_EQ(board_icb_qos_write_count(BOARD_BIMC_BASE + 0x8000 + 0x4000 * BOARD_BIMC_MASTER_PORTS + 0x304), 0u);
    });
  }
}

TEST(IcbQosHal, BimcModesPrioritiesAndSlaveArbitration) {
  with_board([] {
    icb_bimc_info info = {BOARD_BIMC_BASE, 19200, 0, 0, 0, 0, 0, 0, 0};
    bimc_hal_init(&info);
    uint32_t b = BOARD_BIMC_BASE + 0x8000;
    board_reg_write32(b + 0x300, 0xAB000010);
    bimc_hal_set_mode(&info, 0, 1);
    EXPECT_EQ(board_reg_read32(b + 0x300), 0xAB000001u);  // bits 24-31 kept
    bimc_hal_set_mode(&info, 0, 2);
    EXPECT_EQ(board_reg_read32(b + 0x300), 0xAB000000u);
    bimc_hal_set_mode(&info, 0, 4);  // no such mode
    EXPECT_EQ(board_reg_read32(b + 0x300), 0xAB000000u);
    icb_bimc_priority p{};
    p.fixed = {1, 2, 0};
    p.levels[0] = {1, 3, 2};
    p.levels[3] = {0, 1, 1};
    bimc_hal_set_priority(&info, 0, 1, &p);
    EXPECT_EQ(board_reg_read32(b + 0x34C), 0x80000302u);
    EXPECT_EQ(board_reg_read32(b + 0x340), 0x101u);
    bimc_hal_set_priority(&info, 0, 0, &p);
    for (uint32_t r = 0x340; r <= 0x34C; r += 4) EXPECT_EQ(board_reg_read32(b + r), 0x201u) << r;
    bimc_hal_set_slave_arbitration(&info, 1, 0x5);
    EXPECT_EQ(board_reg_read32(BOARD_BIMC_BASE + 0x49210 + 0x8000), 0x5u);
    bimc_hal_set_slave_arbitration(&info, BOARD_BIMC_SLAVE_PORTS, 0x5);  // out of range
    EXPECT_EQ(board_icb_qos_write_count(BOARD_BIMC_BASE + 0x49210 + 0x8000 * BOARD_BIMC_SLAVE_PORTS), 0u);
  });
}

TEST(IcbQosHal, LimiterFieldsAndHaltWithoutAcknowledgement) {
  with_board([] {
    const uint32_t idx[] = {1};
    icb_noc_limiter l = {"PC_NOC", BOARD_PCNOC_BASE, 0, 2, 1, idx, 2};
    noc_hal_set_limit(&l, 1, 2, 300000000ull);  // level 2: word 3 - 1 = +32, upper half
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x200 + 24 + 8), 300u << 16);
    noc_hal_set_limit(&l, 1, 3, ~0ull);  // level 3: the same word, lower half, clipped
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x200 + 24 + 8), (300u << 16) | 0xFFFF);
    noc_hal_set_limit(&l, 2, 3, 1);  // index out of range
    noc_hal_set_limit(&l, 1, 8, 1);  // level out of range
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x200 + 24 + 8), (300u << 16) | 0xFFFF);
    icb_tcsr_info t = {"PC_NOC", BOARD_PCNOC_BASE + 0x8000, 0, 2, 0x10, 0x10, 1, 5};
    EXPECT_EQ(tcsr_hal_halt_port(&t, 1), 0u);  // the status never shows the halt
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x8020), 0u);
    EXPECT_EQ(board_icb_qos_write_count(BOARD_PCNOC_BASE + 0x8020), 2u);  // halted, then released
    board_reg_write32(BOARD_PCNOC_BASE + 0x8014, 1);  // port 0 acknowledges
    EXPECT_EQ(tcsr_hal_halt_port(&t, 0), 1u);
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x8010), 1u);
    EXPECT_EQ(tcsr_hal_unhalt_port(&t, 0), 1u);
    EXPECT_EQ(board_reg_read32(BOARD_PCNOC_BASE + 0x8010), 0u);
    EXPECT_EQ(tcsr_hal_halt_port(&t, 2), 0u);
    EXPECT_EQ(tcsr_hal_unhalt_port(&t, 2), 0u);
  });
}

}  // namespace
