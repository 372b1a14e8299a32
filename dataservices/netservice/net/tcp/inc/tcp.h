/* TCP of the stack: the protocol table, the protocol control blocks shared
 * with UDP and raw sockets, the connection records and the user requests.
 * Everything here runs under net_lock 4. */
#ifndef NET_TCP_H
#define NET_TCP_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"
#include "net_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Socket error numbers. */
#define NET_ETIMEDOUT 2
#define NET_ECONNREFUSED 7
#define NET_ECONNRESET 8
#define NET_EINVAL 11
#define NET_ENOBUFS 18
#define NET_EADDRNOTAVAIL 19
#define NET_EADDRINUSE 20
#define NET_EAFNOSUPPORT 21
#define NET_ENOSETUP 1 /* a connect's template or initial sequence could not be made */

/* User requests. */
enum {
  NET_PRU_ATTACH = 0,
  NET_PRU_DETACH,
  NET_PRU_BIND,
  NET_PRU_LISTEN,
  NET_PRU_CONNECT,
  NET_PRU_ACCEPT,
  NET_PRU_DISCONNECT,
  NET_PRU_SHUTDOWN,
  NET_PRU_RCVD,
  NET_PRU_SEND,
  NET_PRU_ABORT,
  NET_PRU_CONTROL,
  NET_PRU_SENSE,
  NET_PRU_RCVOOB,
  NET_PRU_SENDOOB,
  NET_PRU_SOCKADDR,
  NET_PRU_PEERADDR,
  NET_PRU_CONNECT2,
  NET_PRU_FASTTIMO,
  NET_PRU_SLOWTIMO,
};

typedef struct net_protosw {
  uint16_t pr_type;
  uint16_t pr_protocol;
  uint16_t pr_flags;
  void (*pr_input)(mbuf *segment, struct net_iface *iface);
  int (*pr_usrreq)(sock_record *so, mbuf *data, mbuf *address, mbuf *control);
  void (*pr_init)(void);
  void (*pr_fasttimo)(void);
  void (*pr_slowtimo)(void);
} net_protosw;

extern const net_protosw net_protosw_table[4];
const net_protosw *net_pf_by_type(int family, int type);
const net_protosw *net_pf_by_proto(int family, int protocol, int type);

/* An IPv4 socket address as the socket calls pass it (16 bytes). */
typedef struct net_sockaddr_in {
  uint16_t sin_family;
  uint16_t sin_port; /* network order */
  uint32_t sin_addr; /* network order */
  uint8_t sin_zero[8];
} net_sockaddr_in;

/* An IPv6 socket address as the socket calls pass it (28 bytes). */
typedef struct net_sockaddr_in6 {
  uint16_t sin6_family;
  uint16_t sin6_port; /* network order */
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id; /* host order */
} net_sockaddr_in6;

typedef struct net_pcb {
  struct net_pcb *next;
  struct net_pcb *prev;
  struct net_pcb *head;
  uint32_t faddr;
  uint32_t laddr;
  uint8_t laddr6[16];
  uint8_t faddr6[16];
  uint32_t mtu;
  uint16_t fport;
  uint16_t lport;
  sock_record *so;
  void *ppcb;
  net_iface *iface;
  uint32_t ip6_opts;
  uint32_t ip6_opts_set;
} net_pcb;

#define TCP_NSTATES 11
enum {
  TCPS_CLOSED = 0,
  TCPS_LISTEN,
  TCPS_SYN_SENT,
  TCPS_SYN_RECEIVED,
  TCPS_ESTABLISHED,
  TCPS_CLOSE_WAIT,
  TCPS_FIN_WAIT_1,
  TCPS_CLOSING,
  TCPS_LAST_ACK,
  TCPS_FIN_WAIT_2,
  TCPS_TIME_WAIT,
};

#define TCPT_REXMT 0
#define TCPT_PERSIST 1
#define TCPT_KEEP 2
#define TCPT_2MSL 3
#define TCPT_LINGER 4
#define TCPT_NTIMERS 6

#define TF_ACKNOW 0x0001u
#define TF_DELACK 0x0002u
#define TF_NODELAY 0x0004u
#define TF_NOOPT 0x0008u
#define TF_SENTFIN 0x0010u
#define TF_SACK_PERMIT 0x0020u
#define TF_SACK_SEND 0x0040u
#define TF_RCVD_SCALE 0x0080u
#define TF_KEEP_RTT 0x0100u
#define TF_SACK_RECOVER 0x0200u
#define TF_USER_MSS 0x0400u
#define TF_RTT_SAMPLE 0x0800u

#define TCP_MAXRXTSHIFT 12
#define TCP_SACK_BLOCKS 7
#define TCP_SACK_ARRIVALS 50
#define TCP_SACK_REXMIT 32

typedef struct tcp_template {
  uint8_t bytes[40]; /* the IPv4 header overlay, then the TCP header */
} tcp_template;

