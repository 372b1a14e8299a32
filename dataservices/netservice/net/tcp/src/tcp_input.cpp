// TCP input: the checks of a received segment, the RFC 793 state machine,
// the out-of-order queue and the acknowledgement and window bookkeeping.
#include <string.h>

#include "inet_cksum.h"
#include "ipv4.h"
#include "ipv6.h"
#include "ssl_transport.h"
#include "tcp_internal.h"

namespace {

// A TLS socket's bytes go through its record transport, which appends only
// the plain data.
void tcp_deliver_data(sock_record *so, mbuf *m) {
  if (so->so_ssl)
    ssl_tcp_input(so, m, 0);
  else
    sockbuf_append(&so->so_rcv, m);
}

constexpr uint32_t kReassMax = 50;  // segments held out of order
constexpr int32_t kOobSignal = 17;   // the socket's error while urgent data waits

struct seg {
  uint32_t seq, ack, len;
  uint32_t win;
  uint16_t urp;
  uint8_t flags;
  uint32_t src, dst;
  bool v6;
  uint8_t src6[16], dst6[16];
  net_iface *in;  // the arrival interface (IPv6 answers leave through it)
  tcp_hdr th;
  mbuf *m;  // the data, or null
};

// Broadcast over IPv4 and multicast over IPv6 never open a connection
// nor get a reset.
bool to_group(const seg &s) { return s.v6 ? s.dst6[0] == 0xFF : s.dst == 0xFFFFFFFFu; }

tcp_reass *queue_head(tcp_conn *tp) { return reinterpret_cast<tcp_reass *>(tp); }

uint32_t reass_count(tcp_conn *tp) {
  uint32_t n = 0;
  for (tcp_reass *q = tp->seg_next; q != queue_head(tp); q = q->next) n++;
  return n;
}

void trim_front(mbuf *m, uint32_t n) {
  while (m && n) {
    uint32_t k = m->m_len < n ? m->m_len : n;
    m->m_data += k;
    m->m_len -= k;
    n -= k;
    m = m->m_next;
  }
}

void trim_back(mbuf *m, uint32_t keep) {
  for (; m; m = m->m_next) {
    if (m->m_len > keep) m->m_len = keep;
    keep -= m->m_len;
  }
}

// Moves the in-order front of the queue to the receive buffer; the FIN of
// the last moved segment, if any, is returned.
uint8_t reass_deliver(tcp_conn *tp, sock_record *so) {
  uint8_t fin = 0;
  for (tcp_reass *q = tp->seg_next; q != queue_head(tp) && q->seq == tp->rcv_nxt; q = tp->seg_next) {
    tp->rcv_nxt += q->len;
    fin = q->fin;
    net_dlist_remove(q);
    if (so->so_state & SS_CANTRCVMORE)
      m_free_chain(q->m);
    else if (q->m)
      tcp_deliver_data(so, q->m);
    net_free(q);
    if (fin) break;
  }
  if (tp->seg_next == queue_head(tp)) tp->t_timer[5] = 0;
  return fin;
}

// Queues an out-of-order segment, trimming what neighbours already hold.
void reass_insert(tcp_conn *tp, seg &s) {
  tcp_reass *after = queue_head(tp);
  for (tcp_reass *q = tp->seg_next; q != queue_head(tp) && SEQ_LT(q->seq, s.seq); q = q->next) after = q;
  if (after != queue_head(tp)) {
    int32_t overlap = static_cast<int32_t>(after->seq + after->len - s.seq);
    if (overlap > 0) {
      if (static_cast<uint32_t>(overlap) >= s.len) {
        m_free_chain(s.m);
        s.m = nullptr;
        return;
      }
      trim_front(s.m, static_cast<uint32_t>(overlap));
      s.seq += static_cast<uint32_t>(overlap);
      s.len -= static_cast<uint32_t>(overlap);
    }
  }
  tcp_reass *q = after->next;
  while (q != queue_head(tp)) {
    int32_t overlap = static_cast<int32_t>(s.seq + s.len - q->seq);
    if (overlap <= 0) break;
    if (static_cast<uint32_t>(overlap) < q->len) {
      trim_front(q->m, static_cast<uint32_t>(overlap));
      q->seq += static_cast<uint32_t>(overlap);
      q->len -= static_cast<uint32_t>(overlap);
      break;
    }
    tcp_reass *next = q->next;
    net_dlist_remove(q);
    m_free_chain(q->m);
    net_free(q);
    q = next;
  }
  // A full queue (or no memory) drops the segment: the peer sends it again.
  tcp_reass *e = reass_count(tp) < kReassMax ? static_cast<tcp_reass *>(net_zalloc(sizeof(tcp_reass))) : nullptr;
  if (!e) {
    m_free_chain(s.m);
    s.m = nullptr;
    return;
  }
  e->seq = s.seq;
  e->len = s.len;
  e->fin = static_cast<uint8_t>(s.flags & TH_FIN);
  e->m = s.m;
  s.m = nullptr;
  net_dlist_insert(e, after);
  tp->t_timer[5] = 40;
  if (s.len && tcp_sack_on(tp, tcp_sock(tp))) {
    tcp_sack_note_arrival(tp, s.seq);
    tcp_sack_note_rcv(tp, s.seq);
  }
}

void drop_with_reset(tcp_conn *tp, const seg &s) {
  if ((s.flags & TH_RST) || to_group(s)) return;
  const uint32_t ack = (s.flags & TH_ACK) ? 0 : s.seq + s.len + ((s.flags & TH_SYN) ? 1 : 0);
  const uint32_t seq = (s.flags & TH_ACK) ? s.ack : 0;
  const uint8_t flags = (s.flags & TH_ACK) ? TH_RST : TH_RST | TH_ACK;
  if (s.v6)
    tcp6_send_ctl(&s.th, ack, seq, flags, s.src6, s.dst6, s.in);
  else
    tcp_send_ctl(nullptr, &s.th, ack, seq, flags, s.src, s.dst, nullptr);
  (void)tp;
}

void established(tcp_conn *tp, sock_record *so) {
  tp->t_state = TCPS_ESTABLISHED;
  tcp_mib_stats.tcpCurrEstab++;
  tp->t_counted = 1;
  sock_set_connected(so);
}

void parse_options(tcp_conn *tp, sock_record *so, const uint8_t *o, uint32_t n, uint8_t flags, uint32_t ack) {
  while (n > 0) {
    uint8_t kind = o[0];
    if (kind == 0) break;
    uint32_t olen = 1;
    if (kind != 1) {
      if (n < 2 || o[1] < 2 || o[1] > n) break;
      olen = o[1];
    }
    if (kind == 2 && olen == 4 && (flags & TH_SYN)) {
      uint16_t mss = static_cast<uint16_t>(o[2] << 8 | o[3]);
      uint16_t mine = tcp_mss_for(tp);
      tp->t_maxseg = mss < mine ? mss : mine;
      if (tp->t_maxseg < 64) tp->t_maxseg = 64;
    } else if (kind == 3 && olen == 3 && (flags & TH_SYN)) {
      tp->snd_scale = o[2] < kMaxWinShift ? o[2] : kMaxWinShift;
      tp->t_flags |= TF_RCVD_SCALE;
    } else if (kind == 4 && olen == 2 && (flags & TH_SYN) && (so->so_options & SO_SACK)) {
      tp->t_flags |= TF_SACK_PERMIT;
    } else if (kind == 5 && (flags & TH_ACK) && tcp_sack_on(tp, so)) {
      tcp_sack_parse(tp, o + 2, olen - 2, ack);
    }
    o += olen;
    n -= olen;
  }
}

void free_seg(seg &s) {
  m_free_chain(s.m);
  s.m = nullptr;
}

void rtt_from_ack(tcp_conn *tp, uint32_t ack) {
  if (tp->t_rtt && SEQ_GT(ack, tp->t_rtseq)) {
    tcp_rtt_update(tp);
    tp->t_rtt = 0;
  }
}

void ack_new_data(tcp_conn *tp, sock_record *so, uint32_t ack) {
  uint32_t acked = ack - tp->snd_una;
  rtt_from_ack(tp, ack);
  if (ack == tp->snd_max) {
    tp->t_rxt_countdown = 0;
  } else if (!tp->t_timer[TCPT_PERSIST]) {
    tp->t_rxt_countdown = tp->t_rxtcur;
  }
  uint32_t cw = tp->snd_cwnd, incr = tp->t_maxseg;
  if (cw > tp->snd_ssthresh) {
    incr = incr * incr / cw;
    if (incr < 16) incr = 16;
  }
  tp->snd_cwnd = cw + incr > 65535 ? 65535 : cw + incr;
  if (acked > so->so_snd.sb_cc) {
    tp->snd_wnd -= so->so_snd.sb_cc;
    sockbuf_drop(&so->so_snd, so->so_snd.sb_cc);
  } else {
    sockbuf_drop(&so->so_snd, acked);
    tp->snd_wnd -= acked;
  }
  sockbuf_wakeup(so, &so->so_snd);
  if (so->so_event) net_set_event(so->so_event, 1);
  tp->snd_una = ack;
  if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
  tp->t_rxtshift = 0;
}

uint16_t idle_limit(tcp_conn *tp) {
  if (tp->keep_cnt && tp->keep_intvl) return static_cast<uint16_t>(tp->keep_cnt * tp->keep_intvl);
  if (tp->keep_cnt) return static_cast<uint16_t>(tp->keep_cnt * 150);
  if (tp->keep_intvl) return static_cast<uint16_t>(tp->keep_intvl * 8);
  return static_cast<uint16_t>(kKeepCnt * kKeepIntvl);
}

void enter_time_wait(tcp_conn *tp, sock_record *so) {
  tp->t_state = TCPS_TIME_WAIT;
  for (auto &t : tp->t_timer) t = 0;
  tp->t_timer[TCPT_2MSL] = 2 * kTcpMsl;
  sock_set_disconnected(so);
}

// Takes the urgent byte, off bytes into the segment's data, out of the
// stream into the connection's out-of-band byte.
void pull_out_of_band(tcp_conn *tp, mbuf *m, uint32_t off) {
  for (; m; m = m->m_next) {
    if (off >= m->m_len) {
      off -= m->m_len;
      continue;
    }
    tp->t_iobc = m->m_data[off];
    tp->t_oobflags |= TCPOOB_HAVEDATA;
    memmove(m->m_data + off, m->m_data + off + 1, m->m_len - off - 1);
    m->m_len--;
    return;
  }
}

// An urgent pointer: a new mark for the socket, and the urgent byte taken
// out of the stream unless the socket reads it inline.
void urgent(tcp_conn *tp, sock_record *so, seg &s) {
  if (!(s.flags & TH_URG) || s.urp == 0) {
    if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) tp->rcv_up = tp->rcv_nxt;
    return;
  }
  if (so->so_rcv.sb_cc + s.urp > kUrgentLimit) {
    s.flags &= static_cast<uint8_t>(~TH_URG);
    tcp_stats.urgent_ignored++;
    if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) tp->rcv_up = tp->rcv_nxt;
    return;
  }
  if (SEQ_GT(s.seq + s.urp, tp->rcv_up)) {
    tp->rcv_up = s.seq + s.urp;
    so->so_oobmark = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
    if (so->so_oobmark == 0) so->so_state |= SS_RCVATMARK;
    so->so_error = kOobSignal;
    sockbuf_wakeup(so, &so->so_rcv);
    if (so->so_event) net_set_event(so->so_event, 1);
    tp->t_oobflags &= static_cast<uint8_t>(~(TCPOOB_HAVEDATA | TCPOOB_HADDATA));
  }
  // The byte is taken from a segment at the next expected sequence only:
  // a queued segment keeps its length for the reassembly.
  if (s.urp <= s.len && !(so->so_options & SO_OOBINLINE) && s.seq == tp->rcv_nxt &&
      tp->seg_next == queue_head(tp))
    pull_out_of_band(tp, s.m, s.urp - 1u);
}

