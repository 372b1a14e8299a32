// The tethered host's services against Linux's own clients: busybox's
// udhcpc in the test link's namespace takes a lease from the DHCP server,
// and busybox's nslookup asks the DNS relay, which resolves through the
// module's DNS client at dnsmasq in the same namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dhcps.h"
#include "dnsc.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"
#include "zubo_dnsc.h"

namespace {

using net_test::ip;

// Runs real Linux clients in the test link's namespace against the module's stack, and skips where
// the link or busybox is not available. One test takes a DHCP lease and compares what the client
// was told with the server's configuration and lease table. The other sends look-ups through the
// relay and reads dnsmasq's log to see which of them left the module. Both attach the link inside
// the running stack and detach it before the stack goes down.
class DhcpsPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (access("/usr/bin/busybox", X_OK) != 0) GTEST_SKIP() << "no busybox (udhcpc)";
  }
};

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(DhcpsPeer, LinuxsUdhcpcTakesALeaseWithTheRouterAndDnsOptions) {
  net_link::tap_link link("192.168.225.250");
  ASSERT_TRUE(link.ok());
  net_link::scratch_dir dir("dhcps_peer");
  const std::string script = dir.file("script"), out = dir.file("lease");
  // udhcpc runs this script with the event as $1 and the lease's values in the environment. Each
  // event appends a line, so the test searches the file for the "bound" line instead of comparing
  // the whole. The temporary stream closes at the end of the statement, so the script is complete
  // before it is run.
  std::ofstream(script) << "#!/bin/sh\necho \"$1 ip=$ip subnet=$subnet router=$router dns=$dns lease=$lease\" >> " << out
                        << "\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // The client is a separate process whose timeouts run in real time, so the stack's clock must
  // too.
  kt::options real;
  real.clock = BOARD_CLOCK_REAL;
  net_test::with_stack(
      [&] {
        link.attach();
        ASSERT_EQ(dhcp_server_config(ip("192.168.225.1"), ip("255.255.255.0"), ip("192.168.225.20"),
                                     ip("192.168.225.40"), 7200),
                  0);
        std::string text;
        // With -q the client exits once it has a lease, and with -n it fails after its 5 tries 2
        // seconds apart, so it ends either way.
        const int rc = link.run_in_ns("busybox udhcpc -i " + link.dev() + " -f -q -n -t 5 -T 2 -s " + script, &text, 60);
        EXPECT_EQ(rc, 0) << text;
        const std::string got = slurp(out);
        EXPECT_NE(got.find("bound ip=192.168.225.20 subnet=255.255.255.0 router=192.168.225.1 dns=192.168.225.1 lease=7200"),
                  std::string::npos)
            << got << text;
        // The first client gets the first lease slot and the pool's first address, .20.
        EXPECT_EQ(dhcps_leases[0].in_use, 1u);
        EXPECT_EQ(dhcps_leases[0].chaddr[5], 0x04) << "the namespace's MAC";
        link.detach();
      },
      real);
  unlink(script.c_str());
  unlink(out.c_str());
}

// The order matters: the link comes first, so it is net_ifaces[0], which the test below gives its
// address and gateway.
const net_iface_config kLinkFirst[] = {{ecm_iface_prepare, 0xC0A8E101u, 0xFFFFFF00u, 0, 0},
                                       {loopback_iface_prepare, 0x7F000001u, 0xFF000000u, 0, 0}};

TEST_F(DhcpsPeer, ALookupFromTheHostGoesThroughTheRelayToDnsmasq) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "no dnsmasq";
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  net_link::scratch_dir dir("dns_relay_peer");
  kt::options real;
  real.clock = BOARD_CLOCK_REAL;
  // The link in slot 0 stands for the data call: the DNS client asks its
  // server, dnsmasq in the namespace, over it.
  net_stack_set_tables(nullptr, 0, kLinkFirst, 2);
  net_test::with_stack(
      [&] {
        link.attach();
        net_iface_addr_config c{};
        c.family = 2;
        const uint32_t a = ip("192.168.225.1"), g = ip("192.168.225.254");
        memcpy(c.addr, &a, 4);
        memcpy(c.gateway, &g, 4);
        c.mask = ip("255.255.255.0");
        ASSERT_EQ(net_iface_set_addr(net_ifaces[0]->name, &c, 1500), 0);
        const std::string pid = dir.file("pid"), log = dir.file("log");
        std::string text;
        // Without resolv and hosts files, dnsmasq knows far.peer.test from its host record alone.
        // It goes to the background, so the command returns while the server keeps running; the
        // pid file is what finds it again.
        ASSERT_EQ(link.run_in_ns("dnsmasq --no-resolv --no-hosts --user=root --bind-interfaces --listen-address=192.168.225.2"
                                 " --except-interface=lo --port=53 --pid-file=" + pid +
                                     " --host-record=far.peer.test,198.51.100.7 --log-queries --log-facility=" + log,
                                 &text, 20),
                  0)
            << text;
        ASSERT_EQ(zubo_dnsc_start(), 0);
        ASSERT_EQ(zubo_dnsc_add_server("192.168.225.2", ZUBO_DNSC_ANY_INDEX, "rmnet_data0"), 0);
        // Without this flag the relay drops A queries. The AAAA flag stays unset, hence -type=a in
        // the look-ups.
        dns_relay_set_v4_dns_present(1);
        // When the module's DNS client reports the look-up as pending, the relay sends nothing,
        // and the host has to repeat its question to get the address.
        const int rc = link.run_in_ns("busybox nslookup -type=a far.peer.test 192.168.225.1", &text, 60);
        EXPECT_EQ(rc, 0) << text;
        EXPECT_NE(text.find("198.51.100.7"), std::string::npos) << text;
        // The query's source is the module's address, which shows that the relay's look-up reached
        // dnsmasq through the module.
        EXPECT_NE(slurp(log).find("query[A] far.peer.test from 192.168.225.1"), std::string::npos) << slurp(log);
        // The gateway's own name never leaves the module.
        link.run_in_ns(std::string("busybox nslookup -type=a ") + dns_relay_gateway_name + " 192.168.225.1", &text, 60);
        EXPECT_NE(text.find("192.168.225.1"), std::string::npos) << text;
        // The look-up above was found in this same log, so the name's absence means that it was
        // not forwarded.
        EXPECT_EQ(slurp(log).find(dns_relay_gateway_name), std::string::npos);
        zubo_dnsc_stop();
        int p = 0;
        if (FILE *f = fopen(pid.c_str(), "r")) {
          if (fscanf(f, "%d", &p) != 1) p = 0;
          fclose(f);
        }
        // A pid of 0 would signal the test's own process group, so an unreadable pid file must
        // skip both kills.
        if (p > 0) kill(p, SIGTERM);
        // Signal 0 only asks whether the process still exists; the wait ends after at most about 2
        // seconds (200 times 10 ms).
        for (int i = 0; p > 0 && i < 200 && kill(p, 0) == 0; i++) usleep(10000);
        unlink(pid.c_str());
        unlink(log.c_str());
        link.detach();
      },
      real);
  // A failed ASSERT inside the lambda returns from the lambda only, so this still runs and later
  // tests do not boot with the table above.
  net_stack_set_tables(nullptr, 0, nullptr, 0);
}

}  // namespace
