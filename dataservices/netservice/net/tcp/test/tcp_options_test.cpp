// Options, urgent data, callback sockets and the packet send, seen from a
// host on "ecm5": what the stack agrees to, reports and puts on the wire.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tcp_wire.h"

namespace {

using namespace tcp_wire;

const bytes kMss500 = {2, 4, 0x01, 0xF4};
const bytes kAllSyn = {2, 4, 0x01, 0xF4, 4, 2, 3, 3, 7, 1};  // MSS 500, SACK permitted, window scale 7

wire_seg data_seg(uint32_t seq, uint32_t ack, const std::string &text) {
  wire_seg s;
  s.seq = seq;
  s.ack = ack;
  s.flags = ACK;
  s.data.assign(text.begin(), text.end());
  return s;
}

std::string stream_of(sock_record *so) {
  std::vector<uint8_t> v;
  lock4 l;
  for (mbuf *r = so->so_rcv.sb_mb; r; r = r->m_act)
    for (mbuf *m = r; m; m = m->m_next) v.insert(v.end(), m->m_data, m->m_data + m->m_len);
  return std::string(v.begin(), v.end());
}

TEST(TcpOptions, WindowScaleAndSackArePermittedOnlyWhenBothSidesAsk) {
  struct {
    const char *what;
    uint16_t listener_options;
    bytes syn_opts;
    bool sack, scale;
    uint32_t window_of_100;
  } cases[] = {
      {"both sides ask", SO_SACK | SO_WSCALE, kAllSyn, true, true, 100u << 7},
      {"the host does not", SO_SACK | SO_WSCALE, kMss500, false, false, 100},
      {"the socket does not", 0, kAllSyn, false, false, 100},
  };
  for (auto &c : cases) {
    with_stack([&] {
      fixture f(c.listener_options);
      f.establish(100, c.syn_opts);
      EXPECT_EQ(!option(f.synack, 4).empty(), c.sack) << c.what;
      bytes ws = option(f.synack, 3);
      EXPECT_EQ(!ws.empty(), c.scale) << c.what;
      if (!ws.empty()) {
        EXPECT_EQ(ws.size(), 3u) << c.what;
      }
      EXPECT_EQ(f.synack.win, 24820u) << c.what << ": a SYN's window is never scaled";
      EXPECT_EQ(f.synack.opts.size() % 4, 0u) << c.what;
      lock4 l;
      EXPECT_EQ(f.tp()->snd_wnd, c.window_of_100) << c.what << ": the host's window after the handshake";
      EXPECT_EQ(f.tp()->t_maxseg, 500u) << c.what;
    });
  }
}

TEST(TcpOptions, TheStacksSynOffersSackAndWindowScale) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    (void)host;
    ecm_feed(arp_from_host(1, kHost, kModule, nullptr));
    size_t before = sent_of_type(0x0800).size();
    sock_record *so;
    {
      lock4 l;
      so = new_socket();
      so->so_options |= SO_SACK | SO_WSCALE;
      net_sockaddr_in there{2, port(80), kHost, {}};
      ASSERT_EQ(request(so, NET_PRU_CONNECT, nullptr, &there), 0);
    }
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN);
    EXPECT_EQ(option(out[0], 4).size(), 2u);
    bytes ws = option(out[0], 3);
    ASSERT_EQ(ws.size(), 3u);
    EXPECT_EQ(ws[2], 0u) << "the default receive buffer needs no scale";
    EXPECT_EQ(out[0].opts.size() % 4, 0u);
    free_socket(so);
  });
}

