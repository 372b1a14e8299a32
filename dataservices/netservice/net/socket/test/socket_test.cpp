// The socket API over the module's loopback: descriptors and their limit,
// their owners, descriptor sets, select's wake-ups and time-out, accept's
// length word, UDP and TCP through the calls, and the options the socket
// core keeps.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "kernel_fixture.h"
#include "net_os.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "tx_api.h"
#include "udp.h"
#include "vekt.h"
#include "zubo_socket.h"

namespace {

using net_test::ip;
using net_test::with_stack;

zubo_sockaddr_in addr4(const char *dotted, uint16_t port) {
  zubo_sockaddr_in a{};
  a.sin_family = ZUBO_AF_INET;
  a.sin_port = net_swap16(port);
  a.sin_addr = ip(dotted);
  return a;
}

// Runs the calls in between as a thread of another module: descriptors
// are its own.
struct as_module {
  TX_THREAD *self;
  VOID *was;
  explicit as_module(void *module) : self(tx_thread_identify()), was(self->tx_thread_module_instance_ptr) {
    self->tx_thread_module_instance_ptr = module;
  }
  ~as_module() { self->tx_thread_module_instance_ptr = was; }
};

int32_t udp_bound(uint16_t port) {
  int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
  zubo_sockaddr_in a = addr4("127.0.0.1", port);
  EXPECT_EQ(zubo_bind(d, &a, sizeof a), 0);
  return d;
}

TEST(ZuboSocket, TheThirteenthSocketFailsAndTheNextTakesTheLowestFreeIndex) {
  with_stack([] {
    std::vector<int32_t> d;
    for (int i = 0; i < ZUBO_SOCK_MAX; i++) d.push_back(zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0));
    for (int i = 0; i < ZUBO_SOCK_MAX; i++) EXPECT_EQ(d[i], ZUBO_SOCK_TAG_V4 | (i + 1));
    EXPECT_EQ(zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0), -1);
    EXPECT_EQ(zubo_socketclose(d[4]), 0);
    EXPECT_EQ(zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0), ZUBO_SOCK_TAG_V4 | 5);
    EXPECT_EQ(zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0), -1);
    for (int i = 0; i < ZUBO_SOCK_MAX; i++) EXPECT_EQ(zubo_socketclose(d[i]), 0);
    EXPECT_EQ(zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0), ZUBO_SOCK_TAG_V6 | 1);
  });
}

TEST(ZuboSocket, FamiliesTypesAndDescriptorTagsAreChecked) {
  with_stack([] {
    struct row {
      int32_t family, type;
      bool ok;
    } rows[] = {{11, 1, false}, {2, 0, false}, {2, 5, false}, {4, 1, false}, {3, 1, true}, {2, 1, true}};
    for (const row &r : rows) {
      int32_t d = zubo_socket(r.family, r.type, 0);
      EXPECT_EQ(d >= 0, r.ok) << r.family << "/" << r.type;
      if (d >= 0) {
        EXPECT_EQ(d & (r.family == 3 ? ZUBO_SOCK_TAG_V6 : ZUBO_SOCK_TAG_V4), r.family == 3 ? ZUBO_SOCK_TAG_V6 : ZUBO_SOCK_TAG_V4);
        int32_t other = (d & 0x3FFF) | (r.family == 3 ? ZUBO_SOCK_TAG_V4 : ZUBO_SOCK_TAG_V6);
        EXPECT_EQ(zubo_listen(other, 1), -1) << "the other family's tag does not resolve";
        EXPECT_EQ(zubo_listen(d & 0x3FFF, 1), -1);
        EXPECT_EQ(zubo_socketclose(d), 0);
      }
    }
    EXPECT_EQ(zubo_listen(ZUBO_SOCK_TAG_V4, 1), -1) << "index 0";
    EXPECT_EQ(zubo_errno(ZUBO_SOCK_TAG_V4 | 1), SOE_NOTSOCK);
  });
}

TEST(ZuboSocket, ADescriptorBelongsToTheModuleThatOpenedIt) {
  with_stack([] {
    static int module_a, module_b;
    int32_t d;
    {
      as_module a(&module_a);
      d = udp_bound(7300);
      ASSERT_GT(d, 0);
    }
    uint8_t buf[4] = {1, 2, 3, 4};
    zubo_sockaddr_in to = addr4("127.0.0.1", 7300);
    zubo_fd_set_t set{};
    {
      as_module b(&module_b);
      EXPECT_EQ(zubo_sendto(d, buf, 4, 0, &to, sizeof to), -1);
      EXPECT_EQ(zubo_recv(d, buf, 4, ZUBO_MSG_DONTWAIT), -1);
      EXPECT_EQ(zubo_fd_set(d, &set), -1);
      EXPECT_EQ(zubo_socketclose(d), -1) << "another module cannot close it";
    }
    EXPECT_EQ(zubo_socketclose(d), -1) << "nor can the firmware";
    {
      as_module a(&module_a);
      EXPECT_EQ(zubo_sendto(d, buf, 4, 0, &to, sizeof to), 4);
      EXPECT_EQ(zubo_recv(d, buf, 4, 0), 4);
      EXPECT_EQ(zubo_socketclose(d), 0);
    }
  });
}

TEST(ZuboSocket, AFullDescriptorSetRefusesTheSeventeenthAndSelectChecksEachEntry) {
  with_stack([] {
    int32_t d = udp_bound(7301);
    zubo_fd_set_t set{};
    ASSERT_EQ(zubo_fd_zero(&set), 0);
    for (int i = 0; i < ZUBO_FD_SETSIZE; i++) ASSERT_EQ(zubo_fd_set(d, &set), 0);
    zubo_fd_set_t before = set;
    int32_t e = udp_bound(7302);
    EXPECT_EQ(zubo_fd_set(e, &set), -1) << "a full set says so";
    EXPECT_EQ(memcmp(&set, &before, sizeof set), 0);
    EXPECT_EQ(zubo_fd_isset(e, &set), 0);
    EXPECT_EQ(zubo_fd_isset(d, &set), 1);
    // A set whose entry is no descriptor of the caller (a forged one, here
    // the address of a socket record) fails before any socket is touched.
    zubo_fd_set_t forged{};
    forged.fd_count = 1;
    forged.fd_array[0] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(net_sock_list));
    EXPECT_EQ(zubo_select(&forged, nullptr, nullptr, 0), -1);
    forged.fd_count = ZUBO_FD_SETSIZE + 1;
    EXPECT_EQ(zubo_select(&forged, nullptr, nullptr, 0), -1);
    EXPECT_EQ(zubo_fd_clr(d, &set), 0);
    EXPECT_EQ(set.fd_count, static_cast<uint32_t>(ZUBO_FD_SETSIZE - 1));
    zubo_socketclose(d);
    zubo_socketclose(e);
  });
}

