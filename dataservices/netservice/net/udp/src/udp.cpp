// UDP over IPv4: the connection list, input with the DNS hook, the
// multicast fan-out and port-unreachable answers, output with the
// checksum, and the ICMP notification of a connected socket. Runs under
// net_lock 4 (recursive, so upcalls into the socket layer may take it).
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "net_os.h"
#include "raw.h"
#include "udp.h"
#include "udp_internal.h"

// Moves IPv4 datagrams between the IP layer and one linked list of connections, which IPv6 shares.
// On input udp_demux checks the datagram, picks its receivers while the IP header is still in
// place, strips the headers and hands the payload to each receiver's upcall. On output the send
// functions settle a source address, and udp_output writes the header and checksum before passing
// the packet to ipv4_output. The list, the counters and the mark bit in each connection's flags
// are shared state without a lock of their own, so callers hold net_lock 4.
udp_mib udp_stats;
udp_conn *udp_conns;
udp_upcall_fn udp_socket_upcall_override;
int (*udp_dns_hook)(net_pkt *packet, uint16_t destination_port);

namespace {

constexpr uint32_t kPortLow = 49152, kPortHigh = 65535;

bool is_mcast(uint32_t a) { return (net_htonl(a) & 0xF0000000u) == 0xE0000000u; }

// An interface without an address matches only the limited broadcast, so unset broadcast fields
// are not compared.
bool is_bcast_for(const net_iface *ifp, uint32_t a) {
  if (a == 0xFFFFFFFFu) return true;
  return ifp && ifp->addr && (a == ifp->bcast || a == ifp->bcast_all || a == ifp->bcast3);
}

// Adding at the tail keeps the list in opening order. udp_demux gives a unicast datagram to the
// first match, so the older of two overlapping connections wins.
udp_conn *append(udp_conn *c) {
  udp_conn **p = &udp_conns;
  while (*p) p = &(*p)->next;
  *p = c;
  return c;
}

// Looks at connections of both families: a port held over IPv6 also counts as used for IPv4.
bool port_used(uint16_t port) {
  for (udp_conn *c = udp_conns; c; c = c->next)
    if (c->lport == port) return true;
  return false;
}

// A zero field in the connection matches anything. The bound local address is not compared for
// broadcast and group destinations, which never equal an interface's own address.
bool matches(const udp_conn *c, const udp_src &s) {
  if (!(c->flags & UDP_F_IPV4)) return false;
  if (c->lport && c->lport != s.dport) return false;
  if (c->fport && c->fport != s.sport) return false;
  if (c->faddr && c->faddr != s.saddr) return false;
  if (c->laddr && c->laddr != s.daddr && !is_bcast_for(s.iface, s.daddr) && !is_mcast(s.daddr)) return false;
  return true;
}

// A datagram for a multicast group reaches a socket only when the socket
// joined the group on the arrival interface.
bool wants_group(const udp_conn *c, const udp_src &s) {
  // Only these two upcalls have a socket behind data, so the cast below depends on this test.
  // Other receivers get the group's datagrams without a membership check.
  if (c->upcall != udp_sock_upcall && c->upcall != udp_socket_upcall_override) return true;
  return ip_mcast_socket_member(static_cast<const sock_record *>(c->data), s.daddr, s.iface);
}

// An upcall that answers 0 now owns the packet; after any other answer it is freed here. Either
// way the caller must not touch it again.
int deliver(udp_conn *c, net_pkt *p, const udp_src &s) {
  int rc = c->upcall(p, c->data, &s);
  if (rc != 0) {
    net_pkt_free(p);
    udp_stats.udpInErrors++;
    return rc;
  }
  udp_stats.udpInDatagrams++;
  return 0;
}

}  // namespace

// pseudo_words counts 16-bit words, so the 12-byte IPv4 pseudo header is passed as 6.
uint16_t udp_cksum(net_pkt *p, uint32_t offset, const uint8_t *pseudo, uint32_t pseudo_words) {
  return static_cast<uint16_t>(~net_pkt_cksum(p, offset, net_cksum(pseudo, pseudo_words)));
}

extern "C" void udp_init(void) {
  memset(&udp_stats, 0, sizeof udp_stats);
  udp_conns = nullptr;
}

