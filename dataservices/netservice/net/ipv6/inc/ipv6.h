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
 * global or unique-local ones. */
#define IP6_IF_ADDRS 3u

/* Address entry flags. */
#define IP6_AF_DAD_DONE 0x01u
#define IP6_AF_DUPLICATE 0x02u
#define IP6_AF_IFID 0x08u   /* link-local made from the interface identifier */
#define IP6_AF_MANUAL 0x20u
#define IP6_AF_AUTO 0x40u   /* autoconfigured */

/* Kinds of ip6_addr_entry_add. */
#define IP6_KIND_LINK_LOCAL 0u
#define IP6_KIND_GLOBAL 1u
#define IP6_KIND_GLOBAL2 2u
#define IP6_KIND_MANUAL 3u
#define IP6_KIND_ROUTER 4u

#define IP6_LIFE_INFINITE 0xFFFFFFFFu

typedef struct {
  uint8_t addr[16];
  uint8_t prefix_len;
  uint8_t in_use;
  uint8_t flags;
  uint8_t dad_sent;  /* probes sent */
  uint8_t dad_ns_in; /* DAD solicitations received for it */
  uint32_t preferred_end, valid_end; /* stack clock; IP6_LIFE_INFINITE */
  uint32_t created, dad_time;
} ip6_if_addr;

/* Neighbour states, RFC 4861. */
#define ND6_NONE 0u
#define ND6_INCOMPLETE 1u
#define ND6_REACHABLE 2u
#define ND6_STALE 3u
#define ND6_DELAY 4u
#define ND6_PROBE 5u

#define ND6_ENTRIES 8u
#define ND6_PREFIXES 8u

/* Neighbour entry flags. */
#define ND6_F_LLADDR 0x01u
#define ND6_F_ROUTER 0x02u
#define ND6_F_ONLINK 0x08u
#define ND6_F_NEXT_HOP 0x10u /* router used as next hop */
#define ND6_F_MANAGED 0x20u
#define ND6_F_OTHER 0x40u
#define ND6_F_CONFIRMED 0x80u
#define ND6_F_DEFAULT 0x100u

typedef struct nd6_entry {
  struct nd6_entry *next, *prev;
  struct nd6_entry *router; /* an off-link destination's next hop */
  uint8_t addr[16];
  uint8_t recorded[16]; /* source of the last packet queued through it */
  net_iface *iface;
  uint32_t created, state_time, router_end;
  uint32_t flags;
  uint32_t mtu;
  uint8_t lladdr[6];
  uint8_t state;
  uint8_t probes;
  uint8_t preference;
  uint8_t pending; /* packets queued */
  uint8_t in_use;
  net_pkt *queue;
} nd6_entry;

/* Prefix entry flags: the Prefix Information flags byte, plus these. */
#define ND6_PF_ONLINK 0x08u
#define ND6_PF_NEED_FH 0x04u
/* Path entries held at once, and how long one lasts before the path is
 * tried at the interface MTU again (stack clock, 10 minutes). */
#define ND6_PATH_ENTRIES 4u
#define ND6_PATH_LIFETIME (600u * 19200u)

typedef struct nd6_prefix {
  struct nd6_prefix *next, *prev;
  uint8_t prefix[16];
  net_iface *iface;
  uint8_t flags;
  uint8_t length;
  uint8_t in_use;
  /* A path entry: one destination's MTU learnt from a Packet Too Big (a
   * /128 that routes nothing). Apart from flags, whose every bit an
   * advertisement or the network services may set. */
  uint8_t path;
  uint32_t mtu;
  uint32_t valid_end, preferred_end; /* IP6_LIFE_INFINITE */
} nd6_prefix;

/* The bits of the settings' solicit mode. */
#define ND6_SOLICIT_AT_START 0x1u /* solicit routers at start */
#define ND6_SOLICIT_PENDING 0x2u  /* a solicitation is pending */
#define ND6_SOLICIT_BOTH (ND6_SOLICIT_AT_START | ND6_SOLICIT_PENDING)

