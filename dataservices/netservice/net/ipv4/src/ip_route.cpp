// The route table: sixteen RFC 1213 entries, the longest mask wins, and a
// one-entry cache of the last route used. Callers hold lock 4.
#include <string.h>

#include "f3_msg.h"
#include "ip_internal.h"
#include "ipv4.h"
#include "net_os.h"

// Chooses the interface and next hop for a destination. lookup tries the cache, then
// ip_route_find, then host_route_or_fallback, which may add a route through ip_route_add, so
// merely asking can change the table. A slot whose ipRouteNextHop is 0 is free, and ipRouteAge
// holds the time of last use, which helps decide what is replaced. The table comes from ipv4_init;
// until then look-ups return null. g_cache points into the table, so code that clears or reuses a
// slot has to drop it as well.
ip_route *ip_routes;

namespace {

ip_route *g_cache;

// Indexed by ipRouteProto. When the table is full, a new route valued 240 can push out one of 160
// but not one of 255; numbers above 8 count as 0.
constexpr uint8_t kPriority[9] = {0, 240, 255, 240, 202, 160, 128, 128, 176};

uint8_t priority_of(uint32_t proto) { return proto < 9 ? kPriority[proto] : 0; }

int mask_bits(uint32_t mask) { return __builtin_popcount(mask); }

// A route over a downed interface is only hidden, and serves again once the interface is up; one
// without an interface passes.
bool usable(const ip_route *r) {
  return r->ipRouteNextHop != 0 && !(r->iface && r->iface->mib.ifOperStatus == NET_IF_DOWN);
}

// Tries in turn a subnet match, the gateway of the interface that owns the source, the first
// gateway of all, and last the first interface with dst taken as on-link.
net_iface *host_route_or_fallback(uint32_t dst, uint32_t src, uint32_t *next_hop, bool by_source, bool add = true) {
  for (net_iface *ifp = static_cast<net_iface *>(net_iface_list.head); ifp; ifp = ifp->qlink) {
    if (ifp->mib.ifOperStatus == NET_IF_DOWN || !ifp->addr || !ifp->mask) continue;
    if ((ifp->addr & ifp->mask) != (dst & ifp->mask)) continue;
    if (add) {
      ip_route *r = ip_route_add(dst, 0xFFFFFFFFu, dst, net_if_index(ifp), IP_PROTO_OTHER);
      if (r) g_cache = r;
    }
    *next_hop = dst;
    return ifp;
  }
  if (by_source)
    for (net_iface *ifp = static_cast<net_iface *>(net_iface_list.head); ifp; ifp = ifp->qlink)
      if (src && ifp->addr == src) {
        *next_hop = ifp->gateway;
        return ifp;
      }
  for (net_iface *ifp = static_cast<net_iface *>(net_iface_list.head); ifp; ifp = ifp->qlink)
    if (ifp->gateway) {
      *next_hop = ifp->gateway;
      return ifp;
    }
  net_iface *first = static_cast<net_iface *>(net_iface_list.head);
  if (first) *next_hop = dst;
  return first;
}

net_iface *lookup(uint32_t dst, uint32_t src, uint32_t *next_hop, bool by_source) {
  if (!ip_routes) return nullptr;
  uint32_t hop = 0;
  net_iface *ifp = nullptr;
  if (g_cache && g_cache->ipRouteNextHop && g_cache->ipRouteDest == dst) {
    g_cache->ipRouteAge = net_cticks();
    hop = g_cache->ipRouteNextHop;
    ifp = g_cache->iface;
  } else if (ip_route *r = ip_route_find(dst)) {
    g_cache = r;
    hop = r->ipRouteNextHop;
    ifp = r->iface;
  } else {
    ifp = host_route_or_fallback(dst, src, &hop, by_source);
  }
  if (next_hop) *next_hop = hop;
  return ifp;
}

}  // namespace

// Leaves g_cache alone too, but a route found in the table still gets a new ipRouteAge.
net_iface *ip_route_peek(uint32_t dst, uint32_t *next_hop) {
  if (!ip_routes) return nullptr;
  if (ip_route *r = ip_route_find(dst)) {
    *next_hop = r->ipRouteNextHop;
    return r->iface;
  }
  return host_route_or_fallback(dst, 0, next_hop, false, false);
}

extern "C" ip_route *ip_route_find(uint32_t dst) {
  if (!ip_routes) return nullptr;
  ip_route *best = nullptr;
  // Starting at -1 lets a mask of 0 bits match; between equal masks the lower slot stays.
  int best_bits = -1;
  for (uint32_t i = 0; i < IP_ROUTES; i++) {
    ip_route *r = &ip_routes[i];
    if (!usable(r) || (r->ipRouteDest & r->ipRouteMask) != (dst & r->ipRouteMask)) continue;
    int bits = mask_bits(r->ipRouteMask);
    if (bits > best_bits) {
      best = r;
      best_bits = bits;
      if (bits == 32) break;
    }
  }
  if (best) best->ipRouteAge = net_cticks();
  return best;
}

