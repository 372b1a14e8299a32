// Port-translating NAT between the tethered host's network and the data
// call. Entries are found through 16 buckets keyed by the remote port, so
// both directions look in the same bucket; checksums are adjusted
// incrementally (RFC 1624) for the rewritten words, and the IPv4 header
// checksum is recomputed.
#include "nat.h"

#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "net_iface.h"
#include "net_os.h"

nat_stats_t nat_stats;
uint16_t nat_tcp_timeout = 300, nat_udp_timeout = 120;
uint16_t nat_mss_clamp, nat_window_clamp;

namespace {

constexpr uint16_t kIcmpTimeout = 30;

struct nat_forward {
  nat_forward *next;
  uint16_t external_port; /* network order */
  uint16_t inside_port;
  uint32_t inside_addr;
  uint8_t protocol;
};

struct nat_host_map {
  nat_host_map *next;
  uint32_t inside;
  uint32_t outside;
};

struct nat_settings {
  bool enabled;
  uint32_t outside_addr, outside_mask, inside_addr, inside_mask;
  int outside_if;
  bool dmz;
  uint32_t dmz_addr;
  uint16_t next_port;
  uint32_t clock;
};

nat_settings g_nat;
nat_entry *g_buckets[NAT_BUCKETS];
nat_entry *g_all;
uint32_t g_count;
nat_forward *g_forwards;
nat_host_map *g_host_maps;

// Fragments of one datagram, held until its first fragment says how to
// translate them (only that one carries the ports), then sent on with it.
constexpr uint32_t kFragMemCap = 10240, kChainCost = 100, kBlockCost = 68, kChainMaxAge = 120;
constexpr uint32_t kBlockSlots = 16;
constexpr uint8_t kChainFirstSeen = 0x1, kChainReleased = 0x2;
struct frag_block {
  net_pkt *pkts[kBlockSlots];
  frag_block *next;
};
struct frag_chain {
  frag_chain *next;
  uint32_t src, dst;
  uint8_t proto;
  uint16_t id;
  uint32_t total;   // the datagram's payload bytes, 0 until its last fragment came
  uint32_t passed;  // payload bytes sent on or handed back
  uint32_t charged;
  uint16_t age;
  frag_block *blocks;
  nat_entry *entry;   // null for a DMZ datagram without an entry
  uint32_t new_addr;  // what the translation wrote: the source out, the destination in
  bool out;
  uint8_t flags;
};
frag_chain *g_chains;
uint32_t g_frag_mem;
// What the last translation wrote, for the fragments that follow it.
nat_entry *g_used;
uint32_t g_used_addr;

enum class dir { out, in };

uint32_t bucket_of(uint16_t port) { return (port + (port >> 8)) & (NAT_BUCKETS - 1); }

int proto_slot(uint8_t proto) { return proto == 1 ? 0 : proto == 6 ? 1 : 2; }

// RFC 1624: HC' = ~(~HC + ~m + m'), over 16-bit words in wire order.
void adjust16(uint8_t *sum, uint16_t old_word, uint16_t new_word) {
  uint16_t hc;
  memcpy(&hc, sum, 2);
  uint32_t s = static_cast<uint16_t>(~hc);
  s += static_cast<uint16_t>(~old_word);
  s += new_word;
  s = (s & 0xFFFFu) + (s >> 16);
  s = (s & 0xFFFFu) + (s >> 16);
  hc = static_cast<uint16_t>(~s);
  memcpy(sum, &hc, 2);
}

void adjust32(uint8_t *sum, uint32_t old_v, uint32_t new_v) {
  adjust16(sum, static_cast<uint16_t>(old_v), static_cast<uint16_t>(new_v));
  adjust16(sum, static_cast<uint16_t>(old_v >> 16), static_cast<uint16_t>(new_v >> 16));
}

void ip_cksum(ip_hdr *h) {
  h->cksum = 0;
  h->cksum = static_cast<uint16_t>(~net_cksum(h, (h->ver_ihl & 0x0Fu) * 2u));
}

uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
void wr16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

bool port_in_use(uint16_t port_n) {
  for (const nat_entry *e = g_all; e; e = e->all_next)
    if (e->mapped_port == port_n) return true;
  return false;
}

uint16_t new_port() {
  for (uint32_t tries = 0; tries < 65536u; tries++) {
    uint16_t p = g_nat.next_port++;
    if (g_nat.next_port < NAT_PORT_FIRST) g_nat.next_port = NAT_PORT_FIRST;
    if (p < NAT_PORT_FIRST) continue;
    const uint16_t n = net_htons(p);
    if (!port_in_use(n)) return n;
  }
  return 0;
}

void free_chains_of(const nat_entry *e);

void unlink_entry(nat_entry *e) {
  free_chains_of(e);
  nat_entry **pp = &g_buckets[bucket_of(e->remote_port)];
  while (*pp && *pp != e) pp = &(*pp)->hash_next;
  if (*pp) *pp = e->hash_next;
  pp = &g_all;
  while (*pp && *pp != e) pp = &(*pp)->all_next;
  if (*pp) *pp = e->all_next;
  nat_stats.freed[proto_slot(e->protocol)]++;
  g_count--;
  net_free(e);
}

nat_entry *make_entry(uint8_t proto, uint32_t remote, uint16_t rport, uint32_t outside, uint32_t inside,
                      uint16_t iport, uint16_t mapped, uint8_t kind) {
  if (g_count >= NAT_MAX_ENTRIES) {
    nat_stats.drop_table_full++;
    return nullptr;
  }
  auto *e = static_cast<nat_entry *>(net_zalloc(sizeof(nat_entry)));
  if (!e) {
    nat_stats.drop_no_memory++;
    return nullptr;
  }
  e->protocol = proto;
  e->remote_addr = remote;
  e->remote_port = rport;
  e->outside_addr = outside;
  e->inside_addr = inside;
  e->inside_port = iport;
  e->mapped_port = mapped;
  e->kind = kind;
  e->last_used = g_nat.clock;
  // Newest first: an inbound ICMP message finds the latest ICMP entry.
  const uint32_t b = bucket_of(rport);
  e->hash_next = g_buckets[b];
  g_buckets[b] = e;
  e->all_next = g_all;
  g_all = e;
  // The first entry wakes "arp_nat tick", which sleeps while neither
  // table holds entries: without it nothing would ever expire.
  if (g_count++ == 0) net_task_wake(NET_TASK_ARP_TICK);
  nat_stats.made[proto_slot(proto)]++;
  return e;
}

bool inside_net(uint32_t a) { return (a & g_nat.inside_mask) == (g_nat.inside_addr & g_nat.inside_mask); }

uint32_t outside_for(uint32_t inside) {
  for (const nat_host_map *m = g_host_maps; m; m = m->next)
    if (m->inside == inside) return m->outside;
  return g_nat.outside_addr;
}

void tcp_track(nat_entry *e, const uint8_t *t, dir d) {
  const uint8_t fl = t[13];
  if (fl & 0x02u) {
    e->tcp_state = d == dir::out ? NAT_TCP_SYN_OUT : NAT_TCP_SYN_IN;
  } else if (fl & 0x01u) {
    if (d == dir::out) e->tcp_state = e->tcp_state < NAT_TCP_FIN_OUT ? NAT_TCP_FIN_BOTH : NAT_TCP_FIN_OUT;
    else e->tcp_state = e->tcp_state < NAT_TCP_FIN_IN ? NAT_TCP_FIN_IN : NAT_TCP_FIN_BOTH;
  } else if ((fl & 0x10u) && e->tcp_state < NAT_TCP_ESTABLISHED) {
    e->tcp_state = NAT_TCP_ESTABLISHED;
  }
  const uint32_t seq = rd32(t + 4), ack = rd32(t + 8);
  if (d == dir::out) {
    if (seq == e->last_seq_out && ack == e->last_ack_out) e->rexmit_out++;
    e->last_seq_out = seq;
    e->last_ack_out = ack;
  } else {
    if (seq == e->last_seq_in && ack == e->last_ack_in) e->rexmit_in++;
    e->last_seq_in = seq;
    e->last_ack_in = ack;
  }
}

// The window and, on a SYN whose first option is the MSS, the segment size
// are lowered to the clamps.
void tcp_clamp(uint8_t *t, uint32_t tcp_len) {
  uint8_t *sum = t + 16;
  if (nat_window_clamp && net_htons(rd16(t + 14)) > nat_window_clamp) {
    const uint16_t old = rd16(t + 14), nw = net_htons(nat_window_clamp);
    wr16(t + 14, nw);
    adjust16(sum, old, nw);
  }
  const uint32_t off = (t[12] >> 4) * 4u;
  if (nat_mss_clamp && (t[13] & 0x02u) && off >= 24 && tcp_len >= 24 && t[20] == 2 && t[21] == 4 &&
      net_htons(rd16(t + 22)) > nat_mss_clamp) {
    const uint16_t old = rd16(t + 22), nm = net_htons(nat_mss_clamp);
    wr16(t + 22, nm);
    adjust16(sum, old, nm);
  }
}

// Sends a translated packet on by its new destination; 0 either way (the
// packet is consumed).
int forward(net_pkt *p) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  if (h->ttl <= 1) {
    icmp_send_time_exceeded(p, 0);
    net_pkt_free(p);
    return 0;
  }
  uint32_t hop = 0;
  net_iface *out = ip_route_for(h->dst, &hop);
  if (!out) {
    ip_stats.ipOutNoRoutes++;
    net_pkt_free(p);
    return 0;
  }
  h->ttl--;
  ip_cksum(h);
  p->iface = out;
  p->fhost = hop;
  ip_stats.ipForwDatagrams++;
  if (out->hdr_len + p->pkt_len <= out->mtu) {
    ipv4_link_send(p, hop);
    return 0;
  }
  if (!(net_htons(h->frag) & NET_IP_DF)) {
    ipv4_fragment(p, hop);
    return 0;
  }
  icmp_send_unreach(4, h->dst, h->src, p, 1, out);
  nat_stats.drop_mtu++;
  net_pkt_free(p);
  return 0;
}

