// The device-information API against the modem peer: items read from the
// peer's identity, SIM and network-access services as its scenario sets
// them, the client table's limits and checks, the modem clients closed
// with the last handle and opened again by the next, the last power-on
// time, and the change notifications of kernel and application clients;
// the APN profile, SIM state and bearer items from the data, SIM and
// data-system services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board_modem.h"
#include "call_path_env.h"
#include "ds_log.h"
#include "ds_log_lines.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "net_os.h"
#include "device_info_nexo.h"
#include "nexo_client.h"
#include "nexo_fw.h"
#include "netmgr_nexo_msgs.h"
#include "nimb_info_nexo.h"
#include "time_genoff.h"
#include "time_svc.h"
#include "tx_api.h"
#include "xport_smem.h"
#include "zubo_device_info.h"

namespace {

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

uint32_t next_random() {
  static uint32_t n = 0x7000;
  return ++n;
}

using cpe::eventually;

// The modem's services once the router has heard of them.
bool offered(const nexo_idl_service_object *svc) {
  nexo_service_info info[2];
  uint32_t n = 2, total = 0;
  return nexo_client_get_service_list(svc, info, &n, &total) == 0 && total > 0;
}

void with_peer(const std::string &scenario, const std::function<void()> &body,
               board_clock_mode clock = BOARD_CLOCK_VIRTUAL) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-devinfo-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << scenario;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  ds_log_lines::clear();
  ds_log_tap_set(ds_log_lines::tap);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    glink_init();
    xport_smem_init();
    ipc_router_init();
    nexo_fw_init();
    net_locks_init();
    device_info_reset_state();
    device_info_set_random(next_random);
    const bool up = eventually([] {
      return offered(&di_nas::kNas) && offered(&nimb_info_idl::kDms) && offered(&nimb_info_idl::kSim) &&
             offered(&nm_msgs::kWds) && offered(&nm_msgs::kDsd);
    });
    EXPECT_TRUE(up) << ask("nas");
    if (up) body();
    device_info_reset_state();
    // The stack's locks are on this boot's heap: the next boot makes its own.
    net_stack_reset();
  }, clock);
  board_modem_use_peer(nullptr);
  ds_log_tap_set(nullptr);
  if (testing::Test::HasFailure() && getenv("DEVINFO_LOG")) ds_log_lines::print_to_stderr();
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

std::string text_of(const device_info_rec &r) { return std::string(r.value.text.text, r.value.text.length); }

// Another thread takes lock 12: no call left it held. The reader and
// indication threads may hold it for a moment, so the take may wait (10 s),
// but a lock left held is never given.
bool api_lock_free() {
  static kt::thread t;
  static int got;
  got = -1;
  t.create("locker", kt::kMainPriority - 1, [] {
    got = net_lock(12, 10 * 19200000);
    if (got == 0) net_unlock(12);
  });
  while (kt::state_of(&t.tcb) != TX_COMPLETED) tx_thread_sleep(1);
  tx_thread_delete(&t.tcb);
  return got == 0;
}

