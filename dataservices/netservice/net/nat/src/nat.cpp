// Port-translating NAT between the tethered host's network and the data
// call. Entries are found through 16 buckets keyed by the remote port, so
// both directions look in the same bucket; checksums are adjusted
// incrementally (RFC 1624) for the rewritten words, and the IPv4 header
// checksum is recomputed. Fragments, FTP and ICMP errors have files of
// their own (nat_internal.h).
#include "nat.h"

#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "nat_internal.h"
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

nat_entry *g_all;
uint32_t g_count;
nat_forward *g_forwards;
nat_host_map *g_host_maps;

}  // namespace

namespace nat_core {

nat_settings g_nat;
nat_entry *g_buckets[NAT_BUCKETS];
nat_entry *g_used;
uint32_t g_used_addr;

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


int nat_translate_out(net_pkt *p, uint32_t hlen, uint32_t outside) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint8_t *l4 = p->data + hlen;
  uint16_t sport = 0, dport = 0;
  if (h->proto != 1) {
    sport = rd16(l4);
    dport = rd16(l4 + 2);
  } else if (l4[0] == 3 || l4[0] == 4 || l4[0] == 5 || l4[0] == 11 || l4[0] == 12) {
    return translate_error_out(p, hlen);
  }
  // Echo and timestamp messages, requests and replies, go by their ICMP
  // entry (no ports): a reply to a remote's request leaves from the
  // outside address as the request's answer would.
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
      if (answer_too_big_in(p, g_nat.dmz_addr)) return 0;
      if (h->proto == 17 && rd16(l4 + 6) != 0) adjust32(l4 + 6, h->dst, g_nat.dmz_addr);
      h->dst = g_nat.dmz_addr;
      g_used_addr = g_nat.dmz_addr;
      return forward(p);
    }
  }
  if (!e) return 1;  // for the module itself, at the data call's address
  e->last_used = g_nat.clock;
  if (answer_too_big_in(p, e->inside_addr)) return 0;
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

}  // namespace nat_core

using namespace nat_core;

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
  frag_age();
  for (nat_entry **pp = &g_all; *pp;) {
    nat_entry *e = *pp;
    if (e->last_used + timeout_of(e) < g_nat.clock) {
      unlink_entry(e);  // takes e off g_all: *pp is now its successor
      continue;
    }
    pp = &e->all_next;
  }
}

extern "C" int nat_busy(void) { return g_all != nullptr || frag_busy(); }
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
  frag_free_all();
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