/* The global neighbour-discovery settings. */
typedef struct {
  uint8_t router_mode;
  uint8_t reachable_mode; /* 0 random, 1 fixed */
  uint8_t solicit_mode;   /* ND6_SOLICIT_AT_START | ND6_SOLICIT_PENDING */
  uint8_t router_policy;  /* 0 newest, 1 keep current, 2 highest preference */
  uint8_t pending_max;
  uint8_t dad_probes;
  uint8_t frag_header; /* 4: every packet gets a fragment header */
  uint32_t retrans_time, base_reachable, reachable, idle_life; /* stack clock */
} nd6_settings_t;

/* The ND side of an interface, by interface-table slot. */
typedef struct {
  uint8_t dad_probes;
  uint8_t tentative;
  uint8_t send_rs;
  uint8_t rs_count;
  uint8_t managed, other;
  uint8_t accept_kinds; /* bit 0 global, bit 1 unique-local */
  uint8_t has_gateway;
  uint8_t gateway[16]; /* the router learnt from an advertisement */
  uint32_t rs_time;
  uint32_t reachable, reachable_stamp;
  nd6_entry *default_router;
  uint32_t in_msgs[5], out_msgs[5], out_errors;
} nd6_ifinfo;

extern nd6_settings_t nd6_settings;

