// Selective acknowledgements: the blocks the receiver reports from its
// out-of-order queue, and the holes the sender retransmits in a recovery
// without waiting for the retransmission time-out.
#include "tcp_internal.h"

namespace {

constexpr uint32_t kReportBlocks = 6;  // blocks kept to report
constexpr uint32_t kWrittenBlocks = 4; // blocks one option carries

const tcp_reass *queue_head(const tcp_conn *tp) { return reinterpret_cast<const tcp_reass *>(tp); }

void remove_block(tcp_conn *tp, uint32_t i) {
  for (uint32_t k = i; k + 1 < tp->sack_count; k++) {
    tp->sack_start[k] = tp->sack_start[k + 1];
    tp->sack_end[k] = tp->sack_end[k + 1];
  }
  tp->sack_count--;
  tp->sack_start[tp->sack_count] = tp->sack_end[tp->sack_count] = 0;
}

// The end of the queued data that runs on without a gap from the segment
// holding seq; seq itself when no queued segment holds it.
bool run_end(const tcp_conn *tp, uint32_t seq, uint32_t *end) {
  const tcp_reass *q = tp->seg_next;
  for (; q != queue_head(tp); q = q->next)
    if (SEQ_LEQ(q->seq, seq) && SEQ_LT(seq, q->seq + q->len)) break;
  if (q == queue_head(tp)) return false;
  uint32_t e = q->seq + q->len;
  for (const tcp_reass *r = q->next; r != queue_head(tp) && SEQ_LEQ(r->seq, e); r = r->next)
    if (SEQ_GT(r->seq + r->len, e)) e = r->seq + r->len;
  *end = e;
  return true;
}

}  // namespace

void net_put32_be(uint8_t *t, uint32_t v) {
  t[0] = static_cast<uint8_t>(v >> 24);
  t[1] = static_cast<uint8_t>(v >> 16);
  t[2] = static_cast<uint8_t>(v >> 8);
  t[3] = static_cast<uint8_t>(v);
}

uint32_t net_get32_be(const uint8_t *s) {
  return static_cast<uint32_t>(s[0]) << 24 | static_cast<uint32_t>(s[1]) << 16 | static_cast<uint32_t>(s[2]) << 8 | s[3];
}

// Kept in descending order without duplicates; a seventh start pushes out
// the lowest, which is nearest to being acknowledged anyway.
void tcp_sack_note_rcv(tcp_conn *tp, uint32_t seq) {
  uint32_t pos = 0;
  for (; pos < tp->sack_count; pos++) {
    if (tp->sack_start[pos] == seq) return;
    if (SEQ_LT(tp->sack_start[pos], seq)) break;
  }
  if (tp->sack_count >= kReportBlocks) {
    if (pos >= kReportBlocks) return;
    tp->sack_count = kReportBlocks - 1;
  }
  for (uint32_t k = tp->sack_count; k > pos; k--) {
    tp->sack_start[k] = tp->sack_start[k - 1];
    tp->sack_end[k] = tp->sack_end[k - 1];
  }
  tp->sack_start[pos] = tp->sack_end[pos] = seq;
  tp->sack_count++;
  tp->t_flags |= TF_SACK_SEND;
}

// An arrival first stands for itself (its remembered block start is its own
// sequence until a report shows it extending an earlier block).
void tcp_sack_note_arrival(tcp_conn *tp, uint32_t seq) {
  if (tp->sack_arrivals >= TCP_SACK_ARRIVALS) return;
  tp->sack_arrival[tp->sack_arrivals] = seq;
  tp->sack_arrival_block[tp->sack_arrivals] = seq;
  tp->sack_arrivals++;
}

