/* The IPv6 relay of the tethered host: the host on "ecm5" is not routed
 * through the module's own addresses; its packets are relayed to the data
 * link and the network's packets for it back, the host's addresses learnt
 * from its Neighbor Solicitations and the network's /64 from its Router
 * Advertisements. The access point manager turns it on and off with the
 * IPv6 data call. Runs under net_lock 4. */
#ifndef NET_IP6_RELAY_H
#define NET_IP6_RELAY_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IP6_RELAY_HOST_ADDRS 3u
#define IP6_RELAY_E_NO_ECM (-42)
#define IP6_RELAY_E_NO_BUFFER (-22)

typedef struct ip6_relay_state {
  uint8_t host_connected;
  uint8_t enabled;
  uint8_t host_mac[6];
  uint8_t host_ll[16];
  uint8_t prefix[16]; /* the first 8 bytes count */
  uint8_t composed[16];
  uint8_t host_addrs[IP6_RELAY_HOST_ADDRS][16];
  uint8_t next_slot;
} ip6_relay_state;

extern ip6_relay_state ip6_relay;

/* The host side's bring-up and bring-down on the ECM port's DTR
 * (parvo_dtr_changed). */
net_iface *ecm_iface_up(void);
void ecm_iface_down(void);
void ecm_clear_addrs(void);
/* Relaying on (the IPv6 data call is up) or off. */
void ip6_relay_enable(int enable);
/* The host's MAC as the ECM driver learnt it. */
void ip6_relay_set_host_mac(const uint8_t mac[6]);
int ip6_relay_from_host(net_pkt *packet);
int ip6_relay_to_host(net_pkt *packet);
int ip6_relay_eth_send(net_pkt *packet, int link_multicast);
int nd6_send_router_advert(net_iface *iface);
/* IPv6 input's look: 1 when the relay took the packet (its result in
 * *result), 0 when input goes on with it. */
int ip6_relay_divert(net_pkt *packet, int *result);
void ip6_relay_reset(void);

#ifdef __cplusplus
}
#endif

#endif
