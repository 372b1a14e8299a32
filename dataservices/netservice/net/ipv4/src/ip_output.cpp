// IPv4 output: the header in front of a transport packet, the route and
// next hop, fragmentation to the interface's MTU and the hand-over to the
// link. Every failure frees the packet: a caller never frees after a send.
#include <string.h>

#include "arp.h"
#include "f3_msg.h"
#include "ipv4.h"
#include "net_os.h"

// Completes IPv4 headers and carries datagrams down to a driver or address resolution.
// ipv4_output, ipv4_output_opts and ipv4_output_raw each finish a header, then meet in
// ipv4_route_send, which picks the interface and next hop and stores both in the packet. From
// there a datagram loops back through rcvdq, goes straight to ipv4_link_send, or is first cut up
// by ipv4_fragment, which calls ipv4_link_send for each piece. ipv4_init has to run first, since
// unicast routing finds nothing without its table. Addresses stay in network byte order.
ip_mib ip_stats;
net_queue rcvdq;

namespace {

uint32_t g_ip_id = 1;

bool is_mcast(uint32_t a) { return (net_htonl(a) & 0xF0000000u) == 0xE0000000u; }

ip_hdr *hdr_of(net_pkt *p) { return reinterpret_cast<ip_hdr *>(p->data); }

void set_cksum(ip_hdr *h, uint32_t hlen) {
  h->cksum = 0;
  h->cksum = static_cast<uint16_t>(~net_cksum(h, hlen / 2));
}

// The multicast options of an outgoing packet (first protocol word).
struct mcast_opts {
  net_iface *iface;
  uint8_t ttl;
  uint8_t loop;
};

// A copy of an outgoing datagram that the stack itself receives.
int loop_copy(net_pkt *p, net_iface *ifp) {
  net_pkt *c = net_pkt_alloc(p->pkt_len + ifp->hdr_len, 1);
  if (!c) return NET_ERR_NO_BUFFER;
  c->data = c->buf_start + ifp->hdr_len;
  net_pkt_read(p, 0, c->data, static_cast<int32_t>(p->pkt_len));
  c->pkt_len = c->data_len = p->pkt_len;
  c->iface = ifp;
  c->link_type = NET_LINK_IPV4;
  net_rx_enqueue(c);
  return 0;
}

}  // namespace

// Takes the packet over and only queues it, so a sender looping a datagram back does not run the
// input path inside its own call.
extern "C" void net_rx_enqueue(net_pkt *packet) {
  net_lock(NET_LOCK_RXQ, -1);
  net_queue_put(&rcvdq, packet);
  net_unlock(NET_LOCK_RXQ);
  net_task_wake(NET_TASK_NETMAIN);
}

extern "C" int ipv4_init(void) {
  memset(&ip_stats, 0, sizeof ip_stats);
  ip_stats.ipForwarding = 2;
  ip_stats.ipDefaultTTL = 64;
  g_ip_id = 1;
  // A second call keeps the table and its routes but clears the counters. If the allocation fails,
  // ipForwarding stays at 2, "not forwarding" in RFC 1213.
  if (!ip_routes) {
    ip_routes = static_cast<ip_route *>(net_zalloc(IP_ROUTES * sizeof(ip_route)));
    if (!ip_routes) return NET_ERR_NO_MEMORY;
  }
  ip_stats.ipForwarding = 1;
  ip_stats.ipReasmTimeout = 100;
  return 0;
}

// The caller leaves 20 bytes free before the data and writes source and destination into the last
// 8, which become header bytes 12 to 19; that is why neither is set here.
extern "C" int ipv4_output(uint8_t protocol, net_pkt *p) {
  p->data -= 20;
  p->data_len += 20;
  p->pkt_len += 20;
  ip_hdr *h = hdr_of(p);
  h->ver_ihl = 0x45;
  h->id = net_htons(static_cast<uint16_t>(g_ip_id++));
  h->frag = 0;
  h->total_len = net_htons(static_cast<uint16_t>(p->pkt_len));
  h->proto = protocol;
  const uint8_t *opts = static_cast<const uint8_t *>(p->opts);
  const mcast_opts *mo = reinterpret_cast<const mcast_opts *>(p->proto[0]);
  // The packet's own TTL wins, with 0 meaning unset; a multicast TTL of 0 is taken as it is and
  // keeps the datagram on this host.
  if (opts && opts[1])
    h->ttl = opts[1];
  else if (is_mcast(h->dst) && mo)
    h->ttl = mo->ttl;
  else
    h->ttl = 64;
  h->tos = opts ? opts[0] : 0;
  set_cksum(h, 20);
  ip_stats.ipOutRequests++;
  return ipv4_route_send(p);
}

