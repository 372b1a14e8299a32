// TCP input: header prediction, the RFC 793 segment arrival one step at a
// time, options and urgent data (the out-of-order queue and the delivery to
// sockets are tcp_reass.cpp's). Each step returns a verdict; one place
// frees, acknowledges, resets and sends on it.
#include <string.h>

#include "ds_log.h"
#include "tcp_internal.h"

tcp_in_stats tcp_input_stats;
uint32_t tcp_drop_reason;

namespace {

constexpr int32_t kOobSignal = 17;   // the socket's error while urgent data waits

enum class tcp_verdict : uint8_t {
  next,             // go on
  done,             // the segment is settled
  restart,          // look the connection up again (a SYN reopening TIME-WAIT)
  drop,             // free the segment
  drop_with_reset,  // free it and answer with a reset
  drop_after_ack,   // free it and acknowledge
  challenge_ack,    // free it and acknowledge: RFC 5961's answer to a guess
};

struct tcp_in_ctx {
  tcp_seg s;
  net_iface *in;
  const uint8_t *opts;
  uint32_t optlen;
  net_pcb *pcb;
  tcp_conn *tp;
  sock_record *so;
  sock_record *spawned;  // made from a listener by this segment
  bool need_output;
  uint32_t reuse_iss;  // non-zero: a SYN reopening TIME-WAIT starts here
  uint32_t seq_in;     // the sequence as received, before any trimming
  bool old_data;       // it carried only a FIN already received
};

tcp_verdict drop(tcp_drop why, tcp_verdict v = tcp_verdict::drop) {
  tcp_drop_reason = static_cast<uint32_t>(why);
  return v;
}

// Broadcast over IPv4 and multicast over IPv6 never open a connection
// nor get a reset.
bool to_group(const tcp_seg &s) { return s.v6 ? s.dst6[0] == 0xFF : s.dst == 0xFFFFFFFFu; }

void trim_back(mbuf *m, uint32_t keep) {
  for (; m; m = m->m_next) {
    if (m->m_len > keep) m->m_len = keep;
    keep -= m->m_len;
  }
}

void free_data(tcp_seg &s) {
  m_free_chain(s.m);
  s.m = nullptr;
}

// The retransmission runs its full time again from now, in stack ticks.
void rexmt_restart(tcp_conn *tp) {
  tp->t_rxt_countdown = tp->t_rxtcur;
}

void send_reset(const tcp_in_ctx &c) {
  const tcp_seg &s = c.s;
  if ((s.flags & TH_RST) || to_group(s)) return;
  const uint32_t ack = (s.flags & TH_ACK) ? 0 : s.seq + s.len + ((s.flags & TH_SYN) ? 1 : 0);
  const uint32_t seq = (s.flags & TH_ACK) ? s.ack : 0;
  const uint8_t flags = (s.flags & TH_ACK) ? TH_RST : TH_RST | TH_ACK;
  if (s.v6)
    tcp6_send_ctl(s.th, ack, seq, flags, s.src6, s.dst6, c.in);
  else
    tcp_send_ctl(nullptr, s.th, ack, seq, flags, s.src, s.dst, nullptr);
}

void rtt_from_ack(tcp_conn *tp, uint32_t ack) {
  if (tp->t_rtt && SEQ_GT(ack, tp->t_rtseq)) {
    tcp_rtt_update(tp);
    tp->t_rtt = 0;
  }
}

// What an acknowledgement of new data within what was sent does on every
// path (predicted, duplicate segment or full processing): the round-trip
// sample, the bytes leave the send buffer, writers wake, and the
// retransmission stops once nothing is outstanding.
void ack_sent_data(tcp_conn *tp, sock_record *so, uint32_t ack) {
  uint32_t acked = ack - tp->snd_una;
  tcp_input_stats.rcvackbyte += acked;
  rtt_from_ack(tp, ack);
  if (ack == tp->snd_max) {
    tp->t_rxt_countdown = 0;
  } else if (!tp->t_timer[TCPT_PERSIST]) {
    rexmt_restart(tp);
  }
  // An acknowledgement covering our FIN takes the whole buffer.
  sockbuf_drop(&so->so_snd, acked > so->so_snd.sb_cc ? so->so_snd.sb_cc : acked);
  sockbuf_wakeup(so, &so->so_snd);
  sock_wake(so);
  tp->snd_una = ack;
  if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
  tp->t_rxtshift = 0;
  tp->t_dupacks = 0;
}

bool acks_new_data(const tcp_conn *tp, const tcp_seg &s) {
  return (s.flags & TH_ACK) && SEQ_GT(s.ack, tp->snd_una) && SEQ_LEQ(s.ack, tp->snd_max);
}

// Slow start below the threshold, congestion avoidance above it.
void open_cwnd(tcp_conn *tp) {
  uint32_t cw = tp->snd_cwnd, incr = tp->t_maxseg;
  if (cw > tp->snd_ssthresh) {
    incr = incr * incr / cw;
    if (incr < 16) incr = 16;
  }
  tp->snd_cwnd = cw + incr > 65535 ? 65535 : cw + incr;
}

uint16_t idle_limit(tcp_conn *tp) {
  if (tp->keep_cnt && tp->keep_intvl) return static_cast<uint16_t>(tp->keep_cnt * tp->keep_intvl);
  if (tp->keep_cnt) return static_cast<uint16_t>(tp->keep_cnt * kKeepIntvl);
  if (tp->keep_intvl) return static_cast<uint16_t>(tp->keep_intvl * 8);
  return static_cast<uint16_t>(kKeepCnt * kKeepIntvl);
}

void enter_time_wait(tcp_conn *tp, sock_record *so) {
  tp->t_state = TCPS_TIME_WAIT;
  tcp_cancel_timers(tp);
  tp->t_timer[TCPT_2MSL] = 2 * kTcpMsl;
  sock_set_disconnected(so);
}

// The peer's FIN, in order: nothing more to receive.
void peer_fin(tcp_conn *tp, sock_record *so) {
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

// Our SYN acknowledged (from SYN-SENT or SYN-RECEIVED): the socket is
// connected, the segment size settles and data queued behind the SYN goes
// to the socket.
void established(tcp_conn *tp, sock_record *so) {
  tp->t_state = TCPS_ESTABLISHED;
  tcp_mib_stats.tcpCurrEstab++;
  tp->t_counted = 1;
  sock_set_connected(so);
  uint16_t mss = tcp_mss_for(tp);
  if (mss < tp->t_maxseg) tp->t_maxseg = mss;
  const uint32_t before = tp->rcv_nxt;
  if (tcp_reass_deliver(tp, so)) peer_fin(tp, so);
  if (tp->rcv_nxt != before) tp->t_flags |= TF_ACKNOW;  // the data that came with the SYN
}

// Acknowledge now or let the delayed acknowledgement run: a PSH, a segment
// that fills the window, the second segment since the last acknowledgement
// or no delayed-acknowledgement time ask for it now. true: acknowledge now.
// Segments are counted, not bytes against our maximum: a peer whose
// segments are a little smaller (a gateway's own segment size) would never
// reach two of ours in two, and in slow start it waits for this very
// acknowledgement before it sends a third.
bool ack_now(tcp_conn *tp, const tcp_seg &s) {
  const bool fills = s.len >= tp->rcv_wnd;
  if (tp->t_rcv_segs < 2) tp->t_rcv_segs++;
  if ((s.flags & TH_PUSH) || fills || !tp->t_delack_time || tp->t_rcv_segs >= 2 ||
      tp->rcv_nxt - tp->last_ack_sent >= 2u * tp->t_maxseg) {
    tp->t_flags |= TF_ACKNOW;
    return true;
  }
  tp->t_flags |= TF_DELACK;
  if (!tp->t_delack_count) tp->t_delack_count = tp->t_delack_time;
  return false;
}

// Data in flight always has a timer that brings it back: an output that
// sent nothing (a recovery whose holes all went already) must not leave
// the connection waiting for an acknowledgement that cannot come.
void keep_rexmt_running(tcp_conn *tp) {
  if (tp->snd_max != tp->snd_una && !tp->t_rxt_countdown && !tp->t_timer[TCPT_PERSIST] &&
      tp->t_state >= TCPS_ESTABLISHED)
    rexmt_restart(tp);
}

}  // namespace

void tcp_opts_parse(tcp_conn *tp, const uint8_t *o, uint32_t n, const tcp_seg *s) {
  sock_record *so = tcp_sock(tp);
  while (n > 0) {
    uint8_t kind = o[0];
    if (kind == 0) break;
    uint32_t olen = 1;
    if (kind != 1) {
      if (n < 2 || o[1] < 2 || o[1] > n) break;
      olen = o[1];
    }
    if (kind == 2 && olen == 4 && (s->flags & TH_SYN)) {
      uint16_t mss = static_cast<uint16_t>(o[2] << 8 | o[3]);
      uint16_t mine = tcp_mss_for(tp);
      tp->t_maxseg = mss < mine ? mss : mine;
      if (tp->t_maxseg < 64) tp->t_maxseg = 64;  // a tiny value would make a segment per byte
    } else if (kind == 3 && olen == 3 && (s->flags & TH_SYN)) {
      tp->snd_scale = o[2] < kMaxWinShift ? o[2] : kMaxWinShift;
      tp->t_flags |= TF_RCVD_SCALE;
    } else if (kind == 4 && olen == 2 && (s->flags & TH_SYN) && so && (so->so_options & SO_SACK)) {
      tp->t_flags |= TF_SACK_PERMIT;
    } else if (kind == 5 && (s->flags & TH_ACK) && tcp_sack_on(tp, so)) {
      tcp_sack_parse(tp, o + 2, olen - 2, s->ack);
    }
    o += olen;
    n -= olen;
  }
}

// Takes the urgent byte, urp - 1 bytes into the segment's data, out of the
// stream into the connection's out-of-band byte.
void tcp_pulloutofband(sock_record *so, const tcp_seg *s, mbuf *m) {
  tcp_conn *tp = tcp_conn_of(so->so_pcb);
  uint32_t off = s->urp - 1u;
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

namespace {

// The connection of the segment; none, or a closed one, is answered with
// a reset.
tcp_verdict find_connection(tcp_in_ctx &c) {
  const tcp_seg &s = c.s;
  c.pcb = s.v6 ? net_pcb6_lookup(&tcb, s.src6, s.th->sport, s.dst6, s.th->dport, 1)
               : net_pcb_lookup(&tcb, s.src, s.th->sport, s.dst, s.th->dport, 1);
  c.tp = tcp_conn_of(c.pcb);
  c.so = c.pcb ? c.pcb->so : nullptr;
  if (!c.tp || !c.so || c.tp->t_state == TCPS_CLOSED)
    return drop(tcp_drop::no_connection, tcp_verdict::drop_with_reset);
  return tcp_verdict::next;
}

// A listener: only a SYN to one address opens a connection, on a new
// socket the listener's spawns.
tcp_verdict listen_spawn(tcp_in_ctx &c) {
  tcp_seg &s = c.s;
  if (s.flags & TH_RST) return drop(tcp_drop::listen_reset);
  if (s.flags & TH_ACK) return drop(tcp_drop::listen_ack, tcp_verdict::drop_with_reset);
  if (!(s.flags & TH_SYN) || to_group(s)) return drop(tcp_drop::listen_not_syn);
  sock_record *nso = sock_new_conn(c.so);
  if (!nso || !nso->so_pcb) return drop(tcp_drop::no_spawn);
  c.spawned = c.so = nso;
  c.pcb = nso->so_pcb;
  c.tp = tcp_conn_of(c.pcb);
  net_pcb *pcb = c.pcb;
  pcb->iface = c.in;
  pcb->laddr = s.dst;
  pcb->lport = s.th->dport;
  if (c.in && c.in->mtu > c.in->hdr_len) pcb->mtu = c.in->mtu - c.in->hdr_len;
  pcb->faddr = s.src;
  pcb->fport = s.th->sport;
  if (s.v6) {
    memcpy(pcb->laddr6, s.dst6, 16);
    memcpy(pcb->faddr6, s.src6, 16);
  }
  return tcp_verdict::next;
}

// What every segment of a connection refreshes: idle time, keep-alive,
// the overall transmit time-out, options, probes, holes and the receive
// window.
void refresh(tcp_in_ctx &c, bool from_listener) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  tp->t_idle = 0;
  tp->t_timer[TCPT_KEEP] = static_cast<int16_t>(tp->keep_idle ? tp->keep_idle : kKeepIdle);
  // A segment from the peer pushes the overall transmit time-out back.
  if (tp->t_state > TCPS_SYN_RECEIVED && tp->t_ot && tp->t_ot_expiry &&
      (s.flags & (TH_SYN | TH_ACK)) != (TH_SYN | TH_ACK)) {
    tp->t_ot_expiry = tcp_ot_expiry(tp);
    tp->t_ot_arm = 1;
    DS_LOG("updating expire timer -expire= %lu   cticks=%lu", static_cast<unsigned long>(tp->t_ot_expiry),
           static_cast<unsigned long>(net_cticks()));
  }
  if (!from_listener) tcp_opts_parse(tp, c.opts, c.optlen, &s);
  tp->t_probes = 0;
  if (tcp_sack_on(tp, so)) {
    if (tp->t_flags & TF_SACK_RECOVER) c.need_output = true;
    if ((s.flags & TH_ACK) && SEQ_GT(s.ack, tp->snd_una)) tcp_sack_acked(tp, s.ack);
  }
  uint32_t space = sockbuf_space(&so->so_rcv);
  int32_t adv = static_cast<int32_t>(tp->rcv_adv - tp->rcv_nxt);
  tp->rcv_wnd = static_cast<int32_t>(space) > adv ? space : static_cast<uint32_t>(adv > 0 ? adv : 0);
}

// Buffers are short for a callback socket: fewer free bytes in the first
// pool than two of the smallest buffers that are still to be had.
bool callback_buffers_short() {
  int32_t smallest = net_pkt_smallest_free();
  return net_pkt_free_count() == 0 || net_pkt_pool_free_bytes(0) < 2 * smallest;
}

// Header prediction: the common cases of an established connection, a pure
// acknowledgement of new data or the next data in order, are settled here
// without the full processing.
tcp_verdict predict(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  const uint8_t control = s.flags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK);
  if (tp->t_state != TCPS_ESTABLISHED || control != TH_ACK || s.seq != tp->rcv_nxt || s.win == 0 ||
      s.win != tp->snd_wnd || tp->snd_nxt != tp->snd_max)
    return tcp_verdict::next;
  if (s.len == 0) {
    if (!acks_new_data(tp, s) || tp->snd_cwnd < tp->snd_wnd) return tcp_verdict::next;
    tcp_input_stats.predack++;
    ack_sent_data(tp, so, s.ack);
    if (so->so_snd.sb_cc > tp->snd_max - tp->snd_una) c.need_output = true;
    return tcp_verdict::done;
  }
  if (s.ack != tp->snd_una || tp->seg_next != tcp_reass_head(tp) || s.len > tp->rcv_wnd) return tcp_verdict::next;
  tcp_input_stats.preddat++;
  if (so->so_callback && s.len == 1 && callback_buffers_short()) {
    free_data(s);
    c.need_output = true;
    return tcp_verdict::done;
  }
  tp->rcv_nxt += s.len;
  tcp_input_stats.rcvpack++;
  tcp_input_stats.rcvbyte += s.len;
  tcp_deliver_data(so, s.m);
  s.m = nullptr;
  // Nothing is out of order any more: what was reported of the queue goes.
  if (tcp_sack_on(tp, so)) tp->sack_count = tp->sack_prev_count = tp->sack_arrivals = 0;
  sockbuf_wakeup(so, &so->so_rcv);
  sock_wake(so);
  if (tp->rcv_wnd > tp->max_rcvd) tp->max_rcvd = tp->rcv_wnd;
  if (so->so_callback) tcp_deliver_upcall(so);
  if (ack_now(tp, s)) c.need_output = true;
  return tcp_verdict::done;
}

// A new connection's initial send sequence; false when none can be made
// (the connection then is not).
bool new_iss(uint32_t *iss) { return tcp_iss_new(iss); }

// Data and a FIN beyond the window go; the rest of the segment stays.
void trim_to_window(tcp_in_ctx &c) {
  tcp_seg &s = c.s;
  if (s.len > c.tp->rcv_wnd) {
    trim_back(s.m, c.tp->rcv_wnd);
    s.len = c.tp->rcv_wnd;
    s.flags &= static_cast<uint8_t>(~TH_FIN);
  }
}

// The new connection takes the SYN and answers it.
tcp_verdict listen_open(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  tcp_seg &s = c.s;
  if (!tcp_template_new(tp)) return drop(tcp_drop::no_template);
  tcp_opts_parse(tp, c.opts, c.optlen, &s);
  tp->iss = c.reuse_iss;
  if (!c.reuse_iss && !new_iss(&tp->iss)) return drop(tcp_drop::no_iss);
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
  s.seq++;  // past the SYN: its data, if any, starts at the next expected
  s.flags &= static_cast<uint8_t>(~(TH_SYN | TH_URG));
  trim_to_window(c);
  c.need_output = true;
  return tcp_verdict::next;
}

// Our SYN is out; only its acknowledgement or the peer's SYN
// moves the connection on.
tcp_verdict syn_sent(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  if ((s.flags & TH_ACK) && (SEQ_LEQ(s.ack, tp->iss) || SEQ_GT(s.ack, tp->snd_max)))
    return drop(tcp_drop::syn_sent_bad_ack, tcp_verdict::drop_with_reset);
  if (s.flags & TH_RST) {
    if (s.flags & TH_ACK) c.tp = tcp_conn_drop(tp, NET_ECONNREFUSED);
    return drop(tcp_drop::syn_sent_reset);
  }
  if (!(s.flags & TH_SYN)) return drop(tcp_drop::syn_sent_not_syn);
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
  // Answered on an address of the arrival interface other than the one we
  // sent from: the connection goes on from that one.
  if (!s.v6 && c.in && c.in->addr == s.dst && c.pcb->laddr != s.dst) {
    c.pcb->laddr = s.dst;
    tcp_template_new(tp);
  }
  if ((s.flags & TH_ACK) && SEQ_GT(tp->snd_una, tp->iss)) {
    established(tp, so);
    tcp_mark_local(so, s.v6 ? s.dst6 : nullptr, c.in);
    rtt_from_ack(tp, s.ack);
  } else {
    // A simultaneous open: our SYN goes again, now with the acknowledgement.
    tp->t_state = TCPS_SYN_RECEIVED;
    tp->snd_nxt = tp->snd_una;
  }
  s.seq++;
  s.flags &= static_cast<uint8_t>(~(TH_SYN | TH_URG));
  trim_to_window(c);
  c.need_output = true;
  return tcp_verdict::next;
}

// An acknowledgement of new data that came on a segment dropped as old or
// outside the window still counts.
void ack_of_dropped(tcp_in_ctx &c) {
  if (acks_new_data(c.tp, c.s)) ack_sent_data(c.tp, c.so, c.s.ack);
}

// The urgent pointer counts from the segment's first sequence number: n
// of them trimmed from the front move it back by n, and an urgent byte
// among them was already taken.
void drop_urgent_front(tcp_seg &s, uint32_t n) {
  if (!(s.flags & TH_URG)) return;
  if (s.urp > n) {
    s.urp = static_cast<uint16_t>(s.urp - n);
  } else {
    s.flags &= static_cast<uint8_t>(~TH_URG);
    s.urp = 0;
  }
}

// What was already received and what lies beyond the window go.
tcp_verdict trim(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  int32_t todrop = static_cast<int32_t>(tp->rcv_nxt - s.seq);
  if (todrop > 0) {
    if (s.flags & TH_SYN) {
      s.flags &= static_cast<uint8_t>(~TH_SYN);
      s.seq++;
      drop_urgent_front(s, 1);
      todrop--;
    }
    if (todrop > static_cast<int32_t>(s.len) || (todrop == static_cast<int32_t>(s.len) && !(s.flags & TH_FIN))) {
      // Wholly old: acknowledged so that the peer learns where we are (an
      // old SYN on a connection in TIME-WAIT so tells its sender, which
      // resets the old connection); a reset is not answered.
      if (s.flags & TH_RST) return drop(tcp_drop::reset_outside);
      // The peer sent its FIN again: our acknowledgement was lost, and
      // TIME-WAIT lasts from the last one.
      if ((s.flags & TH_FIN) && tp->t_state == TCPS_TIME_WAIT) tp->t_timer[TCPT_2MSL] = 2 * kTcpMsl;
      tcp_input_stats.rcvduppack++;
      tcp_input_stats.rcvdupbyte += s.len;
      // The peer's FIN again, alone, with an acknowledgement: after a close
      // at both ends at once each end resends its FIN with the
      // acknowledgement of the other's, and ends that only answered the old
      // FIN would answer each other for ever, never taking the
      // acknowledgement of their own. It goes on for its acknowledgement.
      if (todrop == 1 && s.len == 0 && (s.flags & (TH_FIN | TH_ACK)) == (TH_FIN | TH_ACK)) {
        s.seq++;
        s.flags &= static_cast<uint8_t>(~(TH_FIN | TH_PUSH | TH_URG));
        s.urp = 0;
        c.old_data = true;
        tp->t_flags |= TF_ACKNOW;
        return tcp_verdict::next;
      }
      if (s.len == 1) ack_of_dropped(c);
      return drop(tcp_drop::wholly_old, tcp_verdict::drop_after_ack);
    }
    tcp_input_stats.rcvdupbyte += static_cast<uint32_t>(todrop);
    tcp_trim_front(s.m, static_cast<uint32_t>(todrop));
    s.seq += static_cast<uint32_t>(todrop);
    s.len -= static_cast<uint32_t>(todrop);
    drop_urgent_front(s, static_cast<uint32_t>(todrop));
  }
  if ((so->so_state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && s.len) {
    c.tp = tcp_conn_close(tp);
    return drop(tcp_drop::no_descriptor_left, tcp_verdict::drop_with_reset);
  }
  // A new SYN on the four-tuple of a connection in TIME-WAIT, above all the
  // old one took: the old one gives way, and the new one's sequence starts
  // above the old one's.
  if ((s.flags & TH_SYN) && tp->t_state == TCPS_TIME_WAIT && SEQ_GT(s.seq, tp->rcv_nxt)) {
    uint32_t iss = 0;
    if (!new_iss(&iss)) return drop(tcp_drop::no_iss);
    iss += tp->rcv_nxt;
    c.reuse_iss = iss ? iss : 1;
    c.tp = tcp_conn_close(tp);
    return tcp_verdict::restart;
  }
  int32_t beyond = static_cast<int32_t>(s.seq + s.len - (tp->rcv_nxt + tp->rcv_wnd));
  if (beyond > 0) {
    tcp_input_stats.rcvbyteafterwin += static_cast<uint32_t>(beyond) < s.len ? static_cast<uint32_t>(beyond) : s.len;
    if (beyond >= static_cast<int32_t>(s.len)) {
      if (tp->rcv_wnd == 0 && s.seq == tp->rcv_nxt) {
        tp->t_flags |= TF_ACKNOW;
        tcp_input_stats.rcvwinprobe++;
      } else {
        tcp_input_stats.rcvafterwin++;
        if (s.flags & TH_RST) return drop(tcp_drop::reset_outside);
        ack_of_dropped(c);
        return drop(tcp_drop::beyond_window, tcp_verdict::drop_after_ack);
      }
    }
    uint32_t keep = beyond >= static_cast<int32_t>(s.len) ? 0 : s.len - static_cast<uint32_t>(beyond);
    trim_back(s.m, keep);
    s.len = keep;
    s.flags &= static_cast<uint8_t>(~(TH_PUSH | TH_FIN));
  }
  return tcp_verdict::next;
}

// Only a reset at exactly the next expected sequence is taken: one
// elsewhere in the window is what a blind attacker's guess looks like, and
// gets a challenge acknowledgement that a real peer answers with the exact
// reset (RFC 5961).
tcp_verdict reset(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  if (!(c.s.flags & TH_RST)) return tcp_verdict::next;
  if (c.seq_in != tp->rcv_nxt) {
    if (SEQ_GT(c.seq_in, tp->rcv_nxt) && SEQ_LT(c.seq_in, tp->rcv_nxt + tp->rcv_wnd))
      return drop(tcp_drop::reset_in_window, tcp_verdict::challenge_ack);
    return drop(tcp_drop::reset_outside);
  }
  switch (tp->t_state) {
  case TCPS_SYN_RECEIVED:
    so->so_error = NET_ECONNREFUSED;
    tp->t_state = TCPS_CLOSED;
    c.tp = tcp_conn_close(tp);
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
    c.tp = tcp_conn_close(tp);
    break;
  default:
    c.tp = tcp_conn_close(tp);
    break;
  }
  return drop(tcp_drop::reset_taken);
}

// A SYN on a synchronized connection never resets it: a peer that
// really restarted answers the challenge acknowledgement with a reset at the
// sequence it names (RFC 5961).
tcp_verdict syn_in_window(tcp_in_ctx &c) {
  if (!(c.s.flags & TH_SYN)) return tcp_verdict::next;
  return drop(tcp_drop::syn_in_window, tcp_verdict::challenge_ack);
}

// An acknowledgement of nothing new: duplicates count towards the fast
// retransmit.
tcp_verdict duplicate_ack(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  if (s.len != 0 || c.old_data || s.win != tp->snd_wnd) {
    tp->t_dupacks = 0;
    return tcp_verdict::next;
  }
  tcp_input_stats.rcvdupack++;
  if (!tp->t_rxt_countdown || s.ack != tp->snd_una) {
    tp->t_dupacks = 0;
    return tcp_verdict::next;
  }
  if (++tp->t_dupacks != kDupAckThresh) return tcp_verdict::next;
  uint32_t onxt = tp->snd_nxt;
  uint32_t w = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->t_maxseg;
  if (w < 2) w = 2;
  tp->snd_ssthresh = w * tp->t_maxseg;
  tp->t_rxt_countdown = 0;
  tp->t_rtt = 0;
  tp->snd_nxt = s.ack;
  tp->snd_cwnd = tp->t_maxseg;
  tcp_stats.sndrexmitpack++;
  // The oldest segment goes now even in a recovery that sent it already
  // (its loss again is what the duplicates say); recorded, the recovery
  // does not send it a third time.
  uint16_t recover = tp->t_flags & TF_SACK_RECOVER;
  tp->t_flags &= static_cast<uint16_t>(~TF_SACK_RECOVER);
  if (tcp_sack_on(tp, so) && !tcp_sack_rexmit_has(tp, tp->snd_una)) tcp_sack_rexmit_add(tp, tp->snd_una);
  tcp_output(tp);
  tp->t_flags |= recover;
  tp->t_dupacks = 0;
  if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
  keep_rexmt_running(tp);
  return drop(tcp_drop::fast_retransmit);
}

// The acknowledgement.
tcp_verdict acknowledgement(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  if (!(s.flags & TH_ACK)) return drop(tcp_drop::no_ack);
  const bool in_time_wait = tp->t_state == TCPS_TIME_WAIT;
  if (tp->t_state == TCPS_SYN_RECEIVED) {
    // Our SYN must be acknowledged: an acknowledgement of the initial send
    // sequence itself acknowledges nothing we sent.
    if (SEQ_LEQ(s.ack, tp->snd_una) || SEQ_GT(s.ack, tp->snd_max))
      return drop(tcp_drop::syn_received_bad_ack, tcp_verdict::drop_with_reset);
    established(tp, so);
    tp->snd_wl1 = s.seq - 1;
  }
  // Older than any window we were ever offered: not from this connection's
  // peer (RFC 5961), and told where we are.
  if (SEQ_LT(s.ack, tp->snd_una - tp->max_sndwnd)) {
    tcp_input_stats.rcvacktooold++;
    return drop(tcp_drop::ack_too_old, tcp_verdict::drop_after_ack);
  }
  if (SEQ_LEQ(s.ack, tp->snd_una)) return duplicate_ack(c);
  tp->t_dupacks = 0;
  if (SEQ_GT(s.ack, tp->snd_max)) {
    tcp_input_stats.rcvacktoomuch++;
    return drop(tcp_drop::ack_too_new, tcp_verdict::drop_after_ack);
  }
  const bool fin_acked = (tp->t_flags & TF_SENTFIN) && s.ack == tp->snd_max;
  open_cwnd(tp);
  // The window shrinks by what left it (the FIN's sequence number aside)
  // until this segment's window update sets it.
  const uint32_t acked = s.ack - tp->snd_una;
  tp->snd_wnd -= acked > so->so_snd.sb_cc ? so->so_snd.sb_cc : acked;
  ack_sent_data(tp, so, s.ack);
  c.need_output = true;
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
      c.tp = tcp_conn_close(tp);
      return drop(tcp_drop::last_ack_done);
    default:
      break;
    }
  }
  // Only a segment that arrives in TIME-WAIT is answered: the one that
  // brought the connection there needs none.
  if (in_time_wait) {
    tp->t_timer[TCPT_2MSL] = 2 * kTcpMsl;
    return drop(tcp_drop::time_wait_ack, tcp_verdict::drop_after_ack);
  }
  return tcp_verdict::next;
}