// The header bytes translation reads, made contiguous.
bool headers_ready(net_pkt **pp, uint32_t hlen) {
  net_pkt *p = *pp;
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  uint32_t need;
  if (h->proto == 6) {
    if (p->pkt_len < hlen + 20) return false;
    uint8_t off = 0;
    net_pkt_read(p, static_cast<int32_t>(hlen + 12), &off, 1);
    need = hlen + (off >> 4) * 4u;
    if ((off >> 4) < 5) return false;
  } else if (h->proto == 17) {
    need = hlen + 8;
  } else {
    uint8_t type = 0;
    if (p->pkt_len < hlen + 8) return false;
    net_pkt_read(p, static_cast<int32_t>(hlen), &type, 1);
    if (type == 0 || type == 8 || type == 13 || type == 14) {
      need = hlen + 8;
    } else if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) {
      uint8_t vi = 0;
      if (p->pkt_len < hlen + 8 + 20) return false;
      net_pkt_read(p, static_cast<int32_t>(hlen + 8), &vi, 1);
      if ((vi >> 4) != 4 || (vi & 0x0Fu) < 5) return false;
      need = hlen + 8 + (vi & 0x0Fu) * 4u + 8;
    } else {
      return false;
    }
  }
  if (need > p->pkt_len) return false;
  return net_pkt_pullup(pp, need, 0x3Fu) == 0;
}