TEST(ZuboSocket, SelectWakesOnDataAndOnItsTimeOut) {
  with_stack([] {
    int32_t d = udp_bound(7303);
    int32_t s = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
    zubo_fd_set_t rd{};
    zubo_fd_set(d, &rd);
    uint32_t t0 = net_cticks();
    EXPECT_EQ(zubo_select(&rd, nullptr, nullptr, 50), 0);
    EXPECT_GE(net_cticks() - t0, NET_MS_TO_CTICKS(50));
    EXPECT_EQ(rd.fd_count, 0u) << "the caller's set holds what was ready: nothing";
    // Another thread sends while select waits without a limit.
    std::atomic<bool> sent{false};
    kt::thread sender;
    sender.create("sender", 40, [&] {
      uint8_t b[3] = {9, 8, 7};
      zubo_sockaddr_in to = addr4("127.0.0.1", 7303);
      zubo_sendto(s, b, 3, 0, &to, sizeof to);
      sent = true;
    });
    zubo_fd_zero(&rd);
    zubo_fd_set(d, &rd);
    zubo_fd_set_t ex{};
    zubo_fd_set(d, &ex);
    EXPECT_EQ(zubo_select(&rd, nullptr, &ex, -1), 1);
    EXPECT_EQ(rd.fd_count, 1u);
    EXPECT_EQ(rd.fd_array[0], d);
    EXPECT_EQ(ex.fd_count, 0u);
    // The socket's own event is back: a blocking read is woken by the next
    // datagram, not lost to select's.
    uint8_t got[8];
    EXPECT_EQ(zubo_recv(d, got, sizeof got, 0), 3);
    zubo_socketclose(d);
    zubo_socketclose(s);
    // Empty sets: -1 returns at once, a time-out sleeps it.
    EXPECT_EQ(zubo_select(nullptr, nullptr, nullptr, -1), 0);
  });
}

// A select loop paces its protocol's resends by its time-out: with no
// socket in its sets (a session not yet given its socket) the time-out must
// still be one the idle processor wakes for, as the socket wait's is.
TEST(ZuboSocket, SelectOnEmptySetsWakesTheIdleProcessorAtItsTimeOut) {
  with_stack([] {
    ASSERT_EQ(vekt_thread_min_timeout(), ~0ull) << "no other thread waits with a time-out";
    std::atomic<bool> done{false};
    kt::thread selector;
    selector.create("selector", 10, [&] {
      zubo_select(nullptr, nullptr, nullptr, 500);
      done = true;
    });
    while (selector.tcb.tx_thread_state != TX_SLEEP && !done) tx_thread_sleep(1);
    ASSERT_FALSE(done);
    const uint64_t left = vekt_thread_min_timeout();
    EXPECT_NE(left, ~0ull) << "the wait is left for an unrelated wake-up";
    EXPECT_LE(left, 50u);
    while (!done) tx_thread_sleep(1);
  });
}

TEST(ZuboSocket, UdpDatagramsKeepTheirBoundariesAndTheSenderAddress) {
  with_stack([] {
    int32_t a = udp_bound(7310), b = udp_bound(7311);
    zubo_sockaddr_in to = addr4("127.0.0.1", 7311);
    uint8_t m1[100], m2[10];
    memset(m1, 0x11, sizeof m1);
    memset(m2, 0x22, sizeof m2);
    EXPECT_EQ(zubo_sendto(a, m1, sizeof m1, 0, &to, sizeof to), 100);
    EXPECT_EQ(zubo_sendto(a, m2, sizeof m2, 0, &to, sizeof to), 10);
    uint8_t got[200];
    zubo_sockaddr_in from{};
    uint32_t fromlen = sizeof from;
    EXPECT_EQ(zubo_recvfrom(b, got, 40, 0, &from, &fromlen), 40) << "the rest of the first datagram is dropped";
    EXPECT_EQ(fromlen, 16u);
    EXPECT_EQ(from.sin_port, net_swap16(7310));
    EXPECT_EQ(from.sin_addr, ip("127.0.0.1"));
    EXPECT_EQ(zubo_recvfrom(b, got, sizeof got, ZUBO_MSG_PEEK, nullptr, nullptr), 10);
    EXPECT_EQ(zubo_recv(b, got, sizeof got, 0), 10);
    EXPECT_EQ(got[0], 0x22);
    EXPECT_EQ(zubo_recv(b, got, sizeof got, ZUBO_MSG_DONTWAIT), -1);
    EXPECT_EQ(zubo_errno(b), ZUBO_EWOULDBLOCK);
    // One byte more than UDP carries is too long.
    std::vector<uint8_t> big(udp_max_payload() + 1);
    EXPECT_EQ(zubo_sendto(a, big.data(), static_cast<int32_t>(big.size()), 0, &to, sizeof to), -1);
    EXPECT_EQ(zubo_errno(a), ZUBO_EMSGSIZE);
    zubo_socketclose(a);
    zubo_socketclose(b);
  });
}