extern "C" net_iface *ip_route_lookup(net_pkt *p, uint32_t *next_hop) {
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  return lookup(h->dst, h->src, next_hop, true);
}

extern "C" net_iface *ip_route_for(uint32_t dst, uint32_t *next_hop) { return lookup(dst, 0, next_hop, false); }

extern "C" uint32_t ip_src_for(uint32_t dst) {
  uint32_t hop;
  net_iface *ifp = ip_route_for(dst, &hop);
  return ifp ? ifp->addr : 0;
}

extern "C" ip_route *ip_route_add(uint32_t dst, uint32_t mask, uint32_t next_hop, int index, uint32_t proto) {
  if (index < 0 || static_cast<uint32_t>(index) >= NET_IFACES || !net_ifaces[index] || !ip_routes || !dst || !mask)
    return nullptr;
  net_iface *ifp = net_ifaces[index];
  uint32_t now = net_cticks();
  ip_route *slot = nullptr;
  // Matched by destination alone, so adding a known destination with another mask changes its
  // route in place; type and metrics stay as they were.
  for (uint32_t i = 0; i < IP_ROUTES && !slot; i++)
    if (ip_routes[i].ipRouteNextHop && ip_routes[i].ipRouteDest == dst) {
      slot = &ip_routes[i];
      slot->ipRouteNextHop = next_hop;
      slot->ipRouteAge = now;
      slot->ipRouteIfIndex = index + 1;
      slot->ipRouteProto = proto;
      slot->ipRouteMask = mask;
      slot->iface = ifp;
      return slot;
    }
  for (uint32_t i = 0; i < IP_ROUTES && !slot; i++)
    if (!ip_routes[i].ipRouteNextHop) slot = &ip_routes[i];
  if (!slot) {
    // Replace the least valued route no more valued than the new one; of
    // equals, the most recently used goes (it was made last, by a lookup).
    uint8_t mine = priority_of(proto);
    for (uint32_t i = 0; i < IP_ROUTES; i++) {
      ip_route *r = &ip_routes[i];
      uint8_t pr = priority_of(r->ipRouteProto);
      if (pr > mine) continue;
      if (!slot || pr < priority_of(slot->ipRouteProto) ||
          (pr == priority_of(slot->ipRouteProto) && static_cast<int32_t>(r->ipRouteAge - slot->ipRouteAge) > 0))
        slot = r;
    }
    if (!slot) return nullptr;
    if (g_cache == slot) g_cache = nullptr;
  }
  memset(slot, 0, sizeof *slot);
  slot->ipRouteDest = dst;
  slot->ipRouteIfIndex = index + 1;
  slot->ipRouteMetric1 = static_cast<int32_t>(ip_stats.ipDefaultTTL);
  slot->ipRouteMetric2 = slot->ipRouteMetric3 = slot->ipRouteMetric4 = slot->ipRouteMetric5 = -1;
  slot->ipRouteNextHop = next_hop;
  // In RFC 1213 3 is direct and 4 indirect; a host route with itself as next hop gives 3.
  slot->ipRouteType = (dst & mask) == (next_hop & mask) ? 3u : 4u;
  slot->ipRouteProto = proto;
  slot->ipRouteAge = now;
  slot->ipRouteMask = mask;
  slot->iface = ifp;
  return slot;
}

// Compares under the caller's mask, not the route's, and a negative index means any interface: dst
// 0, mask 0 and index -1 empty the table.
extern "C" int ip_route_del(uint32_t dst, uint32_t mask, int index) {
  if (!ip_routes) return 0;
  int removed = 0;
  for (uint32_t i = 0; i < IP_ROUTES; i++) {
    ip_route *r = &ip_routes[i];
    if (!r->ipRouteNextHop || (index >= 0 && r->ipRouteIfIndex != index + 1)) continue;
    if (g_cache == r) g_cache = nullptr;
    if ((r->ipRouteDest & mask) != (dst & mask)) continue;
    memset(r, 0, sizeof *r);
    removed++;
  }
  return removed;
}

// Leaves ip_routes null, so that the next ipv4_init allocates a new table; packets still queued
// are freed, not delivered.
extern "C" void ipv4_reset(void) {
  net_free(ip_routes);
  ip_routes = nullptr;
  g_cache = nullptr;
  ipv4_reasm_reset();
  memset(&ip_stats, 0, sizeof ip_stats);
  memset(&icmp_stats, 0, sizeof icmp_stats);
  while (net_pkt *p = static_cast<net_pkt *>(net_queue_get(&rcvdq))) net_pkt_free(p);
  memset(&rcvdq, 0, sizeof rcvdq);
}