// The send window from the newest segment (RFC 793: a later
// sequence, or the same one with an acknowledgement no older).
void window_update(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  const tcp_seg &s = c.s;
  if (!(s.flags & TH_ACK)) return;
  if (!(SEQ_LT(tp->snd_wl1, s.seq) || (tp->snd_wl1 == s.seq && SEQ_LEQ(tp->snd_wl2, s.ack)))) return;
  if (s.len == 0 && tp->snd_wl2 == s.ack && s.win > tp->snd_wnd) tcp_input_stats.rcvwinupd++;
  if (s.win > tp->snd_wnd) c.need_output = true;
  tp->snd_wnd = s.win;
  tp->snd_wl1 = s.seq;
  tp->snd_wl2 = s.ack;
  if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
  // The persist timer stopped, what it kept queued is output's to send:
  // with nothing in flight no acknowledgement would call output again.
  if (tp->snd_wnd && tp->t_timer[TCPT_PERSIST]) {
    tp->t_timer[TCPT_PERSIST] = 0;
    tp->t_rxtshift = 0;
    c.need_output = true;
  }
}

bool takes_data(int16_t state) {
  return state == TCPS_SYN_RECEIVED || state == TCPS_ESTABLISHED || state == TCPS_FIN_WAIT_1 ||
         state == TCPS_FIN_WAIT_2;
}