// Data in flight always has a timer that brings it back: an output that
// sent nothing (a recovery whose holes all went already) must not leave
// the connection waiting for an acknowledgement that cannot come.
void keep_rexmt_running(tcp_conn *tp) {
  if (tp->snd_max != tp->snd_una && !tp->t_rxt_countdown && !tp->t_timer[TCPT_PERSIST] &&
      tp->t_state >= TCPS_ESTABLISHED)
    tp->t_rxt_countdown = tp->t_rxtcur;
}

// reuse_iss: non-zero when a SYN reopens a connection left in TIME-WAIT,
// the initial send sequence the new connection takes.
void segment(seg &s, net_iface *in, const uint8_t *opts, uint32_t optlen, uint32_t reuse_iss = 0);

}  // namespace

// Each buffered descriptor's packet goes to the callback with the data it
// holds; a callback that refuses one keeps it and the rest buffered.
void tcp_deliver_upcall(sock_record *so) {
  static sock_record *delivering;
  if (!so->so_callback || !so->so_rcv.sb_cc || delivering == so) return;
  sock_record *outer = delivering;
  delivering = so;
  sockbuf &sb = so->so_rcv;
  while (sb.sb_mb && so->so_callback) {
    mbuf *m = sb.sb_mb;
    if (m->m_len == 0 || !m->pkt) {
      mbuf *next = m->m_next ? m->m_next : m->m_act;
      if (m->m_next) m->m_next->m_act = m->m_act;
      m->m_next = nullptr;
      sb.sb_cc -= m->m_len;
      m_free(m);
      sb.sb_mb = next;
      continue;
    }
    net_pkt *p = m->pkt;
    p->data = m->m_data;
    p->data_len = p->pkt_len = m->m_len;
    p->next = nullptr;
    if (so->so_callback(so, p, 0) != 0) break;
    so->so_state |= SS_CB_DATA;  // select reports the arrival once
    mbuf *next = m->m_next ? m->m_next : m->m_act;
    if (m->m_next) m->m_next->m_act = m->m_act;
    m->m_next = nullptr;
    sb.sb_cc -= m->m_len;
    m->pkt = nullptr;  // the callback's now
    m_free(m);
    sb.sb_mb = next;
  }
  delivering = outer;
}

