// IPv6 input and output: the interfaces' address slots, the neighbour
// entries output resolves through, the receive path with its extension
// headers, and output with Ethernet framing.
#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
#include "udp.h"
#include "ipv6_internal.h"

ip6_stats_t ip6_stats;
uint8_t ip6_default_hop_limit = 255;
uint8_t (*ip6_option_hook)(net_pkt *, uint8_t);

namespace {

ip6_if_addr g_addrs[NET_IFACES][IP6_IF_ADDRS];
nd6_entry g_nd[ND6_ENTRIES];

constexpr uint32_t kScratch = IP6_SCRATCH;

int slot_of(const net_iface *ifp) {
  for (uint32_t i = 0; i < NET_IFACES; i++)
    if (ifp && net_ifaces[i] == ifp) return static_cast<int>(i);
  return -1;
}

bool link_local(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool multicast(const uint8_t *a) { return a[0] == 0xFF; }
bool link_scope_mcast(const uint8_t *a) { return a[0] == 0xFF && (a[1] & 0x0F) == 2; }

bool prefix_covers(const uint8_t *prefix, uint32_t bits, const uint8_t *a) {
  if (bits > 128) return false;
  if (memcmp(prefix, a, bits / 8) != 0) return false;
  if (bits % 8 == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF00u >> (bits % 8));
  return ((prefix[bits / 8] ^ a[bits / 8]) & mask) == 0;
}

const char *ntoa(const uint8_t *a, char *out, size_t n) {
  snprintf(out, n, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
           a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
  return out;
}

int drop(net_pkt *p, int rc) {
  net_pkt_free(p);
  return rc;
}

// The packet's first buffer must hold n bytes at its start.
bool pull(net_pkt **p, uint32_t n) { return (*p)->pkt_len >= n && net_pkt_pullup(p, n, 0x3Fu) == 0; }

// Room for n more bytes in front of the data in the first buffer.
net_pkt *push(net_pkt *p, uint32_t n) {
  net_iface *ifp = p->iface;
  p = net_pkt_headroom(p, n + net_max_link_hdr);
  if (!p) return nullptr;
  p->iface = ifp;
  p->data -= n;
  p->data_len += n;
  p->pkt_len += n;
  return p;
}

// A Parameter Problem about the packet (which starts at its IPv6 header).
int param_problem(net_pkt *p, uint8_t code, uint32_t pointer) {
  ip6_stats.in_hdr_errors++;
  icmp6_error(p, 4, code, pointer);
  return NET_ERR_HEADER;
}

}  // namespace

extern "C" int ip6_addr_set(net_iface *ifp, uint32_t slot, const uint8_t addr[16], uint8_t prefix_len) {
  int s = slot_of(ifp);
  if (s < 0 || slot >= IP6_IF_ADDRS || !addr || prefix_len > 128) return NET_ERR_PARAM;
  // Slot 0 holds the link-local address and only it.
  if ((slot == 0) != link_local(addr) || multicast(addr)) return NET_ERR_PARAM;
  ip6_if_addr &a = g_addrs[s][slot];
  memcpy(a.addr, addr, 16);
  a.prefix_len = prefix_len;
  a.flags = IP6_ADDR_F_USED;
  return 0;
}

extern "C" void ip6_addr_clear(net_iface *ifp, uint32_t slot) {
  int s = slot_of(ifp);
  if (s >= 0 && slot < IP6_IF_ADDRS) memset(&g_addrs[s][slot], 0, sizeof g_addrs[s][slot]);
}

extern "C" const ip6_if_addr *ip6_iface_addr(const net_iface *ifp, uint32_t slot) {
  int s = slot_of(ifp);
  if (s < 0 || slot >= IP6_IF_ADDRS || !(g_addrs[s][slot].flags & IP6_ADDR_F_USED)) return nullptr;
  return &g_addrs[s][slot];
}

extern "C" const ip6_if_addr *ip6_addr_lookup(const uint8_t addr[16], const net_iface *ifp, net_iface **owner) {
  if (link_local(addr)) {
    int s = slot_of(ifp);
    if (s < 0) return nullptr;
    const ip6_if_addr &a = g_addrs[s][0];
    if (!(a.flags & IP6_ADDR_F_USED) || memcmp(a.addr, addr, 16) != 0) return nullptr;
    if (owner) *owner = net_ifaces[s];
    return &a;
  }
  for (uint32_t s = 0; s < NET_IFACES; s++)
    for (uint32_t k = 1; k < IP6_IF_ADDRS; k++) {
      const ip6_if_addr &a = g_addrs[s][k];
      if (net_ifaces[s] && (a.flags & IP6_ADDR_F_USED) && memcmp(a.addr, addr, 16) == 0) {
        if (owner) *owner = net_ifaces[s];
        return &a;
      }
    }
  return nullptr;
}

// The on-link prefixes are those of the interfaces' own global addresses
// until neighbour discovery keeps a prefix list.
extern "C" net_iface *ip6_route_lookup(net_pkt *p, const uint8_t dst[16]) {
  net_iface *found = nullptr;
  for (uint32_t s = 0; s < NET_IFACES; s++)
    for (uint32_t k = 1; k < IP6_IF_ADDRS; k++) {
      const ip6_if_addr &a = g_addrs[s][k];
      if (net_ifaces[s] && (a.flags & IP6_ADDR_F_USED) && prefix_covers(a.addr, a.prefix_len, dst))
        found = net_ifaces[s];
    }
  if (found && p) {
    p->iface = found;
    p->proto[3] = found->ip6_mtu ? found->ip6_mtu : found->mtu;
  }
  return found;
}

extern "C" const uint8_t *ip6_src_select(const uint8_t dst[16], net_iface *ifp) {
  if (!ifp) {
    if (link_local(dst)) return nullptr;
    ifp = ip6_route_lookup(nullptr, dst);
    if (!ifp) return nullptr;
  }
  int s = slot_of(ifp);
  if (s < 0) return nullptr;
  const ip6_if_addr *best = (g_addrs[s][0].flags & IP6_ADDR_F_USED) ? &g_addrs[s][0] : nullptr;
  if (link_local(dst) || link_scope_mcast(dst)) return best ? best->addr : nullptr;
  // A global destination prefers the global address sharing the longest
  // prefix with it (within the address's own prefix length).
  uint32_t best_len = 0;
  for (uint32_t k = 1; k < IP6_IF_ADDRS; k++) {
    const ip6_if_addr &a = g_addrs[s][k];
    if (!(a.flags & IP6_ADDR_F_USED)) continue;
    if (memcmp(a.addr, dst, 16) == 0) return a.addr;
    uint32_t len = 0;
    while (len < a.prefix_len && prefix_covers(a.addr, len + 1, dst)) len++;
    if (!best || best == &g_addrs[s][0] || len > best_len) {
      best = &a;
      best_len = len;
    }
  }
  return best ? best->addr : nullptr;
}

extern "C" nd6_entry *nd6_lookup(const uint8_t addr[16], const net_iface *ifp) {
  for (nd6_entry &e : g_nd)
    if (e.in_use && e.iface == ifp && memcmp(e.addr, addr, 16) == 0) return &e;
  return nullptr;
}

// Neighbour discovery fills these entries; until it exists they are set
// by whoever knows the neighbour's link-layer address.
extern "C" nd6_entry *nd6_entry_set(net_iface *ifp, const uint8_t addr[16], const uint8_t lladdr[6], uint8_t state) {
  if (!ifp || !addr) return nullptr;
  nd6_entry *e = nd6_lookup(addr, ifp);
  for (uint32_t i = 0; !e && i < ND6_ENTRIES; i++)
    if (!g_nd[i].in_use) e = &g_nd[i];
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  memcpy(e->addr, addr, 16);
  if (lladdr) memcpy(e->lladdr, lladdr, 6);
  e->state = lladdr ? state : ND6_INCOMPLETE;
  e->in_use = 1;
  e->iface = ifp;
  e->state_time = net_cticks();
  return e;
}

extern "C" uint16_t ip6_pseudo_sum(const uint8_t *h, uint32_t length, uint8_t next_header) {
  // Every word of both addresses is summed: a link-local address is valid
  // with any bits after fe80::/10, and the peer sums them all.
  uint8_t pseudo[40];
  memcpy(pseudo, h + 8, 32);
  uint32_t l = __builtin_bswap32(length);
  memcpy(pseudo + 32, &l, 4);
  pseudo[36] = pseudo[37] = pseudo[38] = 0;
  pseudo[39] = next_header;
  return net_cksum(pseudo, 20);
}

namespace {

// The length of the part every fragment repeats: the fixed header, a
// hop-by-hop header, and a routing header with the destination options
// before it. 0 when the headers run past the packet.
uint32_t unfragmentable(const net_pkt *p, bool *has_fragment) {
  uint8_t nh = p->data[6];
  uint32_t off = 40, keep = 40;
  *has_fragment = false;
  while (nh == 0 || nh == 43 || nh == 60 || nh == 44) {
    if (nh == 44) {
      *has_fragment = true;
      break;
    }
    uint8_t e[2];
    if (off + 8 > p->pkt_len || net_pkt_read(p, static_cast<int32_t>(off), e, 2) != 2) return 0;
    const uint32_t len = (static_cast<uint32_t>(e[1]) + 1u) * 8u;
    if (nh == 0 || nh == 43) keep = off + len;
    nh = e[0];
    off += len;
  }
  return keep;
}

bool carries_fragment_header(const net_pkt *p) {
  bool has = false;
  unfragmentable(p, &has);
  return has;
}

}  // namespace

uint32_t ip6_mtu_floor = 1280;

extern "C" int ip6_fragment(net_pkt *p, const uint8_t next_hop[16]) {
  net_iface *ifp = p->iface;
  if (ifp->ip6_mtu && ifp->ip6_mtu < ip6_mtu_floor) ifp->ip6_mtu = ip6_mtu_floor;
  const uint32_t mtu = ifp->ip6_mtu ? ifp->ip6_mtu : ifp->mtu;
  bool has = false;
  const uint32_t unfrag = unfragmentable(p, &has);
  if (unfrag < 40 || unfrag + 8 + 8 > mtu || unfrag > kScratch) {
    ip6_stats.frag_fails++;
    return drop(p, NET_ERR_REFUSED);
  }
  uint8_t head[kScratch];
  net_pkt_read(p, 0, head, static_cast<int32_t>(unfrag));
  // The header that names the first fragmentable one now names the
  // fragment header.
  uint32_t nh_at = 6;
  for (uint32_t off = 40; off < unfrag;) {
    nh_at = off;
    off += (static_cast<uint32_t>(head[off + 1]) + 1u) * 8u;
  }
  const uint8_t next = head[nh_at];
  head[nh_at] = 44;
  const uint32_t id = secure_random_u32();
  const uint32_t chunk = (mtu - unfrag - 8) & ~7u;
  const uint32_t data_len = p->pkt_len - unfrag;
  const uint32_t headroom = 14 + net_max_link_hdr;
  for (uint32_t at = 0; at < data_len; at += chunk) {
    const uint32_t n = data_len - at < chunk ? data_len - at : chunk;
    const bool more = at + n < data_len;
    net_pkt *f = net_pkt_alloc(headroom + unfrag + 8 + n, 1);
    if (!f || f->buf_len < headroom + unfrag + 8 + n) {
      if (f) net_pkt_free(f);
      ip6_stats.frag_fails++;
      return drop(p, NET_ERR_NO_BUFFER);
    }
    f->data = f->buf_start + headroom;
    f->data_len = f->pkt_len = unfrag + 8 + n;
    f->iface = ifp;
    memcpy(f->data, head, unfrag);
    const uint32_t plen = unfrag - 40 + 8 + n;
    f->data[4] = static_cast<uint8_t>(plen >> 8);
    f->data[5] = static_cast<uint8_t>(plen);
    uint8_t *fh = f->data + unfrag;
    fh[0] = next;
    fh[1] = 0;
    fh[2] = static_cast<uint8_t>(at >> 8);
    fh[3] = static_cast<uint8_t>((at & 0xF8u) | (more ? 1u : 0u));
    memcpy(fh + 4, &id, 4);
    net_pkt_read(p, static_cast<int32_t>(unfrag + at), fh + 8, static_cast<int32_t>(n));
    ip6_stats.frag_creates++;
    ip6_link_send(f, next_hop);
  }
  ip6_stats.frag_oks++;
  net_pkt_free(p);
  return 0;
}

extern "C" int ip6_send(net_pkt *p, uint32_t flags) {
  if (!p) return NET_ERR_PARAM;
  if (!pull(&p, 40)) return drop(p, NET_ERR_HEADER);
  uint8_t *h = p->data;
  if (flags & 0x01u) {
    h[0] = 0x60;
    h[1] = h[2] = h[3] = 0;
  }
  if (flags & 0x02u) {
    if (p->pkt_len - 40 > 0xFFFFu) return drop(p, NET_ERR_PARAM);  // jumbograms are not sent
    h[4] = static_cast<uint8_t>((p->pkt_len - 40) >> 8);
    h[5] = static_cast<uint8_t>(p->pkt_len - 40);
  }
  const uint8_t *dst = h + 24;
  if (flags & 0x04u) h[7] = multicast(dst) ? 1 : ip6_default_hop_limit;
  if (p->iface && slot_of(p->iface) < 0) p->iface = nullptr;
  if (!p->iface && (link_local(dst) || link_scope_mcast(dst) || !ip6_route_lookup(p, dst))) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "*** ip6_send, no IPv6 IF.\n");
    ip6_stats.out_no_routes++;
    return NET_ERR_REFUSED;
  }
  net_iface *ifp = p->iface;
  ip6_stats.out_requests++;
  uint32_t mtu = ifp->ip6_mtu ? ifp->ip6_mtu : ifp->mtu;
  uint8_t next_hop[16];
  memcpy(next_hop, dst, 16);
  if (p->pkt_len > mtu && !carries_fragment_header(p)) return ip6_fragment(p, next_hop);
  return ip6_link_send(p, next_hop);
}

