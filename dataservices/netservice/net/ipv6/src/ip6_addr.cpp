// The interfaces' IPv6 addresses: the three slots of each interface with
// their duplicate-detection state, the groups an interface listens to, and
// the IPv6 start of the interfaces (the link-local address from the MAC).
#include <string.h>

#include "f3_msg.h"
#include "ipv6.h"
#include "net_os.h"
#include "ipv6_internal.h"

using namespace ip6;

namespace {

ip6_if_addr g_addrs[NET_IFACES][IP6_IF_ADDRS];
nd6_ifinfo g_ifnd[NET_IFACES];
// ::1 answers for every interface that has a loopback.
ip6_if_addr g_loop_entry;
// The groups sockets joined, by interface-table slot.
constexpr uint32_t kMembers = 32;
ip6_mcast_member g_member_pool[kMembers];
ip6_mcast_member *g_groups[NET_IFACES];

void fill(ip6_if_addr &a, const uint8_t *addr, uint8_t prefix_len, uint8_t flags) {
  memset(&a, 0, sizeof a);
  memcpy(a.addr, addr, 16);
  a.prefix_len = prefix_len;
  a.in_use = 1;
  a.flags = flags;
  a.preferred_end = a.valid_end = IP6_LIFE_INFINITE;
  a.created = net_cticks();
}

bool tentative(const ip6_if_addr &a) {
  return a.in_use && !(a.flags & (IP6_AF_DAD_DONE | IP6_AF_DUPLICATE));
}

// Types whose link has no neighbours to collide with.
bool dad_exempt(const net_iface *ifp) {
  const uint32_t t = ifp->mib.ifType;
  return t == NET_IF_PPP || t == 206 || t == NET_IF_RAWIP || (ifp->flags & NET_IF_F_LOOP);
}

void recount_tentative(const net_iface *ifp) {
  int s = slot_of(ifp);
  if (s < 0) return;
  uint8_t n = 0;
  for (const ip6_if_addr &a : g_addrs[s])
    if (tentative(a)) n++;
  g_ifnd[s].tentative = n;
}

// The on-link prefix a manual address brought goes with it, unless a
// router advertises it (then it has lifetimes of its own).
void manual_prefix_drop(net_iface *ifp, const ip6_if_addr &a) {
  if (!(a.flags & IP6_AF_MANUAL) || link_local(a.addr)) return;
  nd6_prefix *pe = nd6_prefix_lookup(a.addr, a.prefix_len, ifp);
  if (pe && pe->valid_end == IP6_LIFE_INFINITE && pe->flags == (0x80u | ND6_PF_ONLINK)) nd6_prefix_delete(pe);
}

}  // namespace

void ip6_addr_recount(const net_iface *ifp) { recount_tentative(ifp); }

ip6_if_addr *ip6_addr_slot(const net_iface *ifp, uint32_t slot) {
  int s = slot_of(ifp);
  if (s < 0 || slot >= IP6_IF_ADDRS) return nullptr;
  return &g_addrs[s][slot];
}

extern "C" nd6_ifinfo *nd6_ifinfo_of(const net_iface *ifp) {
  int s = slot_of(ifp);
  return s < 0 ? nullptr : &g_ifnd[s];
}

// An address set by hand (a data call's, or a test's) is taken as it is:
// its owner vouches for it, so it goes through no detection.
extern "C" int ip6_addr_set(net_iface *ifp, uint32_t slot, const uint8_t addr[16], uint8_t prefix_len) {
  int s = slot_of(ifp);
  if (s < 0 || slot >= IP6_IF_ADDRS || !addr || prefix_len > 128) return NET_ERR_PARAM;
  // Slot 0 holds the link-local address and only it.
  if ((slot == 0) != link_local(addr) || multicast(addr)) return NET_ERR_PARAM;
  ip6_if_addr &a = g_addrs[s][slot];
  if (a.in_use) manual_prefix_drop(ifp, a);
  fill(a, addr, prefix_len, IP6_AF_MANUAL | IP6_AF_DAD_DONE);
  recount_tentative(ifp);
  // Its prefix is on-link, as the address's owner says.
  if (slot != 0 && prefix_len < 128 && !nd6_prefix_lookup(addr, prefix_len, ifp)) {
    if (nd6_prefix *pe = nd6_prefix_add(addr, prefix_len, ifp)) pe->flags = 0x80u | ND6_PF_ONLINK;
  }
  return 0;
}

