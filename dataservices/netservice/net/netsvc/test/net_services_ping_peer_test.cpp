// Pings through the network services that Linux, routing for the stack over
// the test link, answers with ICMP and ICMPv6 errors: routes of type
// unreachable and prohibit in its namespace, and a hop limit that runs out
// on the way to a gateway beyond it. Each outcome carries the error's type,
// code and text.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ipv4.h"
#include "ipv6.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_services.h"
#include "net_test_env.h"
#include "net_test_link.h"

namespace {

using namespace net_test;

// The test prepares both ends of the link and then runs two tables of pings, one for IPv4 and one
// for IPv6. On the stack's side, routes, on-link prefixes and fixed neighbours send each
// destination to Linux; on the Linux side, one route per destination decides which error comes
// back. Each row names a destination, a hop limit and the type, code and text that the extended
// ping must report. The first row of each table pings Linux itself, which shows that the link
// works before errors are expected.
const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// fd00:9N::5 behind Linux.
void behind(uint8_t out[16], uint8_t n) {
  // With n at 0x91 the first four bytes are fd 00 00 91, which read as fd00:91, and the last byte
  // makes the address end in ::5.
  memset(out, 0, 16);
  out[0] = 0xfd;
  out[2] = 0x00;
  out[3] = n;
  out[15] = 5;
}

class PingErrorsPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so a machine without the test link reports
    // a skip and not a failure.
    if (!net_link::available(&why)) GTEST_SKIP() << why;
  }
};

