// The access point end to end against the modem peer: a client's enable
// brings the IPv4 and IPv6 backhaul up through the network manager (the
// NAS watch says there is service), NAT goes on with the IPv4 call, and
// Linux in the test link's namespace, standing for the tethered host on
// "ecm5", takes a DHCP lease and fetches a file from the host's loopback
// through NAT and the call; the modem dropping the bearer is retried by the
// autoconnect timer, a start the modem refuses is retried with a doubling
// back-off, a start that never ends is cleaned up by the disable, and the
// disable takes everything down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "host_http_dir.h"
#include "dal.h"
#include "dhcps.h"
#include "ds_log_lines.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "ip6_relay.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "nat.h"
#include "net_iface.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "parvo.h"
#include "parvo_cfg.h"
#include "parvo_ecm.h"
#include "sio.h"
#include "test_fs.h"

// The RmNet bridge's ECM port without USB: its DTR line and MAC text are
// the test's, every other stream goes to the serial layer.
constexpr sio_stream_id kEcmStream = 200;
std::atomic<uint8_t> g_dtr{0};
std::atomic<void (*)(void)> g_dtr_watch{nullptr};

extern "C" void __real_sio_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param);
extern "C" void __wrap_sio_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  if (stream != kEcmStream) return __real_sio_ioctl(stream, cmd, param);
  if (cmd == SIO_CTL_WATCH_DTR) g_dtr_watch = param->callback;
  else if (cmd == SIO_CTL_READ_DTR) *param->state = g_dtr;
  else if (cmd == 0x37) memcpy(param, "02C6A012F4E0", 13);
}

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

struct msg {
  uint32_t id;
  uint32_t a, b;  // result and error, or the indication's instance and reason type
  uint8_t valid;
  uint32_t value;
};

std::mutex g_m;
std::vector<msg> g_msgs;

void on_msg(uint32_t id, void *record, uint8_t) {
  msg m{id, 0, 0, 0, 0};
  switch (id) {
  case PARVO_MSG_ENABLE_RESP: {
    auto *r = static_cast<parvo_enable_resp_msg *>(record);
    m = {id, r->result, r->error, r->handle_valid, r->instance};
    break;
  }
  case PARVO_MSG_STATUS_IND: {
    auto *r = static_cast<parvo_status_ind_msg *>(record);
    m = {id, 0, 0, 1, r->status};
    sys_free(r);  // the status indication is the client's
    break;
  }
  case PARVO_MSG_BRING_UP_RESP:
  case PARVO_MSG_TEAR_DOWN_RESP: {
    auto *r = static_cast<parvo_wwan_resp_msg *>(record);
    m = {id, r->result, r->error, r->status_valid, r->status};
    break;
  }
  case PARVO_MSG_BRING_UP_IND:
  case PARVO_MSG_TEAR_DOWN_IND: {
    auto *r = static_cast<parvo_wwan_ind_msg *>(record);
    m = {id, r->instance, r->reason_type, r->reason_valid, r->status};
    break;
  }
  default: {
    auto *r = static_cast<parvo_resp_msg *>(record);
    m = {id, r->result, r->error, 0, 0};
  }
  }
  std::lock_guard<std::mutex> l(g_m);
  g_msgs.push_back(m);
}

std::vector<msg> msgs() {
  std::lock_guard<std::mutex> l(g_m);
  return g_msgs;
}

bool saw(uint32_t id, uint32_t value) {
  for (const msg &m : msgs())
    if (m.id == id && m.value == value) return true;
  return false;
}

// A request queued as another client's would be: the command carries the
// record and the client index.
void queue(uint8_t id, void *request, uint8_t client) {
  run_on_thread([&] {
    parvo_cmd *cmd = parvo_get_cmd_buffer();
    ASSERT_NE(cmd, nullptr);
    cmd->cmd_id = id;
    cmd->data = request;
    cmd->byte_arg = client;
    parvo_enqueue_cmd(cmd);
    parvo_set_signal();
  });
}

