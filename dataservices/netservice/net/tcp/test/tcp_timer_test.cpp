// TCP's timers on the virtual clock, seen from a host on "ecm5": when the
// stack retransmits, probes, acknowledges late and gives a connection up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_socket.h"
#include "tcp_wire.h"

namespace {

using namespace tcp_wire;

constexpr uint64_t kBoardPerMs = 19200;  // board clock counts a millisecond

uint64_t now_ms() { return board_clock_now() / kBoardPerMs; }

// The host's side while it waits: the stack's ARP requests are answered
// (entries age out over the long waits here), and every TCP segment the
// stack sends is kept with the board time it was seen, which is when it
// went out (the test runs above the stack's tasks).
struct timed_host {
  struct timed {
    seen seg;
    uint64_t ms;
  };
  ecm_host &host;
  std::vector<timed> segs;
  size_t seen_frames;
  explicit timed_host(ecm_host &h) : host(h), seen_frames(h.sent.size()) {}

  // Waits (bounded in board time) until n segments were seen or done holds
  // (checked at every frame, and at least once a second).
  bool wait(size_t n, uint32_t seconds, const std::function<bool()> &done = nullptr) {
    const uint64_t deadline = now_ms() + seconds * 1000ull;
    for (;;) {
      take();
      if (segs.size() >= n) return true;
      if (done) {
        lock4 l;
        if (done()) return true;
      }
      if (now_ms() >= deadline) return false;
      ecm_wait_sent(host.sent.size() + 1, 1);
    }
  }

