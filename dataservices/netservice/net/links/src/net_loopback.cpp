// The loopback interface "lo" (127.0.0.1/8): what it sends, the stack
// receives.
#include <string.h>

#include "ipv4.h"
#include "net_links.h"
#include "net_os.h"

namespace {

int (*g_transmit)(net_pkt *);

// Through the RmNet driver the datagram is framed and typed by its version
// on its receive path, as the data links' are. A stack started alone has
// no driver: the loopback queues it for "netmain" itself, where that path
// ends.
int loopback_output(net_pkt *p) {
  p->iface = net_if_by_name("lo");
  if (g_transmit) return g_transmit(p);
  p->link_type = NET_LINK_IPV4;
  net_rx_enqueue(p);
  return 0;
}

}  // namespace

extern "C" void loopback_tx_set(int (*transmit)(net_pkt *)) { g_transmit = transmit; }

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
