// The interface list: six slots in creation order. The list and table
// change under lock 4; look-ups run without it and rely on interfaces not
// being deleted while in use.
#include <string.h>

#include "arp.h"
#include "ipv4.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_socket.h"
#include "tcp.h"

net_iface *net_ifaces[NET_IFACES];
net_queue net_iface_list;
uint32_t ifNumber;

namespace {

uint16_t g_types[4];

uint32_t first_free_slot() {
  uint32_t n = 0;
  while (n < NET_IFACES && net_ifaces[n]) n++;
  return n;
}

uint32_t slots_used() {
  uint32_t n = 0;
  for (net_iface *ifp : net_ifaces) n += ifp != nullptr;
  return n;
}

}  // namespace

extern "C" int net_iface_create(int (*init)(net_iface *, void *), const char *name, void *argument) {
  uint32_t slot = first_free_slot();
  if (slot >= NET_IFACES) return NET_ERR_FULL;
  net_iface *ifp = static_cast<net_iface *>(net_zalloc(sizeof(net_iface)));
  if (!ifp) return NET_ERR_NO_MEMORY;
  {
    net_lock_guard guard(NET_LOCK_CORE);
    net_queue_put(&net_iface_list, ifp);
    ifp->mibp = &ifp->mib;
    net_ifaces[slot] = ifp;
    ifp->flags |= NET_IF_F_DYNAMIC;
    if (name) strncpy(ifp->name, name, sizeof ifp->name - 1);
  }
  int rc = init ? init(ifp, argument) : 0;
  if (rc == 0 && (ifp->hdr_len > net_max_link_hdr || ifp->mtu > net_max_mtu)) rc = NET_ERR_REFUSED;
  for (uint32_t i = 0; rc == 0 && i < 4; i++)
    if (g_types[i] && ifp->reg_type) rc = ifp->reg_type(g_types[i], ifp);
  net_lock_guard guard(NET_LOCK_CORE);
  if (rc != 0) {
    net_queue_del(&net_iface_list, ifp);
    net_ifaces[slot] = nullptr;
    net_free(ifp);
    return rc;
  }
  ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NET_IF_DOWN;
  ifNumber = slots_used();
  return 0;
}

extern "C" int net_iface_delete(net_iface *ifp) {
  if (!(ifp->flags & NET_IF_F_DYNAMIC) || ifp->mib.ifAdminStatus != NET_IF_DOWN ||
      ifp->mib.ifOperStatus != NET_IF_DOWN)
    return NET_ERR_NOT_ALLOWED;
  if (ifp->set_state) {
    int rc = ifp->set_state(ifp, 4);
    if (rc != 0) return rc;
  }
  net_lock_guard guard(NET_LOCK_CORE);
  if (!net_queue_del(&net_iface_list, ifp)) return NET_ERR_PARAM;
  int slot = net_if_index(ifp);
  if (slot >= 0) {
    for (uint32_t i = static_cast<uint32_t>(slot); i + 1 < NET_IFACES; i++) net_ifaces[i] = net_ifaces[i + 1];
    net_ifaces[NET_IFACES - 1] = nullptr;
  }
  ifNumber = static_cast<uint32_t>(net_iface_list.len);
  net_free(ifp);
  return 0;
}

extern "C" int net_iface_set_state(net_iface *ifp, int state) {
  net_lock_guard guard(NET_LOCK_CORE);
  if (!(ifp->flags & NET_IF_F_DYNAMIC)) return NET_ERR_NOT_ALLOWED;
  if (state == NET_IF_DOWN) {
    net_iface_abort_sockets(ifp);
    ip_route_del(0, 0, net_if_index(ifp));
    arp_flush(0, ifp);
  }
  ifp->mib.ifAdminStatus = state == NET_IF_UP ? NET_IF_UP : NET_IF_DOWN;
  ifp->mib.ifLastChange = 0;
  if (ifp->set_state) {
    int rc = ifp->set_state(ifp, state);
    if (rc != 0) return rc;
    ifp->mib.ifOperStatus = ifp->mib.ifAdminStatus;
  }
  return 0;
}

extern "C" void net_iface_abort_sockets(net_iface *ifp) {
  // Only TCP's control blocks are bound to an interface (the other
  // protocols' records are not net_pcb). An abort may free the socket it
  // drops, one nobody holds, so the walk starts over after each; a dropped
  // connection leaves its socket without a pcb, so none is taken twice.
  for (bool again = true; again;) {
    again = false;
    for (sock_record *so = net_sock_list; so; so = so->next) {
      net_pcb *pcb = so->so_pcb;
      if (!pcb || !pcb->ppcb || pcb->iface != ifp || !so->so_proto || so->so_proto->pr_usrreq != tcp_usrreq)
        continue;
      so_core_abort(so);
      again = true;
      break;
    }
  }
}

extern "C" net_iface *net_iface_by_num(int n) {
  int i = 0;
  for (net_iface *ifp = static_cast<net_iface *>(net_iface_list.head); ifp; ifp = ifp->qlink, i++)
    if (i == n) return ifp;
  return nullptr;
}

extern "C" net_iface *net_if_by_name(const char *name) {
  if (!name) return nullptr;
  for (net_iface *ifp = static_cast<net_iface *>(net_iface_list.head); ifp; ifp = ifp->qlink)
    if (strncmp(ifp->name, name, sizeof ifp->name) == 0) return ifp;
  return nullptr;
}

extern "C" net_iface *net_iface_by_text(const char *text) {
  if (!text) return nullptr;
  if (text[0] >= '0' && text[0] <= '9' && text[1] == 0) {
    int d = text[0] - '0';
    return d >= 1 && static_cast<uint32_t>(d - 1) < ifNumber ? net_iface_by_num(d - 1) : nullptr;
  }
  return net_if_by_name(text);
}

extern "C" int net_iface_register_type(uint16_t type) {
  uint32_t free_slot = 4;
  for (uint32_t i = 0; i < 4; i++) {
    if (g_types[i] == type) {
      free_slot = i;
      break;
    }
    if (!g_types[i] && free_slot == 4) free_slot = i;
  }
  if (free_slot == 4) return NET_ERR_FULL;
  g_types[free_slot] = type;
  for (uint32_t i = 0; i < NET_IFACES; i++) {
    net_iface *ifp = net_ifaces[i];
    if (ifp && ifp->reg_type) {
      int rc = ifp->reg_type(type, ifp);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

extern "C" int net_iface_is_bcast(const net_iface *ifp, const uint8_t *link) {
  if (ifp->mib.ifType == NET_IF_PPP || ifp->mib.ifType == NET_IF_PPP2 || ifp->mib.ifType == NET_IF_RAWIP) return 0;
  for (int i = 0; i < 6; i++)
    if (link[i] != 0xFF) return 0;
  return 1;
}

extern "C" int net_if_index(const net_iface *ifp) {
  for (uint32_t i = 0; i < NET_IFACES; i++)
    if (ifp && net_ifaces[i] == ifp) return static_cast<int>(i);
  return -1;
}

extern "C" void net_iface_reset(void) {
  while (net_iface *ifp = static_cast<net_iface *>(net_queue_get(&net_iface_list))) net_free(ifp);
  memset(net_ifaces, 0, sizeof net_ifaces);
  memset(&net_iface_list, 0, sizeof net_iface_list);
  memset(g_types, 0, sizeof g_types);
  ifNumber = 0;
}
