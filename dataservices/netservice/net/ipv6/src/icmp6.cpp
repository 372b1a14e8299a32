// ICMPv6: received messages with their checks, echo replies, Packet Too
// Big, the send routine every ICMPv6 message goes through, and errors.
#include <string.h>

#include "ipv6.h"
#include "ipv6_internal.h"
#include "ping.h"
#include "raw.h"
#include "tcp.h"
#include "net_os.h"

icmp6_stats_t icmp6_stats;
int icmp6_errors_on = 1;
void (*icmp6_error_hook)(net_pkt *, uint8_t, uint8_t, uint32_t);

namespace {

// Message types (RFC 4443, the listener messages of RFC 2710, RFC 4861).
constexpr uint8_t kDstUnreach = 1, kPacketTooBig = 2, kTimeExceeded = 3, kParamProblem = 4;
constexpr uint8_t kEchoRequest = 128, kEchoReply = 129, kListenerReport = 131, kListenerDone = 132;
constexpr uint8_t kRouterSolicit = 133, kRouterAdvert = 134, kNeighborSolicit = 135, kNeighborAdvert = 136;
constexpr uint8_t kRedirect = 137, kFirstUnknown = 138;
constexpr uint8_t kCodeAdminProhibited = 1;  // of a Destination Unreachable
constexpr uint8_t kCodeUnknownOption = 2;    // of a Parameter Problem

const uint8_t kAny[16] = {};
const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int drop(net_pkt *p, int rc) {
  net_pkt_free(p);
  return rc;
}

int input_error(net_pkt *p) {
  icmp6_stats.in_errors++;
  return drop(p, NET_ERR_HEADER);
}

// Room for n bytes in front of the data, in the first buffer.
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

void to_hook(net_pkt *p, uint8_t type, uint8_t code, uint32_t word) {
  if (icmp6_error_hook)
    icmp6_error_hook(p, type, code, word);
  else
    net_pkt_free(p);
}

// A Packet Too Big narrows the path to the destination of the packet it
// carries, and only for a packet of ours: one naming another source is
// forged or misrouted, and must not slow our traffic.
void path_too_big(const net_pkt *p, uint32_t offset, uint32_t length, net_iface *ifp, uint32_t mtu, uint32_t flags) {
  uint8_t inner[40];
  if (!ifp || length < 8 + sizeof inner ||
      net_pkt_read(p, static_cast<int32_t>(offset + 8), inner, sizeof inner) != sizeof inner)
    return;
  if ((inner[0] >> 4) != 6 || inner[24] == 0xFF || !ip6_addr_lookup(inner + 8, ifp, nullptr)) return;
  nd6_path_mtu_lower(inner + 24, mtu, flags, ifp);
}

}  // namespace

extern "C" uint16_t icmp6_cksum(net_pkt *p) {
  uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, 0, 0));
  return sum;
}