void *inst_req() {
  auto *r = static_cast<parvo_inst_req *>(sys_malloc(sizeof(parvo_inst_req)));
  *r = parvo_inst_req{PARVO_INSTANCE_HANDLE, 0};
  return r;
}

void *wwan_req(uint32_t type) {
  auto *r = static_cast<parvo_wwan_req *>(sys_malloc(sizeof(parvo_wwan_req)));
  *r = parvo_wwan_req{PARVO_INSTANCE_HANDLE, 1, type};
  return r;
}

// The manager's records start clean for each test, as at a boot.
void reset_manager() {
  parvo_cm_cb = parvo_cm_cb_t{};
  parvo_cm_cb.handle = 1;
  memset(parvo_client_info, 0, sizeof parvo_client_info);
  parvo_client_state = parvo_client_state_t{};
  parvo_cfg_loaded = 0;
  parvo_cfg = parvo_cfg_t{};
  parvo_mgr = nullptr;
}

// Boots the call path with a file system holding config, starts
// "parvo_task", registers the test's client, runs body and stops the task.
void with_parvo(const std::string &scenario, const std::string &config, const std::function<void(uint8_t)> &body) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_msgs.clear();
  }
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-parvo-peer-", scenario, ds_log_lines::tap, 0x1000}, [&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    if (!config.empty()) {
      ASSERT_EQ(efs_mkdir("/datatx", 0777), 0);
      ASSERT_EQ(tfs::write_file(PARVO_CFG_PATH, config), 0);
    }
    reset_manager();
    int rc = -1;
    run_on_thread([&] { rc = parvo_task_init(); });
    ASSERT_EQ(rc, 0);
    static kt::thread task;
    task.create("parvo_task", 30, [] { parvo_task_entry(0); });
    ASSERT_TRUE(eventually([] { return parvo_mgr != nullptr; }));
    uint8_t client = 0xFF;
    run_on_thread([&] { parvo_client_reg_cb(on_msg, &client); });
    ASSERT_EQ(client, 0) << ds_log_lines::joined();
    body(client);
    // Whatever the test left up goes down before the call path does.
    if (parvo_cm_cb.v4_state != PARVO_WAN_DISABLE) {
      queue(PARVO_MOBILEAP_DISABLE_REQ_EVT, inst_req(), client);
      EXPECT_TRUE(eventually([] { return parvo_cm_cb.v4_state == PARVO_WAN_DISABLE; }, 60));
    }
    tx_thread_terminate(&task.tcb);
    tx_thread_delete(&task.tcb);
    nat_flush();
  });
  if (testing::Test::HasFailure() && getenv("PARVO_LOG")) ds_log_lines::print_to_stderr();
}

const char kAutoconnect[] =
    "Tech=Lte\nProfile=1\nGateway_IP=192.168.225.1\nSubnet=255.255.255.0\nDHCP_Start=192.168.225.20\n"
    "DHCP_End=192.168.225.60\nDHCP_Lease=3600\nAutoconnect=1\nRoaming=0\n";

// The call path runs no timer services: the test plays the timers'
// expiry, calling their callbacks as the timer task would.
void expire_auto_timers(bool v6 = true) {
  run_on_thread([&] {
    parvo_v4_timer_cb(0);
    if (v6) parvo_v6_timer_cb(0);
  });
}