// The host sends around two holes; each acknowledgement reports the block
// of the newest segment first, and the blocks follow the queue as it fills.
TEST(TcpOptions, OutOfOrderDataIsReportedNewestBlockFirst) {
  with_stack([] {
    fixture f(SO_SACK | SO_WSCALE);
    f.establish(8192, kAllSyn);
    uint32_t a = f.iss + 1;
    using blocks = std::vector<std::pair<uint32_t, uint32_t>>;
    struct {
      uint32_t seq;
      uint32_t ack;
      blocks expect;
    } steps[] = {
        {1001, 1101, {}},
        {1301, 1101, {{1301, 1401}}},
        {1601, 1101, {{1601, 1701}, {1301, 1401}}},
        {1401, 1101, {{1301, 1501}, {1601, 1701}}},
        {1501, 1101, {{1301, 1701}}},
        {1101, 1201, {{1301, 1701}}},
        {1201, 1701, {}},
    };
    for (auto &st : steps) {
      size_t before = sent_of_type(0x0800).size();
      ecm_feed(segment_frame(data_seg(st.seq, a, std::string(100, 'x'))));
      if (st.expect.empty() && st.seq == 1001) continue;  // in order: acknowledged later
      auto out = tcp_sent(before);
      ASSERT_FALSE(out.empty()) << st.seq;
      EXPECT_EQ(out.back().ack, st.ack) << st.seq;
      EXPECT_EQ(sack_blocks(out.back(), 0), st.expect) << st.seq;
      EXPECT_EQ(out.back().opts.size() % 4, 0u) << st.seq;
    }
    EXPECT_EQ(stream_of(f.server).size(), 700u);
  });
}

// Out-of-order data given up by the reassembly timer, again and again:
// segments arriving out of order later are still reported.
TEST(TcpOptions, GivenUpOutOfOrderDataLeavesNoStaleReport) {
  with_stack([] {
    fixture f(SO_SACK | SO_WSCALE);
    f.establish(8192, kAllSyn);
    uint32_t a = f.iss + 1;
    for (uint32_t i = 0; i < TCP_SACK_ARRIVALS + 5; i++) {
      ecm_feed(segment_frame(data_seg(1101 + i, a, "x")));
      lock4 l;
      ASSERT_EQ(tcp_timer_fire(f.tp(), 5), f.tp());  // the reassembly timer gives it up
    }
    size_t before = sent_of_type(0x0800).size();
    ecm_feed(segment_frame(data_seg(1501, a, "late")));
    auto out = tcp_sent(before);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(sack_blocks(out.back(), 0), (std::vector<std::pair<uint32_t, uint32_t>>{{1501, 1505}}));
  });
}

// Five segments out, the host reports the second and fourth missing: each
// new report sends one hole, and a hole already sent is not sent again.
TEST(TcpOptions, EachReportedHoleIsRetransmittedOnce) {
  with_stack([] {
    fixture f(SO_SACK | SO_WSCALE);
    f.establish(8192, kAllSyn);
    uint32_t a = f.iss + 1;
    size_t before = sent_of_type(0x0800).size();
    bytes data(2500);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
    {
      lock4 l;
      f.tp()->t_flags |= TF_NODELAY;
      for (size_t at = 0; at < data.size(); at += 500) {
        mbuf *m = bytes_mbuf(data.data() + at, 500);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(request(f.server, NET_PRU_SEND, m), 0);
      }
    }
    auto first = tcp_sent(before);
    ASSERT_EQ(first.size(), 5u);
    auto sack = [&](uint32_t ack, std::vector<std::pair<uint32_t, uint32_t>> b) {
      wire_seg s;
      s.seq = 1001;
      s.ack = a + ack;
      s.flags = ACK;
      s.opts = {1, 1, 5, static_cast<uint8_t>(2 + 8 * b.size())};
      for (auto &[x, y] : b) {
        for (uint32_t v : {a + x, a + y})
          for (int k = 3; k >= 0; k--) s.opts.push_back(static_cast<uint8_t>(v >> (8 * k)));
      }
      size_t at = sent_of_type(0x0800).size();
      ecm_feed(segment_frame(s));
      return tcp_sent(at);
    };
    uint32_t rexmit = tcp_mib_stats.tcpRetransSegs;
    auto out = sack(500, {{1000, 1500}, {2000, 2500}});
    ASSERT_EQ(out.size(), 1u) << "the first hole";
    EXPECT_EQ(out[0].seq - a, 500u);
    EXPECT_EQ(out[0].len, 500u);
    EXPECT_TRUE(out[0].data == bytes(data.begin() + 500, data.begin() + 1000));
    out = sack(500, {{2000, 2500}, {1000, 1500}});
    ASSERT_EQ(out.size(), 1u) << "the second hole, not the first again";
    EXPECT_EQ(out[0].seq - a, 1500u);
    out = sack(500, {{2000, 2500}, {1000, 1500}});
    EXPECT_TRUE(out.empty()) << "the same report sends nothing";
    EXPECT_EQ(tcp_mib_stats.tcpRetransSegs, rexmit + 2);
    // Everything acknowledged: the record and the holes are gone.
    out = sack(2500, {});
    lock4 l;
    EXPECT_EQ(f.tp()->rexmit_count, 0u);
    EXPECT_EQ(f.tp()->hole_start[0], f.tp()->hole_end[0]);
  });
}

