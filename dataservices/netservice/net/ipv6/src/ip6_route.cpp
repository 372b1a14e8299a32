// Where IPv6 packets go and from which address: the route lookup over the
// prefix list, the interface for a destination, the static routes of
// router mode, address scopes and policy labels, and source selection.
#include <string.h>

#include "ipv6.h"
#include "net_os.h"
#include "net_socket.h"
#include "ipv6_internal.h"

using namespace ip6;

namespace {

struct policy_row {
  uint8_t prefix[16];
  uint8_t length;
  uint8_t precedence;
  uint8_t label;
};

// The default policy table of RFC 6724.
constexpr policy_row kPolicy[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},
    {{}, 0, 40, 1},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, 96, 35, 4},
    {{0x20, 0x02}, 16, 30, 2},
    {{0x20, 0x01, 0, 0}, 32, 5, 5},
    {{0xFC}, 7, 3, 13},
    {{}, 96, 1, 3},
    {{0xFE, 0xC0}, 10, 1, 11},
    {{0x3F, 0xFE}, 16, 1, 12},
};

ip6_route g_routes[IP6_ROUTES];
bool g_route_table;

uint32_t iface_mtu(const net_iface *ifp) { return ifp->ip6_mtu ? ifp->ip6_mtu : ifp->mtu; }

net_iface *loopback_iface() {
  for (uint32_t s = 0; s < NET_IFACES; s++)
    if (net_ifaces[s] && (net_ifaces[s]->flags & NET_IF_F_LOOP)) return net_ifaces[s];
  return nullptr;
}

}  // namespace

extern "C" int ip6_addr_scope(const uint8_t a[16]) {
  if ((a[0] == 0xFE && a[1] == 0x80) || loopback_addr(a)) return 2;
  if (multicast(a)) return a[1] & 0x0F;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return 5;
  return 14;
}

extern "C" int ip6_policy_label(const uint8_t a[16]) {
  int label = -1, best = -1;
  for (const policy_row &r : kPolicy)
    if (static_cast<int>(r.length) > best && prefix_covers(r.prefix, r.length, a)) {
      best = r.length;
      label = r.label;
    }
  return label;
}

extern "C" uint32_t ip6_prefix_match_len(const uint8_t a[16], uint32_t bits, const uint8_t b[16]) {
  if (bits > 128) bits = 128;
  uint32_t n = 0;
  while (n < bits && ((a[n / 8] ^ b[n / 8]) & (0x80u >> (n % 8))) == 0) n++;
  return n;
}

extern "C" net_iface *ip6_route_lookup(net_pkt *p, const uint8_t dst[16]) {
  net_iface *found = nullptr;
  uint32_t mtu = 0;
  if (loopback_addr(dst) && (found = loopback_iface()) != nullptr) {
    mtu = found->mtu - found->hdr_len - 40;
  } else {
    // A path entry says how wide a path is, not where it goes: a Packet
    // Too Big must not move a destination onto the interface it came in on.
    for (nd6_prefix *e = nd6_prefixes_first(); e; e = e->next)
      if (e->iface && slot_of(e->iface) >= 0 && !e->path && prefix_covers(e->prefix, e->length, dst)) {
        found = e->iface;
        mtu = iface_mtu(found);
      }
    if (nd6_settings.router_mode) {
      if (net_iface *adv = ip6_ra_prefix_iface(dst)) {
        found = adv;
        mtu = iface_mtu(found);
      }
    }
  }
  if (found && p) {
    p->iface = found;
    p->proto[3] = mtu;
  }
  return found;
}

extern "C" net_iface *ip6_first_v6_iface(void) {
  for (uint32_t s = 0; s < NET_IFACES; s++)
    if (net_ifaces[s] && (net_ifaces[s]->flags & NET_IF_F_IPV6)) return net_ifaces[s];
  return nullptr;
}

extern "C" net_iface *ip6_iface_for(net_pkt *p, const uint8_t dst[16]) {
  net_iface *ifp = ip6_route_lookup(p, dst);
  for (uint32_t s = 0; !ifp && s < NET_IFACES; s++) {
    net_iface *c = net_ifaces[s];
    if (c && (c->flags & NET_IF_F_IPV6) && nd6_ifinfo_of(c)->has_gateway) ifp = c;
  }
  if (!ifp) ifp = ip6_first_v6_iface();
  if (ifp && p) {
    p->iface = ifp;
    p->proto[3] = iface_mtu(ifp);
  }
  return ifp;
}

