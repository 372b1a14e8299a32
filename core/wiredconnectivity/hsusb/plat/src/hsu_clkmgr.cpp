// The USB core's clocks and votes. Clocks go through the DAL clock driver;
// bandwidth, CPU rail and oscillator through NPA, so the RPM sees each
// vote. Every switch is idempotent: the low-power sequence may ask twice.
#include <initializer_list>

#include "clock.h"
#include "dal.h"
#include "err.h"
#include "hsu_log.h"
#include "hsu_plat.h"
#include "hsu_plat_internal.h"

namespace {

constexpr uint32_t kClientType = NPA_CLIENT_REQUIRED;
const char *const kClockNames[4] = {"gcc_usb_hs_phy_cfg_ahb_clk", "gcc_usb_hs_system_clk",
                                    "gcc_usb_hs_inactivity_timers_clk", "gcc_pcnoc_usb_clk"};
enum { kAhb, kSystem, kInactivity, kPcnoc };
constexpr uint32_t kSystemMhz = 133;
constexpr uint32_t kMatchMhzAtLeast = 0x20;

struct hsu_clkmgr_state {
  uint8_t clocks_on, votes_on, perf;
  npa_client_handle pcnoc, bimc, cpu_vdd, xo;
  uint8_t cpu_voted, xo_voted;
  uint8_t pcnoc_held;  // the clocks' own bus vote, taken with the clocks on
  DalDeviceHandle *dal;
  ClockIdType ids[4];
  uint32_t core_state;
};

hsu_clkmgr_state g;

void core0(uint32_t core) {
  if (core != 0) ERR_FATAL(core, 0, 0);
}

npa_resource_state pcnoc_khz() { return g.perf == 0 ? 50000 : 100000; }
npa_resource_state bimc_khz() { return g.perf == 0 ? 19200 : 240000; }

bool inert() { return hsu_plat_config_get()->platform_kind == HSU_PLATFORM_INERT; }

void dal_ok(int rc, uint32_t what) {
  if (rc != 0) ERR_FATAL(what, static_cast<uint32_t>(rc), 0);
}

uint32_t vbus_low() { return !hsu_vregmgr_is_vbus_high(); }

} // namespace

extern "C" void hsu_DalClock_SetClockFrequency(DalDeviceHandle *handle, ClockIdType clock, uint32_t frequency,
                                               uint32_t match) {
  uint32_t result = 0;
  int rc = DalClock_SetClockFrequency(handle, clock, frequency, match, &result);
  // This chip's clock driver gives the system clock no frequency plan of its
  // own (it runs from its root as configured): a refusal of the setting is
  // logged as a short frequency; any other failure stays fatal.
  if (rc != CLOCK_ERROR_NOT_SUPPORTED) dal_ok(rc, static_cast<uint32_t>(clock));
  uint32_t wanted = (match & kMatchMhzAtLeast) ? frequency * 1000000u : frequency;
  if (rc != 0 || result < wanted) HSU_ULOG_FN(HSU_LOG_BUS, "%s, error, resultFreq %u", result);
}

extern "C" void hsu_npa_issue_required_request(npa_client_handle client, npa_resource_state value) {
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, start, client 0x%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client)));
  npa_issue_request(client, value);
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, end, state %u", value);
}

extern "C" void hsu_npa_complete_request(npa_client_handle client) {
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, start, client 0x%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client)));
  npa_complete_request(client);
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, end");
}

extern "C" void hsu_clkmgr_init(void) {
  // The stack's start runs this again after the platform hook: the clients
  // made then, the requests they hold (the oscillator's above all) and the
  // clocks already on are kept, or nobody would be left to let them go and
  // the core's low power would never release them.
  if (g.dal != nullptr) {
    g.perf = hsu_plat_config_get()->performance_settings;
    return;
  }
  g = hsu_clkmgr_state{};
  g.perf = hsu_plat_config_get()->performance_settings;
  if (DalDev_AttachById(DALDEVICEID_CLOCK, &g.dal) != 0 || g.dal == nullptr) ERR_FATAL(0, 0, 0);
  for (int i = 0; i < 4; i++) {
    int rc = DalClock_GetClockId(g.dal, kClockNames[i], &g.ids[i]);
    // This chip's clock driver names the USB AHB clock "gcc_usb_hs_ahb_clk"
    // and has no separate inactivity-timers branch: the AHB clock is taken
    // under its name, and a missing timers branch is left out.
    if (rc == CLOCK_ERROR_NOT_FOUND && i == kAhb) rc = DalClock_GetClockId(g.dal, "gcc_usb_hs_ahb_clk", &g.ids[i]);
    if (rc == CLOCK_ERROR_NOT_FOUND && i == kInactivity) {
      g.ids[i] = 0;
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, no_inactivity_timers_clk");
      continue;
    }
    dal_ok(rc, i);
  }
  if (inert()) return;
  g.pcnoc = npa_create_sync_client("/clk/pcnoc", "hsusb_pcnoc_bus_client", kClientType, 0, nullptr);
  g.bimc = npa_create_sync_client("/clk/bimc", "hsusb_bimc_bus_client", kClientType, 0, nullptr);
  if (g.pcnoc == nullptr || g.bimc == nullptr) ERR_FATAL(0, 0, 0);
  if (hsu_plat_config_get()->disable_sleep_voting) {
    // The board's NPA graph has no "/core/cpu/vdd": without it there is no
    // CPU-rail vote to make, rather than a fatal error at every start.
    if (npa_query_resource_available("/core/cpu/vdd") == NPA_QUERY_SUCCESS)
      g.cpu_vdd = npa_create_sync_client("/core/cpu/vdd", "hsu_clkmgr_cpu_vdd", kClientType, 0, nullptr);
    else
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, no_cpu_vdd_resource");
  }
}

