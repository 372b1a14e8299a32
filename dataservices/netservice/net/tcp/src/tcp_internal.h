// What the TCP files share beside the public header: sequence arithmetic,
// the wire header and the socket a connection belongs to.
#ifndef TCP_INTERNAL_H
#define TCP_INTERNAL_H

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

inline sock_record *tcp_sock(const tcp_conn *tp) { return tp->t_inpcb ? tp->t_inpcb->so : nullptr; }
uint16_t tcp_mss_for(tcp_conn *tp);
void tcp_rtt_sample(tcp_conn *tp, uint32_t rtt_ticks);
uint32_t tcp_now_ticks();
void tcp_reass_flush(tcp_conn *tp);
int tcp_ip_output(net_pkt *packet, uint32_t src, uint32_t dst);
int tcp_send_ctl(tcp_conn *tp, const void *header, uint32_t ack, uint32_t seq, uint8_t flags, uint32_t faddr,
                 uint32_t laddr, net_pkt *reply_to);
void tcp_set_persist(tcp_conn *tp);

#endif