// A close while another task waits in a read on the socket: the reader
// wakes with a failure, the socket's memory goes after it has let go, and
// the stack's lock is free for a third task.
TEST(ZuboSocket, ACloseWakesATaskBlockedInARead) {
  with_stack([] {
    int32_t d = udp_bound(7304);
    std::atomic<int32_t> got{1};
    std::atomic<bool> started{false}, done{false};
    kt::thread reader;
    reader.create("reader", 40, [&] {
      uint8_t b[8];
      started = true;
      got = zubo_recv(d, b, sizeof b, 0);
      done = true;
    });
    while (!started) tx_thread_sleep(1);
    // The reader is asleep on the socket once it has set its wait flag.
    for (int i = 0; i < 6000; i++) {
      net_lock(NET_LOCK_CORE, -1);
      bool waiting = false;
      for (sock_record *so = net_sock_list; so; so = so->next)
        if (so->so_type == 2 && (so->so_rcv.sb_flags & SB_WAIT) && so->so_users) waiting = true;
      net_unlock(NET_LOCK_CORE);
      if (waiting) break;
      tx_thread_sleep(1);
    }
    EXPECT_EQ(zubo_socketclose(d), 0);
    for (int i = 0; i < 6000 && !done; i++) tx_thread_sleep(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(got.load(), -1);
    std::atomic<bool> took{false};
    kt::thread other;
    other.create("other", 40, [&] {
      net_lock(NET_LOCK_CORE, -1);
      took = true;
      net_unlock(NET_LOCK_CORE);
    });
    for (int i = 0; i < 6000 && !took; i++) tx_thread_sleep(1);
    EXPECT_TRUE(took) << "lock 4 is not left held";
    EXPECT_EQ(udp_bound(7304) & 0x3FFF, 1) << "the slot and the port are free again";
  });
}

// A module thread ended while it sleeps in a read keeps its hold on the
// socket: the module's stop frees the socket all the same, and a socket the
// module closed while its other thread slept in it too.
TEST(ZuboSocket, AModuleStopFreesSocketsItsEndedThreadsHeld) {
  with_stack([] {
    static int module;
    std::atomic<int32_t> d[2] = {{0}, {0}};
    std::atomic<int> asleep{0};
    kt::thread readers[2];
    for (int k = 0; k < 2; k++)
      readers[k].create(k ? "reader1" : "reader0", 40, [&, k] {
        as_module a(&module);
        d[k] = udp_bound(static_cast<uint16_t>(7310 + k));
        uint8_t b[8];
        asleep++;
        zubo_recv(d[k], b, sizeof b, 0);
        ADD_FAILURE() << "the read returned";
      });
    while (asleep < 2) tx_thread_sleep(1);
    // Both readers are asleep on their sockets once they set the wait flag.
    for (int i = 0; i < 6000; i++) {
      net_lock(NET_LOCK_CORE, -1);
      int waiting = 0;
      for (sock_record *so = net_sock_list; so; so = so->next)
        if (so->so_type == 2 && (so->so_rcv.sb_flags & SB_WAIT) && so->so_users) waiting++;
      net_unlock(NET_LOCK_CORE);
      if (waiting == 2) break;
      tx_thread_sleep(1);
    }
    // The module closes its second socket under its sleeping reader, then
    // both readers end inside their calls, as a module stop ends them.
    tx_thread_suspend(&readers[1].tcb);
    {
      as_module a(&module);
      EXPECT_EQ(zubo_socketclose(d[1]), 0);
    }
    for (kt::thread &r : readers) {
      tx_thread_terminate(&r.tcb);
      tx_thread_delete(&r.tcb);
    }
    net_lock(NET_LOCK_CORE, -1);
    EXPECT_EQ(so_core_deferred_count(), 1u) << "the closed socket is kept for its sleeping reader";
    net_unlock(NET_LOCK_CORE);
    zubo_socket_module_stopped(&module);
    net_lock(NET_LOCK_CORE, -1);
    EXPECT_EQ(so_core_deferred_count(), 0u) << "no socket is left waiting for a thread that ended";
    EXPECT_EQ(net_sock_list, nullptr);
    net_unlock(NET_LOCK_CORE);
    std::atomic<bool> took{false};
    kt::thread other;
    other.create("other", 40, [&] {
      net_lock(NET_LOCK_CORE, -1);
      took = true;
      net_unlock(NET_LOCK_CORE);
    });
    for (int i = 0; i < 6000 && !took; i++) tx_thread_sleep(1);
    EXPECT_TRUE(took) << "lock 4 is not left held";
    EXPECT_EQ(udp_bound(7310) & 0x3FFF, 1) << "the slots and the ports are free again";
    EXPECT_EQ(udp_bound(7311) & 0x3FFF, 2);
  });
}

// A socket still held for a thread that ended asleep in it lies in the
// heap of its boot: the stack's reset lets go of it, so that a later boot,
// whose heap reuses those addresses, never walks into it.
TEST(ZuboSocket, TheStacksResetKeepsNoSocketHeldForASleeper) {
  with_stack([] {
    const int32_t d = udp_bound(7320);
    std::atomic<bool> started{false};
    kt::thread reader;
    reader.create("reader", 40, [&] {
      uint8_t b[8];
      started = true;
      zubo_recv(d, b, sizeof b, 0);
      ADD_FAILURE() << "the read returned";
    });
    while (!started) tx_thread_sleep(1);
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; i++) {
      net_lock(NET_LOCK_CORE, -1);
      for (sock_record *so = net_sock_list; so; so = so->next)
        if (so->so_type == 2 && (so->so_rcv.sb_flags & SB_WAIT) && so->so_users) waiting = true;
      net_unlock(NET_LOCK_CORE);
      if (!waiting) tx_thread_sleep(1);
    }
    ASSERT_TRUE(waiting) << "the reader asleep on its socket";
    tx_thread_suspend(&reader.tcb);
    EXPECT_EQ(zubo_socketclose(d), 0);
    tx_thread_terminate(&reader.tcb);
    tx_thread_delete(&reader.tcb);
    ASSERT_EQ(so_core_deferred_count(), 1u) << "the socket is kept for its reader";
    net_stack_reset();
    EXPECT_EQ(so_core_deferred_count(), 0u);
  });
}

// A TCP connection over the loopback through the calls: a short length
// word bounds what accept writes and tells the address's own length.
TEST(ZuboSocket, TcpThroughTheCallsAndAcceptHonoursTheLengthWord) {
  with_stack([] {
    int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    zubo_sockaddr_in here = addr4("127.0.0.1", 7320);
    ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
    ASSERT_EQ(zubo_listen(l, 2), 0);
    uint32_t nb = 1;
    ASSERT_EQ(zubo_setsockopt(l, 0xFFFF, ZUBO_SO_NBIO, &nb, 4), 0);
    uint8_t peer[32];
    uint32_t len = 8;
    EXPECT_EQ(zubo_accept(l, peer, &len), -1);
    EXPECT_EQ(zubo_errno(l), ZUBO_EWOULDBLOCK);
    ASSERT_EQ(zubo_setsockopt(l, 0xFFFF, ZUBO_SO_BIO, nullptr, 0), 0);
    int32_t c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_connect(c, &here, sizeof here), 0);
    memset(peer, 0xAB, sizeof peer);
    len = 8;
    int32_t s = zubo_accept(l, peer, &len);
    ASSERT_GT(s, 0);
    EXPECT_EQ(s & ZUBO_SOCK_TAG_V4, ZUBO_SOCK_TAG_V4);
    EXPECT_EQ(len, 16u) << "the length word tells the address's length";
    uint16_t family;
    memcpy(&family, peer, 2);
    EXPECT_EQ(family, ZUBO_AF_INET);
    for (int i = 8; i < 32; i++) ASSERT_EQ(peer[i], 0xAB) << "byte " << i << " past the caller's length";
    std::vector<uint8_t> out(5000), in;
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(zubo_send(c, out.data(), static_cast<int32_t>(out.size()), 0), 5000);
    uint8_t buf[1500];
    while (in.size() < out.size()) {
      int32_t n = zubo_recv(s, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      in.insert(in.end(), buf, buf + n);
    }
    EXPECT_TRUE(in == out);
    zubo_sockaddr_in name{};
    uint32_t nl = sizeof name;
    EXPECT_EQ(zubo_getpeername(s, &name, &nl), 0);
    EXPECT_EQ(name.sin_addr, ip("127.0.0.1"));
    EXPECT_EQ(zubo_shutdown(c, 1), 0);
    EXPECT_EQ(zubo_recv(s, buf, sizeof buf, 0), 0) << "the peer's end";
    nl = 15;
    EXPECT_EQ(zubo_getsockname(s, &name, &nl), -1) << "a length word below 16";
    EXPECT_EQ(zubo_socketclose(s), 0);
    EXPECT_EQ(zubo_socketclose(c), 0);
    EXPECT_EQ(zubo_socketclose(l), 0);
  });
}

