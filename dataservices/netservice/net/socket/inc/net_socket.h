/* The stack's sockets above the protocols: the socket core (records,
 * numbered requests to the protocol, the blocking send and receive loops,
 * the options) and the socket layer the socket API and the stack's own
 * clients call (one sock_* operation per BSD call, under net_lock 4). */
#ifndef NET_SOCKET_H
#define NET_SOCKET_H

#include <stdint.h>

#include "net_sock.h"
#include "tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Socket error numbers (the socket's error field, sock_errno). */
#define SOE_NOBUFS 1
#define SOE_CONNFAILED 2
#define SOE_ISCONN 3
#define SOE_OPNOTSUPP 4
#define SOE_CONNABORTED 5
#define SOE_WOULDBLOCK 6
#define SOE_NOENDPOINT 7
#define SOE_NOTCONN 9
#define SOE_ALREADY 10
#define SOE_INVAL 11
#define SOE_MSGSIZE 12
#define SOE_CANTSEND 13
#define SOE_DESTREQ 14
#define SOE_NOPROTOOPT 16
#define SOE_OOB 17
#define SOE_NOMEM 18
#define SOE_INPROGRESS 22
#define SOE_NOTSOCK 24
#define SOE_UNKNOWN 29
#define SOE_UNREACH 30

/* Message flags. */
#define SOF_OOB 0x01
#define SOF_PEEK 0x02
#define SOF_DONTROUTE 0x04
#define SOF_DONTWAIT 0x20
#define SOF_PKT 0x1000 /* the buffer is a net_pkt (callback sockets) */

/* State bits beside those of net_sock.h. */
#define SS_RCVATMARK 0x0040u
#define SS_NBIO 0x0100u
#define SS_ISCLOSING 0x0800u
#define SS_PEERCLOSED 0x1000u

/* Option bits beside those of net_sock.h. */
#define SO_KEEPALIVE 0x0008u
#define SO_DONTROUTE 0x0010u
#define SO_SACK 0x0200u
#define SO_WSCALE 0x0400u
#define SO_HDRINCL 0x2000u
#define SO_DEFAULT_OPTIONS 0x0500u

/* Protocol flags of the protocol table. */
#define PR_ATOMIC 0x01u
#define PR_ADDR 0x02u
#define PR_CONNREQUIRED 0x04u
#define PR_WANTRCVD 0x08u

#define SB_WAIT_BUFS 0x0800u

/* The level-1 IP options of a socket; bytes 0 and 1 are what IPv4 output
 * reads from a packet's options (type of service, time to live). */
typedef struct sock_ip_opts {
  uint8_t tos;
  uint8_t ttl;
  uint8_t iface; /* option 14: interface number */
  int8_t opt15;
} sock_ip_opts;

/* ---- the socket core */
sock_record *so_core_create(int family, int type, int protocol);
int so_core_bind(sock_record *so, mbuf *address);
int so_core_listen(sock_record *so, int backlog);
int so_core_connect(sock_record *so, mbuf *address);
int so_core_disconnect(sock_record *so);
int so_core_abort(sock_record *so);
int so_core_accept(sock_record *so, mbuf *address);
int so_core_shutdown(sock_record *so, int how);
int so_core_close(sock_record *so);
void so_core_free(sock_record *so);
void so_core_flush_rcv(sock_record *so);
int so_core_send(sock_record *so, mbuf *address, const uint8_t *data, int32_t *length_io, int flags);
int so_core_receive(sock_record *so, mbuf **address_out, uint8_t *data, int32_t *length_io, int flags);
int so_core_setopt(sock_record *so, int option, const void *value);
int so_core_getopt(sock_record *so, int option, void *value_out);
int so_core_stack_err(int stack_code);
int tcp_any_active(void);
void so_core_oob_notify(sock_record *so);
/* Calls the protocol's user request with the code stored in the socket. */
int so_core_request(sock_record *so, uint32_t request, mbuf *data, mbuf *address);
/* A name record holding the bytes of an address. */
mbuf *so_core_name(const void *address, uint32_t length);
/* A call's hold on a socket (lock 4 held): the last release frees a socket
 * freed meanwhile. */
static inline void so_core_use(sock_record *so) { so->so_users++; }
void so_core_unuse(sock_record *so);
/* Sockets freed while a call was inside them, not yet let go (lock 4). */
uint32_t so_core_deferred_count(void);
/* A module stopped, its threads ended: the holds they left on the sockets
 * it owned can no longer be let go, so those sockets freed meanwhile are
 * freed now (lock 4 held). */
void so_core_owner_gone(const void *owner);
/* The stack's reset: the sockets still held for a sleeper are forgotten,
 * not freed (a sleeper could wake into a freed socket); they lie in the
 * boot's heap and go with it. */
void so_core_deferred_forget(void);
/* Releases lock 4, waits on the socket's current event (cticks; 0: without
 * limit) and takes lock 4 again: 0 woken, 1 timed out. */
int net_sock_sleep(sock_record *so, uint32_t cticks);

/* The sockets' part of the stack's start (0, or the first failure) and of
 * its reset (before TCP's). */
int net_sockets_init(void);
void net_sockets_reset(void);

/* ---- the socket layer */
int sock_validate(const sock_record *so);
sock_record *sock_create(int family, int type, int protocol);
int sock_bind(sock_record *so, const void *addr, uint32_t addrlen);
int sock_listen(sock_record *so, int backlog);
sock_record *sock_accept(sock_record *so, void *addr, uint32_t addr_size);
int sock_connect(sock_record *so, const void *addr, uint32_t addrlen);
int sock_setsockopt(sock_record *so, int level, int name, const void *value, uint32_t len);
int sock_getsockopt(sock_record *so, int level, int name, void *value);
int32_t sock_recv(sock_record *so, void *buf, int32_t len, int flags, void *from, uint32_t *fromlenp);
int32_t sock_send(sock_record *so, const void *buf, int32_t len, int flags, const void *to, uint32_t tolen);
int32_t sock_send_stream(sock_record *so, const void *buf, int32_t len, int flags);
int32_t sock_send_v4(sock_record *so, const void *buf, int32_t len, int flags, const void *to, uint32_t tolen);
int32_t sock_send_v6(sock_record *so, const void *buf, int32_t len, int flags, const void *to, uint32_t tolen);
int sock_getpeername(sock_record *so, void *addr, uint32_t *lenp);
int sock_getsockname(sock_record *so, void *addr, uint32_t *lenp);
int sock_shutdown(sock_record *so, int how);
int sock_close(sock_record *so);
int sock_errno(const sock_record *so);

#ifdef __cplusplus
}
#endif

#endif
