// The NAT's FTP rewrite: the control connection's PORT commands and
// passive-mode answers name the outside address and a mapped port, and the
// change in length moves the connection's sequence numbers.
#include <stdio.h>
#include <string.h>

#include "nat_internal.h"
#include "net_os.h"

namespace nat_core {
namespace {

constexpr uint32_t kFtpMaxDatagram = 2048;

bool seq_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

int32_t out_offset(const nat_entry *e, uint32_t seq) {
  return e->ftp_pos_valid && seq_after(seq, e->ftp_pos) ? e->ftp_after : e->ftp_before;
}

int32_t in_offset(const nat_entry *e, uint32_t ack) {
  return e->ftp_pos_valid && seq_after(ack - static_cast<uint32_t>(e->ftp_after), e->ftp_pos) ? e->ftp_after
                                                                                           : e->ftp_before;
}

// Six comma-separated numbers of 0 to 255 from text[at]: the index past
// them, or 0.
size_t read_six(const uint8_t *text, size_t len, size_t at, uint8_t out[6]) {
  for (int i = 0; i < 6; i++) {
    if (i && (at >= len || text[at++] != ',')) return 0;
    uint32_t v = 0;
    size_t digits = 0;
    while (at < len && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      v = v * 10 + (text[at++] - '0');
      digits++;
    }
    if (digits == 0 || v > 255) return 0;
    out[i] = static_cast<uint8_t>(v);
  }
  return at;
}

// The TCP checksum of the contiguous datagram d, summed again.
void tcp_cksum_all(uint8_t *d, uint32_t hlen, uint32_t total) {
  const uint32_t tlen = total - hlen;
  uint8_t pseudo[12] = {};
  memcpy(pseudo, d + 12, 8);
  pseudo[9] = 6;
  pseudo[10] = static_cast<uint8_t>(tlen >> 8);
  pseudo[11] = static_cast<uint8_t>(tlen);
  uint8_t *t = d + hlen;
  wr16(t + 16, 0);
  uint32_t sum = net_cksum(pseudo, 6);
  // An odd length is summed with a zero byte after it.
  uint32_t body = net_cksum(t, tlen / 2);
  if (tlen & 1) {
    const uint8_t last[2] = {t[tlen - 1], 0};
    body += net_cksum(last, 1);
  }
  sum += body;
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  wr16(t + 16, static_cast<uint16_t>(~sum));
}

}  // namespace

// The FTP control connection's payload: an outbound PORT command, or the
// 2xx answer to a PASV while the entry's flag is set, names the inside
// host's data port: an expected entry is made for it toward the control
// connection's remote, and the text names the outside address and the
// entry's mapped port instead. An inbound PASV sets the flag. *pp may be
// replaced by a packet of the new length; false drops it (no memory).
bool ftp_rewrite(net_pkt **pp, uint32_t hlen, nat_entry *ctl, dir d) {
  net_pkt *p = *pp;
  if (p->pkt_len > kFtpMaxDatagram || net_pkt_pullup(pp, p->pkt_len, 0x3Fu) != 0) return true;
  p = *pp;
  uint8_t *t = p->data + hlen;
  const uint32_t thl = (t[12] >> 4) * 4u;
  if (hlen + thl > p->pkt_len) return true;
  const uint8_t *text = t + thl;
  const size_t len = p->pkt_len - hlen - thl;
  const bool cmd = rd16(t + 2) == kFtpPort;  // toward the server
  if (d == dir::in) {
    if (cmd && len >= 4 && memcmp(text, "PASV", 4) == 0) ctl->flags |= NAT_FLAG_PASV;
    return true;
  }
  size_t from = 0;
  if (cmd) {
    if (len < 5 || memcmp(text, "PORT", 4) != 0) return true;
    from = 5;
  } else {
    if (!(ctl->flags & NAT_FLAG_PASV) || len == 0) return true;
    ctl->flags &= static_cast<uint8_t>(~NAT_FLAG_PASV);
    if (text[0] != '2') return true;
    for (from = 4; from < len && !(text[from] >= '0' && text[from] <= '9'); from++) {
    }
  }
  uint8_t six[6];
  const size_t end = read_six(text, len, from, six);
  if (!end) return true;
  const uint16_t inside_port = static_cast<uint16_t>(six[5] << 8 | six[4]);  // network order
  const uint16_t mapped = new_port();
  if (!mapped) return true;
  nat_entry *x = make_entry(6, ctl->remote_addr, 0, ctl->outside_addr, ctl->inside_addr, inside_port, mapped,
                            NAT_KIND_EXPECTED);
  if (!x) return true;
  x->tcp_state = NAT_TCP_EXPECTED;
  const uint8_t *o = reinterpret_cast<const uint8_t *>(&ctl->outside_addr);
  const uint16_t mp = net_htons(mapped);
  char repl[32];
  const int n = snprintf(repl, sizeof repl, "%u,%u,%u,%u,%u,%u", o[0], o[1], o[2], o[3], mp >> 8, mp & 0xFFu);
  const int32_t delta = n - static_cast<int32_t>(end - from);
  uint8_t buf[kFtpMaxDatagram + 32];
  const uint32_t head = hlen + thl + static_cast<uint32_t>(from);
  memcpy(buf, p->data, head);
  memcpy(buf + head, repl, static_cast<size_t>(n));
  memcpy(buf + head + n, text + end, len - end);
  const uint32_t total = p->pkt_len + static_cast<uint32_t>(delta);
  auto *h = reinterpret_cast<ip_hdr *>(buf);
  h->total_len = net_htons(static_cast<uint16_t>(total));
  tcp_cksum_all(buf, hlen, total);
  if (delta != 0) {
    const uint32_t seq = net_htonl(rd32(t + 4));
    // A retransmission of the rewritten segment keeps the offsets it set.
    if (!ctl->ftp_pos_valid || seq_after(seq, ctl->ftp_pos)) {
      ctl->ftp_before = out_offset(ctl, seq);
      ctl->ftp_after = ctl->ftp_before + delta;
      ctl->ftp_pos = seq;
      ctl->ftp_pos_valid = 1;
    }
  }
  net_pkt *q = net_pkt_from_bytes(buf, total, static_cast<int32_t>(p->data - p->buf_start));
  if (!q) {
    nat_stats.drop_no_memory++;
    return false;
  }
  q->iface = p->iface;
  q->link_type = p->link_type;
  net_pkt_free(p);
  *pp = q;
  return true;
}

// The control connection's sequence offsets on an outbound segment, its
// acknowledgement offsets on an inbound one.
void ftp_shift(nat_entry *e, uint8_t *t, dir d) {
  if (!e->ftp_pos_valid) return;
  const uint32_t seq = net_htonl(rd32(t + 4)), ack = net_htonl(rd32(t + 8));
  uint32_t nv;
  int at;
  if (d == dir::out) {
    nv = seq + static_cast<uint32_t>(out_offset(e, seq));
    at = 4;
  } else {
    if (!(t[13] & 0x10u)) return;
    nv = ack - static_cast<uint32_t>(in_offset(e, ack));
    at = 8;
  }
  const uint32_t old_w = rd32(t + at), new_w = net_htonl(nv);
  memcpy(t + at, &new_w, 4);
  adjust32(t + 16, old_w, new_w);
}

}  // namespace nat_core