// Frees the connections but not what their data points to. Each is unlinked before it is freed, so
// the head never points at released memory.
extern "C" void udp_reset(void) {
  while (udp_conns) {
    udp_conn *c = udp_conns;
    udp_conns = c->next;
    net_free(c);
  }
  memset(&udp_stats, 0, sizeof udp_stats);
  udp_socket_upcall_override = nullptr;
  udp_dns_hook = nullptr;
}

// Null means either that the same port and peer are already open without a local address, or that
// no memory was left. An entry since bound to a local address does not count as a duplicate.
extern "C" udp_conn *udp_open(uint32_t faddr, uint16_t fport, uint16_t lport, udp_upcall_fn upcall, void *data) {
  net_lock(NET_LOCK_CORE, -1);
  udp_conn *found = nullptr;
  for (udp_conn *c = udp_conns; c; c = c->next)
    if ((c->flags & UDP_F_IPV4) && c->lport == lport && c->fport == fport && c->faddr == faddr && !c->laddr) {
      found = c;
      break;
    }
  udp_conn *c = nullptr;
  // Zeroed memory matters: laddr 0 means any address, and a null next makes the entry a valid tail
  // for append.
  if (!found && (c = static_cast<udp_conn *>(net_zalloc(sizeof(udp_conn)))) != nullptr) {
    c->flags = UDP_F_IPV4;
    c->faddr = faddr;
    c->fport = fport;
    c->lport = lport;
    c->upcall = upcall;
    c->data = data;
    append(c);
  }
  net_unlock(NET_LOCK_CORE);
  return c;
}

extern "C" udp_conn *udp6_open(const uint8_t *faddr6, uint16_t fport, uint16_t lport, udp_upcall_fn upcall,
                               void *data) {
  static const uint8_t kAny[16] = {};
  const uint8_t *f = faddr6 ? faddr6 : kAny;
  net_lock(NET_LOCK_CORE, -1);
  udp_conn *found = nullptr;
  for (udp_conn *c = udp_conns; c; c = c->next)
    if ((c->flags & UDP_F_IPV6) && c->lport == lport && c->fport == fport && !memcmp(c->faddr6, f, 16) &&
        !memcmp(c->laddr6, kAny, 16)) {
      found = c;
      break;
    }
  udp_conn *c = nullptr;
  if (!found && (c = static_cast<udp_conn *>(net_zalloc(sizeof(udp_conn)))) != nullptr) {
    c->flags = UDP_F_IPV6;
    memcpy(c->faddr6, f, 16);
    c->fport = fport;
    c->lport = lport;
    c->upcall = upcall;
    c->data = data;
    append(c);
  }
  net_unlock(NET_LOCK_CORE);
  return c;
}

// Walking the links rather than the entries lets the head be removed like any other. A pointer not
// in the list is ignored. Unlike udp_open, this takes no lock itself.
extern "C" void udp_close(udp_conn *conn) {
  for (udp_conn **p = &udp_conns; *p; p = &(*p)->next)
    if (*p == conn) {
      *p = conn->next;
      net_free(conn);
      return;
    }
}

extern "C" udp_conn *udp_find_by_socket(const sock_record *so) {
  for (udp_conn *c = udp_conns; c; c = c->next)
    if (c->data == so) return c;
  return nullptr;
}

