// Protocol control blocks: the addresses and ports of a socket on its
// protocol's list, and the bind, connect and wildcard look-up the
// protocols share.
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
#include "net_socket.h"
#include "tcp.h"

namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr uint32_t kPortLow = 1024, kPortHigh = 4999;

struct dlink {
  dlink *next;
  dlink *prev;
};

uint16_t random_port() { return net_swap16(static_cast<uint16_t>(net_random_range(kPortLow, kPortHigh))); }

// A local address must be one of the module's own: any address with a route
// would let a socket send with a source the module does not own.
bool address_is_ours(uint32_t address) {
  for (net_iface *ifp : net_ifaces)
    if (ifp && ifp->addr == address) return true;
  return false;
}

// A few random draws, then a walk on from the last draw: with a generator
// that repeats itself (or a nearly full range) the draws alone never end.
uint16_t free_port(net_pcb *head, uint32_t laddr) {
  constexpr int kDraws = 8;
  uint16_t port = 0;
  // Any block on the port counts, a connected one (in TIME-WAIT, say) too:
  // a port it holds would make the next connect to its peer collide.
  for (int i = 0; i < kDraws; i++) {
    port = random_port();
    if (!net_pcb_lookup(head, 0, 0, laddr, port, 1)) return port;
  }
  uint32_t start = net_swap16(port);
  for (uint32_t i = 1; i <= kPortHigh - kPortLow; i++) {
    uint32_t p = kPortLow + (start - kPortLow + i) % (kPortHigh - kPortLow + 1);
    port = net_swap16(static_cast<uint16_t>(p));
    if (!net_pcb_lookup(head, 0, 0, laddr, port, 1)) return port;
  }
  return 0;
}

}  // namespace

extern "C" void net_dlist_insert(void *element, void *after) {
  auto *e = static_cast<dlink *>(element), *a = static_cast<dlink *>(after);
  e->next = a->next;
  e->prev = a;
  a->next->prev = e;
  a->next = e;
}

extern "C" void net_dlist_remove(void *element) {
  auto *e = static_cast<dlink *>(element);
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
}

extern "C" int net_pcb_alloc(sock_record *so, net_pcb *head) {
  auto *pcb = static_cast<net_pcb *>(net_zalloc(sizeof(net_pcb)));
  if (!pcb) return NET_ENOBUFS;
  pcb->head = head;
  pcb->so = so;
  pcb->mtu = 512;
  net_dlist_insert(pcb, head);
  so->so_pcb = pcb;
  return 0;
}

extern "C" void net_pcb_detach(net_pcb *pcb) {
  sock_record *so = pcb->so;
  if (so) {
    so->so_pcb = nullptr;
    // A socket a user still holds is freed by its close; one nobody took
    // from the listen queue goes with its connection.
    if (so->so_state & SS_NOFDREF) sock_free(so);
  }
  net_dlist_remove(pcb);
  net_free(pcb);
}

extern "C" net_pcb *net_pcb_lookup(net_pcb *head, uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport,
                                   int wildcard_ok) {
  net_pcb *best = nullptr;
  int best_wild = 3;
  for (net_pcb *p = head->next; p != head; p = p->next) {
    if (p->lport != lport) continue;
    if (p->so && p->so->so_family != 2) continue;
    int wild = 0;
    if (p->faddr) {
      if (!faddr) wild++;
      else if (p->faddr != faddr || p->fport != fport) continue;
    } else if (faddr) {
      wild++;
    }
    if (p->laddr) {
      if (!laddr) wild++;
      else if (p->laddr != laddr) continue;
    } else if (laddr) {
      wild++;
    }
    if (wild && !wildcard_ok) continue;
    if (wild < best_wild) {
      best = p;
      best_wild = wild;
      if (wild == 0) break;
    }
  }
  if (best && head->next != best) {
    net_dlist_remove(best);
    net_dlist_insert(best, head);
  }
  return best;
}

extern "C" int net_pcb_bind(net_pcb *pcb, const net_sockaddr_in *address) {
  if (pcb->lport || pcb->faddr) return NET_EINVAL;
  uint32_t laddr = address ? address->sin_addr : 0;
  uint16_t lport = address ? address->sin_port : 0;
  if (laddr && !address_is_ours(laddr)) return NET_EADDRNOTAVAIL;
  if (lport) {
    sock_record *so = pcb->so;
    bool reuse = so && ((so->so_options & SO_REUSEADDR) ||
                        ((so->so_options & SO_ACCEPTCONN) && so->so_proto && (so->so_proto->pr_flags & PR_CONNREQUIRED)));
    if (net_pcb_lookup(pcb->head, 0, 0, laddr, lport, reuse ? 0 : 1)) return NET_EADDRINUSE;
  } else {
    lport = free_port(pcb->head, laddr);
    if (!lport) return NET_EADDRINUSE;
  }
  pcb->laddr = laddr;
  pcb->lport = lport;
  return 0;
}