extern "C" void ip6_addr_clear(net_iface *ifp, uint32_t slot) {
  int s = slot_of(ifp);
  if (s < 0 || slot >= IP6_IF_ADDRS) return;
  if (g_addrs[s][slot].in_use) manual_prefix_drop(ifp, g_addrs[s][slot]);
  memset(&g_addrs[s][slot], 0, sizeof g_addrs[s][slot]);
  recount_tentative(ifp);
}

extern "C" const ip6_if_addr *ip6_iface_addr(const net_iface *ifp, uint32_t slot) {
  const ip6_if_addr *a = ip6_addr_slot(ifp, slot);
  return a && a->in_use ? a : nullptr;
}

extern "C" const ip6_if_addr *ip6_addr_lookup(const uint8_t addr[16], const net_iface *ifp, net_iface **owner) {
  if (link_local(addr)) {
    int s = slot_of(ifp);
    if (s < 0) return nullptr;
    const ip6_if_addr &a = g_addrs[s][0];
    if (!a.in_use || memcmp(a.addr, addr, 16) != 0) return nullptr;
    if (owner) *owner = net_ifaces[s];
    return &a;
  }
  for (uint32_t s = 0; s < NET_IFACES; s++)
    for (uint32_t k = 1; k < IP6_IF_ADDRS; k++) {
      const ip6_if_addr &a = g_addrs[s][k];
      if (net_ifaces[s] && a.in_use && memcmp(a.addr, addr, 16) == 0) {
        if (owner) *owner = net_ifaces[s];
        return &a;
      }
    }
  if (loopback_addr(addr)) {
    net_iface *lo = nullptr;
    for (uint32_t s = 0; s < NET_IFACES && !lo; s++)
      if (net_ifaces[s] && (net_ifaces[s]->flags & NET_IF_F_LOOP)) lo = net_ifaces[s];
    if (!lo) return nullptr;
    fill(g_loop_entry, addr, 64, IP6_AF_DAD_DONE);
    if (owner) *owner = lo;
    return &g_loop_entry;
  }
  return nullptr;
}

extern "C" ip6_if_addr *ip6_addr_entry_add(net_iface *ifp, uint32_t kind, const uint8_t addr[16]) {
  int s = slot_of(ifp);
  if (s < 0 || kind > IP6_KIND_ROUTER) return nullptr;
  if ((kind == IP6_KIND_MANUAL || kind == IP6_KIND_ROUTER) && !addr) return nullptr;
  nd6_ifinfo &nd = g_ifnd[s];
  if (kind == IP6_KIND_ROUTER) {
    memcpy(nd.gateway, addr, 16);
    nd.has_gateway = 1;
    return nullptr;  // the gateway entry is never one of our addresses
  }
  uint8_t a[16] = {};
  uint8_t flags = 0;
  uint32_t slot = kind == IP6_KIND_LINK_LOCAL ? 0 : kind == IP6_KIND_GLOBAL2 ? 2 : 1;
  if (kind == IP6_KIND_LINK_LOCAL && (!addr || unspecified(addr))) {
    if (ifp->flags & NET_IF_F_LOOP) {
      a[0] = 0xFE;
      a[1] = 0x80;
      a[15] = 1;
    } else if (ifp->mib.ifType == NET_IF_ETHER) {
      // fe80::/64 with the identifier from the MAC: 0x02 set in its first
      // byte, ff:fe after the third.
      a[0] = 0xFE;
      a[1] = 0x80;
      const uint8_t *mac = ifp->mib.ifPhysAddress;
      a[8] = static_cast<uint8_t>(mac[0] | 0x02u);
      a[9] = mac[1];
      a[10] = mac[2];
      a[11] = 0xFF;
      a[12] = 0xFE;
      a[13] = mac[3];
      a[14] = mac[4];
      a[15] = mac[5];
      flags = IP6_AF_IFID;
    } else {
      // No identifier to build from: the slot stays unspecified.
      memset(&g_addrs[s][0], 0, sizeof g_addrs[s][0]);
      return &g_addrs[s][0];
    }
  } else {
    if (!addr) return nullptr;
    memcpy(a, addr, 16);
  }
  if (kind == IP6_KIND_MANUAL) {
    flags = IP6_AF_MANUAL;
    slot = link_local(a) ? 0 : (g_addrs[s][1].in_use && memcmp(g_addrs[s][1].addr, a, 16) != 0 ? 2 : 1);
  }
  if ((slot == 0) != link_local(a) || multicast(a)) return nullptr;
  ip6_if_addr &e = g_addrs[s][slot];
  fill(e, a, 64, flags);
  // Loopback and point-to-point addresses have nobody to collide with.
  if (loopback_addr(a) || dad_exempt(ifp)) e.flags |= IP6_AF_DAD_DONE;
  recount_tentative(ifp);
  if (nd.tentative) nd6_work = 1;
  return &e;
}