TEST(DeviceInfoPeer, ItemsComeFromTheModemsServicesAsTheScenarioSetsThem) {
  with_peer("imei 356938035643809\nmanufacturer ACME\nmodel HX300-T\nrevision HX300.R07\nmsisdn 15551234567\n"
            "imsi 310150123456789\niccid 89014103211118510720\nnas.mcc 310\nnas.mnc 150\nnas.signal -97\n"
            "nas.rsrq -12\nnas.cell_id 0x00ABCDEF\nnas.tac 0x2A\nnas.lac -\nnas.roaming 1\nnas.lte_mode 3\n"
            "nas.time_zone -20\nnas.service 1\nwds.profiles 1,internet,0 2,ims,0 3,ims.x,0\n"
            "dsd.systems 3/0/0x2000\nsim.apps 2/5;7/1;1/7\n",
            [] {
              zubo_Device_Info_Hndl h = 0;
              ASSERT_EQ(zubo_Device_Info_Init(&h), 0);
              EXPECT_NE(h, 0u);
              struct text_row {
                uint8_t item;
                const char *want, *line;
              } texts[] = {{DEVICE_INFO_IMEI, "356938035643809", "IMEI: 356938035643809"},
                           {DEVICE_INFO_BUILD_ID, "HX300.R07", "Build id: HX300.R07"},
                           {DEVICE_INFO_MANUFACTURER, "ACME", "Manufacturer: ACME"},
                           {DEVICE_INFO_MODEL, "HX300-T", "Device Model id: HX300-T"},
                           {DEVICE_INFO_MDN, "15551234567", "MDN: 15551234567"},
                           {DEVICE_INFO_IMSI, "310150123456789", "IMSI: 310150123456789"},
                           {DEVICE_INFO_ICCID, "89014103211118510720", "ICCID: 89014103211118510720"},
                           {DEVICE_INFO_MCC, "310", "MCC: 310"},
                           {DEVICE_INFO_MNC, "150", "MNC: 150"}};
              for (const text_row &r : texts) {
                device_info_rec rec{};
                ASSERT_EQ(zubo_Device_Info_Get2(h, r.item, &rec), 0) << (int)r.item;
                EXPECT_EQ(rec.item_id, r.item);
                EXPECT_EQ(rec.type, DEVICE_INFO_TYPE_TEXT);
                EXPECT_EQ(text_of(rec), r.want) << (int)r.item;
                EXPECT_EQ(ds_log_lines::count(r.line), 1u) << r.line;
              }
              struct int_row {
                uint8_t item;
                int64_t want;
              } ints[] = {{DEVICE_INFO_4G_SIG_STRENGTH, -97}, {DEVICE_INFO_SERVING_RSRQ, -12},
                          {DEVICE_INFO_CELL_ID, 0xABCDEF},    {DEVICE_INFO_TAC, 0x2A},
                          {DEVICE_INFO_ROAMING, 1},           {DEVICE_INFO_LTE_OP_MODE, 3},
                          {DEVICE_INFO_TIME_ZONE, -20},       {DEVICE_INFO_SERVICE_STATE, 1},
                          {DEVICE_INFO_NETWORK_IND, 1},       {DEVICE_INFO_SERVING_PCI, 101},
                          {DEVICE_INFO_SIM_STATE, 7},         {DEVICE_INFO_NETWORK_BEARER, 5}};
              for (const int_row &r : ints) {
                device_info_rec rec{};
                ASSERT_EQ(zubo_Device_Info_Get2(h, r.item, &rec), 0) << (int)r.item;
                EXPECT_EQ(rec.type, DEVICE_INFO_TYPE_INT);
                EXPECT_EQ(rec.value.integer, r.want) << (int)r.item;
              }
              device_info_rec rec{};
              EXPECT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_LAC, &rec), -1) << "the modem does not know it";
              EXPECT_EQ(zubo_Device_Info_Get2(h, 20, &rec), -2);
              EXPECT_EQ(zubo_Device_Info_Get2(h, 51, &rec), -2);
              EXPECT_EQ(zubo_Device_Info_Get2(h, 255, &rec), -2);
              rec = device_info_rec{};
              rec.type = DEVICE_INFO_TYPE_INT;
              EXPECT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_APN_PROFILE_ID, &rec), -1) << "not a text";
              // The APN's profile: its whole text, not a prefix of another's.
              for (const auto &[apn, want] : {std::pair<const char *, int>{"ims", 2}, {"ims.x", 3}, {"im", -1}}) {
                rec = device_info_rec{};
                rec.type = DEVICE_INFO_TYPE_TEXT;
                rec.value.text.length = (uint32_t)strlen(apn);
                memcpy(rec.value.text.text, apn, rec.value.text.length);
                const int rc = zubo_Device_Info_Get2(h, DEVICE_INFO_APN_PROFILE_ID, &rec);
                EXPECT_EQ(rc == 0 ? (int)rec.value.integer : -1, want) << apn;
              }
              // The system-selection preference and the power-saving timers,
              // read and written.
              rec = device_info_rec{};
              ASSERT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_RAT_ACQ_ORDER, &rec), 0);
              EXPECT_EQ(rec.type, DEVICE_INFO_TYPE_LIST);
              EXPECT_EQ(rec.value.list.count, 5u);
              EXPECT_EQ(std::vector<uint32_t>(rec.value.list.values, rec.value.list.values + 5),
                        (std::vector<uint32_t>{8, 4, 0, 0, 0}));
              rec = device_info_rec{};
              rec.type = DEVICE_INFO_TYPE_INT;
              rec.value.integer = 0x20;
              ASSERT_EQ(zubo_Device_Info_Set(h, DEVICE_INFO_MODE_PREF, &rec), 0);
              ASSERT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_MODE_PREF, &rec), 0);
              EXPECT_EQ(rec.value.list.count, 1u);
              EXPECT_EQ(rec.value.list.values[0], 0x20u) << "as written";
              rec = device_info_rec{};
              rec.type = DEVICE_INFO_TYPE_INT;
              rec.value.integer = 3600;
              ASSERT_EQ(zubo_Device_Info_Set(h, DEVICE_INFO_PSM_TIMER, &rec), 0);
              rec = device_info_rec{};
              ASSERT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_PSM_TIMER, &rec), 0);
              EXPECT_EQ(rec.value.integer, 3600);
              // Another preferred system gives its bearer; none fails the item.
              ASSERT_EQ(ask("scenario set dsd.systems 2/0/0;3/0/0x1000"), "OK");
              ASSERT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_NETWORK_BEARER, &rec), 0);
              EXPECT_EQ(rec.value.integer, 0) << "GSM first";
              ASSERT_EQ(ask("scenario set dsd.systems none"), "OK");
              EXPECT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_NETWORK_BEARER, &rec), -1);
              // The modem refusing every request: each item fails.
              ASSERT_EQ(ask("scenario set nas.error 3"), "OK");
              EXPECT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_MCC, &rec), -1);
              EXPECT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_CELL_ID, &rec), -1);
              EXPECT_TRUE(api_lock_free());
              EXPECT_EQ(zubo_Device_Info_Release(h), 0);
            });
}

