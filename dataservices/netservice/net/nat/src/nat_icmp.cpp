// The NAT's ICMP errors: an inbound error about a translated flow reaches
// the inside host with its quote translated back, an outbound one from the
// inside host names the outside address in its header and in its quote, and
// an inbound datagram too big for the inside link is answered before it is
// translated, as the sender addressed it.
#include "nat_internal.h"
#include "net_iface.h"
#include "net_os.h"

namespace nat_core {
namespace {

// The quote changed in several places: the message's checksum is summed
// again rather than adjusted word by word.
void icmp_sum_again(net_pkt *p, uint32_t hlen) {
  uint8_t *icmp = p->data + hlen;
  wr16(icmp + 2, 0);
  wr16(icmp + 2, static_cast<uint16_t>(~net_pkt_cksum(p, hlen, 0)));
}

// The entry of the flow whose inbound packet the inside host quotes: the
// quote runs from the remote to the inside host.
nat_entry *entry_of_quote(const ip_hdr *inner, const uint8_t *il4) {
  const bool ports = inner->proto == 6 || inner->proto == 17;
  if (!ports && !(inner->proto == 1 && (il4[0] == 0 || il4[0] == 8))) return nullptr;
  const uint16_t rport = ports ? rd16(il4) : 0, iport = ports ? rd16(il4 + 2) : 0;
  for (nat_entry *c = g_buckets[bucket_of(rport)]; c; c = c->hash_next)
    if (c->protocol == inner->proto && c->kind != NAT_KIND_EXPECTED && c->inside_addr == inner->dst &&
        c->inside_port == iport && c->remote_addr == inner->src && c->remote_port == rport)
      return c;
  return nullptr;
}

}  // namespace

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
  inner->src = e->inside_addr;
  if (inner->proto != 1) wr16(il4, e->inside_port);
  ip_cksum(inner);
  g_used = e;
  g_used_addr = e->inside_addr;
  icmp_sum_again(p, hlen);
  h->dst = e->inside_addr;
  nat_stats.pkts_in++;
  nat_stats.bytes_in += p->pkt_len;
  return forward(p);
}

// An error the inside host sends about a packet it got through the NAT
// (port unreachable, time exceeded): the packet left the remote for the
// outside address and a mapped port, and the remote must see its own
// packet quoted so; the error itself comes from the outside address. Any
// other error would carry the host's private address out: it is dropped.
int translate_error_out(net_pkt *p, uint32_t hlen) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  uint8_t *icmp = p->data + hlen;
  auto *inner = reinterpret_cast<ip_hdr *>(icmp + 8);
  uint8_t *il4 = icmp + 8 + (inner->ver_ihl & 0x0Fu) * 4u;
  nat_entry *e = inner->dst == h->src ? entry_of_quote(inner, il4) : nullptr;
  uint32_t outside;
  uint16_t port = 0;
  if (e) {
    outside = e->outside_addr;
    port = e->mapped_port;
    e->last_used = g_nat.clock;
  } else if (g_nat.dmz && inner->dst == h->src && h->src == g_nat.dmz_addr && inner->proto != 6) {
    // The DMZ host's UDP and ICMP come in without an entry, ports kept.
    outside = g_nat.outside_addr;
  } else {
    nat_stats.drop_untranslated_error++;
    net_pkt_free(p);
    return 0;
  }
  // The quote's UDP checksum is within its eight bytes (TCP's is not).
  if (inner->proto == 17 && rd16(il4 + 6) != 0) {
    adjust32(il4 + 6, inner->dst, outside);
    if (e) adjust16(il4 + 6, rd16(il4 + 2), port);
    if (rd16(il4 + 6) == 0) wr16(il4 + 6, 0xFFFFu);
  }
  if (e && inner->proto != 1) wr16(il4 + 2, port);
  inner->dst = outside;
  ip_cksum(inner);
  icmp_sum_again(p, hlen);
  h->src = outside;
  g_used = e;
  g_used_addr = outside;
  if (e) {
    e->pkts_out++;
    e->bytes_out += p->pkt_len;
  }
  nat_stats.pkts_out++;
  nat_stats.bytes_out += p->pkt_len;
  return forward(p);
}

// A DF datagram for the inside host that its link cannot take is answered
// as it arrived: from the address the sender reached, quoting its own
// header and ports, with the inside link's MTU. true: answered and freed.
bool answer_too_big_in(net_pkt *p, uint32_t inside) {
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  if (!(net_htons(h->frag) & NET_IP_DF)) return false;
  uint32_t hop = 0;
  const net_iface *to = ip_route_for(inside, &hop);
  if (!to || to->hdr_len + p->pkt_len <= to->mtu) return false;
  icmp_send_frag_needed(p, h->dst, to->mtu - to->hdr_len);
  nat_stats.drop_mtu++;
  net_pkt_free(p);
  return true;
}

}  // namespace nat_core
