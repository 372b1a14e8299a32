// Connection records of TCP: creation, the header template, control
// segments, drop and close, the protocol table and the statistics.
#include <string.h>

#include "ipv4.h"
#include "ipv6.h"
#include "net_socket.h"
#include "nonip.h"
#include "raw.h"
#include "tcp_internal.h"
#include "tz_prng.h"
#include "udp.h"

tcp_mib tcp_mib_stats;
tcp_private_stats tcp_stats;
net_pcb tcb;
uint8_t tcp_default_rcv_scale;

// Stream, datagram, raw and non-IP sockets, found by their socket type.
extern "C" const net_protosw net_protosw_table[4] = {
    {
        .pr_type = 1,
        .pr_protocol = 6,
        .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD,
        .pr_input = tcp_input,
        .pr_usrreq = tcp_usrreq,
        .pr_init = tcp_init,
        .pr_fasttimo = tcp_fast_tick,
        .pr_slowtimo = tcp_slow_tick,
    },
    {
        .pr_type = 2,
        .pr_protocol = 17,
        .pr_flags = PR_ATOMIC | PR_ADDR,
        .pr_input = nullptr,
        .pr_usrreq = udp_usrreq,
        .pr_init = nullptr,
        .pr_fasttimo = nullptr,
        .pr_slowtimo = nullptr,
    },
    {
        .pr_type = 3,
        .pr_protocol = 255,
        .pr_flags = PR_ATOMIC | PR_ADDR,
        .pr_input = nullptr,
        .pr_usrreq = rawip_usrreq,
        .pr_init = nullptr,
        .pr_fasttimo = nullptr,
        .pr_slowtimo = nullptr,
    },
    {
        .pr_type = 4,
        .pr_protocol = 254,
        .pr_flags = PR_ATOMIC,
        .pr_input = nullptr,
        .pr_usrreq = nonip_usrreq,
        .pr_init = nullptr,
        .pr_fasttimo = nullptr,
        .pr_slowtimo = nullptr,
    },
};

extern "C" const net_protosw *net_pf_by_type(int family, int type) {
  if (family != 2 && family != 3) return nullptr;
  for (const net_protosw &pr : net_protosw_table)
    if (pr.pr_type == type) return &pr;
  return nullptr;
}

extern "C" const net_protosw *net_pf_by_proto(int family, int protocol, int type) {
  if (protocol != 0 && (type == 1 || type == 2)) return nullptr;
  return net_pf_by_type(family, type);
}

extern "C" void tcp_init(void) { tcb.next = tcb.prev = tcb.head = &tcb; }

extern "C" void tcp_stack_init(void) {
  net_sock_list = nullptr;
  sock_wake_forget();
  memset(&tcp_mib_stats, 0, sizeof tcp_mib_stats);
  memset(&tcp_stats, 0, sizeof tcp_stats);
  memset(&tcp_input_stats, 0, sizeof tcp_input_stats);
  tcp_mib_stats.tcpRtoAlgorithm = 5;
  tcp_mib_stats.tcpRtoMin = 1000;
  tcp_mib_stats.tcpRtoMax = 64000;
  tcp_mib_stats.tcpMaxConn = -1;
  tcp_init();
}

namespace {

constexpr uint64_t kRxtInit = 3 * kTicksPerSecond;  // a new connection's retransmission time

}  // namespace

extern "C" tcp_conn *tcp_conn_new(net_pcb *pcb) {
  auto *tp = static_cast<tcp_conn *>(net_zalloc(sizeof(tcp_conn)));
  if (!tp) return nullptr;
  tp->seg_next = tp->seg_prev = reinterpret_cast<tcp_reass *>(tp);
  tp->t_rxtcur = tp->t_rxt_countdown = kRxtInit;
  tp->snd_cwnd = 2920;
  tp->snd_ssthresh = 65535;
  tp->rcv_scale = tcp_default_rcv_scale;
  if (!tp->t_delack_time) tp->t_delack_time = 20;
  tp->t_maxseg = 536;
  tp->t_inpcb = pcb;
  pcb->ppcb = tp;
  return tp;
}

extern "C" tcp_template *tcp_template_new(tcp_conn *tp) {
  tcp_template *t = tp->t_template;
  if (!t) {
    t = static_cast<tcp_template *>(net_zalloc(sizeof(tcp_template)));
    if (!t) return nullptr;
    tp->t_template = t;
  }
  const net_pcb *pcb = tp->t_inpcb;
  auto *ip = reinterpret_cast<ip_hdr *>(t->bytes);
  memset(t, 0, sizeof *t);
  // An IPv6 connection's addresses stay in its control block: only the
  // TCP header comes from the template.
  if (!pcb->so || pcb->so->so_family != 3) {
    ip->proto = 6;
    ip->total_len = 5120;  // 20 in network order: the TCP length of the pseudo-header
    ip->src = pcb->laddr;
    ip->dst = pcb->faddr;
  }
  auto *th = reinterpret_cast<tcp_hdr *>(t->bytes + 20);
  th->sport = pcb->lport;
  th->dport = pcb->fport;
  th->off = 0x50;
  return t;
}