extern "C" int ip6_link_send(net_pkt *p, const uint8_t next_hop[16]) {
  net_iface *ifp = p->iface;
  const uint8_t *h = p->data;
  char s[48], d[48];
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_LOW, "In ip6_send SRCIP : %s DSTIP : %s \n", ntoa(h + 8, s, sizeof s),
                 ntoa(h + 24, d, sizeof d));
  if (multicast(h + 24)) ip6_stats.out_mcast++;
  switch (ifp->mib.ifType) {
  case NET_IF_ETHER:
  case 24:
    return ip6_resolve_output(p, next_hop);
  case 207:
  case 208:
  case 209: {
    if (ifp->ip6_state == NET_IF_DOWN) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, " Interface V6 Admin status Down dropping the Packet \n");
      return drop(p, NET_ERR_NO_ROUTE);
    }
    if (!ifp->pkt_send) return drop(p, NET_ERR_REFUSED);
    if (p->next && !(ifp->flags & NET_IF_F_CHAINS)) {
      net_pkt *flat = net_pkt_flatten(p, 12);
      if (!flat) return drop(p, NET_ERR_NO_BUFFER);
      p = flat;
    }
    net_pkt *q = net_pkt_headroom(p, 12);
    if (!q) return NET_ERR_NO_BUFFER;
    q->iface = ifp;
    return ifp->pkt_send(q);
  }
  default:
    return drop(p, NET_ERR_REFUSED);
  }
}