// An urgent pointer sets a new mark for the socket, and the urgent
// byte leaves the stream unless the socket reads it inline.
void urgent(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  if (!takes_data(tp->t_state)) return;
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
    sock_wake(so);
    tp->t_oobflags &= static_cast<uint8_t>(~(TCPOOB_HAVEDATA | TCPOOB_HADDATA));
  }
  // The byte is taken from a segment at the next expected sequence only: a
  // queued segment keeps its length for the reassembly.
  if (s.urp <= s.len && !(so->so_options & SO_OOBINLINE) && s.seq == tp->rcv_nxt &&
      tp->seg_next == tcp_reass_head(tp))
    tcp_pulloutofband(so, &s, s.m);
}

// Data into the receive buffer or the queue, then a FIN
// that arrived in order.
void data_and_fin(tcp_in_ctx &c) {
  tcp_conn *tp = c.tp;
  sock_record *so = c.so;
  tcp_seg &s = c.s;
  if (!(s.len || (s.flags & TH_FIN)) || !takes_data(tp->t_state)) {
    free_data(s);
    return;
  }
  uint8_t fin = static_cast<uint8_t>(s.flags & TH_FIN);
  if (s.seq == tp->rcv_nxt && tp->seg_next == tcp_reass_head(tp) && tp->t_state == TCPS_ESTABLISHED) {
    // The segment counts among those received since the last
    // acknowledgement, as on the predicted path.
    tp->rcv_nxt += s.len;
    if (s.len) ack_now(tp, s);
    tcp_input_stats.rcvpack++;
    tcp_input_stats.rcvbyte += s.len;
    if (s.m) tcp_deliver_data(so, s.m);
    s.m = nullptr;
    if (tcp_sack_on(tp, so)) tp->sack_count = tp->sack_prev_count = tp->sack_arrivals = 0;
  } else {
    const uint32_t seq = s.seq, len = s.len;
    if (len) {
      tcp_input_stats.rcvoopack++;
      tcp_input_stats.rcvoobyte += len;
    }
    fin = tcp_reass_insert(tp, &s, s.m);
    tp->t_flags |= TF_ACKNOW;
    if (len && tcp_sack_on(tp, so)) tcp_sack_note_rcv(tp, seq);
  }
  if (s.len) sockbuf_wakeup(so, &so->so_rcv);
  sock_wake(so);
  if (tp->rcv_wnd > tp->max_rcvd) tp->max_rcvd = tp->rcv_wnd;
  if (so->so_callback) tcp_deliver_upcall(so);
  if (fin) peer_fin(tp, so);
  c.need_output = true;
}