// The oldest segment's retransmission by the recovery is lost too: the
// third duplicate still sends it, and the time-out stays armed.
TEST(TcpOptions, TheThirdDuplicateResendsTheOldestEvenAfterTheRecoverySentIt) {
  with_stack([] {
    fixture f(SO_SACK | SO_WSCALE);
    f.establish(8192, kAllSyn);
    uint32_t a = f.iss + 1;
    bytes data(2500, 0x42);
    {
      lock4 l;
      f.tp()->t_flags |= TF_NODELAY;
      for (size_t at = 0; at < data.size(); at += 500) ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(&data[at], 500)), 0);
    }
    auto dup = [&](uint32_t sacked_to) {
      wire_seg s;
      s.seq = 1001;
      s.ack = a;
      s.flags = ACK;
      s.opts = {1, 1, 5, 10};
      for (uint32_t v : {a + 500, a + sacked_to})
        for (int k = 3; k >= 0; k--) s.opts.push_back(static_cast<uint8_t>(v >> (8 * k)));
      size_t at = sent_of_type(0x0800).size();
      ecm_feed(segment_frame(s));
      return tcp_sent(at);
    };
    auto out = dup(1000);
    ASSERT_EQ(out.size(), 1u) << "the recovery sends the hole at the oldest";
    EXPECT_EQ(out[0].seq, a);
    EXPECT_TRUE(dup(1500).empty()) << "the hole went already";
    out = dup(2000);
    ASSERT_EQ(out.size(), 1u) << "the third duplicate";
    EXPECT_EQ(out[0].seq, a);
    lock4 l;
    EXPECT_NE(f.tp()->t_rxt_countdown, 0u) << "data in flight keeps its time-out";
  });
}

// A recovery whose holes all went already: the time-out still resends
// the oldest segment, and keeps its timer while the data is in flight.
TEST(TcpOptions, ATimeOutResendsTheOldestWhateverTheRecoveryHolds) {
  with_stack([] {
    fixture f(SO_SACK);
    f.establish(8192, kAllSyn);
    bytes data(1500, 9);
    lock4 l;
    f.tp()->t_flags |= TF_NODELAY;
    for (size_t at = 0; at < data.size(); at += 500) ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(&data[at], 500)), 0);
    tcp_conn *tp = f.tp();
    tp->hole_start[0] = tp->snd_una + 500;
    tp->hole_end[0] = tp->snd_una + 1000;
    tp->rexmit_start[0] = tp->snd_una + 500;
    tp->rexmit_count = 1;
    tp->rexmit_high = tp->rexmit_start[0];
    tp->t_flags |= TF_SACK_RECOVER;
    size_t before = sent_of_type(0x0800).size();
    tp->t_rxt_countdown = 1;
    tcp_fast_tick();
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, tp->snd_una);
    EXPECT_NE(tp->t_rxt_countdown, 0u);
    // An output that finds nothing to send with data in flight into an open
    // window leaves the retransmission timer running, not the persist timer.
    tp->t_rxt_countdown = 0;
    tp->t_flags |= TF_SACK_RECOVER;
    EXPECT_EQ(tcp_output(tp), 0);
    EXPECT_NE(tp->t_rxt_countdown, 0u);
    EXPECT_EQ(tp->t_timer[TCPT_PERSIST], 0);
  });
}

