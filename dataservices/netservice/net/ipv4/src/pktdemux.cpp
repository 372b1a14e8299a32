// The receive loop of "netmain": frames off rcvdq, counted, and handed to
// IPv4 or address resolution under lock 4.
#include <string.h>

#include "arp.h"
#include "err.h"
#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "raw.h"
#include "net_os.h"
#include "net_sock.h"

namespace {

// Wake-ups made while the frames are handed on are given once the queue is
// empty, and at least after this many frames, so a steady stream does not
// keep a socket's reader waiting.
constexpr uint32_t kWakeBatch = 16;

}  // namespace

extern "C" void pktdemux(void) {
  for (uint32_t i = 0; i < NET_IFACES; i++)
    if (net_ifaces[i] && net_ifaces[i]->poll) net_ifaces[i]->poll(static_cast<int>(i));
  for (uint32_t n = 1;; n++) {
    if (n % kWakeBatch == 0) sock_wake_flush();
    net_lock(NET_LOCK_RXQ, -1);
    bool empty = rcvdq.head == nullptr;
    if (empty && rcvdq.len != 0) ERR_FATAL(rcvdq.len, 0, 0);
    net_pkt *p = empty ? nullptr : static_cast<net_pkt *>(net_queue_get(&rcvdq));
    net_unlock(NET_LOCK_RXQ);
    if (!p) {
      sock_wake_flush();
      return;
    }
    net_iface *ifp = p->iface;
    if (!ifp) {
      net_pkt_free(p);
      continue;
    }
    bool raw = (ifp->flags & NET_IF_F_LOOP) != 0;
    // A frame still whole (the driver left its link header) carries its
    // broadcast test and its type in the header; ECM's input strips the
    // header and sets the type itself.
    bool whole = !raw && ifp->mib.ifType == NET_IF_ETHER && p->link_type == 0;
    if (whole && p->data_len >= 14 && net_iface_is_bcast(ifp, p->data))
      ifp->mib.ifInNUcastPkts++;
    else
      ifp->mib.ifInUcastPkts++;
    if (p->link_type == NET_LINK_IPV4 && ifp->mib.ifAdminStatus == NET_IF_DOWN) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "PKTDEMUX:Dropping Iface Down \n");
      ifp->mib.ifInDiscards++;
      net_pkt_free(p);
      continue;
    }
    if (!raw && p->link_type == 0) {
      if (ifp->mib.ifType != NET_IF_ETHER || p->data_len < 14) {
        ifp->mib.ifInDiscards++;
        net_pkt_free(p);
        continue;
      }
      p->link_type = static_cast<uint16_t>(p->data[12] | (p->data[13] << 8));
      p->data += 14;
      p->data_len -= 14;
      p->pkt_len -= 14;
    }
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "In pktdemux, %d", rcvdq.len);
    net_lock(NET_LOCK_CORE, -1);
    sock_wake_hold();
    switch (p->link_type) {
    case NET_LINK_IPV4: {
      // An every-protocol raw endpoint takes what its listed sources send
      // to its address before IPv4 sees it.
      uint32_t src = 0, dst = 0;
      if (p->data_len >= 20 && (p->data[0] >> 4) == 4) {
        memcpy(&src, p->data + 12, 4);
        memcpy(&dst, p->data + 16, 4);
      }
      if (dst && rawip_bypass_accept_v4(dst, src)) {
        p->fhost = src;
        if (raw_input(p) != 0) net_pkt_free(p);
      } else {
        ipv4_input(p);
      }
      break;
    }
    case NET_LINK_ARP:
      arp_input(p);
      break;
    case NET_LINK_IPV6:
      // The same for IPv6: the endpoint gets the packet from its IPv6
      // header on, the extension headers unparsed.
      if (p->data_len >= 40 && (p->data[0] >> 4) == 6 && rawip_bypass_accept_v6(p->data + 24, p->data + 8)) {
        if (raw6_input(p, 40, p->data[6]) != 0) net_pkt_free(p);
      } else {
        ip6_rcv(p);
      }
      break;
    default:
      ifp->mib.ifInUnknownProtos++;
      net_pkt_free(p);
      break;
    }
    net_unlock(NET_LOCK_CORE);
  }
}
