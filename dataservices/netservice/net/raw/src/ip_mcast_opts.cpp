// The IPv4 multicast options of a socket: outgoing interface, time to live,
// loop-back and up to 20 group memberships. The record exists only while
// it holds something other than the defaults. Runs under net_lock 4.
#include <string.h>

#include "net_socket.h"
#include "raw.h"

namespace {

bool is_group(uint32_t a) { return (net_htonl(a) & 0xF0000000u) == 0xE0000000u; }

uint32_t word(const void *v, uint32_t i = 0) {
  uint32_t w;
  memcpy(&w, static_cast<const uint8_t *>(v) + 4 * i, 4);
  return w;
}

bool only_defaults(const ip_mcast_opts *o) { return !o->iface && o->ttl == 1 && o->loop == 1 && o->count == 0; }

int membership_of(const ip_mcast_opts *o, uint32_t group, const net_iface *ifp) {
  for (uint32_t i = 0; i < o->count; i++)
    if (o->members[i]->group == group && o->members[i]->iface == ifp) return static_cast<int>(i);
  return -1;
}

int set(int option, ip_mcast_opts *o, const void *value) {
  switch (option) {
  case 9: {
    uint32_t a = word(value);
    if (a == 0) {
      o->iface = nullptr;
      return 0;
    }
    net_iface *ifp = nullptr;
    for (net_iface *i : net_ifaces)
      if (i && i->addr == a) ifp = i;
    if (!ifp || !(ifp->flags & NET_IF_F_MCAST)) return NET_EADDRNOTAVAIL;
    o->iface = ifp;
    return 0;
  }
  case 10: o->ttl = *static_cast<const uint8_t *>(value); return 0;
  case 11: {
    uint32_t v = word(value);
    if (v > 1) return SOE_INVAL;
    o->loop = static_cast<uint8_t>(v);
    return 0;
  }
  case 12:
  case 13: {
    uint32_t group = word(value), local = word(value, 1);
    if (!is_group(group)) return SOE_INVAL;
    net_iface *ifp = ip_mcast_iface(local);
    if (!ifp) return NET_EADDRNOTAVAIL;
    int at = membership_of(o, group, ifp);
    if (option == 12) {
      if (at >= 0) return NET_EADDRINUSE;
      if (o->count >= IP_MCAST_MEMBERS) return 28;
      ip_mcast *m = ip_mcast_join(group, ifp);
      if (!m) return SOE_NOBUFS;
      o->members[o->count++] = m;
      return 0;
    }
    if (at < 0) return NET_EADDRNOTAVAIL;
    ip_mcast_leave(o->members[at]);
    for (uint32_t i = static_cast<uint32_t>(at); i + 1 < o->count; i++) o->members[i] = o->members[i + 1];
    o->members[--o->count] = nullptr;
    return 0;
  }
  default: return SOE_OPNOTSUPP;
  }
}

}  // namespace

extern "C" net_iface *ip_mcast_iface(uint32_t address) {
  for (net_iface *ifp : net_ifaces) {
    if (!ifp) continue;
    if (address ? ifp->addr == address : (ifp->flags & NET_IF_F_MCAST) != 0) return ifp;
  }
  return nullptr;
}

extern "C" int ip_mcast_set(int option, sock_record *so, const void *value) {
  // An IPv6 socket's record in the same field is an IPv6 one: IPv4 groups
  // put in it would be left as IPv6 memberships when the socket closes.
  if (so->so_family == 3) return SOE_NOPROTOOPT;
  auto *o = static_cast<ip_mcast_opts *>(so->so_mc_opts);
  bool made = false;
  if (!o) {
    o = static_cast<ip_mcast_opts *>(net_zalloc(sizeof(ip_mcast_opts)));
    if (!o) return SOE_NOBUFS;
    o->ttl = 1;
    o->loop = 1;
    made = true;
  }
  int rc = set(option, o, value);
  if (only_defaults(o)) {
    net_free(o);
    o = nullptr;
  } else if (rc && made) {
    net_free(o);
    o = nullptr;
  }
  so->so_mc_opts = o;
  return rc;
}

extern "C" int ip_mcast_get(int option, const sock_record *so, void *value) {
  const auto *o = static_cast<const ip_mcast_opts *>(so->so_mc_opts);
  uint32_t v;
  switch (option) {
  case 9: v = o && o->iface ? o->iface->addr : 0; break;
  case 10: v = o ? o->ttl : 1u; break;
  case 11: v = o ? o->loop : 1u; break;
  default: return SOE_OPNOTSUPP;
  }
  memcpy(value, &v, 4);
  return 0;
}

extern "C" void ip_mcast_free(ip_mcast_opts *o) {
  if (!o) return;
  for (uint32_t i = 0; i < o->count; i++) ip_mcast_leave(o->members[i]);
  net_free(o);
}

extern "C" int ip_mcast_socket_member(const sock_record *so, uint32_t group, const net_iface *ifp) {
  const auto *o = so ? static_cast<const ip_mcast_opts *>(so->so_mc_opts) : nullptr;
  return o && membership_of(o, group, ifp) >= 0;
}