bool both_up() {
  return parvo_cm_cb.v4_state == PARVO_WAN_CONNECTED && parvo_cm_cb.v6_state == PARVO_WAN_CONNECTED;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ParvoPeer, EnablingBringsTheBackhaulUpAndTheTetheredHostReachesTheHostsLoopbackThroughNat) {
  std::string why;
  if (!net_link::available(&why)) GTEST_SKIP() << why;
  if (access("/usr/bin/busybox", X_OK) != 0) GTEST_SKIP() << "no busybox (udhcpc)";
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  net_link::scratch_dir dir("parvo_peer");
  std::vector<char> blob(1 << 20);
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>(i * 131 + i / 4093);
  std::ofstream(dir.file("blob"), std::ios::binary).write(blob.data(), (std::streamsize)blob.size());
  host_http_dir server(dir.path);
  ASSERT_NE(server.port, 0);
  const std::string script = dir.file("script"), lease = dir.file("lease");
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\n"
                        << "echo \"ip=$ip router=$router dns=$dns lease=$lease\" >> " << lease << "\n"
                        << "ip addr flush dev $interface\nip addr add $ip/24 dev $interface\n"
                        << "ip route replace default via $router dev $interface\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  with_parvo("", kAutoconnect, [&](uint8_t client) {
    run_on_thread([&] {
      link.attach();
      // The call path's interrupt controller owns the interrupt entry: the
      // link's line is routed through it.
      DalDeviceHandle *intc = net_link::route_test_line();
      ASSERT_NE(intc, nullptr);
    }, "tethered");
    queue(PARVO_MOBILEAP_ENABLE_REQ_EVT, nullptr, client);
    ASSERT_TRUE(eventually([] { return saw(PARVO_MSG_ENABLE_RESP, PARVO_INSTANCE_HANDLE); }));
    EXPECT_TRUE(saw(PARVO_MSG_STATUS_IND, PARVO_AP_STATUS_ENABLED));
    // Autoconnect: the NAS client's creation connects both families.
    ASSERT_TRUE(eventually(both_up)) << ask("netsvc") << ds_log_lines::joined();
    EXPECT_EQ(nat_stats.pkts_out, 0u);
    // The call's state changes before its handler runs on the manager's task.
    EXPECT_TRUE(eventually([] { return ip6_relay.enabled; })) << "relaying follows the IPv6 call";
    EXPECT_EQ(dns_relay_v4_dns_present(), 1u) << "the call's name server went to the DNS client";

    std::string text;
    int rc = link.run_in_ns("busybox udhcpc -i " + link.dev() + " -f -q -n -t 5 -T 2 -s " + script, &text, 60);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_NE(slurp(lease).find("ip=192.168.225.20 router=192.168.225.1 dns=192.168.225.1 lease=3600"),
              std::string::npos)
        << slurp(lease);
    const std::string got = dir.file("got");
    rc = link.run_in_ns("curl -s -S --max-time 120 -o " + got + " http://10.0.2.2:" + std::to_string(server.port) +
                            "/blob",
                        &text, 150);
    EXPECT_EQ(rc, 0) << text;
    {
      std::ifstream f(got, std::ios::binary);
      std::vector<char> back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(back == blob) << back.size() << " bytes, byte for byte";
    }
    unlink(got.c_str());
    EXPECT_GT(nat_stats.pkts_out, 0u) << "through NAT";

    // The modem drops the bearer: both families go back to ENABLE and the
    // retry timer brings them up again after a second.
    ds_log_lines::clear();
    ASSERT_EQ(ask("netsvc wds status 1"), "OK");
    ASSERT_TRUE(eventually([] { return ds_log_lines::count("IPv4 Backhaul Disconnected") == 1; }))
        << ds_log_lines::joined();
    ASSERT_TRUE(eventually([] {
      return ds_log_lines::count("V4 New Connect to backhaul request with start after 1 sec ") == 1 &&
             ds_log_lines::count("V6 New Connect to backhaul request with start after 1 sec ") == 1;
    })) << ds_log_lines::joined();
    expire_auto_timers();
    EXPECT_TRUE(eventually(both_up)) << ds_log_lines::joined();
    EXPECT_EQ(parvo_mgr->auto_timer[0].backoff, 1u) << "the connect reset the back-off";
    EXPECT_EQ(parvo_mgr->auto_timer[0].running, 0u);
    rc = link.pings_answered("10.0.2.2", 2, &text);
    EXPECT_EQ(rc, 0) << text;

    // The disable: both calls stopped, then the final disable reports.
    queue(PARVO_MOBILEAP_DISABLE_REQ_EVT, inst_req(), client);
    ASSERT_TRUE(eventually([] { return saw(PARVO_MSG_STATUS_IND, PARVO_AP_STATUS_DISABLED); }))
        << ds_log_lines::joined();
    EXPECT_EQ(parvo_cm_cb.v4_state, PARVO_WAN_DISABLE);
    EXPECT_EQ(parvo_cm_cb.v6_state, PARVO_WAN_DISABLE);
    EXPECT_EQ(parvo_cm_cb.v4_call.handle, 0u);
    EXPECT_EQ(parvo_cm_cb.nas_client, 0u);
    EXPECT_EQ(parvo_mgr->cm_handle, 0u);
    EXPECT_EQ(nat_entry_count(), 0u) << "NAT flushed with the IPv4 call";
    EXPECT_FALSE(ip6_relay.enabled);
    EXPECT_TRUE(eventually([] { return net_if_by_name("rmnet_data0")->addr == 0; }));
    run_on_thread([&] { link.detach(); }, "tethered");
  });
  unlink(dir.file("blob").c_str());
  unlink(dir.file("port").c_str());
  unlink(script.c_str());
  unlink(lease.c_str());
}