extern "C" ip6_mcast_member *ip6_mcast_find(const uint8_t group[16], const net_iface *ifp) {
  int s = slot_of(ifp);
  if (s < 0 || !group) return nullptr;
  for (ip6_mcast_member *m = g_groups[s]; m; m = m->next)
    if (memcmp(m->group, group, 16) == 0) return m;
  return nullptr;
}

extern "C" ip6_mcast_member *ip6_mcast_join(const uint8_t group[16], net_iface *ifp) {
  int s = slot_of(ifp);
  if (s < 0 || !group || group[0] != 0xFF) return nullptr;
  if (ip6_mcast_member *m = ip6_mcast_find(group, ifp)) {
    m->refs++;
    return m;
  }
  for (ip6_mcast_member &m : g_member_pool) {
    if (m.in_use) continue;
    memset(&m, 0, sizeof m);
    memcpy(m.group, group, 16);
    m.iface = ifp;
    m.refs = 1;
    m.in_use = 1;
    m.next = g_groups[s];
    g_groups[s] = &m;
    if (ifp->mc_update) ifp->mc_update(ifp);
    return &m;
  }
  return nullptr;
}

extern "C" void ip6_mcast_leave(ip6_mcast_member *m) {
  if (!m || !m->in_use || --m->refs > 0) return;
  int s = slot_of(m->iface);
  if (s >= 0) {
    if (m->iface->mc_update) m->iface->mc_update(m->iface);
    for (ip6_mcast_member **pp = &g_groups[s]; *pp; pp = &(*pp)->next)
      if (*pp == m) {
        *pp = m->next;
        break;
      }
  }
  memset(m, 0, sizeof *m);
}