 private:
  void take() {
    const uint64_t t = now_ms();
    for (; seen_frames < host.sent.size(); seen_frames++) {
      const bytes f = host.sent[seen_frames];
      const uint16_t type = static_cast<uint16_t>(f[12] << 8 | f[13]);
      if (type == 0x0806 && f.size() >= 22 && f[20] == 0 && f[21] == 1)
        ecm_feed(arp_from_host(2, kHost, kModule, kModuleMac));
      if (type != 0x0800 || f[14 + 9] != 6) continue;
      // tcp_sent reads the frames from an index: this frame alone.
      const size_t ip4_index = ip4_before(seen_frames);
      auto one = tcp_sent(ip4_index);
      if (!one.empty()) segs.push_back({one[0], t});
    }
  }
  // The index of frame i among the IPv4 frames.
  size_t ip4_before(size_t i) const {
    size_t n = 0;
    for (size_t k = 0; k < i; k++)
      if (host.sent[k][12] == 0x08 && host.sent[k][13] == 0x00) n++;
    return n;
  }
};

wire_seg host_seg(uint32_t seq, uint32_t ack, uint16_t win = 8192, const std::string &text = "") {
  wire_seg s;
  s.seq = seq;
  s.ack = ack;
  s.flags = ACK;
  s.win = win;
  s.data.assign(text.begin(), text.end());
  return s;
}

void send_bytes(sock_record *so, size_t n) {
  bytes data(n, 0x61);
  lock4 l;
  ASSERT_EQ(request(so, NET_PRU_SEND, bytes_mbuf(data.data(), static_cast<uint32_t>(n))), 0);
}

// Intervals between successive segments, in milliseconds.
std::vector<uint64_t> gaps(const std::vector<timed_host::timed> &s) {
  std::vector<uint64_t> g;
  for (size_t i = 1; i < s.size(); i++) g.push_back(s[i].ms - s[i - 1].ms);
  return g;
}

constexpr uint64_t kSlack = 30;  // ms: three fast ticks

#define EXPECT_NEAR_MS(actual, expected, what) EXPECT_NEAR(double(actual), double(expected), double(kSlack)) << what

// Without an estimate: 3 s, then twice as long each time up to 192 s; the
// thirteenth expiry drops the connection with error 2.
TEST(TcpTimer, RetransmissionsBackOffFromThreeSecondsAndTheThirteenthExpiryDrops) {
  with_stack([] {
    fixture f;
    f.establish();
    {
      lock4 l;
      f.tp()->t_srtt = f.tp()->t_rttvar = 0;
      f.tp()->t_flags &= static_cast<uint16_t>(~TF_RTT_SAMPLE);
      f.tp()->t_rxtcur = 57600;
    }
    timed_host h(*f.host);
    send_bytes(f.server, 100);
    ASSERT_TRUE(h.wait(13, 2000, [&] { return f.server->so_pcb == nullptr; }));
    ASSERT_EQ(h.segs.size(), 13u) << "the first send and twelve retransmissions";
    const uint64_t want[] = {3, 6, 12, 24, 48, 96, 192, 192, 192, 192, 192, 192};
    auto g = gaps(h.segs);
    for (size_t i = 0; i < g.size(); i++) {
      EXPECT_EQ(h.segs[i + 1].seg.seq, h.segs[0].seg.seq) << i;
      EXPECT_NEAR_MS(g[i], want[i] * 1000, "retransmission " << i + 1);
    }
    const uint64_t last = h.segs.back().ms;
    ASSERT_TRUE(h.wait(99, 300, [&] { return f.server->so_pcb == nullptr; }));
    EXPECT_NEAR_MS(now_ms() - last, 192000, "the drop");
    EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
    ASSERT_GE(h.segs.size(), 14u);
    EXPECT_TRUE(h.segs.back().seg.flags & RST) << "the drop resets the peer";
  });
}

// A first round trip of 100 ms gives 1 s (3 × 100 ms, clamped); a sample in
// the very tick its timing started counts one tick, not 2^32 - 1.
TEST(TcpTimer, TheFirstRoundTripSetsTheRetransmissionTime) {
  for (bool same_tick : {false, true}) {
    with_stack([&] {
      fixture f;
      f.establish();
      {
        lock4 l;
        f.tp()->t_srtt = f.tp()->t_rttvar = 0;
      }
      timed_host h(*f.host);
      send_bytes(f.server, 100);
      ASSERT_TRUE(h.wait(1, 5));
      if (same_tick) {
        lock4 l;
        f.tp()->t_rtt = net_cticks() + 1;  // stamped odd at an even clock, read in the same tick
      } else {
        net_sleep_ms(100);
      }
      ecm_feed(segment_frame(host_seg(1001, f.iss + 101)));
      {
        lock4 l;
        EXPECT_EQ(f.tp()->t_rxtcur, 19200u) << (same_tick ? "same tick" : "100 ms");
      }
      send_bytes(f.server, 100);
      ASSERT_TRUE(h.wait(3, 10));
      EXPECT_NEAR_MS(h.segs[2].ms - h.segs[1].ms, 1000, (same_tick ? "same tick" : "100 ms"));
    });
  }
}

// The user's limit of retransmissions may pass the back-off table (up to
// 65535): the shifts past it back off by the last factor, the limit itself
// is retransmitted and the expiry after it drops.
TEST(TcpTimer, AUserLimitBeyondTheBackOffTableBacksOffByItsLastFactor) {
  with_stack([] {
    fixture f;
    f.establish();
    send_bytes(f.server, 100);
    lock4 l;
    tcp_conn *tp = f.tp();
    tp->t_max_rxtshift = 20;
    tp->t_rxtshift = TCP_MAXRXTSHIFT;
    tp->t_srtt = tp->t_rttvar = 0;
    tp->t_flags |= TF_RTT_SAMPLE;
    for (int shift = TCP_MAXRXTSHIFT + 1; shift <= 20; shift++) {
      tp->t_rxt_countdown = 1;
      tcp_fast_tick();
      ASSERT_NE(f.server->so_pcb, nullptr) << shift;
      EXPECT_EQ(tp->t_rxtshift, shift);
      EXPECT_EQ(tp->t_rxtcur, 64u * 19200u) << shift;
    }
    tp->t_rxt_countdown = 1;
    tcp_fast_tick();
    EXPECT_EQ(f.server->so_pcb, nullptr) << "one past the limit";
    EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
  });
}

// The initial retransmission time (option 8199, seconds) paces a SYN that
// gets no answer: 1 s, then twice that.
TEST(TcpTimer, TheInitialRetransmissionTimePacesTheSyn) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    ecm_feed(arp_from_host(1, kHost, kModule, nullptr));
    sock_record *so;
    {
      lock4 l;
      so = new_socket();
      const uint32_t one = 1;
      ASSERT_EQ(so_core_setopt(so, 8199, &one), 0);
    }
    timed_host h(host);
    {
      lock4 l;
      net_sockaddr_in there{2, port(80), kHost, {}};
      ASSERT_EQ(request(so, NET_PRU_CONNECT, nullptr, &there), 0);
    }
    ASSERT_TRUE(h.wait(3, 30));
    auto g = gaps(h.segs);
    EXPECT_TRUE(h.segs[2].seg.flags & SYN);
    EXPECT_NEAR_MS(g[0], 1000, "the first retransmission");
    EXPECT_NEAR_MS(g[1], 2000, "the second");
    free_socket(so);
  });
}