// The back-off multiplies the clamped base: 3 s without an estimate, then
// 6, 12, 24, 48, 96 and 192 s; with a 100 ms estimate the base is 1 s and
// the time-outs still double. The thirteenth drops the connection.
TEST(TcpOptions, RetransmissionTimeOutsBackOffFromTheClampedBase) {
  for (bool estimate : {false, true}) {
    with_stack([&] {
      fixture f;
      f.establish();
      bytes data(100, 1);
      lock4 l;
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 100)), 0);
      tcp_conn *tp = f.tp();
      if (estimate) {
        // A first sample of 100 ms (1920 ticks): smoothed 8m, variation 2m.
        tp->t_srtt = 8 * 1920;
        tp->t_rttvar = 2 * 1920;
        tp->t_flags |= TF_RTT_SAMPLE;
        tp->t_rxtcur = 19200;
      } else {
        tp->t_srtt = tp->t_rttvar = 0;
        tp->t_flags &= static_cast<uint16_t>(~TF_RTT_SAMPLE);
        tp->t_rxtcur = 57600;
      }
      const uint64_t base = estimate ? 19200 : 57600;
      const uint64_t factors[] = {2, 4, 8, 16, 32, 64, 64};
      // Each expiry of the countdown, as the fast tick sees it.
      auto expire = [&] {
        tp->t_rxt_countdown = 1;
        tcp_fast_tick();
        return f.server->so_pcb != nullptr;
      };
      for (size_t i = 0; i < 7; i++) {
        ASSERT_TRUE(expire());
        EXPECT_EQ(tp->t_rxtcur, base * factors[i]) << (estimate ? "estimate " : "none ") << i;
        EXPECT_EQ(tp->t_rxt_countdown, tp->t_rxtcur) << i;
      }
      for (int i = 7; i < 12; i++) ASSERT_TRUE(expire());
      EXPECT_FALSE(expire()) << "the thirteenth drops";
      EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
    });
  }
}

// The overall transmit time-out: armed by the first new data sent, pushed
// back by what the peer sends, and expired with data in flight it drops the
// connection with error 2.
TEST(TcpOptions, TheOverallTransmitTimeOutDropsAConnectionWhoseDataStays) {
  with_stack([] {
    fixture f;
    f.establish();
    bytes data(100, 3);
    {
      lock4 l;
      tcp_conn *tp = f.tp();
      tp->t_ot = 30;
      tp->t_ot_arm = 1;
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 100)), 0);
      EXPECT_NE(tp->t_ot_expiry, 0u);
      EXPECT_EQ(tp->t_ot_arm, 0u) << "armed once";
      tcp_fast_tick();
      ASSERT_NE(f.server->so_pcb, nullptr) << "not expired yet";
    }
    ecm_feed(segment_frame(data_seg(1001, f.iss + 1, "")));  // acknowledges nothing new
    lock4 l;
    tcp_conn *tp = f.tp();
    EXPECT_EQ(tp->t_ot_arm, 1u) << "the peer's segment asks for a new expiry";
    tp->t_ot_expiry = static_cast<uint32_t>(net_cticks() - 1);
    tcp_fast_tick();
    EXPECT_EQ(f.server->so_pcb, nullptr);
    EXPECT_EQ(f.server->so_error, NET_ETIMEDOUT);
  });
}

// A recovery asked for when no hole is left sends nothing and leaves the
// queued data to the persist timer. A segment from the host that then
// stops that timer (its window is open) must have the data sent: with
// nothing in flight no acknowledgement would ever call output again.
TEST(TcpOptions, QueuedDataGoesWhenASegmentStopsThePersistTimer) {
  with_stack([] {
    fixture f(SO_SACK | SO_WSCALE);
    f.establish(8192, kAllSyn);
    const size_t before = sent_of_type(0x0800).size();
    {
      lock4 l;
      f.tp()->t_flags |= TF_SACK_RECOVER;
      bytes data(300, 0x55);
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 300)), 0);
      ASSERT_TRUE(tcp_sent(before).empty()) << "no hole to send";
      ASSERT_GT(f.tp()->t_timer[TCPT_PERSIST], 0) << "the persist timer keeps the data";
    }
    ecm_feed(segment_frame(data_seg(1001, f.iss + 1, "")));  // the same window again
    lock4 l;  // held: the "tcp tick" task runs no tick of its own meanwhile
    for (int tick = 0; tick < 20 && tcp_sent(before).empty(); tick++) tcp_slow_tick();
    auto out = tcp_sent(before);
    ASSERT_FALSE(out.empty()) << "the data goes (10 s of slow ticks)";
    EXPECT_EQ(out[0].len, 300u);
  });
}

