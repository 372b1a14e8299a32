// Segments from a host on "ecm5" into a listening and an established
// connection: which are answered, which are ignored, which close it.
#include <gtest/gtest.h>
#include <string.h>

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
      {
        lock4 l;
        ASSERT_EQ(request(f.server, NET_PRU_DISCONNECT), 0);
      }
      wire_seg fin;
      fin.seq = 1001;
      fin.ack = f.iss + 2;
      fin.flags = FIN | ACK;
      ecm_feed(segment_frame(fin));
      {
        lock4 l;
        ASSERT_NE(f.server->so_pcb, nullptr);
        ASSERT_EQ(f.tp()->t_state, TCPS_TIME_WAIT) << c.what;
      }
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
        EXPECT_EQ(f.listener->so_q0len, 1) << "the new one waits for the handshake";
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
// waits for the delayed-acknowledgement time (200 ms by default) and the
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
