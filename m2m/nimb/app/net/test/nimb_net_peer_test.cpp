// The network-information API against the modem peer: an answer still
// owed holds the handle, UMTS cells and their GSM neighbours, the eDRX
// access technologies with their sub-types, and the registration
// indication of a camped modem without service, the radio access selection
// of the modem's AT processor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board_modem.h"
#include "call_path_env.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "nexo_client.h"
#include "nexo_fw.h"
#include "nimb_net.h"
#include "nimb_net_nexo.h"
#include "nimb_os.h"
#include "xport_smem.h"

namespace {

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

using cpe::eventually;

// What the callback got, copied on the client's thread.
struct answer {
  uint32_t event;
  std::vector<uint8_t> record;
  std::vector<std::vector<uint8_t>> cells;  // entry header, then record bytes
  std::vector<uint8_t> extra;
};
std::mutex g_mu;
std::vector<answer> g_got;

void on_event(nimb_net_handle, uint32_t event, uint32_t size, void *payload, void *) {
  answer a{event, {}, {}, {}};
  if (payload) a.record.assign(static_cast<uint8_t *>(payload), static_cast<uint8_t *>(payload) + size);
  if (event == NIMB_NET_EV_CELLS && payload) {
    for (auto *c = static_cast<const nimb_net_cell *>(static_cast<nimb_net_list *>(payload)->first); c; c = c->next) {
      std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(c), reinterpret_cast<const uint8_t *>(c + 1));
      bytes.insert(bytes.end(), static_cast<const uint8_t *>(c->record), static_cast<const uint8_t *>(c->record) + c->size);
      a.cells.push_back(bytes);
    }
  }
  if (event == NIMB_NET_EV_SIGNAL && payload) {
    auto *s = static_cast<const nimb_net_signal *>(payload);
    if (s->extra) a.extra.assign(static_cast<const uint8_t *>(s->extra), static_cast<const uint8_t *>(s->extra) + s->extra_size);
  }
  std::lock_guard<std::mutex> l(g_mu);
  g_got.push_back(a);
}

size_t got() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_got.size();
}

answer nth(size_t i) {
  std::lock_guard<std::mutex> l(g_mu);
  return g_got.at(i);
}

template <typename T>
T as(const std::vector<uint8_t> &b, size_t at = 0) {
  T v{};
  if (b.size() >= at + sizeof v) memcpy(&v, b.data() + at, sizeof v);
  return v;
}

bool offered() {
  nexo_service_info info[2];
  uint32_t n = 2, total = 0;
  return nexo_client_get_service_list(&nimb_net_idl::kNas, info, &n, &total) == 0 && total > 0;
}

void with_peer(const std::string &scenario, const std::function<void(nimb_net_handle &)> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-nimb-net-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << scenario;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_got.clear();
  }
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    glink_init();
    xport_smem_init();
    ipc_router_init();
    nexo_fw_init();
    ASSERT_TRUE(eventually(offered)) << ask("nas");
    nimb_net_handle h = nullptr;
    ASSERT_EQ(nimb_net_init(&h, on_event, nullptr), 1);
    body(h);
    // A handle the body did not release goes once its answers came, after
    // a failed check too, or the next test would find it.
    if (h) {
      EXPECT_TRUE(eventually("the handle's release", [&] { return nimb_net_deinit(h) == 1; }, 120,
                             hx::after_failure::wait));
    }
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

// The modem holds the signal answers: deinit refuses the handle while they
// are owed, and each of two queries of one kind gets its own answer.
TEST(NimbNetPeer, AnAnswerOwedHoldsTheHandleAndTwoQueriesOfAKindAreBothAnswered) {
  with_peer("nas.hold 1\nnas.signal -77\n", [](nimb_net_handle &h) {
    ASSERT_EQ(nimb_net_get_signal_info(h), 1);
    ASSERT_EQ(nimb_net_get_signal_info(h), 1);
    EXPECT_EQ(nimb_net_deinit(h), 0) << "two answers owed";
    EXPECT_EQ(ask("scenario set nas.hold 0"), "OK");
    ASSERT_TRUE(eventually([] { return got() == 2; }));
    for (size_t i = 0; i < 2; i++) {
      const answer a = nth(i);
      EXPECT_EQ(a.event, NIMB_NET_EV_SIGNAL);
      EXPECT_EQ(as<nimb_net_signal>(a.record).rat, NIMB_NET_RAT_LTE);
      EXPECT_EQ(static_cast<int8_t>(as<nimb_net_signal>(a.record).rssi), -77);
    }
    // The count drops after the callback: the deinit may have to wait for it.
    ASSERT_TRUE(eventually([&] { return nimb_net_deinit(h) == 1; }));
    h = nullptr;
  });
}

