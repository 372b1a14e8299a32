// TCP output: whether a segment goes now, and building it from the
// template and the send buffer.
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
#include "tcp_internal.h"

namespace {

constexpr uint8_t kStateFlags[TCP_NSTATES] = {TH_RST | TH_ACK, 0, TH_SYN, TH_SYN | TH_ACK, TH_ACK, TH_ACK,
                                               TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_ACK, TH_ACK};

constexpr uint32_t kTcpHdr = 20;
constexpr uint32_t kOptRoom = 40;

// The options scratch: the option bytes of the segment being built
// (lock 4 held), padded to whole words before the segment takes them.
uint8_t g_tcp_opts[kOptRoom];
uint32_t g_tcp_optlen;

// The receive scale a SYN offers: the stack's default, raised until the
// receive buffer fits the largest window the scale can express.
void choose_rcv_scale(tcp_conn *tp, const sock_record *so) {
  while (tp->rcv_scale < kMaxWinShift && (65535u << tp->rcv_scale) < so->so_rcv.sb_hiwat) tp->rcv_scale++;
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

// One buffer for a segment with len bytes of data: room for the link and IP
// headers, the template's TCP header (over IPv4 behind the template's IP
// overlay, whose addresses the checksum takes) and the options of the
// scratch. The data start is the TCP header; the data follows the options.
net_pkt *seg_alloc(const tcp_conn *tp, bool v6, uint32_t len) {
  const uint32_t hlen = kTcpHdr + g_tcp_optlen;
  net_pkt *p = net_pkt_alloc(net_max_link_hdr + tcp_ip_room(v6) + hlen + len, 1);
  if (!p) return nullptr;
  p->data = p->buf_start + net_max_link_hdr + tcp_ip_room(v6);
  if (v6)
    memcpy(p->data, tp->t_template->bytes + 20, kTcpHdr);
  else
    memcpy(p->data - 20, tp->t_template->bytes, 20 + kTcpHdr);
  memcpy(p->data + kTcpHdr, g_tcp_opts, g_tcp_optlen);
  p->data_len = p->pkt_len = hlen;
  return p;
}

}  // namespace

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
  uint16_t mss = v6 ? 1440 : 1460;
  if (pcb && pcb->iface) {
    uint32_t mtu = v6 && pcb->iface->ip6_mtu ? pcb->iface->ip6_mtu + pcb->iface->hdr_len : pcb->iface->mtu;
    if (mtu > pcb->iface->hdr_len + headers) mss = static_cast<uint16_t>(mtu - pcb->iface->hdr_len - headers);
  }
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "mss=%d", static_cast<uint32_t>(mss));
  return mss;
}

void tcp_set_persist(tcp_conn *tp) {
  // Probes go out at the back-off of the persist shift, a second apart at
  // first and at most a minute.
  int t = 2 * tcp_backoff_of(static_cast<uint16_t>(tp->t_persist_shift));
  tp->t_timer[TCPT_PERSIST] = static_cast<int16_t>(t > 120 ? 120 : t);
  if (tp->t_persist_shift < TCP_MAXRXTSHIFT) tp->t_persist_shift++;
  tp->t_probes++;
  if (tp->t_rxtshift < TCP_MAXRXTSHIFT) tp->t_rxtshift++;
}

extern "C" uint32_t tcp_opts_build(tcp_conn *tp, uint8_t *o, uint8_t flags, sock_record *so) {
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
    n += tcp_sack_build(tp, o + n, kOptRoom - n);
  }
  return n;
}

