// TCP output: whether a segment goes now, and building it from the
// template and the send buffer.
#include <string.h>

#include "ipv4.h"
#include "tcp_internal.h"

namespace {

constexpr uint8_t kStateFlags[TCP_NSTATES] = {TH_RST | TH_ACK, 0, TH_SYN, TH_SYN | TH_ACK, TH_ACK, TH_ACK,
                                               TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_ACK, TH_ACK};

// Copies len bytes from offset off of the send buffer to dst.
void copy_out(const sockbuf &sb, uint32_t off, uint32_t len, uint8_t *dst) {
  for (const mbuf *r = sb.sb_mb; r && len; r = r->m_act)
    for (const mbuf *m = r; m && len; m = m->m_next) {
      if (off >= m->m_len) {
        off -= m->m_len;
        continue;
      }
      uint32_t n = m->m_len - off < len ? m->m_len - off : len;
      memcpy(dst, m->m_data + off, n);
      dst += n;
      len -= n;
      off = 0;
    }
  if (len) net_fatal("tcp_output, bad clone loop");
}

uint32_t pseudo_sum(uint32_t src, uint32_t dst, uint32_t len) {
  uint32_t sum = 0;
  const auto *s = reinterpret_cast<const uint16_t *>(&src);
  const auto *d = reinterpret_cast<const uint16_t *>(&dst);
  sum += s[0] + s[1] + d[0] + d[1];
  sum += net_htons(6);
  sum += net_htons(static_cast<uint16_t>(len));
  return sum;
}

}  // namespace

const uint8_t tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

// The checksum is taken over the pseudo-header and the flat segment; the
// data start moves back to the TCP header for IP output.
int tcp_ip_output(net_pkt *p, uint32_t src, uint32_t dst) {
  auto *th = reinterpret_cast<tcp_hdr *>(p->data);
  th->sum = 0;
  th->sum = static_cast<uint16_t>(~net_pkt_cksum(p, 0, pseudo_sum(src, dst, p->pkt_len)));
  p->fhost = dst;
  p->opts = nullptr;
  return ipv4_output(6, p);
}

uint16_t tcp_mss_for(tcp_conn *tp) {
  net_pcb *pcb = tp->t_inpcb;
  if (tp->t_flags & TF_USER_MSS) return tp->t_maxseg;
  if (pcb && pcb->iface && pcb->iface->mtu > pcb->iface->hdr_len + 40)
    return static_cast<uint16_t>(pcb->iface->mtu - pcb->iface->hdr_len - 40);
  return 1460;
}

void tcp_set_persist(tcp_conn *tp) {
  int shift = tp->t_rxtshift < TCP_MAXRXTSHIFT ? tp->t_rxtshift : TCP_MAXRXTSHIFT;
  // Probes go out at the back-off of the persist shift, at least a second
  // apart and at most 60 s.
  int t = 2 * tcp_backoff[shift > 5 ? 5 : shift];
  tp->t_timer[TCPT_PERSIST] = static_cast<int16_t>(t < 2 ? 2 : (t > 120 ? 120 : t));
  if (tp->t_rxtshift < TCP_MAXRXTSHIFT) tp->t_rxtshift++;
}