// The overall transmit time-out (option 8198, seconds) counts in the stack
// clock: data unacknowledged for 5 s drops the connection then, not before.
TEST(TcpTimer, TheOverallTransmitTimeOutExpiresAfterItsSeconds) {
  with_stack([] {
    fixture f;
    f.establish();
    {
      lock4 l;
      f.tp()->t_ot = 5;
      f.tp()->t_ot_arm = 1;
    }
    timed_host h(*f.host);
    send_bytes(f.server, 100);
    ASSERT_TRUE(h.wait(1, 5));
    ASSERT_TRUE(h.wait(999, 30, [&] { return f.server->so_pcb == nullptr; }));
    EXPECT_NEAR(double(now_ms() - h.segs[0].ms), 5000.0, 60.0);
    EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
  });
}

// A closed window is probed with one byte, a second apart at first and
// twice as long each time; six probes without an answer drop the
// connection with error 2.
TEST(TcpTimer, SixUnansweredPersistProbesDropTheConnection) {
  with_stack([] {
    fixture f;
    f.establish(0);
    timed_host h(*f.host);
    const uint64_t start = now_ms();
    send_bytes(f.server, 100);
    ASSERT_TRUE(h.wait(999, 400, [&] { return f.server->so_pcb == nullptr; }));
    ASSERT_FALSE(h.segs.empty());
    ASSERT_TRUE(h.segs.back().seg.flags & RST);
    h.segs.pop_back();
    ASSERT_EQ(h.segs.size(), 6u);
    const uint64_t want[] = {1000, 2000, 4000, 8000, 16000, 32000};
    uint64_t at = start;
    for (size_t i = 0; i < h.segs.size(); i++) {
      EXPECT_EQ(h.segs[i].seg.len, 1u) << i;
      EXPECT_EQ(h.segs[i].seg.seq, f.iss + 1) << i;
      if (i == 0) {
        // The slow tick's phase: the first probe within 500 ms before its time.
        EXPECT_GE(h.segs[i].ms - at, want[i] - 500) << "probe 1";
        EXPECT_LE(h.segs[i].ms - at, want[i] + kSlack) << "probe 1";
      } else {
        EXPECT_NEAR_MS(h.segs[i].ms - at, want[i], "probe " << i + 1);
      }
      at = h.segs[i].ms;
    }
    EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
  });
}

// Keep-alive with three probes 10 s apart after 10 s idle: each probe
// carries the byte before the oldest unacknowledged, and the connection is
// dropped 30 s after its idle time.
TEST(TcpTimer, KeepAliveProbesThenDropsAnIdleConnection) {
  with_stack([] {
    fixture f;
    f.establish();
    {
      lock4 l;
      f.server->so_options |= SO_KEEPALIVE;
      f.tp()->keep_idle = 20;
      f.tp()->keep_intvl = 20;
      f.tp()->keep_cnt = 3;
    }
    timed_host h(*f.host);
    ecm_feed(segment_frame(host_seg(1001, f.iss + 1)));  // the last segment: idle from here
    const uint64_t start = now_ms();
    ASSERT_TRUE(h.wait(999, 120, [&] { return f.server->so_pcb == nullptr; }));
    ASSERT_FALSE(h.segs.empty());
    ASSERT_TRUE(h.segs.back().seg.flags & RST);
    h.segs.pop_back();
    ASSERT_EQ(h.segs.size(), 3u);
    for (size_t i = 0; i < h.segs.size(); i++) {
      EXPECT_EQ(h.segs[i].seg.seq, f.iss) << i;
      EXPECT_EQ(h.segs[i].seg.ack, 1001u) << i;
      EXPECT_EQ(h.segs[i].seg.len, 1u) << "the probe byte " << i;
      EXPECT_NEAR(double(h.segs[i].ms - start), 10000.0 * double(i + 1), 510.0) << i;
    }
    EXPECT_NEAR(double(now_ms() - start), 40000.0, 610.0);
    EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
  });
}

