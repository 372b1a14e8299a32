// Addresses of a named interface, set when a call comes up and cleared when
// it goes down, and the unicast test of the network services.
#include <string.h>

#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
#include "net_util.h"

extern "C" int net_addr_is_valid_unicast(uint16_t family, const uint8_t *a) {
  if (!a) return 0;
  if (family == 2) {
    uint32_t v;
    memcpy(&v, a, 4);
    return v != 0 && v != 0xFFFFFFFFu && !(a[0] >= 224 && a[0] <= 239);
  }
  if (family == 3) {
    if (a[0] == 0xFF) return 0;
    bool ones = true, zeros = true;
    for (int i = 0; i < 16; i++) {
      ones = ones && a[i] == 0xFF;
      zeros = zeros && a[i] == 0;
    }
    return !ones && !zeros;
  }
  return 0;
}

extern "C" int net_iface_set_addr(const char *name, net_iface_addr_config *c, uint32_t mtu) {
  net_iface *ifp = net_if_by_name(name);
  if (!ifp) return -1;
  if (!c) return NET_IFACE_ADDR_INVALID;
  if (c->family == 2) {
    uint32_t addr;
    memcpy(&addr, c->addr, 4);
    if (!addr || !net_addr_is_valid_unicast(2, c->addr) || !net_addr_is_valid_unicast(2, c->gateway))
      return NET_IFACE_ADDR_INVALID;
    net_lock(NET_LOCK_CORE, -1);
    ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NET_IF_UP;
    ifp->addr = addr;
    memcpy(&ifp->gateway, c->gateway, 4);
    ifp->mask = c->mask;
    ifp->mtu = mtu;
    // The broadcast and network addresses follow the new address, as the
    // interfaces' bring-up derives them.
    ifp->bcast = ifp->bcast_all = addr | ~ifp->mask;
    ifp->net = addr & ifp->mask;
    net_unlock(NET_LOCK_CORE);
    return 0;
  }
  if (c->family == 3) {
    if (!net_addr_is_valid_unicast(3, c->addr) || !net_addr_is_valid_unicast(3, c->gateway))
      return NET_IFACE_ADDR_INVALID;
    // The global slot takes the address, the link-local slot the same
    // interface identifier under fe80::/64, which the caller's record is
    // left holding. Both are set as done with duplicate address detection:
    // the network gave them, and a data link has no neighbour to ask.
    net_lock(NET_LOCK_CORE, -1);
    int rc = ip6_addr_set(ifp, 1, c->addr, 64);
    if (rc == 0) {
      static const uint8_t kLinkLocal[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
      memcpy(c->addr, kLinkLocal, 8);
      rc = ip6_addr_set(ifp, 0, c->addr, 64);
      if (rc != 0) ip6_addr_clear(ifp, 1);
    }
    if (rc == 0) {
      ifp->ip6_state = NET_IF_UP;
      ifp->ip6_mtu = mtu;
    }
    net_unlock(NET_LOCK_CORE);
    return rc == 0 ? 0 : NET_IFACE_ADDR_INVALID;
  }
  return 0;
}

extern "C" int net_iface_clear_addr(const char *name, uint16_t family) {
  net_iface *ifp = net_if_by_name(name);
  if (!ifp) return -1;
  if (family == 2) {
    net_lock(NET_LOCK_CORE, -1);
    ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NET_IF_DOWN;
    ifp->addr = ifp->mask = ifp->gateway = 0;
    ifp->bcast = ifp->bcast_all = ifp->net = 0;
    net_unlock(NET_LOCK_CORE);
  }
  if (family == 3) {
    net_lock(NET_LOCK_CORE, -1);
    ifp->ip6_state = NET_IF_DOWN;
    ip6_addr_clear(ifp, 0);
    ip6_addr_clear(ifp, 1);
    net_unlock(NET_LOCK_CORE);
  }
  return 0;
}