// The packet starts at its IPv6 header; the message is at offset, its
// length the payload length less the extension headers.
extern "C" int icmp6_input(net_pkt *p, const uint8_t *h, uint32_t hlen, uint32_t length, uint32_t offset) {
  icmp6_stats.in_msgs++;
  if (hlen < 40 || length < 4 || offset + length != p->pkt_len) return input_error(p);
  uint8_t m[8] = {};
  net_pkt_read(p, static_cast<int32_t>(offset), m, length < 8 ? static_cast<int32_t>(length) : 8);
  const uint8_t type = m[0], code = m[1];
  if (type == kListenerReport || type == kListenerDone || type >= kFirstUnknown) return input_error(p);
  if (type > kEchoReply && memcmp(h + 8, kLoop, 16) == 0) return input_error(p);
  uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, offset, ip6_pseudo_sum(h, length, 58)));
  if (sum != 0) return input_error(p);
  net_iface *ifp = p->iface;
  // Raw ICMPv6 sockets see every checked message, beside the stack.
  if (raw_endpoints) {
    if (net_pkt *copy = net_pkt_duplicate(p)) {
      copy->iface = ifp;
      if (raw6_input(copy, offset, 58) != 0) net_pkt_free(copy);
    }
  }
  switch (type) {
  case kDstUnreach:
  case kTimeExceeded:
  case kParamProblem: {
    if (type == kDstUnreach) icmp6_stats.in_dest_unreachs++;
    if (type == kDstUnreach && code == kCodeAdminProhibited) icmp6_stats.in_admin_prohibs++;
    if (type == kTimeExceeded) icmp6_stats.in_time_excds++;
    if (type == kParamProblem) icmp6_stats.in_parm_probs++;
    if (length < 8) return input_error(p);
    // An error about one of our echo requests is that ping's answer.
    if (ping_error_input(p, offset) == 0) return 2;
    if (type == kDstUnreach) {
      // A connection whose segment cannot reach its peer ends.
      uint8_t inner[48];
      if (net_pkt_read(p, static_cast<int32_t>(offset + 8), inner, sizeof inner) == sizeof inner && inner[6] == 6)
        tcp6_icmp_unreach(code, inner, sizeof inner);
    }
    uint32_t word = static_cast<uint32_t>(m[4]) << 24 | m[5] << 16 | m[6] << 8 | m[7];
    to_hook(p, type, code, word);
    return 2;
  }
  case kPacketTooBig: {
    icmp6_stats.in_pkt_too_bigs++;
    if (length < 8) return input_error(p);
    uint32_t mtu = static_cast<uint32_t>(m[4]) << 24 | m[5] << 16 | m[6] << 8 | m[7];
    uint32_t flags = 0;
    if (mtu < 1280) {
      mtu = 1280;
      flags = ND6_PF_NEED_FH;
      nd6_settings.frag_header = 4;
    }
    path_too_big(p, offset, length, ifp, mtu, flags);
    to_hook(p, type, code, mtu);
    return 2;
  }
  case kEchoRequest: {
    icmp6_stats.in_echos++;
    if (memcmp(h + 8, kAny, 16) == 0) return input_error(p);
    if (memcmp(h + 24, kLoop, 16) == 0 && memcmp(h + 8, kLoop, 16) != 0) {
      const ip6_if_addr *ll = ip6_iface_addr(ifp, 0);
      if (!ll || memcmp(ll->addr, h + 8, 16) != 0) return drop(p, 2);
    }
    uint8_t src[16], dst[16];
    memcpy(src, h + 24, 16);
    memcpy(dst, h + 8, 16);
    if (src[0] == 0xFF) {
      const ip6_if_addr *ll = ip6_iface_addr(ifp, 0);
      if (!ll) return drop(p, 2);
      memcpy(src, ll->addr, 16);
    }
    p = net_pkt_trim_head(p, offset, nullptr);
    if (!p) return NET_ERR_HEADER;
    p->iface = ifp;
    uint8_t reply = kEchoReply;
    net_pkt_write(p, 0, &reply, 1);
    icmp6_stats.out_echo_reps++;
    icmp6_send(p, src, dst, 0);
    return 2;
  }
  case kEchoReply:
    icmp6_stats.in_echo_reps++;
    if (memcmp(h + 8, kAny, 16) == 0) return input_error(p);
    ping_reply_input(p, offset);
    return 2;
  case kRouterSolicit:
  case kRouterAdvert:
  case kNeighborSolicit:
  case kNeighborAdvert:
  case kRedirect:
    icmp6_stats.in_nd++;
    nd6_input(p, offset);
    return 2;
  default:
    icmp6_stats.in_errors++;
    icmp6_error(p, kParamProblem, 0, offset);
    return NET_ERR_HEADER;
  }
}

// The packet starts at the ICMPv6 message; the IPv6 header is put in front.
extern "C" int icmp6_send(net_pkt *p, const uint8_t src[16], const uint8_t dst[16], uint32_t flags) {
  if (!p) return NET_ERR_PARAM;
  if (p->pkt_len < 4 || p->pkt_len > 0xFFFFu) return drop(p, NET_ERR_PARAM);
  uint8_t type = 0;
  net_pkt_read(p, 0, &type, 1);
  const uint32_t length = p->pkt_len;
  p = push(p, 40);
  if (!p) {
    icmp6_stats.out_errors++;
    return NET_ERR_NO_BUFFER;
  }
  uint8_t *h = p->data;
  h[0] = 0x60;
  h[1] = h[2] = h[3] = 0;
  h[4] = static_cast<uint8_t>(length >> 8);
  h[5] = static_cast<uint8_t>(length);
  h[6] = 58;
  h[7] = type >= kRouterSolicit && type <= kRedirect ? 255 : ip6_default_hop_limit;
  memcpy(h + 8, src, 16);
  memcpy(h + 24, dst, 16);
  const uint8_t zero[2] = {};
  net_pkt_write(p, 42, zero, 2);
  uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, 40, ip6_pseudo_sum(h, length, 58)));
  net_pkt_write(p, 42, &sum, 2);
  icmp6_stats.out_msgs++;
  if (type == kEchoRequest) icmp6_stats.out_echos++;
  // ip6_send leaves a packet without an interface to its caller: that case
  // is settled here so that every packet given to it is consumed.
  const bool local_scope = (dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80) || (dst[0] == 0xFF && (dst[1] & 0x0F) == 2);
  if (!p->iface && (local_scope || !ip6_route_out(p, dst))) {
    icmp6_stats.out_errors++;
    return drop(p, NET_ERR_REFUSED);
  }
  return ip6_send(p, flags);
}