TEST(DeviceInfoPeer, FiveHandlesAtMostAndTheLastReleaseClosesTheModemClients) {
  with_peer("manufacturer ACME\n", [] {
    device_info_rec rec{};
    EXPECT_EQ(zubo_Device_Info_Get2(1, DEVICE_INFO_MANUFACTURER, &rec), -13);
    EXPECT_EQ(ds_log_lines::count("zubo_Device_Info_Get2 : Not initialized "), 1u);
    EXPECT_EQ(zubo_Device_Info_Set(1, DEVICE_INFO_PSM_TIMER, &rec), -13);
    EXPECT_EQ(zubo_Device_Info_Init(nullptr), -2);
    std::vector<zubo_Device_Info_Hndl> hs(5);
    for (auto &h : hs) ASSERT_EQ(zubo_Device_Info_Init(&h), 0);
    for (size_t i = 0; i < hs.size(); i++)
      for (size_t j = i + 1; j < hs.size(); j++) EXPECT_NE(hs[i], hs[j]);
    zubo_Device_Info_Hndl sixth = 0;
    EXPECT_EQ(zubo_Device_Info_Init(&sixth), -4);
    const std::string before = ask("dms");
    // The modem's clients are opened once, with the first handle.
    ASSERT_EQ(zubo_Device_Info_Get2(hs[4], DEVICE_INFO_MANUFACTURER, &rec), 0);
    EXPECT_EQ(text_of(rec), "ACME");
    EXPECT_EQ(zubo_Device_Info_Get2(hs[0], DEVICE_INFO_MANUFACTURER, nullptr), -2);
    EXPECT_EQ(ds_log_lines::count("zubo_Device_Info_Get2 : Invalid param "), 1u);
    EXPECT_EQ(zubo_Device_Info_Get2(0x1234, DEVICE_INFO_MANUFACTURER, &rec), -7);
    EXPECT_EQ(ds_log_lines::count("zubo_Device_Info_Get2 : Invalid device info hndl"), 1u);
    EXPECT_EQ(zubo_Device_Info_Set(0x1234, DEVICE_INFO_PSM_TIMER, &rec), -7);
    EXPECT_EQ(zubo_Device_Info_Set(hs[0], DEVICE_INFO_PSM_TIMER, nullptr), -1);
    EXPECT_EQ(zubo_Device_Info_Set(hs[0], DEVICE_INFO_IMEI, &rec), -2) << "not a writable item";
    EXPECT_EQ(zubo_Device_Info_Reset(0x1234), -7);
    EXPECT_EQ(zubo_Device_Info_Release(0x1234), -7);
    EXPECT_EQ(ds_log_lines::count("zubo_Device_Info_Release2 : Invalid hndl "), 2u);
    // A freed slot takes a new handle.
    ASSERT_EQ(zubo_Device_Info_Release(hs[2]), 0);
    EXPECT_EQ(zubo_Device_Info_Get2(hs[2], DEVICE_INFO_MANUFACTURER, &rec), -7) << "a released handle is unknown";
    ASSERT_EQ(zubo_Device_Info_Init(&hs[2]), 0);
    for (auto h : hs) ASSERT_EQ(zubo_Device_Info_Release(h), 0);
    EXPECT_EQ(zubo_Device_Info_Get2(hs[0], DEVICE_INFO_MANUFACTURER, &rec), -13);
    // The next first handle opens the clients again: the items work.
    zubo_Device_Info_Hndl h = 0;
    ASSERT_EQ(zubo_Device_Info_Init(&h), 0);
    ASSERT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_MANUFACTURER, &rec), 0);
    EXPECT_EQ(text_of(rec), "ACME");
    EXPECT_NE(ask("dms"), before);
    EXPECT_TRUE(api_lock_free());
    EXPECT_EQ(zubo_Device_Info_Release(h), 0);
  });
}

