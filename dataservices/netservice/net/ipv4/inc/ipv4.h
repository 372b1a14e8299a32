/* IPv4 of the stack: output, routing, fragmentation, the receive
 * demultiplexer of "netmain", input with reassembly, ICMP, and multicast
 * memberships. Addresses are network order in 32-bit words. */
#ifndef IPV4_H
#define IPV4_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t ipForwarding;
  uint32_t ipDefaultTTL;
  uint32_t ipInReceives;
  uint32_t ipInHdrErrors;
  uint32_t ipInAddrErrors;
  uint32_t ipForwDatagrams;
  uint32_t ipInUnknownProtos;
  uint32_t ipInDiscards;
  uint32_t ipInDelivers;
  uint32_t ipOutRequests;
  uint32_t ipOutDiscards;
  uint32_t ipOutNoRoutes;
  uint32_t ipReasmTimeout;
  uint32_t ipReasmReqds;
  uint32_t ipReasmOKs;
  uint32_t ipReasmFails;
  uint32_t ipFragOKs;
  uint32_t ipFragFails;
  uint32_t ipFragCreates;
  uint32_t ipRoutingDiscards;
} ip_mib;
extern ip_mib ip_stats;

typedef struct {
  uint32_t in_msgs, in_errors, in_unreach, in_time_exceeded, in_param, in_quench, in_redirect, in_echo,
      in_echo_reply, in_timestamp;
  uint32_t out_msgs, out_errors, out_unreach, out_time_exceeded, out_echo_reply, out_timestamp_reply;
  uint32_t out_echo; /* echo requests sent (last: the fields before keep their places) */
  uint32_t out_param; /* parameter problems sent */
} icmp_mib;
extern icmp_mib icmp_stats;

/* The IPv4 header as it lies in a packet. */
typedef struct __attribute__((packed)) {
  uint8_t ver_ihl;
  uint8_t tos;
  uint16_t total_len;
  uint16_t id;
  uint16_t frag; /* flags and offset, network order */
  uint8_t ttl;
  uint8_t proto;
  uint16_t cksum;
  uint32_t src;
  uint32_t dst;
} ip_hdr;

#define NET_IP_DF 0x4000u
#define NET_IP_MF 0x2000u
#define NET_IP_OFFMASK 0x1FFFu

#define IP_ROUTES 16u
#define IP_PROTO_OTHER 1u
#define IP_PROTO_LOCAL 2u
#define IP_PROTO_ICMP 4u

typedef struct {
  uint32_t ipRouteDest;
  int32_t ipRouteIfIndex;
  int32_t ipRouteMetric1;
  int32_t ipRouteMetric2;
  int32_t ipRouteMetric3;
  int32_t ipRouteMetric4;
  uint32_t ipRouteNextHop;
  uint32_t ipRouteType;
  uint32_t ipRouteProto;
  uint32_t ipRouteAge;
  uint32_t ipRouteMask;
  int32_t ipRouteMetric5;
  net_iface *iface;
} ip_route;
extern ip_route *ip_routes; /* IP_ROUTES entries, null before ipv4_init */

/* The received-packet queue between the link drivers and "netmain"
 * (lock 1). */
extern net_queue rcvdq;
/* Puts a received packet on rcvdq under lock 1 and wakes "netmain". */
void net_rx_enqueue(net_pkt *packet);

int ipv4_init(void);
int ipv4_output(uint8_t protocol, net_pkt *packet);
int ipv4_output_opts(const uint8_t *options, uint32_t options_len, uint8_t protocol, net_pkt *packet);
int ipv4_output_raw(net_pkt *packet);
int ipv4_route_send(net_pkt *packet);
net_iface *ip_route_lookup(net_pkt *packet, uint32_t *next_hop_out);
net_iface *ip_route_for(uint32_t destination, uint32_t *next_hop_out);
uint32_t ip_src_for(uint32_t destination);
ip_route *ip_route_find(uint32_t destination);
ip_route *ip_route_add(uint32_t destination, uint32_t mask, uint32_t next_hop, int interface_index,
                       uint32_t protocol);
int ip_route_del(uint32_t destination, uint32_t mask, int interface_index);
int ipv4_fragment(net_pkt *packet, uint32_t next_hop);
int ipv4_link_send(net_pkt *packet, uint32_t next_hop);
void ip_default_mask(int interface_index);
void pktdemux(void);
void ip_close_ifaces(void);
int net_cmp24(const void *a, const void *b);
/* The stack's per-interface set-up: the default mask of the address class. */
void ip_iface_setup(int interface_index);

/* Input. */
int ipv4_input(net_pkt *packet);
int ipv4_forward_check(net_pkt *packet);
int ipv4_demux(net_pkt *packet);
int icmp_input(net_pkt *packet);
int icmp_send_unreach(uint8_t code, uint32_t destination, uint32_t source, net_pkt *packet, int has_header,
                      net_iface *iface);
int icmp_send_time_exceeded(net_pkt *packet, uint8_t code);
/* Fragmentation needed (type 3 code 4) to the packet's source from the
 * given address, naming the MTU of the link the packet could not take:
 * the translator answers so for a link behind it, from the address the
 * sender reached. */
int icmp_send_frag_needed(net_pkt *packet, uint32_t from, uint32_t mtu);
void icmp_unreach_notify(net_pkt *packet, const uint8_t *icmp_header);
int ipv4_reasm_input(net_pkt *packet);
void ipv4_reasm_timer(void);
int ipv4_reasm_pending(void);   /* entries are held and the earliest expiry has passed */
int ipv4_reasm_any(void);       /* any entry is held */
uint32_t ipv4_reasm_bytes(void);
const char *net_ipv4_to_text(uint32_t address);
uint16_t tcp_cksum_v4(net_pkt *packet);

/* Multicast memberships. */
typedef struct ip_mcast {
  uint32_t group;
  net_iface *iface;
  uint32_t refs;
  struct ip_mcast *next;
} ip_mcast;
ip_mcast *ip_mcast_join(uint32_t group, net_iface *iface);
void ip_mcast_leave(ip_mcast *membership);
ip_mcast *ip_mcast_find(uint32_t group, net_iface *iface);

/* Forgets routes, statistics and reassembly (a fresh start of the stack). */
void ipv4_reset(void);

static inline uint32_t net_htonl(uint32_t v) { return __builtin_bswap32(v); }
static inline uint16_t net_htons(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

#ifdef __cplusplus
}
#endif

#endif