void tcp_reass_flush(tcp_conn *tp) {
  while (tp->seg_next != queue_head(tp)) {
    tcp_reass *q = tp->seg_next;
    net_dlist_remove(q);
    m_free_chain(q->m);
    net_free(q);
  }
  // What was reported of the queue goes with it: stale arrivals would fill
  // the list and keep later segments from ever being reported.
  tp->sack_count = tp->sack_prev_count = tp->sack_arrivals = 0;
}

namespace {

// The segment's checks once its addresses are known: the data offset, the
// checksum over the pseudo-header (its bytes given) and the whole segment,
// then the data into a descriptor and the state machine. The segment starts
// at start within the packet; the packet is freed in every case.
int segment_in(net_pkt *p, seg &s, uint32_t start, uint32_t tcp_len, const uint8_t *pseudo, uint32_t pseudo_len) {
  if (net_pkt_read(p, static_cast<int32_t>(start), &s.th, 20) != 20) {
    tcp_mib_stats.tcpInErrs++;
    net_pkt_free(p);
    return -32;
  }
  uint32_t off = (s.th.off >> 4) * 4u;
  if (off < 20 || off > tcp_len) {
    tcp_mib_stats.tcpInErrs++;
    net_pkt_free(p);
    return -32;
  }
  // The checksum over the pseudo-header and the whole segment.
  {
    uint16_t sum = inet_cksum_add(0, pseudo, pseudo_len);
    uint8_t buf[256];  // of even size: only the last piece may end in half a word
    uint32_t pos = 0;
    while (pos < tcp_len) {
      uint32_t n = tcp_len - pos < sizeof buf ? tcp_len - pos : sizeof buf;
      net_pkt_read(p, static_cast<int32_t>(start + pos), buf, static_cast<int32_t>(n));
      sum = inet_cksum_add(sum, buf, n);
      pos += n;
    }
    if (sum != 0xFFFFu) {
      tcp_mib_stats.tcpInErrs++;
      net_pkt_free(p);
      return -32;
    }
  }
  uint8_t opts[40];
  uint32_t optlen = off - 20;
  if (optlen) net_pkt_read(p, static_cast<int32_t>(start + 20), opts, static_cast<int32_t>(optlen));
  s.len = tcp_len - off;
  if (s.len) {
    s.m = m_getnbuf(NET_MT_DATA, s.len);
    if (!s.m) {
      net_pkt_free(p);
      return -22;
    }
    net_pkt_read(p, static_cast<int32_t>(start + off), s.m->m_data, static_cast<int32_t>(s.len));
    s.m->m_len = s.len;
  }
  net_iface *in = p->iface;
  s.in = in;
  net_pkt_free(p);
  s.seq = net_htonl(s.th.seq);
  s.ack = net_htonl(s.th.ack);
  s.win = net_htons(s.th.win);
  s.urp = net_htons(s.th.urp);
  s.flags = s.th.flags;
  net_lock(NET_LOCK_SOCK, -1);
  segment(s, in, opts, optlen);
  net_unlock(NET_LOCK_SOCK);
  return 0;
}

}  // namespace