typedef struct {
  uint32_t in_receives, in_hdr_errors, in_addr_errors, in_unknown_protos, in_discards, in_delivers;
  uint32_t out_requests, out_discards, out_no_routes, out_mcast;
  uint32_t reasm_reqds, reasm_oks, reasm_fails, frag_oks, frag_fails, frag_creates;
  uint32_t out_forwarded; /* router mode: packets for other nodes sent on */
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
/* Forwarding mode: IP6_FORWARDING_ROUTER (router mode forwards received
 * packets for other nodes, with Redirects) or IP6_FORWARDING_HOST (they are
 * dropped), the mode at start. */
#define IP6_FORWARDING_ROUTER 1u
#define IP6_FORWARDING_HOST 2u
extern uint8_t ip6_forwarding_mode;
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
/* The interface for a destination that is not link-local: its on-link
 * prefix's, else that of an interface with a default router. */
net_iface *ip6_route_out(net_pkt *packet, const uint8_t dst[16]);
/* A source address for a destination over an interface (null: none). */
const uint8_t *ip6_src_select(const uint8_t dst[16], net_iface *iface);

/* An address entry of a kind (IP6_KIND_*): kinds 0 to 2 are tentative
 * until duplicate address detection is done. */
ip6_if_addr *ip6_addr_entry_add(net_iface *iface, uint32_t kind, const uint8_t addr[16]);
/* Whether the interface listens to a multicast group: all nodes, its
 * solicited-node groups, all routers in router mode, or a joined group. */
int ip6_iface_listens(const net_iface *iface, const uint8_t group[16]);

/* A group an interface joined (by sockets), with its reference count. */
typedef struct ip6_mcast_member {
  struct ip6_mcast_member *next; /* of the same interface */
  uint8_t group[16];
  net_iface *iface;
  uint32_t refs;
  uint8_t in_use;
} ip6_mcast_member;
/* Null for a group not starting with 0xff, no interface or no memory. */
ip6_mcast_member *ip6_mcast_join(const uint8_t group[16], net_iface *iface);
ip6_mcast_member *ip6_mcast_find(const uint8_t group[16], const net_iface *iface);
void ip6_mcast_leave(ip6_mcast_member *member);
nd6_ifinfo *nd6_ifinfo_of(const net_iface *iface);
/* The IPv6 start of every interface with the IPv6 flag, and of one. */
int ip6_init(void);
/* The stack's ipv6 module: its init hook (ip6_init's result) and its stop
 * hook, which starts the first IPv6 interface afresh (0). */
int ipv6_mod_init(void);
int ipv6_mod_reset(void);
void ip6_iface_start(net_iface *iface);
/* Brings an interface's IPv6 up and starts it again: its link-local
 * address from the MAC is checked and routers are solicited. */
void ip6_iface_enable(net_iface *iface);

/* Neighbour entries. */
int nd6_tables_alloc(void);
nd6_entry *nd6_entry_lookup(const uint8_t addr[16], const net_iface *iface);
nd6_entry *nd6_lookup(const uint8_t addr[16], const net_iface *iface);
nd6_entry *nd6_entry_create(net_iface *iface, const uint8_t addr[16]);
void nd6_entry_free(nd6_entry *entry);
/* An entry set by hand with a known link-layer address (null: INCOMPLETE). */
nd6_entry *nd6_entry_set(net_iface *iface, const uint8_t addr[16], const uint8_t lladdr[6], uint8_t state);
nd6_entry *nd6_entries_first(void);
nd6_entry *nd6_default_router(net_iface *iface, uint32_t policy);
void nd6_flush(net_iface *iface);
void nd6_flush_all(void);
uint32_t nd6_reachable_time(uint32_t ms);

/* Messages. Each returns icmp6_send's result, or -22 without a buffer. */
int nd6_send_neighbor_solicit(net_iface *iface, const uint8_t *src, const uint8_t target[16],
                              const uint8_t *dst, int unicast, int with_lladdr);
int nd6_send_neighbor_advert(net_iface *iface, const uint8_t dst[16], const uint8_t target[16], int solicited);
int nd6_send_router_solicit(net_iface *iface);
/* A Redirect to the sender of packet (from its IPv6 header) naming target
 * as the better first hop for destination. */
int nd6_send_redirect(const net_pkt *packet, const uint8_t target[16], const uint8_t destination[16],
                      net_iface *iface);
/* ICMPv6 types 133 to 137; the packet starts at its IPv6 header, the
 * message at offset. */
int nd6_input(net_pkt *packet, uint32_t offset);
void nd6_timer(void);
/* The periodic step (the stack's 0.1 s tick while ND has work). */
void ip6_slow_tick(void);
int nd6_busy(void);
extern int nd6_work;

/* The prefix list. */
nd6_prefix *nd6_prefix_lookup(const uint8_t prefix[16], uint32_t length, const net_iface *iface);
nd6_prefix *nd6_prefix_add(const uint8_t prefix[16], uint32_t length, net_iface *iface);
/* The stack clock's time a lifetime of seconds from now ends at, held to
 * the longest span the clock compares as ahead; IP6_LIFE_INFINITE for a
 * lifetime past what the clock can hold. */
uint32_t nd6_life_end(uint32_t now, uint32_t seconds);
void nd6_prefix_delete(nd6_prefix *entry);
uint32_t nd6_prefix_mtu(const uint8_t addr[16], const net_iface *iface);
int nd6_prefix_set_mtu(const uint8_t addr[16], uint32_t mtu, uint32_t flags, const net_iface *iface);
int nd6_onlink(const uint8_t addr[16], const net_iface *iface, nd6_prefix **out);
/* Lowers the path MTU of one destination (a Packet Too Big about a packet
 * we sent to it); 0, or -1 when no entry could be had. */
int nd6_path_mtu_lower(const uint8_t dst[16], uint32_t mtu, uint32_t flags, net_iface *iface);
/* The MTU learnt for a destination's path; 0 when none was. */
uint32_t nd6_path_mtu(const uint8_t dst[16], const net_iface *iface);
nd6_prefix *nd6_prefixes_first(void);
void nd6_prefix_flush(net_iface *iface);

/* Routing and source selection. */
int ip6_addr_scope(const uint8_t addr[16]);
int ip6_policy_label(const uint8_t addr[16]);
uint32_t ip6_prefix_match_len(const uint8_t a[16], uint32_t bits, const uint8_t b[16]);
net_iface *ip6_first_v6_iface(void);

/* Router mode's static routes. */
#define IP6_ROUTES 50u
typedef struct {
  net_iface *iface;
  uint8_t prefix[16];
  uint8_t length;
  uint8_t in_use;
  uint8_t gateway[16];
} ip6_route;
/* Router advertisements: one settings record an interface-table slot. */
#define IP6_RA_ADVERTISING 0x01u
#define IP6_RA_INITIAL 0x08u
#define IP6_RA_PENDING 0x10u /* an answer to a solicitation */
#define IP6_RA_HAS_PREFIXES 0x20u

typedef struct ip6_ra_prefix {
  struct ip6_ra_prefix *next;
  uint8_t prefix[16];
  net_iface *iface;
  uint8_t flags; /* on-link and autonomous: 0xC0 */
  uint8_t length;
  uint8_t in_use;
  uint32_t mtu;
  uint32_t valid_end, preferred_end; /* IP6_LIFE_INFINITE */
} ip6_ra_prefix;

typedef struct {
  uint32_t max_interval, min_interval; /* seconds */
  uint32_t next_time, last_time;
  uint32_t initial_sent;
  uint8_t flags_value; /* shifted left by 3 into the flags byte */
  uint8_t hop_limit;   /* kept, not sent */
  uint8_t sent_once;
  uint32_t mtu, reachable_ms, retrans_ms;
  uint16_t lifetime; /* seconds */
  net_iface *iface;
  uint32_t flags;
  ip6_ra_prefix *prefixes; /* newest first */
} ip6_ra_settings;

ip6_ra_settings *ip6_ra_settings_of(const net_iface *iface);
/* Lifetimes in stack-clock units from now; flags 0 means 0xC0. 0, or 1
 * without a settings record or memory. */
int ip6_ra_prefix_add(const uint8_t prefix[16], uint32_t length, net_iface *iface, uint32_t mtu, uint32_t valid,
                      uint32_t preferred, uint8_t flags);
int ip6_ra_prefix_del(const uint8_t prefix[16], uint32_t length, net_iface *iface);
int nd6_ra_send(net_iface *iface, ip6_ra_settings *settings);
void nd6_ra_timer(void);
/* The forwarding decision of router mode: 0 with the packet's interface
 * and next_hop set, or -33 (unless quiet, a Destination Unreachable goes to
 * the sender). */
int ip6_forward_route(net_pkt *packet, int quiet, uint8_t next_hop[16]);

/* Refused (-13) once the static-route table exists. */
int ip6_router_mode_set(int on);
int ip6_route_table_alloc(void);
ip6_route *ip6_route_find(const uint8_t dst[16]);
/* The table's entry at index, in use or not; null past the table. */
const ip6_route *ip6_route_at(uint32_t index);
ip6_route *ip6_route_add(const uint8_t prefix[16], uint32_t length, const uint8_t gateway[16], net_iface *iface);
int ip6_route_del(const uint8_t prefix[16], uint32_t length, net_iface *iface);
net_iface *ip6_iface_for(net_pkt *packet, const uint8_t dst[16]);
/* The interface a socket's options name (option 14, interface-table slot
 * + 1; 0 also names the first slot), or its number 0 to 6; null or -1
 * when the socket has no options or names no slot. */
struct sock_record;
net_iface *ip6_iface_by_index(const struct sock_record *so);
int ip6_iface_index(const struct sock_record *so);
/* Per interface-table slot whose link-local address has DAD done or is
 * deprecated, in slot order, a record of IP6_DUMP_RECORD bytes: the count
 * (1 + such global addresses, 32 bits), the link-local address and up to
 * two global ones. Clears IP6_DUMP_SIZE bytes first; 1 when it wrote any. */
#define IP6_DUMP_RECORD 52u
#define IP6_DUMP_SIZE 312u
int ip6_iface_addr_dump(uint8_t *buffer);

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
