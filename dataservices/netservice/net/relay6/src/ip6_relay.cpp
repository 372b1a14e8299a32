// The IPv6 relay between the tethered host and the data link. The host's
// packets pass to the data link unchanged; the network's reach the host only
// when they are for an address the host announced (or the /64 it was given),
// or are the network's router and neighbour advertisements.
#include "ip6_relay.h"

#include <string.h>

#include "f3_msg.h"
#include "ipv6.h"
#include "net_os.h"

// Relays IPv6 between ecm5 and the data link, with this one structure holding what both directions
// share. ip6_relay_divert is the entry from IPv6 input: it hands a packet to ip6_relay_from_host
// or ip6_relay_to_host, or leaves it to the stack. Neighbor Solicitations seen on the way out fill
// the host's addresses, and those addresses then decide which network packets are let in. Frames
// for the host end in ip6_relay_eth_send, which uses the MAC set by ip6_relay_set_host_mac.
ip6_relay_state ip6_relay;

namespace {

constexpr uint8_t kIcmp6 = 58, kRouterAdvert = 134, kNeighborSolicit = 135, kNeighborAdvert = 136;
constexpr uint8_t kOptPrefix = 3;

bool link_local(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
// True for 2000::/3, first byte 0x20 to 0x3F. An all-zero slot fails this test, which is how
// learn_host_addr recognises a free one; fd00::/8 fails it too.
bool global(const uint8_t *a) { return (a[0] & 0xE0) == 0x20; }
bool multicast(const uint8_t *a) { return a[0] == 0xFF; }

int drop(net_pkt *p, int rc) {
  net_pkt_free(p);
  return rc;
}

// Fills the first free slot, ignoring duplicates. With all three taken, next_slot picks the victim
// in rotation: a fourth address replaces slot 0, a fifth slot 1.
void learn_host_addr(const uint8_t *a) {
  for (uint32_t i = 0; i < IP6_RELAY_HOST_ADDRS; i++) {
    if (global(ip6_relay.host_addrs[i])) {
      if (memcmp(ip6_relay.host_addrs[i], a, 16) == 0) return;
      continue;
    }
    memcpy(ip6_relay.host_addrs[i], a, 16);
    return;
  }
  memcpy(ip6_relay.host_addrs[ip6_relay.next_slot], a, 16);
  ip6_relay.next_slot = static_cast<uint8_t>((ip6_relay.next_slot + 1) % IP6_RELAY_HOST_ADDRS);
}

bool for_host(const uint8_t *a) {
  for (const auto &h : ip6_relay.host_addrs)
    if (memcmp(h, a, 16) == 0) return true;
  return false;
}

// The /64 of the advertisement's Prefix Information option. The options
// are walked rather than read at a fixed place: a network's advertisement
// need not carry exactly two options before the prefix.
bool learn_prefix(const net_pkt *p, uint32_t total) {
  uint32_t at = 40 + 16;
  while (at + 8 <= total) {
    uint8_t o[2];
    net_pkt_read(p, static_cast<int32_t>(at), o, 2);
    // Option length counts units of 8 bytes, so a Prefix Information option of length 4 spans 32.
    // A zero length must end the walk, or it would never advance.
    const uint32_t len = o[1] * 8u;
    if (len == 0 || at + len > total) return false;
    if (o[0] == kOptPrefix && len >= 32) {
      net_pkt_read(p, static_cast<int32_t>(at + 16), ip6_relay.prefix, 8);
      memset(ip6_relay.prefix + 8, 0, 8);
      memcpy(ip6_relay.composed, ip6_relay.prefix, 8);
      // The host's probable address is the /64 plus the low half of its link-local one:
      // 2001:db8:1:2::/64 with fe80::aa gives 2001:db8:1:2::aa. It lets traffic in before the host
      // has announced that address.
      memcpy(ip6_relay.composed + 8, ip6_relay.host_ll + 8, 8);
      if (global(ip6_relay.composed)) learn_host_addr(ip6_relay.composed);
      return true;
    }
    at += len;
  }
  return false;
}

}  // namespace

extern "C" net_iface *ecm_iface_up(void) {
  net_lock_guard hold(NET_LOCK_CORE);
  ip6_relay.host_connected = 1;
  net_iface *ecm = net_if_by_name("ecm5");
  if (!ecm) return nullptr;
  ecm->mib.ifAdminStatus = ecm->mib.ifOperStatus = NET_IF_UP;
  ecm->ip6_state = NET_IF_UP;
  return ecm;
}

extern "C" void ecm_iface_down(void) {
  net_lock_guard hold(NET_LOCK_CORE);
  ip6_relay.host_connected = 0;
  if (net_iface *ecm = net_if_by_name("ecm5")) {
    ecm->mib.ifAdminStatus = ecm->mib.ifOperStatus = NET_IF_DOWN;
    ecm->ip6_state = NET_IF_DOWN;
  }
  // Only the MAC is forgotten here; learnt addresses stay until ecm_clear_addrs.
  memset(ip6_relay.host_mac, 0, 6);
}

extern "C" void ecm_clear_addrs(void) {
  net_lock_guard hold(NET_LOCK_CORE);
  memset(ip6_relay.host_ll, 0, 16);
  memset(ip6_relay.prefix, 0, 16);
  memset(ip6_relay.composed, 0, 16);
  memset(ip6_relay.host_addrs, 0, sizeof ip6_relay.host_addrs);
}

extern "C" void ip6_relay_enable(int enable) { ip6_relay.enabled = enable != 0; }

extern "C" void ip6_relay_set_host_mac(const uint8_t mac[6]) { memcpy(ip6_relay.host_mac, mac, 6); }

extern "C" int ip6_relay_from_host(net_pkt *p) {
  // The head of the interface list is taken as the data link, so list order matters here.
  net_iface *out = static_cast<net_iface *>(net_iface_list.head);
  if (!out || out->mib.ifOperStatus != NET_IF_UP || p->pkt_len < 40) return drop(p, -1);
  uint8_t h[64] = {};
  net_pkt_read(p, 0, h, p->pkt_len < sizeof h ? static_cast<int32_t>(p->pkt_len) : static_cast<int32_t>(sizeof h));
  // The 16-byte target sits after the 40-byte IPv6 header and 8 bytes of ICMPv6, at 48 to 63,
  // hence the minimum of 64. An extension header before the ICMPv6 means nothing is learnt, but
  // the packet is still sent.
  if (h[6] == kIcmp6 && p->pkt_len >= 64 && h[40] == kNeighborSolicit) {
    const uint8_t *target = h + 48;
    if (link_local(target)) memcpy(ip6_relay.host_ll, target, 16);
    else if (global(target)) learn_host_addr(target);
  }
  p->iface = out;
  uint8_t dst[16];
  memcpy(dst, h + 24, 16);
  return ip6_link_send(p, dst);
}

extern "C" int ip6_relay_to_host(net_pkt *p) {
  net_iface *ecm = net_if_by_name("ecm5");
  if (!ecm) return drop(p, IP6_RELAY_E_NO_ECM);
  if (ecm->mib.ifOperStatus != NET_IF_UP || p->pkt_len < 40) return drop(p, -1);
  p->iface = ecm;
  uint8_t h[41] = {};
  net_pkt_read(p, 0, h, 41);
  const uint32_t total = p->pkt_len;
  // Link-local ICMPv6 is judged before the address filter, because advertisements to a group or a
  // link-local address would fail it.
  if (link_local(h + 8) && h[6] == kIcmp6) {
    if (total < 41) return drop(p, -1);
    if (h[40] == kRouterAdvert) {
      // The result is ignored: an advertisement without a usable prefix is still passed on.
      learn_prefix(p, total);
      return ip6_relay_eth_send(p, multicast(h + 24));
    }
    if (h[40] == kNeighborAdvert) return ip6_relay_eth_send(p, multicast(h + 24));
    return drop(p, IP6_RELAY_E_NO_ECM);
  }
  // The global test comes first so that the address :: cannot match an empty slot in for_host.
  if (!global(h + 24) || !for_host(h + 24)) return drop(p, -1);
  return ip6_relay_eth_send(p, 0);
}

extern "C" int ip6_relay_eth_send(net_pkt *p, int link_multicast) {
  net_iface *ecm = p->iface;
  // 14 bytes for the Ethernet header and 12 of headroom before it. The packet is copied into this
  // new buffer, and the original is freed on every path.
  net_pkt *f = net_pkt_alloc(p->pkt_len + 14 + 12, 1);
  if (!f) {
    if (ecm) ecm->mib.ifOutDiscards++;
    return drop(p, IP6_RELAY_E_NO_BUFFER);
  }
  f->data = f->buf_start + 12;
  net_pkt_read(p, 0, f->data + 14, static_cast<int32_t>(p->pkt_len));
  uint8_t dst[16];
  memcpy(dst, f->data + 14 + 24, 16);
  uint8_t *e = f->data;
  if (link_multicast) {
    // An IPv6 group maps to 33:33 plus the last four bytes of its address: ff02::1 becomes
    // 33:33:00:00:00:01.
    e[0] = e[1] = 0x33;
    memcpy(e + 2, dst + 12, 4);
  } else {
    memcpy(e, ip6_relay.host_mac, 6);
  }
  memcpy(e + 6, ecm->mib.ifPhysAddress, 6);
  e[12] = 0x86;
  e[13] = 0xDD;
  f->pkt_len = f->data_len = p->pkt_len + 14;
  f->iface = ecm;
  net_pkt_free(p);
  if (!ecm->pkt_send) return drop(f, -1);
  return ecm->pkt_send(f);
}

extern "C" int nd6_send_router_advert(net_iface *ifp) {
  if (!ifp) return -1;
  net_pkt *p = net_pkt_alloc(104 + 64, 1);
  if (!p) {
    ip6_stats.out_discards++;
    return -21;
  }
  p->data = p->buf_start + 32;
  uint8_t *h = p->data;
  memset(h, 0, 104);
  h[0] = 0x60;
  h[5] = 64;  // payload
  h[6] = kIcmp6;
  h[7] = 255;
  // Without a link-local address the source stays ::, and ip6_relay_to_host then drops the
  // advertisement.
  if (const ip6_if_addr *ll = ip6_iface_addr(ifp, 0)) memcpy(h + 8, ll->addr, 16);
  static const uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(h + 24, kAllNodes, 16);
  uint8_t *m = h + 40;
  m[0] = kRouterAdvert;
  m[4] = 64;  // current hop limit; flags, lifetimes and timers 0
  m[16] = 1;  // source link-layer address
  m[17] = 1;
  memcpy(m + 18, ifp->mib.ifPhysAddress, 6);
  m[24] = 5;  // MTU 1280
  m[25] = 1;
  m[30] = 0x05;
  m[31] = 0x00;
  m[32] = kOptPrefix;
  m[33] = 4;
  m[34] = 64;
  m[35] = 0xC0;
  m[39] = 2;  // valid lifetime 2 s
  m[43] = 1;  // preferred lifetime 1 s
  memcpy(m + 48, ip6_relay.prefix, 8);
  p->pkt_len = p->data_len = 104;
  // Summed last, over the finished message while its checksum field is still 0. The 64 is the
  // ICMPv6 length: 16 fixed bytes, two 8-byte options and the 32-byte prefix option.
  const uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, 40, ip6_pseudo_sum(h, 64, kIcmp6)));
  memcpy(m + 2, &sum, 2);
  return ip6_relay_to_host(p);
}