constexpr uint16_t kFtpPort = 0x1500;  // 21, network order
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

int nat_translate_out(net_pkt *p, uint32_t hlen, uint32_t outside) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint8_t *l4 = p->data + hlen;
  uint16_t sport = 0, dport = 0;
  if (h->proto != 1) {
    sport = rd16(l4);
    dport = rd16(l4 + 2);
  } else if (l4[0] != 8 && l4[0] != 13) {
    return 1;  // only requests open an ICMP entry; other messages pass as they are
  }
  nat_entry *e = nullptr;
  for (nat_entry *c = g_buckets[bucket_of(dport)]; c; c = c->hash_next)
    if (c->protocol == h->proto && c->inside_port == sport && c->inside_addr == h->src &&
        c->outside_addr == outside && c->remote_addr == h->dst && c->remote_port == dport && c->kind != NAT_KIND_EXPECTED) {
      e = c;
      break;
    }
  if (!e) {
    uint16_t mapped = 0;
    if (h->proto != 1 && (mapped = new_port()) == 0) {
      nat_stats.drop_table_full++;
      net_pkt_free(p);
      return 0;
    }
    e = make_entry(h->proto, h->dst, dport, outside, h->src, sport, mapped, NAT_KIND_DYNAMIC);
    if (!e) {
      net_pkt_free(p);
      return 0;
    }
  }
  e->last_used = g_nat.clock;
  if (h->proto == 6 && (dport == kFtpPort || (sport == kFtpPort && (e->flags & NAT_FLAG_PASV)))) {
    if (!ftp_rewrite(&p, hlen, e, dir::out)) return 0;
    h = reinterpret_cast<ip_hdr *>(p->data);
    l4 = p->data + hlen;
  }
  const uint32_t len = p->pkt_len - hlen;
  if (h->proto == 6) {
    tcp_track(e, l4, dir::out);
    ftp_shift(e, l4, dir::out);
    adjust32(l4 + 16, h->src, outside);
    adjust16(l4 + 16, sport, e->mapped_port);
    wr16(l4, e->mapped_port);
    tcp_clamp(l4, len);
  } else if (h->proto == 17) {
    if (rd16(l4 + 6) != 0) {
      adjust32(l4 + 6, h->src, outside);
      adjust16(l4 + 6, sport, e->mapped_port);
      if (rd16(l4 + 6) == 0) wr16(l4 + 6, 0xFFFFu);
    }
    wr16(l4, e->mapped_port);
  }
  h->src = outside;
  g_used = e;
  g_used_addr = outside;
  e->pkts_out++;
  e->bytes_out += p->pkt_len;
  nat_stats.pkts_out++;
  nat_stats.bytes_out += p->pkt_len;
  return forward(p);
}

