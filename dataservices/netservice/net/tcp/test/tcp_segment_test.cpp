// Segments from a host on "ecm5" into a listening and an established
// connection: which are answered, which are ignored, which close it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "net_socket.h"
#include "tcp_wire.h"

namespace {

using namespace tcp_test;
using namespace tcp_wire;
using namespace net_test;

TEST(TcpSegments, IntoAListener) {
  with_stack([] {
    fixture f;
    struct {
      const char *what;
      wire_seg s;
      bool answered;
      uint8_t flags;
      uint32_t ack;
      bool in_err;
    } cases[] = {
        {"SYN to a port without listener", {100, 0, SYN, 8192, 5, {}, kModule, 5000, 81, {}, 0}, true, RST | ACK, 101, false},
        {"data to a port without listener", {100, 0, ACK, 8192, 5, {1, 2, 3}, kModule, 5000, 81, {}, 0}, true, RST, 0, false},
        {"a reset gets no reset", {100, 0, RST, 8192, 5, {}, kModule, 5000, 81, {}, 0}, false, 0, 0, false},
        {"to the broadcast address", {100, 0, SYN, 8192, 5, {}, 0xFFFFFFFFu, 5000, 81, {}, 0}, false, 0, 0, false},
        {"data offset 4", {100, 0, SYN, 8192, 4, {}, kModule, 5000, 80, {}, 0}, false, 0, 0, true},
        {"data offset beyond the segment", {100, 0, SYN, 8192, 6, {}, kModule, 5000, 80, {}, 0}, false, 0, 0, true},
        {"an ACK to the listener", {100, 7, ACK, 8192, 5, {}, kModule, 5000, 80, {}, 0}, true, RST, 7, false},
    };
    for (auto &c : cases) {
      size_t before = sent_of_type(0x0800).size();
      uint32_t errs = tcp_mib_stats.tcpInErrs;
      ecm_feed(segment_frame(c.s));
      auto out = tcp_sent(before);
      ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.what;
      if (c.answered) {
        EXPECT_EQ(out[0].flags, c.flags) << c.what;
        if (c.flags & ACK) {
          EXPECT_EQ(out[0].ack, c.ack) << c.what;
        } else {
          EXPECT_EQ(out[0].seq, c.ack) << c.what << ": the reset takes the ACK as sequence";
        }
      }
      EXPECT_EQ(tcp_mib_stats.tcpInErrs - errs, c.in_err ? 1u : 0u) << c.what;
      lock4 l;
      EXPECT_EQ(f.listener->so_q0len + f.listener->so_qlen, 0) << c.what;
    }
  });
}

TEST(TcpSegments, ResetsIntoAnEstablishedConnection) {
  with_stack([] {
    fixture f;
    f.establish();
    // Outside the window, and old: ignored, the connection stays.
    for (uint32_t seq : {1001u + 100000u, 1001u - 5000u, 1002u}) {
      wire_seg rst;
      rst.seq = seq;
      rst.flags = RST;
      ecm_feed(segment_frame(rst));
      lock4 l;
      ASSERT_NE(f.server->so_pcb, nullptr) << seq;
      EXPECT_EQ(tcp_conn_of(f.server->so_pcb)->t_state, TCPS_ESTABLISHED) << seq;
    }
    wire_seg data;
    data.seq = 1001;
    data.ack = f.iss + 1;
    data.flags = ACK;
    data.data = bytes(100, 0x5A);
    size_t before = sent_of_type(0x0800).size();
    ecm_feed(segment_frame(data));
    {
      lock4 l;
      EXPECT_EQ(f.server->so_rcv.sb_cc, 100u);
    }
    // An out-of-order segment is held and acknowledged at once with the
    // old acknowledgement; the hole filling delivers both.
    wire_seg later = data;
    later.seq = 1201;
    ecm_feed(segment_frame(later));
    auto out = tcp_sent(before);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, 1101u);
    wire_seg hole = data;
    hole.seq = 1101;
    ecm_feed(segment_frame(hole));
    {
      lock4 l;
      EXPECT_EQ(f.server->so_rcv.sb_cc, 300u);
      EXPECT_EQ(tcp_conn_of(f.server->so_pcb)->rcv_nxt, 1301u);
    }
    wire_seg rst;
    rst.seq = 1301;
    rst.flags = RST;
    ecm_feed(segment_frame(rst));
    lock4 l;
    EXPECT_EQ(f.server->so_pcb, nullptr) << "a reset at the next expected sequence closes";
    EXPECT_EQ(f.server->so_error, NET_ECONNRESET);
    EXPECT_EQ(connection_count(), 1u) << "only the listener";
  });
}

