// TCP timers: the fast tick (10 ms) for delayed acknowledgements, the
// overall transmit time-out and the retransmission countdown in stack ticks;
// the slow tick (500 ms) over the six slow timers; round-trip estimation.
#include "f3_msg.h"
#include "tcp_internal.h"

namespace {

constexpr uint64_t kFastTicks = kTicksPerSecond / 100;  // 10 ms
constexpr uint64_t kSlowTicks = kTicksPerSecond / 2;    // 500 ms
constexpr uint64_t kRxtBase = 3 * kTicksPerSecond;      // no estimate yet
constexpr int16_t kMaxProbes = 6;

// The stack's keep-alive interval and the maximum idle derived from it at
// every slow tick (500 ms units).
uint32_t g_keep_intvl = kKeepIntvl;
uint32_t g_max_idle = kKeepIntvl * kKeepCnt;

// tcp_tick_run's guard and the stack clock at the last run of each tick.
bool g_tick_running;
bool g_ticked;
uint32_t g_last_fast, g_last_slow;

uint64_t clamp_rxt(uint64_t v) { return v < kRxtMin ? kRxtMin : (v > kRxtMax ? kRxtMax : v); }

// The connection's own idle limit (500 ms units), 0 when it has none.
uint32_t idle_limit(const tcp_conn *tp) {
  if (tp->keep_cnt && tp->keep_intvl) return static_cast<uint32_t>(tp->keep_cnt) * tp->keep_intvl;
  if (tp->keep_cnt) return static_cast<uint32_t>(tp->keep_cnt) * kKeepIntvl;
  if (tp->keep_intvl) return static_cast<uint32_t>(tp->keep_intvl) * kKeepCnt;
  return 0;
}

tcp_conn *timer_drop(tcp_conn *tp) {
  tcp_stats.timeoutdrop++;
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "Dropping Connection\n");
  return tcp_conn_drop(tp, NET_ETIMEDOUT);
}

// The base of a retransmission time-out before its back-off: the estimate,
// 1 s when a sample was once taken and the estimate since cleared, else the
// user's initial time or 3 s. The socket layer keeps t_irt in stack ticks.
uint64_t rexmt_base(const tcp_conn *tp) {
  if (tp->t_srtt != 0) return tp->t_srtt / 8 + tp->t_rttvar / 4;
  if (tp->t_flags & TF_RTT_SAMPLE) return kRxtMin;
  F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "got RTT");
  if (tp->t_irt) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "tp->t_irt = %hu is used ", static_cast<uint32_t>(tp->t_irt / kTicksPerSecond));
    return tp->t_irt;
  }
  F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "TCPTV_RTXBASE");
  return kRxtBase;
}