extern "C" int ipv4_output_opts(const uint8_t *options, uint32_t options_len, uint8_t protocol, net_pkt *p) {
  if (options_len != 4 || (options[0] & 0x1Fu) != 20) {
    net_pkt_free(p);
    return NET_ERR_PARAM;
  }
  const mcast_opts *mo = reinterpret_cast<const mcast_opts *>(p->proto[0]);
  uint32_t link = (p->flags & NET_PKT_F_MCAST) && mo && mo->iface ? mo->iface->hdr_len : net_max_link_hdr;
  uint32_t hlen = 20 + options_len;
  // Too little room in front: a new buffer is chained ahead instead of copying the data. Its data
  // pointer starts at the very end, so with a 14-byte link header it sits at 38, and the 24-byte
  // IP header moves it back to 14.
  if (net_pkt_room_front(p) < link + hlen) {
    net_pkt *f = net_pkt_alloc(link + hlen, 1);
    if (!f) {
      net_pkt_free(p);
      return NET_ERR_NO_BUFFER;
    }
    f->data = f->buf_start + link + hlen;
    f->fhost = p->fhost;
    f->proto[0] = p->proto[0];
    f->opts = p->opts;
    f->pkt_len = p->pkt_len;
    f->next = p;
    p->prev = f;
    // The addresses the caller wrote before the data move with the header.
    memcpy(f->data - 8, p->data - 8, 8);
    p = f;
  }
  // Both are read before the header is laid down: they end up 12 and 8 bytes before the data
  // instead of 8 and 4, and the 4 option bytes overwrite the old destination.
  uint32_t src, dst;
  memcpy(&src, p->data - 8, 4);
  memcpy(&dst, p->data - 4, 4);
  p->data -= hlen;
  p->data_len += hlen;
  p->pkt_len += hlen;
  ip_hdr *h = hdr_of(p);
  memcpy(p->data + 20, options, options_len);
  h->ver_ihl = static_cast<uint8_t>(0x40 | (hlen / 4));
  h->id = net_htons(static_cast<uint16_t>(g_ip_id++));
  h->frag = 0;
  h->total_len = net_htons(static_cast<uint16_t>(p->pkt_len));
  h->proto = protocol;
  h->src = src;
  h->dst = dst;
  const uint8_t *opts = static_cast<const uint8_t *>(p->opts);
  h->ttl = opts && opts[1] ? opts[1] : (is_mcast(dst) && mo ? mo->ttl : 64);
  h->tos = opts ? opts[0] : 0;
  set_cksum(h, hlen);
  ip_stats.ipOutRequests++;
  return ipv4_route_send(p);
}

extern "C" int ipv4_output_raw(net_pkt *p) {
  ip_hdr *h = hdr_of(p);
  if (h->id == 0) h->id = net_htons(static_cast<uint16_t>(g_ip_id++));
  set_cksum(h, (h->ver_ihl & 0x0Fu) * 4u);
  ip_stats.ipOutRequests++;
  return ipv4_route_send(p);
}