// Copies length bytes from offset bytes into the send buffer's chain after
// the data the segment already holds; the bytes copied.
extern "C" uint32_t tcp_copy_part(net_pkt *previous, const mbuf *source, uint32_t offset, uint32_t length) {
  uint8_t *dst = previous->data + previous->data_len;
  uint32_t copied = 0;
  for (const mbuf *r = source; r && copied < length; r = r->m_act)
    for (const mbuf *m = r; m && copied < length; m = m->m_next) {
      if (offset >= m->m_len) {
        offset -= m->m_len;
        continue;
      }
      uint32_t n = m->m_len - offset < length - copied ? m->m_len - offset : length - copied;
      memcpy(dst + copied, m->m_data + offset, n);
      copied += n;
      offset = 0;
    }
  previous->data_len += copied;
  previous->pkt_len += copied;
  return copied;
}

// The segment for offset bytes into the send buffer: its TCP header (from
// the template) and room for the options assembled in the scratch, then the
// data. A length that would not fit the largest free buffer is cut (more
// to send, and no FIN on this one).
extern "C" net_pkt *tcp_seg_build(sock_record *so, uint32_t offset, uint32_t *length_io, uint8_t *flags_io,
                                  uint8_t *sendalot_io) {
  if (net_pkt_free_count() <= 2) return nullptr;
  tcp_conn *tp = tcp_conn_of(so->so_pcb);
  const bool v6 = so->so_family == 3;
  const uint32_t before = net_max_link_hdr + tcp_ip_room(v6) + kTcpHdr + g_tcp_optlen;
  const int32_t largest = net_pkt_largest_free();
  if (*length_io && largest > 0 && before + *length_io > static_cast<uint32_t>(largest)) {
    *length_io = static_cast<uint32_t>(largest) > before ? static_cast<uint32_t>(largest) - before : 0;
    *sendalot_io = 1;
    *flags_io = static_cast<uint8_t>(*flags_io & ~TH_FIN);
  }
  net_pkt *p = seg_alloc(tp, v6, *length_io);
  if (!p) return nullptr;
  if (*length_io && tcp_copy_part(p, so->so_snd.sb_mb, offset, *length_io) != *length_io)
    net_fatal("tcp_output, bad clone loop");
  return p;
}

namespace {

// Nothing sent now but data waiting: data in flight into an open window
// keeps its retransmission countdown (the acknowledgement that would start
// it again may never come); otherwise the persist timer probes.
void idle_timers(tcp_conn *tp, const sock_record *so) {
  if (!so->so_snd.sb_cc || tp->t_rxt_countdown || tp->t_timer[TCPT_PERSIST]) return;
  if (tp->snd_wnd && tp->snd_max != tp->snd_una && tp->t_state >= TCPS_ESTABLISHED) {
    tp->t_rxt_countdown = tp->t_rxtcur;
    return;
  }
  tp->t_rxtshift = 0;
  tp->t_persist_shift = 0;
  tcp_set_persist(tp);
}

// The window a segment advertises: silly-window avoidance, never less than
// already offered, and scaled once both sides agreed (never on a SYN).
uint32_t window_to_offer(const tcp_conn *tp, const sock_record *so, uint8_t flags, uint8_t *shift_out) {
  uint8_t shift = (flags & TH_SYN) || !tcp_wscale_on(tp, so) ? 0 : tp->rcv_scale;
  uint32_t space = sockbuf_space(&so->so_rcv);
  if (space < so->so_rcv.sb_hiwat / 4 && space < tp->t_maxseg) space = 0;
  if (space > (65535u << shift)) space = 65535u << shift;
  if (static_cast<int32_t>(space) < static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt)) space = tp->rcv_adv - tp->rcv_nxt;
  *shift_out = shift;
  return space;
}

// Whether a window update is due: the receive space grew by enough beyond
// what the peer was offered.
bool window_update_due(const tcp_conn *tp, const sock_record *so, int32_t len, int32_t off) {
  const uint32_t space = sockbuf_space(&so->so_rcv);
  if (space == 0 || tp->t_state < TCPS_ESTABLISHED) return false;
  if (off != 0 && so->so_snd.sb_cc <= static_cast<uint32_t>(off)) return false;
  const int32_t adv = static_cast<int32_t>(space) - static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt);
  const int32_t seg = tp->t_maxseg;
  if (len > 0 && adv > seg) return true;
  if (so->so_rcv.sb_cc == 0 && adv >= 2 * seg) return true;
  return so->so_rcv.sb_hiwat && 100 * static_cast<int64_t>(adv) / static_cast<int32_t>(so->so_rcv.sb_hiwat) >= 35;
}

