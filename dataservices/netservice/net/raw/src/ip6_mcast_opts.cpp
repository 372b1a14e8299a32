// The IPv6 multicast options of a socket: outgoing interface, hop limit,
// loop-back and up to 20 group memberships on the interfaces. The record
// exists only while it holds something other than the defaults. Runs under
// net_lock 4.
#include <string.h>

#include "ipv6.h"
#include "net_socket.h"
#include "raw.h"

namespace {

uint32_t word(const void *v, uint32_t at = 0) {
  uint32_t w;
  memcpy(&w, static_cast<const uint8_t *>(v) + at, 4);
  return w;
}

bool only_defaults(const ip6_mcast_opts *o) { return !o->iface && o->hops == 1 && o->loop == 1 && o->count == 0; }

// Interface index 1 to 6 names an interface-table slot.
net_iface *iface_of(uint32_t index) { return index >= 1 && index <= NET_IFACES ? net_ifaces[index - 1] : nullptr; }

int membership_of(const ip6_mcast_opts *o, const uint8_t *group, const net_iface *ifp) {
  for (uint32_t i = 0; i < o->count; i++)
    if (memcmp(o->members[i]->group, group, 16) == 0 && o->members[i]->iface == ifp) return static_cast<int>(i);
  return -1;
}

int set(int option, ip6_mcast_opts *o, const void *value) {
  switch (option) {
  case 80: {
    const uint32_t index = word(value);
    if (index == 0) {
      o->iface = nullptr;
      return 0;
    }
    net_iface *ifp = iface_of(index);
    if (!ifp) return SOE_INVAL;
    o->iface = ifp;
    return 0;
  }
  case 81: {
    const int32_t v = static_cast<int32_t>(word(value));
    if (v == -1) {
      o->hops = 1;
      return 0;
    }
    if (v < 0 || v > 255) return SOE_INVAL;
    o->hops = static_cast<uint8_t>(v);
    return 0;
  }
  case 82: {
    const uint32_t v = word(value);
    if (v > 1) return SOE_INVAL;
    o->loop = static_cast<uint8_t>(v);
    return 0;
  }
  case 83:
  case 84: {
    const uint8_t *group = static_cast<const uint8_t *>(value);
    if (group[0] != 0xFF) return SOE_INVAL;
    net_iface *ifp = iface_of(word(value, 16));
    if (!ifp || !(ifp->flags & NET_IF_F_MCAST)) return NET_EADDRNOTAVAIL;
    const int at = membership_of(o, group, ifp);
    if (option == 83) {
      if (at >= 0) return NET_EADDRINUSE;
      if (o->count >= IP_MCAST_MEMBERS) return 28;
      ip6_mcast_member *m = ip6_mcast_join(group, ifp);
      if (!m) return SOE_NOBUFS;
      o->members[o->count++] = m;
      return 0;
    }
    if (at < 0) return NET_EADDRNOTAVAIL;
    ip6_mcast_leave(o->members[at]);
    for (uint32_t i = static_cast<uint32_t>(at); i + 1 < o->count; i++) o->members[i] = o->members[i + 1];
    o->members[--o->count] = nullptr;
    return 0;
  }
  default: return SOE_INVAL;
  }
}

}  // namespace

extern "C" int ip6_mcast_set(int option, sock_record *so, const void *value) {
  auto *o = static_cast<ip6_mcast_opts *>(so->so_mc_opts);
  bool made = false;
  if (!o) {
    o = static_cast<ip6_mcast_opts *>(net_zalloc(sizeof(ip6_mcast_opts)));
    if (!o) return SOE_NOBUFS;
    o->hops = 1;
    o->loop = 1;
    made = true;
  }
  const int rc = set(option, o, value);
  if (only_defaults(o) || (rc && made)) {
    net_free(o);
    o = nullptr;
  }
  so->so_mc_opts = o;
  return rc;
}

extern "C" int ip6_mcast_get(int option, const sock_record *so, void *value) {
  const auto *o = static_cast<const ip6_mcast_opts *>(so->so_mc_opts);
  uint32_t v = 0;
  switch (option) {
  case 80:
    if (o && o->iface)
      for (uint32_t s = 0; s < NET_IFACES; s++)
        if (net_ifaces[s] == o->iface) v = s + 1;
    break;
  case 81: v = o ? o->hops : 1u; break;
  case 82: v = o ? o->loop : 1u; break;
  default: return SOE_INVAL;
  }
  memcpy(value, &v, 4);
  return 0;
}

extern "C" void ip6_mcast_free(ip6_mcast_opts *o) {
  if (!o) return;
  for (uint32_t i = 0; i < o->count; i++) ip6_mcast_leave(o->members[i]);
  net_free(o);
}

namespace {

const ip6_mcast_opts kDefaults = {nullptr, 1, 1, 0, {}};

}  // namespace

extern "C" void ip6_mcast_attach(net_pkt *p, const sock_record *so) {
  const auto *o = so ? static_cast<const ip6_mcast_opts *>(so->so_mc_opts) : nullptr;
  p->proto[2] = reinterpret_cast<uint32_t>(o ? o : &kDefaults);
}