nat_entry *find_in(uint8_t proto, uint32_t remote, uint16_t rport, uint16_t mapped, uint32_t outside) {
  for (nat_entry *c = g_buckets[bucket_of(rport)]; c; c = c->hash_next)
    if (c->protocol == proto && c->kind != NAT_KIND_EXPECTED && c->mapped_port == mapped && c->remote_port == rport &&
        c->remote_addr == remote && c->outside_addr == outside)
      return c;
  return nullptr;
}

// An ICMP error about one of the inside host's packets: the quoted packet
// must be one this NAT sent (from the outside address and a mapped port,
// to the remote of a live entry), or the error is dropped, so a forged
// quote neither reaches the host nor touches an entry.
int translate_error_in(net_pkt *p, uint32_t hlen) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint8_t *icmp = p->data + hlen;
  auto *inner = reinterpret_cast<ip_hdr *>(icmp + 8);
  const uint32_t ihl = (inner->ver_ihl & 0x0Fu) * 4u;
  uint8_t *il4 = icmp + 8 + ihl;
  nat_entry *e = nullptr;
  if (inner->src == h->dst) {
    if (inner->proto == 6 || inner->proto == 17)
      e = find_in(inner->proto, inner->dst, rd16(il4 + 2), rd16(il4), h->dst);
    else if (inner->proto == 1 && il4[0] == 8)
      e = find_in(1, inner->dst, 0, 0, h->dst);
  }
  if (!e) {
    // Not about a translated flow: the module's own packets' errors go to
    // its own ICMP.
    if (inner->src == h->dst && (inner->proto == 6 || inner->proto == 17) && net_htons(rd16(il4)) >= NAT_PORT_FIRST &&
        port_in_use(rd16(il4))) {
      nat_stats.drop_forged_error++;
      net_pkt_free(p);
      return 0;
    }
    return 1;
  }
  e->last_used = g_nat.clock;
  const uint32_t icmp_len = p->pkt_len - hlen;
  inner->src = e->inside_addr;
  if (inner->proto != 1) wr16(il4, e->inside_port);
  ip_cksum(inner);
  g_used = e;
  g_used_addr = e->inside_addr;
  // The quote changed in several places: the message's checksum is summed
  // again rather than adjusted word by word.
  (void)icmp_len;
  wr16(icmp + 2, 0);
  wr16(icmp + 2, static_cast<uint16_t>(~net_pkt_cksum(p, hlen, 0)));
  h->dst = e->inside_addr;
  nat_stats.pkts_in++;
  nat_stats.bytes_in += p->pkt_len;
  return forward(p);
}