// Neighbours that touch or overlap become one block (descending order: the
// block after is the lower one); the unused entries are cleared.
void tcp_sack_sort(tcp_conn *tp) {
  for (uint32_t i = 0; i + 1 < tp->sack_count;) {
    if (SEQ_LEQ(tp->sack_start[i], tp->sack_end[i + 1])) {
      if (SEQ_GT(tp->sack_end[i], tp->sack_end[i + 1])) tp->sack_end[i + 1] = tp->sack_end[i];
      remove_block(tp, i);
    } else {
      i++;
    }
  }
  for (uint32_t i = tp->sack_count; i < TCP_SACK_BLOCKS; i++) tp->sack_start[i] = tp->sack_end[i] = 0;
}

uint32_t tcp_sack_build(tcp_conn *tp, uint8_t *out, uint32_t room) {
  if (tp->seg_next == queue_head(tp)) return 0;
  // Blocks whose start left the queue (delivered or given up) go; the rest
  // reach to the end of their queued run.
  for (uint32_t i = tp->sack_count; i-- > 0;) {
    uint32_t end;
    if (!run_end(tp, tp->sack_start[i], &end))
      remove_block(tp, i);
    else
      tp->sack_end[i] = end;
  }
  while (tp->sack_count > kReportBlocks) remove_block(tp, tp->sack_count - 1);
  tcp_sack_sort(tp);
  // The most recent arrivals first: the block of the newest segment leads.
  uint32_t written = 0, starts[kWrittenBlocks] = {};
  uint32_t max_blocks = room >= 2 ? (room - 2) / 8 : 0;
  if (max_blocks > kWrittenBlocks) max_blocks = kWrittenBlocks;
  for (uint32_t i = tp->sack_arrivals; i-- > 0 && written < max_blocks;) {
    uint32_t a = tp->sack_arrival[i], v = tp->sack_arrival_block[i];
    for (uint32_t j = 0; j < tp->sack_prev_count; j++)
      if (tp->sack_prev_end[j] == a) {
        v = tp->sack_prev_start[j];
        tp->sack_arrival_block[i] = v;
        break;
      }
    bool done = false;
    for (uint32_t k = 0; k < written; k++) done = done || starts[k] == v;
    if (done) continue;
    for (uint32_t k = 0; k < tp->sack_count; k++) {
      if (tp->sack_start[k] != v) continue;
      net_put32_be(out + 2 + 8 * written, tp->sack_start[k]);
      net_put32_be(out + 6 + 8 * written, tp->sack_end[k]);
      starts[written++] = v;
      break;
    }
  }
  for (uint32_t i = 0; i < TCP_SACK_BLOCKS; i++) {
    tp->sack_prev_start[i] = tp->sack_start[i];
    tp->sack_prev_end[i] = tp->sack_end[i];
  }
  tp->sack_prev_count = tp->sack_count;
  if (!written) return 0;
  out[0] = 5;
  out[1] = static_cast<uint8_t>(2 + 8 * written);
  tcp_stats.sack_built++;
  return out[1];
}

void tcp_sack_hole_remove(tcp_conn *tp, int index) {
  for (int k = index; k + 1 < TCP_SACK_BLOCKS; k++) {
    tp->hole_start[k] = tp->hole_start[k + 1];
    tp->hole_end[k] = tp->hole_end[k + 1];
  }
  tp->hole_start[TCP_SACK_BLOCKS - 1] = tp->hole_end[TCP_SACK_BLOCKS - 1] = 0;
}

