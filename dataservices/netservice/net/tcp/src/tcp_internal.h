// What the TCP files share beside the public header: sequence arithmetic,
// the wire header and the socket a connection belongs to.
#ifndef TCP_INTERNAL_H
#define TCP_INTERNAL_H

#include <stddef.h>

#include "ipv4.h"
#include "tcp.h"

#define SEQ_LT(a, b) (static_cast<int32_t>((a) - (b)) < 0)
#define SEQ_LEQ(a, b) (static_cast<int32_t>((a) - (b)) <= 0)
#define SEQ_GT(a, b) (static_cast<int32_t>((a) - (b)) > 0)
#define SEQ_GEQ(a, b) (static_cast<int32_t>((a) - (b)) >= 0)

#define TH_FIN 0x01u
#define TH_SYN 0x02u
#define TH_RST 0x04u
#define TH_PUSH 0x08u
#define TH_ACK 0x10u
#define TH_URG 0x20u

struct __attribute__((packed)) tcp_hdr {
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t off;
  uint8_t flags;
  uint16_t win, sum, urp;
};

constexpr uint32_t kTcpSlowHz = 2;             // slow ticks a second
constexpr uint64_t kTicksPerSecond = 19200;    // stack ticks of the retransmission time
constexpr uint64_t kRxtMin = kTicksPerSecond;  // 1 s
constexpr uint64_t kRxtMax = 64 * kTicksPerSecond;
constexpr int16_t kTcpMsl = 60;   // slow ticks
constexpr int16_t kKeepInit = 150;
constexpr int16_t kKeepIdle = 14400;
constexpr int16_t kKeepIntvl = 150;
constexpr int kKeepCnt = 8;
constexpr int kDupAckThresh = 3;
constexpr uint32_t kSndDefault = 35040, kRcvDefault = 24820;

extern const uint8_t tcp_backoff[TCP_MAXRXTSHIFT + 1];
// The back-off factor of a retransmit shift (the table's last entry for a
// shift past it: a user limit may allow more).
uint8_t tcp_backoff_of(uint32_t shift);
constexpr int TCPT_REASS = 5;  // the spare slow timer: out-of-order data held

constexpr uint8_t TCPOOB_HAVEDATA = 0x01;  // an urgent byte is held
constexpr uint8_t TCPOOB_HADDATA = 0x02;   // the held byte was read
constexpr uint32_t kUrgentLimit = 16384;   // receive buffer plus urgent offset
constexpr uint8_t kMaxWinShift = 14;

inline sock_record *tcp_sock(const tcp_conn *tp) { return tp->t_inpcb ? tp->t_inpcb->so : nullptr; }
// Both sides asked for selective acknowledgements.
inline bool tcp_sack_on(const tcp_conn *tp, const sock_record *so) {
  return so && (so->so_options & SO_SACK) && (tp->t_flags & TF_SACK_PERMIT);
}
// Both sides sent the window-scale option (ours goes when the socket asks).
inline bool tcp_wscale_on(const tcp_conn *tp, const sock_record *so) {
  return so && (so->so_options & SO_WSCALE) && (tp->t_flags & TF_RCVD_SCALE);
}

// Selective acknowledgements (tcp_sack.cpp). Receive side: the sequence of
// an out-of-order segment into the blocks to report and the arrival list;
// the option for the next segment (0: none).
void tcp_sack_note_rcv(tcp_conn *tp, uint32_t seq);
void tcp_sack_note_arrival(tcp_conn *tp, uint32_t seq);
uint32_t tcp_sack_build(tcp_conn *tp, uint8_t *out, uint32_t room);
void tcp_sack_sort(tcp_conn *tp);
// Send side: a received option into the holes; an acknowledgement of new
// data prunes holes and the retransmission record; a retransmission
// time-out lets the oldest hole go again.
void tcp_sack_parse(tcp_conn *tp, const uint8_t *blocks, uint32_t n, uint32_t ack);
void tcp_sack_acked(tcp_conn *tp, uint32_t ack);
void tcp_sack_timeout(tcp_conn *tp);
bool tcp_sack_rexmit_has(const tcp_conn *tp, uint32_t seq);
bool tcp_sack_rexmit_add(tcp_conn *tp, uint32_t seq);
void tcp_sack_hole_remove(tcp_conn *tp, int index);
void net_put32_be(uint8_t *target, uint32_t value);
uint32_t net_get32_be(const uint8_t *source);

// TCP input (tcp_rcv.cpp, tcp_input.cpp). The header descriptor of a
// segment points at the 40-byte overlay of the IPv4 header area (its length
// field rewritten as the TCP length, its addresses those of the
// pseudo-header) and the TCP header, then the TCP options; an IPv6 segment
// keeps its addresses aside after them.
constexpr uint32_t kTcpInOverlay = 40;
struct tcp_in_hdr {
  ip_hdr ip;
  tcp_hdr th;
  uint8_t opts[40];
  uint8_t src6[16], dst6[16];
};
static_assert(offsetof(tcp_in_hdr, opts) == kTcpInOverlay, "the overlay is 40 bytes");
inline uint32_t tcp_hdr_len(const tcp_hdr &th) { return (th.off >> 4) * 4u; }
// Where the last segment was dropped (tcp_drop_reason), for a debugger.
enum class tcp_drop : uint32_t {
  too_short = 1, bad_offset, bad_checksum, no_buffer, no_connection, listen_reset, listen_ack, listen_not_syn,
  no_spawn, no_template, no_iss, syn_sent_bad_ack, syn_sent_reset, syn_sent_not_syn, no_descriptor_left,
  wholly_old, beyond_window, reset_outside, reset_taken, reset_in_window, syn_in_window, no_ack,
  syn_received_bad_ack, ack_too_old, ack_too_new, fast_retransmit, last_ack_done, time_wait_ack,
};
extern uint32_t tcp_drop_reason;
// A segment in processing: its header fields in host order, its addresses
// and its data.
struct tcp_seg {
  uint32_t seq, ack, len, win;
  uint16_t urp;
  uint8_t flags;
  bool v6;
  uint32_t src, dst;
  const uint8_t *src6, *dst6;
  const tcp_hdr *th;  // as received, network order (resets answer its ports)
  mbuf *m;            // the data, or null
};

