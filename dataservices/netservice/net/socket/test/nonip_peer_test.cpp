// A non-IP socket over a real non-IP data call: the modem peer carries the
// socket's datagrams to the UDP socket its scenario names (the test's
// own, on the host's loopback) and that socket's datagrams back to the
// module's socket; a datagram from any other sender is not taken, and the
// modem's suspended uplink fails the send.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "host_udp.h"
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
#include "nonip.h"
#include "rmnet_bam.h"
#include "smsm.h"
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
void on_event(netmgr_hndl, void *, int32_t event, dss_evt_payload *, int32_t) {
  std::lock_guard<std::mutex> l(g_m);
  g_events.push_back(event);
}
bool saw(int32_t event) {
  std::lock_guard<std::mutex> l(g_m);
  for (int32_t e : g_events)
    if (e == event) return true;
  return false;
}

void with_call_path(const std::string &scenario, const std::function<void()> &body) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_events.clear();
  }
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-nonip-peer-", scenario, ds_log_lines::tap, 0x2000}, body);
  if (testing::Test::HasFailure() && getenv("NONIP_LOG")) ds_log_lines::print_to_stderr();
}

uint16_t modem_port() {
  const std::string r = ask("nonip");
  return r.rfind("OK ", 0) == 0 ? (uint16_t)strtoul(r.c_str() + 3, nullptr, 10) : 0;
}

// The next datagram queued on the module's socket ("" after the bound).
std::string module_receive(sock_record *so) {
  if (!eventually([&] { return so->so_rcv.sb_cc > 0; })) return "";
  char buf[2048];
  int32_t n = -1;
  run_on_thread([&] { n = sock_recv(so, buf, sizeof buf, SOF_DONTWAIT, nullptr, nullptr); });
  return n < 0 ? "<" + std::to_string(so->so_error) + ">" : std::string(buf, (size_t)n);
}

TEST(NonIpPeer, DatagramsGoBothWaysBetweenTheSocketAndTheScenariosPeerSocket) {
  host_udp peer(step_aside), stranger(step_aside);
  ASSERT_NE(peer.port, 0);
  with_call_path("wds.apns iot\nnipd.max_ul 1200\nnipd.peer 127.0.0.1:" + std::to_string(peer.port) + "\n", [&] {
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
    const uint16_t mport = modem_port();
    ASSERT_NE(mport, 0) << ask("nonip");

    sock_record *so = nullptr;
    run_on_thread([&] { so = sock_create(2, 4, 0); });
    ASSERT_NE(so, nullptr);
    run_on_thread([&] { rc = sock_setsockopt(so, 0, 0x10000, &h, sizeof h); });
    ASSERT_EQ(rc, 0) << so->so_error;
    EXPECT_TRUE(so->so_state & SS_ISCONNECTED);
    // Up: the datagram arrives whole at the peer socket, from the modem's.
    int32_t n = -1;
    run_on_thread([&] { n = sock_send(so, "ping over non-IP", 16, 0, nullptr, 0); });
    EXPECT_EQ(n, 16) << so->so_error;
    uint16_t from = 0;
    EXPECT_EQ(peer.receive(&from), "ping over non-IP");
    EXPECT_EQ(from, mport);
    // Down: the peer's datagrams, in order, one record each.
    ASSERT_TRUE(peer.send_to(mport, "pong"));
    ASSERT_TRUE(peer.send_to(mport, "and more"));
    EXPECT_EQ(module_receive(so), "pong");
    EXPECT_EQ(module_receive(so), "and more");
    // Another sender's datagram is not taken: the peer's next one is first.
    ASSERT_TRUE(stranger.send_to(mport, "not from the peer"));
    ASSERT_TRUE(peer.send_to(mport, "from the peer"));
    EXPECT_EQ(module_receive(so), "from the peer");
    // A datagram above the call's MTU is refused by the call layer.
    std::string big(1201, 'b');
    run_on_thread([&] { n = sock_send(so, big.data(), (int32_t)big.size(), 0, nullptr, 0); });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(so->so_error, NONIP_EDSS);
    // The modem suspends the uplink: the socket's send fails with the call
    // layer's refusal, the data-service API's own send with -20027.
    ASSERT_EQ(ask("scenario set nipd.flow suspended"), "OK");
    run_on_thread([&] { n = sock_send(so, "held", 4, 0, nullptr, 0); });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(so->so_error, NONIP_EDSS);
    run_on_thread([&] { rc = zubo_DSS_Nipd_Send(h, "held", 4, 0); });
    EXPECT_EQ(rc, ZUBO_DSS_ERR_FLOW_SUSPENDED);
    ASSERT_EQ(ask("scenario set nipd.flow open"), "OK");
    run_on_thread([&] { n = sock_send(so, "resumed", 7, 0, nullptr, 0); });
    EXPECT_EQ(n, 7);
    EXPECT_EQ(peer.receive(&from), "resumed") << "the held datagrams never reached the peer";
    EXPECT_EQ(ask("nonip"), "OK " + std::to_string(mport) + " up 2 down 3 dropped 0");
    run_on_thread([&] { rc = sock_close(so); });
    EXPECT_EQ(rc, 0);
    // After the close the handle's data has no socket to go to.
    ASSERT_TRUE(peer.send_to(mport, "too late"));
    ASSERT_TRUE(eventually([] { return ask("nonip").find(" down 4 ") != std::string::npos; }));
    run_on_thread([&] { rc = netmgr_service_rel_data_srvc_hndl(h); });
    EXPECT_EQ(rc, 0);
  });
}

}  // namespace
