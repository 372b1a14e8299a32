// Address translation end to end: Linux in the test link's namespace is the
// tethered host on "ecm5"; a data call through the modem peer's gateway is
// the outside, and a server on the host's loopback (the gateway's 10.0.2.2)
// serves a file that curl in the namespace fetches through NAT byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "host_http_dir.h"
#include "dhcps.h"
#include "host_udp_echo.h"
#include "dal.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "nat.h"
#include "net_iface.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "netmgr_exec.h"
#include "zubo_dss.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

cpe::call_events g_events;

netmgr_hndl new_handle(const char *apn) {
  const netmgr_hndl h = cpe::new_call_handle(apn, 4, &g_events);
  EXPECT_NE(h, 0u);
  return h;
}

TEST(NatPeer, CurlOnTheTetheredHostFetchesAFileFromTheHostsLoopbackThroughNat) {
  std::string why;
  if (!net_link::available(&why)) GTEST_SKIP() << why;
  net_link::tap_link link("192.168.225.2");
  ASSERT_TRUE(link.ok());
  net_link::scratch_dir dir("nat_peer");
  std::vector<char> blob(1 << 20);
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>(i * 131 + i / 4093);
  std::ofstream(dir.file("blob"), std::ios::binary).write(blob.data(), (std::streamsize)blob.size());
  host_http_dir server(dir.path);
  ASSERT_NE(server.port, 0);
  g_events.clear();
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-nat-peer-", "wds.apns internet\n", ds_log_lines::tap, 0x1000}, [&] {
    netmgr_hndl h = new_handle("internet");
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return g_events.saw(DSS_EVT_NET_IS_CONN); })) << ask("netsvc");
    ASSERT_EQ(net_ifaces[0]->addr, net_test::ip("10.0.2.15"));
    run_on_thread([&] {
      link.attach();
      // The call path's interrupt controller owns the processor's interrupt
      // entry: the link's line is routed through it.
      DalDeviceHandle *intc = net_link::route_test_line();
      ASSERT_NE(intc, nullptr);
      ASSERT_EQ(dhcp_server_config(net_test::ip("192.168.225.1"), net_test::ip("255.255.255.0"),
                                   net_test::ip("192.168.225.20"), net_test::ip("192.168.225.40"), 3600),
                0);
      nat_set_addrs(1, 5, 0);
      std::string text;
      ASSERT_EQ(link.run_in_ns("ip route add default via 192.168.225.1", &text, 20), 0) << text;
      const std::string got = dir.file("got");
      rc = link.run_in_ns("curl -s -S --max-time 120 -o " + got + " http://10.0.2.2:" + std::to_string(server.port) +
                              "/blob",
                          &text, 150);
      EXPECT_EQ(rc, 0) << text << " frames in " << link.frames_in() << " out " << link.frames_out() << " ecm5 "
                       << (net_ifaces[5] ? net_ifaces[5]->name : "none") << " "
                       << (net_ifaces[5] ? net_ifaces[5]->mib.ifOperStatus : 0u) << " " << nat_stats.pkts_out;
      std::ifstream f(got, std::ios::binary);
      std::vector<char> back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(back.size(), blob.size());
      EXPECT_TRUE(back == blob) << "byte for byte";
      unlink(got.c_str());
      // A UDP exchange both ways over a UDP entry.
      host_udp_echo echo;
      ASSERT_NE(echo.port(), 0);
      rc = link.run_in_ns("sh -c 'echo tethered-udp | socat -T 5 - UDP:10.0.2.2:" + std::to_string(echo.port()) + "'", &text,
                          30);
      EXPECT_EQ(rc, 0) << text;
      EXPECT_NE(text.find("tethered-udp"), std::string::npos) << text;
      EXPECT_EQ(echo.echoed(), 1u);
      // A ping and its reply cross too, over an ICMP entry.
      rc = link.pings_answered("10.0.2.2", 2, &text);
      EXPECT_EQ(rc, 0) << text;
      // A ping of 3000 bytes leaves the tethered host in fragments, and
      // its reply comes back in fragments: both cross as one datagram each.
      rc = link.pings_answered("-s 3000 10.0.2.2", 1, &text);
      EXPECT_EQ(rc, 0) << text;
      EXPECT_EQ(nat_stats.drop_fragment, 0u);
      EXPECT_GE(nat_stats.made[0], 1u);
      EXPECT_GE(nat_stats.made[1], 1u);
      EXPECT_GE(nat_stats.made[2], 1u);
      EXPECT_EQ(nat_stats.drop_header, 0u);
      link.detach();
      net_link::unroute_test_line(intc);
    }, "tethered");
    // The flows' entries age on "arp_nat tick" on their own: the ping's
    // ICMP entry is gone 30 s after its last reply.
    EXPECT_TRUE(eventually([] { return nat_stats.freed[0] >= 1; }, 90)) << "the ICMP entry expired";
    nat_flush();
    EXPECT_EQ(nat_entry_count(), 0u);
  });
  unlink(dir.file("blob").c_str());
  unlink(dir.file("port").c_str());
}

}  // namespace