int nat_translate_in(net_pkt *p, uint32_t hlen) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint8_t *l4 = p->data + hlen;
  uint16_t sport = 0, dport = 0;
  if (h->proto == 1) {
    const uint8_t type = l4[0];
    if (type == 3 || type == 4 || type == 11 || type == 12) return translate_error_in(p, hlen);
    if (type != 0 && type != 8) return 1;
  } else {
    sport = rd16(l4);
    dport = rd16(l4 + 2);
  }
  nat_entry *e = find_in(h->proto, h->src, sport, dport, h->dst);
  if (!e && h->proto == 6 && (l4[13] & 0x12u) == 0x02u) {
    for (nat_entry *c = g_all; c; c = c->all_next)
      // Only the control connection's remote may open the data connection
      // it was told of: any other host would reach the inside port.
      if (c->kind == NAT_KIND_EXPECTED && c->protocol == 6 && c->mapped_port == dport && c->remote_addr == h->src &&
          c->outside_addr == h->dst) {
        e = make_entry(6, h->src, sport, c->outside_addr, c->inside_addr, c->inside_port, dport, NAT_KIND_DYNAMIC);
        unlink_entry(c);
        break;
      }
    if (!e)
      for (const nat_forward *f = g_forwards; f; f = f->next)
        if (f->external_port == dport && f->protocol == 6 && h->dst == g_nat.outside_addr) {
          e = make_entry(6, h->src, sport, h->dst, f->inside_addr, f->inside_port, dport, NAT_KIND_FORWARD);
          break;
        }
  }
  if (!e && h->proto == 17)
    for (const nat_forward *f = g_forwards; f; f = f->next)
      if (f->external_port == dport && f->protocol == 17 && h->dst == g_nat.outside_addr) {
        e = make_entry(17, h->src, sport, h->dst, f->inside_addr, f->inside_port, dport, NAT_KIND_FORWARD);
        break;
      }
  if (!e && g_nat.dmz) {
    if (h->proto == 6) {
      e = make_entry(6, h->src, sport, h->dst, g_nat.dmz_addr, dport, dport, NAT_KIND_DYNAMIC);
    } else {
      if (h->proto == 17 && rd16(l4 + 6) != 0) adjust32(l4 + 6, h->dst, g_nat.dmz_addr);
      h->dst = g_nat.dmz_addr;
      g_used_addr = g_nat.dmz_addr;
      return forward(p);
    }
  }
  if (!e) return 1;  // for the module itself, at the data call's address
  e->last_used = g_nat.clock;
  if (h->proto == 6) {
    // Tracked in the inside host's numbering, as outbound segments are.
    ftp_shift(e, l4, dir::in);
    tcp_track(e, l4, dir::in);
    if (dport == kFtpPort && !ftp_rewrite(&p, hlen, e, dir::in)) return 0;
    h = reinterpret_cast<ip_hdr *>(p->data);
    l4 = p->data + hlen;
    adjust32(l4 + 16, h->dst, e->inside_addr);
    adjust16(l4 + 16, dport, e->inside_port);
    wr16(l4 + 2, e->inside_port);
    tcp_clamp(l4, p->pkt_len - hlen);
  } else if (h->proto == 17) {
    if (rd16(l4 + 6) != 0) {
      adjust32(l4 + 6, h->dst, e->inside_addr);
      adjust16(l4 + 6, dport, e->inside_port);
      if (rd16(l4 + 6) == 0) wr16(l4 + 6, 0xFFFFu);
    }
    wr16(l4 + 2, e->inside_port);
  }
  h->dst = e->inside_addr;
  g_used = e;
  g_used_addr = e->inside_addr;
  e->pkts_in++;
  e->bytes_in += p->pkt_len;
  nat_stats.pkts_in++;
  nat_stats.bytes_in += p->pkt_len;
  return forward(p);
}

uint32_t payload_of(const net_pkt *p) {
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  return net_htons(h->total_len) - (h->ver_ihl & 0x0Fu) * 4u;
}

void free_chain(frag_chain *c) {
  frag_chain **pp = &g_chains;
  while (*pp && *pp != c) pp = &(*pp)->next;
  if (*pp) *pp = c->next;
  while (frag_block *b = c->blocks) {
    c->blocks = b->next;
    for (net_pkt *&q : b->pkts)
      if (q) net_pkt_free(q);
    net_free(b);
  }
  g_frag_mem -= c->charged;
  net_free(c);
}

void free_chains_of(const nat_entry *e) {
  for (frag_chain *c = g_chains; c;) {
    frag_chain *next = c->next;
    if (c->entry == e) free_chain(c);
    c = next;
  }
}

bool charge(frag_chain *c, uint32_t bytes, bool over_cap_ok) {
  if (!over_cap_ok && g_frag_mem + bytes > kFragMemCap) return false;
  g_frag_mem += bytes;
  c->charged += bytes;
  return true;
}