extern "C" int tcp_output(tcp_conn *tp) {
  if (!tp) return 24;
  sock_record *so = tcp_sock(tp);
  if (!so) return 24;
  bool idle = tp->snd_max == tp->snd_una;
  for (;;) {
    bool sendalot = false;
    int32_t off = static_cast<int32_t>(tp->snd_nxt - tp->snd_una);
    if (off < 0) {
      tp->snd_nxt = tp->snd_una;
      off = 0;
    }
    uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : (tp->snd_cwnd & ~3u);
    uint8_t flags = kStateFlags[tp->t_state];
    if (tp->t_force) {
      if (win == 0) {
        // A one-byte probe of a closed window; a FIN alone may go instead.
        if (static_cast<uint32_t>(off) < so->so_snd.sb_cc) flags &= static_cast<uint8_t>(~TH_FIN);
        win = 1;
      } else {
        tp->t_timer[TCPT_PERSIST] = 0;
        tp->t_rxtshift = 0;
      }
    }
    int32_t len = static_cast<int32_t>((so->so_snd.sb_cc < win ? so->so_snd.sb_cc : win)) - off;
    if ((flags & TH_SYN) && tp->t_inpcb->iface == nullptr) {
      uint32_t hop = 0;
      net_iface *ifp = ip_route_for(tp->t_inpcb->faddr, &hop);
      if (!ifp) return NET_EADDRNOTAVAIL;
      tp->t_inpcb->iface = ifp;
      tp->t_inpcb->mtu = ifp->mtu - ifp->hdr_len;
    }
    if ((flags & TH_SYN) && !(tp->t_flags & TF_USER_MSS)) {
      uint16_t mss = tcp_mss_for(tp);
      if (tp->t_state == TCPS_SYN_SENT || tp->t_maxseg > mss) tp->t_maxseg = mss;
    }
    if (len < 0) {
      len = 0;
      if (win == 0) {
        tp->t_timer[TCPT_REXMT] = 0;
        tp->t_rxt_countdown = 0;
        tp->snd_nxt = tp->snd_una;
      }
    }
    if (len > tp->t_maxseg) {
      len = tp->t_maxseg;
      sendalot = true;
    }
    if (SEQ_LT(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_una + so->so_snd.sb_cc)) flags &= static_cast<uint8_t>(~TH_FIN);
    uint32_t space = sockbuf_space(&so->so_rcv);
    bool send = false;
    if (len) {
      if (static_cast<uint32_t>(len) == tp->t_maxseg) send = true;
      else if ((idle || (tp->t_flags & TF_NODELAY)) && static_cast<uint32_t>(len + off) >= so->so_snd.sb_cc) send = true;
      else if (tp->t_force) send = true;
      else if (static_cast<uint32_t>(len) >= tp->max_sndwnd / 2 && tp->max_sndwnd > 0) send = true;
      else if (SEQ_LT(tp->snd_nxt, tp->snd_max)) send = true;
    }
    if (space > 0 && tp->t_state >= TCPS_ESTABLISHED) {
      int32_t adv = static_cast<int32_t>(space) - static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt);
      if (adv >= static_cast<int32_t>(2 * tp->t_maxseg)) send = true;
      if (so->so_rcv.sb_hiwat && 100 * adv / static_cast<int32_t>(so->so_rcv.sb_hiwat) >= 35) send = true;
    }
    if (tp->t_flags & TF_ACKNOW) send = true;
    if (flags & (TH_SYN | TH_RST)) send = true;
    if ((flags & TH_FIN) && (!(tp->t_flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una)) send = true;
    if (!send) {
      if (so->so_snd.sb_cc && !tp->t_timer[TCPT_REXMT] && !tp->t_timer[TCPT_PERSIST]) {
        tp->t_rxtshift = 0;
        tcp_set_persist(tp);
      }
      return 0;
    }
    uint8_t opt[4];
    uint32_t optlen = 0;
    if ((flags & TH_SYN) && !(tp->t_flags & TF_NOOPT)) {
      uint16_t mss = tcp_mss_for(tp);
      opt[0] = 2;
      opt[1] = 4;
      opt[2] = static_cast<uint8_t>(mss >> 8);
      opt[3] = static_cast<uint8_t>(mss);
      optlen = 4;
    }
    uint32_t hlen = 20 + optlen;
    net_pkt *p = net_pkt_alloc(net_max_link_hdr + 20 + hlen + static_cast<uint32_t>(len), 1);
    if (!p) {
      tcp_conn_quench(tp->t_inpcb);
      if (tp->t_force && len == 1 && tp->t_probes) tp->t_probes--;
      return NET_ERR_NO_BUFFER;
    }
    p->data = p->buf_start + net_max_link_hdr + 20;
    auto *ip = reinterpret_cast<ip_hdr *>(p->data - 20);
    memcpy(ip, tp->t_template->bytes, 40);
    auto *th = reinterpret_cast<tcp_hdr *>(p->data);
    memcpy(p->data + 20, opt, optlen);
    if (len) {
      copy_out(so->so_snd, static_cast<uint32_t>(off), static_cast<uint32_t>(len), p->data + hlen);
      if (SEQ_LT(tp->snd_nxt, tp->snd_max)) {
        tcp_mib_stats.tcpRetransSegs++;
        tcp_stats.sndrexmitpack++;
      }
      if (static_cast<uint32_t>(off + len) == so->so_snd.sb_cc) flags |= TH_PUSH;
    }
    if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) tp->snd_nxt--;
    th->seq = net_htonl((len || (flags & (TH_SYN | TH_FIN)) || tp->t_timer[TCPT_PERSIST]) ? tp->snd_nxt : tp->snd_max);
    th->ack = net_htonl(tp->rcv_nxt);
    th->off = static_cast<uint8_t>((hlen / 4) << 4);
    th->flags = flags;
    if (space < so->so_rcv.sb_hiwat / 4 && space < tp->t_maxseg) space = 0;
    if (space > 65535) space = 65535;
    if (static_cast<int32_t>(space) < static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt)) space = tp->rcv_adv - tp->rcv_nxt;
    th->win = net_htons(static_cast<uint16_t>(space));
    th->urp = 0;
    p->data_len = p->pkt_len = hlen + static_cast<uint32_t>(len);
    uint32_t rcv_nxt = tp->rcv_nxt;
    if (tp->t_force && tp->t_timer[TCPT_PERSIST]) {
      uint32_t end = tp->snd_nxt + static_cast<uint32_t>(len);
      if (SEQ_GT(end, tp->snd_max)) tp->snd_max = end;
    } else {
      uint32_t start = tp->snd_nxt;
      if (flags & TH_SYN) tp->snd_nxt++;
      if (flags & TH_FIN) {
        tp->snd_nxt++;
        tp->t_flags |= TF_SENTFIN;
      }
      tp->snd_nxt += static_cast<uint32_t>(len);
      if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
        tp->snd_max = tp->snd_nxt;
        if (tp->t_rtt == 0) {
          tp->t_rtt = tcp_now_ticks() | 1u;
          tp->t_rtseq = start;
        }
      }
      if (tp->t_timer[TCPT_REXMT] == 0 && tp->snd_nxt != tp->snd_una) {
        tp->t_timer[TCPT_REXMT] = static_cast<int16_t>((tp->t_rxtcur * kTcpSlowHz + kTicksPerSecond - 1) / kTicksPerSecond);
        if (tp->t_timer[TCPT_PERSIST]) {
          tp->t_timer[TCPT_PERSIST] = 0;
          tp->t_rxtshift = 0;
        }
      }
    }
    int rc = tcp_ip_output(p, ip->src, ip->dst);
    if (rc == 1) rc = 0;
    if (rc == NET_ERR_NO_BUFFER) {
      tcp_conn_quench(tp->t_inpcb);
      return rc;
    }
    if (rc && rc != NET_ERR_NO_BUFFER) {
      // Routing or link failures are retried by the retransmission timer.
      if (rc < 0 && tp->t_state < TCPS_ESTABLISHED) return rc;
    }
    tcp_mib_stats.tcpOutSegs++;
    if (space > 0 && SEQ_GT(rcv_nxt + space, tp->rcv_adv)) tp->rcv_adv = rcv_nxt + space;
    tp->last_ack_sent = rcv_nxt;
    tp->t_flags &= static_cast<uint16_t>(~(TF_ACKNOW | TF_DELACK | TF_SACK_SEND));
    tp->t_delack_count = 0;
    if (tp->snd_max - tp->snd_una > tp->snd_cwnd) break;
    if (!sendalot) break;
  }
  return 0;
}