TEST(TcpSegments, TheThirdDuplicateAcknowledgementRetransmitsOneSegment) {
  with_stack([] {
    fixture f;
    f.establish();
    size_t before = sent_of_type(0x0800).size();
    bytes data(3000, 0x33);
    {
      lock4 l;
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 1500)), 0);
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data() + 1500, 1500)), 0);
    }
    auto first = tcp_sent(before);
    ASSERT_GE(first.size(), 2u);
    uint32_t rexmit_before = tcp_mib_stats.tcpRetransSegs;
    wire_seg dup;
    dup.seq = 1001;
    dup.ack = f.iss + 1;
    dup.flags = ACK;
    for (int i = 1; i <= 3; i++) {
      size_t at = sent_of_type(0x0800).size();
      ecm_feed(segment_frame(dup));
      auto out = tcp_sent(at);
      if (i < 3) {
        EXPECT_TRUE(out.empty()) << "duplicate " << i << " sends nothing";
        continue;
      }
      ASSERT_EQ(out.size(), 1u) << "one segment, not the whole flight";
      EXPECT_EQ(out[0].seq, f.iss + 1);
      EXPECT_EQ(out[0].len, first[0].len);
    }
    lock4 l;
    tcp_conn *tp = tcp_conn_of(f.server->so_pcb);
    EXPECT_EQ(tp->snd_cwnd, tp->t_maxseg) << "the congestion window is one segment";
    EXPECT_EQ(tcp_mib_stats.tcpRetransSegs, rexmit_before + 1);
    EXPECT_EQ(tp->snd_nxt, tp->snd_max) << "the send point returns to where it was";
  });
}

TEST(TcpSegments, AZeroWindowIsProbedAndTheDataGoesWhenItOpens) {
  with_stack(
      [] {
        fixture f;
        f.establish(0);
        size_t before = sent_of_type(0x0800).size(), frames = f.host->sent.size();
        bytes data(3000);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
        {
          lock4 l;
          ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 1460)), 0);
          ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data() + 1460, 1540)), 0);
          EXPECT_TRUE(tcp_sent(before).empty()) << "nothing goes into a zero window";
          EXPECT_NE(tcp_conn_of(f.server->so_pcb)->t_timer[TCPT_PERSIST], 0) << "the persist timer runs";
        }
        ASSERT_TRUE(ecm_wait_sent(frames + 1, 60));
        auto out = tcp_sent(before);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].len, 1u) << "a one-byte probe";
        EXPECT_EQ(out[0].seq, f.iss + 1);
        // The host opens the window without taking the probe's byte.
        size_t after_probe = sent_of_type(0x0800).size();
        frames = f.host->sent.size();
        wire_seg open;
        open.seq = 1001;
        open.ack = f.iss + 1;
        open.flags = ACK;
        open.win = 8192;
        ecm_feed(segment_frame(open));
        // The opened window takes what the congestion window allows; the
        // host's acknowledgements bring the rest.
        uint32_t sent = 0;
        for (int round = 0; round < 10 && sent < 3000; round++) {
          ASSERT_TRUE(ecm_wait_sent(frames + 1, 60)) << sent;
          for (const seen &s : tcp_sent(after_probe)) {
            if (s.len && s.seq == f.iss + 1 + sent) sent += s.len;
          }
          after_probe = sent_of_type(0x0800).size();
          frames = f.host->sent.size();
          wire_seg ack = open;
          ack.ack = f.iss + 1 + sent;
          ecm_feed(segment_frame(ack));
        }
        EXPECT_EQ(sent, 3000u) << "everything once the window opened";
        lock4 l;
        EXPECT_EQ(tcp_conn_of(f.server->so_pcb)->t_timer[TCPT_PERSIST], 0);
      },
      [] {
        kt::options o;
        o.clock = BOARD_CLOCK_REAL;
        return o;
      }());
}

}  // namespace

namespace {

// A host's new SYN on the four-tuple of a connection the module closed
// first, now in TIME-WAIT: above what the old connection took it opens a
// new one at once; an old one is answered with the old acknowledgement, so
// that the host resets the old connection and tries again.
TEST(TcpSegments, ASynIntoTimeWait) {
  struct {
    const char *what;
    int32_t from_next;  // the SYN's sequence less the old next expected
    bool reopens;
  } cases[] = {{"above the old sequence", 100000, true}, {"below it", -5000, false}};
  for (auto &c : cases) {
    with_stack([&] {
      fixture f;
      f.establish();
      ASSERT_NO_FATAL_FAILURE(f.to_time_wait()) << c.what;
      size_t before = sent_of_type(0x0800).size();
      wire_seg syn;
      syn.seq = static_cast<uint32_t>(1002 + c.from_next);
      syn.flags = SYN;
      ecm_feed(segment_frame(syn));
      auto out = tcp_sent(before);
      ASSERT_EQ(out.size(), 1u) << c.what;
      lock4 l;
      if (c.reopens) {
        EXPECT_EQ(out[0].flags, SYN | ACK) << c.what;
        EXPECT_EQ(out[0].ack, syn.seq + 1) << c.what;
        EXPECT_EQ(f.server->so_pcb, nullptr) << "the old connection gave way";
        EXPECT_EQ(f.listener->so_q0len, 1) << "the new one is still in its handshake";
      } else {
        EXPECT_EQ(out[0].flags, ACK) << c.what;
        EXPECT_EQ(out[0].ack, 1002u) << c.what;
        ASSERT_NE(f.server->so_pcb, nullptr);
        EXPECT_EQ(f.tp()->t_state, TCPS_TIME_WAIT) << c.what;
        EXPECT_EQ(f.listener->so_q0len, 0) << c.what;
      }
    });
  }
}

}  // namespace