frag_chain *chain_for(const ip_hdr *h, bool out, bool first) {
  for (frag_chain *c = g_chains; c; c = c->next)
    if (c->src == h->src && c->dst == h->dst && c->proto == h->proto && c->id == h->id) return c;
  if (!first && g_frag_mem + kChainCost > kFragMemCap) return nullptr;
  auto *c = static_cast<frag_chain *>(net_zalloc(sizeof(frag_chain)));
  if (!c) {
    nat_stats.drop_no_memory++;
    return nullptr;
  }
  c->src = h->src;
  c->dst = h->dst;
  c->proto = h->proto;
  c->id = h->id;
  c->out = out;
  charge(c, kChainCost, true);
  c->next = g_chains;
  g_chains = c;
  // The chain ages on "arp_nat tick", which sleeps while nothing is held.
  net_task_wake(NET_TASK_ARP_TICK);
  return c;
}

// Holds p in the chain's first free slot; false (p not taken) without room.
bool hold(frag_chain *c, net_pkt *p, bool over_cap_ok) {
  frag_block **bp = &c->blocks;
  for (; *bp; bp = &(*bp)->next)
    for (net_pkt *&q : (*bp)->pkts)
      if (!q) {
        if (!charge(c, p->pkt_len, over_cap_ok)) return false;
        q = p;
        return true;
      }
  if (!over_cap_ok && g_frag_mem + kBlockCost + p->pkt_len > kFragMemCap) return false;
  auto *b = static_cast<frag_block *>(net_zalloc(sizeof(frag_block)));
  if (!b) {
    nat_stats.drop_no_memory++;
    return false;
  }
  charge(c, kBlockCost, true);
  charge(c, p->pkt_len, true);
  b->pkts[0] = p;
  *bp = b;
  return true;
}

void note_passed(frag_chain *c, const net_pkt *p) {
  c->passed += payload_of(p);
}

bool complete(const frag_chain *c) { return c->total != 0 && c->passed >= c->total; }

// A fragment after the first: only its addresses change.
int send_translated_fragment(frag_chain *c, net_pkt *p) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  if (c->out) {
    h->src = c->new_addr;
    nat_stats.pkts_out++;
    nat_stats.bytes_out += p->pkt_len;
  } else {
    h->dst = c->new_addr;
    nat_stats.pkts_in++;
    nat_stats.bytes_in += p->pkt_len;
  }
  if (c->entry) c->entry->last_used = g_nat.clock;
  return forward(p);
}

// Takes the held packets out in arrival order.
net_pkt *take_held(frag_chain *c, uint32_t *count) {
  net_pkt *head = nullptr, **tail = &head;
  for (frag_block *b = c->blocks; b; b = b->next)
    for (net_pkt *&q : b->pkts)
      if (q) {
        note_passed(c, q);
        g_frag_mem -= q->pkt_len;
        c->charged -= q->pkt_len;
        q->qlink = nullptr;
        *tail = q;
        tail = &q->qlink;
        q = nullptr;
        (*count)++;
      }
  return head;
}

// The first fragment, or a whole datagram: headers made contiguous and
// translated by direction.
int translate_first(net_pkt **pp, uint32_t hlen, bool out) {
  if (!headers_ready(pp, hlen)) {
    nat_stats.drop_header++;
    net_pkt_free(*pp);
    return 0;
  }
  net_pkt *p = *pp;
  if (out) return nat_translate_out(p, hlen, outside_for(reinterpret_cast<const ip_hdr *>(p->data)->src));
  return nat_translate_in(p, hlen);
}

// A fragment of a translated flow. 1: p goes on to the module's own input
// (with *list held back packets of a released chain); 0: consumed.
int fragment_input(net_pkt **pp, net_pkt **list, uint32_t *count, bool out) {
  net_pkt *p = *pp;
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  const uint16_t frag = net_htons(h->frag);
  const bool first = (frag & NET_IP_OFFMASK) == 0;
  frag_chain *c = chain_for(h, out, first);
  if (!c) {
    nat_stats.drop_fragment++;
    net_pkt_free(p);
    return 0;
  }
  if (!(frag & NET_IP_MF)) c->total = (frag & NET_IP_OFFMASK) * 8u + payload_of(p);
  if (c->flags & kChainReleased) {
    // Not for the tethered host: the module's own reassembly takes it.
    note_passed(c, p);
    if (complete(c)) free_chain(c);
    return 1;
  }
  if (c->flags & kChainFirstSeen) {
    note_passed(c, p);
    const bool done = complete(c);
    const int rc = send_translated_fragment(c, p);
    if (done) free_chain(c);
    return rc;
  }
  if (!first) {
    if (!hold(c, p, false)) {
      nat_stats.drop_fragment++;
      net_pkt_free(p);
    }
    return 0;
  }
  // The first fragment: translated as a whole datagram would be, the ones
  // held before it follow.
  c->flags |= kChainFirstSeen;
  const uint32_t payload = payload_of(p);
  g_used = nullptr;
  g_used_addr = 0;
  const int rc = translate_first(pp, (h->ver_ihl & 0x0Fu) * 4u, out);
  if (rc == 1 && g_used_addr == 0) {
    // Nothing matched: this datagram is the module's own, held ones too.
    c->flags |= kChainReleased;
    c->passed += payload;
    if (list) *list = take_held(c, count);
    if (complete(c)) free_chain(c);
    return 1;
  }
  if (g_used_addr == 0) {
    free_chain(c);  // the translation failed and dropped the first fragment
    return 0;
  }
  c->entry = g_used;
  c->new_addr = g_used_addr;
  c->passed += payload;
  uint32_t n = 0;
  for (net_pkt *held = take_held(c, &n); held;) {
    net_pkt *next = held->qlink;
    held->qlink = nullptr;
    send_translated_fragment(c, held);
    held = next;
  }
  if (complete(c)) free_chain(c);
  return 0;
}

