// TCP output: whether a segment goes now, and building it from the
// template and the send buffer.
#include <string.h>

#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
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

// The headers go first: the IPv6 header, then the TCP one; the checksum
// covers the IPv6 pseudo-header. A packet without an interface is settled
// here (ip6_send would leave it to its caller), so every packet given to
// this is consumed.
int tcp6_ip_output(net_pkt *p, const uint8_t src[16], const uint8_t dst[16], net_iface *iface) {
  if (p->data - p->buf_start < 40) {
    net_pkt_free(p);
    return 23;
  }
  const uint32_t len = p->pkt_len;
  p->data -= 40;
  p->data_len += 40;
  p->pkt_len += 40;
  uint8_t *h = p->data;
  memset(h, 0, 8);
  h[0] = 0x60;
  h[4] = static_cast<uint8_t>(len >> 8);
  h[5] = static_cast<uint8_t>(len);
  h[6] = 6;
  h[7] = 64;
  memcpy(h + 8, src, 16);
  memcpy(h + 24, dst, 16);
  auto *th = reinterpret_cast<tcp_hdr *>(h + 40);
  th->sum = 0;
  th->sum = static_cast<uint16_t>(~net_pkt_cksum(p, 40, ip6_pseudo_sum(h, len, 6)));
  p->opts = nullptr;
  p->iface = iface;
  const bool link_local = dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80;
  if (!p->iface && (link_local || !ip6_route_out(p, dst))) {
    net_pkt_free(p);
    return 23;
  }
  const int rc = ip6_send(p, 0xfd);
  if (rc >= 0) return 0;
  if (rc == NET_ERR_FULL || rc == NET_ERR_NO_BUFFER) return 1;
  if (rc == NET_ERR_NO_MEMORY) return 18;
  return 23;
}

// The interface's MTU less the link, IP and TCP headers (60 for IPv6, over
// the interface's IPv6 MTU when it has one); without an interface 1440 for
// IPv6 and 1460 for IPv4.
uint16_t tcp_mss_for(tcp_conn *tp) {
  net_pcb *pcb = tp->t_inpcb;
  if (tp->t_flags & TF_USER_MSS) return tp->t_maxseg;
  bool v6 = pcb && pcb->so && pcb->so->so_family == 3;
  uint32_t headers = v6 ? 60 : 40;
  if (pcb && pcb->iface) {
    uint32_t mtu = v6 && pcb->iface->ip6_mtu ? pcb->iface->ip6_mtu + pcb->iface->hdr_len : pcb->iface->mtu;
    if (mtu > pcb->iface->hdr_len + headers) return static_cast<uint16_t>(mtu - pcb->iface->hdr_len - headers);
  }
  return v6 ? 1440 : 1460;
}

void tcp_set_persist(tcp_conn *tp) {
  int shift = tp->t_rxtshift < TCP_MAXRXTSHIFT ? tp->t_rxtshift : TCP_MAXRXTSHIFT;
  // Probes go out at the back-off of the persist shift, at least a second
  // apart and at most 60 s.
  int t = 2 * tcp_backoff[shift > 5 ? 5 : shift];
  tp->t_timer[TCPT_PERSIST] = static_cast<int16_t>(t < 2 ? 2 : (t > 120 ? 120 : t));
  if (tp->t_rxtshift < TCP_MAXRXTSHIFT) tp->t_rxtshift++;
}

namespace {

// The options of the segment being built, padded to whole words by the
// caller; 0 when none.
uint32_t opts_build(tcp_conn *tp, sock_record *so, uint8_t flags, uint8_t *o) {
  if (tp->t_flags & TF_NOOPT) return 0;
  uint32_t n = 0;
  if (flags & TH_SYN) {
    uint16_t mss = tcp_mss_for(tp);
    o[n++] = 2;
    o[n++] = 4;
    o[n++] = static_cast<uint8_t>(mss >> 8);
    o[n++] = static_cast<uint8_t>(mss);
    bool ack = (flags & TH_ACK) != 0;
    if ((!ack && (so->so_options & SO_SACK)) || (ack && tcp_sack_on(tp, so))) {
      o[n++] = 4;
      o[n++] = 2;
    }
    if ((so->so_options & SO_WSCALE) && (!ack || (tp->t_flags & TF_RCVD_SCALE))) {
      o[n++] = 3;
      o[n++] = 3;
      o[n++] = tp->rcv_scale;
      if (!ack) o[n++] = 1;
    }
  } else if (tcp_sack_on(tp, so) && (tp->t_flags & TF_SACK_SEND)) {
    n += tcp_sack_build(tp, o + n, 40 - n);
  }
  return n;
}

// The receive scale a SYN offers: the stack's default, raised until the
// receive buffer fits the largest window the scale can express.
void choose_rcv_scale(tcp_conn *tp, const sock_record *so) {
  while (tp->rcv_scale < kMaxWinShift && (65535u << tp->rcv_scale) < so->so_rcv.sb_hiwat) tp->rcv_scale++;
}

}  // namespace