namespace {

// Socket option 8194 turns delayed acknowledgements off (1) or on (0). Off,
// every in-order segment is acknowledged as it comes; on, a lone segment
// holds on for the delayed-acknowledgement time (200 ms by default) and the
// second one since the last acknowledgement is acknowledged at once.
TEST(TcpSegments, DelayedAcknowledgementOffAcknowledgesEverySegmentAtOnce) {
  for (uint32_t off : {1u, 0u}) {
    with_stack([&] {
      SCOPED_TRACE(off ? "delayed acknowledgements off" : "delayed acknowledgements on");
      fixture f;
      f.establish();
      uint32_t mss = 0;
      {
        lock4 l;
        ASSERT_EQ(so_core_setopt(f.server, 8194, &off), 0);
        uint32_t read_back = 99;
        ASSERT_EQ(so_core_getopt(f.server, 8194, &read_back), 0);
        EXPECT_EQ(read_back, off);
        mss = f.tp()->t_maxseg;
      }
      uint32_t seq = 1001;
      auto feed_one = [&] {
        wire_seg d;
        d.seq = seq;
        d.ack = f.iss + 1;
        d.flags = ACK;  // no PSH: nothing asks for the acknowledgement
        d.data = bytes(mss, 0x61);
        seq += mss;
        size_t before = sent_of_type(0x0800).size();
        ecm_feed(segment_frame(d));
        return tcp_sent(before);
      };
      for (int i = 1; i <= 4; i++) {
        auto out = feed_one();
        const bool at_once = off || i % 2 == 0;
        ASSERT_EQ(out.size(), at_once ? 1u : 0u) << "segment " << i;
        if (!at_once) continue;
        EXPECT_EQ(out[0].flags & ACK, ACK);
        EXPECT_EQ(out[0].ack, seq) << "segment " << i << " and every one before it";
      }
      // A lone segment: off, answered at once; on, by the delayed
      // acknowledgement's countdown, on the 20th fast tick (200 ms). The
      // ticks are driven here with the connections' lock held, so the
      // "tcp tick" task cannot run one in between.
      const size_t before = sent_of_type(0x0800).size();
      auto out = feed_one();
      EXPECT_EQ(out.size(), off ? 1u : 0u);
      if (!off) {
        lock4 l;
        for (int tick = 1; tick < 20; tick++) {
          tcp_fast_tick();
          ASSERT_TRUE(tcp_sent(before).empty()) << "after " << tick * 10 << " ms";
        }
        tcp_fast_tick();
        out = tcp_sent(before);
        ASSERT_EQ(out.size(), 1u) << "after 200 ms";
      }
      EXPECT_EQ(out[0].ack, seq);
    });
  }
}

// A peer whose segments are below the module's maximum (a gateway with a
// smaller segment size of its own, a sender that writes in small pieces)
// still has its second segment acknowledged at once: in slow start it
// sends no third before that acknowledgement, so a delayed one would hold
// the stream for the whole delay.
TEST(TcpSegments, TheSecondSegmentIsAcknowledgedAtOnceWhateverItsSize) {
  struct {
    const char *what;
    uint32_t (*size)(uint32_t maxseg);
  } cases[] = {
      {"full-sized", [](uint32_t m) { return m; }},
      {"18 bytes short", [](uint32_t m) { return m - 18; }},
      {"a quarter", [](uint32_t m) { return m / 4; }},
  };
  for (auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(c.what);
      fixture f;
      f.establish();
      uint32_t size = 0;
      {
        lock4 l;
        size = c.size(f.tp()->t_maxseg);
      }
      uint32_t seq = 1001;
      for (int i = 1; i <= 4; i++) {
        wire_seg d;
        d.seq = seq;
        d.ack = f.iss + 1;
        d.flags = ACK;  // no PSH: nothing else asks for the acknowledgement
        d.data = bytes(size, 0x62);
        seq += size;
        const size_t before = sent_of_type(0x0800).size();
        ecm_feed(segment_frame(d));
        auto out = tcp_sent(before);
        if (i % 2) {
          EXPECT_TRUE(out.empty()) << "segment " << i << " waits for the delayed acknowledgement";
          continue;
        }
        ASSERT_EQ(out.size(), 1u) << "segment " << i << " is acknowledged at once";
        EXPECT_EQ(out[0].ack, seq) << "segment " << i << " and the one before it";
      }
    });
  }
}

