// What the IPv6 files share among themselves.
#ifndef IPV6_INTERNAL_H
#define IPV6_INTERNAL_H

#include <string.h>

#include "ipv6.h"

// The fixed header and the extension headers, kept for error messages.
#define IP6_SCRATCH 104u

extern "C" {
void ip6_reasm_reset(void);
void icmp6_reset(void);
void ip6_addr_reset(void);
void nd6_reset(void);
void ip6_route_reset(void);
void ip6_ra_reset(void);
}

void ip6_ra_settings_init(net_iface *iface);
net_iface *ip6_ra_prefix_iface(const uint8_t dst[16]);
void ip6_ra_solicited(net_iface *iface);
int ip6_ra_busy(void);

// Counts the interface's tentative addresses again after a slot changed.
void ip6_addr_recount(const net_iface *iface);
// The mutable address slot (null for a bad interface or slot).
ip6_if_addr *ip6_addr_slot(const net_iface *iface, uint32_t slot);
// The ND output of a packet for a unicast next hop: 0 the entry's address
// is in mac, 1 queued (the packet kept), negative dropped.
int nd6_resolve(net_pkt *packet, const uint8_t next_hop[16], uint8_t mac[6]);
// The interface with a default router for a global destination.
net_iface *ip6_router_iface(const uint8_t dst[16]);
// A DAD conflict on one of our addresses.
void nd6_dad_duplicate(net_iface *iface, ip6_if_addr *addr);

namespace ip6 {

inline int slot_of(const net_iface *ifp) {
  for (uint32_t i = 0; i < NET_IFACES; i++)
    if (ifp && net_ifaces[i] == ifp) return static_cast<int>(i);
  return -1;
}

inline bool link_local(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
inline bool multicast(const uint8_t *a) { return a[0] == 0xFF; }
inline bool link_scope_mcast(const uint8_t *a) { return a[0] == 0xFF && (a[1] & 0x0F) == 2; }
inline bool unspecified(const uint8_t *a) {
  static const uint8_t zero[16] = {};
  return memcmp(a, zero, 16) == 0;
}
inline bool loopback_addr(const uint8_t *a) {
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a, one, 16) == 0;
}
// 2000::/3 or fc00::/7.
inline bool global_or_ula(const uint8_t *a) { return (a[0] & 0xE0) == 0x20 || (a[0] & 0xFE) == 0xFC; }

inline bool prefix_covers(const uint8_t *prefix, uint32_t bits, const uint8_t *a) {
  if (bits > 128) return false;
  if (memcmp(prefix, a, bits / 8) != 0) return false;
  if (bits % 8 == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF00u >> (bits % 8));
  return ((prefix[bits / 8] ^ a[bits / 8]) & mask) == 0;
}

// Signed difference of two stack-clock values.
inline bool passed(uint32_t now, uint32_t since, uint32_t interval) {
  return static_cast<int32_t>(now - since) >= static_cast<int32_t>(interval);
}

inline void solicited_node(const uint8_t *addr, uint8_t out[16]) {
  static const uint8_t base[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
  memcpy(out, base, 13);
  memcpy(out + 13, addr + 13, 3);
}

}  // namespace ip6

#endif
