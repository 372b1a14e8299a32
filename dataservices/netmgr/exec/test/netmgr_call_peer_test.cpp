// Data calls end to end against the modem peer: a handle's call comes up
// through the executive and the call manager, the stack's "rmnet_data0"
// gets the addresses the modem gives, and a TCP connection of the stack
// reaches a server on the host's loopback through BAM-DMUX and the modem's
// libslirp gateway, data going both ways; the stop, a refused start, the
// modem dropping the bearer and a stop of a start still pending each end
// the call the way the handle is told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bam.h"
#include "bam_dmux.h"
#include "bam_internal.h"
#include "board_modem.h"
#include "call_path_env.h"
#include "ds_log.h"
#include "ds_log_lines.h"
#include "fake_clock.h"
#include "glink.h"
#include "host_echo.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "netmgr_exec.h"
#include "nexo_fw.h"
#include "rmnet_bam.h"
#include "smsm.h"
#include "tcp.h"
#include "tx_api.h"
#include "xport_smem.h"
#include "zubo_dss.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;
using cpe::step_aside;

std::mutex g_m;
std::vector<int32_t> g_events;
std::string g_dl_data;
void on_event(netmgr_hndl, void *, int32_t event, dss_evt_payload *p, int32_t) {
  std::lock_guard<std::mutex> l(g_m);
  g_events.push_back(event);
  if (event == DSS_EVT_NIPD_DL_DATA && p && p->data) g_dl_data.assign(static_cast<const char *>(p->data), p->length);
}
std::vector<int32_t> events() {
  std::lock_guard<std::mutex> l(g_m);
  return g_events;
}

void with_call_path(const std::string &scenario, const std::function<void()> &body) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_events.clear();
    g_dl_data.clear();
  }
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-netcall-peer-", scenario, ds_log_lines::tap, 0x1000}, body);
  if (testing::Test::HasFailure() && getenv("NETCALL_LOG")) ds_log_lines::print_to_stderr();
}

// A handle with its call parameters; the record is the service manager's
// from here on.
netmgr_hndl new_handle(const char *apn, int32_t family) {
  const netmgr_hndl h = cpe::new_call_handle(apn, family, on_event);
  EXPECT_NE(h, 0u);
  return h;
}

uint32_t v4(const char *dotted) { return net_test::ip(dotted); }

net_iface *rmnet0() { return net_if_by_name("rmnet_data0"); }

bool saw(int32_t event) {
  for (int32_t e : events())
    if (e == event) return true;
  return false;
}

// The stack's side: connects to the gateway's host address, sends the
// bytes and reads them back; the result is what came back.
std::vector<uint8_t> round_trip(uint16_t port, const std::vector<uint8_t> &out, int *error) {
  std::vector<uint8_t> back;
  sock_record *so = sock_create(2, 1, 0);
  if (!so) {
    *error = 1;
    return back;
  }
  net_sockaddr_in there{2, (uint16_t)(port >> 8 | port << 8), v4("10.0.2.2"), {}};
  if (sock_connect(so, &there, sizeof there) != 0) {
    *error = 2;
    sock_close(so);
    return back;
  }
  for (size_t pos = 0; pos < out.size();) {
    const int32_t n = sock_send(so, &out[pos], (int32_t)std::min<size_t>(out.size() - pos, 1400), 0, nullptr, 0);
    if (n <= 0) {
      *error = 3;
      break;
    }
    pos += (size_t)n;
  }
  uint8_t buf[2048];
  while (back.size() < out.size() && !*error) {
    const int32_t n = sock_recv(so, buf, sizeof buf, 0, nullptr, nullptr);
    if (n <= 0) {
      *error = 4;
      break;
    }
    back.insert(back.end(), buf, buf + n);
  }
  sock_close(so);
  return back;
}