// Header prediction takes only segments that acknowledge nothing new and
// keep the window; the others go the full way, where the second full
// segment since the last acknowledgement is acknowledged at once too.
TEST(TcpSegments, TheSecondFullSegmentIsAcknowledgedAtOnceOffThePredictedPath) {
  struct {
    const char *what;
    bool acks_data;  // each segment acknowledges 100 more of the module's bytes
    bool new_window;  // each segment offers another window
  } cases[] = {
      {"acknowledging data", true, false},
      {"changing the window", false, true},
  };
  for (auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(c.what);
      fixture f;
      f.establish();
      uint32_t mss = 0;
      {
        lock4 l;
        mss = f.tp()->t_maxseg;
        if (c.acks_data) {
          bytes data(300, 0x44);
          ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 300)), 0);
        }
      }
      uint32_t seq = 1001, acked = 0;
      uint16_t win = 8192;
      const uint32_t preddat = tcp_input_stats.preddat;
      for (int i = 1; i <= 2; i++) {
        wire_seg d;
        d.seq = seq;
        if (c.acks_data) acked += 100;
        if (c.new_window) win = static_cast<uint16_t>(win + 1000);
        d.ack = f.iss + 1 + acked;
        d.win = win;
        d.flags = ACK;
        d.data = bytes(mss, 0x61);
        seq += mss;
        size_t before = sent_of_type(0x0800).size();
        ecm_feed(segment_frame(d));
        auto out = tcp_sent(before);
        if (i == 1) {
          EXPECT_TRUE(out.empty()) << "the first is held for the delayed acknowledgement";
          continue;
        }
        ASSERT_EQ(out.size(), 1u) << "the second is acknowledged at once";
        EXPECT_EQ(out[0].ack, seq);
        EXPECT_EQ(out[0].len, 0u);
      }
      EXPECT_EQ(tcp_input_stats.preddat, preddat) << "neither segment was predicted";
    });
  }
}

// Option 8193 takes the delayed-acknowledgement time from 10 to 1000 ms,
// both ends included, and refuses one past either end without changing it.
TEST(TcpSegments, TheDelayedAcknowledgementTimeIsTakenFrom10To1000Ms) {
  with_stack([] {
    fixture f;
    f.establish();
    struct {
      uint32_t ms;
      bool taken;
    } cases[] = {{9, false}, {10, true}, {1000, true}, {1001, false}, {0, false}, {250, true}};
    uint32_t now = 200;
    lock4 l;
    for (const auto &c : cases) {
      EXPECT_EQ(so_core_setopt(f.server, 8193, &c.ms), c.taken ? 0 : SOE_INVAL) << c.ms;
      if (c.taken) now = c.ms / 10 * 10;
      uint32_t got = 0;
      ASSERT_EQ(so_core_getopt(f.server, 8193, &got), 0);
      EXPECT_EQ(got, now) << c.ms;
    }
  });
}

}  // namespace

namespace {

// A connection of the module brought to a state by segments from the host
// and the module's own requests: h is the host's next sequence (what the
// module expects next), m the module's highest sequence sent.
struct at_state {
  sock_record *so = nullptr;
  uint32_t h = 0, m = 0;
  uint16_t lport = 80;  // the module's port
};

wire_seg from_host(const at_state &a, uint8_t flags, int32_t dseq, int32_t dack, size_t len = 0) {
  wire_seg s;
  s.seq = a.h + static_cast<uint32_t>(dseq);
  s.ack = a.m + static_cast<uint32_t>(dack);
  s.flags = flags;
  s.dport = a.lport;
  s.data = bytes(len, 0x42);
  return s;
}

// The module's answers to one segment from the host.
std::vector<seen> host_sends(const wire_seg &s) {
  size_t before = sent_of_type(0x0800).size();
  ecm_feed(segment_frame(s));
  return tcp_sent(before);
}

void reach(fixture &f, int state, at_state &a) {
  if (state == TCPS_SYN_SENT) {
    lock4 l;
    a.so = f.server = new_socket();
    net_sockaddr_in there{2, port(5000), kHost, {}};
    size_t before = sent_of_type(0x0800).size();
    ASSERT_EQ(request(a.so, NET_PRU_CONNECT, nullptr, &there), 0);
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN);
    a.m = out[0].seq + 1;
    a.h = 7000;
    a.lport = net_swap16(a.so->so_pcb->lport);
    return;
  }
  if (state == TCPS_SYN_RECEIVED) {
    wire_seg syn;
    syn.seq = 1000;
    syn.flags = SYN;
    auto out = host_sends(syn);
    ASSERT_EQ(out.size(), 1u);
    f.iss = out[0].seq;
    lock4 l;
    a.so = f.listener->so_q0;
    ASSERT_NE(a.so, nullptr);
    a.h = 1001;
    a.m = f.iss + 1;
    return;
  }
  f.establish();
  a.so = f.server;
  a.h = 1001;
  a.m = f.iss + 1;
  auto close_here = [&] {
    lock4 l;
    size_t before = sent_of_type(0x0800).size();
    ASSERT_EQ(request(a.so, NET_PRU_DISCONNECT), 0);
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].flags & FIN);
    a.m++;
  };
  auto host_fin = [&](int32_t dack) {
    ASSERT_EQ(host_sends(from_host(a, FIN | ACK, 0, dack)).size(), 1u);
    a.h++;
  };
  switch (state) {
  case TCPS_CLOSE_WAIT:
    host_fin(0);
    break;
  case TCPS_LAST_ACK:
    host_fin(0);
    close_here();
    break;
  case TCPS_FIN_WAIT_1:
    close_here();
    break;
  case TCPS_FIN_WAIT_2:
    close_here();
    EXPECT_TRUE(host_sends(from_host(a, ACK, 0, 0)).empty());
    break;
  case TCPS_CLOSING:
    close_here();
    host_fin(-1);
    break;
  case TCPS_TIME_WAIT:
    close_here();
    host_fin(0);
    break;
  default:
    break;
  }
  lock4 l;
  ASSERT_NE(a.so->so_pcb, nullptr);
  ASSERT_EQ(tcp_conn_of(a.so->so_pcb)->t_state, state);
}