/* A segment held out of order: its first sequence number, length and data. */
typedef struct tcp_reass {
  struct tcp_reass *next;
  struct tcp_reass *prev;
  uint32_t seq;
  uint32_t len;
  uint8_t fin;
  mbuf *m;
} tcp_reass;

typedef struct tcp_conn {
  tcp_reass *seg_next; /* the reassembly queue: empty when both point at the record */
  tcp_reass *seg_prev;
  int16_t t_state;
  int16_t t_timer[TCPT_NTIMERS];
  int16_t t_rxtshift;
  int16_t t_persist_shift;
  int16_t t_probes;
  uint64_t t_rxtcur;
  int16_t t_dupacks;
  uint16_t t_maxseg;
  uint8_t t_force;
  uint16_t t_flags;
  uint16_t t_max_rxtshift;
  uint32_t t_ot;
  uint64_t t_ot_expiry;
  uint8_t t_ot_arm;
  uint64_t t_irt;
  uint16_t keep_idle;
  uint16_t keep_intvl;
  uint16_t keep_cnt;
  tcp_template *t_template;
  net_pcb *t_inpcb;
  uint32_t snd_una, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, snd_wnd;
  uint32_t rcv_wnd, rcv_nxt, rcv_up, irs, rcv_adv;
  uint32_t snd_max, snd_cwnd, snd_ssthresh;
  uint32_t t_idle, t_rtt, t_rtseq;
  uint64_t t_srtt, t_rttvar;
  uint32_t max_rcvd, max_sndwnd;
  uint64_t t_rxt_countdown;
  uint8_t t_oobflags;
  uint8_t t_iobc;
  uint32_t last_ack_sent;
  /* Selective acknowledgement, receive side. */
  uint32_t sack_start[TCP_SACK_BLOCKS], sack_end[TCP_SACK_BLOCKS];
  uint8_t sack_count;
  uint32_t sack_prev_start[TCP_SACK_BLOCKS], sack_prev_end[TCP_SACK_BLOCKS];
  uint8_t sack_prev_count;
  uint32_t sack_arrival[TCP_SACK_ARRIVALS], sack_arrival_block[TCP_SACK_ARRIVALS];
  uint8_t sack_arrivals;
  /* Selective acknowledgement, send side. */
  uint32_t hole_start[TCP_SACK_BLOCKS], hole_end[TCP_SACK_BLOCKS];
  uint32_t sack_recover_start, sack_recover_end;
  uint32_t rexmit_start[TCP_SACK_REXMIT];
  uint8_t rexmit_count;
  uint32_t rexmit_high;
  uint8_t snd_scale, rcv_scale;
  uint16_t t_delack_time; /* 10 ms units */
  uint16_t t_delack_count;
  uint8_t t_counted; /* counted in tcpCurrEstab */
  uint8_t t_softerror; /* the last ICMP error of an established connection (0: none) */
  uint8_t t_rcv_segs; /* in-order data segments since the last acknowledgement sent, up to 2 */
} tcp_conn;

/* The RFC 1213 TCP group, then the private counters. */
typedef struct tcp_mib {
  int32_t tcpRtoAlgorithm, tcpRtoMin, tcpRtoMax, tcpMaxConn;
  uint32_t tcpActiveOpens, tcpPassiveOpens, tcpAttemptFails, tcpEstabResets, tcpCurrEstab;
  uint32_t tcpInSegs, tcpOutSegs, tcpRetransSegs, reserved, tcpInErrs, tcpOutRsts;
} tcp_mib;

typedef struct tcp_private_stats {
  uint32_t drops, closed, conndrops, rexmttimeo, sndrexmitpack, sndprobe, persisttimeo, keepprobe, keepdrops,
      output_zero, copies, conns;
  uint32_t sack_built, sack_rcvd, sack_max_blocks, sack_rexmits, urgent_ignored;
  uint32_t sndpack, sndbyte, sndrexmitbyte, sndacks, sndwinup, sndctrl, delack, rexmt, timeoutdrop, persistdrop,
      keeptimeo, lingerdrops, rttupdated, segstimed;
} tcp_private_stats;

/* TCP input's counters. */
typedef struct tcp_in_stats {
  uint32_t rcvshort, rcvbadsum, pullups, rcvpack, rcvbyte, rcvduppack, rcvdupbyte, rcvafterwin, rcvbyteafterwin,
      rcvoopack, rcvoobyte, rcvwinprobe, rcvwinupd, rcvdupack, rcvackbyte, rcvacktoomuch, rcvacktooold, predack,
      preddat, challenge_acks;
} tcp_in_stats;
extern tcp_in_stats tcp_input_stats;

extern tcp_mib tcp_mib_stats;
extern tcp_private_stats tcp_stats;
extern net_pcb tcb; /* the TCP control-block list */
extern uint8_t tcp_default_rcv_scale;

