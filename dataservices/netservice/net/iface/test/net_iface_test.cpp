// The interface list: dynamic interfaces, their state and the look-ups.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel_fixture.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "tcp.h"
#include "tx_api.h"
#include "zubo_socket.h"

namespace {

using namespace net_test;

// A raw-IP data link whose peer never answers: a connection over it stays
// in its handshake.
int drop_send(net_pkt *p) {
  net_pkt_free(p);
  return 0;
}

int data_link_init(net_iface *ifp, void *) {
  ifp->mtu = 1500;
  ifp->hdr_len = 12;
  ifp->mib.ifType = NET_IF_RAWIP;
  ifp->addr = ip("10.9.0.1");
  ifp->mask = ip("255.255.255.0");
  ifp->pkt_send = drop_send;
  ifp->set_state = [](net_iface *, int) { return 0; };
  return 0;
}

// A stream socket left connecting (a non-blocking connect, then blocking
// again) to dotted:80.
int32_t connecting_to(const char *dotted) {
  int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
  EXPECT_GE(d, 0);
  EXPECT_EQ(zubo_setsockopt(d, 0xFFFF, 4116, nullptr, 0), 0);
  zubo_sockaddr_in a{};
  a.sin_family = ZUBO_AF_INET;
  a.sin_port = net_swap16(80);
  a.sin_addr = ip(dotted);
  EXPECT_EQ(zubo_connect(d, &a, sizeof a), -1);
  EXPECT_EQ(zubo_errno(d), SOE_INPROGRESS);
  EXPECT_EQ(zubo_setsockopt(d, 0xFFFF, 4117, nullptr, 0), 0);
  return d;
}

uint32_t tcp_pcbs() {
  net_lock_guard hold(NET_LOCK_CORE);
  uint32_t n = 0;
  for (net_pcb *p = tcb.next; p && p != &tcb; p = p->next) n++;
  return n;
}

int plain_init(net_iface *ifp, void *) {
  ifp->mtu = 1500;
  ifp->hdr_len = 12;
  return 0;
}

TEST(NetIface, DynamicInterfacesFillTheFreeSlotsUpToSix) {
  with_stack([] {
    // lo and ecm5 hold slots 4 and 5: four more fit.
    for (int i = 0; i < 4; i++) EXPECT_EQ(net_iface_create(plain_init, "dyn", nullptr), 0) << i;
    EXPECT_EQ(ifNumber, 6u);
    EXPECT_EQ(net_iface_create(plain_init, "dyn", nullptr), NET_ERR_FULL);
    net_iface *d = net_ifaces[0];
    EXPECT_EQ(d->mib.ifAdminStatus, NET_IF_DOWN);
    EXPECT_TRUE(d->flags & NET_IF_F_DYNAMIC);
    EXPECT_EQ(net_iface_set_state(d, NET_IF_UP), 0);
    EXPECT_EQ(net_iface_delete(d), NET_ERR_NOT_ALLOWED) << "still up";
    EXPECT_EQ(net_iface_set_state(d, NET_IF_DOWN), 0);
    EXPECT_EQ(net_iface_delete(d), 0);
    EXPECT_EQ(ifNumber, 5u);
    EXPECT_EQ(net_iface_delete(net_if_by_name("lo")), NET_ERR_NOT_ALLOWED) << "a configured interface stays";
    EXPECT_EQ(net_iface_set_state(net_if_by_name("ecm5"), NET_IF_UP), NET_ERR_NOT_ALLOWED);
  });
}

TEST(NetIface, AnInterfaceAboveTheStackMaximaIsRefusedAndForgotten) {
  with_stack([] {
    EXPECT_EQ(net_iface_create([](net_iface *ifp, void *) {
                ifp->mtu = 9000;
                return 0;
              }, "jumbo", nullptr),
              NET_ERR_REFUSED);
    EXPECT_EQ(net_if_by_name("jumbo"), nullptr);
    EXPECT_EQ(ifNumber, 2u);
  });
}

TEST(NetIface, LookupsByNumberNameAndText) {
  with_stack([] {
    EXPECT_EQ(net_iface_by_num(0), net_if_by_name("lo"));
    EXPECT_EQ(net_iface_by_num(1), net_if_by_name("ecm5"));
    EXPECT_EQ(net_iface_by_num(2), nullptr);
    struct {
      const char *text;
      const char *name;
    } cases[] = {{"2", "ecm5"}, {"1", "lo"}, {"0", nullptr}, {"9", nullptr}, {"ecm5", "ecm5"}, {"ecm", nullptr}};
    for (const auto &c : cases)
      EXPECT_EQ(net_iface_by_text(c.text), c.name ? net_if_by_name(c.name) : nullptr) << c.text;
    const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, some[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(net_iface_is_bcast(net_if_by_name("ecm5"), all), 1);
    EXPECT_EQ(net_iface_is_bcast(net_if_by_name("ecm5"), some), 0);
    EXPECT_EQ(net_iface_is_bcast(net_if_by_name("lo"), all), 0) << "a raw-IP link has no broadcast";
  });
}

// Taking a data link down aborts the connections over it: a task asleep in
// a read on one wakes with the abort's error, later calls fail, and the
// connection's control block goes; a connection over another link stays.
TEST(NetIface, GoingDownAbortsTheSocketsOnTheInterfaceAndWakesAReader) {
  with_stack([] {
    ASSERT_EQ(net_iface_create(data_link_init, "wwan9", nullptr), 0);
    net_iface *link = net_if_by_name("wwan9");
    ASSERT_EQ(net_iface_set_state(link, NET_IF_UP), 0);
    ASSERT_EQ(set_ecm5_addr(), 0);
    int32_t on_link = connecting_to("10.9.0.2");
    int32_t elsewhere = connecting_to("192.168.225.9");
    ASSERT_EQ(tcp_pcbs(), 2u);
    // Bounded, so that a socket left alone ends the read as a time-out.
    const uint32_t timeout[2] = {30, 0};
    ASSERT_EQ(zubo_setsockopt(on_link, 0xFFFF, 4102, timeout, sizeof timeout), 0);
    std::atomic<int32_t> got{1}, error{0};
    std::atomic<bool> started{false}, done{false};
    kt::thread reader;
    reader.create("reader", 40, [&] {
      uint8_t b[8];
      started = true;
      got = zubo_recv(on_link, b, sizeof b, 0);
      error = zubo_errno(on_link);
      done = true;
    });
    while (!started) tx_thread_sleep(1);
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; i++) {
      {
        net_lock_guard hold(NET_LOCK_CORE);
        for (sock_record *so = net_sock_list; so; so = so->next)
          if ((so->so_rcv.sb_flags & SB_WAIT) && so->so_users) waiting = true;
      }
      if (!waiting) tx_thread_sleep(1);
    }
    ASSERT_TRUE(waiting);
    EXPECT_EQ(net_iface_set_state(link, NET_IF_DOWN), 0);
    for (int i = 0; i < 6000 && !done; i++) tx_thread_sleep(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(got.load(), -1);
    EXPECT_EQ(error.load(), 5) << "the abort's error, not the time-out's";
    EXPECT_EQ(tcp_pcbs(), 1u) << "the aborted connection's control block is freed";
    uint8_t b[4];
    EXPECT_EQ(zubo_recv(on_link, b, sizeof b, 0), -1);
    EXPECT_EQ(zubo_errno(on_link), 5);
    EXPECT_EQ(zubo_send(on_link, "x", 1, 0), -1);
    EXPECT_EQ(zubo_errno(on_link), SOE_CANTSEND);
    {
      net_lock_guard hold(NET_LOCK_CORE);
      bool still = false;
      for (sock_record *so = net_sock_list; so; so = so->next)
        if (so->so_pcb && (so->so_state & SS_ISCONNECTING)) still = true;
      EXPECT_TRUE(still) << "the connection over ecm5 is left alone";
    }
    EXPECT_EQ(zubo_socketclose(on_link), 0);
    EXPECT_EQ(zubo_socketclose(elsewhere), 0);
    EXPECT_EQ(tcp_pcbs(), 0u);
  });
}

TEST(NetIface, AFifthPacketTypeCannotBeRegistered) {
  with_stack([] {
    for (uint16_t t : {0x0008, 0x0608, 0xDD86, 0x1111}) EXPECT_EQ(net_iface_register_type(t), 0);
    EXPECT_EQ(net_iface_register_type(0x0008), 0) << "known already";
    EXPECT_EQ(net_iface_register_type(0x2222), NET_ERR_FULL);
  });
}

}  // namespace
