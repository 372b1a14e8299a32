// TCP timers: the slow tick (500 ms) over the six connection timers, the
// fast tick for delayed acknowledgements, and round-trip estimation.
#include "tcp_internal.h"

namespace {

uint32_t g_fast_runs;
constexpr uint32_t kFastMs = 10;
constexpr uint32_t kFastPerSlow = 50;
constexpr int kMaxProbes = 6;

// The base of a time-out: the estimate, or without one 1 s once a sample
// was taken (the estimate was cleared by a long back-off), the user's
// initial time, or 3 s.
uint64_t rexmtval(const tcp_conn *tp) {
  if (tp->t_srtt != 0) return (tp->t_srtt >> 3) + tp->t_rttvar;
  if (tp->t_flags & TF_RTT_SAMPLE) return kTicksPerSecond;
  return tp->t_irt ? tp->t_irt * kTicksPerSecond : 57600;
}

uint64_t clamp_rxt(uint64_t v) { return v < kRxtMin ? kRxtMin : (v > kRxtMax ? kRxtMax : v); }

int16_t slow_ticks_of(uint64_t ticks) {
  uint64_t t = (ticks * kTcpSlowHz + kTicksPerSecond - 1) / kTicksPerSecond;
  return static_cast<int16_t>(t > 32767 ? 32767 : t);
}

}  // namespace

// Jacobson's estimator: the smoothed time kept × 8, its variation × 4.
void tcp_rtt_sample(tcp_conn *tp, uint32_t rtt) {
  if (tp->t_srtt != 0) {
    int64_t delta = static_cast<int64_t>(rtt) - static_cast<int64_t>(tp->t_srtt >> 3);
    int64_t srtt = static_cast<int64_t>(tp->t_srtt) + delta;
    tp->t_srtt = srtt <= 0 ? 1 : static_cast<uint64_t>(srtt);
    if (delta < 0) delta = -delta;
    int64_t var = static_cast<int64_t>(tp->t_rttvar) + (delta - static_cast<int64_t>(tp->t_rttvar >> 2));
    tp->t_rttvar = var <= 0 ? 1 : static_cast<uint64_t>(var);
  } else {
    tp->t_srtt = static_cast<uint64_t>(rtt) << 3;
    tp->t_rttvar = static_cast<uint64_t>(rtt) << 1;
  }
  tp->t_flags |= TF_RTT_SAMPLE;
  tp->t_rxtshift = 0;
  tp->t_rxtcur = clamp_rxt(rexmtval(tp));
}

extern "C" tcp_conn *tcp_timers(tcp_conn *tp, int timer) {
  sock_record *so = tcp_sock(tp);
  switch (timer) {
  case TCPT_REXMT: {
    if (tcp_sack_on(tp, so)) tcp_sack_timeout(tp);
    int limit = tp->t_max_rxtshift ? tp->t_max_rxtshift : TCP_MAXRXTSHIFT;
    if (++tp->t_rxtshift > limit) {
      tp->t_rxtshift = static_cast<int16_t>(limit);
      tcp_stats.rexmttimeo++;
      return tcp_conn_drop(tp, NET_ETIMEDOUT);
    }
    tcp_stats.rexmttimeo++;
    // The back-off multiplies the clamped base: a short path's time-outs
    // still double (1, 2, 4 s), and one without an estimate reaches 192 s.
    tp->t_rxtcur = clamp_rxt(rexmtval(tp)) * tcp_backoff[tp->t_rxtshift];
    tp->t_timer[TCPT_REXMT] = slow_ticks_of(tp->t_rxtcur);
    if (tp->t_rxtshift > TCP_MAXRXTSHIFT / 4 && !(tp->t_flags & TF_KEEP_RTT)) {
      // Long back-off: the estimate no longer describes the path.
      tp->t_rttvar += tp->t_srtt >> 3;
      tp->t_srtt = 0;
    }
    tp->snd_nxt = tp->snd_una;
    tp->t_rtt = 0;
    uint32_t w = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->t_maxseg;
    if (w < 2) w = 2;
    if (!(so && (so->so_options & 0x4000u))) tp->snd_cwnd = tp->t_maxseg;
    tp->snd_ssthresh = w * tp->t_maxseg;
    tp->t_dupacks = 0;
    // A time-out goes back to the oldest unacknowledged byte whatever a
    // recovery holds: the holes it would send may all have gone already.
    tp->t_flags &= static_cast<uint16_t>(~TF_SACK_RECOVER);
    tcp_output(tp);
    break;
  }
  case TCPT_PERSIST:
    tcp_stats.persisttimeo++;
    if (tp->t_probes >= kMaxProbes) return tcp_conn_drop(tp, NET_ETIMEDOUT);
    tp->t_probes++;
    tcp_set_persist(tp);
    tp->t_force = 1;
    tcp_output(tp);
    tp->t_force = 0;
    tcp_stats.sndprobe++;
    break;
  case TCPT_KEEP: {
    if (tp->t_state < TCPS_ESTABLISHED) return tcp_conn_drop(tp, NET_ETIMEDOUT);
    uint16_t intvl = tp->keep_intvl ? tp->keep_intvl : kKeepIntvl;
    uint16_t idle = tp->keep_idle ? tp->keep_idle : kKeepIdle;
    int cnt = tp->keep_cnt ? tp->keep_cnt : kKeepCnt;
    if (so && (so->so_options & 0x0008u) && tp->t_state <= TCPS_CLOSE_WAIT) {
      if (tp->t_idle >= static_cast<uint32_t>(idle + cnt * intvl)) {
        tcp_stats.keepdrops++;
        return tcp_conn_drop(tp, NET_ETIMEDOUT);
      }
      tcp_stats.keepprobe++;
      tcp_send_ctl(tp, nullptr, tp->rcv_nxt, tp->snd_una - 1, TH_ACK, 0, 0, nullptr);
      tp->t_timer[TCPT_KEEP] = static_cast<int16_t>(intvl);
    } else {
      tp->t_timer[TCPT_KEEP] = static_cast<int16_t>(idle);
    }
    break;
  }
  case TCPT_2MSL:
    if (tp->t_state != TCPS_TIME_WAIT && tp->t_idle <= static_cast<uint32_t>(8 * kKeepIntvl))
      tp->t_timer[TCPT_2MSL] = kKeepIntvl;
    else
      return tcp_conn_close(tp);
    break;
  case 5:
    // Out-of-order data held 20 s without the hole filling is given up.
    tcp_reass_flush(tp);
    break;
  default:
    break;
  }
  return tp;
}

