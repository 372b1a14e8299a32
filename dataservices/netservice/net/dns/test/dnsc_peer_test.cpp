// The DNS client against dnsmasq: Linux on the test link (a TAP in a
// namespace the test makes) runs dnsmasq on the namespace's address with
// host records of the test's own and no other source of names; the stack's
// first interface slot is the link, so the data link rmnet_data0's servers
// are asked over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dnsc.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_resolv.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"
#include "zubo_dnsc.h"

namespace {

using net_test::ip;

const net_iface_config kLinkFirst[] = {{ecm_iface_prepare, 0xC0A8E101u, 0xFFFFFF00u, 0, 0},
                                       {loopback_iface_prepare, 0x7F000001u, 0xFF000000u, 0, 0}};

// dnsmasq in the link's namespace, answering only from the test's files;
// stopped (by the pid it wrote) when the test ends, whatever happened.
struct dnsmasq {
  std::string dir, pidfile;
  bool started = false;
  net_link::tap_link &link;
  explicit dnsmasq(net_link::tap_link &l) : link(l) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/dnsc_peer_XXXXXX";
    char *d = mkdtemp(templ.data());
    if (d) dir = d;
  }
  bool start(std::string *out) {
    if (dir.empty()) return false;
    std::ofstream(dir + "/hosts") << "192.0.2.80 hosts.peer.test\n2001:db8::80 hosts.peer.test\n";
    pidfile = dir + "/pid";
    const std::string cmd = "sh -c 'dnsmasq --no-resolv --no-hosts --user=root --bind-interfaces --listen-address=192.168.225.2"
                            " --except-interface=lo --port=53 --pid-file=" + pidfile + " --addn-hosts=" + dir + "/hosts" +
                            " --host-record=peer.test,192.0.2.77,2001:db8::77 --cname=alias.peer.test,peer.test"
                            " --log-queries --log-facility=" + dir + "/log </dev/null >" + dir + "/out 2>&1'";
    const int rc = link.run_in_ns(cmd, out, 20);
    started = rc == 0;
    return started;
  }
  ~dnsmasq() {
    FILE *f = pidfile.empty() ? nullptr : fopen(pidfile.c_str(), "r");
    int pid = 0;
    if (f) {
      if (fscanf(f, "%d", &pid) != 1) pid = 0;
      fclose(f);
    }
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 200 && kill(pid, 0) == 0; i++) usleep(10000);
    }
    if (!dir.empty()) {
      for (const char *f : {"/hosts", "/pid", "/log", "/out"}) unlink((dir + f).c_str());
      rmdir(dir.c_str());
    }
  }
};

class DnscPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "no dnsmasq";
  }
};

TEST_F(DnscPeer, NamesResolveOverTheLinkThroughTheDnsClientApi) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  dnsmasq server(link);
  kt::options real;
  real.clock = BOARD_CLOCK_REAL;
  net_stack_set_tables(nullptr, 0, kLinkFirst, 2);
  net_test::with_stack(
      [&] {
        link.attach();
        net_iface_addr_config c{};
        c.family = 2;
        const uint32_t a = ip("192.168.225.7"), g = ip("192.168.225.254");
        memcpy(c.addr, &a, 4);
        memcpy(c.gateway, &g, 4);
        c.mask = ip("255.255.255.0");
        ASSERT_EQ(net_iface_set_addr(net_ifaces[0]->name, &c, 1500), 0);
        std::string out;
        ASSERT_TRUE(server.start(&out)) << out;
        ASSERT_EQ(zubo_dnsc_start(), 0);
        ASSERT_EQ(zubo_dnsc_add_server("192.168.225.2", ZUBO_DNSC_ANY_INDEX, "rmnet_data0"), 0);
        zubo_dnsc_server_entry e{};
        e.family = ZUBO_DNSC_FAMILY_V4;
        EXPECT_EQ(zubo_dnsc_reshost_default("peer.test", &e), 0);
        EXPECT_EQ(e.addr.v4, ip("192.0.2.77"));
        zubo_dnsc_server_entry e6{};
        e6.family = ZUBO_DNSC_FAMILY_V6;
        EXPECT_EQ(zubo_dnsc_reshost_default("peer.test.", &e6), 0) << "a final dot is dropped";
        uint8_t want6[16];
        ASSERT_EQ(net_inet_pton(3, "2001:db8::77", want6), 0);
        EXPECT_EQ(memcmp(e6.addr.v6, want6, 16), 0);
        // The added hosts file and an alias.
        e = zubo_dnsc_server_entry{};
        e.family = ZUBO_DNSC_FAMILY_V4;
        EXPECT_EQ(zubo_dnsc_reshost("hosts.peer.test", &e, "rmnet_data0"), 0);
        EXPECT_EQ(e.addr.v4, ip("192.0.2.80"));
        zubo_dnsc_hostent h{};
        ASSERT_EQ(zubo_dnsc_host_by_name("alias.peer.test", &h), 0);
        EXPECT_EQ(h.h_addrtype, 2);
        ASSERT_NE(h.h_addr_list[0], nullptr);
        uint32_t got = 0;
        memcpy(&got, h.h_addr_list[0], 4);
        EXPECT_EQ(got, ip("192.0.2.77"));
        EXPECT_STREQ(h.h_name, "peer.test") << "the canonical name";
        uint32_t v4 = 0;
        uint8_t v6[16] = {};
        EXPECT_EQ(dns_resolve("hosts.peer.test", &v4, v6, DNS_RESOLVE_WAIT), 0);
        EXPECT_EQ(v4, ip("192.0.2.80"));
        // A name dnsmasq does not know: a reply without answers leaves the
        // query pending, and with one server that is the end of it.
        e.family = ZUBO_DNSC_FAMILY_V4;
        EXPECT_EQ(zubo_dnsc_reshost_default("nowhere.peer.test", &e), DNSC_E_PENDING);
        // Asked again, the answer comes from the cache: dnsmasq saw the
        // name once.
        EXPECT_EQ(zubo_dnsc_reshost_default("peer.test", &e), 0);
        std::string log;
        link.run_in_ns("sh -c 'cat " + server.dir + "/log'", &log, 10);
        size_t n = 0;
        for (size_t at = log.find("query[A] peer.test "); at != std::string::npos;
             at = log.find("query[A] peer.test ", at + 1))
          n++;
        EXPECT_EQ(n, 1u) << log;
        zubo_dnsc_stop();
        link.detach();
      },
      real);
  net_stack_set_tables(nullptr, 0, nullptr, 0);
}

}  // namespace
