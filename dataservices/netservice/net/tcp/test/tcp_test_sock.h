// Sockets for TCP tests as the socket core will make them: the record, its
// event, the user requests with their arguments, and waits on its event.
#ifndef TCP_TEST_SOCK_H
#define TCP_TEST_SOCK_H

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net_test_env.h"
#include "tcp.h"

namespace tcp_test {

using net_test::ip;

inline uint16_t port(uint16_t v) { return net_swap16(v); }

struct lock4 {
  lock4() { net_lock(NET_LOCK_SOCK, -1); }
  ~lock4() { net_unlock(NET_LOCK_SOCK); }
};

// What the socket core will do for a socket: the record, its event, and the
// user requests with their arguments.
inline sock_record *new_socket() {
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

inline int request(sock_record *so, uint32_t req, mbuf *data = nullptr, const net_sockaddr_in *to = nullptr) {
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

// Waits on the socket's event until cond holds under lock 4, bounded by
// host time: every segment wakes the event, so a count of wake-ups would
// end early on a busy socket. On giving up it says what it waited for and
// where the socket stood.
inline bool wait_for(sock_record *so, const std::string &what, const std::function<bool()> &cond,
                     uint32_t seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool held = false;
  for (;;) {
    {
      lock4 l;
      if ((held = cond())) break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    net_wait_event(so->so_event, 1920000);  // 100 ms in timetick counts
  }
  if (!held) {
    lock4 l;
    fprintf(stderr, "wait for %s: not there after %u s\n", what.c_str(), static_cast<unsigned>(seconds));
    const tcp_conn *tp = so->so_pcb ? tcp_conn_of(so->so_pcb) : nullptr;
    fprintf(stderr, "  socket: state 0x%x, error %d, connection state %d, %u bytes to read, %u to send\n",
            static_cast<unsigned>(so->so_state), static_cast<int>(so->so_error),
            tp ? static_cast<int>(tp->t_state) : -1, static_cast<unsigned>(so->so_rcv.sb_cc),
            static_cast<unsigned>(so->so_snd.sb_cc));
  }
  return held;
}

inline uint32_t connection_count() {
  uint32_t n = 0;
  for (net_pcb *p = tcb.next; p != &tcb; p = p->next) n++;
  return n;
}

inline mbuf *bytes_mbuf(const uint8_t *data, uint32_t n) {
  mbuf *m = m_getnbuf(NET_MT_DATA, n);
  if (!m) return nullptr;
  memcpy(m->m_data, data, n);
  m->m_len = n;
  return m;
}

// Takes everything from the receive buffer and tells TCP the window opened.
inline void read_all(sock_record *so, std::vector<uint8_t> &out) {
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

inline pair connect_pair(uint16_t p) {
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

inline void free_socket(sock_record *so) {
  lock4 l;
  if (so->so_pcb) {
    so->so_req = NET_PRU_ABORT;
    tcp_usrreq(so, nullptr, nullptr, nullptr);
  }
  sock_free(so);
}

// Takes the first completed connection off a listener (lock 4 held).
inline sock_record *take_accepted(sock_record *listener) {
  sock_record *so = listener->so_q;
  if (!so) return nullptr;
  sock_queue_remove(so, 1);
  so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
  return so;
}

}  // namespace tcp_test

#endif