// The IPv4 entry: header and checksum checks, then the data into
// descriptors and the state machine. Lock 4 is taken here for "netmain".
extern "C" int tcp_rcv(net_pkt *p) {
  const auto *ip = reinterpret_cast<const ip_hdr *>(p->data);
  uint32_t ihl = (ip->ver_ihl & 0x0Fu) * 4u;
  uint32_t total = net_htons(ip->total_len);
  tcp_mib_stats.tcpInSegs++;
  if (total > p->pkt_len || total < ihl + 20) {
    tcp_mib_stats.tcpInErrs++;
    net_pkt_free(p);
    return -32;
  }
  seg s{};
  s.src = ip->src;
  s.dst = ip->dst;
  uint32_t tcp_len = total - ihl;
  uint8_t pseudo[12];
  memcpy(pseudo, &s.src, 4);
  memcpy(pseudo + 4, &s.dst, 4);
  pseudo[8] = 0;
  pseudo[9] = 6;
  pseudo[10] = static_cast<uint8_t>(tcp_len >> 8);
  pseudo[11] = static_cast<uint8_t>(tcp_len);
  return segment_in(p, s, ihl, tcp_len, pseudo, sizeof pseudo);
}

// The IPv6 entry: the packet starts at the TCP header (trimmed to the
// payload), its IPv6 header comes as a copy.
extern "C" int tcp6_rcv(net_pkt *p, const uint8_t *ip6) {
  tcp_mib_stats.tcpInSegs++;
  if (!ip6 || p->pkt_len < 20 || p->pkt_len > 0xFFFFu) {
    tcp_mib_stats.tcpInErrs++;
    net_pkt_free(p);
    return -32;
  }
  seg s{};
  s.v6 = true;
  memcpy(s.src6, ip6 + 8, 16);
  memcpy(s.dst6, ip6 + 24, 16);
  const uint32_t tcp_len = p->pkt_len;
  uint8_t pseudo[40] = {};
  memcpy(pseudo, s.src6, 16);
  memcpy(pseudo + 16, s.dst6, 16);
  pseudo[34] = static_cast<uint8_t>(tcp_len >> 8);
  pseudo[35] = static_cast<uint8_t>(tcp_len);
  pseudo[39] = 6;
  return segment_in(p, s, 0, tcp_len, pseudo, sizeof pseudo);
}

