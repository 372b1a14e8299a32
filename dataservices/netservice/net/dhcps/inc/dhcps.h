/* The tethered host's router services on "ecm5": a DHCP server that leases
 * addresses of the pool the access point manager configures, and a DNS
 * relay that answers the host's queries from the names DHCP clients
 * announced or through the module's own DNS client. Both receive on the
 * stack's UDP with the marker DHCPS_MARKER. */
#ifndef NET_DHCPS_H
#define NET_DHCPS_H

#include <stdint.h>

#include "net_pkt.h"
#include "udp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The receive functions refuse a datagram given any other marker. */
#define DHCPS_MARKER (-473)
#define DHCPS_E_MARKER (-11)
#define DHCPS_E_NO_IFACE 2
#define DHCPS_E_NO_ENDPOINT (-22)

#define DHCPS_LEASES 10u
#define DHCPS_SERVER_PORT 67u
#define DHCPS_CLIENT_PORT 68u

/* An offered address is held this long for the client's REQUEST. */
#define DHCPS_OFFER_HOLD_S 60u
#define DHCPS_HOLD_FOREVER 0xFFFFFFFFu

typedef struct dhcps_lease {
  uint32_t addr; /* host order */
  uint8_t chaddr[16];
  uint32_t in_use;
  /* In use from since (net_uptime_s) for hold seconds: an offer's short
   * hold, then the lease time once acknowledged. */
  uint32_t since;
  uint32_t hold;
} dhcps_lease;

typedef struct dhcps_state {
  uint32_t pool_start; /* host order */
  uint32_t pool_end;
  uint32_t server;
  uint32_t mask;
  uint32_t bcast;
  uint32_t lease_seconds;
  int32_t next_offset; /* -1: no "ecm" interface, requests are ignored */
} dhcps_state;

extern dhcps_state dhcps;
extern dhcps_lease dhcps_leases[DHCPS_LEASES];

/* Addresses in network order; 0, or -1 when "ecm5" does not exist. Its
 * caller is the access point's host side (parvo_set_dhcp_address_range). */
int dhcp_server_config(uint32_t server, uint32_t mask, uint32_t pool_start, uint32_t pool_end,
                       uint32_t lease_seconds);
/* UDP receive function of port 67; data is the marker. */
int dhcp_server_input(net_pkt *packet, void *marker, const udp_src *source);
/* The stack's DHCP server module. */
int dhcps_mod_start(int arg);
int dhcps_mod_stop(void);

/* DNS relay. */
#define DNS_RELAY_HOSTS 5u
#define DNS_RELAY_PENDING 3u
#define DNS_RELAY_NAME 256u
#define DNS_RELAY_TTL 271u

typedef struct dns_relay_source {
  uint16_t family; /* 2 or 3 */
  uint16_t port;   /* network order */
  uint32_t v4;     /* network order */
  uint8_t v6[16];
  uint32_t scope; /* a link-local requester's interface (slot + 1) */
} dns_relay_source;

typedef struct dns_relay_request {
  struct dns_relay_request *qlink;
  char name[DNS_RELAY_NAME];
  uint16_t id; /* as received */
  uint16_t qtype;
  dns_relay_source *source;
} dns_relay_request;

typedef struct dns_relay_host {
  char name[DNS_RELAY_NAME];
  uint32_t v4; /* network order */
  uint8_t v6[16];
  uint16_t in_use;
} dns_relay_host;

/* The built-in name of the module as the host's gateway. */
extern const char dns_relay_gateway_name[];
extern dns_relay_host dns_relay_hosts[DNS_RELAY_HOSTS];

/* Opens port 53 over IPv4 and IPv6; 0 or -22. */
int dns_relay_start(void);
void dns_relay_stop(void);
/* The host side's IPv4 address the relay listens on (0: any). */
void dns_relay_bind_addr(uint32_t v4);
int dns_relay_input(net_pkt *packet, void *marker, const udp_src *source);
/* One pass of the "dns_proxy" task: answers every queued request. */
void _DnsServerProcessRequest(void);
int dns_relay_busy(void);
void dns_relay_add_host(const char *name, uint32_t length, uint32_t v4);
/* The DNS-present flags of the backhaul, set by the access point manager's
 * backhaul state machine when it added DNS servers of a family. */
void dns_relay_set_v4_dns_present(uint8_t present);
void dns_relay_set_v6_dns_present(uint8_t present);
uint8_t dns_relay_v4_dns_present(void);
uint8_t dns_relay_v6_dns_present(void);
/* Requests queued and names pending resolution (tests and the console). */
uint32_t dns_relay_queued(void);
uint32_t dns_relay_pending_names(void);

/* Forgets the server's and the relay's state (a fresh start of the stack). */
void dhcps_reset(void);

#ifdef __cplusplus
}
#endif

#endif
