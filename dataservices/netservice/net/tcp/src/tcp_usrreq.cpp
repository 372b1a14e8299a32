// The user requests of TCP as the socket core passes them: attach, bind,
// listen, connect, send, shutdown, disconnect and abort.
#include <string.h>

#include "tcp_internal.h"

namespace {

constexpr int kWouldBlock = 6;
constexpr uint32_t kPeek = 2;

// The local or peer address in the socket's family: 28 bytes for IPv6, 16
// for IPv4 (the descriptor must have room for it).
void fill_address(const sock_record *so, const net_pcb *pcb, mbuf *address, bool peer) {
  if (so->so_family == 3) {
    net_sockaddr_in6 sin6;
    if (peer)
      net_pcb6_peername(pcb, &sin6);
    else
      net_pcb6_sockname(pcb, &sin6);
    if (address->m_size < sizeof sin6) return;
    memcpy(address->m_data, &sin6, sizeof sin6);
    address->m_len = sizeof sin6;
    return;
  }
  net_sockaddr_in sin;
  if (peer)
    net_pcb_peername(pcb, &sin);
  else
    net_pcb_sockname(pcb, &sin);
  if (address->m_size < sizeof sin) return;
  memcpy(address->m_data, &sin, sizeof sin);
  address->m_len = sizeof sin;
}

}  // namespace

extern "C" int tcp_attach(sock_record *so) {
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
    int rc = sock_reserve(so, kSndDefault, kRcvDefault);
    if (rc) return rc;
  }
  int rc = net_pcb_alloc(so, &tcb);
  if (rc) return rc;
  tcp_conn *tp = tcp_conn_new(so->so_pcb);
  if (!tp) {
    net_pcb *pcb = so->so_pcb;
    uint16_t state = so->so_state;
    so->so_state = static_cast<uint16_t>(state & ~SS_NOFDREF);
    net_pcb_detach(pcb);
    so->so_state = state;
    return NET_ENOBUFS;
  }
  tp->t_state = TCPS_CLOSED;
  return 0;
}

extern "C" tcp_conn *tcp_usrclosed(tcp_conn *tp) {
  switch (tp->t_state) {
  case TCPS_CLOSED:
  case TCPS_LISTEN:
    return tcp_conn_close(tp);
  case TCPS_SYN_SENT:
    tcp_mib_stats.tcpAttemptFails++;
    return tcp_conn_close(tp);
  case TCPS_SYN_RECEIVED:
  case TCPS_ESTABLISHED:
    tp->t_state = TCPS_FIN_WAIT_1;
    break;
  case TCPS_CLOSE_WAIT:
    tp->t_state = TCPS_LAST_ACK;
    break;
  default:
    break;
  }
  if (tp->t_state >= TCPS_FIN_WAIT_2) {
    sock_record *so = tcp_sock(tp);
    if (so) sock_set_disconnected(so);
    if (tp->t_state == TCPS_FIN_WAIT_2) tp->t_timer[TCPT_2MSL] = 8 * kKeepIntvl;
  }
  return tp;
}

extern "C" tcp_conn *tcp_disconnect(tcp_conn *tp) {
  sock_record *so = tcp_sock(tp);
  if (tp->t_state < TCPS_ESTABLISHED) return tcp_conn_close(tp);
  if ((so->so_options & SO_LINGER) && so->so_linger == 0) {
    tcp_stats.drops++;
    return tcp_conn_drop(tp, 0);
  }
  if (so->so_options & SO_LINGER) tp->t_timer[TCPT_LINGER] = static_cast<int16_t>(so->so_linger * 2);
  sock_set_disconnecting(so);
  sockbuf_flush(&so->so_rcv);
  tp = tcp_usrclosed(tp);
  if (tp) tcp_output(tp);
  return tp;
}