extern "C" void hsu_clkmgr_clocks_on(uint32_t core) {
  core0(core);
  if (g.clocks_on || g.dal == nullptr) return;
  static constexpr uint32_t kOnEvent[4] = {7, 5, 3, 1};
  hsu_bus_event_log(vbus_low() ? 9 : (g.core_state >= 1 && g.core_state <= 3 ? kOnEvent[g.core_state] : 7), 0);
  if (g.pcnoc) {
    hsu_npa_issue_required_request(g.pcnoc, pcnoc_khz());
    g.pcnoc_held = 1;
  }
  dal_ok(DalClock_EnableClock(g.dal, g.ids[kAhb]), kAhb);
  hsu_DalClock_SetClockFrequency(g.dal, g.ids[kSystem], kSystemMhz, kMatchMhzAtLeast);
  for (int i : {kSystem, kInactivity, kPcnoc})
    if (g.ids[i]) dal_ok(DalClock_EnableClock(g.dal, g.ids[i]), i);
  g.clocks_on = 1;
}

extern "C" void hsu_clkmgr_clocks_off(uint32_t core) {
  core0(core);
  if (!g.clocks_on) return;
  static constexpr uint32_t kOffEvent[4] = {8, 6, 4, 2};
  hsu_bus_event_log(vbus_low() ? 10 : (g.core_state >= 1 && g.core_state <= 3 ? kOffEvent[g.core_state] : 8), 0);
  uint32_t on = 0;
  DalClock_IsClockOn(g.dal, g.ids[kSystem], &on);
  if (on) dal_ok(DalClock_DisableClock(g.dal, g.ids[kSystem]), kSystem);
  for (int i : {kAhb, kInactivity, kPcnoc})
    if (g.ids[i]) dal_ok(DalClock_DisableClock(g.dal, g.ids[i]), i);
  if (g.cpu_voted) {
    hsu_npa_issue_required_request(g.cpu_vdd, 0);
    g.cpu_voted = 0;
  }
  g.clocks_on = 0;
  DalClock_IsClockOn(g.dal, g.ids[kSystem], &on);
  hsu_ulog_fn(HSU_LOG_BUS, "%s, %s is_system_clk_on %u", __func__, 2,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hsu_log_enum_name(0, HSU_LOG_ENUM_CLK_STATE))), on);
}

extern "C" void hsu_clkmgr_bus_votes_on(uint32_t core) {
  core0(core);
  if (g.votes_on || inert()) return;
  if (g.cpu_vdd && !g.cpu_voted) {
    hsu_npa_issue_required_request(g.cpu_vdd, 1);
    g.cpu_voted = 1;
  }
  hsu_npa_issue_required_request(g.pcnoc, pcnoc_khz());
  hsu_npa_issue_required_request(g.bimc, bimc_khz());
  g.votes_on = 1;
  hsu_ulog_fn(HSU_LOG_BUS, "%s, %s ", __func__, 1,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hsu_log_enum_name(1, HSU_LOG_ENUM_NPA_STATE))));
}

extern "C" void hsu_clkmgr_bus_votes_off(uint32_t core) {
  core0(core);
  // The bus vote the clocks took on their own goes too: otherwise a core
  // whose votes were never switched on (no host since start) would keep
  // the bus, and the oscillator under it, for good.
  if (!g.votes_on && !g.pcnoc_held) return;
  hsu_npa_complete_request(g.pcnoc);
  if (g.votes_on) hsu_npa_complete_request(g.bimc);
  g.votes_on = 0;
  g.pcnoc_held = 0;
}

extern "C" int hsu_clkmgr_is_clock_on(uint32_t core) {
  core0(core);
  return g.clocks_on == 1;
}

extern "C" int hsu_clkmgr_bus_votes_are_on(uint32_t core) {
  core0(core);
  return g.votes_on == 1;
}

extern "C" void hsu_clkmgr_core_state_set(uint32_t state) { g.core_state = state; }

extern "C" void hsu_xo_init(void) {
  if (g.xo == nullptr) g.xo = npa_create_sync_client("/xo/cxo", "hsusb_xo", kClientType, 0, nullptr);
  if (g.xo == nullptr) ERR_FATAL(0, 0, 0);
  hsu_xo_vote(2);
}

extern "C" void hsu_xo_vote(uint32_t value) {
  if (g.xo == nullptr) return;
  hsu_npa_issue_required_request(g.xo, value);
  g.xo_voted = value != 0;
}

extern "C" int hsu_xo_is_voted(void) { return g.xo_voted; }

void hsu_clkmgr_reset() { g = hsu_clkmgr_state{}; }
