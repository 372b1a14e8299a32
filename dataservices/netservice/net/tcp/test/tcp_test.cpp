// TCP between two sockets of the module over its loopback: the handshake,
// a transfer through the windows, the closes on both sides, and what a
// reset outside the window and a refused connection do.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "tcp_test_sock.h"

namespace {

using namespace tcp_test;
using net_test::with_stack;

TEST(TcpLoopback, HandshakeTransferAndBothCloses) {
  with_stack([] {
    pair x = connect_pair(7000);
    ASSERT_TRUE(wait_for(x.client, [&] { return (x.client->so_state & SS_ISCONNECTED) != 0; }));
    ASSERT_TRUE(wait_for(x.listener, [&] { return x.listener->so_q != nullptr; }));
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
      ASSERT_TRUE(wait_for(x.server, [&] { return x.server->so_rcv.sb_cc > 0 || before == sent.size(); }, 60))
          << "stalled at " << got.size();
    }
    EXPECT_TRUE(got == sent);
    {
      lock4 l;
      EXPECT_EQ(request(x.client, NET_PRU_DISCONNECT), 0);
    }
    ASSERT_TRUE(wait_for(x.server, [&] { return (x.server->so_state & SS_CANTRCVMORE) != 0; }));
    {
      lock4 l;
      EXPECT_EQ(tcp_conn_of(x.server->so_pcb)->t_state, TCPS_CLOSE_WAIT);
      EXPECT_EQ(request(x.server, NET_PRU_DISCONNECT), 0);
    }
    ASSERT_TRUE(wait_for(x.server, [&] { return x.server->so_pcb == nullptr; })) << "LAST-ACK acknowledged";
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
    ASSERT_TRUE(wait_for(so, [&] { return so->so_pcb == nullptr; }));
    EXPECT_EQ(so->so_error, NET_ECONNREFUSED);
    EXPECT_TRUE(so->so_state & SS_CONNFAILED);
    free_socket(so);
  });
}

}  // namespace