// Without autoconnect the client asks for each family; the answers come
// first, then one indication each, and a second ask finds it connected.
TEST(ParvoPeer, BringUpAndTearDownRequestsAreAnsweredThenIndicated) {
  with_parvo("", "", [&](uint8_t client) {
    queue(PARVO_MOBILEAP_ENABLE_REQ_EVT, nullptr, client);
    ASSERT_TRUE(eventually([] { return saw(PARVO_MSG_ENABLE_RESP, PARVO_INSTANCE_HANDLE); }));
    ASSERT_TRUE(eventually([] { return parvo_cm_cb.nas_client != 0; })) << ds_log_lines::joined();
    EXPECT_EQ(parvo_cm_cb.v4_state, PARVO_WAN_ENABLE) << "autoconnect is off by default";
    queue(PARVO_MOBILEAP_BRING_UP_WWAN_REQ_EVT, wwan_req(PARVO_CALL_V4), client);
    ASSERT_TRUE(eventually([] { return saw(PARVO_MSG_BRING_UP_IND, PARVO_WWAN_CONNECTED); }))
        << ds_log_lines::joined();
    std::vector<msg> m = msgs();
    size_t resp = 0;
    while (resp < m.size() && m[resp].id != PARVO_MSG_BRING_UP_RESP) resp++;
    ASSERT_LT(resp, m.size());
    EXPECT_EQ(m[resp].a, 0u);
    EXPECT_EQ(m[resp].valid, 0u) << "started: the status comes later";
    EXPECT_EQ(m[resp].value, (uint32_t)PARVO_WWAN_CONNECTING);
    EXPECT_EQ(parvo_client_info[client].pending, 0u);

    const size_t before = msgs().size();
    queue(PARVO_MOBILEAP_BRING_UP_WWAN_REQ_EVT, wwan_req(PARVO_CALL_V4), client);
    ASSERT_TRUE(eventually([&] { return msgs().size() == before + 1; }));
    EXPECT_EQ(msgs().back().id, (uint32_t)PARVO_MSG_BRING_UP_RESP);
    EXPECT_EQ(msgs().back().valid, 1u);
    EXPECT_EQ(msgs().back().value, (uint32_t)PARVO_WWAN_CONNECTED) << "already connected";
    EXPECT_EQ(parvo_client_info[client].pending, 0u) << "nothing left pending";

    // A call type that is neither family is refused by the connection
    // manager with error 64.
    queue(PARVO_MOBILEAP_BRING_UP_WWAN_REQ_EVT, wwan_req(7), client);
    ASSERT_TRUE(eventually([&] { return msgs().size() == before + 2; }));
    EXPECT_EQ(msgs().back().a, 1u);
    EXPECT_EQ(msgs().back().b, (uint32_t)PARVO_CE_INVALID_CALL_TYPE);

    // A second client's enable and disable only count: the backhaul stays.
    uint8_t second = 0xFF;
    run_on_thread([&] { parvo_client_reg_cb(on_msg, &second); });
    ASSERT_EQ(second, 1);
    queue(PARVO_MOBILEAP_ENABLE_REQ_EVT, nullptr, second);
    ASSERT_TRUE(eventually([&] { return msgs().size() == before + 3; }));
    EXPECT_EQ(msgs().back().id, (uint32_t)PARVO_MSG_ENABLE_RESP);
    EXPECT_EQ(msgs().back().a, 0u);
    EXPECT_EQ(msgs().back().valid, 1u);
    EXPECT_EQ(msgs().back().value, PARVO_INSTANCE_HANDLE);
    EXPECT_EQ(parvo_mgr->enable_count, 2u);
    queue(PARVO_MOBILEAP_DISABLE_REQ_EVT, inst_req(), second);
    ASSERT_TRUE(eventually([&] { return msgs().size() == before + 4; }));
    EXPECT_EQ(msgs().back().id, (uint32_t)PARVO_MSG_DISABLE_RESP);
    EXPECT_EQ(msgs().back().a, 0u);
    EXPECT_EQ(msgs().back().b, (uint32_t)PARVO_CE_NO_EFFECT);
    EXPECT_EQ(parvo_cm_cb.v4_state, PARVO_WAN_CONNECTED);

    queue(PARVO_MOBILEAP_TEAR_DOWN_WWAN_REQ_EVT, wwan_req(PARVO_CALL_V4), client);
    ASSERT_TRUE(eventually([] { return saw(PARVO_MSG_TEAR_DOWN_IND, PARVO_WWAN_DISCONNECTED); }));
    EXPECT_EQ(parvo_cm_cb.v4_state, PARVO_WAN_ENABLE);
  });
}