TEST(DeviceInfoPeer, TheLastPowerOnTimeFailsWhileTheCalendarIsUnset) {
  with_peer("", [] {
    zubo_Device_Info_Hndl h = 0;
    ASSERT_EQ(zubo_Device_Info_Init(&h), 0);
    time_julian_type j{};
    time_get_julian(&j);
    ASSERT_EQ(j.year, 1980) << "a fresh board's calendar";
    device_info_rec rec{};
    EXPECT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_LAST_POWER_ON, &rec), -1);
    EXPECT_EQ(ds_log_lines::count("up time :"), 1u);
    EXPECT_EQ(zubo_Device_Info_Release(h), 0);
  });
}

// The borrows: across seconds, minutes, hours, days, a month's end (a leap
// February among them) and a year's.
TEST(DeviceInfo, TheLastPowerOnTimeBorrowsAcrossEveryField) {
  struct row {
    time_julian_type now;
    uint32_t up;
    const char *want;
  } rows[] = {
      {{2024, 5, 17, 10, 30, 45, 0}, 0, "5-17-2024 10:30:45"},
      {{2024, 5, 17, 10, 30, 45, 0}, 46, "5-17-2024 10:29:59"},
      {{2024, 5, 17, 10, 0, 0, 0}, 1, "5-17-2024 9:59:59"},
      {{2024, 5, 17, 0, 0, 0, 0}, 1, "5-16-2024 23:59:59"},
      {{2024, 3, 1, 0, 0, 5, 0}, 10, "2-29-2024 23:59:55"},
      {{2023, 3, 1, 0, 0, 5, 0}, 10, "2-28-2023 23:59:55"},
      {{2025, 1, 1, 0, 0, 0, 0}, 86400 + 3600 + 61, "12-30-2024 22:58:59"},
      {{2024, 7, 3, 12, 0, 0, 0}, 3 * 86400, "6-30-2024 12:0:0"},
  };
  for (const row &r : rows) {
    char t[48];
    const uint32_t n = device_info_power_on_text(&r.now, r.up, t, sizeof t);
    EXPECT_EQ(std::string(t, n), r.want) << r.up;
  }
}

// A reader waiting on the modem holds no lock: another caller's Init and
// Get2 go on meanwhile, and the reader has its answer when it comes.
TEST(DeviceInfoPeer, AReaderWaitingOnTheModemLetsOtherCallersGoOn) {
  with_peer(
      "nas.hold 1\nmanufacturer ACME\n",
      [] {
        zubo_Device_Info_Hndl h = 0;
        ASSERT_EQ(zubo_Device_Info_Init(&h), 0);
        static std::atomic<int> reader_rc;
        static std::atomic<bool> reader_done;
        reader_rc = 99;
        reader_done = false;
        static zubo_Device_Info_Hndl shared;
        shared = h;
        static kt::thread t;
        t.create("reader", 30, [] {
          device_info_rec r{};
          reader_rc = zubo_Device_Info_Get2(shared, DEVICE_INFO_CELL_ID, &r);
          reader_done = true;
        });
        ASSERT_TRUE(eventually([] { return ask("nas").rfind("OK 1 ", 0) == 0; })) << "the reader's request reached the modem";
        zubo_Device_Info_Hndl other = 0;
        EXPECT_EQ(zubo_Device_Info_Init(&other), 0);
        device_info_rec rec{};
        EXPECT_EQ(zubo_Device_Info_Get2(other, DEVICE_INFO_MANUFACTURER, &rec), 0);
        EXPECT_FALSE(reader_done.load()) << "the reader still waits";
        EXPECT_EQ(zubo_Device_Info_Release(other), 0);
        ASSERT_EQ(ask("scenario set nas.hold 0"), "OK");
        ASSERT_TRUE(eventually([] { return reader_done.load(); }));
        EXPECT_EQ(reader_rc.load(), 0) << "the modem's late answer";
        tx_thread_delete(&t.tcb);
        EXPECT_EQ(zubo_Device_Info_Release(h), 0);
      },
      BOARD_CLOCK_REAL);
}