extern "C" int ip6_resolve_output(net_pkt *p, const uint8_t next_hop[16]) {
  net_iface *ifp = p->iface;
  const uint8_t *dst = p->data + 24;
  if (ip6_addr_lookup(dst, ifp, nullptr)) {
    // Our own address: straight back onto the receive queue.
    p->link_type = NET_LINK_IPV6;
    net_rx_enqueue(p);
    return 0;
  }
  uint8_t mac[6];
  if (multicast(dst)) {
    mac[0] = mac[1] = 0x33;
    memcpy(mac + 2, dst + 12, 4);
  } else {
    nd6_entry *e = nd6_lookup(next_hop, ifp);
    if (!e || e->state == ND6_INCOMPLETE || e->state == ND6_NONE) {
      // waits for IPv6 neighbour discovery: solicit the neighbour and hold
      // up to three packets for it.
      ifp->mib.ifOutDiscards++;
      ip6_stats.out_discards++;
      return drop(p, NET_ERR_NO_MEMORY);
    }
    if (e->state == ND6_STALE) {
      e->state = ND6_DELAY;
      e->state_time = net_cticks();
    }
    memcpy(mac, e->lladdr, 6);
  }
  if (p->next && !(ifp->flags & NET_IF_F_CHAINS)) {
    net_pkt *flat = net_pkt_flatten(p, 14 + net_max_link_hdr);
    if (!flat) {
      ifp->mib.ifOutDiscards++;
      return drop(p, NET_ERR_NO_BUFFER);
    }
    p = flat;
  }
  p = push(p, 14);
  if (!p) {
    ifp->mib.ifOutDiscards++;
    return NET_ERR_NO_MEMORY;
  }
  p->iface = ifp;
  memcpy(p->data, mac, 6);
  memcpy(p->data + 6, ifp->mib.ifPhysAddress, 6);
  p->data[12] = 0x86;
  p->data[13] = 0xDD;
  if (ifp->pkt_send) return ifp->pkt_send(p);
  int rc = ifp->raw_send ? ifp->raw_send(ifp, p->data, p->data_len) : NET_ERR_REFUSED;
  net_pkt_free(p);
  return rc;
}

