/* The stack's side of the TLS record transport: where TCP, UDP and the
 * socket state changes hand a TLS or DTLS socket's traffic to its
 * connection instead of to the socket buffer. All under lock 4. */
#ifndef SSL_TRANSPORT_H
#define SSL_TRANSPORT_H

#include <stdint.h>

#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sock_record;

/* Received stream data: a socket without a connection gets the chain
 * appended to its receive buffer; a TLS socket only the plain data. */
int ssl_tcp_input(struct sock_record *so, mbuf *chain, int flags);

/* One received datagram; deliver is UDP's own delivery of a datagram to
 * the socket (0 when it took the packet). client_id names the sender (a
 * DTLS server binds its cookie to it). */
typedef int (*ssl_dgram_deliver_fn)(net_pkt *p, void *socket, const void *src);
int ssl_udp_input(struct sock_record *so, net_pkt *p, const void *src, const uint8_t *client_id,
                  uint16_t client_id_length, ssl_dgram_deliver_fn deliver);
/* Its twin for a non-IP socket's downlink datagram (DTLS over non-IP
 * data); deliver is the non-IP layer's own queuing. Takes lock 4. */
int ssl_nonip_input(struct sock_record *so, net_pkt *p, ssl_dgram_deliver_fn deliver);

/* The connection was dropped, or the peer closed before the handshake
 * ended: a waiting handshake is woken with -20012. */
void ssl_socket_failed(struct sock_record *so);
void ssl_peer_closed(struct sock_record *so);
/* The socket goes: its connection forgets it (and a handshake ends). */
void ssl_socket_freed(struct sock_record *so);

#ifdef __cplusplus
}
#endif

#endif