TEST(TcpOptions, ARecoveryWithAFullRecordSendsNothing) {
  with_stack([] {
    fixture f(SO_SACK);
    f.establish(8192, kAllSyn);
    bytes data(2000, 7);
    lock4 l;
    ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 2000)), 0);
    ASSERT_EQ(f.server->so_snd.sb_cc, 2000u);
    tcp_conn *tp = f.tp();
    for (uint32_t i = 0; i < TCP_SACK_REXMIT; i++) tp->rexmit_start[i] = tp->snd_una + 10000 + i;
    tp->rexmit_count = TCP_SACK_REXMIT;
    tp->rexmit_high = tp->rexmit_start[TCP_SACK_REXMIT - 1];
    tp->hole_start[0] = tp->snd_una + 500;
    tp->hole_end[0] = tp->snd_una + 1000;
    tp->t_flags |= TF_SACK_RECOVER;
    size_t before = sent_of_type(0x0800).size();
    EXPECT_EQ(tcp_output(tp), 31);
    EXPECT_TRUE(tcp_sent(before).empty());
    EXPECT_EQ(tp->snd_nxt, tp->snd_max) << "the send point stays";
  });
}

TEST(TcpOptions, UrgentDataIsHeldOutOfTheStream) {
  struct {
    const char *what;
    uint16_t options;
    uint16_t urp;
    const char *stream;
    int rcvoob;
    uint32_t mark;
  } cases[] = {
      {"out of band", 0, 3, "abdef", 0, 2},
      {"inline", SO_OOBINLINE, 3, "abcdef", NET_EINVAL, 2},
      {"beyond the limit", 0, 16385, "abcdef", NET_EINVAL, 0},
  };
  for (auto &c : cases) {
    with_stack([&] {
      fixture f(c.options);
      f.establish();
      wire_seg s = data_seg(1001, f.iss + 1, "abcdef");
      s.flags |= URG;
      s.urp = c.urp;
      ecm_feed(segment_frame(s));
      EXPECT_EQ(stream_of(f.server), c.stream) << c.what;
      lock4 l;
      EXPECT_EQ(f.server->so_oobmark, c.mark) << c.what;
      EXPECT_EQ(f.tp()->rcv_nxt, 1007u) << c.what << ": the urgent byte keeps its sequence number";
      mbuf *m = m_getnbuf(NET_MT_DATA, 4);
      // A peek (flag 2) leaves the byte; the read takes it; a second read
      // finds none.
      f.server->so_req = NET_PRU_RCVOOB;
      EXPECT_EQ(tcp_usrreq(f.server, m, reinterpret_cast<mbuf *>(uintptr_t{2}), nullptr), c.rcvoob) << c.what;
      if (c.rcvoob == 0) {
        EXPECT_EQ(m->m_len, 1u);
        EXPECT_EQ(m->m_data[0], 'c');
        m->m_len = 0;
        EXPECT_EQ(tcp_usrreq(f.server, m, nullptr, nullptr), 0) << "the peek left it";
        EXPECT_EQ(m->m_data[0], 'c');
        EXPECT_EQ(tcp_usrreq(f.server, m, nullptr, nullptr), NET_EINVAL) << "read once";
      }
      m_free(m);
    });
  }
}