constexpr int kClosed = -1;
constexpr uint32_t kRcvSpace = 24820;  // the module's receive window
constexpr int32_t kHostWindow = 8192;   // the largest window the host offered

// One segment from the host into a connection in each state, and what the
// module answers: the flags (SYN, RST and ACK) of its one segment, or none,
// its sequence less m and acknowledgement less h, and the state it is left
// in. An acknowledgement's sequence is the module's next (its FIN's while
// that is not acknowledged: the FIN goes with it again); a challenge
// acknowledgement answers a reset or a SYN that only a blind guess sends.
TEST(TcpSegments, EachStateAnswersEachKindOfSegment) {
  struct {
    int state;
    const char *what;
    uint8_t flags;
    int32_t dseq, dack;
    size_t len;
    uint8_t out;  // 0: the module sends nothing
    int32_t out_dseq, out_dack;
    int after;
    int32_t error;
  } cases[] = {
      {TCPS_SYN_SENT, "SYN+ACK of our SYN", SYN | ACK, 0, 0, 0, ACK, 0, 1, TCPS_ESTABLISHED, 0},
      {TCPS_SYN_SENT, "SYN+ACK with data", SYN | ACK | PSH, 0, 0, 5, ACK, 0, 6, TCPS_ESTABLISHED, 0},
      {TCPS_SYN_SENT, "SYN+ACK of the initial sequence", SYN | ACK, 0, -1, 0, RST, -1, 0, TCPS_SYN_SENT, 0},
      {TCPS_SYN_SENT, "SYN+ACK beyond our SYN", SYN | ACK, 0, 1, 0, RST, 1, 0, TCPS_SYN_SENT, 0},
      {TCPS_SYN_SENT, "a reset without ACK", RST, 0, 0, 0, 0, 0, 0, TCPS_SYN_SENT, 0},
      {TCPS_SYN_SENT, "a refusal", RST | ACK, 0, 0, 0, 0, 0, 0, kClosed, NET_ECONNREFUSED},
      {TCPS_SYN_SENT, "a simultaneous open", SYN, 0, 0, 0, SYN | ACK, -1, 1, TCPS_SYN_RECEIVED, 0},
      {TCPS_SYN_RECEIVED, "ACK of our SYN", ACK, 0, 0, 0, 0, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_SYN_RECEIVED, "ACK of the initial sequence", ACK, 0, -1, 0, RST, -1, 0, TCPS_SYN_RECEIVED, 0},
      {TCPS_SYN_RECEIVED, "ACK beyond our SYN", ACK, 0, 1, 0, RST, 1, 0, TCPS_SYN_RECEIVED, 0},
      {TCPS_SYN_RECEIVED, "the SYN again", SYN, -1, 0, 0, SYN | ACK, -1, 0, TCPS_SYN_RECEIVED, 0},
      {TCPS_SYN_RECEIVED, "an exact reset", RST, 0, 0, 0, 0, 0, 0, kClosed, 0},
      {TCPS_SYN_RECEIVED, "a reset in the window", RST, 10, 0, 0, SYN | ACK, -1, 0, TCPS_SYN_RECEIVED, 0},
      {TCPS_ESTABLISHED, "an exact reset", RST, 0, 0, 0, 0, 0, 0, kClosed, NET_ECONNRESET},
      {TCPS_ESTABLISHED, "a reset in the window", RST, 1, 0, 0, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "a reset at the window's last byte", RST, kRcvSpace - 1, 0, 0, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "a reset just past the window", RST, kRcvSpace, 0, 0, 0, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "an old reset", RST, -1, 0, 0, 0, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "a SYN at the next sequence", SYN, 0, 0, 0, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "a SYN in the window", SYN | ACK, 500, 0, 0, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "data in order, pushed", ACK | PSH, 0, 0, 10, ACK, 0, 10, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "data out of order", ACK, 100, 0, 10, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "old data", ACK, -10, 0, 10, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "data beyond the window", ACK, kRcvSpace, 0, 10, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "an ACK of what was never sent", ACK, 0, 1, 0, ACK, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "an ACK at the largest window's edge", ACK | PSH, 0, -kHostWindow, 10, ACK, 0, 10,
       TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "an ACK older than the largest window", ACK | PSH, 0, -kHostWindow - 1, 10, ACK, 0, 0,
       TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "no ACK", PSH, 0, 0, 10, 0, 0, 0, TCPS_ESTABLISHED, 0},
      {TCPS_ESTABLISHED, "the peer's FIN", FIN | ACK, 0, 0, 0, ACK, 0, 1, TCPS_CLOSE_WAIT, 0},
      {TCPS_CLOSE_WAIT, "an exact reset", RST, 0, 0, 0, 0, 0, 0, kClosed, NET_ECONNRESET},
      {TCPS_CLOSE_WAIT, "a reset in the window", RST, 5, 0, 0, ACK, 0, 0, TCPS_CLOSE_WAIT, 0},
      {TCPS_CLOSE_WAIT, "the FIN again", FIN | ACK, -1, 0, 0, ACK, 0, 0, TCPS_CLOSE_WAIT, 0},
      {TCPS_FIN_WAIT_1, "ACK of our FIN", ACK, 0, 0, 0, 0, 0, 0, TCPS_FIN_WAIT_2, 0},
      {TCPS_FIN_WAIT_1, "the peer's FIN, ours not acknowledged", FIN | ACK, 0, -1, 0, ACK, -1, 1, TCPS_CLOSING, 0},
      {TCPS_FIN_WAIT_1, "the peer's FIN and ACK of ours", FIN | ACK, 0, 0, 0, ACK, 0, 1, TCPS_TIME_WAIT, 0},
      {TCPS_FIN_WAIT_1, "an exact reset", RST, 0, 0, 0, 0, 0, 0, kClosed, NET_ECONNRESET},
      {TCPS_FIN_WAIT_1, "a SYN in the window", SYN, 3, 0, 0, ACK, -1, 0, TCPS_FIN_WAIT_1, 0},
      {TCPS_FIN_WAIT_2, "the peer's FIN", FIN | ACK, 0, 0, 0, ACK, 0, 1, TCPS_TIME_WAIT, 0},
      {TCPS_FIN_WAIT_2, "data", ACK | PSH, 0, 0, 10, ACK, 0, 10, TCPS_FIN_WAIT_2, 0},
      {TCPS_FIN_WAIT_2, "a reset in the window", RST, 7, 0, 0, ACK, 0, 0, TCPS_FIN_WAIT_2, 0},
      {TCPS_FIN_WAIT_2, "an exact reset", RST, 0, 0, 0, 0, 0, 0, kClosed, NET_ECONNRESET},
      {TCPS_CLOSING, "ACK of our FIN", ACK, 0, 0, 0, 0, 0, 0, TCPS_TIME_WAIT, 0},
      {TCPS_CLOSING, "an exact reset", RST, 0, 0, 0, 0, 0, 0, kClosed, 0},
      {TCPS_LAST_ACK, "ACK of our FIN", ACK, 0, 0, 0, 0, 0, 0, kClosed, 0},
      {TCPS_LAST_ACK, "a reset in the window", RST, 9, 0, 0, ACK, -1, 0, TCPS_LAST_ACK, 0},
      {TCPS_TIME_WAIT, "the FIN again", FIN | ACK, -1, 0, 0, ACK, 0, 0, TCPS_TIME_WAIT, 0},
      {TCPS_TIME_WAIT, "a reset in the window", RST, 4, 0, 0, ACK, 0, 0, TCPS_TIME_WAIT, 0},
      {TCPS_TIME_WAIT, "an exact reset", RST, 0, 0, 0, 0, 0, 0, kClosed, 0},
  };
  for (auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(std::string(c.what) + " in state " + std::to_string(c.state));
      fixture f;
      at_state a;
      reach(f, c.state, a);
      if (testing::Test::HasFatalFailure()) return;
      auto out = host_sends(from_host(a, c.flags, c.dseq, c.dack, c.len));
      EXPECT_EQ(out.size(), c.out ? 1u : 0u);
      if (c.out && !out.empty()) {
        EXPECT_EQ(out[0].flags & (SYN | RST | ACK), c.out);
        EXPECT_EQ(static_cast<int32_t>(out[0].seq - a.m), c.out_dseq);
        if (c.out & ACK) {
          EXPECT_EQ(static_cast<int32_t>(out[0].ack - a.h), c.out_dack);
        }
      }
      lock4 l;
      if (c.state == TCPS_SYN_RECEIVED) {
        // The spawned socket goes with its connection.
        if (c.after == kClosed) {
          EXPECT_EQ(f.listener->so_q0len + f.listener->so_qlen, 0);
          return;
        }
        EXPECT_EQ(f.listener->so_qlen, c.after == TCPS_ESTABLISHED ? 1 : 0) << "ready to be accepted";
      }
      if (c.after == kClosed) {
        EXPECT_EQ(a.so->so_pcb, nullptr);
        EXPECT_EQ(a.so->so_error, c.error);
        return;
      }
      EXPECT_NE(a.so->so_pcb, nullptr);
      if (a.so->so_pcb) {
        EXPECT_EQ(tcp_conn_of(a.so->so_pcb)->t_state, c.after);
      }
    });
  }
}

