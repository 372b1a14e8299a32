// What the DHCP server (dhcp_server.cpp) and the DNS relay (dns_relay.cpp)
// share: the tethered host's interface, and the server's part of a reset.
#ifndef NET_DHCPS_INTERNAL_H
#define NET_DHCPS_INTERNAL_H

#include "net_iface.h"

// The tethering interface, the first whose name begins with "ecm"; null
// when the stack has none.
net_iface *dhcps_host_side_iface();
void dhcps_server_reset();

#endif