// A global destination with no prefix of its own leaves through an
// interface that knows a default router.
net_iface *ip6_router_iface(const uint8_t dst[16]) {
  if (link_local(dst) || multicast(dst) || loopback_addr(dst)) return nullptr;
  for (uint32_t s = 0; s < NET_IFACES; s++) {
    net_iface *c = net_ifaces[s];
    if (c && (c->flags & NET_IF_F_IPV6) && c->ip6_state == NET_IF_UP &&
        nd6_default_router(c, nd6_settings.router_policy))
      return c;
  }
  return nullptr;
}

extern "C" net_iface *ip6_route_out(net_pkt *p, const uint8_t dst[16]) {
  net_iface *ifp = ip6_route_lookup(p, dst);
  if (ifp) return ifp;
  ifp = ip6_router_iface(dst);
  if (ifp && p) {
    p->iface = ifp;
    p->proto[3] = iface_mtu(ifp);
  }
  return ifp;
}

namespace {

// Whether candidate b beats the current choice a for the destination,
// by the rules of RFC 6724 in the order the stack applies them.
bool better(const ip6_if_addr *a, const ip6_if_addr *b, const uint8_t *dst) {
  if (memcmp(b->addr, dst, 16) == 0) return true;
  const int sa = ip6_addr_scope(a->addr), sb = ip6_addr_scope(b->addr), sd = ip6_addr_scope(dst);
  if (sa < sb) {
    if (sa < sd) return true;
    return false;
  }
  if (sb < sa) {
    if (sb >= sd) return true;
    return false;
  }
  const bool da = (a->flags & IP6_AF_DUPLICATE) != 0, db = (b->flags & IP6_AF_DUPLICATE) != 0;
  if (da != db) return da;
  const int ld = ip6_policy_label(dst);
  const bool la = ip6_policy_label(a->addr) == ld, lb = ip6_policy_label(b->addr) == ld;
  if (la != lb) return lb;
  return ip6_prefix_match_len(b->addr, b->prefix_len, dst) > ip6_prefix_match_len(a->addr, a->prefix_len, dst);
}

}  // namespace

extern "C" const uint8_t *ip6_src_select(const uint8_t dst[16], net_iface *ifp) {
  if (loopback_addr(dst)) {
    if (net_iface *lo = loopback_iface()) {
      const ip6_if_addr *one = ip6_iface_addr(lo, 1);
      if (one) return one->addr;
    }
  }
  if (!ifp) {
    if (link_local(dst)) return nullptr;
    ifp = ip6_route_lookup(nullptr, dst);
    // Only an interface the destination can be reached through gives a
    // source: the first IPv6 interface would offer one it cannot use.
    if (!ifp) ifp = ip6_router_iface(dst);
    if (!ifp) return nullptr;
  }
  const ip6_if_addr *best = ip6_iface_addr(ifp, 0);
  if (link_local(dst)) return best ? best->addr : nullptr;
  for (uint32_t k = 1; k < IP6_IF_ADDRS; k++) {
    const ip6_if_addr *c = ip6_iface_addr(ifp, k);
    if (!c) continue;
    if (!best || better(best, c, dst)) best = c;
    if (memcmp(best->addr, dst, 16) == 0) break;
  }
  return best ? best->addr : nullptr;
}

// --- Static routes (router mode) ---------------------------------------

extern "C" int ip6_forward_route(net_pkt *p, int quiet, uint8_t next_hop[16]) {
  uint8_t dst[16];
  memcpy(dst, p->data + 24, 16);
  net_iface *arrival = p->iface;
  // A packet that goes back out of the interface it came in on tells its
  // sender, when that is a neighbour, of the better first hop; the packet
  // is forwarded all the same (RFC 4861), so a host that ignores Redirects
  // still gets through.
  uint8_t src[16];
  memcpy(src, p->data + 8, 16);
  auto redirect = [&](const uint8_t *target) {
    if (!quiet && p->iface == arrival && arrival && (link_local(src) || nd6_onlink(src, arrival, nullptr)))
      nd6_send_redirect(p, target, dst, arrival);
  };
  if (ip6_route_lookup(p, dst)) {
    redirect(dst);
    memcpy(next_hop, dst, 16);
    return 0;
  }
  if (ip6_route *r = ip6_route_find(dst)) {
    static const uint8_t any[16] = {};
    p->iface = r->iface;
    p->proto[3] = r->iface ? iface_mtu(r->iface) : p->proto[3];
    memcpy(next_hop, memcmp(r->gateway, any, 16) != 0 ? r->gateway : dst, 16);
    if (r->iface) redirect(next_hop);
    return r->iface ? 0 : NET_ERR_NO_ROUTE;
  }
  net_iface *owner = nullptr;
  if (!link_local(dst) && ip6_addr_lookup(dst, nullptr, &owner) && owner) {
    p->iface = owner;
    memcpy(next_hop, dst, 16);
    return 0;
  }
  for (uint32_t s = 0; s < NET_IFACES; s++) {
    net_iface *c = net_ifaces[s];
    if (!c || !(c->flags & NET_IF_F_IPV6)) continue;
    // The destination's own neighbour entry goes through the router (and
    // follows the router's redirects).
    if (nd6_default_router(c, nd6_settings.router_policy)) {
      p->iface = c;
      p->proto[3] = iface_mtu(c);
      memcpy(next_hop, dst, 16);
      return 0;
    }
  }
  if (!quiet) {
    if (net_pkt *copy = net_pkt_duplicate(p)) icmp6_error(copy, 1, 0, 0);
  }
  return NET_ERR_NO_ROUTE;
}