// A return of 1 means the packet has been consumed and the caller must not touch it; on 0 the
// caller still owns it.
extern "C" int ip6_relay_divert(net_pkt *p, int *rc) {
  if (!ip6_relay.host_connected || !p->iface) return 0;
  if (strncmp(p->iface->name, "ecm", 3) == 0) {
    *rc = ip6_relay_from_host(p);
    return 1;
  }
  // The enabled flag gates only the network-to-host direction.
  if (!ip6_relay.enabled || strncmp(p->iface->name, "rmnet_data", 10) != 0 || p->pkt_len < 40) return 0;
  uint8_t dst[16];
  net_pkt_read(p, 24, dst, 16);
  if (multicast(dst)) {
    // The network's multicast (its router advertisements above all) is the
    // module's as much as the host's: the host gets a copy.
    if (net_pkt *copy = net_pkt_duplicate(p)) {
      copy->iface = p->iface;
      ip6_relay_to_host(copy);
    }
    return 0;
  }
  // Packets for one of the module's own addresses stay with the stack; other unicast goes to the
  // relay, which drops what is not for the host.
  if (ip6_addr_lookup(dst, p->iface, nullptr)) return 0;
  *rc = ip6_relay_to_host(p);
  return 1;
}

extern "C" void ip6_relay_reset(void) { ip6_relay = ip6_relay_state{}; }
