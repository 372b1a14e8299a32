// The network services API over the stack's interfaces and IPv4 routes.
#include "net_services.h"

#include <string.h>

#include "ipv4.h"
#include "ipv6.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_util.h"

namespace {

bool valid_v4(uint32_t a) { return net_addr_is_valid_unicast(2, reinterpret_cast<const uint8_t *>(&a)) != 0; }

net_iface *ipv6_iface(const char *name) {
  net_iface *ifp = name ? net_if_by_name(name) : nullptr;
  return ifp && ifp->ip6_state != 0 ? ifp : nullptr;
}

}  // namespace

extern "C" int net_ipv4_config(const char *name, uint8_t op, uint32_t *addr, uint32_t *mask, uint32_t *gw) {
  net_lock_guard l(NET_LOCK_CORE);
  net_iface *ifp = name ? net_if_by_name(name) : nullptr;
  if (!ifp) return -1;
  if (op == 0) {
    if (addr && ifp->addr) *addr = ifp->addr;
    if (mask && ifp->mask) *mask = ifp->mask;
    if (gw && ifp->gateway) *gw = ifp->gateway;
    return 0;
  }
  if (op != 1 || !addr || !mask) return -1;
  const uint32_t a = *addr, m = *mask, g = gw ? *gw : 0;
  if (!valid_v4(a) || a == g || (g && !valid_v4(g))) return NET_SVC_E_INVALID_ADDR;
  if (ifp->addr) ifp->addr = a;
  if (ifp->mask) ifp->mask = m;
  if (ifp->gateway) ifp->gateway = g;
  return 0;
}

extern "C" int net_ipv4_route(const char *name, uint8_t op, const uint32_t *dst, const uint32_t *mask,
                              const uint32_t *gw, uint8_t *listing) {
  if (!dst || !mask || !gw || !listing || op >= 3) return -1;
  net_lock_guard l(NET_LOCK_CORE);
  if (op == 2) {
    uint32_t n = 0;
    for (uint32_t i = 0; ip_routes && i < IP_ROUTES; i++) {
      const ip_route &r = ip_routes[i];
      if (!r.ipRouteNextHop || !r.iface || !r.ipRouteDest) continue;
      uint8_t *e = listing + 8 + 44 * n;
      memcpy(e, &r.ipRouteDest, 4);
      memcpy(e + 4, &r.ipRouteMask, 4);
      memcpy(e + 8, &r.ipRouteNextHop, 4);
      memset(e + 24, 0, 20);
      memcpy(e + 24, r.iface->name, strnlen(r.iface->name, 19));
      n++;
    }
    memcpy(listing, &n, 4);
    return 0;
  }
  net_iface *ifp = name ? net_if_by_name(name) : nullptr;
  const int index = net_if_index(ifp);
  if (index < 0) return -1;
  if (op == 0) return ip_route_add(*dst, *mask, *gw, index, IP_PROTO_LOCAL) ? 0 : -1;
  return ip_route_del(*dst, *mask, index) > 0 ? 0 : -1;
}

extern "C" int zubo_Net_IPv4_Config(const char *name, uint8_t op, uint32_t *addr, uint32_t *mask, uint32_t *gw) {
  return net_ipv4_config(name, op, addr, mask, gw);
}

extern "C" int zubo_Net_IPv4_Route(const char *name, uint8_t op, const uint32_t *dst, const uint32_t *mask,
                                   const uint32_t *gw, uint8_t *listing) {
  return net_ipv4_route(name, op, dst, mask, gw, listing);
}

extern "C" int net_ipv6_get_addrs(const char *name, uint8_t *b1, uint8_t *b2, uint8_t *b3, uint8_t *b4, uint32_t *p1,
                                  uint32_t *p2, uint32_t *p3, uint32_t *p4) {
  net_lock_guard l(NET_LOCK_CORE);
  net_iface *ifp = ipv6_iface(name);
  if (!ifp) return -1;
  // Record order: link-local, first global, second global, gateway.
  uint8_t *bufs[4] = {b2, b1, b4, b3};
  uint32_t *lens[4] = {p1, p2, p4, p3};
  for (uint32_t slot = 0; slot < 4; slot++) {
    const ip6_if_addr *e = ip6_iface_addr(ifp, slot);
    if (!e) continue;
    static const uint8_t kNone[16] = {};
    if (memcmp(e->addr, kNone, 16) == 0) continue;
    if (bufs[slot]) memcpy(bufs[slot], e->addr, 16);
    if (lens[slot]) *lens[slot] = e->prefix_len;
  }
  return 0;
}

extern "C" int net_iface_lookup(const char *name, uint32_t *number) {
  if (!name || !number) return -1;
  net_lock_guard l(NET_LOCK_CORE);
  for (uint32_t i = 0; i < NET_SVC_IFACES; i++) {
    const net_iface *ifp = net_ifaces[i];
    if (!ifp) continue;
    size_t n = strnlen(ifp->name, sizeof ifp->name);
    if (n > 20) n = 20;
    if (n && strncmp(name, ifp->name, n) == 0) {
      *number = i + 1;
      return 0;
    }
  }
  return -2;
}

extern "C" int net_iface_list_all(net_iface_record *listing) {
  if (!listing) return -1;
  net_lock_guard l(NET_LOCK_CORE);
  // Every slot is walked: the interfaces need not fill the first ones (the
  // data links' slots stay empty until their channel opens).
  int listed = 0;
  for (uint32_t i = 0; i < NET_SVC_IFACES; i++) {
    const net_iface *ifp = net_ifaces[i];
    if (!ifp) continue;
    net_iface_record &r = listing[i];
    r = net_iface_record{};
    r.type = ifp->mib.ifType;
    memcpy(r.name, ifp->name, strnlen(ifp->name, sizeof r.name - 1));
    r.up = ifp->mib.ifOperStatus == NET_IF_UP ? 1 : 0;
    listed++;
  }
  return listed;
}

extern "C" int net_iface_hwaddr(const char *name, uint8_t *buffer, uint32_t *length) {
  if (!name || !buffer || !length) return -1;
  net_lock_guard l(NET_LOCK_CORE);
  const net_iface *ifp = net_if_by_name(name);
  if (!ifp) return -3;
  uint32_t n;
  if (ifp->flags & 0x20u)
    n = 6;
  else if (ifp->flags & (0x40u | 0x1000u))
    n = 8;
  else
    return -2;
  // The record holds six bytes; a longer address is the six and zeros.
  memset(buffer, 0, n);
  memcpy(buffer, ifp->mib.ifPhysAddress, n < sizeof ifp->mib.ifPhysAddress ? n : sizeof ifp->mib.ifPhysAddress);
  *length = n;
  return 0;
}

extern "C" int net_iface_exists(const char *name) {
  if (!name) return 0;
  net_lock_guard l(NET_LOCK_CORE);
  return net_if_by_name(name) ? 1 : 0;
}