// Steps on a segment in processing: into the out-of-order queue (the FIN of
// the data that became in order), the received options, the urgent byte
// out of the stream.
uint8_t tcp_reass_insert(tcp_conn *tp, tcp_seg *s, mbuf *m);
void tcp_opts_parse(tcp_conn *tp, const uint8_t *options, uint32_t n, const tcp_seg *s);
void tcp_pulloutofband(sock_record *so, const tcp_seg *s, mbuf *m);

// Hands buffered received data to the socket's callback.
void tcp_deliver_upcall(sock_record *so);
// The receive queue (tcp_reass.cpp): its head is the connection record
// itself; the in-order front moves to the socket, the FIN of the last
// segment moved returned. Data for the socket goes through its TLS record
// transport when it has one; n bytes leave the front of a chain.
inline tcp_reass *tcp_reass_head(tcp_conn *tp) { return reinterpret_cast<tcp_reass *>(tp); }
uint8_t tcp_reass_deliver(tcp_conn *tp, sock_record *so);
void tcp_deliver_data(sock_record *so, mbuf *m);
void tcp_trim_front(mbuf *m, uint32_t n);
uint16_t tcp_mss_for(tcp_conn *tp);
void tcp_rtt_sample(tcp_conn *tp, uint32_t rtt_ticks);
// A round-trip sample when timing runs (it stops the timing).
void tcp_rtt_update(tcp_conn *tp);
void tcp_cancel_timers(tcp_conn *tp);
// A keep-alive probe: the byte before the oldest unacknowledged one, which
// the peer answers with an acknowledgement.
int tcp_keep_probe(tcp_conn *tp);
uint32_t tcp_now_ticks();
// The overall transmit time-out's expiry from now, in the 32-bit stack
// clock (0 stays "not armed").
inline uint64_t tcp_ot_expiry(const tcp_conn *tp) {
  uint32_t e = tcp_now_ticks() + static_cast<uint32_t>(tp->t_ot) * static_cast<uint32_t>(kTicksPerSecond);
  return e ? e : 1;
}
void tcp_reass_flush(tcp_conn *tp);
int tcp_ip_output(net_pkt *packet, uint32_t src, uint32_t dst);
// The IPv6 adapter: the packet starts at the TCP header with room for the
// IPv6 header before it; always consumed. 0 (sent, held for its neighbour,
// or dropped for want of a buffer, which the retransmission repairs), 18
// no memory, 23 no interface or another failure.
int tcp6_ip_output(net_pkt *packet, const uint8_t src[16], const uint8_t dst[16], net_iface *iface);
// The connection's socket is an IPv6 one.
inline bool tcp_v6(const tcp_conn *tp) {
  const sock_record *so = tcp_sock(tp);
  return so && so->so_family == 3;
}
// Room before the TCP header for the IP header of the family.
inline uint32_t tcp_ip_room(bool v6) { return v6 ? 40u : 20u; }
int tcp_send_ctl(tcp_conn *tp, const void *header, uint32_t ack, uint32_t seq, uint8_t flags, uint32_t faddr,
                 uint32_t laddr, net_pkt *reply_to);
// The same for a segment over IPv6 answering one from faddr to laddr that
// came in through iface.
int tcp6_send_ctl(const void *header, uint32_t ack, uint32_t seq, uint8_t flags, const uint8_t faddr[16],
                  const uint8_t laddr[16], net_iface *iface);
void tcp_set_persist(tcp_conn *tp);
// The segment's option bytes (SYN options or SACK blocks) into area: their
// length, not yet padded.
extern "C" uint32_t tcp_opts_build(tcp_conn *tp, uint8_t *area, uint8_t flags, sock_record *so);
// A segment's buffer for length_io bytes at offset into the send buffer,
// its header from the template (null: no buffer). A length cut to fit a
// buffer sets sendalot_io and clears FIN from flags_io.
extern "C" net_pkt *tcp_seg_build(sock_record *so, uint32_t offset, uint32_t *length_io, uint8_t *flags_io,
                                  uint8_t *sendalot_io);
// Appends length bytes at offset into the send-buffer chain source to the
// segment previous: the bytes copied.
extern "C" uint32_t tcp_copy_part(net_pkt *previous, const mbuf *source, uint32_t offset, uint32_t length);
// A new connection's initial send sequence: false when the secure world's
// generator failed (the connection is not to be made).
bool tcp_iss_new(uint32_t *iss);
// Marks both buffers of a socket whose connection's local address (ip6, or
// the control block's IPv4 one when null) is an address of the interface
// the segment came in through.
void tcp_mark_local(sock_record *so, const uint8_t *ip6, const net_iface *in);

#endif