extern "C" int ip6_opts_input(net_pkt *p, const uint8_t *h, uint32_t hlen, int mcast, uint32_t off,
                              uint32_t *flags_out) {
  // h holds the packet's first hlen bytes; the options header is at off.
  if (off + 2 > hlen) return drop(p, NET_ERR_HEADER);
  const uint32_t end = off + (static_cast<uint32_t>(h[off + 1]) + 1u) * 8u;
  if (end > hlen) return drop(p, NET_ERR_HEADER);
  for (uint32_t i = off + 2; i < end;) {
    uint8_t type = h[i];
    if (type == 0) {
      i++;
      continue;
    }
    if (i + 2 > end || i + 2u + h[i + 1] > end) return param_problem(p, 0, i);
    const uint32_t len = 2u + h[i + 1];
    if (type == 1) {
      i += len;
      continue;
    }
    if (type == 5) {
      if (flags_out) *flags_out |= 0x01u;  // router alert
      i += len;
      continue;
    }
    if (ip6_option_hook) {
      type = ip6_option_hook(p, type);
      if (type == 0) {
        i += len;
        continue;
      }
    }
    switch (type >> 6) {
    case 0: i += len; continue;
    case 1: net_pkt_free(p); return NET_ERR_PARAM;
    case 2: return param_problem(p, 2, i);
    default:
      if (mcast) {
        net_pkt_free(p);
        return NET_ERR_PARAM;
      }
      return param_problem(p, 2, i);
    }
  }
  return 0;
}