void tcp_init(void);
void tcp_stack_init(void);
tcp_conn *tcp_conn_new(net_pcb *pcb);
tcp_template *tcp_template_new(tcp_conn *conn);
tcp_conn *tcp_conn_drop(tcp_conn *conn, int error);
tcp_conn *tcp_conn_close(tcp_conn *conn);
void tcp_conn_quench(net_pcb *pcb);
int tcp_attach(sock_record *so);
tcp_conn *tcp_disconnect(tcp_conn *conn);
tcp_conn *tcp_usrclosed(tcp_conn *conn);
int tcp_usrreq(sock_record *so, mbuf *data, mbuf *address, mbuf *control);
/* Sends what the connection may send: 0 (sent or nothing to send), 24 no
 * connection, 19 no route for a SYN, 31 the recovery's retransmission record
 * is full, or a negative output code. */
int tcp_output(tcp_conn *conn);
/* Segment processing: the first descriptor holds the 40-byte header
 * overlay and the options (and stays the caller's), the ones after it the
 * data, which is consumed. */
void tcp_input(mbuf *segment, struct net_iface *iface);
/* Appends a packet chain to a connected socket's send buffer without
 * copying and sends: 0; -23 not connected (or lost while waiting); -22 no
 * room after ten waits; -21 no descriptor after ten waits (the chain stays
 * the caller's on failure). Takes lock 4. */
int tcp_send_pkt(sock_record *so, net_pkt *packet);
/* An ICMP destination-unreachable (code) quoting len bytes of one of our
 * IPv4 datagrams (its header, then at least 8 bytes of TCP): ends a
 * connection being set up with 7, and is only remembered by an established
 * one. Takes lock 4; the ICMP message stays the caller's. */
void tcp_icmp_notify(uint8_t code, const uint8_t *inner, uint32_t len);
/* The same for an ICMPv6 destination unreachable quoting one of our IPv6
 * segments (its 40-byte IPv6 header, then at least 8 bytes of TCP). */
void tcp6_icmp_unreach(uint8_t code, const uint8_t *inner, uint32_t len);
/* The IPv4 entry from the demultiplexer: 0, or -32 (bad segment) or -22 (no
 * descriptor), the packet freed in every case. */
int tcp_rcv(net_pkt *packet);
/* The IPv6 entry from IPv6 input: the packet starts at the TCP header and
 * holds the payload only, ip6 is a copy of its IPv6 header (40 bytes);
 * 0, -32 or -22, the packet freed in every case. */
int tcp6_rcv(net_pkt *packet, const uint8_t *ip6);
/* TCP's part of the stack's start and reset. */
int tcp_start(void);
void tcp_reset(void);
/* Called every 10 ms by "tcp tick": the fast tick each time, the slow tick
 * every 500 ms. */
void tcp_tick_run(void);
/* A connection exists that the ticks have to time. */
int tcp_busy(void);
void tcp_fast_tick(void);
void tcp_slow_tick(void);
/* Runs the slow timer of the given index for the connection: the
 * connection, or null when the timer closed it. */
tcp_conn *tcp_timer_fire(tcp_conn *conn, int timer);

int net_pcb_alloc(sock_record *so, net_pcb *head);
void net_pcb_detach(net_pcb *pcb);
net_pcb *net_pcb_lookup(net_pcb *head, uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport,
                        int wildcard_ok);
int net_pcb_bind(net_pcb *pcb, const net_sockaddr_in *address);
int net_pcb_connect(net_pcb *pcb, const void *address, uint32_t length);
void net_pcb_disconnect(net_pcb *pcb);
void net_pcb_sockname(const net_pcb *pcb, net_sockaddr_in *address);
void net_pcb_peername(const net_pcb *pcb, net_sockaddr_in *address);
/* The IPv6 counterparts (sockets of family 3): a bind takes the unspecified
 * address or one of ours (else 19); a connect takes the interface of the
 * peer's scope (link-local) or route and the source chosen for the peer
 * (none: 19). */
net_pcb *net_pcb6_lookup(net_pcb *head, const uint8_t faddr[16], uint16_t fport, const uint8_t laddr[16],
                         uint16_t lport, int wildcard_ok);
int net_pcb6_bind(net_pcb *pcb, const net_sockaddr_in6 *address);
int net_pcb6_connect(net_pcb *pcb, const void *address, uint32_t length);
void net_pcb6_disconnect(net_pcb *pcb);
void net_pcb6_sockname(const net_pcb *pcb, net_sockaddr_in6 *address);
void net_pcb6_peername(const net_pcb *pcb, net_sockaddr_in6 *address);
void net_dlist_insert(void *element, void *after);
void net_dlist_remove(void *element);

static inline tcp_conn *tcp_conn_of(const net_pcb *pcb) { return pcb ? (tcp_conn *)pcb->ppcb : 0; }

#ifdef __cplusplus
}
#endif

#endif
