/* Raw IP endpoints and sockets: whole datagrams of one protocol (or all)
 * to and from a socket without a transport, the all-protocols endpoints
 * with their source filters, and the IPv4 multicast options of a socket.
 * Runs under net_lock 4. */
#ifndef NET_RAW_H
#define NET_RAW_H

#include <stdint.h>

#include "ipv4.h"
#include "net_pkt.h"
#include "net_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raw_filter4 {
  struct raw_filter4 *next;
  uint32_t addr;
} raw_filter4;

typedef struct raw_filter6 {
  struct raw_filter6 *next;
  uint8_t addr[16];
} raw_filter6;

typedef int (*raw_upcall_fn)(net_pkt *packet, void *user);

typedef struct raw_endpoint {
  struct raw_endpoint *next;
  uint32_t laddr; /* network order, 0: any */
  uint32_t faddr;
  uint8_t laddr6[16];
  uint8_t faddr6[16];
  raw_upcall_fn upcall;
  void *user; /* the socket */
  uint8_t protocol; /* 0 and 255: every protocol */
  raw_filter4 *filter4;
  raw_filter6 *filter6;
  uint32_t scope6; /* the connected IPv6 peer's scope id */
} raw_endpoint;

extern raw_endpoint *raw_endpoints;

raw_endpoint *raw_open(uint8_t protocol, uint32_t local_v4, uint32_t foreign_v4, raw_upcall_fn upcall, void *user);
raw_endpoint *raw6_open(uint8_t protocol, const uint8_t *local_v6, const uint8_t *foreign_v6, raw_upcall_fn upcall,
                        void *user);
void raw_close(raw_endpoint *endpoint);
/* 0 or the upcall's result; -10 when nobody took it (the caller frees). */
int raw_input(net_pkt *packet);
net_pkt *raw_alloc(uint32_t length, int header_included);
/* IPv6: the packet starts at its IPv6 header, the upper layer at offset
 * (kept in proto5 for the upcall); 0, or -10 when nobody took it (the
 * caller frees). */
int raw6_input(net_pkt *packet, uint32_t offset, uint8_t next_header);
net_pkt *raw6_alloc(uint32_t length, int header_included);
/* IPv6 output of a raw packet, under lock 4: raw6_send puts the IPv6
 * header (the source chosen for the destination, next header as given) in
 * front; a link-local destination without an interface on the packet
 * goes out interface-table slot interface_index - 1 (the first for 0).
 * raw6_send_hdr sends a packet that carries its own header. The packet is
 * consumed; 0 or a negative stack code (-34: no source). */
int raw6_send(const uint8_t *destination, uint32_t interface_index, net_pkt *packet, uint8_t next_header);
int raw6_send_hdr(net_pkt *packet);
uint32_t raw_max_payload(int header_included);
uint32_t raw6_max_payload(int header_included);

int rawip_usrreq(sock_record *so, mbuf *data, mbuf *address, mbuf *control);
int rawip_upcall_v4(net_pkt *packet, void *socket);
int rawip_upcall_v6(net_pkt *packet, void *socket);
int rawip_bypass_v4(uint32_t destination);
int rawip_bypass_accept_v4(uint32_t destination, uint32_t source);
int rawip_bypass_v6(const uint8_t *destination);
int rawip_bypass_accept_v6(const uint8_t *destination, const uint8_t *source);
int rawip_filter_add_v4(sock_record *so, uint32_t address);
int rawip_filter_add_v6(sock_record *so, const uint8_t *address);
raw_filter4 *rawip_filter_v4(const sock_record *so);
raw_filter6 *rawip_filter_v6(const sock_record *so);
/* Frees both filters of an all-protocols endpoint. */
void rawip_filters_free(sock_record *so);

/* The socket core's lists for option 17 (so_opts.cpp). A value is
 * {count, count addresses} (4 bytes each for IPv4, 16 for IPv6); the check
 * is 1 when every address is a valid unicast one of that family. A list
 * is built newest first; the free takes either family's list. */
int so_filter_check4(const void *list);
int so_filter_check6(const void *list);
int so_filter_add4(raw_filter4 **list_out, uint32_t address);
int so_filter_add6(raw_filter6 **list_out, const uint8_t *address);
void so_filter_free(void *list);
int rawip_is_all_proto(const sock_record *so);
int rawip_is_open_all_proto(const sock_record *so);
raw_endpoint *rawip_endpoint_of(const sock_record *so);
void raw_reset(void);

/* IPv4 multicast options of a socket; the first three fields are what
 * IPv4 output reads from a packet's first protocol word. */
#define IP_MCAST_MEMBERS 20u
typedef struct ip_mcast_opts {
  net_iface *iface;
  uint8_t ttl;
  uint8_t loop;
  uint8_t count;
  ip_mcast *members[IP_MCAST_MEMBERS];
} ip_mcast_opts;

/* The IPv6 multicast options of a family-3 socket, in the same field:
 * interface, hop limit, loop-back and memberships. */
typedef struct ip6_mcast_opts {
  net_iface *iface;
  uint8_t hops;
  uint8_t loop;
  uint8_t count;
  struct ip6_mcast_member *members[IP_MCAST_MEMBERS];
} ip6_mcast_opts;
int ip6_mcast_set(int option, sock_record *so, const void *value);
int ip6_mcast_get(int option, const sock_record *so, void *value_out);
void ip6_mcast_free(ip6_mcast_opts *options);
/* Marks a packet a socket sends to a group with the socket's options (its
 * record, else the defaults), which IPv6 output applies: hop limit,
 * interface when none is set, and a copy back to our own groups when
 * loop-back is on. Lock 4 held until the packet is sent. */
void ip6_mcast_attach(net_pkt *packet, const sock_record *so);

int ip_mcast_set(int option, sock_record *so, const void *value);
int ip_mcast_get(int option, const sock_record *so, void *value_out);
void ip_mcast_free(ip_mcast_opts *options);
net_iface *ip_mcast_iface(uint32_t address);
/* The socket joined the group on the interface. */
int ip_mcast_socket_member(const sock_record *so, uint32_t group, const net_iface *iface);

#ifdef __cplusplus
}
#endif

#endif
