// UDP over IPv6: input with the checks, the checksum that IPv6 makes
// mandatory, the connections of family 3 and the multicast fan-out; output
// with the source chosen for the destination.
#include <string.h>

#include "f3_msg.h"
#include "ipv6.h"
#include "net_os.h"
#include "udp.h"
#include "udp_internal.h"

namespace {

const uint8_t kAny[16] = {};

bool is_any(const uint8_t *a) { return memcmp(a, kAny, 16) == 0; }

bool matches6(const udp_conn *c, const udp_src &s) {
  if (!(c->flags & UDP_F_IPV6)) return false;
  if (c->lport && c->lport != s.dport) return false;
  if (c->fport && c->fport != s.sport) return false;
  if (!is_any(c->faddr6) && memcmp(c->faddr6, s.saddr6, 16) != 0) return false;
  if (!is_any(c->laddr6) && memcmp(c->laddr6, s.daddr6, 16) != 0) return false;
  return true;
}

int deliver6(udp_conn *c, net_pkt *p, const udp_src &s) {
  if (c->upcall(p, c->data, &s) != 0) {
    net_pkt_free(p);
    udp_stats.udpInErrors++;
    return -1;
  }
  udp_stats.udpInDatagrams++;
  return 0;
}

int input_error(net_pkt *p, int rc) {
  udp_stats.udpInErrors++;
  net_pkt_free(p);
  return rc;
}

}  // namespace

// The packet starts at the UDP header; the IPv6 header (40 bytes: source
// at 8, destination at 24) comes as a copy.
extern "C" int udp6_demux(net_pkt *p, const uint8_t *ip6, uint32_t header_length) {
  if (!p || !ip6 || header_length < 40) return p ? input_error(p, NET_ERR_HEADER) : NET_ERR_HEADER;
  if (p->pkt_len < 8 || net_pkt_pullup(&p, 8, 0x3Fu) != 0) return input_error(p, NET_ERR_HEADER);
  const uint8_t *u = p->data;
  const uint32_t ulen = static_cast<uint32_t>(u[4]) << 8 | u[5];
  if (ulen < 8 || ulen > p->pkt_len) return input_error(p, NET_ERR_HEADER);
  if (ulen < p->pkt_len) net_pkt_trim_tail(p, p->pkt_len - ulen, nullptr);
  uint16_t stored;
  memcpy(&stored, u + 6, 2);
  // IPv6 has no header checksum: a datagram without its own (zero) is
  // dropped, as RFC 8200 requires, instead of being taken unchecked.
  if (stored == 0) return input_error(p, NET_ERR_HEADER);
  udp_src s{};
  s.family = 3;
  memcpy(s.saddr6, ip6 + 8, 16);
  memcpy(s.daddr6, ip6 + 24, 16);
  s.sport = static_cast<uint16_t>(u[0] << 8 | u[1]);
  s.dport = static_cast<uint16_t>(u[2] << 8 | u[3]);
  s.iface = p->iface;
  uint8_t pseudo[40];
  memcpy(pseudo, s.saddr6, 16);
  memcpy(pseudo + 16, s.daddr6, 16);
  uint32_t l = __builtin_bswap32(ulen);
  memcpy(pseudo + 32, &l, 4);
  pseudo[36] = pseudo[37] = pseudo[38] = 0;
  pseudo[39] = 17;
  if (udp_cksum(p, 0, pseudo, 20) != 0) return input_error(p, NET_ERR_HEADER);
  int index = -1;
  for (uint32_t i = 0; i < NET_IFACES; i++)
    if (s.iface && net_ifaces[i] == s.iface) index = static_cast<int>(i);
  if (index < 0) return input_error(p, -34);
  if (s.saddr6[0] == 0xFE && (s.saddr6[1] & 0xC0) == 0x80) s.scope = static_cast<uint32_t>(index + 1);
  const bool mcast = s.daddr6[0] == 0xFF;
  if (s.sport == 53 && udp_dns_hook && !mcast) {
    // DNS answers go to the DNS client before any socket; the IPv6 header
    // is kept aside for a port-unreachable answer should nobody take it.
    net_iface *arrival = s.iface;
    net_pkt *copy = net_pkt_duplicate(p);
    if (copy) {
      copy = net_pkt_trim_head(copy, 8, nullptr);
      if (copy) {
        copy->iface = arrival;
        const int rc = udp_dns_hook(copy, s.dport);
        net_pkt_free(copy);
        if (rc != 2) {
          net_pkt_free(p);
          return rc;
        }
      }
    }
  }
  udp_conn *first = nullptr;
  udp_conn *last = nullptr;
  for (udp_conn *c = udp_conns; c; c = c->next) {
    if (!matches6(c, s)) continue;
    if (!first) first = c;
    last = c;
    if (!mcast) break;
  }
  if (!first) {
    udp_stats.udpNoPorts++;
    if (mcast) {
      net_pkt_free(p);
      return 2;
    }
    // Port unreachable, about the datagram with its IPv6 header put back
    // (icmp6_error refuses an unspecified or multicast source itself).
    net_iface *arrival = s.iface;
    p = net_pkt_headroom(p, 40);
    if (!p) return 2;
    p->data -= 40;
    p->data_len += 40;
    p->pkt_len += 40;
    p->iface = arrival;
    net_pkt_write(p, 0, ip6, 40);
    uint8_t plen[2] = {static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen)};
    uint8_t nh = 17;
    net_pkt_write(p, 4, plen, 2);
    net_pkt_write(p, 6, &nh, 1);
    icmp6_error(p, 1, 4, 0);
    return 2;
  }
  net_iface *arrival = s.iface;
  p = net_pkt_trim_head(p, 8, nullptr);
  if (!p) return NET_ERR_HEADER;
  p->iface = arrival;
  if (!mcast) return deliver6(first, p, s);
  for (udp_conn *c = first; c; c = c->next) {
    if (!matches6(c, s)) continue;
    if (c == last) return deliver6(c, p, s);
    net_pkt *copy = udp_copy(p);
    if (!copy) {
      udp_stats.udpInErrors++;
      continue;
    }
    copy->iface = arrival;
    deliver6(c, copy, s);
  }
  net_pkt_free(p);
  return 0;
}

