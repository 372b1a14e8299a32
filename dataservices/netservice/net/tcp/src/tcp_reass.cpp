// TCP's receive queue: segments held out of order until the hole before
// them fills, and received data handed to the socket or its callback.
#include "ssl_transport.h"
#include "tcp_internal.h"

namespace {

constexpr uint32_t kReassMax = 50;  // segments held out of order
constexpr int16_t kReassHold = 40;  // slow ticks (20 s) the queue is marked busy

uint32_t reass_count(tcp_conn *tp) {
  uint32_t n = 0;
  for (tcp_reass *q = tp->seg_next; q != tcp_reass_head(tp); q = q->next) n++;
  return n;
}

}  // namespace

void tcp_trim_front(mbuf *m, uint32_t n) {
  while (m && n) {
    uint32_t k = m->m_len < n ? m->m_len : n;
    m->m_data += k;
    m->m_len -= k;
    n -= k;
    m = m->m_next;
  }
}

// A TLS socket's bytes go through its record transport, which appends only
// the plain data.
void tcp_deliver_data(sock_record *so, mbuf *m) {
  if (so->so_ssl)
    ssl_tcp_input(so, m, 0);
  else
    sockbuf_append(&so->so_rcv, m);
}

// Moves the in-order front of the queue to the receive buffer; the FIN of
// the last moved segment, if any, is returned.
uint8_t tcp_reass_deliver(tcp_conn *tp, sock_record *so) {
  uint8_t fin = 0;
  for (tcp_reass *q = tp->seg_next; q != tcp_reass_head(tp) && q->seq == tp->rcv_nxt; q = tp->seg_next) {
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
  if (tp->seg_next == tcp_reass_head(tp)) tp->t_timer[TCPT_REASS] = 0;
  return fin;
}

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
  while (tp->seg_next != tcp_reass_head(tp)) {
    tcp_reass *q = tp->seg_next;
    net_dlist_remove(q);
    m_free_chain(q->m);
    net_free(q);
  }
  // What was reported of the queue goes with it: stale arrivals would fill
  // the list and keep later segments from ever being reported.
  tp->sack_count = tp->sack_prev_count = tp->sack_arrivals = 0;
}

// Queues a segment, trimming what its neighbours already hold, then moves
// in-order data to the socket (from ESTABLISHED on: in SYN-RECEIVED the
// data waits for our SYN to be acknowledged). The data is the queue's (or
// freed) afterwards.
uint8_t tcp_reass_insert(tcp_conn *tp, tcp_seg *s, mbuf *m) {
  sock_record *so = tcp_sock(tp);
  s->m = nullptr;
  tcp_reass *after = tcp_reass_head(tp);
  for (tcp_reass *q = tp->seg_next; q != tcp_reass_head(tp) && SEQ_LT(q->seq, s->seq); q = q->next) after = q;
  if (after != tcp_reass_head(tp)) {
    int32_t overlap = static_cast<int32_t>(after->seq + after->len - s->seq);
    if (overlap > 0) {
      if (static_cast<uint32_t>(overlap) >= s->len) {
        tcp_input_stats.rcvduppack++;
        tcp_input_stats.rcvdupbyte += s->len;
        m_free_chain(m);
        return 0;
      }
      tcp_trim_front(m, static_cast<uint32_t>(overlap));
      s->seq += static_cast<uint32_t>(overlap);
      s->len -= static_cast<uint32_t>(overlap);
    }
  }
  tcp_reass *q = after->next;
  while (q != tcp_reass_head(tp)) {
    int32_t overlap = static_cast<int32_t>(s->seq + s->len - q->seq);
    if (overlap <= 0) break;
    if (static_cast<uint32_t>(overlap) < q->len) {
      tcp_trim_front(q->m, static_cast<uint32_t>(overlap));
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
    m_free_chain(m);
    return 0;
  }
  e->seq = s->seq;
  e->len = s->len;
  e->fin = static_cast<uint8_t>(s->flags & TH_FIN);
  e->m = m;
  net_dlist_insert(e, after);
  tp->t_timer[TCPT_REASS] = kReassHold;
  if (s->len && tcp_sack_on(tp, so)) tcp_sack_note_arrival(tp, s->seq);
  return tp->t_state >= TCPS_ESTABLISHED ? tcp_reass_deliver(tp, so) : 0;
}