// Both ends closed at once end in TIME-WAIT; the next connection's local
// port is another one, not the one still waiting.
// TCP over IPv6 through the calls on the loopback's ::1: the peer's
// address comes back in 28 bytes, and a bind to an address that is not
// ours is refused.
TEST(ZuboSocket, TcpOverIpv6ThroughTheCalls) {
  with_stack([] {
    uint8_t one[16] = {};
    one[15] = 1;
    zubo_sockaddr_in6 here{};
    here.sin6_family = ZUBO_AF_INET6;
    here.sin6_port = net_swap16(7330);
    memcpy(here.sin6_addr, one, 16);
    int32_t l = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_STREAM, 0);
    ASSERT_GT(l, 0);
    zubo_sockaddr_in6 foreign = here;
    foreign.sin6_addr[0] = 0xfd;
    EXPECT_EQ(zubo_bind(l, &foreign, sizeof foreign), -1) << "not one of ours";
    ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
    ASSERT_EQ(zubo_listen(l, 2), 0);
    int32_t c = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_connect(c, &here, sizeof here), 0);
    zubo_sockaddr_in6 peer{};
    uint32_t len = sizeof peer;
    int32_t s = zubo_accept(l, &peer, &len);
    ASSERT_GT(s, 0);
    EXPECT_EQ(s & ZUBO_SOCK_TAG_V6, ZUBO_SOCK_TAG_V6);
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(peer.sin6_family, ZUBO_AF_INET6);
    EXPECT_EQ(memcmp(peer.sin6_addr, one, 16), 0) << "from ::1, the source chosen for ::1";
    std::vector<uint8_t> out(20000), in;
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(zubo_send(c, out.data(), static_cast<int32_t>(out.size()), 0), 20000);
    uint8_t buf[1500];
    while (in.size() < out.size()) {
      int32_t n = zubo_recv(s, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      in.insert(in.end(), buf, buf + n);
    }
    EXPECT_TRUE(in == out);
    EXPECT_EQ(zubo_send(s, "back", 4, 0), 4);
    EXPECT_EQ(zubo_recv(c, buf, sizeof buf, 0), 4);
    EXPECT_EQ(memcmp(buf, "back", 4), 0);
    EXPECT_EQ(zubo_shutdown(c, 1), 0);
    EXPECT_EQ(zubo_recv(s, buf, sizeof buf, 0), 0) << "the peer's end";
    EXPECT_EQ(zubo_socketclose(s), 0);
    EXPECT_EQ(zubo_socketclose(c), 0);
    EXPECT_EQ(zubo_socketclose(l), 0);
  });
}

TEST(ZuboSocket, ANewConnectionDoesNotTakeAPortStillInTimeWait) {
  with_stack([] {
    zubo_sockaddr_in here = addr4("127.0.0.1", 7321);
    int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
    ASSERT_EQ(zubo_listen(l, 2), 0);
    for (int round = 0; round < 3; round++) {
      int32_t c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
      ASSERT_EQ(zubo_connect(c, &here, sizeof here), 0) << "round " << round << " error " << zubo_errno(c);
      int32_t s = zubo_accept(l, nullptr, nullptr);
      ASSERT_GT(s, 0);
      EXPECT_EQ(zubo_socketclose(s), 0);
      EXPECT_EQ(zubo_socketclose(c), 0);
    }
    zubo_socketclose(l);
  });
}

// The server closes first and waits in TIME-WAIT; the client, a thread
// below the stack's tasks, binds its old port again and reconnects: the
// new SYN meets the old connection's four-tuple, and must open a new one
// whatever its initial sequence is.
TEST(ZuboSocket, AReconnectOverAServerSideInTimeWaitOpens) {
  with_stack([] {
    zubo_sockaddr_in here = addr4("127.0.0.1", 7322), mine = addr4("127.0.0.1", 4321);
    int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
    ASSERT_EQ(zubo_listen(l, 2), 0);
    std::atomic<int> rounds{0}, failed_round{-1}, error{0};
    std::atomic<bool> done{false};
    kt::thread client;
    client.create("client", 227, [&] {
      for (int round = 0; round < 10; round++) {
        int32_t c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
        if (zubo_bind(c, &mine, sizeof mine) != 0 || zubo_connect(c, &here, sizeof here) != 0) {
          failed_round = round;
          error = zubo_errno(c);
          zubo_socketclose(c);
          break;
        }
        uint8_t b[100];
        memset(b, round, sizeof b);
        zubo_send(c, b, sizeof b, 0);
        // The server's end: the last byte read, then its close.
        while (zubo_recv(c, b, sizeof b, 0) > 0) {
        }
        zubo_socketclose(c);
        rounds++;
      }
      done = true;
    });
    // The server looks for the next connection while the client is there.
    for (int round = 0, looks = 0; round < 10 && !done && looks < 6000; looks++) {
      zubo_fd_set_t rd{};
      zubo_fd_set(l, &rd);
      if (zubo_select(&rd, nullptr, nullptr, 100) != 1) continue;
      int32_t s = zubo_accept(l, nullptr, nullptr);
      if (s < 0) break;
      uint8_t b[100];
      int32_t got = 0;
      while (got < 100) {
        int32_t n = zubo_recv(s, b, sizeof b, 0);
        if (n <= 0) break;
        got += n;
      }
      EXPECT_EQ(got, 100);
      EXPECT_EQ(b[0], round);
      EXPECT_EQ(zubo_socketclose(s), 0);
      round++;
    }
    for (int i = 0; i < 60000 && !done; i++) tx_thread_sleep(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(failed_round.load(), -1) << "error " << error.load();
    EXPECT_EQ(rounds.load(), 10);
    zubo_socketclose(l);
  });
}

// What the receive callbacks were handed (they run on the stack's task).
struct callback_log {
  std::atomic<uint32_t> bytes{0}, packets{0}, peer_closed{0};
  std::vector<uint32_t> lengths;
  uint8_t first = 0;
};
callback_log *g_cb;

int record_arrival(sock_record *, net_pkt *p, int code) {
  if (!p) {
    if (code == SO_EVENT_PEER_CLOSED) g_cb->peer_closed++;
    return 0;
  }
  if (g_cb->packets == 0) net_pkt_read(p, 0, &g_cb->first, 1);
  g_cb->lengths.push_back(p->pkt_len);
  g_cb->bytes += p->pkt_len;
  g_cb->packets++;
  net_pkt_free(p);
  return 0;
}

bool wait_until(const std::function<bool()> &cond) {
  for (int i = 0; i < 60000 && !cond(); i++) tx_thread_sleep(1);
  return cond();
}

// A stream socket's callback (taken over by the accepted sockets of a
// listener that has it) gets the data instead of its reads, and the
// peer's close; select reports each arrival once.
TEST(ZuboSocket, TheStreamReceiveCallbackTakesTheData) {
  with_stack([] {
    callback_log log;
    g_cb = &log;
    uint32_t fn = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record_arrival));
    int32_t u = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
    EXPECT_EQ(zubo_setsockopt(u, 0xFFFF, 4119, &fn, 4), -1) << "a datagram socket has no stream callback";
    zubo_socketclose(u);
    zubo_sockaddr_in here = addr4("127.0.0.1", 7323);
    int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
    EXPECT_EQ(zubo_setsockopt(l, 0xFFFF, 4121, &fn, 4), -1) << "nor a stream socket a datagram one";
    ASSERT_EQ(zubo_setsockopt(l, 0xFFFF, 4119, &fn, 4), 0);
    ASSERT_EQ(zubo_listen(l, 2), 0);
    int32_t c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_connect(c, &here, sizeof here), 0);
    int32_t s = zubo_accept(l, nullptr, nullptr);
    ASSERT_GT(s, 0);
    std::vector<uint8_t> out(3000, 0x6B);
    ASSERT_EQ(zubo_send(c, out.data(), 3000, 0), 3000);
    EXPECT_TRUE(wait_until([&] { return log.bytes == 3000; })) << log.bytes.load();
    EXPECT_EQ(log.first, 0x6B);
    zubo_fd_set_t rd{};
    zubo_fd_set(s, &rd);
    EXPECT_EQ(zubo_select(&rd, nullptr, nullptr, 0), 1);
    zubo_fd_zero(&rd);
    zubo_fd_set(s, &rd);
    EXPECT_EQ(zubo_select(&rd, nullptr, nullptr, 0), 0) << "the arrival was reported once; a zero time-out polls once";
    uint8_t b[8];
    EXPECT_EQ(zubo_recv(s, b, sizeof b, ZUBO_MSG_DONTWAIT), -1) << "the data went to the callback";
    EXPECT_EQ(zubo_shutdown(c, 1), 0);
    EXPECT_TRUE(wait_until([&] { return log.peer_closed == 1; }));
    zubo_socketclose(s);
    zubo_socketclose(c);
    zubo_socketclose(l);
    g_cb = nullptr;
  });
}