TEST(NimbNetPeer, UmtsCellsListTheServingCellItsNeighboursAndItsGsmNeighbours) {
  with_peer("nas.lte none\nnas.wcdma 2\nnas.cell_id 0x1234\nnas.mcc 262\nnas.mnc 01\n"
            "nas.umts_cells 10700/301/-85/-7\nnas.umts_gsm 60/3/5/-90\n",
            [](nimb_net_handle &h) {
              ASSERT_EQ(nimb_net_get_current_cell_list(h), 1);
              ASSERT_EQ(nimb_net_get_signal_info(h), 1);
              ASSERT_TRUE(eventually([] { return got() == 2; }));
              const answer cells = nth(0).event == NIMB_NET_EV_CELLS ? nth(0) : nth(1);
              const answer signal = nth(0).event == NIMB_NET_EV_SIGNAL ? nth(0) : nth(1);
              ASSERT_EQ(cells.event, NIMB_NET_EV_CELLS);
              EXPECT_EQ(as<nimb_net_list>(cells.record).count, 3u);
              ASSERT_EQ(cells.cells.size(), 3u);
              const size_t head = sizeof(nimb_net_cell);
              struct row {
                uint8_t neighbour, rat, kind;
                uint16_t size;
              } rows[] = {{0, NIMB_NET_RAT_UMTS, 1, NIMB_NET_UMTS_CELL_SIZE},
                          {1, NIMB_NET_RAT_UMTS, 2, NIMB_NET_UMTS_CELL_SIZE},
                          {1, NIMB_NET_RAT_GSM, 3, NIMB_NET_GSM_CELL_SIZE}};
              for (size_t i = 0; i < 3; i++) {
                const auto e = as<nimb_net_cell>(cells.cells[i]);
                EXPECT_EQ(e.neighbour, rows[i].neighbour) << i;
                EXPECT_EQ(e.rat, rows[i].rat) << i;
                EXPECT_EQ(e.kind, rows[i].kind) << i;
                EXPECT_EQ(e.size, rows[i].size) << i;
                EXPECT_EQ(e.idle, 0) << "the idle flag is the LTE entries'";
              }
              const auto serving = as<nimb_net_umts_serving>(cells.cells[0], head);
              EXPECT_EQ(serving.cell_id, 0x1234u);
              EXPECT_EQ(serving.mcc, 262);
              EXPECT_EQ(serving.mnc, 1) << "two digits: the filler nibble";
              EXPECT_EQ(serving.uarfcn, 10700);
              EXPECT_EQ(serving.rscp, -80) << "as the modem reports it";
              const auto neighbour = as<nimb_net_umts_neighbour>(cells.cells[1], head);
              EXPECT_EQ(neighbour.psc, 301);
              EXPECT_EQ(neighbour.ecio, -7);
              const auto gsm = as<nimb_net_umts_gsm>(cells.cells[2], head);
              EXPECT_EQ(gsm.arfcn, 60);
              EXPECT_EQ(gsm.bsic, 3 * 8 + 5);
              EXPECT_EQ(gsm.rssi, -90);
              EXPECT_EQ(as<nimb_net_signal>(signal.record).rat, NIMB_NET_RAT_UMTS);
              EXPECT_EQ(as<nimb_net_signal>(signal.record).extra_size, sizeof(nimb_net_umts_signal));
              EXPECT_EQ(static_cast<int16_t>(as<nimb_net_umts_signal>(signal.extra).ecio), -6);
            });
}