// The retransmission countdown reached 0: the connection, or null when the
// time-out dropped it.
tcp_conn *rexmt_expired(tcp_conn *tp) {
  sock_record *so = tcp_sock(tp);
  if (tcp_sack_on(tp, so)) tcp_sack_timeout(tp);
  if (tp->snd_max == tp->snd_una) {
    tp->t_rxtcur = kRxtBase;
    return tp;
  }
  tcp_stats.rexmttimeo++;
  // The user's limit may pass the back-off table: the shift is counted in
  // full, the table read at its last entry (tcp_backoff_of).
  uint32_t shift = static_cast<uint16_t>(tp->t_rxtshift) + 1u;
  if (tp->t_max_rxtshift == 0 || tp->t_state < TCPS_ESTABLISHED) {
    if (shift > TCP_MAXRXTSHIFT) {
      tp->t_rxtshift = TCP_MAXRXTSHIFT;
      F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "Reached Max Retransmit Limit Dropping Connection\n");
      return timer_drop(tp);
    }
  } else if (shift > tp->t_max_rxtshift) {
    tp->t_rxtshift = static_cast<int16_t>(tp->t_max_rxtshift);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "maxrxt value=%d reached", tp->t_max_rxtshift);
    return timer_drop(tp);
  }
  tp->t_rxtshift = static_cast<int16_t>(shift);
  tcp_stats.rexmt++;
  // The back-off multiplies the clamped base: a short path's time-outs
  // still double (1, 2, 4 s), and one without an estimate reaches 192 s.
  tp->t_rxtcur = clamp_rxt(rexmt_base(tp)) * tcp_backoff_of(shift);
  tp->t_rxt_countdown = tp->t_rxtcur;
  if (shift > TCP_MAXRXTSHIFT / 4 && !(tp->t_flags & TF_KEEP_RTT)) {
    // A long back-off: the estimate no longer describes the path.
    tp->t_srtt = 0;
    tp->t_rttvar = 0;
  }
  tp->snd_nxt = tp->snd_una;
  tp->t_rtt = 0;
  if (!(so && (so->so_options & SO_KEEPCWND))) {
    uint32_t w = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->t_maxseg;
    tp->snd_ssthresh = (w < 2 ? 2 : w) * tp->t_maxseg;
    tp->snd_cwnd = tp->t_maxseg;
  }
  tp->t_dupacks = 0;
  // A time-out goes back to the oldest unacknowledged byte whatever a
  // recovery holds: the holes it would send may all have gone already.
  tp->t_flags &= static_cast<uint16_t>(~TF_SACK_RECOVER);
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "TCP: ReXMT Timer Expired Sending out RE_Transmit Packet\n");
  tcp_output(tp);
  return tp;
}

// One connection's fast tick: false when it dropped the connection, which
// ends the tick for this round.
bool fast_tick_conn(tcp_conn *tp) {
  if (tp->t_flags & TF_DELACK) {
    if (tp->t_delack_count > 1) {
      tp->t_delack_count--;
    } else {
      tp->t_delack_count = tp->t_delack_time;
      tp->t_flags = static_cast<uint16_t>((tp->t_flags & ~TF_DELACK) | TF_ACKNOW);
      F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "*****TCP DEL ACK FIRED **** Calling TCP_OUTPUT****\n");
      tcp_stats.delack++;
      tcp_output(tp);
    }
  }
  const uint32_t now = tcp_now_ticks();
  if (tp->t_state > TCPS_SYN_RECEIVED && tp->t_ot && tp->t_ot_expiry && tp->snd_max != tp->snd_una &&
      static_cast<int32_t>(now - static_cast<uint32_t>(tp->t_ot_expiry)) >= 0) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "time expired dropping the connection  current time =%lu  expire time=%lu \n",
             now, static_cast<uint32_t>(tp->t_ot_expiry));
    timer_drop(tp);
    return false;
  }
  // A connection that has sent nothing yet keeps the countdown an initial
  // retransmission time set for its first segment.
  if (tp->t_rxt_countdown == 0 || tp->t_state <= TCPS_LISTEN) return true;
  tp->t_rxt_countdown = tp->t_rxt_countdown > kFastTicks ? tp->t_rxt_countdown - kFastTicks : 0;
  if (tp->t_rxt_countdown == 0) return rexmt_expired(tp) != nullptr;
  return true;
}

}  // namespace

const uint8_t tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

uint8_t tcp_backoff_of(uint32_t shift) { return tcp_backoff[shift < TCP_MAXRXTSHIFT ? shift : TCP_MAXRXTSHIFT]; }

