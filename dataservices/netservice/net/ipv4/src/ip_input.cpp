// IPv4 input: header checks, local delivery or forwarding, and delivery to
// the transport protocols. Runs on "netmain" with lock 4 held.
#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "ip_internal.h"
#include "ipv4.h"
#include "nat.h"
#include "raw.h"
#include "udp.h"
#include "net_os.h"
#include "tcp.h"
#include "ulog.h"

namespace {

bool is_mcast(uint32_t a) { return (net_htonl(a) & 0xF0000000u) == 0xE0000000u; }

bool is_iface_bcast(const net_iface *ifp, uint32_t a) {
  return ifp && (a == ifp->bcast || a == ifp->bcast_all || a == ifp->bcast3);
}

bool is_loopback_range(uint32_t a) { return (a & 0xFFu) == 127u; }  // network order

bool is_local(const net_iface *ifp, uint32_t dst) {
  // All of 127/8 is the loopback's own: forwarded, a datagram to another of
  // its addresses would circle through "lo" until its time to live ran out.
  if (is_loopback_range(dst) && (ifp->flags & NET_IF_F_LOOP)) return true;
  if (dst == ifp->addr || dst == 0xFFFFFFFFu || (dst >> 24) == 0xFFu || is_iface_bcast(ifp, dst)) return true;
  return (ifp->addr & ~ifp->mask) == 0;
}

int drop(net_pkt *p, int rc) {
  net_pkt_free(p);
  return rc;
}

// The header octet at which the options of a header of hlen bytes go
// wrong, 0 when they are sound: a length under 2, or one running past the
// header, leaves the rest of the options unreadable (RFC 791, RFC 1122
// 3.2.1.8), so the length octet is the one in error; a type that needs a
// length in the last octet is itself in error.
uint32_t bad_option_at(const uint8_t *h, uint32_t hlen) {
  for (uint32_t i = 20; i < hlen;) {
    const uint8_t type = h[i];
    if (type == 0) break;  // end of the options
    if (type == 1) {       // no operation
      i++;
      continue;
    }
    if (i + 1 >= hlen) return i;
    const uint32_t len = h[i + 1];
    if (len < 2 || len > hlen - i) return i + 1;
    i += len;
  }
  return 0;
}

}  // namespace

extern "C" int ipv4_input(net_pkt *p) {
  ip_stats.ipInReceives++;
  if (p->pkt_len < 20 || net_pkt_pullup(&p, 20, 0x3Fu) != 0) {
    ip_stats.ipInHdrErrors++;
    return drop(p, NET_ERR_HEADER);
  }
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint32_t total = net_htons(h->total_len);
  uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  if (total == 0 || h->src == 0xFFFFFFFFu || total > p->pkt_len || (h->ver_ihl >> 4) != 4 || hlen < 20 ||
      hlen > total || net_pkt_pullup(&p, hlen, 0x3Fu) != 0) {
    ip_stats.ipInHdrErrors++;
    return drop(p, NET_ERR_HEADER);
  }
  h = reinterpret_cast<ip_hdr *>(p->data);
  if (total < p->pkt_len) net_pkt_trim_tail(p, p->pkt_len - total, nullptr);
  uint16_t stored = h->cksum;
  h->cksum = 0;
  uint16_t computed = static_cast<uint16_t>(~net_cksum(h, hlen / 2));
  h->cksum = stored;
  if (computed != stored && !(computed == 0 && stored == 0xFFFFu)) {
    ip_stats.ipInHdrErrors++;
    return drop(p, NET_ERR_HEADER);
  }
  // A malformed option is answered as the standards ask, the datagram
  // dropped; never about one to a broadcast or multicast address.
  if (uint32_t at = bad_option_at(p->data, hlen)) {
    ip_stats.ipInHdrErrors++;
    if (!(is_mcast(h->dst) || is_iface_bcast(p->iface, h->dst) || h->dst == 0xFFFFFFFFu || (h->dst >> 24) == 0xFFu))
      icmp_send_param_problem(p, static_cast<uint8_t>(at));
    return drop(p, NET_ERR_HEADER);
  }
  // The tethered host's traffic is translated and sent on by NAT; what it
  // leaves is the module's own.
  // A fragment that released a held datagram comes back with the rest of
  // it, in arrival order behind it.
  uint32_t held = 0;
  net_pkt *rest = nullptr;
  const int rc = nat_input(&p, &rest, &held) == 0 ? 0 : ipv4_forward_check(p);
  while (rest) {
    net_pkt *next = rest->qlink;
    rest->qlink = nullptr;
    ipv4_forward_check(rest);
    rest = next;
  }
  return rc;
}