std::vector<std::pair<zubo_Device_Info_Hndl, uint8_t>> g_app_calls;
std::vector<uint8_t> g_kernel_calls;

TEST(DeviceInfoPeer, ChangesReachTheCallbacksOfNotifiableItemsOnly) {
  with_peer("", [] {
    g_app_calls.clear();
    g_kernel_calls.clear();
    zubo_Device_Info_Hndl a = 0, b = 0;
    ASSERT_EQ(zubo_Device_Info_Init(&a), 0);
    ASSERT_EQ(zubo_Device_Info_Init(&b), 0);
    auto cb = [](zubo_Device_Info_Hndl h, const device_info_rec *r) { g_app_calls.emplace_back(h, r->item_id); };
    EXPECT_EQ(zubo_Device_Info_Set_Callback(a, DEVICE_INFO_CELL_ID, nullptr), -2);
    EXPECT_EQ(ds_log_lines::count("zubo_Device_Info_Set_Callback2 : Invalid param "), 1u);
    EXPECT_EQ(zubo_Device_Info_Set_Callback(0x99, DEVICE_INFO_CELL_ID, cb), -7);
    EXPECT_EQ(zubo_Device_Info_Set_Callback(b, DEVICE_INFO_IMEI, cb), 0) << "accepted, nothing stored";
    EXPECT_EQ(zubo_Device_Info_Set_Callback(a, DEVICE_INFO_CELL_ID, cb), 0);
    device_info_rec r{};
    r.item_id = DEVICE_INFO_CELL_ID;
    r.type = DEVICE_INFO_TYPE_INT;
    r.value.integer = 77;
    device_info_notify_app_clients_ext(&r);
    device_info_notify_app_clients(1);
    using call = std::pair<zubo_Device_Info_Hndl, uint8_t>;
    EXPECT_EQ(g_app_calls, (std::vector<call>{{a, DEVICE_INFO_CELL_ID}, {a, DEVICE_INFO_NETWORK_IND}}));
    // Kernel clients: once each, five at most, notifiable items only.
    static void (*const kcbs[])(const device_info_rec *) = {
        [](const device_info_rec *x) { g_kernel_calls.push_back(x->item_id); },
        [](const device_info_rec *x) { g_kernel_calls.push_back((uint8_t)(100 + x->item_id)); },
        [](const device_info_rec *) { g_kernel_calls.push_back(2); },
        [](const device_info_rec *) { g_kernel_calls.push_back(3); },
        [](const device_info_rec *) { g_kernel_calls.push_back(4); },
        [](const device_info_rec *) { g_kernel_calls.push_back(5); }};
    EXPECT_EQ(device_info_register_ind(DEVICE_INFO_IMEI, kcbs[0]), 0);
    device_info_notify_clients(&r);
    EXPECT_TRUE(g_kernel_calls.empty()) << "a non-notifiable item adds nothing";
    EXPECT_EQ(device_info_register_ind(DEVICE_INFO_CELL_ID, kcbs[0]), 0);
    EXPECT_EQ(device_info_register_ind(DEVICE_INFO_MCC, kcbs[0]), 0);
    for (int i = 1; i < 6; i++) EXPECT_EQ(device_info_register_ind(DEVICE_INFO_MCC, kcbs[i]), 0);
    device_info_dispatch_ind(0);
    EXPECT_EQ(g_kernel_calls, (std::vector<uint8_t>{DEVICE_INFO_NETWORK_IND, 100 + DEVICE_INFO_NETWORK_IND, 2, 3, 4}))
        << "the first once, the sixth without a slot";
    EXPECT_TRUE(api_lock_free());
    EXPECT_EQ(zubo_Device_Info_Release(a), 0);
    EXPECT_EQ(zubo_Device_Info_Release(b), 0);
  });
}

}  // namespace
