// Protocol control blocks: automatic ports, the wildcard look-up that
// prefers an exact match, and the refusals of bind and connect.
#include <gtest/gtest.h>

#include "net_test_env.h"
#include "tcp.h"

namespace {

using net_test::ip;
using net_test::with_stack;

uint16_t port(uint16_t host_order) { return net_swap16(host_order); }

struct pcb_list {
  net_pcb head{};
  sock_record socks[4]{};
  pcb_list() { head.next = head.prev = &head; }
  net_pcb *make(int i) {
    socks[i].so_family = 2;
    EXPECT_EQ(net_pcb_alloc(&socks[i], &head), 0);
    return socks[i].so_pcb;
  }
  ~pcb_list() {
    while (head.next != &head) net_pcb_detach(head.next);
  }
};

TEST(NetPcb, PortZeroTwiceGivesTwoDifferentPortsInRange) {
  with_stack([] {
    pcb_list l;
    net_pcb *a = l.make(0), *b = l.make(1);
    ASSERT_EQ(net_pcb_bind(a, nullptr), 0);
    ASSERT_EQ(net_pcb_bind(b, nullptr), 0);
    EXPECT_NE(a->lport, b->lport);
    for (net_pcb *p : {a, b}) {
      EXPECT_GE(net_swap16(p->lport), 1024);
      EXPECT_LE(net_swap16(p->lport), 4999);
    }
    EXPECT_EQ(net_pcb_bind(a, nullptr), NET_EINVAL) << "already bound";
  });
}

TEST(NetPcb, AnExactMatchWinsOverTheWildcardListener) {
  with_stack([] {
    pcb_list l;
    net_pcb *listener = l.make(0), *exact = l.make(1);
    listener->lport = exact->lport = port(80);
    exact->laddr = ip("10.0.0.1");
    exact->faddr = ip("10.0.0.9");
    exact->fport = port(5555);
    EXPECT_EQ(net_pcb_lookup(&l.head, ip("10.0.0.9"), port(5555), ip("10.0.0.1"), port(80), 1), exact);
    EXPECT_EQ(net_pcb_lookup(&l.head, ip("10.0.0.9"), port(5556), ip("10.0.0.1"), port(80), 1), listener);
    EXPECT_EQ(net_pcb_lookup(&l.head, ip("10.0.0.9"), port(5556), ip("10.0.0.1"), port(80), 0), nullptr);
    EXPECT_EQ(l.head.next, listener) << "the found pcb moves to the front";
    EXPECT_EQ(net_pcb_lookup(&l.head, ip("10.0.0.9"), port(5555), ip("10.0.0.1"), port(81), 1), nullptr);
  });
}

TEST(NetPcb, BindAndConnectRefusals) {
  with_stack([] {
    net_test::ecm_attach();
    pcb_list l;
    net_pcb *a = l.make(0), *b = l.make(1), *c = l.make(2);
    net_sockaddr_in here{2, port(7000), ip("192.168.225.1"), {}};
    ASSERT_EQ(net_pcb_bind(a, &here), 0);
    EXPECT_EQ(net_pcb_bind(b, &here), NET_EADDRINUSE);
    net_sockaddr_in foreign{2, port(7000), ip("10.9.9.9"), {}};
    net_sockaddr_in elsewhere{2, port(7001), ip("10.9.9.9"), {}};
    EXPECT_EQ(net_pcb_bind(c, &elsewhere), NET_EADDRNOTAVAIL) << "not an address of the module";
    struct {
      net_sockaddr_in to;
      uint32_t len;
      int rc;
    } cases[] = {
        {{2, 0, ip("192.168.225.2"), {}}, 16, NET_EADDRNOTAVAIL},
        {{2, port(9), 0xFFFFFFFFu, {}}, 16, NET_EADDRNOTAVAIL},
        {{3, port(9), ip("192.168.225.2"), {}}, 16, NET_EAFNOSUPPORT},
        {{2, port(9), ip("192.168.225.2"), {}}, 15, NET_EINVAL},
    };
    for (auto &k : cases) EXPECT_EQ(net_pcb_connect(b, &k.to, k.len), k.rc) << k.rc;
    net_sockaddr_in peer{2, port(9), ip("192.168.225.2"), {}};
    ASSERT_EQ(net_pcb_connect(a, &peer, 16), 0);
    EXPECT_EQ(a->faddr, peer.sin_addr);
    b->laddr = a->laddr;
    b->lport = a->lport;
    EXPECT_EQ(net_pcb_connect(b, &peer, 16), NET_EADDRINUSE) << "the same four-tuple";
    ASSERT_EQ(net_pcb_connect(c, &peer, 16), 0) << "an unbound pcb gets an address and a port";
    EXPECT_EQ(c->laddr, ip("192.168.225.1"));
    EXPECT_NE(c->lport, 0);
    (void)foreign;
  });
}

// IPv6 control blocks before the IPv6 layer: automatic ports, a specific
// address refused as not ours, connects refused, 28-byte names; IPv4
// look-ups do not find them.
TEST(NetPcb, Ipv6BlocksBindAutomaticPortsAndRefuseWhatNeedsIpv6) {
  with_stack([] {
    pcb_list l;
    net_pcb *a = l.make(0), *b = l.make(1), *c = l.make(2);
    for (int i = 0; i < 3; i++) l.socks[i].so_family = 3;
    ASSERT_EQ(net_pcb6_bind(a, nullptr), 0);
    ASSERT_EQ(net_pcb6_bind(b, nullptr), 0);
    EXPECT_NE(a->lport, b->lport);
    EXPECT_GE(net_swap16(a->lport), 1024);
    EXPECT_LE(net_swap16(a->lport), 4999);
    EXPECT_EQ(net_pcb6_bind(a, nullptr), NET_EINVAL) << "already bound";
    net_sockaddr_in6 given{3, port(80), 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0};
    EXPECT_EQ(net_pcb6_bind(c, &given), NET_EADDRNOTAVAIL) << "no IPv6 address is ours yet";
    net_sockaddr_in6 any{3, port(80), 0, {}, 0};
    ASSERT_EQ(net_pcb6_bind(c, &any), 0);
    EXPECT_EQ(net_pcb6_lookup(&l.head, given.sin6_addr, port(5000), given.sin6_addr, port(80), 1), c)
        << "the wildcard listener";
    EXPECT_EQ(net_pcb_lookup(&l.head, ip("10.0.0.2"), port(5000), ip("10.0.0.1"), port(80), 1), nullptr);
    EXPECT_EQ(net_pcb6_connect(a, &given, sizeof given), NET_EADDRNOTAVAIL);
    EXPECT_EQ(net_pcb6_connect(a, &given, 16), NET_EINVAL) << "short";
    net_sockaddr_in6 name{};
    net_pcb6_sockname(c, &name);
    EXPECT_EQ(name.sin6_family, 3);
    EXPECT_EQ(name.sin6_port, port(80));
    EXPECT_EQ(sizeof name, 28u);
  });
}

}  // namespace
