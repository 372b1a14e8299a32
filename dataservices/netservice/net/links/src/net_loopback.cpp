// The loopback interface "lo" (127.0.0.1/8): what it sends, the stack
// receives.
#include <string.h>

#include "ipv4.h"
#include "net_links.h"
#include "net_os.h"

namespace {

// The data-link driver's receive path would type the datagram by its
// version and queue it for "netmain"; until the RmNet driver exists the
// loopback queues it itself, which is where that path ends.
int loopback_output(net_pkt *p) {
  p->iface = net_if_by_name("lo");
  p->link_type = NET_LINK_IPV4;
  net_rx_enqueue(p);
  return 0;
}

}  // namespace

extern "C" int loopback_iface_prepare(int slot) {
  net_iface *ifp = net_ifaces[slot];
  strcpy(ifp->name, "lo");
  ifp->mib.ifType = NET_IF_RAWIP;
  ifp->flags |= 136u;
  ifp->mtu = 1500;
  ifp->hdr_len = 12;
  ifp->pkt_send = loopback_output;
  ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NET_IF_UP;
  ifp->mib.ifDescr = "loopback";
  ifp->mib.ifIndex = static_cast<uint32_t>(slot) + 1;
  return 1;
}