extern "C" void tcp_input(net_pkt *packet) { tcp_rcv(packet); }

namespace {

// The state machine for one segment, under lock 4.
void segment(seg &s, net_iface *in, const uint8_t *opts, uint32_t optlen, uint32_t reuse_iss) {
  net_pcb *pcb = s.v6 ? net_pcb6_lookup(&tcb, s.src6, s.th.sport, s.dst6, s.th.dport, 1)
                      : net_pcb_lookup(&tcb, s.src, s.th.sport, s.dst, s.th.dport, 1);
  tcp_conn *tp = tcp_conn_of(pcb);
  sock_record *so = pcb ? pcb->so : nullptr;
  sock_record *spawned = nullptr;
  bool need_output = false;
  bool wholly_old = false;
  if (!tp || !so || tp->t_state == TCPS_CLOSED) goto dropwithreset;
  if (tp->t_state == TCPS_LISTEN) {
    if (s.flags & TH_RST) goto drop;
    if (s.flags & TH_ACK) goto dropwithreset;
    if (!(s.flags & TH_SYN) || to_group(s)) goto drop;
    sock_record *nso = sock_new_conn(so);
    if (!nso || !nso->so_pcb) goto drop;
    spawned = nso;
    so = nso;
    pcb = nso->so_pcb;
    tp = tcp_conn_of(pcb);
    pcb->iface = in;
    pcb->laddr = s.dst;
    pcb->lport = s.th.dport;
    if (in && in->mtu > in->hdr_len) pcb->mtu = in->mtu - in->hdr_len;
    pcb->faddr = s.src;
    pcb->fport = s.th.sport;
    if (s.v6) {
      memcpy(pcb->laddr6, s.dst6, 16);
      memcpy(pcb->faddr6, s.src6, 16);
    }
    if (!tcp_template_new(tp)) goto drop;
    parse_options(tp, so, opts, optlen, s.flags, s.ack);
    tp->iss = reuse_iss;
    if (!reuse_iss && !tcp_iss_new(&tp->iss)) goto drop;
    tp->irs = s.seq;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    tp->rcv_nxt = tp->rcv_adv = tp->rcv_up = s.seq + 1;
    tp->snd_wnd = s.win;
    tp->snd_wl1 = s.seq;
    tp->snd_wl2 = s.ack;
    tp->t_flags |= TF_ACKNOW;
    tp->t_state = TCPS_SYN_RECEIVED;
    tp->t_timer[TCPT_KEEP] = kKeepInit;
    tcp_mib_stats.tcpPassiveOpens++;
    free_seg(s);  // data on a SYN waits for the peer's retransmission
    tcp_output(tp);
    return;
  }
  tp->t_idle = 0;
  tp->t_timer[TCPT_KEEP] = static_cast<int16_t>(tp->keep_idle ? tp->keep_idle : kKeepIdle);
  tp->t_probes = 0;
  // A segment from the peer pushes the overall transmit time-out back.
  if (tp->t_state > TCPS_SYN_RECEIVED && tp->t_ot && tp->t_ot_expiry &&
      (s.flags & (TH_SYN | TH_ACK)) != (TH_SYN | TH_ACK)) {
    tp->t_ot_expiry = tcp_ot_expiry(tp);
    tp->t_ot_arm = 1;
  }
  parse_options(tp, so, opts, optlen, s.flags, s.ack);
  if (!(s.flags & TH_SYN) && tcp_wscale_on(tp, so)) s.win <<= tp->snd_scale;
  if (tcp_sack_on(tp, so)) {
    if (tp->t_flags & TF_SACK_RECOVER) need_output = true;
    if ((s.flags & TH_ACK) && SEQ_GT(s.ack, tp->snd_una)) tcp_sack_acked(tp, s.ack);
  }
  {
    uint32_t space = sockbuf_space(&so->so_rcv);
    int32_t adv = static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt);
    tp->rcv_wnd = static_cast<int32_t>(space) > adv ? space : static_cast<uint32_t>(adv > 0 ? adv : 0);
  }
  if (tp->t_state == TCPS_SYN_SENT) {
    if ((s.flags & TH_ACK) && (SEQ_LEQ(s.ack, tp->iss) || SEQ_GT(s.ack, tp->snd_max))) goto dropwithreset;
    if (s.flags & TH_RST) {
      if (s.flags & TH_ACK) tcp_conn_drop(tp, NET_ECONNREFUSED);
      goto drop;
    }
    if (!(s.flags & TH_SYN)) goto drop;
    if (s.flags & TH_ACK) {
      tp->snd_una = s.ack;
      if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
    }
    tp->t_rxt_countdown = 0;
    tp->irs = s.seq;
    tp->rcv_nxt = tp->rcv_adv = tp->rcv_up = s.seq + 1;
    tp->t_flags |= TF_ACKNOW;
    tp->snd_wnd = s.win;
    tp->snd_wl1 = s.seq;
    tp->snd_wl2 = s.ack;
    if ((s.flags & TH_ACK) && SEQ_GT(tp->snd_una, tp->iss)) {
      established(tp, so);
      tcp_mark_local(so, s.v6 ? s.dst6 : nullptr, s.in);
      rtt_from_ack(tp, s.ack);
    } else {
      tp->t_state = TCPS_SYN_RECEIVED;
    }
    free_seg(s);
    tcp_output(tp);
    return;
  }
  // Trim what was already received, and what lies beyond the window.
  {
    int32_t todrop = static_cast<int32_t>(tp->rcv_nxt - s.seq);
    if (todrop > 0) {
      if (s.flags & TH_SYN) {
        s.flags &= static_cast<uint8_t>(~TH_SYN);
        s.seq++;
        todrop--;
      }
      if (todrop > static_cast<int32_t>(s.len) || (todrop == static_cast<int32_t>(s.len) && !(s.flags & TH_FIN))) {
        // Wholly old: acknowledge (a reset is not acknowledged), keep its ACK.
        if (s.flags & TH_RST) goto drop;
        tp->t_flags |= TF_ACKNOW;
        wholly_old = true;
        todrop = static_cast<int32_t>(s.len);
        s.flags &= static_cast<uint8_t>(~TH_FIN);
      }
      trim_front(s.m, static_cast<uint32_t>(todrop));
      s.seq += static_cast<uint32_t>(todrop);
      s.len -= static_cast<uint32_t>(todrop);
    }
    if ((so->so_state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && s.len && !spawned) {
      tp = tcp_conn_close(tp);
      goto dropwithreset;
    }
    // A new SYN on the four-tuple of a connection in TIME-WAIT, above all
    // the old one took: the old one gives way, and the new one's sequence
    // starts above the old one's.
    if ((s.flags & TH_SYN) && tp->t_state == TCPS_TIME_WAIT && SEQ_GT(s.seq, tp->rcv_nxt)) {
      uint32_t iss = 0;
      if (!tcp_iss_new(&iss)) goto drop;
      iss += tp->rcv_nxt;
      if (!iss) iss = 1;
      tcp_conn_close(tp);
      segment(s, in, opts, optlen, iss);
      return;
    }
    int32_t beyond = static_cast<int32_t>(s.seq + s.len - (tp->rcv_nxt + tp->rcv_wnd));
    if (beyond > 0) {
      if (beyond >= static_cast<int32_t>(s.len)) {
        if (tp->rcv_wnd == 0 && s.seq == tp->rcv_nxt) {
          tp->t_flags |= TF_ACKNOW;
        } else if (!(s.flags & TH_RST)) {
          goto dropafterack;
        } else {
          goto drop;
        }
      }
      uint32_t keep = beyond >= static_cast<int32_t>(s.len) ? 0 : s.len - static_cast<uint32_t>(beyond);
      trim_back(s.m, keep);
      s.len = keep;
      s.flags &= static_cast<uint8_t>(~(TH_PUSH | TH_FIN));
    }
  }
  if (s.flags & TH_RST) {
    // Only a reset at the next expected sequence is taken (beyond the
    // window it was dropped above; an old one is ignored).
    if (s.seq != tp->rcv_nxt) goto drop;
    switch (tp->t_state) {
    case TCPS_SYN_RECEIVED:
      so->so_error = NET_ECONNREFUSED;
      tp->t_state = TCPS_CLOSED;
      tcp_conn_close(tp);
      break;
    case TCPS_ESTABLISHED:
    case TCPS_CLOSE_WAIT:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
      if (tp->t_state == TCPS_ESTABLISHED) tcp_mib_stats.tcpEstabResets++;
      so->so_error = NET_ECONNRESET;
      tp->t_state = TCPS_CLOSED;
      tcp_stats.drops++;
      if (so->so_callback) so->so_callback(so, nullptr, NET_ECONNRESET);
      tcp_conn_close(tp);
      break;
    default:
      tcp_conn_close(tp);
      break;
    }
    goto drop;
  }
  if (s.flags & TH_SYN) {
    tp = tcp_conn_drop(tp, NET_ECONNRESET);
    goto dropwithreset;
  }
  // A wholly old segment is acknowledged even without an ACK of its own:
  // an old SYN on a connection in TIME-WAIT so tells its sender (which
  // resets the old connection) instead of being lost until it gives up.
  if (!(s.flags & TH_ACK)) {
    if (wholly_old) goto dropafterack;
    goto drop;
  }
  switch (tp->t_state) {
  case TCPS_SYN_RECEIVED:
    if (SEQ_GT(tp->snd_una, s.ack) || SEQ_GT(s.ack, tp->snd_max)) goto dropwithreset;
    established(tp, so);
    tp->snd_wl1 = s.seq - 1;
    [[fallthrough]];
  default:
    if (SEQ_LEQ(s.ack, tp->snd_una)) {
      if (s.len == 0 && s.win == tp->snd_wnd) {
        if (!tp->t_rxt_countdown || s.ack != tp->snd_una) {
          tp->t_dupacks = 0;
        } else if (++tp->t_dupacks == kDupAckThresh) {
          uint32_t onxt = tp->snd_nxt;
          uint32_t w = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->t_maxseg;
          if (w < 2) w = 2;
          tp->snd_ssthresh = w * tp->t_maxseg;
          tp->t_rxt_countdown = 0;
          tp->t_rtt = 0;
          tp->snd_nxt = s.ack;
          tp->snd_cwnd = tp->t_maxseg;
          tcp_stats.sndrexmitpack++;
          // The oldest segment goes now even in a recovery that sent it
          // already (its loss again is what the duplicates say); recorded,
          // the recovery does not send it a third time.
          uint16_t recover = tp->t_flags & TF_SACK_RECOVER;
          tp->t_flags &= static_cast<uint16_t>(~TF_SACK_RECOVER);
          if (tcp_sack_on(tp, so) && !tcp_sack_rexmit_has(tp, tp->snd_una)) tcp_sack_rexmit_add(tp, tp->snd_una);
          tcp_output(tp);
          tp->t_flags |= recover;
          tp->t_dupacks = 0;
          if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
          keep_rexmt_running(tp);
          goto drop;
        }
      } else {
        tp->t_dupacks = 0;
      }
      break;
    }
    tp->t_dupacks = 0;
    if (SEQ_GT(s.ack, tp->snd_max)) goto dropafterack;
    {
      bool fin_acked = (tp->t_flags & TF_SENTFIN) && s.ack == tp->snd_max;
      ack_new_data(tp, so, s.ack);
      need_output = true;
      if (fin_acked) {
        switch (tp->t_state) {
        case TCPS_FIN_WAIT_1:
          tp->t_state = TCPS_FIN_WAIT_2;
          if (so->so_state & SS_CANTRCVMORE) {
            sock_set_disconnected(so);
            tp->t_timer[TCPT_2MSL] = static_cast<int16_t>(idle_limit(tp));
          }
          break;
        case TCPS_CLOSING:
          enter_time_wait(tp, so);
          break;
        case TCPS_LAST_ACK:
          tcp_conn_close(tp);
          goto drop;
        default:
          break;
        }
      }
      if (tp->t_state == TCPS_TIME_WAIT) {
        tp->t_timer[TCPT_2MSL] = 2 * kTcpMsl;
        goto dropafterack;
      }
    }
  }
  // Window update from a newer segment.
  if (SEQ_LT(tp->snd_wl1, s.seq) || (tp->snd_wl1 == s.seq && (SEQ_LT(tp->snd_wl2, s.ack) ||
                                                               (tp->snd_wl2 == s.ack && s.win > tp->snd_wnd)))) {
    if (s.win > tp->snd_wnd) need_output = true;
    tp->snd_wnd = s.win;
    tp->snd_wl1 = s.seq;
    tp->snd_wl2 = s.ack;
    if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
    if (tp->snd_wnd && tp->t_timer[TCPT_PERSIST]) {
      tp->t_timer[TCPT_PERSIST] = 0;
      tp->t_rxtshift = 0;
    }
  }
  if (tp->t_state == TCPS_SYN_RECEIVED || tp->t_state == TCPS_ESTABLISHED || tp->t_state == TCPS_FIN_WAIT_1 ||
      tp->t_state == TCPS_FIN_WAIT_2)
    urgent(tp, so, s);
  if ((s.len || (s.flags & TH_FIN)) && (tp->t_state == TCPS_SYN_RECEIVED || tp->t_state == TCPS_ESTABLISHED ||
                                        tp->t_state == TCPS_FIN_WAIT_1 || tp->t_state == TCPS_FIN_WAIT_2))
    goto data;
  free_seg(s);
  goto output;
data: {
  uint8_t fin = static_cast<uint8_t>(s.flags & TH_FIN);
  if (s.seq == tp->rcv_nxt && tp->seg_next == queue_head(tp) && tp->t_state == TCPS_ESTABLISHED) {
    // In order: a second segment since the last acknowledgement, or a PSH,
    // is acknowledged now; else the delayed acknowledgement runs.
    if (s.len) {
      if ((tp->t_flags & TF_DELACK) || (s.flags & TH_PUSH) || !tp->t_delack_time)
        tp->t_flags |= TF_ACKNOW;
      else {
        tp->t_flags |= TF_DELACK;
        if (!tp->t_delack_count) tp->t_delack_count = tp->t_delack_time;
      }
    }
    tp->rcv_nxt += s.len;
    if (s.m) tcp_deliver_data(so, s.m);
    s.m = nullptr;
    if (tcp_sack_on(tp, so)) tp->sack_count = tp->sack_prev_count = tp->sack_arrivals = 0;
  } else if (s.len || fin) {
    reass_insert(tp, s);
    fin = tp->t_state >= TCPS_ESTABLISHED ? reass_deliver(tp, so) : 0;
    tp->t_flags |= TF_ACKNOW;
  }
  if (s.len) sockbuf_wakeup(so, &so->so_rcv);
  if (so->so_event) net_set_event(so->so_event, 1);
  if (tp->rcv_wnd > tp->max_rcvd) tp->max_rcvd = tp->rcv_wnd;
  if (so->so_callback) tcp_deliver_upcall(so);
  if (fin) {
    sock_cant_recv_more(so);
    tp->t_flags |= TF_ACKNOW;
    tp->rcv_nxt++;
    if (so->so_callback && so->so_rcv.sb_cc == 0 && !(so->so_state & SS_PEERCLOSED_SENT)) {
      so->so_state |= SS_PEERCLOSED_SENT;
      so->so_callback(so, nullptr, SO_EVENT_PEER_CLOSED);
    }
    switch (tp->t_state) {
    case TCPS_SYN_RECEIVED:
    case TCPS_ESTABLISHED:
      tp->t_state = TCPS_CLOSE_WAIT;
      break;
    case TCPS_FIN_WAIT_1:
      tp->t_state = TCPS_CLOSING;
      break;
    case TCPS_FIN_WAIT_2:
      enter_time_wait(tp, so);
      break;
    case TCPS_TIME_WAIT:
      tp->t_timer[TCPT_2MSL] = 2 * kTcpMsl;
      break;
    default:
      break;
    }
  }
  need_output = true;
}
output:
  if (need_output || (tp->t_flags & TF_ACKNOW)) tcp_output(tp);
  keep_rexmt_running(tp);
  return;
dropafterack:
  free_seg(s);
  if (tp) {
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
    keep_rexmt_running(tp);
  }
  return;
dropwithreset:
  drop_with_reset(tp, s);
  free_seg(s);
  if (spawned && spawned->so_pcb && tcp_conn_of(spawned->so_pcb)) tcp_conn_drop(tcp_conn_of(spawned->so_pcb), 0);
  return;
drop:
  free_seg(s);
  if (spawned && spawned->so_pcb && tcp_conn_of(spawned->so_pcb)) tcp_conn_drop(tcp_conn_of(spawned->so_pcb), 0);
}

}  // namespace
