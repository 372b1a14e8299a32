// IPv6 input and output: the interfaces' address slots, the neighbour
// entries output resolves through, the receive path with its extension
// headers, and output with Ethernet framing.
#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "ip6_relay.h"
#include "ipv6.h"
#include "net_os.h"
#include "raw.h"
#include "tcp.h"
#include "udp.h"
#include "ipv6_internal.h"

ip6_stats_t ip6_stats;
uint8_t ip6_default_hop_limit = 255;
uint8_t ip6_forwarding_mode = IP6_FORWARDING_HOST;
uint8_t (*ip6_option_hook)(net_pkt *, uint8_t);

using namespace ip6;

namespace {

constexpr uint32_t kScratch = IP6_SCRATCH;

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

namespace {

// The interface's MTU, or the narrower one a Packet Too Big taught for the
// packet's destination.
uint32_t path_mtu(const net_pkt *p, const net_iface *ifp) {
  const uint32_t link = ifp->ip6_mtu ? ifp->ip6_mtu : ifp->mtu;
  const uint32_t path = nd6_path_mtu(p->data + 24, ifp);
  return path && path < link ? path : link;
}

}  // namespace

extern "C" int ip6_fragment(net_pkt *p, const uint8_t next_hop[16]) {
  net_iface *ifp = p->iface;
  if (ifp->ip6_mtu && ifp->ip6_mtu < ip6_mtu_floor) ifp->ip6_mtu = ip6_mtu_floor;
  const uint32_t mtu = path_mtu(p, ifp);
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
  // A socket's multicast options, for this send only: the packet may wait
  // for its neighbour after the socket is gone.
  const auto *mo = reinterpret_cast<const ip6_mcast_opts *>(p->proto[2]);
  p->proto[2] = 0;
  if (!multicast(dst)) mo = nullptr;
  if (mo) {
    h[7] = mo->hops;
    if (!p->iface) p->iface = mo->iface;
  }
  if (p->iface && slot_of(p->iface) < 0) p->iface = nullptr;
  uint8_t next_hop[16];
  memcpy(next_hop, dst, 16);
  if (nd6_settings.router_mode && (flags & 0x08u) && !link_local(dst) && !link_scope_mcast(dst)) {
    const int rc = ip6_forward_route(p, 1, next_hop);
    if (rc != 0) {
      char d[48];
      F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "IPV6: No Route Found Dropping the Packet PKTID and destination %s \n",
                     ntoa(dst, d, sizeof d));
      ip6_stats.out_no_routes++;
      return drop(p, rc);
    }
  }
  if (!p->iface && !link_local(dst) && !link_scope_mcast(dst)) ip6_route_out(p, dst);
  if (!p->iface) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "*** ip6_send, no IPv6 IF.\n");
    ip6_stats.out_no_routes++;
    return NET_ERR_REFUSED;
  }
  net_iface *ifp = p->iface;
  ip6_stats.out_requests++;
  if (mo && mo->loop && ip6_iface_listens(ifp, dst)) {
    // Our own members of the group hear it too, as arriving on the
    // interface it leaves through.
    if (net_pkt *copy = net_pkt_duplicate(p)) {
      copy->iface = ifp;
      copy->link_type = NET_LINK_IPV6;
      net_rx_enqueue(copy);
    }
  }
  if (p->pkt_len > path_mtu(p, ifp) && !carries_fragment_header(p)) return ip6_fragment(p, next_hop);
  const int rc = ip6_link_send(p, next_hop);
  return rc > 0 ? 0 : rc;  // held for its neighbour counts as sent
}