// A start the modem refuses is retried after 1, then 2 seconds; once the
// modem takes it the call comes up, the timer stops and its back-off is 1
// again.
TEST(ParvoPeer, ARefusedStartIsRetriedWithADoublingBackOff) {
  std::string cfg = kAutoconnect;
  with_parvo("wds.start.error 14\nwds.start.refuse_family 6\n", cfg, [&](uint8_t client) {
    queue(PARVO_MOBILEAP_ENABLE_REQ_EVT, nullptr, client);
    ASSERT_TRUE(eventually([] {
      return ds_log_lines::count("V4 New Connect to backhaul request with start after 1 sec ") == 1;
    })) << ds_log_lines::joined();
    expire_auto_timers(false);
    ASSERT_TRUE(eventually([] {
      return ds_log_lines::count("V4 New Connect to backhaul request with start after 2 sec ") == 1;
    })) << ds_log_lines::joined();
    ASSERT_EQ(ask("scenario set wds.start.error 0"), "OK");
    expire_auto_timers(false);
    ASSERT_TRUE(eventually([] { return parvo_cm_cb.v4_state == PARVO_WAN_CONNECTED; }, 180))
        << ds_log_lines::joined();
    EXPECT_EQ(parvo_mgr->auto_timer[0].running, 0u);
    EXPECT_EQ(parvo_mgr->auto_timer[0].backoff, 1u);
  });
}