extern "C" int ip6_iface_listens(const net_iface *ifp, const uint8_t g[16]) {
  static const uint8_t all_nodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t all_routers[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  static const uint8_t site_routers[16] = {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  int s = slot_of(ifp);
  if (s < 0 || !multicast(g)) return 0;
  if (memcmp(g, all_nodes, 16) == 0) return 1;
  if (nd6_settings.router_mode && (memcmp(g, all_routers, 16) == 0 || memcmp(g, site_routers, 16) == 0)) return 1;
  if (ip6_mcast_find(g, ifp)) return 1;
  uint8_t sn[16];
  for (const ip6_if_addr &a : g_addrs[s]) {
    if (!a.in_use) continue;
    solicited_node(a.addr, sn);
    if (memcmp(sn, g, 16) == 0) return 1;
  }
  // The solicited-node group of the identifier, joined at start.
  if (ifp->mib.ifType == NET_IF_ETHER) {
    solicited_node(g, sn);
    const uint8_t *mac = ifp->mib.ifPhysAddress;
    if (memcmp(sn, g, 16) == 0 && g[13] == mac[3] && g[14] == mac[4] && g[15] == mac[5]) return 1;
  }
  return 0;
}

extern "C" void ip6_iface_start(net_iface *ifp) {
  nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
  if (!nd) return;
  const bool loop = (ifp->flags & NET_IF_F_LOOP) != 0;
  memset(nd, 0, sizeof *nd);
  nd->dad_probes = nd6_settings.dad_probes;
  // A link that marked its IPv6 side down stays down (and silent) until
  // whoever configures it enables it.
  if (ifp->ip6_state != NET_IF_DOWN) ifp->ip6_state = NET_IF_UP;
  nd->accept_kinds = 3;
  nd->send_rs = loop ? 0 : (nd6_settings.solicit_mode & ND6_SOLICIT_AT_START);
  if (!ifp->ip6_mtu || ifp->ip6_mtu < ip6_mtu_floor) ifp->ip6_mtu = ip6_mtu_floor;
  nd->reachable = nd6_reachable_time(30000);
  nd->reachable_stamp = net_cticks();
  if (nd6_settings.router_mode) ip6_ra_settings_init(ifp);
  if (ifp->mib.ifType == NET_IF_ETHER) ifp->flags |= NET_IF_F_MCAST;
  if (loop) {
    static const uint8_t ll[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    int s = slot_of(ifp);
    fill(g_addrs[s][0], ll, 64, IP6_AF_DAD_DONE | IP6_AF_AUTO);
    fill(g_addrs[s][1], one, 128, IP6_AF_DAD_DONE | IP6_AF_AUTO);
    recount_tentative(ifp);
    return;
  }
  if (ip6_addr_entry_add(ifp, IP6_KIND_LINK_LOCAL, nullptr)) {
    ip6_if_addr *a = ip6_addr_slot(ifp, 0);
    if (a->in_use) a->flags |= IP6_AF_AUTO;
  }
  if (nd->send_rs) nd6_work = 1;
  net_task_wake(NET_TASK_FRAG_TICK);
}

extern "C" void ip6_iface_enable(net_iface *ifp) {
  if (!nd6_ifinfo_of(ifp)) return;
  ifp->ip6_state = NET_IF_UP;
  ip6_iface_start(ifp);
}

extern "C" int ip6_init(void) {
  if (nd6_tables_alloc() != 0) return -1;
  for (uint32_t s = 0; s < NET_IFACES; s++)
    if (net_ifaces[s] && (net_ifaces[s]->flags & NET_IF_F_IPV6)) ip6_iface_start(net_ifaces[s]);
  if (nd6_settings.router_mode && ip6_route_table_alloc() != 0) return NET_ERR_NO_MEMORY;
  nd6_settings.reachable = nd6_settings.base_reachable = 576000;
  nd6_settings.retrans_time = 19200;
  return 0;
}

// The module's init runs with the other modules', before the interfaces
// exist: it makes the tables, and each interface gets its IPv6 start as it
// is brought up.
extern "C" int ipv6_mod_init(void) {
  const int rc = ip6_init();
  if (rc != 0) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "\n***  Unable to initialize IPv6 ***\n\n");
  return rc;
}

extern "C" int ipv6_mod_reset(void) {
  net_lock_guard hold(NET_LOCK_CORE);
  net_iface *ifp = ip6_first_v6_iface();
  if (!ifp) return 0;
  ifp->ip6_state = NET_IF_UP;
  nd6_settings.frag_header = static_cast<uint8_t>(nd6_settings.frag_header & ~0x04u);
  nd6_settings.solicit_mode = ND6_SOLICIT_BOTH;
  for (uint32_t k = 0; k < IP6_IF_ADDRS; k++) ip6_addr_clear(ifp, k);
  nd6_prefix_flush(ifp);
  nd6_settings.base_reachable = nd6_settings.reachable = 576000;
  nd6_settings.idle_life = 1536000;
  nd6_settings.dad_probes = 2;
  ip6_default_hop_limit = 255;
  // The start clears the interface's ND record and its counters with it.
  ip6_iface_start(ifp);
  return 0;
}

extern "C" void ip6_addr_reset(void) {
  memset(g_addrs, 0, sizeof g_addrs);
  memset(g_ifnd, 0, sizeof g_ifnd);
  memset(g_member_pool, 0, sizeof g_member_pool);
  memset(g_groups, 0, sizeof g_groups);
}