// 1001-1100 are held with the urgent byte at 1050; the host sends 1001-1200
// again with URG. Its pointer counts from 1001: pointing into the held
// part it names the byte already taken, and nothing new is urgent;
// pointing past it, the new urgent byte is the one it names.
TEST(TcpOptions, AResentUrgentSegmentKeepsItsPointerOnTheSameByte) {
  struct {
    const char *what;
    uint16_t urp;
    bool new_mark;
    uint32_t taken;  // offset from 1001 of the byte held out of the stream second
  } cases[] = {
      {"the urgent byte was in the held part", 50, false, 0},
      {"the urgent byte is in the new part", 150, true, 149},
  };
  for (auto &c : cases) {
    with_stack([&] {
      fixture f;
      f.establish();
      std::string text(200, 0);
      for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('!' + i % 90);
      wire_seg first = data_seg(1001, f.iss + 1, text.substr(0, 100));
      first.flags |= URG;
      first.urp = 50;
      ecm_feed(segment_frame(first));
      uint32_t mark = 0;
      {
        lock4 l;
        ASSERT_EQ(f.tp()->rcv_nxt, 1101u);
        ASSERT_EQ(f.tp()->t_iobc, static_cast<uint8_t>(text[49]));
        mark = f.server->so_oobmark;
        f.server->so_error = 0;
      }
      wire_seg again = data_seg(1001, f.iss + 1, text);
      again.flags |= URG;
      again.urp = c.urp;
      ecm_feed(segment_frame(again));
      std::string want = text;
      want.erase(49, 1);
      if (c.new_mark) want.erase(c.taken - 1, 1);
      EXPECT_EQ(stream_of(f.server), want) << c.what << ": only urgent bytes leave the stream";
      lock4 l;
      EXPECT_EQ(f.tp()->rcv_nxt, 1201u) << c.what;
      if (c.new_mark) {
        EXPECT_EQ(f.tp()->rcv_up, 1001u + c.urp) << c.what;
        EXPECT_EQ(f.server->so_error, 17) << c.what;
        EXPECT_EQ(f.tp()->t_iobc, static_cast<uint8_t>(text[c.taken])) << c.what;
        EXPECT_EQ(f.server->so_oobmark, c.taken - 1) << c.what;
      } else {
        EXPECT_EQ(f.tp()->rcv_up, 1101u) << c.what << ": no urgent point beyond the data";
        EXPECT_EQ(f.server->so_error, 0) << c.what << ": no false urgent signal";
        EXPECT_EQ(f.tp()->t_iobc, static_cast<uint8_t>(text[49])) << c.what;
        EXPECT_EQ(f.server->so_oobmark, mark) << c.what;
      }
    });
  }
}

TEST(TcpOptions, UrgentDataGoesWithTheUrgentPointer) {
  with_stack([] {
    fixture f;
    f.establish();
    size_t before = sent_of_type(0x0800).size();
    {
      lock4 l;
      const uint8_t z[] = {'x', 'y', 'z'};
      f.server->so_req = NET_PRU_SENDOOB;
      ASSERT_EQ(tcp_usrreq(f.server, bytes_mbuf(z, 3), nullptr, nullptr), 0);
    }
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & URG);
    EXPECT_EQ(out[0].urp, 3u) << "the pointer follows the last urgent byte";
    EXPECT_TRUE(out[0].data == (bytes{'x', 'y', 'z'}));
    // Acknowledged: later segments carry no urgent pointer.
    ecm_feed(segment_frame(data_seg(1001, f.iss + 4, "")));
    before = sent_of_type(0x0800).size();
    {
      lock4 l;
      const uint8_t q[] = {'q'};
      ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(q, 1)), 0);
    }
    out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].flags & URG);
  });
}

// Urgent data sent while the interface is down is queued, so the send
// succeeds (a caller told otherwise would send it twice); the
// retransmission takes it, URG and all, once the interface is back.
TEST(TcpOptions, AnUrgentSendIpRefusesIsQueuedAndGoesAgain) {
  with_stack([] {
    fixture f;
    f.establish();
    lock4 l;  // held: the "tcp tick" task runs no tick of its own meanwhile
    net_iface *ifp = f.server->so_pcb->iface;
    ASSERT_NE(ifp, nullptr);
    ifp->mib.ifAdminStatus = NET_IF_DOWN;
    const size_t before = sent_of_type(0x0800).size();
    const uint8_t z[] = {'x', 'y', 'z'};
    f.server->so_req = NET_PRU_SENDOOB;
    EXPECT_EQ(tcp_usrreq(f.server, bytes_mbuf(z, 3), nullptr, nullptr), 0);
    EXPECT_EQ(f.server->so_snd.sb_cc, 3u);
    EXPECT_TRUE(tcp_sent(before).empty());
    ifp->mib.ifAdminStatus = NET_IF_UP;
    for (int tick = 0; tick < 400 && tcp_sent(before).empty(); tick++) tcp_fast_tick();
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u) << "the retransmission within 4 s";
    EXPECT_TRUE(out[0].flags & URG);
    EXPECT_TRUE(out[0].data == (bytes{'x', 'y', 'z'}));
  });
}