// A start the network never answers leaves IPv4 connecting; the disable
// stops it and completes once the call has ended, and a new enable then
// brings the backhaul up.
TEST(ParvoPeer, AStartThatNeverEndsIsCleanedUpByTheDisableAndEnablingAgainWorks) {
  with_parvo("wds.start.hold 1\nwds.abort.error 0\n", kAutoconnect, [&](uint8_t client) {
    queue(PARVO_MOBILEAP_ENABLE_REQ_EVT, nullptr, client);
    ASSERT_TRUE(eventually([] { return parvo_cm_cb.v4_state == PARVO_WAN_CONNECTING; })) << ds_log_lines::joined();
    queue(PARVO_MOBILEAP_DISABLE_REQ_EVT, inst_req(), client);
    ASSERT_TRUE(eventually([] { return saw(PARVO_MSG_STATUS_IND, PARVO_AP_STATUS_DISABLED); }, 180))
        << ds_log_lines::joined();
    EXPECT_EQ(parvo_cm_cb.v4_state, PARVO_WAN_DISABLE);
    EXPECT_EQ(parvo_cm_cb.disable_in_progress, 0u);
    ASSERT_EQ(ask("scenario set wds.start.hold 0"), "OK");
    queue(PARVO_MOBILEAP_ENABLE_REQ_EVT, nullptr, client);
    EXPECT_TRUE(eventually(both_up)) << ds_log_lines::joined();
  });
}

// The host side is a client of its own: DTR on registers it, enables the
// access point (the backhaul comes up) and brings ecm5 up with the host's
// MAC; DTR off disables it; DTR on again enables it without a second
// registration.
TEST(ParvoPeer, TheHostSidesDtrEnablesTheAccessPointAsItsOwnClientAndDtrOffDisablesIt) {
  parvo_ecm_reset();
  with_parvo("", kAutoconnect, [&](uint8_t) {
    // Command 38, as the RmNet bridge's open of an ECM port queues it; the
    // watch then queues command 39 through "parvo_task"'s own queue.
    queue(PARVO_TLX_EVT, nullptr, kEcmStream);
    ASSERT_TRUE(eventually([] { return g_dtr_watch.load() != nullptr; }));
    const auto dtr = [](uint8_t on) {
      g_dtr = on;
      run_on_thread([] { g_dtr_watch.load()(); }, "usb");
    };
    const auto ecm5_up = [] {
      net_iface *e = net_if_by_name("ecm5");
      return e && e->mib.ifAdminStatus == NET_IF_UP;
    };

    dtr(1);
    ASSERT_TRUE(eventually([] { return parvo_ecm_client.ap_status == PARVO_AP_STATUS_ENABLED; }))
        << ds_log_lines::joined();
    EXPECT_EQ(parvo_ecm_client.client_index, 1) << "the slot after the test's client";
    EXPECT_EQ(parvo_ecm_client.instance, (uint32_t)PARVO_INSTANCE_HANDLE);
    EXPECT_TRUE(eventually(both_up)) << ds_log_lines::joined();
    EXPECT_TRUE(eventually(ecm5_up));
    const uint8_t mac[6] = {0x02, 0xC6, 0xA0, 0x12, 0xF4, 0xE0};
    EXPECT_EQ(memcmp(net_if_by_name("ecm5")->mib.ifPhysAddress, mac, 6), 0);

    dtr(0);
    ASSERT_TRUE(eventually([] { return parvo_ecm_client.ap_status == PARVO_AP_STATUS_DISABLED; }))
        << ds_log_lines::joined();
    EXPECT_EQ(parvo_cm_cb.v4_state, PARVO_WAN_DISABLE);
    EXPECT_TRUE(eventually([&] { return !ecm5_up(); }));

    dtr(1);
    ASSERT_TRUE(eventually([] { return parvo_ecm_client.ap_status == PARVO_AP_STATUS_ENABLED; }))
        << ds_log_lines::joined();
    EXPECT_TRUE(eventually(both_up)) << ds_log_lines::joined();
    EXPECT_EQ(ds_log_lines::count("CLient already registered "), 1u);
    dtr(0);
    ASSERT_TRUE(eventually([] { return parvo_ecm_client.ap_status == PARVO_AP_STATUS_DISABLED; }))
        << ds_log_lines::joined();
  });
  parvo_ecm_reset();
}

}  // namespace