// Whether data of len bytes at off goes now (the sender's silly-window
// avoidance and Nagle's rule).
bool data_due(const tcp_conn *tp, const sock_record *so, int32_t len, int32_t off, bool idle) {
  if (len <= 0 || so->so_snd.sb_cc <= static_cast<uint32_t>(off)) return false;
  if (len > tp->t_maxseg / 3) return true;
  if ((idle || (tp->t_flags & TF_NODELAY)) && static_cast<uint32_t>(len + off) >= so->so_snd.sb_cc) return true;
  if (tp->t_force) return true;
  if (tp->max_sndwnd > 0 && static_cast<uint32_t>(len) >= tp->max_sndwnd / 2) return true;
  return SEQ_LT(tp->snd_nxt, tp->snd_max);
}

int seg_output(tcp_conn *tp, net_pkt *p, bool v6) {
  const net_pcb *pcb = tp->t_inpcb;
  if (v6) return tcp6_ip_output(p, pcb->laddr6, pcb->faddr6, pcb->iface);
  const auto *ip = reinterpret_cast<const ip_hdr *>(p->data - 20);
  return tcp_ip_output(p, ip->src, ip->dst);
}

void count_segment(const tcp_conn *tp, uint32_t len, uint8_t flags, bool recovery) {
  if (len) {
    if (SEQ_LT(tp->snd_nxt, tp->snd_max)) {
      tcp_mib_stats.tcpRetransSegs++;
      tcp_stats.sndrexmitpack++;
      tcp_stats.sndrexmitbyte += len;
      if (recovery) tcp_stats.sack_rexmits++;
    } else {
      tcp_stats.sndpack++;
      tcp_stats.sndbyte += len;
    }
    if (tp->t_force && len == 1) tcp_stats.sndprobe++;
  } else if (tp->t_flags & TF_ACKNOW) {
    tcp_stats.sndacks++;
  } else if (flags & (TH_SYN | TH_FIN | TH_RST)) {
    tcp_stats.sndctrl++;
  } else {
    tcp_stats.sndwinup++;
  }
}

}  // namespace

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
    uint8_t sendalot = 0;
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
        tp->t_rxt_countdown = 0;
        tp->snd_nxt = tp->snd_una;
      }
    }
    // Options take room from the data so a full segment still fits the
    // path without fragmenting.
    g_tcp_optlen = 0;
    bool want_opts = (flags & TH_SYN) || (so->so_options & SO_ALWAYSOPT) || (tp->t_flags & TF_SACK_SEND);
    if (want_opts) g_tcp_optlen = tcp_opts_build(tp, g_tcp_opts, flags, so);
    uint32_t padded = (g_tcp_optlen + 3u) & ~3u;
    uint32_t room = (flags & TH_SYN) || padded >= tp->t_maxseg ? tp->t_maxseg : tp->t_maxseg - padded;
    if (len > static_cast<int32_t>(room)) {
      len = static_cast<int32_t>(room);
      sendalot = 1;
    }
    if (SEQ_LT(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_una + so->so_snd.sb_cc)) flags &= static_cast<uint8_t>(~TH_FIN);
    bool send = data_due(tp, so, len, off, idle) || window_update_due(tp, so, len, off);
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
    if (padded > kOptRoom) return NET_ERR_NO_BUFFER;
    memset(g_tcp_opts + g_tcp_optlen, 0, padded - g_tcp_optlen);
    g_tcp_optlen = padded;
    uint32_t ulen = static_cast<uint32_t>(len);
    net_pkt *p;
    net_enter_critical();
    p = tcp_seg_build(so, static_cast<uint32_t>(off), &ulen, &flags, &sendalot);
    net_exit_critical();
    if (!p) {
      tcp_conn_quench(tp->t_inpcb);
      if (tp->t_force && len == 1 && tp->t_probes) tp->t_probes--;
      if (recovery) tp->snd_nxt = nxt_at_call;
      // With nothing in flight no acknowledgement comes to call output
      // again: a timer tries once buffers may be back.
      idle_timers(tp, so);
      return NET_ERR_NO_BUFFER;
    }
    len = static_cast<int32_t>(ulen);
    count_segment(tp, ulen, flags, recovery);
    if (len && static_cast<uint32_t>(off + len) == so->so_snd.sb_cc) flags |= TH_PUSH;
    auto *th = reinterpret_cast<tcp_hdr *>(p->data);
    if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) tp->snd_nxt--;
    th->seq = net_htonl((len || (flags & (TH_SYN | TH_FIN)) || tp->t_timer[TCPT_PERSIST]) ? tp->snd_nxt : tp->snd_max);
    th->ack = net_htonl(tp->rcv_nxt);
    th->off = static_cast<uint8_t>(((kTcpHdr + g_tcp_optlen) / 4) << 4);
    uint8_t shift = 0;
    uint32_t space = window_to_offer(tp, so, flags, &shift);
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
          tcp_stats.segstimed++;
        }
      }
      if (tp->t_rxt_countdown == 0 && tp->snd_nxt != tp->snd_una) {
        tp->t_rxt_countdown = tp->t_rxtcur;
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
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, "expire time is set-..expire= %lu..CTICKS=%lu\n",
               static_cast<uint32_t>(tp->t_ot_expiry), tcp_now_ticks());
    }
    int rc = seg_output(tp, p, v6);
    if (rc == 1) rc = 0;
    // A segment IP did not take was not sent: its acknowledgement stays due
    // and its data, already counted in flight, goes again with the
    // retransmission countdown.
    if (rc != 0) {
      if (rc == NET_ERR_NO_BUFFER) tcp_conn_quench(tp->t_inpcb);
      if (recovery) tp->snd_nxt = nxt_at_call;
      return rc;
    }
    tcp_mib_stats.tcpOutSegs++;
    if (space > 0 && SEQ_GT(rcv_nxt + space, tp->rcv_adv)) tp->rcv_adv = rcv_nxt + space;
    tp->last_ack_sent = rcv_nxt;
    tp->t_rcv_segs = 0;
    tp->t_flags &= static_cast<uint16_t>(~(TF_ACKNOW | TF_DELACK | TF_SACK_SEND));
    tp->t_delack_count = tp->t_delack_time;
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