// Returns a free port but does not reserve it: it counts as used only once a connection stores it,
// so the lock must be held until then. 0 means that every port in the range is taken.
extern "C" uint16_t udp_port_alloc(void) {
  // A few draws, then a walk on from the last: a nearly full range must
  // still end.
  uint32_t port = 0;
  for (int i = 0; i < 8; i++) {
    port = net_random_range(kPortLow, kPortHigh);
    if (!port_used(static_cast<uint16_t>(port))) return static_cast<uint16_t>(port);
  }
  for (uint32_t i = 1; i <= kPortHigh - kPortLow; i++) {
    // Wraps within the 16384 ports: from 65535, step 1 gives offset 16384 % 16384 = 0, which is
    // 49152. The last drawn port is known to be used, so 16383 steps cover the rest.
    uint32_t p = kPortLow + (port - kPortLow + i) % (kPortHigh - kPortLow + 1);
    if (!port_used(static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  }
  return 0;
}

extern "C" uint32_t udp_max_payload(void) {
  int32_t c = net_pkt_capacity();
  // Clamps the capacity to 0..65535 before the headroom that udp_alloc adds is taken off, so the
  // largest answer is 65495.
  uint32_t cap = c > 65535 ? 65535u : c < 0 ? 0u : static_cast<uint32_t>(c);
  return cap > 40 ? cap - 40 : 0;
}

extern "C" uint32_t udp6_max_payload(void) {
  int32_t c = net_pkt_capacity();
  uint32_t cap = c > 65535 ? 65535u : c < 0 ? 0u : static_cast<uint32_t>(c);
  return cap > 64 ? cap - 64 : 0;
}

// The packet layer copies no empty packet, but a datagram of its header
// alone is a datagram all the same and reaches every receiver.
net_pkt *udp_copy(const net_pkt *p) {
  if (p->pkt_len) return net_pkt_duplicate(p);
  const uint32_t headroom = net_pkt_room_front(p);
  net_pkt *c = net_pkt_alloc(headroom, 1);
  if (!c) return nullptr;
  // The bytes in front of the data are carried over as well, and data is set at their end, leaving
  // a packet with headroom and no payload.
  memcpy(c->buf_start, p->buf_start, headroom);
  c->data = c->buf_start + headroom;
  c->ticks = p->ticks;
  c->iface = p->iface;
  c->fhost = p->fhost;
  c->link_type = p->link_type;
  return c;
}

// The headroom must fit in the first buffer with at least one byte to spare. With length 3000,
// headroom 100 and a largest block of 2048, the first buffer holds 1948 bytes and a second the
// other 1052.
net_pkt *udp_chain_alloc(uint32_t length, uint32_t headroom) {
  uint32_t largest = static_cast<uint32_t>(net_pkt_largest_free());
  if (largest <= headroom) return nullptr;
  uint32_t first = length + headroom < largest ? length + headroom : largest;
  net_pkt *head = net_pkt_alloc(first, 1);
  if (!head) return nullptr;
  head->data = head->buf_start + headroom;
  head->data_len = first - headroom;
  head->pkt_len = length;
  uint32_t have = head->data_len;
  net_pkt *tail = head;
  while (have < length) {
    // Asked again each round, since the previous allocation may have used up the largest block.
    largest = static_cast<uint32_t>(net_pkt_largest_free());
    uint32_t n = length - have < largest ? length - have : largest;
    net_pkt *b = n ? net_pkt_alloc(n, 1) : nullptr;
    if (!b) {
      net_pkt_free(head);
      return nullptr;
    }
    b->data_len = n;
    // Only the head carries the total length.
    b->pkt_len = 0;
    tail->next = b;
    b->prev = tail;
    tail = b;
    have += n;
  }
  return head;
}

extern "C" net_pkt *udp_alloc(uint32_t length, uint32_t headroom, int) {
  return udp_chain_alloc(length, headroom + 40 + net_max_link_hdr);
}

extern "C" net_pkt *udp6_alloc(uint32_t length, uint32_t headroom, int) {
  return udp_chain_alloc(length, headroom + 64 + net_max_link_hdr);
}

int udp_output(net_pkt *p, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  // Room for the UDP header and the 20-byte IP header, into which the addresses are written below.
  if (net_pkt_room_front(p) < 8 + 20) {
    net_pkt_free(p);
    return NET_ERR_PARAM;
  }
  p->data -= 8;
  p->data_len += 8;
  p->pkt_len += 8;
  uint8_t *u = p->data;
  uint16_t v = net_htons(sport);
  memcpy(u, &v, 2);
  v = net_htons(dport);
  memcpy(u + 2, &v, 2);
  v = net_htons(static_cast<uint16_t>(p->pkt_len));
  memcpy(u + 4, &v, 2);
  memset(u + 6, 0, 2);
  uint8_t pseudo[12];
  memcpy(pseudo, &src, 4);
  memcpy(pseudo + 4, &dst, 4);
  pseudo[8] = 0;
  pseudo[9] = 17;
  // v still holds the UDP length in network order from the header write above.
  memcpy(pseudo + 10, &v, 2);
  uint16_t sum = udp_cksum(p, 0, pseudo, 6);
  // Zero on the wire means no checksum; 0xFFFF is its equal in ones' complement arithmetic.
  if (sum == 0) sum = 0xFFFFu;
  memcpy(u + 6, &sum, 2);
  // These are offsets 12 and 16 of the IP header that will precede the UDP header, so ipv4_output
  // finds both addresses in place.
  memcpy(u - 8, &src, 4);
  memcpy(u - 4, &dst, 4);
  udp_stats.udpOutDatagrams++;
  return ipv4_output(17, p);
}

int udp_send_from(uint32_t laddr, uint16_t fport, uint16_t lport, net_pkt *p) {
  uint32_t dst = p->fhost;
  uint32_t src = laddr;
  if (dst == 0xFFFFFFFFu) {
    if (!p->iface || !p->iface->addr) {
      net_pkt_free(p);
      return NET_ERR_UNREACHABLE;
    }
    if (!src) src = p->iface->addr;
  } else if (is_mcast(dst)) {
    // udp_sock_send leaves the socket's multicast options in proto[0], so whoever sends to a group
    // must have set it to such options or null. Their interface goes before the packet's own.
    const auto *mo = reinterpret_cast<const ip_mcast_opts *>(p->proto[0]);
    net_iface *ifp = mo && mo->iface ? mo->iface : p->iface;
    if (!src && ifp) src = ifp->addr;
    if (!src) src = ip_src_for(dst);
  } else if (!src) {
    src = ip_src_for(dst);
  }
  return udp_output(p, src, dst, lport, fport);
}

extern "C" int udp_send(uint16_t fport, uint16_t lport, net_pkt *p) { return udp_send_from(0, fport, lport, p); }

extern "C" int udp_send_iface(uint16_t fport, uint16_t lport, net_pkt *p, int index) {
  net_iface *ifp = index >= 0 && static_cast<uint32_t>(index) < NET_IFACES ? net_ifaces[index] : nullptr;
  if (!ifp || !ifp->addr || ifp->mib.ifOperStatus != NET_IF_UP) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "The interface on which you trying resolution is not in call or down");
    net_pkt_free(p);
    return -1;
  }
  p->iface = ifp;
  return udp_send_from(ifp->addr, fport, lport, p);
}

