// The IPv6 relay end to end: Linux in the test link's namespace is the
// tethered host on "ecm5", a dual-stack data call through the modem peer's
// gateway the network; rdisc6 in the namespace asks for routers and sees the
// gateway's advertisement, relayed.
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
#include "dal.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "ip6_relay.h"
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
  const netmgr_hndl h = cpe::new_call_handle(apn, 10, &g_events);
  EXPECT_NE(h, 0u);
  return h;
}


TEST(Ip6RelayPeer, Rdisc6OnTheTetheredHostSeesTheNetworksAdvertisement) {
  std::string why;
  if (!net_link::available(&why)) GTEST_SKIP() << why;
  if (access("/usr/bin/rdisc6", X_OK) != 0) GTEST_SKIP() << "no rdisc6 (ndisc6)";
  net_link::tap_link link("192.168.225.2");
  ASSERT_TRUE(link.ok());
  g_events.clear();
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-relay6-peer-", "wds.apns internet\n", ds_log_lines::tap, 0x1000}, [&] {
    netmgr_hndl h = new_handle("internet");
    int rc = -1;
    run_on_thread([&] { rc = netmgr_service_start_data_call(h); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([] { return g_events.saw(DSS_EVT_NET_NEWADDR); })) << ask("netsvc");
    run_on_thread([&] {
      link.attach();
      DalDeviceHandle *intc = net_link::route_test_line();
      ASSERT_NE(intc, nullptr);
      // What the access point manager does when the host is there and the
      // IPv6 call is up.
      ASSERT_NE(ecm_iface_up(), nullptr);
      static const uint8_t host_mac[6] = {0x02, 0, 0, 0, 0, 0x04};
      ip6_relay_set_host_mac(host_mac);
      ip6_relay_enable(1);
      std::string text;
      // The namespace's IPv6 on, with a link-local address usable at once.
      const std::string d = link.dev();
      rc = link.run_in_ns("sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d +
                              ".disable_ipv6=0 net.ipv6.conf." + d + ".accept_dad=0 && ip -6 addr add fe80::4/64 dev " + d +
                              " nodad && rdisc6 -1 -r 3 -w 3000 " + d + "'",
                          &text, 60);
      EXPECT_EQ(rc, 0) << text;
      EXPECT_NE(text.find("Prefix"), std::string::npos) << text;
      EXPECT_NE(text.find("fec0::/64"), std::string::npos) << text;
      EXPECT_EQ(ip6_relay.prefix[0], 0xFE) << "the relay learnt the network's prefix on the way";
      EXPECT_EQ(ip6_relay.prefix[1], 0xC0);
      ip6_relay_enable(0);
      ecm_iface_down();
      link.detach();
      net_link::unroute_test_line(intc);
    }, "tethered");
  });
}

}  // namespace