TEST(NetmgrCallPeer, ADualStackCallConfiguresTheLinkAndCarriesTcpToTheHostsLoopback) {
  with_call_path("wds.apns internet\n", [] {
    netmgr_hndl h = new_handle("internet", 10);
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_NEWADDR); })) << ask("netsvc");
    EXPECT_EQ(events(), (std::vector<int32_t>{DSS_EVT_NET_IS_CONN, DSS_EVT_NET_NEWADDR}))
        << "one event a family: the first up, then the second";
    net_iface *ifp = rmnet0();
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->addr, v4("10.0.2.15"));
    EXPECT_EQ(ifp->mask, v4("255.255.255.0"));
    EXPECT_EQ(ifp->mtu, 1500u);
    EXPECT_EQ(ifp->ip6_state, (uint32_t)NET_IF_UP);
    netmgr_addr_record r{};
    run_on_thread([&] { rc = netmgr_service_get_ip_addr_per_family(h, &r, 4); });
    ASSERT_EQ(rc, 0);
    uint32_t dns = 0;
    memcpy(&dns, r.dns_primary, 4);
    EXPECT_EQ(dns, v4("10.0.2.3")) << "the call's name server is slirp's";
    uint32_t mtu = 0;
    run_on_thread([&] { rc = netmgr_service_get_link_mtu(h, &mtu); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mtu, 1500u);

    // TCP from the stack to a server on the host's loopback, both ways.
    host_echo_ptr server = host_echo_start();
    ASSERT_NE(server, nullptr);
    std::vector<uint8_t> out(20000);
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 7 + i / 251);
    std::vector<uint8_t> back;
    int error = 0;
    run_on_thread([&] { back = round_trip(host_echo_port(server.get()), out, &error); }, "tcp client");
    EXPECT_EQ(error, 0) << ask("gateway");
    EXPECT_TRUE(back == out) << back.size() << " bytes back";
    EXPECT_EQ(host_echo_count(server.get()), out.size());
    unsigned up = 0, down = 0;
    ASSERT_EQ(sscanf(ask("gateway").c_str(), "OK up %u down %u", &up, &down), 2) << ask("gateway");
    EXPECT_GE(up, 20000u / 1460) << "the stack's segments went through the modem's gateway";
    EXPECT_GE(down, 20000u / 1460);

    // The modem's packet reports add to the APN's counters, each family's
    // once, on top of what the modem answers for the live call.
    ASSERT_EQ(ask("scenario set wds.stats 1 2 3 4 5 6"), "OK");
    netmgr_data_stats s0{}, s1{};
    run_on_thread([&] { rc = netmgr_service_get_pkt_stats(h, &s0); });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(ask("netsvc wds report"), "OK 2");
    ASSERT_TRUE(eventually([] { return ds_log_lines::count("link id 0 Pkts tx ") == 4; }));
    run_on_thread([&] { rc = netmgr_service_get_pkt_stats(h, &s1); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(s1.pkts_tx - s0.pkts_tx, 2u);
    EXPECT_EQ(s1.pkts_rx - s0.pkts_rx, 4u);
    EXPECT_EQ(s1.bytes_rx - s0.bytes_rx, 8u);
    EXPECT_EQ(s1.pkts_dropped_rx - s0.pkts_dropped_rx, 12u);

    // The stop: NO_NET once, and the link loses its addresses.
    run_on_thread([&] { rc = netmgr_service_stop_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_NO_NET); }));
    ASSERT_TRUE(eventually([&] { return ifp->addr == 0 && ifp->ip6_state != (uint32_t)NET_IF_UP; }));
    for (int i = 0; i < 100; i++) step_aside();
    EXPECT_EQ(events(), (std::vector<int32_t>{DSS_EVT_NET_IS_CONN, DSS_EVT_NET_NEWADDR, DSS_EVT_NET_NO_NET}));
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0);
  });
}