// What a callback socket's callback was given.
struct upcalls {
  std::string data;
  int refuse = 0;  // packets still to refuse
  int peer_closed = 0, errors = 0, last_error = -1;
};
upcalls g_up;

int record_upcall(sock_record *, net_pkt *p, int code) {
  if (!p) {
    if (code == SO_EVENT_PEER_CLOSED)
      g_up.peer_closed++;
    else {
      g_up.errors++;
      g_up.last_error = code;
    }
    return 0;
  }
  if (g_up.refuse > 0) {
    g_up.refuse--;
    return 1;
  }
  bytes b = bytes_of(p);
  g_up.data.append(b.begin(), b.end());
  net_pkt_free(p);
  return 0;
}

TEST(TcpOptions, ACallbackSocketIsHandedItsDataAndThePeersCloseOnce) {
  with_stack([] {
    g_up = {};
    fixture f;
    f.establish();
    {
      lock4 l;
      f.server->so_callback = record_upcall;
    }
    ecm_feed(segment_frame(data_seg(1001, f.iss + 1, "hello")));
    EXPECT_EQ(g_up.data, "hello");
    {
      lock4 l;
      EXPECT_EQ(f.server->so_rcv.sb_cc, 0u);
    }
    // A refused packet stays buffered until the slow tick offers it again.
    g_up.refuse = 1;
    ecm_feed(segment_frame(data_seg(1006, f.iss + 1, " world")));
    EXPECT_EQ(g_up.data, "hello");
    {
      lock4 l;
      EXPECT_EQ(f.server->so_rcv.sb_cc, 6u);
      tcp_slow_tick();
      EXPECT_EQ(f.server->so_rcv.sb_cc, 0u);
    }
    EXPECT_EQ(g_up.data, "hello world");
    wire_seg fin = data_seg(1012, f.iss + 1, "");
    fin.flags |= FIN;
    ecm_feed(segment_frame(fin));
    {
      lock4 l;
      tcp_slow_tick();
      tcp_slow_tick();
    }
    EXPECT_EQ(g_up.peer_closed, 1) << "once";
    // A reset in CLOSE-WAIT tells the callback of error 8.
    wire_seg rst;
    rst.seq = 1013;
    rst.flags = RST;
    ecm_feed(segment_frame(rst));
    EXPECT_EQ(g_up.errors, 1);
    EXPECT_EQ(g_up.last_error, NET_ECONNRESET);
  });
}

TEST(TcpOptions, APacketChainIsSentWithoutCopyingIntoTheBuffer) {
  with_stack([] {
    fixture f;
    f.establish();
    net_pkt *p1 = net_pkt_from_bytes("first-", 6, 0), *p2 = net_pkt_from_bytes("second", 6, 0);
    ASSERT_TRUE(p1 && p2);
    p1->next = p2;
    p1->pkt_len = 12;
    sock_record *lone;
    {
      lock4 l;
      lone = new_socket();
    }
    EXPECT_EQ(tcp_send_pkt(lone, p1), -23) << "not connected";
    free_socket(lone);
    size_t before = sent_of_type(0x0800).size();
    ASSERT_EQ(tcp_send_pkt(f.server, p1), 0);
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].data.begin(), out[0].data.end()), "first-second");
    lock4 l;
    EXPECT_EQ(f.server->so_snd.sb_cc, 12u) << "held until acknowledged";
  });
}

}  // namespace