extern "C" int ipv4_route_send(net_pkt *p) {
  ip_hdr *h = hdr_of(p);
  // Kept apart from the header, because the no-route message is built after the packet is freed.
  uint32_t dst = h->dst;
  uint32_t next_hop = 0;
  net_iface *ifp = nullptr;
  if (is_mcast(dst)) {
    const mcast_opts *mo = reinterpret_cast<const mcast_opts *>(p->proto[0]);
    ifp = mo ? mo->iface : nullptr;
    if (!ifp) ifp = ip_route_lookup(p, &next_hop);
    for (uint32_t i = 0; !ifp && i < NET_IFACES; i++)
      if (net_ifaces[i] && (net_ifaces[i]->flags & NET_IF_F_MCAST) && net_ifaces[i]->mib.ifOperStatus == NET_IF_UP)
        ifp = net_ifaces[i];
    if (!ifp || !(ifp->flags & NET_IF_F_MCAST)) {
      ip_stats.ipOutNoRoutes++;
      net_pkt_free(p);
      return NET_ERR_NO_ROUTE;
    }
    // Without multicast options, looping is on. The copy's result is ignored, so a lack of buffers
    // for it does not stop the transmission.
    if (ip_mcast_find(dst, ifp) && (!mo || mo->loop)) loop_copy(p, ifp);
    if (h->ttl == 0) {
      net_pkt_free(p);
      return 0;
    }
    next_hop = dst;
  } else if (dst != 0xFFFFFFFFu) {
    ifp = ip_route_lookup(p, &next_hop);
    if (!ifp) {
      ip_stats.ipOutNoRoutes++;
      net_pkt_free(p);
      const uint8_t *o = reinterpret_cast<const uint8_t *>(&dst);
      F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, "IP:No Route Found dropping the packet dest %u.%u.%u.%u\n", o[0], o[1],
               o[2], o[3]);
      return NET_ERR_NO_ROUTE;
    }
  } else {
    next_hop = dst;
    // The limited broadcast address is not looked up: the caller has to name the interface in the
    // packet.
    ifp = p->iface;
    if (!ifp) {
      ip_stats.ipOutNoRoutes++;
      net_pkt_free(p);
      return NET_ERR_NO_ROUTE;
    }
  }
  p->iface = ifp;
  p->fhost = next_hop;
  // In the stored order the low byte is the first octet, so this matches the interface's own
  // 127.x.x.x address; the copy is then the whole delivery.
  if (dst == ifp->addr && (dst & 0xFFu) == 127u) {
    if (!(ifp->flags & NET_IF_F_LOOP)) {
      net_pkt_free(p);
      return NET_ERR_REFUSED;
    }
    int rc = loop_copy(p, ifp);
    net_pkt_free(p);
    return rc;
  }
  // The MTU here counts the link header: with 14 bytes of it and an MTU of 1514, a datagram of
  // 1500 bytes still goes whole.
  if (ifp->hdr_len + p->pkt_len <= ifp->mtu) return ipv4_link_send(p, next_hop);
  return ipv4_fragment(p, next_hop);
}

extern "C" int ipv4_fragment(net_pkt *p, uint32_t next_hop) {
  net_iface *ifp = p->iface;
  ip_hdr *h = hdr_of(p);
  uint16_t frag = net_htons(h->frag);
  if (frag & NET_IP_DF) {
    // Sent before the free, as it is given p. The caller gets 0, so the drop shows only in the
    // ICMP error and ipFragFails.
    icmp_send_unreach(4, h->dst, h->src, p, 1, ifp);
    net_pkt_free(p);
    ip_stats.ipFragFails++;
    return 0;
  }
  if (p->pkt_len <= ifp->mtu - ifp->hdr_len) {
    net_pkt_free(p);
    return NET_ERR_REFUSED;
  }
  uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  uint8_t header[60];
  if (p->data_len < hlen || hlen < 20) {
    net_pkt_free(p);
    ip_stats.ipFragFails++;
    return NET_ERR_FRAG_COPY;
  }
  memcpy(header, p->data, hlen);
  uint32_t total = net_htons(h->total_len);
  if (total > p->pkt_len || total < hlen) {
    net_pkt_free(p);
    return NET_ERR_PARAM;
  }
  uint32_t room = ifp->mtu - ifp->hdr_len - hlen;
  uint32_t base_off = frag & NET_IP_OFFMASK;
  // The packet may itself be a fragment: its offset is added to each piece, and its MF bit then
  // stays set even on the last.
  bool had_mf = frag & NET_IP_MF;
  uint32_t payload = total - hlen;
  uint32_t sent = 0;
  while (sent < payload) {
    uint32_t left = payload - sent;
    uint32_t n = left < room ? left : room;
    // Offsets count units of 8 bytes, so a piece with more to follow is rounded down. With 1500
    // bytes for the datagram, a 24-byte header leaves 1476, cut to 1472, and the next piece has
    // offset 184.
    if (n > 8 && n < left) n &= ~7u;
    net_pkt *f = net_pkt_alloc(ifp->hdr_len + hlen + n, 1);
    if (!f) {
      net_pkt_free(p);
      ip_stats.ipFragFails++;
      return NET_ERR_NO_BUFFER;
    }
    f->data = f->buf_start + ifp->hdr_len;
    memcpy(f->data, header, hlen);
    if (net_pkt_read(p, static_cast<int32_t>(hlen + sent), f->data + hlen, static_cast<int32_t>(n)) !=
        static_cast<int32_t>(n)) {
      net_pkt_free(f);
      net_pkt_free(p);
      ip_stats.ipFragFails++;
      return NET_ERR_FRAG_BUILD;
    }
    f->pkt_len = f->data_len = hlen + n;
    f->iface = ifp;
    f->fhost = next_hop;
    f->link_type = NET_LINK_IPV4;
    ip_hdr *fh = hdr_of(f);
    fh->total_len = net_htons(static_cast<uint16_t>(hlen + n));
    bool more = sent + n < payload || had_mf;
    fh->frag = net_htons(static_cast<uint16_t>((base_off + sent / 8) | (more ? NET_IP_MF : 0)));
    set_cksum(fh, hlen);
    ip_stats.ipFragCreates++;
    sent += n;
    int rc = ipv4_link_send(f, next_hop);
    if (rc < 0) {
      net_pkt_free(p);
      return rc;
    }
  }
  net_pkt_free(p);
  ip_stats.ipFragOKs++;
  return 0;
}

