/* Non-IP data sockets: datagrams over a non-IP data call instead of IP.
 * The socket is family 2, type 4 (protocol 254); level-other-than-1
 * option 0x10000 binds it to a data-service handle (4 bytes), 0x20000 sets
 * the exception-data type every send carries (1 byte). Sent datagrams go
 * to the data-call layer (net_dss.h); the handle's downlink data is queued to the
 * socket, one record a datagram. */
#ifndef NONIP_H
#define NONIP_H

#include <stdint.h>

#include "net_pkt.h"
#include "net_sock.h"
#include "net_dss.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The socket-option requests of the protocol (the socket core's codes). */
#define NONIP_REQ_SET_DSSHNDL 22u
#define NONIP_REQ_SET_EXCEPTION_TYPE 23u

/* The protocol's error numbers beyond the socket core's. */
#define NONIP_EDSS 23       /* the data-call layer refused */
#define NONIP_EHNDLINUSE 28 /* another socket has the handle */

#define NONIP_RCV_LIMIT 32768u

typedef int (*nonip_rcv_fn)(net_pkt *packet, sock_record *so);

typedef struct nonip_endpoint {
  struct nonip_endpoint *next;
  uint8_t exception_type;
  net_dss_hndl dss_hndl;
  nonip_rcv_fn rcv;
  sock_record *so;
} nonip_endpoint;

int nonip_usrreq(sock_record *so, mbuf *data, mbuf *name, mbuf *control);
nonip_endpoint *nonip_open(net_dss_hndl handle, nonip_rcv_fn rcv, sock_record *so);
void nonip_close(nonip_endpoint *ep);
int nonip_set_dsshndl(sock_record *so, mbuf *name);
int nonip_set_exception_type(sock_record *so, mbuf *name);
int nonip_socksend(sock_record *so, mbuf *data, mbuf *name);
/* The downlink callback registered for each bound handle. */
void _intr_nonip_data_rcv(net_dss_hndl handle, void *user_data, int32_t event, dss_evt_payload *payload);
/* Queues one received datagram: 0 queued (the packet is the socket's), 1
 * refused (the packet stays the caller's). */
int nonip_soinput(net_pkt *packet, sock_record *so);
/* The largest datagram: the largest packet buffer of the pools, at most
 * 65535. */
uint32_t nonip_max_size(void);

#ifdef __cplusplus
}
#endif

#endif