extern "C" int udp_demux(net_pkt *p) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  const uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  // The pullup makes both headers contiguous and may replace the packet, which is why h is read
  // again afterwards.
  if (p->pkt_len < hlen + 8 || net_pkt_pullup(&p, hlen + 8, 0x3Fu) != 0) {
    udp_stats.udpInErrors++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  h = reinterpret_cast<ip_hdr *>(p->data);
  const uint8_t *u = p->data + hlen;
  const uint32_t ip_payload = p->pkt_len - hlen;
  const uint32_t ulen = static_cast<uint32_t>(u[4]) << 8 | u[5];
  uint16_t stored;
  memcpy(&stored, u + 6, 2);
  if (ulen < 8 || ulen > ip_payload) {
    udp_stats.udpInErrors++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  // Padding behind the datagram must go before the checksum is taken: with 26 bytes after the IP
  // header and a UDP length of 12, 14 are cut.
  if (ulen < ip_payload) net_pkt_trim_tail(p, ip_payload - ulen, nullptr);
  udp_src s{};
  s.family = 2;
  s.saddr = h->src;
  s.daddr = h->dst;
  s.sport = static_cast<uint16_t>(u[0] << 8 | u[1]);
  s.dport = static_cast<uint16_t>(u[2] << 8 | u[3]);
  s.iface = p->iface;
  // Over IPv4 a zero checksum means the sender computed none, so the datagram is accepted
  // unverified.
  if (stored != 0) {
    uint8_t pseudo[12];
    memcpy(pseudo, &s.saddr, 4);
    memcpy(pseudo + 4, &s.daddr, 4);
    pseudo[8] = 0;
    pseudo[9] = 17;
    uint16_t l = net_htons(static_cast<uint16_t>(ulen));
    memcpy(pseudo + 10, &l, 2);
    if (udp_cksum(p, hlen, pseudo, 6) != 0) {
      udp_stats.udpInErrors++;
      net_pkt_free(p);
      return NET_ERR_HEADER;
    }
  }
  // Receivers are chosen while the IP header is still there, so that a
  // datagram nobody takes can be answered with it.
  const bool mcast = is_mcast(s.daddr);
  udp_conn *first = nullptr;
  uint32_t marked = 0;
  // A unicast or broadcast datagram goes to the first match only. Group receivers are marked, and
  // each later exit has to clear the marks, or the next group datagram would reach the wrong
  // connections.
  for (udp_conn *c = udp_conns; c; c = c->next) {
    if (!matches(c, s)) continue;
    if (!mcast) {
      first = c;
      break;
    }
    if (wants_group(c, s)) {
      c->flags |= UDP_F_MARK;
      marked++;
    }
  }
  if (!first && !marked && !(s.sport == 53 && udp_dns_hook)) {
    if (!is_bcast_for(s.iface, s.daddr) && !mcast && (s.daddr >> 24) != 0xFFu)
      icmp_send_unreach(3, s.daddr, s.saddr, p, 1, s.iface);
    udp_stats.udpNoPorts++;
    net_pkt_free(p);
    return 2;
  }
  p = net_pkt_trim_head(p, hlen + 8, nullptr);
  if (!p) {
    for (udp_conn *c = udp_conns; c; c = c->next) c->flags &= static_cast<uint16_t>(~UDP_F_MARK);
    return NET_ERR_HEADER;
  }
  // Trimming may hand back a different packet, so the arrival interface is restored from the saved
  // source.
  p->iface = s.iface;
  if (s.sport == 53 && udp_dns_hook) {
    // DNS answers go to the DNS client before any socket.
    int rc = udp_dns_hook(p, s.dport);
    // Unlike an upcall, the hook does not take the packet: it is freed here whatever other code
    // comes back.
    if (rc != 2) {
      for (udp_conn *c = udp_conns; c; c = c->next) c->flags &= static_cast<uint16_t>(~UDP_F_MARK);
      net_pkt_free(p);
      return rc;
    }
    // The IP header is already gone, so this case is counted but not answered with an unreachable.
    if (!first && !marked) {
      udp_stats.udpNoPorts++;
      net_pkt_free(p);
      return 2;
    }
  }
  if (!mcast) return deliver(first, p, s);
  // Every marked receiver gets a copy, the last one the packet itself.
  udp_conn *last = nullptr;
  for (udp_conn *c = udp_conns; c; c = c->next)
    if (c->flags & UDP_F_MARK) last = c;
  int result = 0;
  for (udp_conn *c = udp_conns; c; c = c->next) {
    if (!(c->flags & UDP_F_MARK)) continue;
    c->flags &= static_cast<uint16_t>(~UDP_F_MARK);
    if (c == last) {
      result = deliver(c, p, s);
      p = nullptr;
      break;
    }
    net_pkt *copy = udp_copy(p);
    // A failed copy costs only this receiver its datagram; the others are still served. The value
    // returned is the last receiver's.
    if (!copy) {
      udp_stats.udpInErrors++;
      continue;
    }
    copy->iface = s.iface;
    deliver(c, copy, s);
  }
  if (p) net_pkt_free(p);
  return result;
}

extern "C" void udp_icmp_notify(uint32_t inner_src, uint16_t sport, uint32_t inner_dst, uint16_t dport) {
  (void)inner_src;
  for (udp_conn *c = udp_conns; c; c = c->next) {
    // An unconnected socket has faddr 0 and so is not told of the error.
    if (!(c->flags & UDP_F_IPV4) || c->lport != sport || c->faddr != inner_dst || (c->fport && c->fport != dport))
      continue;
    if (c->upcall == udp_sock_upcall && c->data) {
      auto *so = static_cast<sock_record *>(c->data);
      so->so_error = 7;  // connection refused
      so->so_rcv.sb_flags |= SB_WAIT;
      so->so_snd.sb_flags |= SB_WAIT;
      // Both buffers are woken after so_error is set, so that a waiting reader or writer finds the
      // error.
      sockbuf_wakeup(so, &so->so_rcv);
      sockbuf_wakeup(so, &so->so_snd);
    }
    return;
  }
}