// The arrival of one segment, from the lookup to its data.
tcp_verdict process(tcp_in_ctx &c) {
  tcp_verdict v = find_connection(c);
  if (v != tcp_verdict::next) return v;
  c.seq_in = c.s.seq;
  // The peer's window is scaled once both sides agreed (never on a SYN).
  if (!(c.s.flags & TH_SYN) && tcp_wscale_on(c.tp, c.so)) c.s.win <<= c.tp->snd_scale;
  const bool listening = c.tp->t_state == TCPS_LISTEN;
  if (listening && (v = listen_spawn(c)) != tcp_verdict::next) return v;
  refresh(c, listening);
  if (listening) {
    v = listen_open(c);
  } else if ((v = predict(c)) == tcp_verdict::next) {
    if (c.tp->t_state == TCPS_SYN_SENT) {
      v = syn_sent(c);
    } else if ((v = trim(c)) == tcp_verdict::next && (v = reset(c)) == tcp_verdict::next &&
               (v = syn_in_window(c)) == tcp_verdict::next) {
      v = acknowledgement(c);
    }
  }
  if (v != tcp_verdict::next) return v;
  window_update(c);
  urgent(c);
  data_and_fin(c);
  return tcp_verdict::next;
}

// An acknowledgement for a dropped segment. In SYN-RECEIVED our SYN was
// evidently lost: it goes again from the initial send sequence.
void acknowledge(tcp_conn *tp) {
  if (tp->t_state == TCPS_SYN_RECEIVED) tp->snd_nxt = tp->snd_una;
  tp->t_flags |= TF_ACKNOW;
  tcp_output(tp);
  keep_rexmt_running(tp);
}