// A retransmitted FIN in TIME-WAIT says our last acknowledgement was lost:
// it is acknowledged again and TIME-WAIT lasts its whole time from then.
TEST(TcpSegments, TheFinAgainRestartsTimeWait) {
  with_stack([] {
    fixture f;
    at_state a;
    reach(f, TCPS_TIME_WAIT, a);
    {
      lock4 l;
      tcp_conn_of(a.so->so_pcb)->t_timer[TCPT_2MSL] = 5;
    }
    auto out = host_sends(from_host(a, FIN | ACK, -1, 0));
    ASSERT_EQ(out.size(), 1u);
    lock4 l;
    EXPECT_EQ(tcp_conn_of(a.so->so_pcb)->t_timer[TCPT_2MSL], 120);
  });
}

// The send window follows the newest segment as RFC 793 orders them: a
// later sequence, or the same one with an acknowledgement no older, even
// when the window shrinks; a segment with an older acknowledgement leaves
// it.
TEST(TcpSegments, TheSendWindowFollowsTheNewestSegment) {
  struct {
    const char *what;
    int32_t dack;  // from the highest acknowledgement so far
    uint16_t win;
    uint32_t taken;
  } cases[] = {
      {"same acknowledgement, smaller window", 0, 4096, 4096},
      {"same acknowledgement, larger window", 0, 16000, 16000},
      {"older acknowledgement, larger window", -500, 16000, 8192},
  };
  for (auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(c.what);
      fixture f;
      f.establish();
      bytes data(1000, 0x11);
      {
        lock4 l;
        ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 1000)), 0);
      }
      at_state a;
      a.h = 1001;
      a.m = f.iss + 1 + 1000;
      EXPECT_TRUE(host_sends(from_host(a, ACK, 0, 0)).empty());
      wire_seg w = from_host(a, ACK, 0, c.dack);
      w.win = c.win;
      host_sends(w);
      lock4 l;
      EXPECT_EQ(f.tp()->snd_wnd, c.taken);
    });
  }
}

}  // namespace