// A datagram socket's callback gets each datagram whole, in order.
TEST(ZuboSocket, TheDatagramCallbackTakesEachDatagram) {
  with_stack([] {
    callback_log log;
    g_cb = &log;
    uint32_t fn = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record_arrival));
    int32_t d = udp_bound(7312), from = udp_bound(7313);
    ASSERT_EQ(zubo_setsockopt(d, 0xFFFF, 4121, &fn, 4), 0);
    zubo_sockaddr_in to = addr4("127.0.0.1", 7312);
    uint8_t m1[100], m2[10];
    memset(m1, 0x11, sizeof m1);
    memset(m2, 0x22, sizeof m2);
    EXPECT_EQ(zubo_sendto(from, m1, sizeof m1, 0, &to, sizeof to), 100);
    EXPECT_EQ(zubo_sendto(from, m2, sizeof m2, 0, &to, sizeof to), 10);
    ASSERT_TRUE(wait_until([&] { return log.packets == 2; }));
    EXPECT_EQ(log.lengths, (std::vector<uint32_t>{100, 10}));
    EXPECT_EQ(log.first, 0x11);
    uint8_t b[8];
    EXPECT_EQ(zubo_recv(d, b, sizeof b, ZUBO_MSG_DONTWAIT), -1);
    // Taken away, datagrams are queued for reads again.
    uint32_t none = 0;
    ASSERT_EQ(zubo_setsockopt(d, 0xFFFF, 4121, &none, 4), 0);
    EXPECT_EQ(zubo_sendto(from, m2, sizeof m2, 0, &to, sizeof to), 10);
    EXPECT_EQ(zubo_recv(d, b, sizeof b, 0), 8);
    EXPECT_EQ(log.packets.load(), 2u);
    zubo_socketclose(d);
    zubo_socketclose(from);
    g_cb = nullptr;
  });
}

// A close with data the peer has no room for: with the linger option and
// no time the connection is reset at once; with 2 s the close waits, and
// the linger timer (500 ms steps) resets the connection whose data is still
// unacknowledged when its time runs out.
TEST(ZuboSocket, ALingeringCloseWaitsOrResets) {
  struct {
    int32_t seconds;
    bool reset;
  } cases[] = {{0, true}, {2, true}};
  for (auto &c : cases) {
    with_stack([&] {
      zubo_sockaddr_in here = addr4("127.0.0.1", 7324);
      int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
      ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
      uint32_t small = 2048;
      ASSERT_EQ(zubo_setsockopt(l, 0xFFFF, ZUBO_SO_RCVBUF, &small, 4), 0);
      ASSERT_EQ(zubo_listen(l, 2), 0);
      int32_t k = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
      ASSERT_EQ(zubo_connect(k, &here, sizeof here), 0);
      int32_t s = zubo_accept(l, nullptr, nullptr);
      ASSERT_GT(s, 0);
      // Fill the peer's window and the sender's buffer.
      uint8_t chunk[512];
      memset(chunk, 0x3C, sizeof chunk);
      int32_t sent = 0;
      for (int i = 0; i < 400; i++) {
        int32_t n = zubo_send(k, chunk, sizeof chunk, ZUBO_MSG_DONTWAIT);
        if (n <= 0) break;
        sent += n;
        tx_thread_sleep(1);  // lets the loopback's task take what it can
      }
      ASSERT_GT(sent, 4096);
      int32_t linger[2] = {1, c.seconds};
      ASSERT_EQ(zubo_setsockopt(k, 0xFFFF, ZUBO_SO_LINGER, linger, sizeof linger), 0);
      uint32_t t0 = net_cticks();
      EXPECT_EQ(zubo_socketclose(k), 0);
      uint32_t waited = net_cticks() - t0;
      if (c.seconds)
        EXPECT_GE(waited, static_cast<uint32_t>(2 * c.seconds - 1) * NET_CTICKS_PER_SEC / 2) << "the close lingers";
      else
        EXPECT_LT(waited, NET_CTICKS_PER_SEC / 2) << "no time: the close does not wait";
      int32_t got = 0, n;
      uint8_t b[1024];
      while ((n = zubo_recv(s, b, sizeof b, 0)) > 0) got += n;
      if (c.reset) {
        EXPECT_EQ(n, -1);
        EXPECT_LT(got, sent) << "what was queued was thrown away";
      } else {
        EXPECT_EQ(n, 0) << "the peer's end after all the data, error " << zubo_errno(s);
        EXPECT_EQ(got, sent);
      }
      zubo_socketclose(s);
      zubo_socketclose(l);
    });
  }
}

uint32_t send_queued(int32_t d) {
  uint32_t v = 0, len = 4;
  EXPECT_EQ(zubo_getsockopt(d, 0xFFFF, 4114, &v, &len), 0);
  return v;
}