// Jacobson's estimator over an elapsed count of stack ticks: the smoothed
// time kept × 8, its variation × 4. A sample within the tick its timing
// began counts one tick (the start is stamped odd, so the difference can be
// -1, which unsigned would read as 2^32 - 1).
void tcp_rtt_sample(tcp_conn *tp, uint32_t rtt) {
  const int32_t signed_rtt = static_cast<int32_t>(rtt);
  const uint64_t m = signed_rtt < 1 ? 1 : static_cast<uint64_t>(signed_rtt);
  tcp_stats.rttupdated++;
  if (tp->t_srtt == 0) {
    tp->t_srtt = 8 * m;
    tp->t_rttvar = 2 * m;
    tp->t_rxtcur = 3 * m;
  } else {
    const uint64_t m8 = 8 * m;
    const uint64_t delta = tp->t_srtt > m8 ? tp->t_srtt - m8 : m8 - tp->t_srtt;
    tp->t_rttvar = (3 * tp->t_rttvar + delta + 3) / 4;
    tp->t_srtt = (7 * tp->t_srtt + 7) / 8 + m;
    const uint64_t var = (tp->t_rttvar + 3) / 4;
    tp->t_rxtcur = (tp->t_srtt + 7) / 8 + (var > 1 ? var : 1);
  }
  tp->t_flags |= TF_RTT_SAMPLE;
  tp->t_rxtcur = clamp_rxt(tp->t_rxtcur);
  tp->t_rtt = 0;
  tp->t_rxtshift = 0;
}

void tcp_rtt_update(tcp_conn *tp) {
  if (tp->t_rtt) tcp_rtt_sample(tp, tcp_now_ticks() - tp->t_rtt);
}

void tcp_cancel_timers(tcp_conn *tp) {
  for (auto &t : tp->t_timer) t = 0;
}

extern "C" tcp_conn *tcp_timer_fire(tcp_conn *tp, int timer) {
  sock_record *so = tcp_sock(tp);
  switch (timer) {
  case TCPT_PERSIST:
    tcp_stats.persisttimeo++;
    if (tp->t_probes > kMaxProbes) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "TCP:Reached max Limit of Zero Window Probes Dropping Connection\n");
      tcp_stats.persistdrop++;
      return tcp_conn_drop(tp, NET_ETIMEDOUT);
    }
    tcp_set_persist(tp);
    tp->t_force = 1;
    F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "TCP:Sending out TCP Persist Message\n");
    tcp_output(tp);
    tp->t_force = 0;
    break;
  case TCPT_KEEP: {
    tcp_stats.keeptimeo++;
    if (tp->t_state < TCPS_ESTABLISHED) {
      tcp_stats.keepdrops++;
      return tcp_conn_drop(tp, NET_ETIMEDOUT);
    }
    if (!(so && (so->so_options & SO_KEEPALIVE)) || tp->t_state > TCPS_CLOSE_WAIT) {
      tp->t_timer[TCPT_KEEP] = static_cast<int16_t>(tp->keep_idle ? tp->keep_idle : kKeepIdle);
      break;
    }
    const uint32_t own = idle_limit(tp);
    uint32_t limit;
    if (!tp->keep_idle)
      limit = static_cast<uint32_t>(kKeepIdle) + g_max_idle;
    else
      limit = tp->keep_idle + (own ? own : g_max_idle);
    // The idle counter does not hold this tick yet: keep_cnt probes go
    // before the drop, not one more.
    if (tp->t_idle + 1 >= limit) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "TCP: Max Keep Alive Timer Expired Dropping Connection \n");
      tcp_stats.keepdrops++;
      return tcp_conn_drop(tp, NET_ETIMEDOUT);
    }
    tcp_stats.keepprobe++;
    tcp_keep_probe(tp);
    tp->t_timer[TCPT_KEEP] = static_cast<int16_t>(tp->keep_intvl ? tp->keep_intvl : kKeepIntvl);
    break;
  }
  case TCPT_2MSL: {
    const uint32_t own = idle_limit(tp);
    if (tp->t_state == TCPS_TIME_WAIT || tp->t_idle > (own ? own : g_max_idle)) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "TCP: 2MSL Timer Fired Dropping Connection\n");
      return tcp_conn_close(tp);
    }
    tp->t_timer[TCPT_2MSL] = static_cast<int16_t>(tp->keep_intvl ? tp->keep_intvl : kKeepIntvl);
    break;
  }
  case TCPT_LINGER:
    tcp_stats.lingerdrops++;
    F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "TCP: TCPT_LINGER Timer Expired Dropping Connection\n");
    return tcp_conn_drop(tp, NET_ETIMEDOUT);
  case TCPT_REASS:
    // Out-of-order data held 20 s without the hole filling is given up.
    tcp_reass_flush(tp);
    break;
  default:
    break;
  }
  return tp;
}