uint32_t timeout_of(const nat_entry *e) {
  if (e->protocol == 1) return kIcmpTimeout;
  if (e->protocol == 17) return nat_udp_timeout;
  uint32_t t;
  switch (e->tcp_state) {
  case NAT_TCP_SYN_OUT:
  case NAT_TCP_SYN_IN:
  case NAT_TCP_ESTABLISHED:
    t = nat_tcp_timeout;
    break;
  case NAT_TCP_EXPECTED:
  case NAT_TCP_FIN_IN:
  case NAT_TCP_FIN_OUT:
    t = nat_tcp_timeout / 4u;
    break;
  default:
    t = nat_tcp_timeout / 32u;
    break;
  }
  return t < nat_tcp_timeout ? t : nat_tcp_timeout;
}

}  // namespace

extern "C" void nat_set_addrs(int enable, int inside_if, int outside_if) {
  net_lock_guard hold(NET_LOCK_CORE);
  const net_iface *in = inside_if >= 0 && static_cast<uint32_t>(inside_if) < NET_IFACES ? net_ifaces[inside_if] : nullptr;
  const net_iface *out =
      outside_if >= 0 && static_cast<uint32_t>(outside_if) < NET_IFACES ? net_ifaces[outside_if] : nullptr;
  g_nat.inside_addr = in ? in->addr : 0;
  g_nat.inside_mask = in ? in->mask : 0;
  g_nat.outside_addr = out ? out->addr : 0;
  g_nat.outside_mask = out ? out->mask : 0;
  g_nat.outside_if = outside_if;
  // Without both addresses nothing could be classified: translation stays off.
  g_nat.enabled = enable != 0 && g_nat.inside_addr != 0 && g_nat.outside_addr != 0;
  if (g_nat.next_port < NAT_PORT_FIRST) g_nat.next_port = NAT_PORT_FIRST;
}

extern "C" void nat_set_mode(uint32_t dmz_address, int dmz_enable) {
  net_lock_guard hold(NET_LOCK_CORE);
  g_nat.dmz_addr = dmz_address;
  g_nat.dmz = dmz_enable != 0;
}

extern "C" void nat_flush(void) {
  net_lock_guard hold(NET_LOCK_CORE);
  // The DMZ host is the access point's setting, not the data call's: it
  // holds for the next call as the manager's record says it does.
  const bool dmz = g_nat.dmz;
  const uint32_t dmz_addr = g_nat.dmz_addr;
  nat_reset();
  g_nat.dmz = dmz;
  g_nat.dmz_addr = dmz_addr;
}

extern "C" void *nat_add_host_map(uint32_t inside, uint32_t outside) {
  auto *m = static_cast<nat_host_map *>(net_zalloc(sizeof(nat_host_map)));
  if (!m) return nullptr;
  net_lock_guard hold(NET_LOCK_CORE);
  m->inside = inside;
  m->outside = outside;
  m->next = g_host_maps;
  g_host_maps = m;
  return m;
}

extern "C" void *nat_add_forward(uint16_t external_port, uint32_t inside_address, uint16_t inside_port,
                                 uint8_t protocol) {
  auto *f = static_cast<nat_forward *>(net_zalloc(sizeof(nat_forward)));
  if (!f) return nullptr;
  net_lock_guard hold(NET_LOCK_CORE);
  f->external_port = external_port;
  f->inside_addr = inside_address;
  f->inside_port = inside_port;
  f->protocol = protocol;
  f->next = g_forwards;
  g_forwards = f;
  return f;
}

