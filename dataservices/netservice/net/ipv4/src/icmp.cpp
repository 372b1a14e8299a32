// ICMPv4: echo and timestamp answered in place, redirects checked against
// the route they would change, and the error messages the stack sends.
#include <string.h>

#include "ip_internal.h"
#include "ipv4.h"
#include "ping.h"
#include "udp.h"
#include "net_os.h"
#include "tcp.h"

icmp_mib icmp_stats;

namespace {

bool is_mcast(uint32_t a) { return (net_htonl(a) & 0xF0000000u) == 0xE0000000u; }

// A redirect is believed only from the gateway the stack would use now for
// that destination, on the interface it arrived by, and only when the new
// gateway lies on that interface's subnet: anyone else on the link could
// otherwise steer the module's traffic through a host of their choosing.
bool redirect_acceptable(const net_iface *in, uint32_t sender, uint32_t dst, uint32_t gateway) {
  if (!in || !in->addr || !in->mask || !gateway || gateway == in->addr) return false;
  if ((gateway & in->mask) != (in->addr & in->mask)) return false;
  uint32_t hop = 0;
  net_iface *now = ip_route_peek(dst, &hop);
  return now == in && hop == sender && hop != dst;
}

void redirect(net_pkt *p, uint32_t hlen) {
  uint8_t body[8 + 20];
  if (net_pkt_read(p, static_cast<int32_t>(hlen), body, sizeof body) != static_cast<int32_t>(sizeof body)) return;
  uint32_t gateway, dst, sender;
  memcpy(&gateway, body + 4, 4);
  memcpy(&dst, body + 8 + 16, 4);
  memcpy(&sender, p->data + 12, 4);
  if (!redirect_acceptable(p->iface, sender, dst, gateway)) return;
  ip_route_add(dst, 0xFFFFFFFFu, gateway, net_if_index(p->iface), IP_PROTO_ICMP);
}

// Turns a request around in place: new type, checksum over the message,
// and out through IPv4 output to the requester.
int answer(net_pkt *p, uint32_t hlen, uint8_t type) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint32_t to = h->src;
  uint32_t from = h->dst;
  if (from == 0xFFFFFFFFu || is_mcast(from) || (from >> 24) == 0xFFu ||
      (p->iface && (from == p->iface->bcast || from == p->iface->bcast_all)))
    from = p->iface ? p->iface->addr : 0;
  p->data += hlen;
  p->data_len -= hlen;
  p->pkt_len -= hlen;
  p->data[0] = type;
  p->data[2] = p->data[3] = 0;
  uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, 0, 0));
  memcpy(p->data + 2, &sum, 2);
  memcpy(p->data - 8, &from, 4);
  memcpy(p->data - 4, &to, 4);
  p->opts = nullptr;
  p->proto[0] = 0;
  icmp_stats.out_msgs++;
  return ipv4_output(1, p);
}

}  // namespace

extern "C" int icmp_input(net_pkt *p) {
  icmp_stats.in_msgs++;
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  if (p->pkt_len < hlen + 8 || net_pkt_pullup(&p, hlen + 8, 0x3Fu) != 0 ||
      net_pkt_cksum(p, hlen, 0) != 0xFFFFu) {
    icmp_stats.in_errors++;
    net_pkt_free(p);
    return NET_ERR_HEADER;
  }
  uint8_t type = p->data[hlen];
  switch (type) {
  case 0:
    icmp_stats.in_echo_reply++;
    ping_reply_input(p, hlen);
    return 0;
  case 3:
    icmp_stats.in_unreach++;
    icmp_unreach_notify(p, p->data + hlen);
    if (ping_error_input(p, hlen) == 0) return 0;
    break;
  case 4:
    icmp_stats.in_quench++;
    break;
  case 5:
    icmp_stats.in_redirect++;
    redirect(p, hlen);
    break;
  case 8:
    icmp_stats.in_echo++;
    icmp_stats.out_echo_reply++;
    return answer(p, hlen, 0);
  case 11:
    icmp_stats.in_time_exceeded++;
    if (ping_error_input(p, hlen) == 0) return 0;
    break;
  case 12:
    icmp_stats.in_param++;
    if (ping_error_input(p, hlen) == 0) return 0;
    break;
  case 13:
    icmp_stats.in_timestamp++;
    icmp_stats.out_timestamp_reply++;
    return answer(p, hlen, 14);
  default:
    break;
  }
  net_pkt_free(p);
  return 0;
}