void tcp_sack_parse(tcp_conn *tp, const uint8_t *o, uint32_t n, uint32_t ack) {
  uint32_t count = n / 8;
  if (count > TCP_SACK_BLOCKS) count = TCP_SACK_BLOCKS;
  if (!count) return;
  tcp_stats.sack_rcvd++;
  if (count > tcp_stats.sack_max_blocks) tcp_stats.sack_max_blocks = count;
  uint32_t start[TCP_SACK_BLOCKS], end[TCP_SACK_BLOCKS], kept = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t s = net_get32_be(o + 8 * i), e = net_get32_be(o + 8 * i + 4);
    // Only what was sent and lies above the acknowledgement says anything.
    if (!SEQ_LT(s, tp->snd_max) || !SEQ_LEQ(e, tp->snd_max) || !SEQ_GT(e, ack) || !SEQ_LT(s, e)) continue;
    uint32_t k = kept++;
    while (k > 0 && SEQ_GT(start[k - 1], s)) {
      start[k] = start[k - 1];
      end[k] = end[k - 1];
      k--;
    }
    start[k] = s;
    end[k] = e;
  }
  uint32_t holes = 0, edge = ack;
  for (uint32_t i = 0; i < kept; i++) {
    if (SEQ_LT(edge, start[i]) && holes < TCP_SACK_BLOCKS) {
      tp->hole_start[holes] = edge;
      tp->hole_end[holes] = start[i];
      holes++;
    }
    if (SEQ_GT(end[i], edge)) edge = end[i];
  }
  for (uint32_t i = holes; i < TCP_SACK_BLOCKS; i++) tp->hole_start[i] = tp->hole_end[i] = 0;
  uint32_t first_start = net_get32_be(o), first_end = net_get32_be(o + 4);
  if (holes && (first_start != tp->sack_recover_start || first_end != tp->sack_recover_end)) {
    // A new report of the receiver: the holes are worth sending now.
    tp->sack_recover_start = first_start;
    tp->sack_recover_end = first_end;
    tp->t_timer[TCPT_PERSIST] = 0;
    tp->t_rxtcur = 57600;
    tp->t_flags |= TF_SACK_RECOVER;
  }
}

void tcp_sack_acked(tcp_conn *tp, uint32_t ack) {
  for (int i = 0; i < TCP_SACK_BLOCKS;) {
    if (tp->hole_start[i] != tp->hole_end[i] && SEQ_LEQ(tp->hole_end[i], ack))
      tcp_sack_hole_remove(tp, i);
    else
      i++;
  }
  if (!tp->rexmit_count) return;
  if (SEQ_GT(ack, tp->rexmit_high)) {
    tp->rexmit_count = 0;
    return;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < tp->rexmit_count; i++)
    if (!SEQ_LT(tp->rexmit_start[i], ack)) tp->rexmit_start[k++] = tp->rexmit_start[i];
  tp->rexmit_count = static_cast<uint8_t>(k);
}

bool tcp_sack_rexmit_has(const tcp_conn *tp, uint32_t seq) {
  for (uint32_t i = 0; i < tp->rexmit_count; i++)
    if (tp->rexmit_start[i] == seq) return true;
  return false;
}

bool tcp_sack_rexmit_add(tcp_conn *tp, uint32_t seq) {
  if (tp->rexmit_count >= TCP_SACK_REXMIT) return false;
  uint32_t k = tp->rexmit_count++;
  while (k > 0 && SEQ_GT(tp->rexmit_start[k - 1], seq)) {
    tp->rexmit_start[k] = tp->rexmit_start[k - 1];
    k--;
  }
  tp->rexmit_start[k] = seq;
  tp->rexmit_high = tp->rexmit_start[tp->rexmit_count - 1];
  return true;
}

// A hole whose retransmission was lost too is sent again after the time-out.
void tcp_sack_timeout(tcp_conn *tp) {
  if (!tp->rexmit_count || SEQ_LT(tp->snd_una, tp->rexmit_start[0]) || SEQ_GT(tp->snd_una, tp->rexmit_high)) return;
  for (uint32_t i = 0; i < tp->rexmit_count; i++) {
    if (tp->rexmit_start[i] != tp->snd_una) continue;
    for (uint32_t k = i; k + 1 < tp->rexmit_count; k++) tp->rexmit_start[k] = tp->rexmit_start[k + 1];
    tp->rexmit_count--;
    if (tp->rexmit_count) tp->rexmit_high = tp->rexmit_start[tp->rexmit_count - 1];
    return;
  }
}