extern "C" int tcp_usrreq(sock_record *so, mbuf *data, mbuf *address, mbuf *control) {
  (void)control;
  uint32_t req = so->so_req;
  net_pcb *pcb = so->so_pcb;
  tcp_conn *tp = tcp_conn_of(pcb);
  if (req != NET_PRU_ATTACH && !pcb) {
    m_free_chain(data);
    return (req == NET_PRU_SEND || req == NET_PRU_SENDOOB) ? 13 : NET_EINVAL;
  }
  int error = 0;
  switch (req) {
  case NET_PRU_ATTACH:
    if (pcb) return 3;
    error = tcp_attach(so);
    if (!error && (so->so_options & SO_LINGER) && so->so_linger == 0) so->so_linger = 120;
    break;
  case NET_PRU_DETACH:
    if (!tp) break;
    if (tp->t_state > TCPS_LISTEN && !(so->so_state & SS_NOWAIT_DETACH))
      tcp_disconnect(tp);
    else
      tcp_conn_close(tp);
    break;
  case NET_PRU_BIND: {
    if (so->so_family == 3) {
      if (!address || address->m_len < sizeof(net_sockaddr_in6)) return NET_EINVAL;
      net_sockaddr_in6 sin6;
      memcpy(&sin6, address->m_data, sizeof sin6);
      error = net_pcb6_bind(pcb, &sin6);
      break;
    }
    if (!address || address->m_len < sizeof(net_sockaddr_in)) return NET_EINVAL;
    net_sockaddr_in sin;
    memcpy(&sin, address->m_data, sizeof sin);
    error = so->so_family == 2 ? net_pcb_bind(pcb, &sin) : NET_EINVAL;
    break;
  }
  case NET_PRU_LISTEN:
    if (!pcb->lport) error = so->so_family == 3 ? net_pcb6_bind(pcb, nullptr) : net_pcb_bind(pcb, nullptr);
    if (!error && (!tp || tp->t_state != TCPS_CLOSED)) error = NET_EINVAL;
    if (!error) {
      tp->t_state = TCPS_LISTEN;
      net_task_wake(NET_TASK_TCP_TICK);
    }
    break;
  case NET_PRU_CONNECT:
    if (!address) return NET_EINVAL;
    if (so->so_family == 3) {
      if (!pcb->lport && (error = net_pcb6_bind(pcb, nullptr)) != 0) break;
      if ((error = net_pcb6_connect(pcb, address->m_data, address->m_len)) != 0) break;
    } else {
      if (!pcb->lport && (error = net_pcb_bind(pcb, nullptr)) != 0) break;
      if ((error = net_pcb_connect(pcb, address->m_data, address->m_len)) != 0) break;
    }
    if (!tcp_template_new(tp) || !tcp_iss_new(&tp->iss)) {
      if (so->so_family == 3)
        net_pcb6_disconnect(pcb);
      else
        net_pcb_disconnect(pcb);
      return NET_ENOSETUP;
    }
    sock_set_connecting(so);
    tcp_mib_stats.tcpActiveOpens++;
    tp->t_state = TCPS_SYN_SENT;
    tp->t_timer[TCPT_KEEP] = kKeepInit;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    error = tcp_output(tp);
    if (!error) tcp_stats.output_zero++;
    break;
  case NET_PRU_ACCEPT:
    if (address) fill_address(so, pcb, address, true);
    break;
  case NET_PRU_DISCONNECT:
    if (tp) tcp_disconnect(tp);
    break;
  case NET_PRU_SHUTDOWN:
    sock_cant_send_more(so);
    if (tp && (tp = tcp_usrclosed(tp)) != nullptr) tcp_output(tp);
    break;
  case NET_PRU_RCVD:
    if (tp) tcp_output(tp);
    break;
  case NET_PRU_SEND:
    if (!tp) {
      m_free_chain(data);
      return 13;
    }
    sockbuf_append(&so->so_snd, data);
    if (tp->snd_max - tp->snd_una <= tp->snd_cwnd) tcp_output(tp);  // queued: a segment short of a buffer goes again
    break;
  case NET_PRU_ABORT:
    if (tp) tcp_conn_drop(tp, 5);
    break;
  case NET_PRU_SENSE:
    break;
  case NET_PRU_SOCKADDR:
  case NET_PRU_PEERADDR:
    if (address) fill_address(so, pcb, address, req == NET_PRU_PEERADDR);
    break;
  case NET_PRU_CONNECT2:
    error = 4;
    break;
  case NET_PRU_RCVOOB: {
    // The receive flags come as the address argument's value (2: peek).
    uint32_t rflags = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    if (!tp || (so->so_oobmark == 0 && !(so->so_state & SS_RCVATMARK)) || (so->so_options & SO_OOBINLINE) ||
        (tp->t_oobflags & TCPOOB_HADDATA))
      return NET_EINVAL;
    if (!(tp->t_oobflags & TCPOOB_HAVEDATA)) return kWouldBlock;
    if (!data || !data->m_data || data->m_size < 1) return NET_EINVAL;
    data->m_data[0] = tp->t_iobc;
    data->m_len = 1;
    if (!(rflags & kPeek)) tp->t_oobflags ^= (TCPOOB_HAVEDATA | TCPOOB_HADDATA);
    break;
  }
  case NET_PRU_SENDOOB: {
    if (!tp) {
      m_free_chain(data);
      return 13;
    }
    uint32_t n = 0;
    for (const mbuf *m = data; m; m = m->m_next) n += m->m_len;
    if (sockbuf_space(&so->so_snd) < n) {
      m_free_chain(data);
      return NET_ERR_NO_BUFFER;
    }
    // The urgent pointer follows the last byte sent urgently; the forced
    // send carries it even into a closed window.
    sockbuf_append(&so->so_snd, data);
    tp->snd_up = tp->snd_una + so->so_snd.sb_cc;
    tp->t_force = 1;
    // Queued, the data is sent: a segment IP did not take goes again with
    // the retransmission, as for request 9.
    tcp_output(tp);
    tp->t_force = 0;
    break;
  }
  case NET_PRU_SLOWTIMO:
    // The index of the timer that ran out comes as the address argument's
    // value.
    if (tp) tcp_timer_fire(tp, static_cast<int>(reinterpret_cast<uintptr_t>(address)));
    break;
  default:
    if (req == NET_PRU_CONTROL || req == NET_PRU_FASTTIMO) {
      m_free_chain(data);
      return NET_EINVAL;
    }
    net_fatal("tcp_usrreq");
  }
  return error;
}