uint32_t tcp_now_ticks() { return net_cticks(); }

extern "C" void tcp_conn_quench(net_pcb *pcb) {
  tcp_conn *tp = tcp_conn_of(pcb);
  if (tp) tp->snd_cwnd = tp->t_maxseg;
}

extern "C" tcp_conn *tcp_conn_close(tcp_conn *tp) {
  net_pcb *pcb = tp->t_inpcb;
  sock_record *so = pcb ? pcb->so : nullptr;
  tcp_reass_flush(tp);
  if (tp->t_template) net_free(tp->t_template);
  if (pcb) pcb->ppcb = nullptr;
  if (tp->t_counted) tcp_mib_stats.tcpCurrEstab--;
  net_free(tp);
  if (so) sock_set_disconnected(so);
  if (pcb) net_pcb_detach(pcb);
  tcp_stats.closed++;
  return nullptr;
}

extern "C" tcp_conn *tcp_conn_drop(tcp_conn *tp, int error) {
  sock_record *so = tcp_sock(tp);
  // A connection that times out after a soft error tells the error that
  // most likely stopped it rather than the bare time-out.
  if (error == NET_ETIMEDOUT && tp->t_softerror) error = tp->t_softerror;
  if (tp->t_state >= TCPS_SYN_RECEIVED) {
    tp->t_state = TCPS_CLOSED;
    tcp_output(tp);
    tcp_stats.drops++;
  } else {
    tcp_stats.conndrops++;
    tcp_mib_stats.tcpAttemptFails++;
  }
  if (so) {
    so->so_error = error;
    if (so->so_callback) so->so_callback(so, nullptr, error);
  }
  return tcp_conn_close(tp);
}

// The initial send sequence is the secure world's random number alone: one
// that fell back on the clock when the generator fails could be guessed
// from the time, and a guessed sequence lets a stranger inject data or
// resets (RFC 6528), so without the generator no connection is made.
bool tcp_iss_new(uint32_t *iss) { return ssl_tz_get_prng_data(sizeof *iss, iss) == 0; }

void tcp_mark_local(sock_record *so, const uint8_t *ip6, const net_iface *in) {
  const net_pcb *pcb = so ? so->so_pcb : nullptr;
  if (!pcb || !in) return;
  net_iface *owner = nullptr;
  const bool local = ip6 ? ip6_addr_lookup(ip6, in, &owner) != nullptr : in->addr && in->addr == pcb->laddr;
  if (!local) return;
  so->so_snd.sb_flags |= SB_LOCAL;
  so->so_rcv.sb_flags |= SB_LOCAL;
}

namespace {

// A control segment's TCP header: the template's for a connection's own,
// else the answer to a received header (ports swapped).
net_pkt *ctl_build(tcp_conn *tp, const tcp_hdr *in, uint32_t ack, uint32_t seq, uint8_t flags, bool v6) {
  const uint32_t room = tcp_ip_room(v6);
  net_pkt *p = net_pkt_alloc(net_max_link_hdr + room + 20, 1);
  if (!p) return nullptr;
  p->data = p->buf_start + net_max_link_hdr + room;
  memset(p->data - room, 0, room + 20);
  auto *th = reinterpret_cast<tcp_hdr *>(p->data);
  if (tp && tp->t_template && !in) {
    if (!v6) memcpy(p->data - 20, tp->t_template->bytes, 20);
    memcpy(th, tp->t_template->bytes + 20, 20);
  } else {
    th->sport = in ? in->dport : 0;
    th->dport = in ? in->sport : 0;
  }
  th->seq = net_htonl(seq);
  th->ack = net_htonl(ack);
  th->off = 0x50;
  th->flags = flags;
  sock_record *so = tp ? tcp_sock(tp) : nullptr;
  uint32_t space = so ? sockbuf_space(&so->so_rcv) : 0;
  th->win = net_htons(static_cast<uint16_t>(space > 65535 ? 65535 : space));
  th->urp = 0;
  th->sum = 0;
  p->data_len = p->pkt_len = 20;
  if (flags & TH_RST) tcp_mib_stats.tcpOutRsts++;
  tcp_mib_stats.tcpOutSegs++;
  return p;
}

}  // namespace