// Nothing sent now but data waiting: data in flight into an open window
// keeps its retransmission timer (the acknowledgement that would arm it
// again may never come); otherwise the persist timer probes.
static void idle_timers(tcp_conn *tp, const sock_record *so) {
  if (!so->so_snd.sb_cc || tp->t_timer[TCPT_REXMT] || tp->t_timer[TCPT_PERSIST]) return;
  if (tp->snd_wnd && tp->snd_max != tp->snd_una && tp->t_state >= TCPS_ESTABLISHED) {
    tp->t_timer[TCPT_REXMT] = static_cast<int16_t>((tp->t_rxtcur * kTcpSlowHz + kTicksPerSecond - 1) / kTicksPerSecond);
    return;
  }
  tp->t_rxtshift = 0;
  tcp_set_persist(tp);
}

extern "C" int tcp_output(tcp_conn *tp) {
  if (!tp) return 24;
  sock_record *so = tcp_sock(tp);
  if (!so) return 24;
  const bool v6 = so->so_family == 3;
  bool idle = tp->snd_max == tp->snd_una;
  // A recovery sends the holes the receiver reported, one call at a time,
  // each hole once until the time-out lets it go again.
  bool recovery = false, on_hole = false;
  int hole = 0;
  uint32_t nxt_at_call = tp->snd_nxt;
  if (tcp_sack_on(tp, so) && (tp->t_flags & TF_SACK_RECOVER)) {
    recovery = true;
    tp->t_flags &= static_cast<uint16_t>(~TF_SACK_RECOVER);
  }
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
    int32_t len;
    if (!recovery) {
      len = static_cast<int32_t>((so->so_snd.sb_cc < win ? so->so_snd.sb_cc : win)) - off;
    } else {
      if (!on_hole) {
        for (;;) {
          if (hole >= TCP_SACK_BLOCKS || tp->hole_start[hole] == tp->hole_end[hole]) {
            tp->snd_nxt = nxt_at_call;
            idle_timers(tp, so);
            return 0;
          }
          uint32_t hs = tp->hole_start[hole];
          if (SEQ_LT(hs, tp->snd_una) || SEQ_GEQ(hs, tp->snd_una + so->so_snd.sb_cc)) {
            tcp_sack_hole_remove(tp, hole);
            continue;
          }
          if (tcp_sack_rexmit_has(tp, hs)) {
            hole++;
            continue;
          }
          break;
        }
        if (!tcp_sack_rexmit_add(tp, tp->hole_start[hole])) {
          tp->snd_nxt = nxt_at_call;
          return 31;
        }
        on_hole = true;
      }
      tp->snd_nxt = tp->hole_start[hole];
      off = static_cast<int32_t>(tp->snd_nxt - tp->snd_una);
      uint32_t hl = tp->hole_end[hole] - tp->hole_start[hole];
      len = static_cast<int32_t>(hl < win ? hl : win);
      if (static_cast<uint32_t>(off + len) > so->so_snd.sb_cc) len = static_cast<int32_t>(so->so_snd.sb_cc) - off;
      if (len <= 0) {
        tp->snd_nxt = nxt_at_call;
        idle_timers(tp, so);
        return 0;
      }
    }
    if ((flags & TH_SYN) && tp->t_inpcb->iface == nullptr && v6) {
      net_iface *ifp = ip6_route_out(nullptr, tp->t_inpcb->faddr6);
      if (!ifp) return NET_EADDRNOTAVAIL;
      tp->t_inpcb->iface = ifp;
      tp->t_inpcb->mtu = ifp->mtu - ifp->hdr_len;
    }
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
    if ((flags & TH_SYN) && !(flags & TH_ACK) && (so->so_options & SO_WSCALE)) choose_rcv_scale(tp, so);
    if (len < 0) {
      len = 0;
      if (win == 0) {
        tp->t_timer[TCPT_REXMT] = 0;
        tp->t_rxt_countdown = 0;
        tp->snd_nxt = tp->snd_una;
      }
    }
    // Options take room from the data so a full segment still fits the
    // path without fragmenting.
    uint8_t opt[40] = {};
    uint32_t optlen = 0;
    bool want_opts = (flags & TH_SYN) || (so->so_options & SO_ALWAYSOPT) || (tp->t_flags & TF_SACK_SEND);
    if (want_opts) optlen = opts_build(tp, so, flags, opt);
    uint32_t room = (flags & TH_SYN) || optlen >= tp->t_maxseg ? tp->t_maxseg : tp->t_maxseg - ((optlen + 3u) & ~3u);
    if (len > static_cast<int32_t>(room)) {
      len = static_cast<int32_t>(room);
      sendalot = true;
    }
    if (SEQ_LT(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_una + so->so_snd.sb_cc)) flags &= static_cast<uint8_t>(~TH_FIN);
    uint32_t space = sockbuf_space(&so->so_rcv);
    bool send = false;
    if (len) {
      if (static_cast<uint32_t>(len) >= room) send = true;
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
    if (SEQ_GT(tp->snd_up, tp->snd_una)) send = true;
    if ((flags & TH_FIN) && (!(tp->t_flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una)) send = true;
    if (!send) {
      idle_timers(tp, so);
      if (recovery) tp->snd_nxt = nxt_at_call;
      return 0;
    }
    if (tp->sack_prev_count && tcp_sack_on(tp, so) &&
        SEQ_GEQ(tp->rcv_nxt, tp->sack_prev_end[tp->sack_prev_count - 1]))
      tp->sack_arrivals = 0;
    optlen = (optlen + 3u) & ~3u;
    uint32_t hlen = 20 + optlen;
    const uint32_t iproom = tcp_ip_room(v6);
    net_pkt *p = net_pkt_alloc(net_max_link_hdr + iproom + hlen + static_cast<uint32_t>(len), 1);
    if (!p) {
      tcp_conn_quench(tp->t_inpcb);
      if (tp->t_force && len == 1 && tp->t_probes) tp->t_probes--;
      if (recovery) tp->snd_nxt = nxt_at_call;
      return NET_ERR_NO_BUFFER;
    }
    p->data = p->buf_start + net_max_link_hdr + iproom;
    auto *ip = reinterpret_cast<ip_hdr *>(p->data - 20);
    if (v6)
      memcpy(p->data, tp->t_template->bytes + 20, 20);
    else
      memcpy(ip, tp->t_template->bytes, 40);
    auto *th = reinterpret_cast<tcp_hdr *>(p->data);
    memcpy(p->data + 20, opt, optlen);
    if (len) {
      copy_out(so->so_snd, static_cast<uint32_t>(off), static_cast<uint32_t>(len), p->data + hlen);
      if (SEQ_LT(tp->snd_nxt, tp->snd_max)) {
        tcp_mib_stats.tcpRetransSegs++;
        tcp_stats.sndrexmitpack++;
        if (recovery) tcp_stats.sack_rexmits++;
      }
      if (static_cast<uint32_t>(off + len) == so->so_snd.sb_cc) flags |= TH_PUSH;
    }
    if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) tp->snd_nxt--;
    th->seq = net_htonl((len || (flags & (TH_SYN | TH_FIN)) || tp->t_timer[TCPT_PERSIST]) ? tp->snd_nxt : tp->snd_max);
    th->ack = net_htonl(tp->rcv_nxt);
    th->off = static_cast<uint8_t>((hlen / 4) << 4);
    // The window: silly-window avoidance, never less than already offered,
    // and scaled once both sides agreed (never on a SYN).
    uint8_t shift = (flags & TH_SYN) || !tcp_wscale_on(tp, so) ? 0 : tp->rcv_scale;
    if (space < so->so_rcv.sb_hiwat / 4 && space < tp->t_maxseg) space = 0;
    if (space > (65535u << shift)) space = 65535u << shift;
    if (static_cast<int32_t>(space) < static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt)) space = tp->rcv_adv - tp->rcv_nxt;
    th->win = net_htons(static_cast<uint16_t>(space >> shift));
    th->urp = 0;
    if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
      uint32_t urp = tp->snd_up - tp->snd_nxt;
      th->urp = net_htons(static_cast<uint16_t>(urp > 65535 ? 65535 : urp));
      flags |= TH_URG;
    } else {
      tp->snd_up = tp->snd_una;
    }
    th->flags = flags;
    p->data_len = p->pkt_len = hlen + static_cast<uint32_t>(len);
    uint32_t rcv_nxt = tp->rcv_nxt;
    const uint32_t seg_start = tp->snd_nxt, seg_max_before = tp->snd_max;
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
    // The overall transmit time-out runs from a new segment's send while
    // data is in flight (retransmissions do not move it).
    if (tp->t_ot && tp->t_state > TCPS_SYN_RECEIVED && !SEQ_LT(seg_start, seg_max_before) &&
        tp->snd_max != tp->snd_una && tp->t_ot_arm) {
      tp->t_ot_expiry = tcp_ot_expiry(tp);
      tp->t_ot_arm = 0;
    }
    int rc = v6 ? tcp6_ip_output(p, tp->t_inpcb->laddr6, tp->t_inpcb->faddr6, tp->t_inpcb->iface)
                : tcp_ip_output(p, ip->src, ip->dst);
    if (rc == 1) rc = 0;
    // Over IPv6 a connection that is not up yet learns that its segment
    // went nowhere, as over IPv4.
    if (v6 && rc && tp->t_state < TCPS_ESTABLISHED) return rc;
    if (rc == NET_ERR_NO_BUFFER) {
      tcp_conn_quench(tp->t_inpcb);
      if (recovery) tp->snd_nxt = nxt_at_call;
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
    if (recovery) {
      tp->hole_start[hole] = tp->snd_nxt;
      if (SEQ_GEQ(tp->snd_nxt, tp->hole_end[hole])) {
        // The hole is sent: the send point goes back to where new data goes.
        tcp_sack_hole_remove(tp, hole);
        on_hole = false;
        tp->snd_nxt = nxt_at_call;
        break;
      }
    }
    if (tp->snd_max - tp->snd_una > tp->snd_cwnd) break;
    if (!sendalot) break;
  }
  if (recovery) tp->snd_nxt = nxt_at_call;
  return 0;
}

