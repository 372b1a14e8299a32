// Raw IPv6 sockets and the IPv6 multicast options on output, with Linux's
// IPv6 as the peer over the test link: an ICMPv6 echo request sent with no
// checksum of its own (the stack fills it, or Linux would not answer) and
// its reply read from the raw socket; datagrams of next header 253 both
// ways; a datagram to a group leaving with the socket's hop limit through
// its multicast interface, heard by the stack's own member only while
// loop-back is on; and an every-protocol socket of either family taking
// Linux's echo requests from the source its filter lists before IP sees
// them, while those from another source are answered by the stack.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>

#include "ipv6.h"
#include "kernel_fixture.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "zubo_socket.h"

namespace {

using namespace net_test;

const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kGroup[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
constexpr uint32_t kEcmIndex = 6;  // slot 5

zubo_sockaddr_in6 addr6(const uint8_t *a, uint16_t port = 0, uint32_t scope = 0) {
  zubo_sockaddr_in6 s{};
  s.sin6_family = ZUBO_AF_INET6;
  s.sin6_port = net_swap16(port);
  memcpy(s.sin6_addr, a, 16);
  s.sin6_scope_id = scope;
  return s;
}

// A read gives up after 20 s rather than hang the run.
void bounded_reads(int32_t d) {
  const int32_t tv[2] = {20, 0};
  ASSERT_EQ(zubo_setsockopt(d, 0, 4102, tv, sizeof tv), 0);
}

// The stack's IPv6 address on ecm5 and Linux's fd00:225::2 beside it,
// each knowing the other's MAC.
void start_link(net_link::tap_link &link) {
  ecm_attach();
  link.attach();
  net_iface *ecm = net_if_by_name("ecm5");
  ASSERT_NE(ecm, nullptr);
  net_lock(NET_LOCK_CORE, -1);
  ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
  ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
  net_unlock(NET_LOCK_CORE);
  const std::string d = link.dev();
  std::string out;
  int rc = link.run_in_ns("sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d +
                              ".disable_ipv6=0 && ip -6 addr add fd00:225::2/64 dev " + d +
                              " nodad && ip -6 neigh replace fd00:225::1 lladdr 02:00:00:00:00:05 nud permanent dev " +
                              d + "'",
                          &out, 30);
  ASSERT_EQ(rc, 0) << out;
}

kt::options real() {
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  return o;
}

class Raw6Peer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    if (system("command -v ping >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ping";
  }
  static void start(net_link::tap_link &link) { start_link(link); }
};

// Linux pings the stack from two of its addresses. The listed one's request
// goes to the every-protocol socket, header and all, and nobody answers
// it; the other's takes the normal path and is answered.
void bypass(bool v6) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        start_link(link);
        const uint8_t other6[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
        net_lock(NET_LOCK_CORE, -1);
        ASSERT_NE(nd6_entry_set(net_if_by_name("ecm5"), other6, kHostMac, ND6_REACHABLE), nullptr);
        net_unlock(NET_LOCK_CORE);
        const std::string d = link.dev();
        std::string out;
        ASSERT_EQ(link.run_in_ns(v6 ? "ip -6 addr add fd00:225::3/64 dev " + d + " nodad"
                                    : "ip addr add 192.168.225.3/24 dev " + d,
                                 &out, 30),
                  0)
            << out;
        int32_t all = zubo_socket(v6 ? ZUBO_AF_INET6 : ZUBO_AF_INET, ZUBO_SOCK_RAW, 255);
        ASSERT_GT(all, 0);
        bounded_reads(all);
        const uint32_t on = 1;
        ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 2, &on, 4), 0);
        const uint32_t ours4 = net_test::ip("192.168.225.1"), listed4 = net_test::ip("192.168.225.2");
        if (v6) {
          zubo_sockaddr_in6 here = addr6(kOurs);
          ASSERT_EQ(zubo_bind(all, &here, sizeof here), 0);
          uint8_t list[4 + 16] = {1};
          memcpy(list + 4, kHost, 16);
          ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 17, list, sizeof list), 0);
        } else {
          zubo_sockaddr_in here{ZUBO_AF_INET, 0, ours4, {}};
          ASSERT_EQ(zubo_bind(all, &here, sizeof here), 0);
          const uint32_t list[2] = {1, listed4};
          ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 17, list, sizeof list), 0);
        }
        const std::string ping = v6 ? "ping -6 -n -I fd00:225::" : "ping -n -I 192.168.225.";
        const std::string to = v6 ? " fd00:225::1" : " 192.168.225.1";
        int rc = link.run_in_ns(ping + "2 -c 1 -W 3" + to, &out, 30);
        EXPECT_NE(rc, 0) << "the listed source's request reached no IP layer: " << out;
        uint8_t got[128];
        int32_t n = 0;
        const uint32_t at = v6 ? 40 : 20;
        // Only what the listed source sends to our address comes here.
        for (int i = 0; i < 10; i++) {
          n = zubo_recv(all, got, sizeof got, 0);
          if (n <= 0 || (n > static_cast<int32_t>(at) && got[at] == (v6 ? 128 : 8))) break;
        }
        ASSERT_GT(n, static_cast<int32_t>(at));
        EXPECT_EQ(got[at], v6 ? 128 : 8) << "an echo request, header and all";
        EXPECT_EQ(got[v6 ? 6 : 9], v6 ? 58 : 1);
        if (v6)
          EXPECT_EQ(memcmp(got + 8, kHost, 16), 0);
        else
          EXPECT_EQ(memcmp(got + 12, &listed4, 4), 0);
        // Any of three answered (the stack may first resolve the address).
        rc = link.run_in_ns(ping + "3 -c 3 -i 0.5 -W 10" + to, &out, 40);
        EXPECT_EQ(rc, 0) << "another source is answered by the stack: " << out;
        EXPECT_EQ(zubo_recv(all, got, sizeof got, ZUBO_MSG_DONTWAIT), -1) << "nor did its request come here";
        zubo_socketclose(all);
        link.detach();
      },
      real());
}

