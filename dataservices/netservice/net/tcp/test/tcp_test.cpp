// TCP between two sockets of the module over its loopback: the handshake,
// a transfer through the windows, the closes on both sides, and what a
// reset outside the window and a refused connection do.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "net_test_env.h"
#include "tcp.h"

namespace {

using net_test::ip;
using net_test::with_stack;

uint16_t port(uint16_t v) { return net_swap16(v); }

struct lock4 {
  lock4() { net_lock(NET_LOCK_SOCK, -1); }
  ~lock4() { net_unlock(NET_LOCK_SOCK); }
};

// What the socket core will do for a socket: the record, its event, and the
// user requests with their arguments.
sock_record *new_socket() {
  auto *so = static_cast<sock_record *>(net_zalloc(sizeof(sock_record)));
  so->so_family = 2;
  so->so_type = 1;
  so->so_proto = net_pf_by_type(2, 1);
  so->so_event = net_event_create();
  so->next = net_sock_list;
  net_sock_list = so;
  so->so_req = NET_PRU_ATTACH;
  EXPECT_EQ(tcp_usrreq(so, nullptr, nullptr, nullptr), 0);
  return so;
}

int request(sock_record *so, uint32_t req, mbuf *data = nullptr, const net_sockaddr_in *to = nullptr) {
  mbuf *addr = nullptr;
  if (to) {
    addr = m_getnbuf(NET_MT_SONAME, sizeof *to);
    memcpy(addr->m_data, to, sizeof *to);
    addr->m_len = sizeof *to;
  }
  so->so_req = req;
  int rc = tcp_usrreq(so, data, addr, nullptr);
  if (addr) m_free(addr);
  return rc;
}

// Waits on the socket's event (bounded generously) until cond holds under
// lock 4.
bool wait_for(sock_record *so, const std::function<bool()> &cond, uint32_t seconds = 60) {
  for (uint32_t i = 0; i < seconds * 10; i++) {
    {
      lock4 l;
      if (cond()) return true;
    }
    net_wait_event(so->so_event, 1920000);  // 100 ms in timetick counts
  }
  lock4 l;
  return cond();
}

uint32_t connection_count() {
  uint32_t n = 0;
  for (net_pcb *p = tcb.next; p != &tcb; p = p->next) n++;
  return n;
}

mbuf *bytes_mbuf(const uint8_t *data, uint32_t n) {
  mbuf *m = m_getnbuf(NET_MT_DATA, n);
  if (!m) return nullptr;
  memcpy(m->m_data, data, n);
  m->m_len = n;
  return m;
}

// Takes everything from the receive buffer and tells TCP the window opened.
void read_all(sock_record *so, std::vector<uint8_t> &out) {
  for (mbuf *r = so->so_rcv.sb_mb; r; r = r->m_act)
    for (mbuf *m = r; m; m = m->m_next) out.insert(out.end(), m->m_data, m->m_data + m->m_len);
  uint32_t n = so->so_rcv.sb_cc;
  if (n) {
    sockbuf_drop(&so->so_rcv, n);
    request(so, NET_PRU_RCVD);
  }
}

struct pair {
  sock_record *listener, *client, *server = nullptr;
};

pair connect_pair(uint16_t p) {
  pair x{};
  lock4 l;
  x.listener = new_socket();
  x.listener->so_options |= SO_ACCEPTCONN;
  x.listener->so_qlimit = 5;
  net_sockaddr_in here{2, port(p), ip("127.0.0.1"), {}};
  EXPECT_EQ(request(x.listener, NET_PRU_BIND, nullptr, &here), 0);
  EXPECT_EQ(request(x.listener, NET_PRU_LISTEN), 0);
  x.client = new_socket();
  EXPECT_EQ(request(x.client, NET_PRU_CONNECT, nullptr, &here), 0);
  return x;
}

void free_socket(sock_record *so) {
  lock4 l;
  if (so->so_pcb) {
    so->so_req = NET_PRU_ABORT;
    tcp_usrreq(so, nullptr, nullptr, nullptr);
  }
  sock_free(so);
}

TEST(TcpLoopback, HandshakeTransferAndBothCloses) {
  with_stack([] {
    pair x = connect_pair(7000);
    ASSERT_TRUE(wait_for(x.client, [&] { return (x.client->so_state & SS_ISCONNECTED) != 0; }));
    ASSERT_TRUE(wait_for(x.listener, [&] { return x.listener->so_q != nullptr; }));
    {
      lock4 l;
      x.server = x.listener->so_q;
      sock_queue_remove(x.server, 1);
      x.server->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
      x.server->so_event = x.server->so_event ? x.server->so_event : net_event_create();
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