namespace {

constexpr int kSendPktWaits = 10;

bool can_send(const sock_record *so) {
  return so->so_pcb && tcp_conn_of(so->so_pcb) && (so->so_state & SS_ISCONNECTED) &&
         !(so->so_state & SS_CANTSENDMORE);
}

// One wait of the packet send: the lock goes for a moment so the stack's
// tasks can take acknowledgements and free buffers.
void send_pkt_wait() {
  net_unlock(NET_LOCK_SOCK);
  net_sleep_ms(1);
  net_lock(NET_LOCK_SOCK, -1);
}

}  // namespace

// Each buffer of the chain becomes a descriptor of the send buffer that
// shares it, so the data is not copied on its way in.
extern "C" int tcp_send_pkt(sock_record *so, net_pkt *packet) {
  if (!so || !packet) return -23;
  net_lock(NET_LOCK_SOCK, -1);
  int rc = 0;
  uint32_t n = 0;
  for (const net_pkt *b = packet; b; b = b->next) n += b->data_len;
  mbuf *head = nullptr, **tail = &head;
  if (!can_send(so)) {
    rc = -23;
    goto out;
  }
  for (int w = 0; sockbuf_space(&so->so_snd) < n; w++) {
    if (w == kSendPktWaits) {
      rc = -22;
      goto out;
    }
    send_pkt_wait();
    if (!can_send(so)) {
      rc = -23;
      goto out;
    }
  }
  for (net_pkt *b = packet; b; b = b->next) {
    mbuf *m = m_getnbuf(NET_MT_HEADER, 0);
    for (int w = 0; !m && w < kSendPktWaits; w++) {
      send_pkt_wait();
      if (!can_send(so)) {
        rc = -23;
        break;
      }
      m = m_getnbuf(NET_MT_HEADER, 0);
    }
    if (!m) {
      if (!rc) rc = -21;
      m_free_chain(head);  // the descriptors only: none holds a buffer yet
      head = nullptr;
      goto out;
    }
    m->m_base = b->buf_start;
    m->m_size = b->buf_len;
    m->m_data = b->data;
    m->m_len = b->data_len;
    *tail = m;
    tail = &m->m_next;
  }
  {
    // Every buffer is now held by its own descriptor.
    mbuf *m = head;
    for (net_pkt *b = packet; b;) {
      net_pkt *next = b->next;
      b->next = nullptr;
      m->pkt = b;
      m = m->m_next;
      b = next;
    }
  }
  sockbuf_append(&so->so_snd, head);
  tcp_output(tcp_conn_of(so->so_pcb));
out:
  net_unlock(NET_LOCK_SOCK);
  return rc;
}