// The one place that acts on a verdict.
void settle(tcp_in_ctx &c, tcp_verdict v) {
  switch (v) {
  case tcp_verdict::next:
  case tcp_verdict::done:
    free_data(c.s);
    if (c.tp) {
      if (c.need_output || (c.tp->t_flags & TF_ACKNOW)) tcp_output(c.tp);
      keep_rexmt_running(c.tp);
    }
    return;
  case tcp_verdict::challenge_ack:
    tcp_input_stats.challenge_acks++;
    [[fallthrough]];
  case tcp_verdict::drop_after_ack:
    free_data(c.s);
    if (c.tp) acknowledge(c.tp);
    return;
  case tcp_verdict::drop_with_reset:
    send_reset(c);
    break;
  case tcp_verdict::drop:
  case tcp_verdict::restart:
    break;
  }
  free_data(c.s);
  // A socket spawned for this segment goes with it.
  if (c.spawned && c.spawned->so_pcb && tcp_conn_of(c.spawned->so_pcb)) tcp_conn_drop(tcp_conn_of(c.spawned->so_pcb), 0);
}

}  // namespace

// Segment processing: the first descriptor holds the header overlay and
// options (and stays the caller's), the descriptors after it the data,
// which is consumed. Runs under lock 4.
void tcp_input(mbuf *m, net_iface *in) {
  auto *h = reinterpret_cast<tcp_in_hdr *>(m->m_data);
  tcp_mib_stats.tcpInSegs++;
  tcp_in_ctx c{};
  c.in = in;
  c.s.m = m->m_next;
  m->m_next = nullptr;
  c.s.v6 = (h->ip.ver_ihl >> 4) == 6;
  const uint32_t tcp_len = net_htons(h->ip.total_len);
  const uint32_t off = tcp_hdr_len(h->th);
  // Shorter than a TCP header (an IPv4 segment under 40 bytes, an IPv6
  // payload under 20), or a data offset outside the header or the segment.
  const bool too_short = tcp_len < 20;
  if (too_short || off < 20 || off > tcp_len) {
    if (too_short)
      tcp_input_stats.rcvshort++;
    else
      tcp_mib_stats.tcpInErrs++;
    tcp_drop_reason = static_cast<uint32_t>(too_short ? tcp_drop::too_short : tcp_drop::bad_offset);
    free_data(c.s);
    return;
  }
  c.opts = h->opts;
  c.optlen = off - 20;
  c.s.len = tcp_len - off;
  c.s.th = &h->th;
  c.s.src = h->ip.src;
  c.s.dst = h->ip.dst;
  c.s.src6 = h->src6;
  c.s.dst6 = h->dst6;
  c.s.seq = net_htonl(h->th.seq);
  c.s.ack = net_htonl(h->th.ack);
  c.s.win = net_htons(h->th.win);
  c.s.urp = net_htons(h->th.urp);
  c.s.flags = h->th.flags;
  tcp_verdict v;
  while ((v = process(c)) == tcp_verdict::restart) {
    c.pcb = nullptr;
    c.tp = nullptr;
    c.so = nullptr;
  }
  settle(c, v);
}