// The transport of the datagram an unreachable is about is told (the
// caller frees the ICMP packet). Fragmentation needed (code 4) is not an
// end of the path.
extern "C" void icmp_unreach_notify(net_pkt *p, const uint8_t *icmp) {
  if (icmp[1] == 4) return;
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  const uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  uint8_t inner[60 + 8];
  int32_t n = net_pkt_read(p, static_cast<int32_t>(hlen + 8), inner, sizeof inner);
  if (n < 28) return;
  const uint32_t ihl = (inner[0] & 0x0Fu) * 4u;
  if ((inner[0] >> 4) != 4 || ihl < 20 || static_cast<uint32_t>(n) < ihl + 8) return;
  uint32_t src, dst;
  memcpy(&src, inner + 12, 4);
  memcpy(&dst, inner + 16, 4);
  const uint16_t sport = static_cast<uint16_t>(inner[ihl] << 8 | inner[ihl + 1]);
  const uint16_t dport = static_cast<uint16_t>(inner[ihl + 2] << 8 | inner[ihl + 3]);
  if (inner[9] == 17) udp_icmp_notify(src, sport, dst, dport);
  if (inner[9] == 6) tcp_icmp_notify(icmp[1], inner, static_cast<uint32_t>(n));
}

int icmp_send_error(uint8_t type, uint8_t code, const uint8_t *orig, uint32_t orig_len, uint32_t to,
                               uint32_t from, uint32_t word) {
  if (!net_icmp_errors_on) return 0;
  // Never about a datagram whose sender cannot be answered.
  if (to == 0 || to == 0xFFFFFFFFu || is_mcast(to) || (to >> 24) == 0xFFu) return 0;
  uint32_t headroom = net_max_link_hdr + 20;
  net_pkt *e = net_pkt_alloc(headroom + 8 + orig_len + 1, 1);
  if (!e) {
    icmp_stats.out_errors++;
    return NET_ERR_NO_BUFFER;
  }
  e->data = e->buf_start + headroom;
  uint8_t *m = e->data;
  memset(m, 0, 8);
  m[0] = type;
  m[1] = code;
  uint32_t w = net_htonl(word);
  memcpy(m + 4, &w, 4);
  memcpy(m + 8, orig, orig_len);
  e->pkt_len = e->data_len = 8 + orig_len;
  if (orig_len & 1u) m[8 + orig_len] = 0;  // the pad byte of an odd length; the buffer has room for it
  uint16_t sum = static_cast<uint16_t>(~net_cksum(m, (9 + orig_len) / 2));
  memcpy(m + 2, &sum, 2);
  memcpy(m - 8, &from, 4);
  memcpy(m - 4, &to, 4);
  icmp_stats.out_msgs++;
  int rc = ipv4_output(1, e);
  if (rc < 0) icmp_stats.out_errors++;
  return rc;
}

namespace {

int error_about(uint8_t type, uint8_t code, net_pkt *p, uint32_t to, uint32_t from, uint32_t word) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
  uint8_t orig[60 + 8];
  int32_t n = net_pkt_read(p, 0, orig, static_cast<int32_t>(hlen + 8));
  if (n < static_cast<int32_t>(hlen)) return NET_ERR_PARAM;
  return icmp_send_error(type, code, orig, static_cast<uint32_t>(n), to, from, word);
}

}  // namespace

extern "C" int icmp_send_unreach(uint8_t code, uint32_t destination, uint32_t source, net_pkt *p, int,
                                 net_iface *ifp) {
  uint32_t word = code == 4 && ifp ? ifp->mtu - ifp->hdr_len : 0;
  uint32_t from = ifp && ifp->addr ? ifp->addr : destination;
  icmp_stats.out_unreach++;
  return error_about(3, code, p, source, from, word);
}

extern "C" int icmp_send_frag_needed(net_pkt *p, uint32_t from, uint32_t mtu) {
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  icmp_stats.out_unreach++;
  return error_about(3, 4, p, h->src, from, mtu);
}

int icmp_send_param_problem(net_pkt *p, uint8_t pointer) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  icmp_stats.out_param++;
  return error_about(12, 0, p, h->src, h->dst, static_cast<uint32_t>(pointer) << 24);
}

extern "C" int icmp_send_time_exceeded(net_pkt *p, uint8_t code) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  icmp_stats.out_time_exceeded++;
  return error_about(11, code, p, h->src, h->dst, 0);
}