namespace {

// Data that comes with the host's SYN waits in the out-of-order queue until
// the handshake completes, and is then the socket's and acknowledged.
TEST(TcpSegments, DataOnTheSynIsDeliveredOnceOurSynIsAcknowledged) {
  with_stack([] {
    fixture f;
    at_state a;
    wire_seg syn;
    syn.seq = 1000;
    syn.flags = SYN;
    syn.data = {'h', 'e', 'l', 'l', 'o'};
    auto out = host_sends(syn);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN | ACK);
    EXPECT_EQ(out[0].ack, 1001u) << "only the SYN, while our own is not acknowledged";
    a.h = 1001;
    a.m = out[0].seq + 1;
    out = host_sends(from_host(a, ACK, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 1006u);
    lock4 l;
    sock_record *so = take_accepted(f.listener);
    ASSERT_NE(so, nullptr);
    f.server = so;
    EXPECT_EQ(so->so_rcv.sb_cc, 5u);
  });
}

// Segments the trimming settles: into a closed window only a probe at the
// next sequence is acknowledged as one; an old one-byte segment (a keep-alive
// probe) still has its acknowledgement of our data applied, a longer old one
// does not; data for a socket already closed by its user resets.
TEST(TcpSegments, SegmentsTheWindowTrimsAreProbesOldAcknowledgementsOrResets) {
  with_stack([] {
    fixture f;
    f.establish();
    at_state a;
    a.so = f.server;
    a.h = 1001;
    a.m = f.iss + 1;
    for (int i = 0; i < 17; i++) {  // 17 x 1460 bytes fill the 24820-byte window
      host_sends(from_host(a, ACK, 0, 0, 1460));
      a.h += 1460;
    }
    {
      lock4 l;
      ASSERT_EQ(f.server->so_rcv.sb_cc, 24820u);
    }
    const uint32_t probes = tcp_input_stats.rcvwinprobe;
    auto out = host_sends(from_host(a, ACK, 0, 0, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, a.h) << "the probe's byte is not taken";
    EXPECT_EQ(out[0].win, 0u);
    EXPECT_EQ(tcp_input_stats.rcvwinprobe, probes + 1);
    out = host_sends(from_host(a, ACK, 1, 0, 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, a.h);
    EXPECT_EQ(tcp_input_stats.rcvwinprobe, probes + 1) << "one past the next sequence is no probe";
    {
      lock4 l;
      std::vector<uint8_t> all;
      read_all(f.server, all);
      bytes data(300, 0x22);
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 300)), 0);
    }
    // Old segments of two bytes, then one, acknowledging 100 of our bytes.
    host_sends(from_host(a, ACK, -2, 100, 2));
    {
      lock4 l;
      EXPECT_EQ(f.server->so_snd.sb_cc, 300u) << "an old segment of two bytes acknowledges nothing";
    }
    out = host_sends(from_host(a, ACK, -1, 100, 1));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].ack, a.h);
    {
      lock4 l;
      EXPECT_EQ(f.server->so_snd.sb_cc, 200u) << "the old byte's acknowledgement is applied";
      f.server->so_state |= SS_NOFDREF;  // as the socket core leaves a socket its user closed
      ASSERT_EQ(request(f.server, NET_PRU_SHUTDOWN), 0);
      ASSERT_EQ(f.tp()->t_state, TCPS_FIN_WAIT_1);
    }
    f.server = nullptr;  // the stack frees a socket without descriptor with its connection
    out = host_sends(from_host(a, ACK, 0, 0, 10));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags & RST, RST);
    lock4 l;
    EXPECT_EQ(connection_count(), 1u) << "nobody is left to read the data: only the listener";
  });
}

