// This board's interconnect as the arbiter and the configuration layer read
// it from the properties of "/core/buses/icb/arb": the memory-controller bus
// (BIMC), a bus without QoS hardware and the peripheral network-on-chip
// (PC_NOC); the processor and the BLSP as masters, DDR as the slave they
// reach, the PC_NOC-to-BIMC gateway between them, and the routes.
#include "dalprop.h"
#include "icb_internal.h"

namespace {

// ---- the configuration layer ------------------------------------------------------

icb_bimc_info g_bimc_info = {0, 19200, 0, 0, 0, 0, 0, 0, 0};
// Indexed by port, one bit per permitted mode. 0xF has bits 0 to 3 set, so noc_hal_set_mode
// accepts modes 0 to 3, and the bandwidth calls, which test for 0xA, go through.
const uint32_t kPcnocModes[15] = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
icb_noc_info g_pcnoc_info = {0, 0, 15, 0, 19200, kPcnocModes, {0, 0, 0, 0}, 0, 0, 0};

const char *const kBimcClocks[] = {"/clk/bimc"};
const char *const kPcnocClocks[] = {"/clk/pcnoc"};
// One slot per name in the clock list beside it; clocks_ready stores the created client at the
// same index.
npa_client_handle g_bimc_cfg_clients[1], g_pcnoc_cfg_clients[1];

// The name is also the region that icb_cfg_init maps. Scaling kind 1 is a fixed percentage, 153
// here, so there is no table.
icb_cfg_bus g_bus_bimc = {"BIMC", 0, 0, 0, ICB_BUS_BIMC, 0, 0, &g_bimc_info,
                          1, kBimcClocks, g_bimc_cfg_clients, 0, nullptr, nullptr,
                          {1, 153, 100, nullptr}, 0, nullptr, nullptr};
// skip_init together with ICB_BUS_NONE lets icb_cfg_init accept the null hardware record and pass
// over this bus.
icb_cfg_bus g_bus_none = {"", 1, 0, 0, ICB_BUS_NONE, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr,
                          {0, 0, 0, nullptr}, 0, nullptr, nullptr};
icb_cfg_bus g_bus_pcnoc = {"PC_NOC", 0, 0, 0, ICB_BUS_NOC, 0, 0, &g_pcnoc_info,
                           1, kPcnocClocks, g_pcnoc_cfg_clients, 0, nullptr, nullptr,
                           {0, 0, 0, nullptr}, 0, nullptr, nullptr};
icb_cfg_bus *const kBuses[] = {&g_bus_bimc, &g_bus_none, &g_bus_pcnoc};

// Two of these are 0 without a clash, because one is a master id and the other a slave id. The
// configuration and arbiter records must use the same id for the same port.
constexpr uint32_t kAppsId = 0, kBlspId = 86, kGatewayMasterId = 7, kEbiId = 0, kGatewaySlaveId = 45;

const uint32_t kAppsPorts[] = {0};
const uint32_t kGatewayPorts[] = {3};
const uint32_t kBlspPorts[] = {2};

// The gateway into the memory controller regulates the peripherals' traffic
// at what they asked; the BLSP's port likewise on the network-on-chip.
icb_qos_bimc g_gateway_qos = {0, {1, 1}, {{0, 0, 0}, {{1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}}, 0, 1000,
                              110, 100, 90, 0, {0, 0}};
// Mode 1 without the fixed flag follows the voted bandwidth over a window of 1000 ns. It is
// therefore never marked as applied, and each vote programs the port again.
icb_qos_noc g_blsp_qos = {1, {1, 1}, 0, 0, 1000, 0, 0, 0};

// RPM-owned and without QoS ports: its votes leave as bmas requests and touch no local register.
icb_cfg_master g_cfg_apps = {kAppsId, &g_bus_bimc, 1, kAppsPorts, nullptr, 1, 0, nullptr, nullptr, 0, 0,
                             nullptr, nullptr};
// Not RPM-owned, so its votes program port 3 through g_gateway_qos. The record has to be a BIMC
// one because the bus is.
icb_cfg_master g_cfg_gateway = {kGatewayMasterId, &g_bus_bimc, 1, kGatewayPorts, kGatewayPorts, 0, 0,
                                &g_gateway_qos, nullptr, 0, 0, nullptr, nullptr};
icb_cfg_master g_cfg_blsp = {kBlspId, &g_bus_pcnoc, 1, kBlspPorts, kBlspPorts, 0, 0, &g_blsp_qos, nullptr, 0, 0,
                             nullptr, nullptr};
icb_cfg_master *const kCfgMasters[] = {&g_cfg_apps, &g_cfg_gateway, &g_cfg_blsp};

const uint32_t kEbiPorts[] = {0};
const uint32_t kGatewaySlavePorts[] = {4};
// Both slaves are RPM-owned, which is what makes icb_cfg_slave_vote accept them.
icb_cfg_slave g_cfg_ebi = {kEbiId, &g_bus_bimc, 1, kEbiPorts, 1, 0, nullptr};
icb_cfg_slave g_cfg_gateway_slave = {kGatewaySlaveId, &g_bus_pcnoc, 1, kGatewaySlavePorts, 1, 0, nullptr};
icb_cfg_slave *const kCfgSlaves[] = {&g_cfg_ebi, &g_cfg_gateway_slave};

const char *const kCfgClockNodes[] = {"/clk/bimc", "/clk/pcnoc"};

// ---- the arbiter ------------------------------------------------------------------

icb_arb_bus g_arb_bimc = {1, {0, 0, 0, nullptr}, &g_bus_bimc};  // scaled as its configuration bus
icb_arb_bus g_arb_pcnoc = {1, {0, 0, 0, nullptr}, &g_bus_pcnoc};

// The empty braces leave one null client per vote class.
icb_clock_entry g_apps_clocks[] = {{"/clk/bimc", {}}};
icb_clock_entry g_gateway_clocks[] = {{"/clk/bimc", {}}};
icb_clock_entry g_blsp_clocks[] = {{"/clk/pcnoc", {}}};
icb_clock_entry g_ebi_clocks[] = {{"/clk/bimc", {}}};
icb_clock_entry g_gateway_slave_clocks[] = {{"/clk/pcnoc", {}}};

icb_master g_apps = {"APPSS_PROC", kAppsId, 1, g_apps_clocks, 8, &g_arb_bimc, {}, {}, {}, {}, nullptr, 0};
icb_master g_gateway = {"BIMC_PCNOC", kGatewayMasterId, 1, g_gateway_clocks, 8, &g_arb_bimc, {}, {}, {}, {},
                        nullptr, 0};
icb_master g_blsp = {"BLSP_1", kBlspId, 1, g_blsp_clocks, 4, &g_arb_pcnoc, {}, {}, {}, {}, nullptr, 0};
icb_master *const kMasters[] = {&g_apps, &g_gateway, &g_blsp};

// The second clock list is null with a count of 0, so loops bounded by the count don't touch it.
icb_slave g_ebi = {"EBI_CH0", kEbiId, {1, 0}, {g_ebi_clocks, nullptr}, 8, &g_arb_bimc, {}, {}, {}, 0};
icb_slave g_gateway_slave = {"PCNOC_BIMC", kGatewaySlaveId, {1, 0}, {g_gateway_slave_clocks, nullptr}, 4,
                             &g_arb_pcnoc, {}, {}, {}, 0};
icb_slave *const kSlaves[] = {&g_ebi, &g_gateway_slave};

const icb_hop kAppsToDdr[] = {{&g_apps, &g_ebi}};
// Hops run from the requester towards DDR. The first ends at the gateway's slave side on PC_NOC,
// the second starts at its master side on BIMC.
const icb_hop kBlspToDdr[] = {{&g_blsp, &g_gateway_slave}, {&g_gateway, &g_ebi}};
const icb_route_node kBlspRoute = {kBlspId, kEbiId, nullptr, nullptr, {2, kBlspToDdr}};
// The root's key is master 0 and slave 0. The pair (86, 0) has the higher master id and so hangs
// on the larger link.
const icb_route_node kRouteTree = {kAppsId, kEbiId, nullptr, &kBlspRoute, {1, kAppsToDdr}};

const char *const kArbClockNodes[] = {"/clk/bimc", "/clk/pcnoc"};

#define U32(name, v) {name, 0, DALPROP_SRC_UINT32, v, nullptr, nullptr, 0}
// Takes the address and size of the object itself, so the argument must be a real array or record;
// a pointer would give the pointer's own address and size.
#define REF(name, data) {name, 0, DALPROP_SRC_STRUCT, 0, nullptr, &data, sizeof data}

const DalDeviceId kIds[] = {0x200010E};

// The counts are written by hand beside their lists. Adding a port or bus means changing both,
// since icb_cfg_init walks each list up to its count. There is no icb_cfg_tcsr_info entry, so
// halting a master on this board answers ICB_CFG_HALT_NOT_CONFIGURED.
const DalPropSourceEntry kEntries[] = {
    REF("icb_arb_route_tree", kRouteTree),
    U32("icb_arb_master_count", 3),
    REF("icb_arb_master_list", kMasters),
    U32("icb_arb_slave_count", 2),
    REF("icb_arb_slave_list", kSlaves),
    U32("icb_arb_clk_count", 2),
    REF("icb_arb_clock_node_list", kArbClockNodes),
    U32("icb_cfg_bus_count", 3),
    REF("icb_cfg_bus_list", kBuses),
    U32("icb_cfg_master_count", 3),
    REF("icb_cfg_master_list", kCfgMasters),
    U32("icb_cfg_slave_count", 2),
    REF("icb_cfg_slave_list", kCfgSlaves),
    U32("icb_cfg_clk_count", 2),
    REF("icb_cfg_clock_node_list", kCfgClockNodes),
};

// The run-time fields of the records above, as a fresh boot finds them.
template <typename T>
void fresh(T &record, const T &initial) {
  record = initial;
}

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_icbarb = {
    "/core/buses/icb/arb", sizeof kIds / sizeof kIds[0], kIds, sizeof kEntries / sizeof kEntries[0], kEntries,
};

// A boot starts with the ports' totals, lists and clients empty and the QoS
// records unapplied; an earlier kernel run's values pointed into its heap.
void icb_props_reset(void) {
  for (icb_master *m : kMasters) {
    // Keeps the resource name and nulls the clients of every class.
    for (uint32_t i = 0; i < m->clock_count; i++) m->clocks[i] = {m->clocks[i].resource, {}};
    // The new record is built completely from the old one's fixed fields before it is assigned, so
    // the configuration survives while totals, requests, update items, latency client and demand
    // start empty.
    fresh(*m, icb_master{m->name, m->id, m->clock_count, m->clocks, m->width, m->bus, {}, {}, {}, {}, nullptr, 0});
  }
  for (icb_slave *s : kSlaves) {
    for (uint32_t l = 0; l < 2; l++)
      for (uint32_t i = 0; i < s->clock_count[l]; i++) s->clocks[l][i] = {s->clocks[l][i].resource, {}};
    fresh(*s, icb_slave{s->name, s->id, {s->clock_count[0], s->clock_count[1]}, {s->clocks[0], s->clocks[1]},
                        s->width, s->bus, {}, {}, {}, 0});
  }
  // A mark left over from the last run would make the first vote skip registers that have not been
  // programmed in this one.
  g_gateway_qos.applied[0] = g_gateway_qos.applied[1] = 0;
  g_blsp_qos.applied = 0;
  for (icb_cfg_master *m : kCfgMasters) m->qos_override = nullptr;
  g_bimc_cfg_clients[0] = g_pcnoc_cfg_clients[0] = nullptr;
  // Only the bases are cleared here; icb_cfg_init maps the regions again and the HAL init calls
  // refill what they derive.
  g_bimc_info.base = g_pcnoc_info.base = 0;
}
