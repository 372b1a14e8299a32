// Linux's IPv6 as the stack's peer over the test link: pings to the stack
// and UDP both ways, whole and in fragments, each side checking the other's
// checksums. Neighbour
// entries are static on both sides.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ipv6.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "udp.h"

namespace {

using namespace net_test;

const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Sends every datagram back to its sender from port 7777.
int echo_back(net_pkt *p, void *, const udp_src *s) {
  udp6_send(s->saddr6, s->scope, s->sport, 7777, p);
  return 0;
}

class Ipv6Peer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
  }
};

TEST_F(Ipv6Peer, LinuxPingsTheStackAndUdpGoesBothWays) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  with_stack(
      [&] {
        ecm_attach();
        link.attach();
        net_iface *ecm = net_if_by_name("ecm5");
        ASSERT_NE(ecm, nullptr);
        net_lock(NET_LOCK_CORE, -1);
        ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
        ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
        udp_conn *c = udp6_open(nullptr, 0, 7777, echo_back, nullptr);
        net_unlock(NET_LOCK_CORE);
        ASSERT_NE(c, nullptr);
        const std::string d = link.dev();
        std::string out;
        // run_in_ns runs one command in the namespace: the set-up is one shell.
        int rc = link.run_in_ns("sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d +
                                    ".disable_ipv6=0 && ip -6 addr add fd00:225::2/64 dev " + d +
                                    " nodad && ip -6 neigh replace fd00:225::1 lladdr 02:00:00:00:00:05 nud permanent dev " +
                                    d + "'",
                                &out, 30);
        ASSERT_EQ(rc, 0) << out;
        rc = link.run_in_ns("ping -6 -n -c 3 -i 0.2 -W 5 fd00:225::1", &out, 30);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("3 received"), std::string::npos) << out;
        rc = link.run_in_ns("ping -6 -n -c 2 -i 0.2 -W 5 -s 1400 fd00:225::1", &out, 30);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("1408 bytes from fd00:225::1"), std::string::npos) << out;
        // Fragmented both ways: Linux's fragments put together, the reply
        // fragmented by the stack and put together by Linux.
        rc = link.run_in_ns("ping -6 -n -c 2 -i 0.2 -W 5 -s 3000 fd00:225::1", &out, 30);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("3008 bytes from fd00:225::1"), std::string::npos) << out;
        EXPECT_GE(ip6_stats.reasm_oks, 2u);
        EXPECT_GE(ip6_stats.frag_oks, 2u);
        // Linux drops a datagram whose checksum fails, so an echo that
        // comes back shows the stack's checksum; the stack drops Linux's
        // when it fails, so the echo shows its check too.
        rc = link.run_in_ns(
            "python3 -c \"import socket,sys\n"
            "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
            "for n in (1,333,1400,5000):\n"
            "  m=bytes((i*7+n)&255 for i in range(n))\n"
            "  s.sendto(m,('fd00:225::1',7777))\n"
            "  r,a=s.recvfrom(9000)\n"
            "  assert r==m and a[1]==7777, (n,len(r),a)\n"
            "print('echoed')\"",
            &out, 60);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("echoed"), std::string::npos) << out;
        // A closed port is answered with port unreachable.
        rc = link.run_in_ns(
            "python3 -c \"import socket\n"
            "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\ns.connect(('fd00:225::1',7778))\ns.settimeout(5)\n"
            "s.send(b'x')\n"
            "try:\n  s.recv(10)\nexcept ConnectionRefusedError:\n  print('refused')\"",
            &out, 30);
        EXPECT_NE(out.find("refused"), std::string::npos) << out;
        net_lock(NET_LOCK_CORE, -1);
        udp_close(c);
        net_unlock(NET_LOCK_CORE);
        link.detach();
      },
      o);
}

}  // namespace
