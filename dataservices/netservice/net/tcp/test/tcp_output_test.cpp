// What TCP output sends, seen from a host on "ecm5" that agreed a segment
// of 500 bytes: when data goes with more in flight, and when a read of the
// module's receive buffer is worth a window update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp_wire.h"

namespace {

using namespace tcp_wire;

const bytes kMss500 = {2, 4, 0x01, 0xF4};

wire_seg host_data(uint32_t seq, uint32_t ack, size_t n) {
  wire_seg s;
  s.seq = seq;
  s.ack = ack;
  s.flags = ACK;
  s.data.assign(n, 'h');
  return s;
}

// With 500 bytes in flight and no-delay off, a small send waits until it
// is more than a third of a segment (166 of 500): one byte past the third
// goes, the third itself waits.
TEST(TcpOutput, WithDataInFlightASendGoesOnceItIsMoreThanAThirdOfASegment) {
  struct {
    uint32_t bytes;
    bool goes;
  } cases[] = {{166, false}, {167, true}, {499, true}};
  for (auto &c : cases) {
    with_stack([&] {
      fixture f;
      f.establish(8192, kMss500);
      bytes data(500 + c.bytes, 0x33);
      size_t before = sent_of_type(0x0800).size();
      {
        lock4 l;
        ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data(), 500)), 0);
        ASSERT_EQ(request(f.server, NET_PRU_SEND, bytes_mbuf(data.data() + 500, c.bytes)), 0);
      }
      auto out = tcp_sent(before);
      ASSERT_GE(out.size(), 1u) << c.bytes;
      EXPECT_EQ(out[0].len, 500u) << c.bytes << ": nothing in flight, the first goes";
      EXPECT_EQ(out.size(), c.goes ? 2u : 1u) << c.bytes;
      if (c.goes && out.size() == 2) {
        EXPECT_EQ(out[1].len, c.bytes);
      }
    });
  }
}

// The host sent 1200 bytes, the module acknowledged them; the application
// then reads some. A window update goes when the read leaves the buffer
// empty with two segments more to offer, or frees 35% of the buffer; two
// segments freed with data still buffered is not enough.
TEST(TcpOutput, AReadIsWorthAWindowUpdateByWhatItFrees) {
  struct {
    const char *what;
    uint32_t sent, read;
    bool update;
  } cases[] = {
      {"all read, two segments freed", 1000, 1000, true},
      {"two segments freed, 200 bytes left", 1200, 1000, false},
      {"35% freed, data left", 9000, 8700, true},
      {"one segment freed, buffer empty", 500, 500, false},
  };
  for (auto &c : cases) {
    with_stack([&] {
      fixture f;
      f.establish(8192, kMss500);
      uint32_t seq = 1001;
      for (uint32_t left = c.sent; left;) {
        uint32_t n = left < 500 ? left : 500;
        ecm_feed(segment_frame(host_data(seq, f.iss + 1, n)));
        seq += n;
        left -= n;
      }
      // Everything acknowledged before the read (the last segment's
      // acknowledgement may wait for the delayed-acknowledgement time).
      ASSERT_TRUE(wait_for(f.server, "every segment acknowledged",
                           [&] { return f.tp()->last_ack_sent == seq; }, 5)) << c.what;
      size_t before = sent_of_type(0x0800).size();
      {
        lock4 l;
        ASSERT_EQ(f.server->so_rcv.sb_cc, c.sent) << c.what;
        sockbuf_drop(&f.server->so_rcv, c.read);
        ASSERT_EQ(request(f.server, NET_PRU_RCVD), 0);
      }
      auto out = tcp_sent(before);
      EXPECT_EQ(out.size(), c.update ? 1u : 0u) << c.what;
      if (!out.empty()) {
        EXPECT_EQ(out[0].len, 0u) << c.what;
        EXPECT_EQ(out[0].ack, seq) << c.what;
      }
    });
  }
}

// The interface goes down under an established connection while a delayed
// acknowledgement waits: the acknowledgement IP output refuses is not taken
// as sent. The call gives IP's code, the acknowledgement stays due, and it
// goes with the next output once the interface is back.
TEST(TcpOutput, AnAcknowledgementIpRefusesStaysDue) {
  with_stack([] {
    fixture f;
    f.establish();
    ecm_feed(segment_frame(host_data(1001, f.iss + 1, 10)));
    lock4 l;  // held: the "tcp tick" task runs no tick of its own meanwhile
    tcp_conn *tp = f.tp();
    ASSERT_EQ(tp->rcv_nxt, 1011u);
    ASSERT_TRUE(tp->t_flags & TF_DELACK) << "a lone segment is held for the delayed acknowledgement";
    net_iface *ifp = f.server->so_pcb->iface;
    ASSERT_NE(ifp, nullptr);
    ifp->mib.ifAdminStatus = NET_IF_DOWN;
    const uint32_t out_segs = tcp_mib_stats.tcpOutSegs;
    const size_t before = sent_of_type(0x0800).size();
    for (int tick = 0; tick < 200 && (tp->t_flags & TF_DELACK); tick++) tcp_fast_tick();
    ASSERT_FALSE(tp->t_flags & TF_DELACK) << "the delayed acknowledgement ran";
    EXPECT_TRUE(tcp_sent(before).empty());
    EXPECT_EQ(tp->last_ack_sent, 1001u) << "nothing acknowledged the data";
    EXPECT_TRUE(tp->t_flags & TF_ACKNOW) << "the acknowledgement is still due";
    EXPECT_EQ(tcp_mib_stats.tcpOutSegs, out_segs) << "no segment went";
    EXPECT_EQ(tcp_output(tp), NET_ERR_NO_ROUTE);
    ifp->mib.ifAdminStatus = NET_IF_UP;
    EXPECT_EQ(tcp_output(tp), 0);
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 1011u);
    EXPECT_EQ(tp->last_ack_sent, 1011u);
    EXPECT_EQ(tcp_mib_stats.tcpOutSegs, out_segs + 1);
  });
}

// A send that finds no buffer for its segment with nothing in flight has
// no acknowledgement coming to bring it back: a timer must. Once the
// buffers are back, the data goes within the persist timer's time.
TEST(TcpOutput, DataThatFindsNoBufferGoesOnceBuffersReturn) {
  with_stack([] {
    fixture f;
    f.establish();
    lock4 l;  // held: the "tcp tick" task runs no tick of its own meanwhile
    bytes data(500, 0x44);
    mbuf *m = bytes_mbuf(data.data(), 500);
    ASSERT_NE(m, nullptr);
    std::vector<net_pkt *> held;
    while (net_pkt_free_count() > 2) {
      net_pkt *p = net_pkt_alloc(1, 1);
      if (!p) break;
      held.push_back(p);
    }
    const size_t before = sent_of_type(0x0800).size();
    ASSERT_EQ(request(f.server, NET_PRU_SEND, m), 0);
    EXPECT_TRUE(tcp_sent(before).empty()) << "no buffer for the segment";
    EXPECT_EQ(f.tp()->snd_max, f.tp()->snd_una) << "nothing in flight";
    for (net_pkt *p : held) net_pkt_free(p);
    for (int tick = 0; tick < 20 && tcp_sent(before).empty(); tick++) tcp_slow_tick();
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u) << "the data goes within 10 s of the buffers' return";
    EXPECT_EQ(out[0].len, 500u);
  });
}

}  // namespace