extern "C" int net_pcb_connect(net_pcb *pcb, const void *address, uint32_t length) {
  if (length < sizeof(net_sockaddr_in)) return NET_EINVAL;
  net_sockaddr_in sin;
  memcpy(&sin, address, sizeof sin);
  if (sin.sin_family != 2) return NET_EAFNOSUPPORT;
  if (sin.sin_port == 0) return NET_EADDRNOTAVAIL;
  if (sin.sin_addr == 0) {
    if (!pcb->iface || !pcb->iface->addr) return NET_EADDRNOTAVAIL;
    sin.sin_addr = pcb->iface->addr;
  }
  if (sin.sin_addr == kBroadcast) return NET_EADDRNOTAVAIL;
  uint32_t laddr = pcb->laddr;
  if (!laddr) {
    uint32_t hop = 0;
    net_iface *ifp = ip_route_for(sin.sin_addr, &hop);
    if (!ifp || !ifp->addr) return NET_EADDRNOTAVAIL;
    laddr = ifp->addr;
    pcb->iface = ifp;
    if (ifp->mtu > ifp->hdr_len) pcb->mtu = ifp->mtu - ifp->hdr_len;
  }
  if (net_pcb_lookup(pcb->head, sin.sin_addr, sin.sin_port, laddr, pcb->lport, 0)) return NET_EADDRINUSE;
  if (!pcb->laddr) {
    if (!pcb->lport) {
      int rc = net_pcb_bind(pcb, nullptr);
      if (rc) return rc;
    }
    pcb->laddr = laddr;
  }
  pcb->faddr = sin.sin_addr;
  pcb->fport = sin.sin_port;
  return 0;
}

extern "C" void net_pcb_disconnect(net_pcb *pcb) {
  pcb->faddr = 0;
  pcb->fport = 0;
  if (pcb->so && (pcb->so->so_state & SS_NOFDREF)) net_pcb_detach(pcb);
}

extern "C" void net_pcb_sockname(const net_pcb *pcb, net_sockaddr_in *address) {
  memset(address, 0, sizeof *address);
  address->sin_family = 2;
  address->sin_port = pcb->lport;
  address->sin_addr = pcb->laddr;
}

extern "C" void net_pcb_peername(const net_pcb *pcb, net_sockaddr_in *address) {
  memset(address, 0, sizeof *address);
  address->sin_family = 2;
  address->sin_port = pcb->fport;
  address->sin_addr = pcb->faddr;
}