extern "C" int ip6_link_send(net_pkt *p, const uint8_t next_hop[16]) {
  net_iface *ifp = p->iface;
  const uint8_t *h = p->data;
  char s[48], d[48];
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_LOW, "In ip6_send SRCIP : %s DSTIP : %s \n", ntoa(h + 8, s, sizeof s),
                 ntoa(h + 24, d, sizeof d));
  if (multicast(h + 24)) ip6_stats.out_mcast++;
  if (!multicast(h + 24) && ip6_addr_lookup(h + 24, ifp, nullptr)) {
    // Our own address: straight back onto the receive queue, whatever the
    // interface's framing.
    p->link_type = NET_LINK_IPV6;
    net_rx_enqueue(p);
    return 0;
  }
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
  if (!multicast(dst) && ip6_addr_lookup(dst, ifp, nullptr)) {
    p->link_type = NET_LINK_IPV6;
    net_rx_enqueue(p);
    return 0;
  }
  uint8_t mac[6];
  if (multicast(dst)) {
    mac[0] = mac[1] = 0x33;
    memcpy(mac + 2, dst + 12, 4);
  } else {
    int rc = nd6_resolve(p, next_hop, mac);
    if (rc != 0) return rc;  // held for resolution (1) or dropped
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

namespace {

// Router mode with forwarding mode 1 forwards a unicast packet for another
// node: not one between
// link-local addresses (they do not leave their link), nor one whose hop
// limit runs out here (Time Exceeded), nor one larger than the way out
// (Packet Too Big: a router does not fragment). Multicast is not forwarded.
int forward(net_pkt *p) {
  static const uint8_t kAny6[16] = {};
  uint8_t *h = p->data;
  if (link_local(h + 8) || link_local(h + 24) || multicast(h + 8) || memcmp(h + 8, kAny6, 16) == 0) {
    ip6_stats.in_addr_errors++;
    return drop(p, NET_ERR_NO_ROUTE);
  }
  if (h[7] <= 1) {
    icmp6_error(p, 3, 0, 0);
    return NET_ERR_NO_ROUTE;
  }
  net_iface *arrival = p->iface;
  uint8_t next_hop[16];
  const int rc = ip6_forward_route(p, 0, next_hop);
  if (rc != 0 || !p->iface) {
    ip6_stats.out_no_routes++;
    return drop(p, rc ? rc : NET_ERR_NO_ROUTE);
  }
  net_iface *out = p->iface;
  const uint32_t mtu = out->ip6_mtu ? out->ip6_mtu : out->mtu;
  if (p->pkt_len > mtu) {
    p->iface = arrival;
    icmp6_error(p, 2, 0, mtu);
    return NET_ERR_NO_ROUTE;
  }
  h = p->data;
  h[7]--;
  ip6_stats.out_forwarded++;
  const int sent = ip6_link_send(p, next_hop);
  return sent > 0 ? 0 : sent;
}

int ip6_rcv_one(net_pkt *p) {
  net_iface *ifp = p->iface;
  if (!ifp || ifp->ip6_state == 0) {
    ip6_stats.in_discards++;
    return drop(p, NET_ERR_REFUSED);
  }
  bool tunnelled = false;  // unwrapped from IPv6 in IPv6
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
    if (int relayed = 0; !again && ip6_relay_divert(p, &relayed)) return relayed;
    net_iface *owner = nullptr;
    // Multicast is taken for the groups the interface listens to (all
    // nodes, its solicited-node groups, all routers in router mode), which
    // neighbour discovery needs; nothing is forwarded.
    if (multicast(h + 24) && ip6_iface_listens(p->iface, h + 24)) owner = p->iface;
    if (!owner && (multicast(h + 24) || !ip6_addr_lookup(h + 24, p->iface, &owner))) {
      if (!again && !multicast(h + 24) && nd6_settings.router_mode && ip6_forwarding_mode == IP6_FORWARDING_ROUTER) return forward(p);
      F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ip6_rcv: in_ifp is NULL\n");
      ip6_stats.in_addr_errors++;
      return drop(p, NET_ERR_NO_ROUTE);
    }
    p->iface = owner;
    p->proto[3] = owner->ip6_mtu ? owner->ip6_mtu : owner->mtu;
    if (nd6_entry *e = nd6_lookup(h + 8, owner); e && e->state != ND6_INCOMPLETE && (e->flags & ND6_F_LLADDR)) {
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
        // No routing type is processed here: with segments left, each is
        // unrecognised, and the packet is refused at its type (RFC 8200 4.4).
        if (head[3] != 0) return param_problem(p, 0, off + 2);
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
      if (tunnelled) {
        // Neighbour discovery takes a hop limit of 255 for proof that a
        // message comes from the link; a tunnelled one crossed routers to
        // get here, whatever its inner header says (RFC 4861 6.1).
        uint8_t type = 0;
        net_pkt_read(p, static_cast<int32_t>(hlen), &type, 1);
        if (type >= 133 && type <= 137) {
          ip6_stats.in_discards++;
          return drop(p, 0);
        }
      }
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
    case 6: {
      ip6_stats.in_delivers++;
      net_iface *arrival = p->iface;
      p = net_pkt_trim_head(p, hlen, nullptr);
      if (!p) return NET_ERR_HEADER;
      p->iface = arrival;
      return tcp6_rcv(p, scratch);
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
        tunnelled = true;
      }
      break;
    case 59: return drop(p, 0);
    default:
      // A raw endpoint of the protocol takes it; else an unknown protocol.
      if (raw6_input(p, hlen, nh) == 0) {
        ip6_stats.in_delivers++;
        return 0;
      }
      ip6_stats.in_unknown_protos++;
      return drop(p, 2);
    }
    if (!inner) return 0;
  }
}

}  // namespace

extern "C" int ip6_rcv(net_pkt *p) {
  if (!p) return NET_ERR_PARAM;
  int rc = ip6_rcv_one(p);
  if (nd6_work) {
    nd6_work = 0;
    nd6_timer();
  }
  return rc;
}

extern "C" void ip6_reset(void) {
  ip6_addr_reset();
  nd6_reset();
  ip6_route_reset();
  ip6_ra_reset();
  memset(&ip6_stats, 0, sizeof ip6_stats);
  ip6_default_hop_limit = 255;
  ip6_forwarding_mode = IP6_FORWARDING_HOST;
  ip6_option_hook = nullptr;
  ip6_mtu_floor = 1280;
  ip6_reasm_reset();
  icmp6_reset();
  ip6_relay_reset();
}