// An in-order segment is acknowledged after the delayed-acknowledgement
// time (200 ms by default, 50 ms when set so).
TEST(TcpTimer, AnInOrderSegmentIsAcknowledgedAfterTheDelay) {
  for (uint32_t delay_ms : {200u, 50u}) {
    with_stack([&] {
      fixture f;
      f.establish();
      if (delay_ms != 200) {
        lock4 l;
        ASSERT_EQ(so_core_setopt(f.server, 8193, &delay_ms), 0);
      }
      timed_host h(*f.host);
      // The first acknowledgement sent reloads the delay from the option.
      ecm_feed(segment_frame(host_seg(1001, f.iss + 1, 8192, std::string(100, 'd'))));
      ASSERT_TRUE(h.wait(1, 5));
      const uint64_t start = now_ms();
      ecm_feed(segment_frame(host_seg(1101, f.iss + 1, 8192, std::string(100, 'e'))));
      ASSERT_TRUE(h.wait(2, 5));
      EXPECT_EQ(h.segs[1].seg.ack, 1201u);
      EXPECT_NEAR(double(h.segs[1].ms - start), double(delay_ms), 15.0) << delay_ms;
    });
  }
}

// TIME-WAIT ends 60 s after it began; FIN-WAIT-2 with its own idle limit
// (3 × 10 s) ends within one keep-alive interval past it, not after the
// stack's ten minutes.
TEST(TcpTimer, TheTwoMslTimerEndsTimeWaitAndAnIdleFinWait2) {
  for (bool time_wait : {true, false}) {
    with_stack([&] {
      fixture f;
      f.establish();
      if (!time_wait) {
        lock4 l;
        f.tp()->keep_intvl = 20;
        f.tp()->keep_cnt = 3;
      }
      timed_host h(*f.host);
      {
        lock4 l;
        ASSERT_EQ(request(f.server, NET_PRU_DISCONNECT), 0);
      }
      ASSERT_TRUE(h.wait(1, 5));
      ASSERT_TRUE(h.segs[0].seg.flags & FIN);
      wire_seg ack = host_seg(1001, f.iss + 2);
      if (time_wait) ack.flags |= FIN;
      ecm_feed(segment_frame(ack));
      const uint64_t start = now_ms();
      sock_record *so = f.server;
      {
        lock4 l;
        ASSERT_NE(so->so_pcb, nullptr);
        EXPECT_EQ(f.tp()->t_state, time_wait ? TCPS_TIME_WAIT : TCPS_FIN_WAIT_2);
      }
      ASSERT_TRUE(h.wait(999, 700, [&] { return so->so_pcb == nullptr; }));
      const double took = double(now_ms() - start);
      if (time_wait) {
        EXPECT_NEAR(took, 60000.0, 1100.0);  // seen within a second: nothing is sent
      } else {
        EXPECT_GE(took, 29500.0);
        EXPECT_LE(took, 40500.0);
      }
    });
  }
}

// A close with linger time 5 s whose data is never acknowledged drops the
// connection when the linger time is over.
TEST(TcpTimer, TheLingerTimeDropsAConnectionThatDoesNotClose) {
  with_stack([] {
    fixture f;
    f.establish();
    {
      lock4 l;
      f.server->so_options |= SO_LINGER;
      f.server->so_linger = 5;
    }
    timed_host h(*f.host);
    send_bytes(f.server, 100);
    const uint64_t start = now_ms();
    {
      lock4 l;
      ASSERT_EQ(request(f.server, NET_PRU_DISCONNECT), 0);
    }
    ASSERT_TRUE(h.wait(999, 30, [&] { return f.server->so_pcb == nullptr; }));
    EXPECT_NEAR(double(now_ms() - start), 5000.0, 510.0);
    EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
    ASSERT_FALSE(h.segs.empty());
    EXPECT_TRUE(h.segs.back().seg.flags & RST);
  });
}

// A tick task ended while it waited for lock 4 leaves the ticks running for
// the task that takes its place.
TEST(TcpTimer, ATickEndedWhileWaitingForTheLockLeavesTheTicksRunning) {
  with_stack([] {
    fixture f;
    f.establish();
    kt::thread stuck;
    {
      lock4 l;
      ASSERT_EQ(stuck.create("stuck tick", 40, [] { tcp_tick_run(); }), 0u);
      net_sleep_ms(50);  // it runs and blocks on the lock held here
      ASSERT_EQ(tx_thread_terminate(&stuck.tcb), 0u);
    }
    timed_host h(*f.host);
    ecm_feed(segment_frame(host_seg(1001, f.iss + 1, 8192, std::string(100, 'd'))));
    ASSERT_TRUE(h.wait(1, 5)) << "the delayed acknowledgement goes";
    EXPECT_EQ(h.segs[0].seg.ack, 1101u);
  });
}

}  // namespace