// The modem refusing the start, reconfiguring a call that is up and
// dropping it: NO_NET to the handle, the reason readable, the link's
// address gone, and a new call on the same handle comes up again.
TEST(NetmgrCallPeer, ARefusedStartAndADroppedBearerEndTheCallForTheHandle) {
  with_call_path("wds.apns internet\n", [] {
    netmgr_hndl h = new_handle("elsewhere", 4);
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_NO_NET); }));
    netmgr_end_reason_query q{};
    q.family_index = NETMGR_IDX_V4;
    run_on_thread([&] { rc = netmgr_service_get_call_end_reason(h, &q); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(q.type, 3) << "refused by the modem's call manager";
    EXPECT_EQ(q.code, 14);
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0) << "the refused call left nothing bound";

    h = new_handle("internet", 4);
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_IS_CONN); }));
    ASSERT_EQ(rmnet0()->addr, v4("10.0.2.15"));
    // "Connected" again for the call that is up: a reconfiguration.
    ASSERT_EQ(ask("netsvc wds status 2"), "OK");
    ASSERT_TRUE(eventually([] { return events().size() == 3; })) << events().size();
    EXPECT_EQ(events().back(), DSS_EVT_NET_RECONFIGURED);
    EXPECT_EQ(rmnet0()->addr, v4("10.0.2.15")) << "set again after the clear";
    ASSERT_EQ(ask("netsvc wds status 1"), "OK");
    ASSERT_TRUE(eventually([] { return events().size() == 4; })) << events().size();
    EXPECT_EQ(events().back(), DSS_EVT_NET_NO_NET);
    EXPECT_EQ(rmnet0()->addr, 0u) << "the dropped bearer takes the address";
    q.family_index = NETMGR_IDX_V4;
    run_on_thread([&] { rc = netmgr_service_get_call_end_reason(h, &q); });
    EXPECT_EQ(q.type, 2);
    EXPECT_EQ(q.code, 2);
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0) << "the handle is free for a new call";
    ASSERT_TRUE(eventually([] { return events().size() == 5; }));
    EXPECT_EQ(events().back(), DSS_EVT_NET_IS_CONN);
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return rmnet0()->addr == 0; })) << "releasing an up call stops it";
  });
}

// A stop while the start is still in the network aborts that start, naming
// its own transaction; the modem confirming the abort ends the call with
// no stop request.
TEST(NetmgrCallPeer, AStopOfAPendingStartAbortsThatStartsTransaction) {
  with_call_path("wds.start.hold 1\nwds.abort.error 0\n", [] {
    netmgr_hndl h = new_handle("internet", 4);
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return ask("netsvc wds abort") != "OK -1 -1"; })) << "the start reached the modem";
    const std::string held = ask("netsvc wds abort");
    run_on_thread([&] { rc = netmgr_service_stop_data_call(h); });
    EXPECT_EQ(rc, 0);
    const std::string after = ask("netsvc wds abort");
    const std::string txn = held.substr(3, held.find(' ', 3) - 3);
    EXPECT_NE(txn, "0");
    EXPECT_EQ(after, "OK " + txn + " " + txn) << "the abort names the start it aborts";
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0) << "the aborted call left nothing bound";
  });
}

// A dual-stack call whose IPv6 start the modem refuses comes up on IPv4
// alone with one event; with both refused the handle hears NO_NET once.
TEST(NetmgrCallPeer, ADualStackCallOneOrBothOfWhoseFamiliesAreRefused) {
  with_call_path("wds.apns internet\nwds.start.refuse_family 6\n", [] {
    netmgr_hndl h = new_handle("internet", 10);
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_IS_CONN); }));
    for (int i = 0; i < 200; i++) step_aside();
    EXPECT_EQ(events(), (std::vector<int32_t>{DSS_EVT_NET_IS_CONN}));
    EXPECT_EQ(rmnet0()->addr, v4("10.0.2.15"));
    EXPECT_NE(rmnet0()->ip6_state, (uint32_t)NET_IF_UP) << "no IPv6 address for a refused family";
    netmgr_end_reason_query q{};
    q.family_index = NETMGR_IDX_V6;
    run_on_thread([&] { rc = netmgr_service_get_call_end_reason(h, &q); });
    EXPECT_EQ(q.type, 3) << "the refused family's reason is readable";
    EXPECT_EQ(q.code, 14);
    run_on_thread([&] { rc = netmgr_service_stop_data_call(h); });
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_NO_NET); }));
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0);

    {
      std::lock_guard<std::mutex> l(g_m);
      g_events.clear();
    }
    h = new_handle("elsewhere", 10);
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_NO_NET); }));
    for (int i = 0; i < 200; i++) step_aside();
    EXPECT_EQ(events(), (std::vector<int32_t>{DSS_EVT_NET_NO_NET})) << "one event for the two refusals";
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0) << "the record went with the second refusal";
  });
}

netmgr_filter filter_of(uint8_t version, uint16_t port) {
  netmgr_filter f{};
  f.ip_version = version;
  f.protocol = 6;
  f.dst_port = port;
  return f;
}

std::string filters_held() { return ask("netsvc dfs"); }