int udp6_send_from(const uint8_t *src, const uint8_t *dst, uint32_t scope_index, uint16_t fport, uint16_t lport,
                   net_pkt *p) {
  if (!p) return NET_ERR_PARAM;
  if (!dst || is_any(dst) || p->pkt_len + 8 > 0xFFFFu) {
    net_pkt_free(p);
    return NET_ERR_PARAM;
  }
  // The interface: the scope's (index + 1) for a link-local or link-scope
  // destination, else the route's.
  p->iface = nullptr;
  if (scope_index >= 1 && scope_index <= NET_IFACES) p->iface = net_ifaces[scope_index - 1];
  const bool local_scope = (dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80) || (dst[0] == 0xFF && (dst[1] & 0x0F) == 2);
  if (!p->iface && (local_scope || !ip6_route_out(p, dst))) {
    net_pkt_free(p);
    return NET_ERR_UNREACHABLE;
  }
  if (!src || is_any(src)) src = ip6_src_select(dst, p->iface);
  if (!src) {
    net_pkt_free(p);
    return NET_ERR_UNREACHABLE;
  }
  net_iface *ifp = p->iface;
  p = net_pkt_headroom(p, 48 + net_max_link_hdr);
  if (!p) return NET_ERR_NO_BUFFER;
  p->iface = ifp;
  p->data -= 48;
  p->data_len += 48;
  p->pkt_len += 48;
  const uint32_t ulen = p->pkt_len - 40;
  uint8_t *h = p->data;
  memset(h, 0, 48);
  h[0] = 0x60;
  h[4] = static_cast<uint8_t>(ulen >> 8);
  h[5] = static_cast<uint8_t>(ulen);
  h[6] = 17;
  memcpy(h + 8, src, 16);
  memcpy(h + 24, dst, 16);
  uint8_t *u = h + 40;
  u[0] = static_cast<uint8_t>(lport >> 8);
  u[1] = static_cast<uint8_t>(lport);
  u[2] = static_cast<uint8_t>(fport >> 8);
  u[3] = static_cast<uint8_t>(fport);
  u[4] = h[4];
  u[5] = h[5];
  uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, 40, ip6_pseudo_sum(h, ulen, 17)));
  if (sum == 0) sum = 0xFFFFu;  // zero would mean none, which IPv6 forbids
  memcpy(u + 6, &sum, 2);
  udp_stats.udpOutDatagrams++;
  return ip6_send(p, 0xfd);
}

extern "C" int udp6_send(const uint8_t *dst, uint32_t scope_index, uint16_t fport, uint16_t lport, net_pkt *p) {
  return udp6_send_from(nullptr, dst, scope_index, fport, lport, p);
}

extern "C" int udp6_send_iface(const uint8_t *dst, const uint8_t *src, uint16_t fport, uint16_t lport, net_pkt *p,
                               int index) {
  net_iface *ifp = index >= 0 && static_cast<uint32_t>(index) < NET_IFACES ? net_ifaces[index] : nullptr;
  bool addressed = false;
  for (uint32_t k = 0; ifp && k < IP6_IF_ADDRS; k++) addressed |= ip6_iface_addr(ifp, k) != nullptr;
  if (!addressed || ifp->mib.ifOperStatus != NET_IF_UP) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "The interface on which you trying resolution is not in call or down\n");
    net_pkt_free(p);
    return -1;
  }
  return udp6_send_from(src, dst, static_cast<uint32_t>(index) + 1, fport, lport, p);
}