TEST_F(PingErrorsPeer, ErrorsFromLinuxsRoutesReachThePingsWithTheirTexts) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  // Linux answers in real time, so the stack's time-outs have to run on the real clock as well.
  o.clock = BOARD_CLOCK_REAL;
  with_stack(
      [&] {
        ecm_attach();
        link.attach();
        net_iface *ecm = net_if_by_name("ecm5");
        ASSERT_NE(ecm, nullptr);
        uint8_t dst6[3][16];
        // Gives fd00:91::5, fd00:92::5 and fd00:93::5, in the order in which the IPv6 table uses
        // them.
        for (uint8_t i = 0; i < 3; i++) behind(dst6[i], static_cast<uint8_t>(0x91 + i));
        net_lock(NET_LOCK_CORE, -1);
        // IPv4 10.9.0.0/16 through Linux; IPv6 fd00:91::/16.. as on-link
        // destinations whose neighbour is Linux, which forwards for them.
        ASSERT_NE(ip_route_add(ip("10.9.0.0"), ip("255.255.0.0"), ip("192.168.225.2"), 5, 2), nullptr);
        ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
        // A neighbour entered as reachable spares the stack from having to resolve Linux's address
        // before the first ping.
        ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
        // Each destination gets its own on-link /64 and a neighbour entry with Linux's MAC. The
        // stack then sends straight to Linux, which sees a packet for another host and looks up
        // its own route.
        for (auto &d : dst6) {
          nd6_prefix *pf = nd6_prefix_add(d, 64, ecm);
          ASSERT_NE(pf, nullptr);
          pf->flags |= ND6_PF_ONLINK;
          // Endless lifetimes keep the prefixes from running out while the pings wait.
          pf->valid_end = pf->preferred_end = IP6_LIFE_INFINITE;
          ASSERT_NE(nd6_entry_set(ecm, d, kHostMac, ND6_REACHABLE), nullptr);
        }
        net_unlock(NET_LOCK_CORE);
        const std::string d = link.dev();
        std::string out;
        // Forwarding must be on for Linux to look up these routes, and the rate limits are set to
        // 0 so that no error is held back. The gateways ending in 9 need not exist: a packet
        // arriving with a hop limit of 1 expires in Linux before it is passed on.
        int rc = link.run_in_ns(
            "sh -c 'sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 "
            "net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d + ".disable_ipv6=0 net.ipv6.conf.all.forwarding=1 "
            "&& ip -6 addr add fd00:225::2/64 dev " + d + " nodad "
            "&& ip -6 neigh replace fd00:225::1 lladdr 02:00:00:00:00:05 nud permanent dev " + d +
            " && ip route add 10.9.3.0/24 via 192.168.225.9 && ip -6 route add fd00:93::/64 via fd00:225::9 "
            "&& ip route add unreachable 10.9.1.0/24 && ip route add prohibit 10.9.2.0/24 "
            "&& ip -6 route add unreachable fd00:91::/64 && ip -6 route add prohibit fd00:92::/64'",
            &out, 30);
        ASSERT_EQ(rc, 0) << out;

        // An unreachable route answers 3/1 and a prohibit route 3/13. The last row starts with a
        // TTL of 1, which runs out at Linux.
        struct row4 {
          const char *dst;
          uint8_t ttl;
          int32_t type, code;
          const char *text;
        } rows4[] = {
            {"192.168.225.2", 64, 0, 0, "Ping Reply"},
            {"10.9.1.5", 64, 3, 1, "Destination host unreachable"},
            {"10.9.2.5", 64, 3, 13, "Communication administratively prohibited"},
            {"10.9.3.5", 1, 11, 0, "TTL expired in transit"},
        };
        for (const row4 &r : rows4) {
          net_ping4_ext_request req{};
          net_ping_result_ext res{};
          // The size flag is left out, so these pings carry the default size.
          req.flags = NET_PING_F_DST | NET_PING_F_TTL | NET_PING_F_TIMEOUT;
          req.destination = ip(r.dst);
          req.ttl = r.ttl;
          req.timeout_ms = 5000;
          // Only the echo reply counts as success; a ping answered by an error returns -1 but
          // still fills in the record.
          EXPECT_EQ(net_ping4_ext(&req, &res), r.type == 0 ? 0 : -1) << r.dst;
          EXPECT_EQ(res.r.type, r.type) << r.dst;
          EXPECT_EQ(res.r.code, r.code) << r.dst;
          EXPECT_STREQ(res.r.text, r.text) << r.dst;
        }

        // The numbers are ICMPv6's own while the texts come from the matching IPv4 errors: 3/0
        // here is the hop limit running out, not an unreachable network. An unreachable route
        // gives 1/0, so its text names the network where the IPv4 row names the host.
        struct row6 {
          const uint8_t *dst;
          uint8_t hop;
          int32_t type, code;
          const char *text;
        } rows6[] = {
            {kHost, 255, 129, 0, "Ping Reply"},
            {dst6[0], 255, 1, 0, "Destination network unreachable"},
            {dst6[1], 255, 1, 1, "Communication administratively prohibited"},
            {dst6[2], 1, 3, 0, "TTL expired in transit"},
        };
        for (const row6 &r : rows6) {
          net_ping6_ext_request req{};
          net_ping_result_ext res{};
          req.flags = NET_PING_F_DST | NET_PING_F_SRC | NET_PING_F_TIMEOUT;
          memcpy(req.destination, r.dst, 16);
          memcpy(req.source, kOurs, 16);
          req.timeout_ms = 5000;
          // IPv6 pings go with the stack's default hop limit.
          net_lock(NET_LOCK_CORE, -1);
          ip6_default_hop_limit = r.hop;
          net_unlock(NET_LOCK_CORE);
          // The fourth address byte labels a failing row: 37 for Linux itself, then 145, 146 and
          // 147 for the destinations behind it.
          EXPECT_EQ(net_ping6_ext(&req, &res), r.type == 129 ? 0 : -1) << static_cast<int>(r.dst[3]);
          EXPECT_EQ(res.r.type, r.type) << static_cast<int>(r.dst[3]);
          EXPECT_EQ(res.r.code, r.code) << static_cast<int>(r.dst[3]);
          EXPECT_STREQ(res.r.text, r.text) << static_cast<int>(r.dst[3]);
        }
        net_lock(NET_LOCK_CORE, -1);
        // The default is a global of the stack, so the 1 left by the last row has to be undone.
        ip6_default_hop_limit = 255;
        net_unlock(NET_LOCK_CORE);
        link.detach();
      },
      o);
}

}  // namespace