TEST_F(Raw6Peer, AnEveryProtocolSocketTakesItsListedSourceFirstOverIpv4) { bypass(false); }
TEST_F(Raw6Peer, AnEveryProtocolSocketTakesItsListedSourceFirstOverIpv6) { bypass(true); }

TEST_F(Raw6Peer, RawIcmp6AndAnotherNextHeaderGoBothWays) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        start(link);
        // An echo request whose checksum field is left 0.
        int32_t icmp = zubo_socket(ZUBO_AF_INET6, 3, 58);
        ASSERT_GT(icmp, 0);
        bounded_reads(icmp);
        const uint8_t echo[12] = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'r', 'a', 'w', '6'};
        zubo_sockaddr_in6 host = addr6(kHost);
        ASSERT_EQ(zubo_sendto(icmp, echo, sizeof echo, 0, &host, sizeof host), static_cast<int32_t>(sizeof echo));
        uint8_t got[64];
        zubo_sockaddr_in6 from{};
        uint32_t fromlen = sizeof from;
        int32_t n = 0;
        // Other ICMPv6 (neighbour discovery) may come first.
        for (int i = 0; i < 20; i++) {
          n = zubo_recvfrom(icmp, got, sizeof got, 0, &from, &fromlen);
          if (n <= 0 || got[0] == 129) break;
        }
        ASSERT_EQ(n, static_cast<int32_t>(sizeof echo));
        EXPECT_EQ(got[0], 129) << "Linux answered: the checksum was filled";
        EXPECT_EQ(memcmp(got + 4, echo + 4, 8), 0) << "identifier, sequence and data come back";
        EXPECT_EQ(memcmp(from.sin6_addr, kHost, 16), 0);
        EXPECT_EQ(from.sin6_family, ZUBO_AF_INET6);
        zubo_socketclose(icmp);

        // Next header 253 from Linux to the stack, then back.
        int32_t raw = zubo_socket(ZUBO_AF_INET6, 3, 253);
        ASSERT_GT(raw, 0);
        bounded_reads(raw);
        zubo_sockaddr_in6 here = addr6(kOurs);
        ASSERT_EQ(zubo_bind(raw, &here, sizeof here), 0);
        std::atomic<bool> sent{false};
        std::atomic<int32_t> received{0};
        kt::thread peer;
        peer.create("peer", 30, [&] {
          uint8_t b[64];
          zubo_sockaddr_in6 f{};
          uint32_t fl = sizeof f;
          received = zubo_recvfrom(raw, b, sizeof b, 0, &f, &fl);
          if (received == 5 && memcmp(b, "hello", 5) == 0 && memcmp(f.sin6_addr, kHost, 16) == 0) {
            const char reply[] = "world";
            zubo_sockaddr_in6 to = addr6(kHost);
            sent = zubo_sendto(raw, reply, 5, 0, &to, sizeof to) == 5;
          }
        });
        std::string out;
        int rc = link.run_in_ns(
            "python3 -c \"import socket\n"
            "s=socket.socket(socket.AF_INET6,socket.SOCK_RAW,253)\ns.settimeout(20)\n"
            "s.sendto(b'hello',('fd00:225::1',0))\nd,a=s.recvfrom(100)\nprint('got',d,a[0])\"",
            &out, 40);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("got b'world' fd00:225::1"), std::string::npos) << out;
        for (int i = 0; i < 600 && !sent; i++) net_sleep_ms(100);
        EXPECT_EQ(received.load(), 5);
        EXPECT_TRUE(sent.load());
        zubo_socketclose(raw);
        link.detach();
      },
      real());
}