extern "C" int icmp6_error(net_pkt *p, uint8_t type, uint8_t code, uint32_t parameter) {
  if (!p) return NET_ERR_PARAM;
  if (!icmp6_errors_on || p->pkt_len < 40 || net_pkt_pullup(&p, 40, 0x3Fu) != 0) return drop(p, 0);
  uint8_t h[40];
  net_pkt_read(p, 0, h, 40);
  // Never an error about an error (the four error types below 5) nor about
  // neighbour discovery's solicitations, advertisements and redirects.
  // The extension headers are walked to find an ICMPv6 message behind them.
  uint8_t nh = h[6];
  uint32_t off = 40;
  while ((nh == 0 || nh == 43 || nh == 60 || nh == 44) && off + 8 <= p->pkt_len) {
    uint8_t e[2];
    net_pkt_read(p, static_cast<int32_t>(off), e, 2);
    off += nh == 44 ? 8u : (static_cast<uint32_t>(e[1]) + 1u) * 8u;
    nh = e[0];
  }
  if (nh == 58 && off < p->pkt_len) {
    uint8_t t = 0;
    net_pkt_read(p, static_cast<int32_t>(off), &t, 1);
    if (t <= kParamProblem || t == kNeighborSolicit || t == kNeighborAdvert || t == kRedirect) return drop(p, 0);
  }
  if (memcmp(h + 8, kAny, 16) == 0 || h[8] == 0xFF) return drop(p, 0);
  // Nor about a packet to a group, but for Packet Too Big and an
  // unrecognised option's Parameter Problem (code 2): one bad packet to a
  // group would otherwise draw an answer from every member (RFC 4443 2.4).
  if (h[24] == 0xFF && type != kPacketTooBig && !(type == kParamProblem && code == kCodeUnknownOption)) return drop(p, 0);
  net_iface *ifp = p->iface;
  if (p->pkt_len > 1232) net_pkt_trim_tail(p, p->pkt_len - 1232, nullptr);
  p = push(p, 8);
  if (!p) {
    icmp6_stats.out_errors++;
    return NET_ERR_NO_BUFFER;
  }
  p->iface = ifp;
  uint8_t m[8] = {type, code, 0, 0, 0, 0, 0, 0};
  if (type == kPacketTooBig || type == kParamProblem) {  // the MTU, or the pointer
    m[4] = static_cast<uint8_t>(parameter >> 24);
    m[5] = static_cast<uint8_t>(parameter >> 16);
    m[6] = static_cast<uint8_t>(parameter >> 8);
    m[7] = static_cast<uint8_t>(parameter);
  }
  net_pkt_write(p, 0, m, 8);
  if (type == kDstUnreach) icmp6_stats.out_dest_unreachs++;
  if (type == kTimeExceeded) icmp6_stats.out_time_excds++;
  if (type == kParamProblem) icmp6_stats.out_parm_probs++;
  uint8_t src[16];
  if (h[24] != 0xFF && ip6_addr_lookup(h + 24, ifp, nullptr)) {
    memcpy(src, h + 24, 16);
  } else {
    const ip6_if_addr *a = ip6_iface_addr(ifp, 0);
    if (!a) a = ip6_iface_addr(ifp, 1);
    if (!a) return drop(p, 0);
    memcpy(src, a->addr, 16);
  }
  return icmp6_send(p, src, h + 8, 0);
}

extern "C" void icmp6_reset(void) {
  memset(&icmp6_stats, 0, sizeof icmp6_stats);
  icmp6_errors_on = 1;
  icmp6_error_hook = nullptr;
}