// The queries of a call that is up, through the data-service API: each
// exception-data filter goes to its own family's DFS client (one of a
// family the call does not carry to none), a removal falls back from the
// IPv4 client to the IPv6 one, the modem's refusals come back by filter
// index; the data-transfer status, the rate controls, and the IPv6 address
// the modem saved for the call. Before the call and after it they fail.
TEST(NetmgrCallPeer, FiltersTransferStatusAndRateControlsOfACallThatIsUp) {
  with_call_path("wds.apns internet\nwds.ipv6.ext fd00:99::7/60\nwds.apn_rc 1 300 2\nwds.splmn_rc 1 12\n", [] {
    netmgr_hndl h = new_handle("internet", 10);
    static netmgr_filter_req req;
    static netmgr_filter_rsp rsp;
    req = netmgr_filter_req{};
    req.list_valid = 1;
    req.count = 3;
    req.filters[0] = filter_of(4, 80);
    req.filters[1] = filter_of(6, 443);
    req.filters[2] = filter_of(5, 1);
    int rc = 0;
    run_on_thread([&] {
      EXPECT_EQ(zubo_DSS_Add_MO_Exception_IPData_Filters(h, &req, &rsp), -1) << "no call yet";
      EXPECT_EQ(zubo_DSS_Set_Data_Transfer_Status(h, 1), -1);
      rc = netmgr_service_start_data_call(h);
    });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_NEWADDR); })) << ask("netsvc");

    netmgr_addr_record r6{};
    run_on_thread([&] { rc = zubo_DSS_Get_IP_Addr_per_family(h, &r6, 6); });
    ASSERT_EQ(rc, 0);
    const uint8_t saved[16] = {0xfd, 0x00, 0x00, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};  // fd00:99::7
    EXPECT_EQ(memcmp(r6.addr, saved, 16), 0) << "the modem's saved address, not the indication's";
    EXPECT_EQ(r6.prefix_len, 60);

    run_on_thread([&] { rc = zubo_DSS_Add_MO_Exception_IPData_Filters(h, &req, &rsp); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(rsp.handle_count, 2u);
    EXPECT_EQ(rsp.error_count, 0u);
    EXPECT_EQ(rsp.handles[2], 0u) << "a filter of no family the call carries";
    const uint32_t h4 = rsp.handles[0], h6 = rsp.handles[1];
    ASSERT_NE(h4, 0u);
    ASSERT_NE(h6, 0u);
    EXPECT_EQ(filters_held(), "OK 2 " + std::to_string(h4) + "/4 " + std::to_string(h6) + "/6")
        << "each filter on its own family's client";
    static netmgr_filter_remove_req rm;
    rm = netmgr_filter_remove_req{};
    rm.count = 1;
    rm.handles[0] = h6;
    run_on_thread([&] { rc = zubo_DSS_Remove_MO_Exception_IPData_Filters(h, &rm); });
    EXPECT_EQ(rc, 0) << "the IPv4 client refuses it, the IPv6 one takes it";
    EXPECT_EQ(filters_held(), "OK 1 " + std::to_string(h4) + "/4");
    rm.handles[0] = 0xdead;
    run_on_thread([&] { rc = zubo_DSS_Remove_MO_Exception_IPData_Filters(h, &rm); });
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(ask("scenario set dfs.add.error 9"), "OK");
    run_on_thread([&] { rc = zubo_DSS_Add_MO_Exception_IPData_Filters(h, &req, &rsp); });
    EXPECT_EQ(rc, -1) << "none taken";
    EXPECT_EQ(rsp.handle_count, 0u);
    EXPECT_EQ(rsp.error_count, 2u);
    EXPECT_EQ(rsp.errors_valid, 1);
    EXPECT_EQ(rsp.errors[0].error, 9u);
    EXPECT_EQ(rsp.errors[1].error, 9u) << "each refusal at its filter's index";
    EXPECT_EQ(rsp.errors[2].error, 0u);

    run_on_thread([&] {
      ds_log_lines::clear();
      EXPECT_EQ(zubo_DSS_Set_Data_Transfer_Status(h, 3), -2);
      EXPECT_EQ(ds_log_lines::count("Invalid status \n "), 1u);
      EXPECT_EQ(zubo_DSS_Set_Data_Transfer_Status(h, 2), 0);
    });
    EXPECT_EQ(ask("netsvc wds transfer"), "OK 2");
    netmgr_apn_rate_control apn{};
    uint32_t splmn = 0;
    run_on_thread([&] {
      EXPECT_EQ(zubo_DSS_Get_Apn_Rate_Control(h, &apn), 0);
      EXPECT_EQ(zubo_DSS_Get_Splmn_Rate_Control(h, &splmn), 0);
    });
    EXPECT_EQ(apn.max_uplink_rate, 300u);
    EXPECT_EQ(apn.time_unit, 2u);
    EXPECT_EQ(splmn, 12u);
    ASSERT_EQ(ask("scenario set wds.splmn_rc 0 12"), "OK");
    run_on_thread([&] { rc = zubo_DSS_Get_Splmn_Rate_Control(h, &splmn); });
    EXPECT_EQ(rc, -1) << "not enabled";

    run_on_thread([&] { rc = netmgr_service_stop_data_call(h); });
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_NO_NET); }));
    run_on_thread([&] {
      EXPECT_EQ(zubo_DSS_Set_Data_Transfer_Status(h, 1), -1) << "the call is down";
      EXPECT_EQ(zubo_DSS_Get_Apn_Rate_Control(h, &apn), -1);
      EXPECT_EQ(zubo_DSS_Remove_MO_Exception_IPData_Filters(h, &rm), -1);
      EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0);
    });
  });
}