extern "C" int ipv4_forward_check(net_pkt *p) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  net_iface *in = p->iface;
  uint32_t dst = h->dst;
  bool local;
  if (is_mcast(dst)) {
    if (!ip_mcast_find(dst, in)) {
      ip_stats.ipInAddrErrors++;
      return drop(p, 2);
    }
    local = true;
  } else if (is_loopback_range(dst) && !(in->flags & NET_IF_F_LOOP)) {
    // Never seen outside a host (RFC 1122 3.2.1.3): a tethered host must
    // not reach what listens on the loopback by routing through us.
    ip_stats.ipInAddrErrors++;
    return drop(p, NET_ERR_NO_ROUTE);
  } else {
    local = is_local(in, dst);
  }
  if (!local) {
    if (ip_stats.ipForwarding == 2) {
      ip_stats.ipOutDiscards++;
      return drop(p, NET_ERR_NO_ROUTE);
    }
    ip_stats.ipForwDatagrams++;
    if (h->ttl <= 1) {
      icmp_send_time_exceeded(p, 0);
      ip_stats.ipOutDiscards++;
      return drop(p, NET_ERR_NO_ROUTE);
    }
    uint32_t hop = 0;
    net_iface *out = ip_route_for(dst, &hop);
    if (!out) {
      ip_stats.ipOutNoRoutes++;
      const uint8_t *o = reinterpret_cast<const uint8_t *>(&dst);
      F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, "IP: NO Route Present Dropping packet and Dest Address %u.%u.%u.%u",
                     o[0], o[1], o[2], o[3]);
      return drop(p, NET_ERR_NO_ROUTE);
    }
    if (dst == out->addr || dst == out->bcast || dst == in->bcast) {
      local = true;
    } else {
      p->iface = out;
      p->fhost = hop;
      if (out->hdr_len + p->pkt_len <= out->mtu) {
        h->ttl--;
        h->cksum = 0;
        h->cksum = static_cast<uint16_t>(~net_cksum(h, (h->ver_ihl & 0x0Fu) * 2u));
        return ipv4_link_send(p, hop);
      }
      if (!(net_htons(h->frag) & NET_IP_DF)) return ipv4_fragment(p, hop);
      icmp_send_unreach(4, dst, h->src, p, 1, out);
      ip_stats.ipFragFails++;
      return drop(p, NET_ERR_REFUSED);
    }
  }
  if (net_htons(h->frag) & (NET_IP_MF | NET_IP_OFFMASK)) return ipv4_reasm_input(p);
  return ipv4_demux(p);
}

extern "C" int ipv4_demux(net_pkt *p) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, "In recieve IP_ID : %04x IP_LEN : %04x \n", net_htons(h->id),
           net_htons(h->total_len));
  if (net_state.ulog)
    ULogFront_Printf(static_cast<ULogHandle>(net_state.ulog), 4, "INFO::%d:0x%X: In recieve IP_ID : %04x IP_LEN : %04x \n",
                     __LINE__, reinterpret_cast<uintptr_t>(vekt_thread_get_id()), net_htons(h->id),
                     net_htons(h->total_len));
  if (h->ver_ihl < 0x45 || h->ver_ihl > 0x4F) {
    ip_stats.ipInHdrErrors++;
    return drop(p, NET_ERR_REFUSED);
  }
  int rc;
  switch (h->proto) {
  case 1:
    ip_stats.ipInDelivers++;
    return icmp_input(p);
  case 6:
    ip_stats.ipInDelivers++;
    return tcp_rcv(p);
  case 17:
    ip_stats.ipInDelivers++;
    return udp_demux(p);
  default:
    ip_stats.ipInDelivers++;
    rc = raw_input(p);
    break;
  }
  if (rc == NET_ERR_PARAM) {
    net_iface *in = p->iface;
    if (!(h->dst == 0xFFFFFFFFu || is_mcast(h->dst) || is_iface_bcast(in, h->dst) || (h->dst >> 24) == 0xFFu))
      icmp_send_unreach(2, h->dst, h->src, p, 1, in);
    ip_stats.ipInUnknownProtos++;
    return drop(p, 2);
  }
  if (rc > 0) return drop(p, rc);  // a raw socket refused it: no room there
  return rc;
}

extern "C" const char *net_ipv4_to_text(uint32_t address) {
  static char text[18];
  const uint8_t *o = reinterpret_cast<const uint8_t *>(&address);
  snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  return text;
}

extern "C" uint16_t tcp_cksum_v4(net_pkt *p) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  uint32_t seg = net_htons(h->total_len) - hlen;
  uint8_t pseudo[12];
  memcpy(pseudo, &h->src, 4);
  memcpy(pseudo + 4, &h->dst, 4);
  pseudo[8] = 0;
  pseudo[9] = 6;
  uint16_t len = net_htons(static_cast<uint16_t>(seg));
  memcpy(pseudo + 10, &len, 2);
  uint8_t *field = p->data + hlen + 16;
  uint16_t stored;
  memcpy(&stored, field, 2);
  memset(field, 0, 2);
  uint16_t sum = net_pkt_cksum(p, hlen, net_cksum(pseudo, 6));
  memcpy(field, &stored, 2);
  return static_cast<uint16_t>(~sum);
}

extern "C" ip_mcast *ip_mcast_find(uint32_t group, net_iface *ifp) {
  if (!ifp) return nullptr;
  for (ip_mcast *m = ifp->mc_list; m; m = m->next)
    if (m->group == group) return m;
  return nullptr;
}

extern "C" ip_mcast *ip_mcast_join(uint32_t group, net_iface *ifp) {
  ip_mcast *m = ip_mcast_find(group, ifp);
  if (m) {
    m->refs++;
    return m;
  }
  m = static_cast<ip_mcast *>(net_zalloc(sizeof(ip_mcast)));
  if (!m) return nullptr;
  m->group = group;
  m->iface = ifp;
  m->refs = 1;
  m->next = ifp->mc_list;
  ifp->mc_list = m;
  if (ifp->mc_update) ifp->mc_update(ifp);
  return m;
}

extern "C" void ip_mcast_leave(ip_mcast *m) {
  if (!m || --m->refs > 0) return;
  net_iface *ifp = m->iface;
  for (ip_mcast **pp = &ifp->mc_list; *pp; pp = &(*pp)->next)
    if (*pp == m) {
      *pp = m->next;
      break;
    }
  if (ifp->mc_update) ifp->mc_update(ifp);
  net_free(m);
}