// An established connection's in-order data and pure acknowledgements take
// the predicted path; a segment that carries more (a FIN) takes the full
// one, and both its data and its FIN land.
TEST(TcpSegments, HeaderPredictionTakesOnlyThePlainCases) {
  with_stack([] {
    fixture f;
    f.establish(2000);  // below the congestion window: an acknowledgement opens nothing
    at_state a;
    auto seg = [&](uint8_t flags, int32_t dack, size_t len) {
      wire_seg w = from_host(a, flags, 0, dack, len);
      w.win = 2000;
      return w;
    };
    a.so = f.server;
    a.h = 1001;
    a.m = f.iss + 1;
    const uint32_t data_hits = tcp_input_stats.preddat, ack_hits = tcp_input_stats.predack;
    auto out = host_sends(seg(ACK | PSH, 0, 10));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, a.h + 10);
    EXPECT_EQ(tcp_input_stats.preddat, data_hits + 1);
    a.h += 10;
    {
      lock4 l;
      bytes data(100, 0x33);
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 100)), 0);
    }
    EXPECT_TRUE(host_sends(seg(ACK, 100, 0)).empty());
    EXPECT_EQ(tcp_input_stats.predack, ack_hits + 1);
    a.m += 100;
    {
      lock4 l;
      EXPECT_EQ(f.server->so_snd.sb_cc, 0u);
      EXPECT_EQ(f.tp()->snd_wnd, 2000u) << "the window the host offers, not less what it took";
    }
    out = host_sends(seg(FIN | ACK | PSH, 0, 10));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, a.h + 11) << "the data and the FIN";
    EXPECT_EQ(tcp_input_stats.preddat, data_hits + 1);
    lock4 l;
    EXPECT_EQ(f.server->so_rcv.sb_cc, 20u);
    EXPECT_EQ(f.tp()->t_state, TCPS_CLOSE_WAIT);
  });
}

}  // namespace

namespace {

// A segment's frame with four bytes of IPv4 options (no-operations) in its
// IPv4 header.
bytes with_ip_options(bytes frame) {
  const size_t ip = 14;
  frame.insert(frame.begin() + ip + 20, {1, 1, 1, 1});
  frame[ip] = 0x46;
  uint16_t total = static_cast<uint16_t>((frame[ip + 2] << 8 | frame[ip + 3]) + 4);
  frame[ip + 2] = static_cast<uint8_t>(total >> 8);
  frame[ip + 3] = static_cast<uint8_t>(total);
  frame[ip + 10] = frame[ip + 11] = 0;
  uint16_t sum = inet_sum(&frame[ip], 24);
  frame[ip + 10] = static_cast<uint8_t>(sum >> 8);
  frame[ip + 11] = static_cast<uint8_t>(sum);
  return frame;
}

// IPv4 options before the TCP header are no part of the segment: its
// checksum, header and data are found behind them.
TEST(TcpSegments, IpOptionsBeforeTheSegmentAreSteppedOver) {
  with_stack([] {
    fixture f;
    f.establish();
    at_state a;
    a.h = 1001;
    a.m = f.iss + 1;
    wire_seg d = from_host(a, ACK | PSH, 0, 0);
    d.data = {'a', 'b', 'c', 'd', 'e'};
    size_t before = sent_of_type(0x0800).size();
    ecm_feed(with_ip_options(segment_frame(d)));
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, a.h + 5);
    std::vector<uint8_t> got;
    lock4 l;
    read_all(f.server, got);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcde");
  });
}

}  // namespace