// A non-IP call: its MTU is the smaller of the modem's and NIPD's, and the
// modem's downlink data reaches the handle.
TEST(NetmgrCallPeer, ANonIpCallTakesItsMtuAndItsDownlinkDataReachesTheHandle) {
  with_call_path("wds.apns iot\nnipd.max_ul 1200\n", [] {
    auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
    ASSERT_NE(client, nullptr);
    *client = dss_client_record{};
    client->event_cb = on_event;
    netmgr_hndl h = 0;
    netmgr_srvc_hndls pair{client, &h};
    ASSERT_EQ(netmgr_service_get_data_srvc_hndl(&pair), 0);
    netmgr_param_info apn{"iot", 3}, non_ip{nullptr, 1};
    ASSERT_EQ(netmgr_service_set_data_call_param(h, 2, &apn), 0);
    ASSERT_EQ(netmgr_service_set_data_call_param(h, 9, &non_ip), 0);
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_IS_CONN); })) << ask("netsvc");
    uint32_t mtu = 0;
    run_on_thread([&] { rc = netmgr_service_get_link_mtu(h, &mtu); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mtu, 1200u);
    EXPECT_EQ(rmnet0()->addr, 0u) << "a non-IP call puts no address on the link";
    ASSERT_EQ(ask("netsvc nipd dl hello there").substr(0, 2), "OK");
    ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NIPD_DL_DATA); }));
    {
      std::lock_guard<std::mutex> l(g_m);
      EXPECT_EQ(g_dl_data, "hello there");
    }
    // Through the data-service API: uplink data reaches the modem, and the
    // modem's flow control is its own result.
    run_on_thread([&] { rc = zubo_DSS_Nipd_Send(h, "up", 2, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ask("netsvc nipd ul"), "OK 1 up");
    ASSERT_EQ(ask("scenario set nipd.flow suspended"), "OK");
    run_on_thread([&] { rc = zubo_DSS_Nipd_Send(h, "up", 2, 0); });
    EXPECT_EQ(rc, ZUBO_DSS_ERR_FLOW_SUSPENDED);
    // The serving-PLMN rate control of a non-IP call, on its one WDS client.
    ASSERT_EQ(ask("scenario set wds.splmn_rc 1 6"), "OK");
    uint32_t splmn = 0;
    run_on_thread([&] { rc = zubo_DSS_Get_Splmn_Rate_Control(h, &splmn); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(splmn, 6u);
    // A registered non-IP callback takes the data from then on.
    static std::atomic<int> nipd_calls;
    nipd_calls = 0;
    ASSERT_EQ(zubo_DSS_Nipd_Register_Callback(h, nullptr, [](zubo_DSS_Hndl, void *, int32_t ev, dss_evt_payload *p) {
                if (ev == DSS_EVT_NIPD_DL_DATA && p && p->length == 5) ++nipd_calls;
              }),
              0);
    const size_t before = events().size();
    ASSERT_EQ(ask("netsvc nipd dl again").substr(0, 2), "OK");
    ASSERT_TRUE(eventually([] { return nipd_calls.load() == 1; }));
    EXPECT_EQ(events().size(), before) << "not the event callback as well";
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0);
  });
}