namespace {

constexpr uint8_t kAny6[16] = {};

bool is_any6(const uint8_t *a) { return memcmp(a, kAny6, 16) == 0; }

// No interface carries IPv6 before the IPv6 layer brings one up.
bool any_ipv6_iface() {
  for (net_iface *ifp : net_ifaces)
    if (ifp && ifp->ip6_state) return true;
  return false;
}

bool link_local6(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

// The interface a socket address's scope names (slot + 1), if any.
net_iface *scope_iface(uint32_t scope) { return scope >= 1 && scope <= NET_IFACES ? net_ifaces[scope - 1] : nullptr; }

uint16_t free_port6(net_pcb *head, const uint8_t *laddr) {
  uint16_t port = 0;
  for (int i = 0; i < 8; i++) {
    port = random_port();
    if (!net_pcb6_lookup(head, kAny6, 0, laddr, port, 1)) return port;
  }
  uint32_t start = net_swap16(port);
  for (uint32_t i = 1; i <= kPortHigh - kPortLow; i++) {
    uint32_t p = kPortLow + (start - kPortLow + i) % (kPortHigh - kPortLow + 1);
    port = net_swap16(static_cast<uint16_t>(p));
    if (!net_pcb6_lookup(head, kAny6, 0, laddr, port, 1)) return port;
  }
  return 0;
}

}  // namespace

extern "C" net_pcb *net_pcb6_lookup(net_pcb *head, const uint8_t faddr[16], uint16_t fport, const uint8_t laddr[16],
                                    uint16_t lport, int wildcard_ok) {
  net_pcb *best = nullptr;
  int best_wild = 3;
  bool want_f = !is_any6(faddr), want_l = !is_any6(laddr);
  for (net_pcb *p = head->next; p != head; p = p->next) {
    if (p->lport != lport) continue;
    if (p->so && p->so->so_family != 3) continue;
    int wild = 0;
    if (!is_any6(p->faddr6)) {
      if (!want_f) wild++;
      else if (memcmp(p->faddr6, faddr, 16) != 0 || p->fport != fport) continue;
    } else if (want_f) {
      wild++;
    }
    if (!is_any6(p->laddr6)) {
      if (!want_l) wild++;
      else if (memcmp(p->laddr6, laddr, 16) != 0) continue;
    } else if (want_l) {
      wild++;
    }
    if (wild && !wildcard_ok) continue;
    if (wild < best_wild) {
      best = p;
      best_wild = wild;
      if (wild == 0) break;
    }
  }
  if (best && head->next != best) {
    net_dlist_remove(best);
    net_dlist_insert(best, head);
  }
  return best;
}

extern "C" int net_pcb6_bind(net_pcb *pcb, const net_sockaddr_in6 *address) {
  if (pcb->lport || !is_any6(pcb->faddr6)) return NET_EINVAL;
  uint8_t laddr[16] = {};
  uint16_t lport = 0;
  net_iface *owner = nullptr;
  if (address) {
    memcpy(laddr, address->sin6_addr, 16);
    lport = address->sin6_port;
  }
  // A given address must be one of ours (a link-local one on the interface
  // its scope names): another would let a socket send with a source the
  // stack does not own.
  if (!is_any6(laddr) && !ip6_addr_lookup(laddr, scope_iface(address->sin6_scope_id), &owner))
    return NET_EADDRNOTAVAIL;
  if (lport) {
    sock_record *so = pcb->so;
    bool reuse = so && ((so->so_options & SO_REUSEADDR) ||
                        ((so->so_options & SO_ACCEPTCONN) && so->so_proto && (so->so_proto->pr_flags & PR_CONNREQUIRED)));
    if (net_pcb6_lookup(pcb->head, kAny6, 0, laddr, lport, reuse ? 0 : 1)) return NET_EADDRINUSE;
  } else {
    lport = free_port6(pcb->head, laddr);
    if (!lport) return NET_EADDRINUSE;
  }
  memcpy(pcb->laddr6, laddr, 16);
  pcb->lport = lport;
  if (owner && link_local6(laddr)) pcb->iface = owner;
  return 0;
}

extern "C" int net_pcb6_connect(net_pcb *pcb, const void *address, uint32_t length) {
  if (length < sizeof(net_sockaddr_in6)) return NET_EINVAL;
  net_sockaddr_in6 sin6;
  memcpy(&sin6, address, sizeof sin6);
  if (sin6.sin6_family != 3) return NET_EAFNOSUPPORT;
  if (sin6.sin6_port == 0 || is_any6(sin6.sin6_addr) || sin6.sin6_addr[0] == 0xFF) return NET_EADDRNOTAVAIL;
  if (!any_ipv6_iface()) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "*** ip6_pcbconnect, no IPv6 IF.\n");
    return NET_EADDRNOTAVAIL;
  }
  // The interface: a link-local peer's is the one its scope names (or the
  // one the bound link-local address lives on), any other the route's.
  net_iface *ifp = nullptr;
  if (link_local6(sin6.sin6_addr)) {
    ifp = scope_iface(sin6.sin6_scope_id);
    if (!ifp) ifp = pcb->iface;
  } else {
    ifp = ip6_route_out(nullptr, sin6.sin6_addr);
  }
  if (!ifp) return NET_EADDRNOTAVAIL;
  uint8_t laddr[16];
  if (is_any6(pcb->laddr6)) {
    const uint8_t *src = ip6_src_select(sin6.sin6_addr, ifp);
    if (!src) return NET_EADDRNOTAVAIL;
    memcpy(laddr, src, 16);
  } else {
    memcpy(laddr, pcb->laddr6, 16);
  }
  if (net_pcb6_lookup(pcb->head, sin6.sin6_addr, sin6.sin6_port, laddr, pcb->lport, 0)) return NET_EADDRINUSE;
  memcpy(pcb->laddr6, laddr, 16);
  memcpy(pcb->faddr6, sin6.sin6_addr, 16);
  pcb->fport = sin6.sin6_port;
  pcb->iface = ifp;
  if (ifp->mtu > ifp->hdr_len) pcb->mtu = ifp->mtu - ifp->hdr_len;
  return 0;
}

extern "C" void net_pcb6_disconnect(net_pcb *pcb) {
  memset(pcb->faddr6, 0, 16);
  pcb->fport = 0;
  if (pcb->so && (pcb->so->so_state & SS_NOFDREF)) net_pcb_detach(pcb);
}

extern "C" void net_pcb6_sockname(const net_pcb *pcb, net_sockaddr_in6 *address) {
  memset(address, 0, sizeof *address);
  address->sin6_family = 3;
  address->sin6_port = pcb->lport;
  memcpy(address->sin6_addr, pcb->laddr6, 16);
}

extern "C" void net_pcb6_peername(const net_pcb *pcb, net_sockaddr_in6 *address) {
  memset(address, 0, sizeof *address);
  address->sin6_family = 3;
  address->sin6_port = pcb->fport;
  memcpy(address->sin6_addr, pcb->faddr6, 16);
}
