/* The protocol side of the stack's sockets: the two socket buffers of a
 * socket, their wake-ups, the listen queues and the connection-state
 * changes the protocols call. All of it runs under net_lock 4, which the
 * callers hold. */
#ifndef NET_SOCK_H
#define NET_SOCK_H

#include <stdint.h>

#include "net_os.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_LOCK_SOCK 4u

/* Segment-descriptor types socket buffers hold. */
#define NET_MT_DATA 1u
#define NET_MT_HEADER 2u
#define NET_MT_SONAME 8u

#define SB_LOCKED 0x01u
#define SB_WAIT 0x04u
#define SB_SEL 0x08u
#define SB_LOCAL 0x0200u /* a connection to an address of the arrival interface */

#define SB_LIMIT_MAX 16384u
#define SB_ADDR_LEN 36u

typedef struct sockbuf {
  uint32_t sb_cc;    /* data plus address records */
  uint32_t sb_hiwat; /* the size reserved */
  uint32_t sb_lowat;
  uint32_t sb_mbcnt;
  uint32_t sb_mbmax; /* min(2 x sb_hiwat, 16384) */
  mbuf *sb_mb;       /* records, linked by m_act */
  uint16_t sb_flags;
  uint32_t sb_timeo; /* 0: forever */
} sockbuf;

#define SS_NOFDREF 0x0001u /* on the way to be accepted */
#define SS_ISCONNECTED 0x0002u
#define SS_ISCONNECTING 0x0004u
#define SS_ISDISCONNECTING 0x0008u
#define SS_CANTSENDMORE 0x0010u
#define SS_CANTRCVMORE 0x0020u
#define SS_RCVATMARK 0x0040u
#define SS_CB_DATA 0x0400u /* data went to the callback since select last looked */
#define SS_PEERCLOSED_SENT 0x1000u /* the callback was told the peer closed */
#define SS_CONNFAILED 0x2000u
#define SS_NOWAIT_DETACH 0x4000u

#define SO_REUSEADDR 0x0004u
#define SO_ACCEPTCONN 0x0002u
#define SO_KEEPALIVE 0x0008u
#define SO_LINGER 0x0080u
#define SO_OOBINLINE 0x0100u
#define SO_SACK 0x0200u      /* selective acknowledgements */
#define SO_WSCALE 0x0400u    /* window scaling */
#define SO_ALWAYSOPT 0x0800u /* options on every segment */
#define SO_KEEPCWND 0x4000u  /* the congestion window survives a retransmission time-out */

/* What a socket's callback is told (its third argument with no packet). */
#define SO_EVENT_PEER_CLOSED 15

struct net_protosw;
struct net_pcb;

/* The socket record: first the fields the protocols use, then the socket
 * core's own. */
typedef struct sock_record {
  struct sock_record *next; /* the global socket list */
  uint16_t so_type;
  uint16_t so_options;
  int16_t so_linger;
  uint16_t so_state;
  int32_t so_error;
  uint8_t so_family;
  uint32_t so_req; /* the user request the socket core passes to the protocol */
  struct net_pcb *so_pcb;
  const struct net_protosw *so_proto;
  struct sock_record *so_head;
  struct sock_record *so_q0; /* incomplete connections */
  struct sock_record *so_q;  /* complete connections */
  struct sock_record *so_qnext;
  uint8_t so_q0len;
  uint8_t so_qlen;
  uint8_t so_qlimit;
  sockbuf so_rcv;
  sockbuf so_snd;
  net_event *so_event;
  uint32_t so_oobmark; /* bytes of the receive buffer before the urgent mark */
  /* A stream socket that receives through a callback instead of its
   * receive buffer: (socket, packet, 0) hands it received data, the packet
   * the callback's when it answers 0 (non-zero: keep it buffered, stop);
   * (socket, null, error) tells of a dropped connection;
   * (socket, null, SO_EVENT_PEER_CLOSED) that the peer closed. */
  int (*so_callback)(struct sock_record *so, net_pkt *packet, int code);
  /* The socket core's part (net_socket.h): the level-1 IP options, the
   * multicast options, the socket's own wake-up event (so_event is the
   * current one, which select points elsewhere), the urgent mark and the
   * receive callbacks of stream and datagram sockets. */
  void *so_ip_opts;
  void *so_mc_opts;
  net_event *so_own_event;
  void *so_rcv_callback;
  void *so_dgram_callback;
  /* Calls of the socket layer inside the socket (some asleep on its
   * event): a free meanwhile is put off until the last of them leaves. */
  uint16_t so_users;
  uint8_t so_free_pending;
  /* A wake-up the stack task holds back until its drain lets lock 4 go. */
  uint8_t so_wake_held;
  /* The TLS or DTLS connection the socket carries (ssl_transport.h): its
   * received bytes go through the record transport. */
  void *so_ssl;
  /* The module whose descriptor names the socket (null: the firmware). */
  const void *so_owner;
} sock_record;

/* Frees what the socket core added to a socket (options, memberships, its
 * own event); sock_free calls it. */
void so_core_release(sock_record *so);
/* 1 when a call of the socket layer is still inside the socket: the free
 * is then left to the last one (the socket is already off the list). */
int so_core_defer_free(sock_record *so);

extern sock_record *net_sock_list;

int sockbuf_reserve(sockbuf *sb, uint32_t size);
int sock_reserve(sock_record *so, uint32_t send_size, uint32_t receive_size);
void sockbuf_release(sockbuf *sb);
void sockbuf_flush(sockbuf *sb);
void sockbuf_drop(sockbuf *sb, uint32_t length);
void sockbuf_append(sockbuf *sb, mbuf *chain);
void sockbuf_append_record(sockbuf *sb, mbuf *chain);
int sockbuf_append_addr(sockbuf *sb, const void *address, uint32_t address_len, mbuf *chain);
uint32_t sockbuf_space(const sockbuf *sb);
int sockbuf_wait(sock_record *so, sockbuf *sb, uint16_t flag);
void sockbuf_wakeup(sock_record *so, sockbuf *sb);
void sock_wake_select_all(void);
/* Sets the socket's event, if it has one; the stack task's own, made
 * between sock_wake_hold and sock_wake_flush, are held back until then. */
void sock_wake(sock_record *so);
/* Called by the task that drains the received packets, under lock 4, for
 * each packet it hands on: the wake-ups it makes are held. */
void sock_wake_hold(void);
/* Called by that task, holding no lock, once it has handed on what it had
 * queued (or a batch of it): the held wake-ups are given, and those woken
 * run only once lock 4 is free, so each finds the lock free and takes all
 * that arrived. */
void sock_wake_flush(void);
/* A new start of the stack: a task ended inside a drain holds nothing. */
void sock_wake_forget(void);

void sock_set_connecting(sock_record *so);
void sock_set_connected(sock_record *so);
void sock_set_disconnecting(sock_record *so);
void sock_set_disconnected(sock_record *so);
void sock_cant_send_more(sock_record *so);
void sock_cant_recv_more(sock_record *so);

void sock_queue_insert(sock_record *head, sock_record *so, int complete);
int sock_queue_remove(sock_record *so, int complete);
sock_record *sock_new_conn(sock_record *head);
/* Takes a socket off the global list and frees it with its buffers. */
void sock_free(sock_record *so);

#ifdef __cplusplus
}
#endif

#endif