extern "C" void tcp_slow_tick(void) {
  g_max_idle = g_keep_intvl * kKeepCnt;
  net_pcb *pcb = tcb.next;
  if (!pcb) return;
  while (pcb != &tcb) {
    net_pcb *next = pcb->next;
    tcp_conn *tp = tcp_conn_of(pcb);
    sock_record *so = pcb->so;
    if (tp && so && so->so_type == 1) {
      for (int i = 0; i < TCPT_NTIMERS && tp; i++) {
        if (tp->t_timer[i] > 0 && --tp->t_timer[i] == 0) tp = tcp_timer_fire(tp, i);
      }
      if (tp && so->so_callback) {
        // A callback socket is told of the peer's close once its data is
        // all out; held data is offered again, and what it took opens
        // the window.
        if (so->so_rcv.sb_cc == 0 && tp->t_state > TCPS_ESTABLISHED && (so->so_state & SS_CANTRCVMORE) &&
            !(so->so_state & SS_PEERCLOSED_SENT)) {
          so->so_state |= SS_PEERCLOSED_SENT;
          so->so_callback(so, nullptr, SO_EVENT_PEER_CLOSED);
        } else if (so->so_rcv.sb_cc) {
          uint32_t before = so->so_rcv.sb_cc;
          tcp_deliver_upcall(so);
          if (so->so_pcb && so->so_rcv.sb_cc != before) tcp_output(tp);
        }
      }
      if (tp && so->so_pcb == pcb) tp->t_idle++;
    }
    pcb = next;
  }
}

extern "C" void tcp_fast_tick(void) {
  net_pcb *pcb = tcb.next;
  if (!pcb) return;
  for (; pcb != &tcb; pcb = pcb->next) {
    tcp_conn *tp = tcp_conn_of(pcb);
    if (tp && !fast_tick_conn(tp)) return;
  }
}

// Starts TCP with the stack: the control-block list and the statistics.
extern "C" int tcp_start(void) {
  tcp_stack_init();
  return 0;
}

// The guard is taken under lock 4, so a tick task ended while it waited
// for the lock leaves nothing set; a nested call from the tick's own work
// returns at once.
extern "C" void tcp_tick_run(void) {
  net_lock_guard hold(NET_LOCK_SOCK);
  if (g_tick_running) return;
  g_tick_running = true;
  const uint32_t now = tcp_now_ticks();
  if (!g_ticked || now - g_last_slow >= kSlowTicks) {
    g_last_slow = now;
    tcp_slow_tick();
  }
  if (!g_ticked || now - g_last_fast >= kFastTicks) {
    g_last_fast = now;
    tcp_fast_tick();
  }
  g_ticked = true;
  g_tick_running = false;
}

extern "C" int tcp_busy(void) {
  net_lock_guard hold(NET_LOCK_SOCK);
  return tcb.next && tcb.next != &tcb;
}

extern "C" void tcp_reset(void) {
  // Called before the pools are forgotten: every connection goes with its
  // buffers.
  if (tcb.next) {
    while (tcb.next != &tcb) {
      net_pcb *pcb = tcb.next;
      tcp_conn *tp = tcp_conn_of(pcb);
      if (tp)
        tcp_conn_close(tp);
      else
        net_pcb_detach(pcb);
    }
  }
  g_tick_running = false;
  g_ticked = false;
  g_keep_intvl = kKeepIntvl;
  g_max_idle = kKeepIntvl * kKeepCnt;
}