// Technologies 10 and 11 are LTE with sub-types 2 and 3 both ways; a mode
// other than 0 and 1 is left out of the set request.
TEST(NimbNetPeer, EdrxTechnologiesCarryTheirSubTypesAndAModeAboveOneIsLeftOut) {
  with_peer("", [](nimb_net_handle &h) {
    ASSERT_EQ(nimb_net_set_edrx_info(h, 11, 0x25, 0), 1);
    ASSERT_TRUE(eventually([] { return got() == 1; }));
    EXPECT_EQ(nth(0).event, NIMB_NET_EV_EDRX_SET);
    EXPECT_EQ(nth(0).record, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(ask("scenario get nas.edrx.sub_type"), "OK 3");
    EXPECT_EQ(ask("scenario get nas.edrx.tech"), "OK 8");
    ASSERT_EQ(nimb_net_set_edrx_info(h, 10, 0x36, 5), 1);
    ASSERT_TRUE(eventually([] { return got() == 2; }));
    EXPECT_EQ(ask("scenario get nas.edrx.enabled"), "OK 0") << "mode 5 not sent: the 0 stays";
    ASSERT_EQ(nimb_net_get_edrx_info(h, 10), 1);
    ASSERT_TRUE(eventually([] { return got() == 3; }));
    const answer a = nth(2);
    EXPECT_EQ(a.event, NIMB_NET_EV_EDRX);
    EXPECT_EQ(as<nimb_net_edrx>(a.record).technology, 10);
    EXPECT_EQ(as<nimb_net_edrx>(a.record).value, 0x36);
    EXPECT_EQ(as<nimb_net_edrx>(a.record).enabled, 0);
  });
}

// Camped (domain 4) with full service, then no service: the first tells
// the place, the second state 3 without it.
TEST(NimbNetPeer, ACampedModemWithoutServiceIsToldAsStateThree) {
  with_peer("", [](nimb_net_handle &h) {
    EXPECT_EQ(nimb_net_enable_ind(h, 3, 1), 0);
    ASSERT_EQ(nimb_net_enable_ind(h, NIMB_NET_EV_REG_IND, 1), 1);
    EXPECT_EQ(ask("scenario set nas.domain 4"), "OK");
    ASSERT_TRUE(eventually([] { return got() == 1; }));
    EXPECT_EQ(ask("scenario set nas.lte 0"), "OK");
    ASSERT_TRUE(eventually([] { return got() == 2; }));
    const auto first = as<nimb_net_reg_status>(nth(0).record), second = as<nimb_net_reg_status>(nth(1).record);
    EXPECT_EQ(nth(0).event, NIMB_NET_EV_REG_IND);
    EXPECT_EQ(first.state, 1);
    EXPECT_EQ(first.rat, NIMB_NET_RAT_LTE_M1);
    EXPECT_EQ(first.domain, 4);
    EXPECT_EQ(first.area, 0x10);
    EXPECT_EQ(first.cell, 0x1A2B3Cu);
    EXPECT_EQ(second.state, 3);
    EXPECT_EQ(second.rat, NIMB_NET_RAT_NONE);
    EXPECT_EQ(second.domain, 0);
    EXPECT_EQ(second.cell, 0u);
  });
}

// The radio access selection as the modem's AT processor answers it, and
// followed when the scenario changes; a value outside the lists (24 of
// +WS46, 3 of #WS46) is refused and leaves the output as it was.
TEST(NimbNetPeer, TheRadioAccessSelectionComesFromTheModemsAtProcessor) {
  with_peer("", [](nimb_net_handle &h) {
    EXPECT_EQ(nimb_net_get_ws46(h, nullptr), -1);
    nimb_net_ws46 ws{};
    ASSERT_EQ(nimb_net_get_ws46(h, &ws), 1);
    EXPECT_EQ(ws.ws46, 28);
    EXPECT_EQ(ws.selection, 2);
    const struct {
      const char *ws46, *iot_sel;
      int32_t result;
      uint8_t value, selection;
    } rows[] = {
        {"31", "1", 1, 31, 1}, {"12", "0", 1, 12, 0}, {"24", "0", 0, 12, 0},
        {"25", "3", 0, 12, 0}, {"30", "2", 1, 30, 2},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(std::string(r.ws46) + " " + r.iot_sel);
      EXPECT_EQ(ask(std::string("scenario set nas.ws46 ") + r.ws46), "OK");
      EXPECT_EQ(ask(std::string("scenario set nas.iot_sel ") + r.iot_sel), "OK");
      EXPECT_EQ(nimb_net_get_ws46(h, &ws), r.result);
      EXPECT_EQ(ws.ws46, r.value);
      EXPECT_EQ(ws.selection, r.selection);
    }
    EXPECT_EQ(nimb_net_get_ws46(nullptr, &ws), 0) << "a handle never made";
  });
}

}  // namespace