// Two handles on one APN share the modem's call on rmnet_data0: the second
// is told the call is up without a second configuration, the first one's
// stop leaves the link its address, the last one's stop takes it.
TEST(NetmgrCallPeer, TwoHandlesShareACallAndOnlyTheLastStopTakesTheAddress) {
  with_call_path("wds.apns internet\n", [] {
    static std::mutex m;
    static std::vector<std::pair<netmgr_hndl, int32_t>> seen;
    seen.clear();
    auto by_handle = [](netmgr_hndl h) {
      std::lock_guard<std::mutex> l(m);
      std::vector<int32_t> out;
      for (const auto &p : seen)
        if (p.first == h) out.push_back(p.second);
      return out;
    };
    auto make = [](const char *apn) {
      auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
      *client = dss_client_record{};
      client->event_cb = [](netmgr_hndl h, void *, int32_t ev, dss_evt_payload *, int32_t) {
        std::lock_guard<std::mutex> l(m);
        seen.emplace_back(h, ev);
      };
      netmgr_hndl h = 0;
      netmgr_srvc_hndls pair{client, &h};
      EXPECT_EQ(netmgr_service_get_data_srvc_hndl(&pair), 0);
      netmgr_param_info a{apn, (int32_t)strlen(apn)}, fam{nullptr, 4};
      EXPECT_EQ(netmgr_service_set_data_call_param(h, 2, &a), 0);
      EXPECT_EQ(netmgr_service_set_data_call_param(h, 8, &fam), 0);
      return h;
    };
    const netmgr_hndl h1 = make("internet"), h2 = make("internet");
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h1); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return by_handle(h1).size() == 1; }));
    const size_t configured = ds_log_lines::count("Successfully configured the link[0] to bring-up IP family[2]");
    run_on_thread([&] { rc = netmgr_service_start_data_call(h2); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return !by_handle(h2).empty(); }));
    EXPECT_EQ(by_handle(h2).front(), DSS_EVT_NET_IS_CONN);
    EXPECT_EQ(ds_log_lines::count("Successfully configured the link[0] to bring-up IP family[2]"), configured)
        << "the shared call is not configured again";
    int32_t refs = 0;
    ASSERT_EQ(netmgr_call_mgr_ref_get(0, NETMGR_IDX_V4, &refs), 0);
    EXPECT_EQ(refs, 2);

    run_on_thread([&] { rc = netmgr_service_stop_data_call(h1); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return by_handle(h1).size() == 2; }));
    EXPECT_EQ(by_handle(h1).back(), DSS_EVT_NET_NO_NET);
    for (int i = 0; i < 200; i++) step_aside();
    EXPECT_EQ(rmnet0()->addr, v4("10.0.2.15")) << "the other handle still uses the call";
    EXPECT_NE(by_handle(h2).back(), DSS_EVT_NET_NO_NET) << "the second handle's call stays up";
    uint32_t mtu = 0;
    run_on_thread([&] { rc = netmgr_service_get_link_mtu(h2, &mtu); });
    EXPECT_EQ(rc, 0);

    run_on_thread([&] { rc = netmgr_service_stop_data_call(h2); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return by_handle(h2).back() == DSS_EVT_NET_NO_NET; }));
    ASSERT_TRUE(eventually([] { return rmnet0()->addr == 0; }));
    ASSERT_EQ(netmgr_call_mgr_ref_get(0, NETMGR_IDX_V4, &refs), 0);
    EXPECT_EQ(refs, 0);
    run_on_thread([&] {
      EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h1), 0);
      EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h2), 0);
    });
  });
}

// A boot that ends with a call up leaves the network manager's modem
// clients behind with the heap they were on; the next boot draws the same
// client handles afresh (from the second boot of a process on, the same
// ones), and its call comes up on clients of its own. The middle boot's
// records are put elsewhere on its heap, so that what is left of them is
// not by chance the last boot's own.
TEST(NetmgrCallPeer, ACallComesUpAfterABootThatEndedWithOneUp) {
  for (int boot = 0; boot < 3; boot++)
    with_call_path("wds.apns internet\n", [boot] {
      if (boot == 1) {
        ASSERT_NE(sys_malloc(4096), nullptr);
      }
      const netmgr_hndl h = new_handle("internet", 4);
      int rc = -1;
      run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
      ASSERT_EQ(rc, 0);
      ASSERT_TRUE(eventually([] { return saw(DSS_EVT_NET_IS_CONN); })) << "boot " << boot << "\n" << ask("netsvc");
      EXPECT_EQ(rmnet0()->addr, v4("10.0.2.15")) << "boot " << boot;
    });
}