extern "C" int nat_input(net_pkt **pp, net_pkt **list, uint32_t *count) {
  if (count) *count = 0;
  if (list) *list = nullptr;
  uint32_t unused = 0;
  if (!count) count = &unused;
  if (!g_nat.enabled) return 1;
  net_pkt *p = *pp;
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  const uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  const uint32_t src = h->src, dst = h->dst;
  if ((h->ver_ihl >> 4) != 4 || dst == 0xFFFFFFFFu || src == 0 || dst == 0 || src == g_nat.outside_addr ||
      src == g_nat.inside_addr || (h->proto != 1 && h->proto != 6 && h->proto != 17))
    return 1;
  const uint32_t in_bcast = g_nat.inside_addr | ~g_nat.inside_mask;
  const uint32_t out_bcast = g_nat.outside_addr | ~g_nat.outside_mask;
  const bool from_inside = inside_net(src);
  if (from_inside && (inside_net(dst) || dst == in_bcast || dst == g_nat.outside_addr)) return 1;
  if (!from_inside && (dst == out_bcast || src == out_bcast)) return 1;
  if (!from_inside && inside_net(dst)) {
    nat_stats.drop_inside_from_outside++;
    net_pkt_free(p);
    return 0;
  }
  if (net_htons(h->frag) & (NET_IP_MF | NET_IP_OFFMASK)) return fragment_input(pp, list, count, from_inside);
  if (!headers_ready(pp, hlen)) {
    nat_stats.drop_header++;
    net_pkt_free(*pp);
    return 0;
  }
  p = *pp;
  if (from_inside) {
    // A datagram that cannot leave whole is answered here, before an entry
    // is made for it.
    uint32_t hop = 0;
    const net_iface *out = ip_route_for(dst, &hop);
    const ip_hdr *hh = reinterpret_cast<const ip_hdr *>(p->data);
    if (out && out->hdr_len + p->pkt_len > out->mtu && (net_htons(hh->frag) & NET_IP_DF)) {
      icmp_send_unreach(4, dst, src, p, 1, const_cast<net_iface *>(out));
      nat_stats.drop_mtu++;
      net_pkt_free(p);
      return 0;
    }
    return nat_translate_out(p, hlen, outside_for(src));
  }
  return nat_translate_in(p, hlen);
}

extern "C" void nat_timer(void) {
  net_lock_guard hold(NET_LOCK_CORE);
  g_nat.clock++;
  for (frag_chain *c = g_chains; c;) {
    frag_chain *next = c->next;
    if (++c->age >= kChainMaxAge) free_chain(c);
    c = next;
  }
  for (nat_entry **pp = &g_all; *pp;) {
    nat_entry *e = *pp;
    if (e->last_used + timeout_of(e) < g_nat.clock) {
      unlink_entry(e);  // takes e off g_all: *pp is now its successor
      continue;
    }
    pp = &e->all_next;
  }
}

extern "C" int nat_busy(void) { return g_all != nullptr || g_chains != nullptr; }
extern "C" uint32_t nat_entry_count(void) { return g_count; }

extern "C" const nat_entry *nat_find_out(uint8_t proto, uint32_t inside_addr, uint16_t inside_port, uint32_t remote,
                                         uint16_t remote_port) {
  for (const nat_entry *e = g_all; e; e = e->all_next)
    if (e->protocol == proto && e->inside_addr == inside_addr && e->inside_port == inside_port &&
        e->remote_addr == remote && e->remote_port == remote_port)
      return e;
  return nullptr;
}

extern "C" int nat_mod_stop(void) {
  nat_flush();
  return 0;
}

extern "C" void nat_reset(void) {
  while (g_chains) free_chain(g_chains);
  while (nat_entry *e = g_all) {
    g_all = e->all_next;
    net_free(e);
  }
  while (nat_forward *f = g_forwards) {
    g_forwards = f->next;
    net_free(f);
  }
  while (nat_host_map *m = g_host_maps) {
    g_host_maps = m->next;
    net_free(m);
  }
  memset(g_buckets, 0, sizeof g_buckets);
  g_count = 0;
  g_nat = nat_settings{};
  g_nat.next_port = NAT_PORT_FIRST;
  nat_stats = nat_stats_t{};
  nat_tcp_timeout = 300;
  nat_udp_timeout = 120;
  nat_mss_clamp = nat_window_clamp = 0;
}