// The send loop with at least 1400 bytes queued and 1000 free: a
// non-blocking send takes the 1000, a blocking one of 2000 passes nothing
// until 1400 are free, then everything.
TEST(ZuboSocket, ABlockingStreamSendWaitsFor1400FreeBytes) {
  with_stack([] {
    zubo_sockaddr_in here = addr4("127.0.0.1", 7325);
    int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
    uint32_t small = 2048;
    ASSERT_EQ(zubo_setsockopt(l, 0xFFFF, ZUBO_SO_RCVBUF, &small, 4), 0);
    ASSERT_EQ(zubo_listen(l, 2), 0);
    int32_t k = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_connect(k, &here, sizeof here), 0);
    int32_t s = zubo_accept(l, nullptr, nullptr);
    ASSERT_GT(s, 0);
    // The peer's window full, then 1500 bytes queued here.
    std::vector<uint8_t> data(2000, 0x5D);
    int32_t sent = 0;
    for (int i = 0; i < 400 && send_queued(k) < 1500; i++) {
      int32_t n = zubo_send(k, data.data(), 100, ZUBO_MSG_DONTWAIT);
      if (n > 0) sent += n;
      tx_thread_sleep(1);
    }
    uint32_t queued = send_queued(k);
    ASSERT_GE(queued, 1500u);
    uint32_t size = queued + 1000;
    ASSERT_EQ(zubo_setsockopt(k, 0xFFFF, ZUBO_SO_SNDBUF, &size, 4), 0);
    EXPECT_EQ(zubo_send(k, data.data(), 2000, ZUBO_MSG_DONTWAIT), 1000) << "a send that must not block takes the room there is";
    sent += 1000;
    size = queued + 1000 + 1000;  // 1000 free again, and 2500 queued
    ASSERT_EQ(zubo_setsockopt(k, 0xFFFF, ZUBO_SO_SNDBUF, &size, 4), 0);
    queued = send_queued(k);
    std::atomic<int32_t> result{-2};
    kt::thread writer;
    writer.create("writer", 40, [&] { result = zubo_send(k, data.data(), 2000, 0); });
    bool asleep = false;
    for (int i = 0; i < 6000 && !asleep; i++) {
      net_lock(NET_LOCK_CORE, -1);
      for (sock_record *so = net_sock_list; so; so = so->next)
        if (so->so_type == 1 && (so->so_snd.sb_flags & SB_WAIT) && so->so_users) asleep = true;
      net_unlock(NET_LOCK_CORE);
      if (!asleep) tx_thread_sleep(1);
    }
    ASSERT_TRUE(asleep);
    EXPECT_EQ(send_queued(k), queued) << "nothing passed while fewer than 1400 bytes are free";
    EXPECT_EQ(result.load(), -2);
    // The peer reads: the window opens, the queue drains, the send goes.
    int32_t limit[2] = {30, 0};
    ASSERT_EQ(zubo_setsockopt(s, 0xFFFF, 4102, limit, sizeof limit), 0);
    int32_t got = 0;
    uint8_t b[1024];
    while (got < sent + 2000) {
      int32_t n = zubo_recv(s, b, sizeof b, 0);
      ASSERT_GT(n, 0) << got << " of " << sent + 2000 << ", the writer's result " << result.load();
      got += n;
    }
    EXPECT_TRUE(wait_until([&] { return result != -2; }));
    EXPECT_EQ(result.load(), 2000);
    zubo_socketclose(k);
    zubo_socketclose(s);
    zubo_socketclose(l);
  });
}

// A connected UDP socket whose datagram meets a closed port hears of it
// through ICMP: its next read fails with connection refused.
TEST(ZuboSocket, PortUnreachableReachesAConnectedUdpSocket) {
  with_stack([] {
    int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
    zubo_sockaddr_in closed = addr4("127.0.0.1", 7399);
    ASSERT_EQ(zubo_connect(d, &closed, sizeof closed), 0);
    uint8_t b[4] = {};
    ASSERT_EQ(zubo_send(d, b, 4, 0), 4);
    zubo_fd_set_t ex{};
    zubo_fd_set(d, &ex);
    EXPECT_EQ(zubo_select(nullptr, nullptr, &ex, 10000), 1);
    EXPECT_EQ(zubo_recv(d, b, 4, 0), -1);
    EXPECT_EQ(zubo_errno(d), ZUBO_ECONNREFUSED);
    zubo_socketclose(d);
  });
}