// The call's data path carries packets the moment the call is reported up:
// a datagram sent from the event itself reaches the host's loopback, even
// when the modem's open of the data channel is held back (its engine's
// power dropped) until after the modem has answered the start. A modem
// that tells the call connected ahead of the open has the event delivered
// while the open is still held, every run: the power comes back only then.
std::atomic<sock_record *> g_first_sock{nullptr};
std::atomic<uint16_t> g_first_port{0};
std::atomic<int32_t> g_first_sent{-100};
void send_on_up(netmgr_hndl h, void *u, int32_t event, dss_evt_payload *p, int32_t e) {
  on_event(h, u, event, p, e);
  if (event != DSS_EVT_NET_IS_CONN || !g_first_sock.load()) return;
  const uint16_t port = g_first_port.load();
  net_sockaddr_in there{2, (uint16_t)(port >> 8 | port << 8), v4("10.0.2.2"), {}};
  g_first_sent = sock_send(g_first_sock.load(), "first", 5, 0, &there, sizeof there);
}

TEST(NetmgrCallPeer, APacketSentTheMomentTheCallIsUpReachesTheHost) {
  uint16_t port = 0;
  const int host = host_udp_open(&port);
  ASSERT_GE(host, 0);
  g_first_port = port;
  with_call_path("wds.apns internet\n", [&] {
    sock_record *so = nullptr;
    run_on_thread([&] { so = sock_create(2, 2, 0); });
    ASSERT_NE(so, nullptr);
    g_first_sock = so;
    g_first_sent = -100;
    auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
    ASSERT_NE(client, nullptr);
    *client = dss_client_record{};
    client->event_cb = send_on_up;
    netmgr_hndl h = 0;
    netmgr_srvc_hndls pair{client, &h};
    ASSERT_EQ(netmgr_service_get_data_srvc_hndl(&pair), 0);
    netmgr_param_info apn{"internet", 8};
    ASSERT_EQ(netmgr_service_set_data_call_param(h, 2, &apn), 0);
    netmgr_param_info fam{nullptr, 4};
    ASSERT_EQ(netmgr_service_set_data_call_param(h, 8, &fam), 0);
    ASSERT_EQ(ask("bamdmux power drop"), "OK");
    const std::string told = ask("netsvc wds connected");
    ASSERT_EQ(told.rfind("OK ", 0), 0u) << told;
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    // The modem has the call (its "connected" sent or waiting for the
    // channel's open), and told it connected already: the indication
    // reaches the event, and its send is done, before the open can.
    const auto sent = [] { return g_first_sent.load() != -100; };
    ASSERT_TRUE(eventually([] { return ask("netsvc wds calls") == "OK 1"; })) << ask("netsvc wds calls");
    if (ask("netsvc wds connected") != told) {
      ASSERT_TRUE(eventually(sent)) << ask("netsvc") << " " << ask("bamdmux");
    }
    ASSERT_EQ(ask("bamdmux power restore"), "OK");
    ASSERT_TRUE(eventually(sent)) << ask("netsvc") << " " << ask("bamdmux");
    g_first_sock = nullptr;
    EXPECT_TRUE(saw(DSS_EVT_NET_IS_CONN));
    ASSERT_EQ(g_first_sent.load(), 5) << "sent from the event; discards " << rmnet0()->mib.ifOutDiscards;
    std::string got;
    EXPECT_TRUE(eventually([&] { return host_udp_take(host, &got); }, 60))
        << "discards " << rmnet0()->mib.ifOutDiscards << " " << ask("gateway");
    EXPECT_EQ(got, "first");
    EXPECT_EQ(rmnet0()->mib.ifOutDiscards, 0u);
    run_on_thread([&] {
      sock_close(so);
      EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0);
    });
  });
  host_udp_close(host);
}

}  // namespace