extern "C" int ipv4_link_send(net_pkt *p, uint32_t next_hop) {
  net_iface *ifp = p->iface;
  ip_hdr *h = hdr_of(p);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, "In send IP_ID : %04x IP_LEN : %04x \n", net_htons(h->id),
           net_htons(h->total_len));
  if (ifp->mib.ifAdminStatus == NET_IF_DOWN) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, " Interface V4 Admin Down Dropping Packet \n");
    net_pkt_free(p);
    return NET_ERR_NO_ROUTE;
  }
  if (p->next && !(ifp->flags & NET_IF_F_CHAINS)) {
    p = net_pkt_flatten(p, 12);
    if (!p) return NET_ERR_NO_BUFFER;
  }
  p = net_pkt_headroom(p, 12);
  if (!p) return NET_ERR_NO_BUFFER;
  uint32_t type = ifp->mib.ifType;
  if (type == NET_IF_PPP || type == NET_IF_PPP2 || type == NET_IF_RAWIP) {
    // Counted first, since pkt_send takes the packet over; raw_send gets just a pointer and a
    // length, so the packet is freed after it.
    ifp->mib.ifOutUcastPkts++;
    ifp->mib.ifOutOctets += p->pkt_len;
    if (ifp->pkt_send) return ifp->pkt_send(p);
    if (ifp->raw_send) {
      int rc = ifp->raw_send(ifp, p->data, p->pkt_len);
      net_pkt_free(p);
      return rc;
    }
    net_pkt_free(p);
    return NET_ERR_LINK;
  }
  // Without an address an interface can send only to the limited broadcast, as a DHCP client does
  // before it has a lease.
  if (ifp->addr != 0 || next_hop == 0xFFFFFFFFu) return arp_resolve_send(p, next_hop);
  net_pkt_free(p);
  return NET_ERR_LINK;
}

extern "C" void ip_default_mask(int index) {
  if (index < 0 || static_cast<uint32_t>(index) >= NET_IFACES || !net_ifaces[index]) return;
  net_iface *ifp = net_ifaces[index];
  if (ifp->mask != 0) return;
  uint8_t first = static_cast<uint8_t>(ifp->addr & 0xFFu);
  uint32_t host = (first & 0x80u) == 0 ? 0xFF000000u : (first & 0xC0u) == 0x80u ? 0xFFFF0000u : 0xFFFFFF00u;
  ifp->mask = net_htonl(host);
}

extern "C" void ip_iface_setup(int index) { ip_default_mask(index); }

extern "C" void ip_close_ifaces(void) {
  for (uint32_t i = 0; i < NET_IFACES; i++)
    if (net_ifaces[i] && net_ifaces[i]->close) net_ifaces[i]->close(static_cast<int>(i));
}

extern "C" int net_cmp24(const void *a, const void *b) { return memcmp(a, b, 24) == 0 ? 0 : -1; }
