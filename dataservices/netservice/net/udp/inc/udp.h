/* UDP of the stack over IPv4 and IPv6: the connection list, input with the
 * multicast fan-out and port-unreachable answers, output with checksums,
 * and the user requests of UDP sockets. Runs under net_lock 4. */
#ifndef NET_UDP_H
#define NET_UDP_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"
#include "net_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UDP_F_IPV4 0x01u
#define UDP_F_IPV6 0x02u
#define UDP_F_MARK 0x04u

/* Where a received datagram came from and went to. */
typedef struct udp_src {
  uint16_t family; /* 2 or 3 */
  uint16_t sport;  /* host order */
  uint16_t dport;
  uint32_t saddr; /* network order */
  uint32_t daddr;
  uint8_t saddr6[16];
  uint8_t daddr6[16];
  uint32_t scope;
  net_iface *iface;
} udp_src;

/* Gets a packet whose data starts at the UDP payload; 0 when it took it. */
typedef int (*udp_upcall_fn)(net_pkt *packet, void *data, const udp_src *source);

typedef struct udp_conn {
  struct udp_conn *next;
  uint16_t flags;
  uint16_t lport; /* host order, 0: any */
  uint16_t fport;
  uint32_t laddr; /* network order, 0: any */
  uint32_t faddr;
  uint8_t laddr6[16];
  uint8_t faddr6[16];
  udp_upcall_fn upcall;
  void *data;
} udp_conn;

typedef struct udp_mib {
  uint32_t udpInDatagrams, udpNoPorts, udpInErrors, udpOutDatagrams;
} udp_mib;

extern udp_mib udp_stats;
extern udp_conn *udp_conns;
/* Replaces the socket upcall for every socket opened after it (null: the
 * default). */
extern udp_upcall_fn udp_socket_upcall_override;

udp_conn *udp_open(uint32_t foreign_addr, uint16_t foreign_port, uint16_t local_port, udp_upcall_fn upcall,
                   void *data);
udp_conn *udp6_open(const uint8_t *foreign_addr6, uint16_t foreign_port, uint16_t local_port, udp_upcall_fn upcall,
                    void *data);
void udp_close(udp_conn *conn);
udp_conn *udp_find_by_socket(const sock_record *so);
uint16_t udp_port_alloc(void);
net_pkt *udp_alloc(uint32_t length, uint32_t headroom, int wait);
net_pkt *udp6_alloc(uint32_t length, uint32_t headroom, int wait);
uint32_t udp_max_payload(void);
uint32_t udp6_max_payload(void);
/* The packet's foreign host holds the destination; the packet is always
 * consumed. 0 or a negative stack code. */
int udp_send(uint16_t foreign_port, uint16_t local_port, net_pkt *packet);
int udp_send_iface(uint16_t foreign_port, uint16_t local_port, net_pkt *packet, int iface_index);
int udp6_send(const uint8_t *destination, uint32_t scope_index, uint16_t foreign_port, uint16_t local_port,
              net_pkt *packet);
/* Through interface-table slot iface_index from source (null or ::: the
 * one chosen there); -1 when that interface is not up or has no IPv6
 * address. */
int udp6_send_iface(const uint8_t *destination, const uint8_t *source, uint16_t foreign_port, uint16_t local_port,
                    net_pkt *packet, int iface_index);
/* Input: the packet starts at the IP header and is always consumed. */
int udp_demux(net_pkt *packet);
int udp6_demux(net_pkt *packet, const uint8_t *ip6_header, uint32_t header_length);
int udp_usrreq(sock_record *so, mbuf *data, mbuf *address, mbuf *control);
int udp_sock_upcall(net_pkt *packet, void *socket, const udp_src *source);
/* An ICMP destination unreachable about a datagram we sent: the inner
 * header's addresses and ports. */
void udp_icmp_notify(uint32_t inner_src, uint16_t inner_sport, uint32_t inner_dst, uint16_t inner_dport);
void udp_init(void);
void udp_reset(void);

/* The DNS client's look at datagrams from port 53 (2: not its own). */
extern int (*udp_dns_hook)(net_pkt *packet, uint16_t destination_port);

#ifdef __cplusplus
}
#endif

#endif