extern "C" void tcp_slow_tick(void) {
  net_pcb *pcb = tcb.next;
  if (!pcb) return;
  while (pcb != &tcb) {
    net_pcb *next = pcb->next;
    tcp_conn *tp = tcp_conn_of(pcb);
    if (tp && tp->t_state != TCPS_LISTEN) {
      for (int i = 0; i < TCPT_NTIMERS && tp; i++) {
        if (tp->t_timer[i] && --tp->t_timer[i] == 0) tp = tcp_timers(tp, i);
      }
      if (tp) {
        sock_record *so = pcb->so;
        if (so && so->so_callback) {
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
        if (so && so->so_pcb == pcb) tp->t_idle++;
      }
    }
    pcb = next;
  }
}

extern "C" void tcp_fast_tick(void) {
  net_pcb *pcb = tcb.next;
  if (!pcb) return;
  for (; pcb != &tcb; pcb = pcb->next) {
    tcp_conn *tp = tcp_conn_of(pcb);
    if (!tp) continue;
    // Data the peer has not taken within the overall transmit time-out
    // drops the connection; the connections after it wait for the next tick.
    if (tp->t_state > TCPS_SYN_RECEIVED && tp->t_ot && tp->t_ot_expiry && tp->snd_max != tp->snd_una &&
        static_cast<int32_t>(tcp_now_ticks() - static_cast<uint32_t>(tp->t_ot_expiry)) >= 0) {
      tcp_stats.drops++;
      tcp_conn_drop(tp, NET_ETIMEDOUT);
      return;
    }
    if (!(tp->t_flags & TF_DELACK)) continue;
    uint16_t step = kFastMs / 10;
    if (tp->t_delack_count > step) {
      tp->t_delack_count = static_cast<uint16_t>(tp->t_delack_count - step);
      continue;
    }
    tp->t_delack_count = 0;
    tp->t_flags |= TF_ACKNOW;
    tcp_output(tp);
  }
}

// Starts TCP with the stack: the control-block list and the statistics.
extern "C" int tcp_start(void) {
  tcp_stack_init();
  return 0;
}

extern "C" void tcp_tick_run(void) {
  static bool running;
  if (running) return;
  running = true;
  net_lock(NET_LOCK_SOCK, -1);
  tcp_fast_tick();
  if (++g_fast_runs >= kFastPerSlow) {
    g_fast_runs = 0;
    tcp_slow_tick();
  }
  net_unlock(NET_LOCK_SOCK);
  running = false;
}

extern "C" int tcp_busy(void) {
  net_lock(NET_LOCK_SOCK, -1);
  int busy = tcb.next && tcb.next != &tcb;
  net_unlock(NET_LOCK_SOCK);
  return busy;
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
  g_fast_runs = 0;
}