extern "C" int ip6_rcv(net_pkt *p) {
  if (!p) return NET_ERR_PARAM;
  net_iface *ifp = p->iface;
  if (!ifp || ifp->ip6_state == 0) {
    ip6_stats.in_discards++;
    return drop(p, NET_ERR_REFUSED);
  }
  for (int again = 0;; again++) {
    if (!pull(&p, 40)) {
      ip6_stats.in_hdr_errors++;
      return drop(p, NET_ERR_HEADER);
    }
    uint8_t *h = p->data;
    if (!again) {
      char s[48], d[48];
      F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_LOW, "In ip6_rcv SRCIP : %s DSTIP : %s \n", ntoa(h + 8, s, sizeof s),
                     ntoa(h + 24, d, sizeof d));
      ip6_stats.in_receives++;
    }
    if ((h[0] >> 4) != 6) {
      ip6_stats.in_hdr_errors++;
      return drop(p, NET_ERR_HEADER);
    }
    const uint32_t plen = static_cast<uint32_t>(h[4]) << 8 | h[5];
    if (40 + plen > p->pkt_len) return param_problem(p, 0, 4);
    if (40 + plen < p->pkt_len) net_pkt_trim_tail(p, p->pkt_len - 40 - plen, nullptr);
    net_iface *owner = nullptr;
    if (!ip6_addr_lookup(h + 24, p->iface, &owner)) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ip6_rcv: in_ifp is NULL\n");
      ip6_stats.in_addr_errors++;
      return drop(p, NET_ERR_NO_ROUTE);
    }
    p->iface = owner;
    p->proto[3] = owner->ip6_mtu ? owner->ip6_mtu : owner->mtu;
    if (nd6_entry *e = nd6_lookup(h + 8, owner); e && e->state != ND6_INCOMPLETE) {
      e->state = ND6_REACHABLE;
      e->state_time = net_cticks();
    }
    // The fixed header and the extension headers, copied as far as they
    // fit: each header is read from the copy, one pulled up at a time.
    uint8_t scratch[kScratch];
    const uint32_t total = 40 + plen;
    uint32_t off = 40;
    uint8_t nh = h[6];
    uint32_t nh_at = 6;  // where the current next-header value sits
    bool inner = false, reassembled = false;
    for (;;) {
      if (nh != 0 && nh != 43 && nh != 60 && nh != 44) break;
      if (nh == 0 && off != 40) return param_problem(p, 1, nh_at);
      if (off + 8 > total) return param_problem(p, 0, 4);
      uint8_t head[8];
      net_pkt_read(p, static_cast<int32_t>(off), head, 8);
      const uint32_t len = nh == 44 ? 8u : (static_cast<uint32_t>(head[1]) + 1u) * 8u;
      if (off + len > total) return param_problem(p, 0, off + 1);
      if (off + len > kScratch) {
        // Deeper than the scratch copy holds: not taken.
        ip6_stats.in_hdr_errors++;
        return drop(p, NET_ERR_HEADER);
      }
      net_pkt_read(p, 0, scratch, static_cast<int32_t>(off + len));
      if (nh == 0 || nh == 60) {
        uint32_t oflags = 0;
        int rc = ip6_opts_input(p, scratch, off + len, multicast(scratch + 24), off, &oflags);
        if (rc != 0) return rc;
      } else if (nh == 43) {
        if ((head[2] == 0 || head[2] == 33) && head[3] != 0) return param_problem(p, 0, off + 2);
      } else {
        const uint32_t foff = static_cast<uint32_t>(head[2] << 8 | (head[3] & 0xF8));
        const bool more = (head[3] & 0x01) != 0;
        const uint32_t flen = total - off - 8;
        if (foff + flen > 65535) {
          uint32_t id;
          memcpy(&id, head + 4, 4);
          ip6_reasm_drop(id);
          return param_problem(p, 0, off + 2);
        }
        if (more && (plen % 8) != 0) return param_problem(p, 0, 4);
        if (foff != 0 || more) {
          p = ip6_reasm_input(p, scratch, off, nh_at, head);
          if (!p) return 0;
          reassembled = true;
          break;
        }
      }
      nh_at = off;
      nh = head[0];
      off += len;
    }
    if (reassembled) continue;  // the whole packet, from the start
    const uint32_t hlen = off;
    if (off <= kScratch) net_pkt_read(p, 0, scratch, static_cast<int32_t>(off));
    switch (nh) {
    case 58:
      ip6_stats.in_delivers++;
      return icmp6_input(p, scratch, hlen, total - hlen, hlen);
    case 17: {
      ip6_stats.in_delivers++;
      net_iface *arrival = p->iface;
      p = net_pkt_trim_head(p, hlen, nullptr);
      if (!p) return NET_ERR_HEADER;
      p->iface = arrival;
      return udp6_demux(p, scratch, 40);
    }
    case 41:
      // IPv6 in IPv6: the inner packet is processed from the start, in
      // this loop (a nest of them must not deepen the stack).
      {
        net_iface *arrival = p->iface;
        p = net_pkt_trim_head(p, hlen, nullptr);
        if (!p) return NET_ERR_HEADER;
        p->iface = arrival;
        inner = true;
      }
      break;
    case 59: return drop(p, 0);
    default:
      // TCP over IPv6 and raw IPv6 endpoints are not built: counted as an
      // unknown protocol.
      ip6_stats.in_unknown_protos++;
      return drop(p, 2);
    }
    if (!inner) return 0;
  }
}

extern "C" void ip6_reset(void) {
  memset(g_addrs, 0, sizeof g_addrs);
  memset(g_nd, 0, sizeof g_nd);
  memset(&ip6_stats, 0, sizeof ip6_stats);
  ip6_default_hop_limit = 255;
  ip6_option_hook = nullptr;
  ip6_mtu_floor = 1280;
  ip6_reasm_reset();
  icmp6_reset();
}