extern "C" int ip6_router_mode_set(int on) {
  if (g_route_table) return NET_ERR_NOT_ALLOWED;
  nd6_settings.router_mode = on ? 1 : 0;
  return 0;
}

extern "C" int ip6_route_table_alloc(void) {
  memset(g_routes, 0, sizeof g_routes);
  g_route_table = true;
  return 0;
}

extern "C" const ip6_route *ip6_route_at(uint32_t index) {
  return g_route_table && index < IP6_ROUTES ? &g_routes[index] : nullptr;
}

extern "C" ip6_route *ip6_route_find(const uint8_t dst[16]) {
  for (ip6_route &r : g_routes)
    if (r.in_use && prefix_covers(r.prefix, r.length, dst)) return &r;
  return nullptr;
}

extern "C" ip6_route *ip6_route_add(const uint8_t prefix[16], uint32_t length, const uint8_t gateway[16],
                                    net_iface *ifp) {
  if (!g_route_table || length > 128 || !prefix) return nullptr;
  for (ip6_route &r : g_routes)
    if (r.in_use && r.length == length && prefix_covers(r.prefix, r.length, prefix)) return &r;
  for (ip6_route &r : g_routes)
    if (!r.in_use) {
      memset(&r, 0, sizeof r);
      memcpy(r.prefix, prefix, 16);
      r.length = static_cast<uint8_t>(length);
      if (gateway) memcpy(r.gateway, gateway, 16);
      r.iface = ifp;
      r.in_use = 1;
      return &r;
    }
  return nullptr;
}

extern "C" int ip6_route_del(const uint8_t prefix[16], uint32_t length, net_iface *ifp) {
  int n = 0;
  for (ip6_route &r : g_routes) {
    if (!r.in_use || r.iface != ifp || !prefix_covers(prefix, length, r.prefix)) continue;
    memset(&r, 0, sizeof r);
    n++;
    if (length == 128) break;
  }
  return n;
}

extern "C" void ip6_route_reset(void) {
  memset(g_routes, 0, sizeof g_routes);
  g_route_table = false;
}

extern "C" int ip6_iface_index(const sock_record *so) {
  const auto *o = so ? static_cast<const sock_ip_opts *>(so->so_ip_opts) : nullptr;
  if (!o || o->iface > NET_IFACES) return -1;
  return o->iface;
}

extern "C" net_iface *ip6_iface_by_index(const sock_record *so) {
  const int index = ip6_iface_index(so);
  if (index < 0) return nullptr;
  return net_ifaces[index == 0 ? 0 : index - 1];
}

namespace {

// Usable for the dump: its DAD done, or deprecated (its preferred
// lifetime over).
bool dumped(const ip6_if_addr *a, uint32_t now) {
  if (!a) return false;
  if (a->flags & IP6_AF_DAD_DONE) return true;
  return a->preferred_end != IP6_LIFE_INFINITE && static_cast<int32_t>(now - a->preferred_end) >= 0;
}

}  // namespace

extern "C" int ip6_iface_addr_dump(uint8_t *buffer) {
  memset(buffer, 0, IP6_DUMP_SIZE);
  const uint32_t now = net_cticks();
  uint32_t records = 0;
  for (uint32_t s = 0; s < NET_IFACES && (records + 1) * IP6_DUMP_RECORD <= IP6_DUMP_SIZE; s++) {
    net_iface *ifp = net_ifaces[s];
    if (!ifp || !(ifp->flags & NET_IF_F_IPV6)) continue;
    const ip6_if_addr *ll = ip6_iface_addr(ifp, 0);
    if (!dumped(ll, now)) continue;
    uint8_t *r = buffer + records++ * IP6_DUMP_RECORD;
    uint32_t count = 1;
    memcpy(r + 4, ll->addr, 16);
    for (uint32_t k = 1; k < IP6_IF_ADDRS; k++) {
      const ip6_if_addr *g = ip6_iface_addr(ifp, k);
      if (dumped(g, now)) memcpy(r + 4 + 16 * count++, g->addr, 16);
    }
    memcpy(r, &count, 4);
  }
  return records != 0;
}