// The edges of the socket layer: the wildcard bind, the IPv6 link-local
// scope, a datagram longer than the send buffer, and a failing shutdown of
// both directions that leaves the stored error alone.
TEST(SockLayer, WildcardBindScopeSendBufferAndShutdown) {
  with_stack([] {
    sock_record *u = sock_create(2, 2, 0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(sock_bind(u, nullptr, 0), 0);
    zubo_sockaddr_in name{};
    uint32_t len = sizeof name;
    EXPECT_EQ(sock_getsockname(u, &name, &len), 0);
    EXPECT_EQ(name.sin_addr, 0u);
    EXPECT_NE(name.sin_port, 0) << "a port is drawn";
    uint32_t small = 100;
    EXPECT_EQ(sock_setsockopt(u, 0xFFFF, 4097, &small, 4), 0);
    uint8_t big[200] = {};
    zubo_sockaddr_in to = addr4("127.0.0.1", 7340);
    EXPECT_EQ(sock_send(u, big, sizeof big, 0, &to, sizeof to), -1);
    EXPECT_EQ(sock_errno(u), ZUBO_EMSGSIZE);
    EXPECT_EQ(sock_shutdown(u, 2), -1) << "UDP has no shutdown request";
    EXPECT_EQ(sock_errno(u), ZUBO_EMSGSIZE) << "the stored error stays";
    EXPECT_EQ(sock_close(u), 0);
    EXPECT_EQ(sock_errno(u), ZUBO_ENOTSOCK);
    sock_record *v6 = sock_create(3, 2, 0);
    ASSERT_NE(v6, nullptr);
    zubo_sockaddr_in6 ll{};
    ll.sin6_family = 3;
    ll.sin6_addr[0] = 0xFE;
    ll.sin6_addr[1] = 0x80;
    ll.sin6_addr[15] = 1;
    ll.sin6_scope_id = 7;
    EXPECT_EQ(sock_bind(v6, &ll, sizeof ll), -1);
    EXPECT_EQ(sock_errno(v6), ZUBO_EINVAL);
    ll.sin6_scope_id = 2;
    sock_bind(v6, &ll, sizeof ll);  // no IPv6 address yet: refused, but the scope is set first
    net_lock(NET_LOCK_CORE, -1);
    auto *o = static_cast<sock_ip_opts *>(v6->so_ip_opts);
    EXPECT_TRUE(o && o->iface == 2);
    net_unlock(NET_LOCK_CORE);
    EXPECT_EQ(sock_close(v6), 0);
  });
}

// A non-blocking connect returns 22 while it goes on, again for a second
// call, and once the attempt failed the next call reports the failure.
TEST(SockLayer, NonBlockingConnectInProgressThenFailed) {
  with_stack([] {
    net_test::ecm_attach();  // the peer never answers ARP
    int32_t c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    uint32_t on = 1;
    ASSERT_EQ(zubo_setsockopt(c, 0xFFFF, ZUBO_SO_NBIO, &on, 4), 0);
    zubo_sockaddr_in there = addr4("192.168.225.2", 7350);
    EXPECT_EQ(zubo_connect(c, &there, sizeof there), -1);
    EXPECT_EQ(zubo_errno(c), ZUBO_EINPROGRESS);
    EXPECT_EQ(zubo_connect(c, &there, sizeof there), -1);
    EXPECT_EQ(zubo_errno(c), ZUBO_EINPROGRESS);
    // The connection timer gives up (75 s of the virtual clock).
    int32_t rc = -1, err = ZUBO_EINPROGRESS;
    for (int i = 0; i < 600 && err == ZUBO_EINPROGRESS; i++) {
      tx_thread_sleep(100);
      rc = zubo_connect(c, &there, sizeof there);
      err = zubo_errno(c);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ZUBO_ECONNFAILED);
    zubo_socketclose(c);
  });
}

TEST(ZuboSocket, OptionsTheCoreKeeps) {
  with_stack([] {
    int32_t t = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    uint32_t v = 0, len = 4;
    EXPECT_EQ(zubo_getsockopt(t, 1, 4, &v, &len), 0);
    EXPECT_EQ(v, 64u) << "the time to live without level-1 options";
    v = 1961;
    EXPECT_EQ(zubo_setsockopt(t, 6, 4112, &v, 4), -1);
    EXPECT_EQ(zubo_errno(t), ZUBO_EINVAL);
    v = 1960;
    EXPECT_EQ(zubo_setsockopt(t, 6, 4112, &v, 4), 0);
    len = 4;
    EXPECT_EQ(zubo_getsockopt(t, 6, 4112, &v, &len), 0);
    EXPECT_EQ(v, 1960u);
    int32_t linger[2] = {1, 5};
    EXPECT_EQ(zubo_setsockopt(t, 0xFFFF, ZUBO_SO_LINGER, linger, 4), -1) << "a value shorter than the option";
    EXPECT_EQ(zubo_setsockopt(t, 0xFFFF, ZUBO_SO_LINGER, linger, 8), 0);
    int32_t back[2] = {};
    len = 8;
    EXPECT_EQ(zubo_getsockopt(t, 0xFFFF, ZUBO_SO_LINGER, back, &len), 0);
    EXPECT_EQ(back[1], 5);
    EXPECT_EQ(zubo_setsockopt(t, 0xFFFF, 12345, &v, 4), -1);
    EXPECT_EQ(zubo_errno(t), SOE_NOPROTOOPT);
    // The non-IP protocol's two requests reach no other protocol (TCP
    // would take an unknown request as a broken state).
    EXPECT_EQ(zubo_setsockopt(t, 0, 0x10000, &v, 4), -1);
    EXPECT_EQ(zubo_errno(t), SOE_NOPROTOOPT);
    // On a connected socket the before-connect options are refused; the
    // no-delay flag still changes.
    int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    zubo_sockaddr_in here = addr4("127.0.0.1", 7330);
    zubo_bind(l, &here, sizeof here);
    zubo_listen(l, 1);
    int32_t c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(zubo_connect(c, &here, sizeof here), 0);
    v = 60;
    EXPECT_EQ(zubo_setsockopt(c, 6, 8200, &v, 4), -1);
    EXPECT_EQ(zubo_errno(c), ZUBO_EINVAL);
    v = 1;
    EXPECT_EQ(zubo_setsockopt(c, 6, ZUBO_TCP_NODELAY, &v, 4), 0);
    len = 4;
    v = 0;
    EXPECT_EQ(zubo_getsockopt(c, 6, ZUBO_TCP_NODELAY, &v, &len), 0);
    EXPECT_EQ(v, 1u);
    // Multicast options of a datagram socket: defaults leave no record.
    int32_t u = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
    v = 1;
    EXPECT_EQ(zubo_setsockopt(u, 0, ZUBO_IP_MULTICAST_TTL, &v, 4), 0);
    EXPECT_EQ(zubo_setsockopt(u, 0, ZUBO_IP_MULTICAST_LOOP, &v, 4), 0);
    {
      net_lock(NET_LOCK_CORE, -1);
      bool none = true;
      for (sock_record *so = net_sock_list; so; so = so->next)
        if (so->so_type == 2 && so->so_mc_opts) none = false;
      net_unlock(NET_LOCK_CORE);
      EXPECT_TRUE(none);
    }
    v = 2;
    EXPECT_EQ(zubo_setsockopt(u, 0, ZUBO_IP_MULTICAST_LOOP, &v, 4), -1);
    for (int32_t d : {t, c, l, u}) zubo_socketclose(d);
  });
}

net_sockaddr_in sin4(const char *dotted, uint16_t port) {
  net_sockaddr_in a{};
  a.sin_family = 2;
  a.sin_port = net_swap16(port);
  a.sin_addr = ip(dotted);
  return a;
}

net_pkt *packet_of(const std::vector<uint8_t> &bytes) {
  net_lock_guard hold(NET_LOCK_CORE);
  net_pkt *p = udp_alloc(static_cast<uint32_t>(bytes.size()), 0, 0);
  if (!p) return nullptr;
  memcpy(p->data, bytes.data(), bytes.size());
  p->data_len = p->pkt_len = static_cast<uint32_t>(bytes.size());
  return p;
}

// The firmware's packet-buffer send: TCP's packet send carries the buffer
// on a stream and UDP's send a datagram, the result its length; a refused
// one is freed and the socket's error says why.
TEST(SockLayer, APacketBufferGoesOutThroughTcpsAndUdpsPacketSends) {
  with_stack([] {
    // Datagram: to the port of the address given, from the socket's own.
    sock_record *rx = sock_create(2, 2, 0), *tx = sock_create(2, 2, 0);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    net_sockaddr_in a = sin4("127.0.0.1", 7350), b = sin4("127.0.0.1", 7351);
    ASSERT_EQ(sock_bind(rx, &a, sizeof a), 0);
    ASSERT_EQ(sock_bind(tx, &b, sizeof b), 0);
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(sock_send_v4(tx, packet_of(hello), 0, SOF_PKT, &a, sizeof a), 5);
    uint8_t buf[2000];
    net_sockaddr_in from{};
    uint32_t fl = sizeof from;
    EXPECT_EQ(sock_recv(rx, buf, sizeof buf, 0, &from, &fl), 5);
    EXPECT_EQ(memcmp(buf, hello.data(), 5), 0);
    EXPECT_EQ(net_swap16(from.sin_port), 7351);
    int32_t free_before = net_pkt_free_count();
    EXPECT_EQ(sock_send_v4(tx, packet_of(hello), 0, SOF_PKT, nullptr, 0), -1) << "no destination";
    EXPECT_EQ(tx->so_error, SOE_DESTREQ);
    EXPECT_EQ(net_pkt_free_count(), free_before) << "the refused packet went back";
    // Stream: the buffer joins the connection's send buffer and arrives.
    sock_record *l = sock_create(2, 1, 0), *c = sock_create(2, 1, 0);
    net_sockaddr_in here = sin4("127.0.0.1", 7352);
    ASSERT_EQ(sock_bind(l, &here, sizeof here), 0);
    ASSERT_EQ(sock_listen(l, 2), 0);
    free_before = net_pkt_free_count();
    EXPECT_EQ(sock_send_v4(c, packet_of(hello), 0, SOF_PKT, nullptr, 0), -1) << "not connected";
    EXPECT_EQ(c->so_error, SOE_CANTSEND);
    EXPECT_EQ(net_pkt_free_count(), free_before) << "the refused packet went back";
    ASSERT_EQ(sock_connect(c, &here, sizeof here), 0);
    sock_record *s = sock_accept(l, nullptr, 0);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> out(1200);
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(sock_send_v4(c, packet_of(out), 0, SOF_PKT, nullptr, 0), 1200);
    EXPECT_EQ(c->so_error, 0);
    std::vector<uint8_t> in;
    while (in.size() < out.size()) {
      const int32_t n = sock_recv(s, buf, sizeof buf, 0, nullptr, nullptr);
      ASSERT_GT(n, 0);
      in.insert(in.end(), buf, buf + n);
    }
    EXPECT_TRUE(in == out);
    for (sock_record *so : {s, c, l, rx, tx}) EXPECT_EQ(sock_close(so), 0);
  });
}

// Two threads answer each other through the loopback, each asleep in its
// read while the other's data goes through the stack task: one more urgent
// than that task (it runs the moment it is woken), one less. Reads and
// selects wait without a limit, so a wake-up lost in any round leaves its
// thread asleep and the exchange unfinished.
TEST(SockWake, EachSleeperIsWokenByWhatTheStackTaskDelivers) {
  enum class waits { stream_read, datagram_read, select_then_read };
  for (waits how : {waits::stream_read, waits::datagram_read, waits::select_then_read}) {
    SCOPED_TRACE(static_cast<int>(how));
    with_stack([how] {
      int32_t a = -1, b = -1, l = -1;
      if (how == waits::datagram_read) {
        a = udp_bound(7340);
        b = udp_bound(7341);
        zubo_sockaddr_in to_b = addr4("127.0.0.1", 7341), to_a = addr4("127.0.0.1", 7340);
        ASSERT_EQ(zubo_connect(a, &to_b, sizeof to_b), 0);
        ASSERT_EQ(zubo_connect(b, &to_a, sizeof to_a), 0);
      } else {
        zubo_sockaddr_in here = addr4("127.0.0.1", 7342);
        l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
        ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
        ASSERT_EQ(zubo_listen(l, 1), 0);
        a = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
        ASSERT_EQ(zubo_connect(a, &here, sizeof here), 0);
        b = zubo_accept(l, nullptr, nullptr);
        ASSERT_GT(b, 0);
      }
      constexpr int kRounds = 200;
      constexpr int32_t kSize = 700;  // each answer in one read of a stream too
      auto read_all = [how](int32_t d, uint8_t *into, int32_t n) {
        for (int32_t got = 0; got < n;) {
          if (how == waits::select_then_read) {
            zubo_fd_set_t rd{};
            zubo_fd_set(d, &rd);
            if (zubo_select(&rd, nullptr, nullptr, -1) != 1) return false;
          }
          int32_t r = zubo_recv(d, into + got, n - got, 0);
          if (r <= 0) return false;
          got += r;
        }
        return true;
      };
      // Each round's bytes carry its number: an answer is to this round.
      auto side = [&](int32_t d, bool opens, std::atomic<int> *rounds) {
        std::vector<uint8_t> out(kSize), in(kSize);
        for (int i = 0; i < kRounds; i++) {
          memset(out.data(), i & 0xFF, out.size());
          if (opens && zubo_send(d, out.data(), kSize, 0) != kSize) return;
          if (!read_all(d, in.data(), kSize) || in[0] != (i & 0xFF) || in[kSize - 1] != (i & 0xFF)) return;
          if (!opens && zubo_send(d, out.data(), kSize, 0) != kSize) return;
          *rounds = i + 1;
        }
      };
      std::atomic<int> urgent_rounds{0}, other_rounds{0};
      kt::thread urgent, other;
      other.create("other", 40, [&] { side(b, false, &other_rounds); });
      urgent.create("urgent", 30, [&] { side(a, true, &urgent_rounds); });
      EXPECT_TRUE(wait_until([&] { return urgent_rounds == kRounds && other_rounds == kRounds; }))
          << urgent_rounds.load() << " and " << other_rounds.load() << " of " << kRounds << " rounds";
      zubo_socketclose(a);
      zubo_socketclose(b);
      if (l >= 0) zubo_socketclose(l);
      wait_until([&] { return urgent.tcb.tx_thread_state == TX_COMPLETED && other.tcb.tx_thread_state == TX_COMPLETED; });
    });
  }
}

// A wake-up the stack task holds back while it hands packets on is given
// when it flushes: to a socket still there, and to none freed in between
// (its event went with it).
TEST(SockWake, AHeldWakeUpIsGivenAtTheFlushAndNoneToASocketFreedMeanwhile) {
  with_stack([] {
    int32_t kept = udp_bound(7345);
    net_lock(NET_LOCK_CORE, -1);
    sock_record *k = net_sock_list;
    net_unlock(NET_LOCK_CORE);
    int32_t gone = udp_bound(7346);
    net_lock(NET_LOCK_CORE, -1);
    sock_record *g = net_sock_list;
    EXPECT_NE(g, k);
    sock_wake_hold();
    for (sock_record *so : {k, g}) {
      vekt_signal_clear(so->so_event, 1u);
      so->so_rcv.sb_flags |= SB_WAIT;
      sockbuf_wakeup(so, &so->so_rcv);
      EXPECT_EQ(so->so_rcv.sb_flags & SB_WAIT, 0u);
      EXPECT_EQ(vekt_signal_get(so->so_event) & 1u, 0u) << "held while the lock is";
    }
    net_unlock(NET_LOCK_CORE);
    EXPECT_EQ(zubo_socketclose(gone), 0);
    // A new socket takes the freed one's memory: a wake-up kept by address
    // would reach it.
    int32_t fresh = udp_bound(7347);
    net_lock(NET_LOCK_CORE, -1);
    sock_record *f = net_sock_list;
    vekt_signal_clear(f->so_event, 1u);
    net_unlock(NET_LOCK_CORE);
    sock_wake_flush();
    EXPECT_EQ(vekt_signal_get(k->so_event) & 1u, 1u);
    EXPECT_EQ(vekt_signal_get(f->so_event) & 1u, 0u) << "the freed socket's wake-up went to the one in its place";
    zubo_socketclose(fresh);
    // Past the flush the same task's wake-ups are given at once.
    net_lock(NET_LOCK_CORE, -1);
    vekt_signal_clear(k->so_event, 1u);
    k->so_rcv.sb_flags |= SB_WAIT;
    sockbuf_wakeup(k, &k->so_rcv);
    EXPECT_EQ(vekt_signal_get(k->so_event) & 1u, 1u);
    net_unlock(NET_LOCK_CORE);
    zubo_socketclose(kept);
  });
}

}  // namespace
