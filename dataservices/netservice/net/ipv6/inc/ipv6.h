/* IPv6 of the IP stack: the interfaces' addresses, the neighbour entries
 * output needs, input with the extension headers, output with Ethernet
 * framing, and ICMPv6. Everything runs under net_lock 4. */
#ifndef IPV6_H
#define IPV6_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Address slots of an interface: 0 the link-local address, 1 and 2 the
 * global ones. */
#define IP6_IF_ADDRS 3u
#define IP6_ADDR_F_USED 0x01u

typedef struct {
  uint8_t addr[16];
  uint8_t prefix_len;
  uint8_t flags;
} ip6_if_addr;

/* Neighbour states, RFC 4861. */
#define ND6_NONE 0u
#define ND6_INCOMPLETE 1u
#define ND6_REACHABLE 2u
#define ND6_STALE 3u
#define ND6_DELAY 4u
#define ND6_PROBE 5u

#define ND6_ENTRIES 8u

typedef struct {
  uint8_t addr[16];
  uint8_t lladdr[6];
  uint8_t state;
  uint8_t in_use;
  net_iface *iface;
  uint32_t state_time;
} nd6_entry;

typedef struct {
  uint32_t in_receives, in_hdr_errors, in_addr_errors, in_unknown_protos, in_discards, in_delivers;
  uint32_t out_requests, out_discards, out_no_routes, out_mcast;
  uint32_t reasm_reqds, reasm_oks, reasm_fails, frag_oks, frag_fails, frag_creates;
} ip6_stats_t;

typedef struct {
  uint32_t in_msgs, in_errors, in_dest_unreachs, in_admin_prohibs, in_time_excds, in_parm_probs, in_pkt_too_bigs;
  uint32_t in_echos, in_echo_reps, in_nd;
  uint32_t out_msgs, out_errors, out_dest_unreachs, out_time_excds, out_parm_probs, out_echos, out_echo_reps;
} icmp6_stats_t;

extern ip6_stats_t ip6_stats;
extern icmp6_stats_t icmp6_stats;
/* Slots of the reassembly table and its time-out (stack clock units). */
#define IP6_REASM_SLOTS 4u
extern uint32_t ip6_reasm_timeout;
/* Interfaces are raised to this MTU before fragmenting. */
extern uint32_t ip6_mtu_floor;
/* The default hop limit of sent packets that carry none of their own. */
extern uint8_t ip6_default_hop_limit;
/* Errors are sent only while this is set ("/datatx/disable_icmp_redir"). */
extern int icmp6_errors_on;
/* Upper-layer notification of received errors (packet, type, code, word);
 * takes the packet. Empty by default: the packet is freed. */
extern void (*icmp6_error_hook)(net_pkt *packet, uint8_t type, uint8_t code, uint32_t word);
/* Settable option hook of the hop-by-hop and destination options: its
 * result replaces an unknown option's type (0 skips the option). */
extern uint8_t (*ip6_option_hook)(net_pkt *packet, uint8_t type);

/* Addresses. */
int ip6_addr_set(net_iface *iface, uint32_t slot, const uint8_t addr[16], uint8_t prefix_len);
void ip6_addr_clear(net_iface *iface, uint32_t slot);
const ip6_if_addr *ip6_iface_addr(const net_iface *iface, uint32_t slot);
/* Our address entry for an address (a link-local address only in the given
 * interface's slot 0, others in slots 1 and 2 of any interface); the
 * owning interface through owner. */
const ip6_if_addr *ip6_addr_lookup(const uint8_t addr[16], const net_iface *iface, net_iface **owner);
/* The interface whose on-link prefix covers the destination. */
net_iface *ip6_route_lookup(net_pkt *packet, const uint8_t dst[16]);
/* A source address for a destination over an interface (null: none). */
const uint8_t *ip6_src_select(const uint8_t dst[16], net_iface *iface);

/* Neighbour entries. */
nd6_entry *nd6_lookup(const uint8_t addr[16], const net_iface *iface);
nd6_entry *nd6_entry_set(net_iface *iface, const uint8_t addr[16], const uint8_t lladdr[6], uint8_t state);

/* Output. Flags: 0x01 version/class/flow, 0x02 payload length, 0x04 hop
 * limit, 0x08 route in router mode. The packet starts at its IPv6 header
 * with both addresses filled. */
int ip6_send(net_pkt *packet, uint32_t flags);
int ip6_link_send(net_pkt *packet, const uint8_t next_hop[16]);
int ip6_resolve_output(net_pkt *packet, const uint8_t next_hop[16]);

/* Input: the packet starts at its IPv6 header and is always consumed;
 * 0, 2 (not for a transport) or a negative code. */
int ip6_rcv(net_pkt *packet);
int ip6_opts_input(net_pkt *packet, const uint8_t *header, uint32_t header_length, int multicast, uint32_t offset,
                   uint32_t *flags_out);
/* Fragmentation of a packet over the interface MTU; the packet is consumed. */
int ip6_fragment(net_pkt *packet, const uint8_t next_hop[16]);
/* A fragment (the packet from its IPv6 header; unfrag the headers before
 * its fragment header, nh_at where the value naming that header sits, fh
 * the fragment header): the whole packet when complete, else null. */
net_pkt *ip6_reasm_input(net_pkt *packet, const uint8_t *unfrag, uint32_t unfrag_length, uint32_t nh_at,
                         const uint8_t fh[8]);
void ip6_reasm_drop(uint32_t identification);
/* Gives up slots older than the time-out; takes net_lock 4. */
void ip6_reasm_timer(void);
int ip6_reasm_any(void);
uint16_t ip6_pseudo_sum(const uint8_t *header, uint32_t length, uint8_t next_header);

/* ICMPv6. */
int icmp6_input(net_pkt *packet, const uint8_t *header, uint32_t header_length, uint32_t payload_length,
                uint32_t offset);
int icmp6_send(net_pkt *packet, const uint8_t src[16], const uint8_t dst[16], uint32_t flags);
int icmp6_error(net_pkt *packet, uint8_t type, uint8_t code, uint32_t parameter);
uint16_t icmp6_cksum(net_pkt *packet);

/* A fresh start of IPv6 (addresses, neighbours, counters). */
void ip6_reset(void);

#ifdef __cplusplus
}
#endif

#endif