// The keep-alive probe carries one byte below the oldest unacknowledged:
// a peer that drops segments without data still answers it.
int tcp_keep_probe(tcp_conn *tp) {
  sock_record *so = tcp_sock(tp);
  if (!so || !tp->t_template) return 24;
  const bool v6 = so->so_family == 3;
  g_tcp_optlen = 0;
  net_pkt *p = seg_alloc(tp, v6, 1);
  if (!p) return NET_ERR_NO_BUFFER;
  auto *th = reinterpret_cast<tcp_hdr *>(p->data);
  th->seq = net_htonl(tp->snd_una - 1);
  th->ack = net_htonl(tp->rcv_nxt);
  th->off = static_cast<uint8_t>((kTcpHdr / 4) << 4);
  th->flags = TH_ACK;
  uint8_t shift = 0;
  uint32_t space = window_to_offer(tp, so, TH_ACK, &shift);
  th->win = net_htons(static_cast<uint16_t>(space >> shift));
  th->urp = 0;
  p->data[kTcpHdr] = 0;
  p->data_len = p->pkt_len = kTcpHdr + 1;
  int rc = seg_output(tp, p, v6);
  if (rc == 0 || rc == 1) tcp_mib_stats.tcpOutSegs++;
  return rc == 1 ? 0 : rc;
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