TEST_F(Raw6Peer, AGroupDatagramTakesTheSocketsHopLimitInterfaceAndLoopBack) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        start(link);
        // The stack's own member of the group on ecm5.
        int32_t member = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
        ASSERT_GT(member, 0);
        bounded_reads(member);
        zubo_sockaddr_in6 any{};
        any.sin6_family = ZUBO_AF_INET6;
        any.sin6_port = net_swap16(7400);
        ASSERT_EQ(zubo_bind(member, &any, sizeof any), 0);
        uint8_t join[20];
        memcpy(join, kGroup, 16);
        memcpy(join + 16, &kEcmIndex, 4);
        ASSERT_EQ(zubo_setsockopt(member, 0, 83, join, sizeof join), 0);
        // The sender: no scope id on the group's address, so the interface
        // comes from the option.
        int32_t sender = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
        ASSERT_GT(sender, 0);
        const uint32_t hops = 7, off = 0, on = 1;
        ASSERT_EQ(zubo_setsockopt(sender, 0, 80, &kEcmIndex, 4), 0);
        ASSERT_EQ(zubo_setsockopt(sender, 0, 81, &hops, 4), 0);
        ASSERT_EQ(zubo_setsockopt(sender, 0, 82, &off, 4), 0);
        zubo_sockaddr_in6 to = addr6(kGroup, 7400);
        ASSERT_EQ(zubo_sendto(sender, "quiet", 5, 0, &to, sizeof to), 5);
        ASSERT_EQ(zubo_setsockopt(sender, 0, 82, &on, 4), 0);
        std::atomic<bool> stop{false};
        kt::thread talker;
        talker.create("talker", 30, [&] {
          // Until Linux has heard one (it joins after it starts).
          while (!stop) {
            zubo_sendto(sender, "heard", 5, 0, &to, sizeof to);
            net_sleep_ms(100);
          }
        });
        std::string out;
        int rc = link.run_in_ns(
            "python3 -c \"import socket,struct\n"
            "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind(('',7400))\ni=socket.if_nametoindex('" + link.dev() + "')\n"
            "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_JOIN_GROUP,socket.inet_pton(socket.AF_INET6,'ff02::1234')+struct.pack('@I',i))\n"
            "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_RECVHOPLIMIT,1)\ns.settimeout(20)\n"
            "d,anc,fl,a=s.recvmsg(100,socket.CMSG_SPACE(4))\n"
            "h=[struct.unpack('@i',c[2])[0] for c in anc if c[1]==socket.IPV6_HOPLIMIT]\n"
            "print('got',d,a[0].split('%')[0],h)\"",
            &out, 40);
        stop = true;
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("got b'heard' fe80::"), std::string::npos) << "from our link-local address: " << out;
        EXPECT_NE(out.find("[7]"), std::string::npos) << "the socket's hop limit: " << out;
        uint8_t b[16] = {};
        EXPECT_EQ(zubo_recv(member, b, sizeof b, 0), 5);
        EXPECT_EQ(memcmp(b, "heard", 5), 0) << "the first heard with loop-back on; not the one sent with it off";
        zubo_socketclose(sender);
        zubo_socketclose(member);
        link.detach();
      },
      real());
}

}  // namespace
