// TCP between two sockets of the module over its loopback: the handshake,
// a transfer through the windows, the closes on both sides, and what a
// reset outside the window and a refused connection do.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "tcp_test_sock.h"
#include "zubo_socket.h"

namespace {

using namespace tcp_test;
using net_test::with_stack;

TEST(TcpLoopback, HandshakeTransferAndBothCloses) {
  with_stack([] {
    pair x = connect_pair(7000);
    ASSERT_TRUE(wait_for(x.client, "the client connected", [&] { return (x.client->so_state & SS_ISCONNECTED) != 0; }));
    ASSERT_TRUE(wait_for(x.listener, "a connection accepted", [&] { return x.listener->so_q != nullptr; }));
    {
      lock4 l;
      x.server = take_accepted(x.listener);
    }
    // 200 000 bytes: many times both windows, in sends of 1000 bytes.
    std::vector<uint8_t> sent(200000), got;
    for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    size_t pos = 0;
    while (got.size() < sent.size()) {
      {
        lock4 l;
        while (pos < sent.size() && sockbuf_space(&x.client->so_snd) >= 1000) {
          uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, sent.size() - pos));
          mbuf *m = bytes_mbuf(&sent[pos], n);
          if (!m) break;
          ASSERT_EQ(request(x.client, NET_PRU_SEND, m), 0);
          pos += n;
        }
        read_all(x.server, got);
      }
      size_t before = got.size();
      ASSERT_TRUE(wait_for(x.server, "bytes to read",
                           [&] { return x.server->so_rcv.sb_cc > 0 || before == sent.size(); }, 60))
          << "stalled at " << got.size();
    }
    EXPECT_TRUE(got == sent);
    {
      lock4 l;
      EXPECT_EQ(request(x.client, NET_PRU_DISCONNECT), 0);
    }
    ASSERT_TRUE(wait_for(x.server, "the client's FIN", [&] { return (x.server->so_state & SS_CANTRCVMORE) != 0; }));
    {
      lock4 l;
      EXPECT_EQ(tcp_conn_of(x.server->so_pcb)->t_state, TCPS_CLOSE_WAIT);
      EXPECT_EQ(request(x.server, NET_PRU_DISCONNECT), 0);
    }
    ASSERT_TRUE(wait_for(x.server, "the connection gone",
                         [&] { return x.server->so_pcb == nullptr; })) << "LAST-ACK acknowledged";
    {
      lock4 l;
      ASSERT_NE(x.client->so_pcb, nullptr);
      EXPECT_EQ(tcp_conn_of(x.client->so_pcb)->t_state, TCPS_TIME_WAIT);
    }
    free_socket(x.server);
    free_socket(x.client);
    free_socket(x.listener);
    lock4 l;
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(tcp_mib_stats.tcpCurrEstab, 0u);
  });
}

TEST(TcpLoopback, AConnectionToAPortWithoutListenerIsRefused) {
  with_stack([] {
    sock_record *so;
    {
      lock4 l;
      so = new_socket();
      net_sockaddr_in there{2, port(7999), ip("127.0.0.1"), {}};
      ASSERT_EQ(request(so, NET_PRU_CONNECT, nullptr, &there), 0);
    }
    ASSERT_TRUE(wait_for(so, "the connection gone", [&] { return so->so_pcb == nullptr; }));
    EXPECT_EQ(so->so_error, NET_ECONNREFUSED);
    EXPECT_TRUE(so->so_state & SS_CONNFAILED);
    free_socket(so);
  });
}

// The states of the connections left once their sockets closed, and
// whether each reached TIME-WAIT (lock 4 held).
std::string states_left(bool *all_time_wait) {
  std::string states;
  *all_time_wait = true;
  for (net_pcb *p = tcb.next; p != &tcb; p = p->next) {
    const tcp_conn *tp = tcp_conn_of(p);
    if (!tp) continue;
    states += " " + std::to_string(tp->t_state);
    if (tp->t_state != TCPS_TIME_WAIT) *all_time_wait = false;
  }
  return states;
}

// One firmware thread, above the stack's tasks as a benchmark's is, sends
// 1460 bytes on one end of a loopback connection and reads them on the
// other, round after round, on three connections one after the other to
// the same listening port, each closed at both ends at once as the
// benchmark closes them: every round must come through, and each closed
// connection must reach TIME-WAIT at both ends (both FINs cross; each end
// must take the acknowledgement the other's resent FIN carries). Ends
// that only answered each other's old FIN would keep "netmain" busy for
// ever, and the virtual clock would stand still: the real clock bounds
// the waits here.
TEST(TcpLoopback, LockstepRoundsGoOnOverConnectionsClosedAtBothEnds) {
  kt::options o;
  o.priority = 10;
  o.clock = BOARD_CLOCK_REAL;
  with_stack(
      [] {
        constexpr int32_t kChunk = 1460;
        constexpr int kRounds = 1000;
        zubo_sockaddr_in here{};
        here.sin_family = ZUBO_AF_INET;
        here.sin_port = net_swap16(7010);
        here.sin_addr = ip("127.0.0.1");
        std::vector<uint8_t> out(kChunk), in(kChunk);
        for (int conn = 0; conn < 3; conn++) {
          int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
          const uint32_t on = 1;
          ASSERT_EQ(zubo_setsockopt(l, 0xFFFF, ZUBO_SO_REUSEADDR, &on, 4), 0);
          ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
          ASSERT_EQ(zubo_listen(l, 1), 0);
          int32_t c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
          ASSERT_EQ(zubo_connect(c, &here, sizeof here), 0) << "connection " << conn;
          int32_t s = zubo_accept(l, nullptr, nullptr);
          ASSERT_GT(s, 0);
          const int32_t wait[2] = {30, 0};  // a bound for a stall only: a round takes well under a millisecond
          ASSERT_EQ(zubo_setsockopt(s, 0xFFFF, ZUBO_SO_RCVTIMEO, wait, sizeof wait), 0);
          for (int round = 0; round < kRounds; round++) {
            for (int32_t i = 0; i < kChunk; i++) out[i] = static_cast<uint8_t>(round + i);
            ASSERT_EQ(zubo_send(c, out.data(), kChunk, 0), kChunk) << "connection " << conn << " round " << round;
            for (int32_t got = 0; got < kChunk;) {
              int32_t n = zubo_recv(s, in.data() + got, kChunk - got, 0);
              ASSERT_GT(n, 0) << "connection " << conn << " round " << round << " stalled with " << got << " of "
                              << kChunk << " bytes read (error " << zubo_errno(s) << ")";
              got += n;
            }
            ASSERT_TRUE(in == out) << "connection " << conn << " round " << round;
          }
          for (int32_t d : {s, c, l}) EXPECT_EQ(zubo_socketclose(d), 0);
          bool time_wait = false;
          std::string states;
          for (int i = 0; i < 3000 && !time_wait; i++) {
            {
              lock4 lk;
              states = states_left(&time_wait);
            }
            if (!time_wait) net_sleep_ms(10);
          }
          ASSERT_TRUE(time_wait) << "connection " << conn << ": after 5 s the connections are in states" << states;
        }
      },
      o);
}

}  // namespace