// A segment without data: a reset, an acknowledgement or a keep-alive probe,
// either answering a received segment (whose addresses are swapped) or built
// from the connection's template.
int tcp_send_ctl(tcp_conn *tp, const void *header, uint32_t ack, uint32_t seq, uint8_t flags,
                            uint32_t faddr, uint32_t laddr, net_pkt *reply_to) {
  if (reply_to) net_pkt_free(reply_to);
  const auto *in = static_cast<const tcp_hdr *>(header);
  if (tp && !in && tcp_v6(tp)) {
    const net_pcb *pcb = tp->t_inpcb;
    net_pkt *p = ctl_build(tp, nullptr, ack, seq, flags, true);
    if (!p) return NET_ERR_NO_BUFFER;
    return tcp6_ip_output(p, pcb->laddr6, pcb->faddr6, pcb->iface);
  }
  net_pkt *p = ctl_build(tp, in, ack, seq, flags, false);
  if (!p) return NET_ERR_NO_BUFFER;
  auto *ip = reinterpret_cast<ip_hdr *>(p->data - 20);
  if (!(tp && tp->t_template && !in)) {
    ip->src = laddr;
    ip->dst = faddr;
  }
  return tcp_ip_output(p, ip->src, ip->dst);
}

int tcp6_send_ctl(const void *header, uint32_t ack, uint32_t seq, uint8_t flags, const uint8_t faddr[16],
                  const uint8_t laddr[16], net_iface *iface) {
  net_pkt *p = ctl_build(nullptr, static_cast<const tcp_hdr *>(header), ack, seq, flags, true);
  if (!p) return NET_ERR_NO_BUFFER;
  return tcp6_ip_output(p, laddr, faddr, iface);
}

namespace {

constexpr uint8_t kIcmpNeedFrag = 4;  // only the path's datagram size is wrong

// What an unreachable quoting sequence seq does to the connection it names.
// The sequence must be one we sent and not yet had acknowledged: anyone can
// send an ICMP message, and one naming a connection by its addresses alone
// would let a stranger end it. While the connection is being set up the
// message ends it with error 7. Once established it is a soft error (RFC
// 1122 4.2.3.9, RFC 5461): the path may come back, so the connection lives
// on and keeps the error for a time-out to report.
void icmp_unreach_conn(tcp_conn *tp, uint32_t seq) {
  sock_record *so = tp ? tcp_sock(tp) : nullptr;
  if (!so || tp->t_state <= TCPS_LISTEN || SEQ_LT(seq, tp->snd_una) || SEQ_GT(seq, tp->snd_max)) return;
  if (tp->t_state >= TCPS_ESTABLISHED) {
    tp->t_softerror = NET_ECONNREFUSED;
    return;
  }
  so->so_error = NET_ECONNREFUSED;
  tcp_conn_close(tp);
}

}  // namespace

// A destination-unreachable about one of our IPv4 segments, the quoted
// header (with at least 8 bytes of TCP) copied out by ICMP input, which
// keeps and frees the message itself.
extern "C" void tcp_icmp_notify(uint8_t code, const uint8_t *inner, uint32_t len) {
  if (code == kIcmpNeedFrag || len < 20) return;
  uint32_t ihl = (inner[0] & 0x0Fu) * 4u;
  if (ihl < 20 || len < ihl + 8 || inner[9] != 6) return;
  uint32_t src, dst;
  uint16_t sport, dport;
  memcpy(&src, inner + 12, 4);
  memcpy(&dst, inner + 16, 4);
  memcpy(&sport, inner + ihl, 2);
  memcpy(&dport, inner + ihl + 2, 2);
  net_lock_guard hold(NET_LOCK_SOCK);
  icmp_unreach_conn(tcp_conn_of(net_pcb_lookup(&tcb, dst, dport, src, sport, 1)), net_get32_be(inner + ihl + 4));
}

// The same over IPv6: a destination unreachable quoting one of our segments
// (its IPv6 header, then at least 8 bytes of TCP).
extern "C" void tcp6_icmp_unreach(uint8_t code, const uint8_t *inner, uint32_t len) {
  (void)code;
  if (len < 48 || (inner[0] >> 4) != 6 || inner[6] != 6) return;
  uint16_t sport, dport;
  memcpy(&sport, inner + 40, 2);
  memcpy(&dport, inner + 42, 2);
  net_lock_guard hold(NET_LOCK_SOCK);
  icmp_unreach_conn(tcp_conn_of(net_pcb6_lookup(&tcb, inner + 24, dport, inner + 8, sport, 1)), net_get32_be(inner + 44));
}
