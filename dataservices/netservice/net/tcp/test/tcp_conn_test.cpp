// Connection records against a host on "ecm5": a listener under a flood of
// handshakes that never complete, connections without the secure world's
// generator, and what ICMP destination-unreachables do to a connection.
#include <gtest/gtest.h>

#include <vector>

#include "net_test_random.h"
#include "tcp_wire.h"

namespace {

using namespace tcp_test;
using namespace tcp_wire;
using namespace net_test;

wire_seg syn_from(uint16_t sport, uint32_t seq) {
  wire_seg s;
  s.sport = sport;
  s.seq = seq;
  s.flags = SYN;
  return s;
}

size_t count_flags(const std::vector<seen> &out, uint8_t flags) {
  size_t n = 0;
  for (const seen &s : out) n += s.flags == flags;
  return n;
}

// The fixture's listener keeps 4 connections pending (3/2 of its limit of
// 2). At the limit nothing is given up; one past it the oldest handshake
// goes with a reset; after a burst of 300 SYNs that never complete a real
// client still connects at once.
TEST(TcpListenQueue, AFloodOfHandshakesThatNeverCompleteLeavesRoomForARealClient) {
  with_stack([] {
    fixture f;
    size_t before = sent_of_type(0x0800).size();
    for (uint16_t i = 0; i < 4; i++) ecm_feed(segment_frame(syn_from(static_cast<uint16_t>(20000 + i), 100000u * i)));
    auto out = tcp_sent(before);
    EXPECT_EQ(count_flags(out, SYN | ACK), 4u);
    EXPECT_EQ(out.size(), 4u) << "at the limit nothing is given up";
    before = sent_of_type(0x0800).size();
    ecm_feed(segment_frame(syn_from(20004, 400000)));
    out = tcp_sent(before);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags & RST, RST) << "the oldest handshake is reset";
    EXPECT_EQ(out[0].ack, 1u) << "the SYN from port 20000, sequence 0";
    EXPECT_EQ(out[1].flags, SYN | ACK);
    EXPECT_EQ(out[1].ack, 400001u);
    before = sent_of_type(0x0800).size();
    for (uint16_t i = 5; i < 300; i++) ecm_feed(segment_frame(syn_from(static_cast<uint16_t>(20000 + i), 100000u * i)));
    EXPECT_EQ(count_flags(tcp_sent(before), SYN | ACK), 295u) << "every SYN of the burst is answered";
    {
      lock4 l;
      EXPECT_EQ(f.listener->so_q0len, 4);
    }
    // The real client: its SYN is answered at once (one more of the burst
    // gives way) and its ACK completes the connection.
    before = sent_of_type(0x0800).size();
    ecm_feed(segment_frame(syn_from(5000, 1000)));
    out = tcp_sent(before);
    ASSERT_EQ(count_flags(out, SYN | ACK), 1u);
    wire_seg ack;
    ack.seq = 1001;
    ack.ack = out.back().seq + 1;
    ack.flags = ACK;
    ecm_feed(segment_frame(ack));
    lock4 l;
    f.server = take_accepted(f.listener);
    ASSERT_NE(f.server, nullptr);
    EXPECT_EQ(f.tp()->t_state, TCPS_ESTABLISHED);
    EXPECT_EQ(f.listener->so_q0len, 3) << "three of the burst still wait";
  });
}

// Without the secure world's generator no initial sequence is made up from
// the clock: a connect is refused with nothing sent and a SYN is not
// answered; with the generator back both work.
TEST(TcpConn, WithoutTheRandomGeneratorNoConnectionIsMade) {
  with_stack([] {
    fixture f;
    net_sockaddr_in host{2, port(5000), kHost, {}};
    sock_record *so;
    {
      lock4 l;
      so = new_socket();
    }
    size_t before = sent_of_type(0x0800).size();
    secure_random_fails(true);
    {
      lock4 l;
      EXPECT_EQ(request(so, NET_PRU_CONNECT, nullptr, &host), NET_ENOSETUP);
      EXPECT_EQ(so->so_state & SS_ISCONNECTING, 0);
      ASSERT_NE(so->so_pcb, nullptr);
      EXPECT_EQ(so->so_pcb->faddr, 0u) << "left unconnected";
      EXPECT_EQ(tcp_conn_of(so->so_pcb)->t_state, TCPS_CLOSED);
    }
    ecm_feed(segment_frame(syn_from(5001, 1000)));
    EXPECT_TRUE(tcp_sent(before).empty()) << "no SYN sent, no SYN answered";
    {
      lock4 l;
      EXPECT_EQ(f.listener->so_q0len, 0);
      EXPECT_EQ(connection_count(), 2u) << "the listener and the unconnected socket";
    }
    secure_random_fails(false);
    {
      lock4 l;
      EXPECT_EQ(request(so, NET_PRU_CONNECT, nullptr, &host), 0);
      EXPECT_EQ(tcp_conn_of(so->so_pcb)->t_state, TCPS_SYN_SENT);
    }
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN);
    free_socket(so);
    f.establish();
  });
}

// Nor does a SYN reopen a connection in TIME-WAIT without the generator:
// it goes unanswered and the old connection stays.
TEST(TcpConn, WithoutTheRandomGeneratorASynDoesNotReopenTimeWait) {
  with_stack([] {
    fixture f;
    f.establish();
    ASSERT_NO_FATAL_FAILURE(f.to_time_wait());
    secure_random_fails(true);
    size_t before = sent_of_type(0x0800).size();
    ecm_feed(segment_frame(syn_from(5000, 200000)));
    EXPECT_TRUE(tcp_sent(before).empty());
    lock4 l;
    ASSERT_NE(f.server->so_pcb, nullptr);
    EXPECT_EQ(f.tp()->t_state, TCPS_TIME_WAIT);
    EXPECT_EQ(f.listener->so_q0len, 0);
  });
}

// An ICMP destination-unreachable from the host quoting the sequence seq of
// one of our segments from port 80 to its port 5000.
bytes unreachable(uint8_t code, uint32_t seq, uint16_t our_port = 80) {
  bytes tcp8(8);
  tcp8[0] = static_cast<uint8_t>(our_port >> 8);
  tcp8[1] = static_cast<uint8_t>(our_port);
  tcp8[2] = static_cast<uint8_t>(5000 >> 8);
  tcp8[3] = static_cast<uint8_t>(5000 & 0xFF);
  for (int i = 0; i < 4; i++) tcp8[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  bytes inner = ipv4_datagram(kModule, kHost, 6, tcp8);
  return ether_frame(kModuleMac, kHostMac, 0x0800, ipv4_datagram(kHost, kModule, 1, icmp_message(3, code, 0, inner)));
}

// An established connection takes an unreachable as a soft error: it lives
// on, data still flows, and only a time-out reports the error. One that
// quotes a sequence never sent, or says only that the path wants smaller
// datagrams, is not even remembered.
TEST(TcpConn, AnUnreachableIsOnlyASoftErrorForAnEstablishedConnection) {
  struct {
    const char *what;
    uint8_t code;
    int32_t seq_offset;  // from the oldest unacknowledged
    uint8_t kept;
  } cases[] = {
      {"net unreachable", 0, 0, NET_ECONNREFUSED},
      {"host unreachable", 1, 0, NET_ECONNREFUSED},
      {"port unreachable", 3, 0, NET_ECONNREFUSED},
      {"fragmentation needed", 4, 0, 0},
      {"a sequence never sent", 3, 100000, 0},
  };
  for (auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(c.what);
      fixture f;
      f.establish();
      uint32_t una;
      {
        lock4 l;
        una = f.tp()->snd_una;
      }
      ecm_feed(unreachable(c.code, una + static_cast<uint32_t>(c.seq_offset)));
      {
        lock4 l;
        ASSERT_NE(f.server->so_pcb, nullptr);
        EXPECT_EQ(f.tp()->t_state, TCPS_ESTABLISHED);
        EXPECT_EQ(f.server->so_error, 0);
        EXPECT_EQ(f.tp()->t_softerror, c.kept);
      }
      wire_seg data;
      data.seq = 1001;
      data.ack = f.iss + 1;
      data.flags = ACK | PSH;
      data.data = bytes(100, 0x5A);
      size_t before = sent_of_type(0x0800).size();
      ecm_feed(segment_frame(data));
      auto out = tcp_sent(before);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back().ack, 1101u) << "data still flows";
      lock4 l;
      EXPECT_EQ(f.server->so_rcv.sb_cc, 100u);
      // The retransmission limit's drop tells the remembered error.
      tcp_conn_drop(f.tp(), NET_ETIMEDOUT);
      EXPECT_EQ(f.server->so_error, c.kept ? c.kept : NET_ETIMEDOUT);
    });
  }
}

// A connect the host answers with an unreachable quoting our SYN ends at
// once with error 7: while a connection is being set up the message is a
// hard error.
TEST(TcpConn, AnUnreachableEndsAConnectionBeingSetUp) {
  with_stack([] {
    fixture f;
    sock_record *so;
    uint16_t ours;
    uint32_t iss;
    {
      lock4 l;
      so = new_socket();
      net_sockaddr_in host{2, port(5000), kHost, {}};
      ASSERT_EQ(request(so, NET_PRU_CONNECT, nullptr, &host), 0);
      ours = net_swap16(so->so_pcb->lport);
      iss = tcp_conn_of(so->so_pcb)->iss;
    }
    ecm_feed(unreachable(1, iss, ours));
    {
      lock4 l;
      EXPECT_EQ(so->so_pcb, nullptr);
      EXPECT_EQ(so->so_error, NET_ECONNREFUSED);
    }
    free_socket(so);
  });
}

// A connect that the host completes: the connection's local address is the
// address of the interface the answer came through, and both of the
// socket's buffers are marked local.
TEST(TcpConn, AConnectionCompletedThroughItsInterfaceHasItsBuffersMarkedLocal) {
  with_stack([] {
    fixture f;
    sock_record *so;
    size_t before = sent_of_type(0x0800).size();
    {
      lock4 l;
      so = new_socket();
      net_sockaddr_in host{2, port(5000), kHost, {}};
      ASSERT_EQ(request(so, NET_PRU_CONNECT, nullptr, &host), 0);
      EXPECT_EQ(so->so_snd.sb_flags & SB_LOCAL, 0);
    }
    auto out = tcp_sent(before);
    ASSERT_EQ(out.size(), 1u);
    wire_seg synack;
    synack.seq = 9000;
    synack.ack = out[0].seq + 1;
    synack.flags = SYN | ACK;
    {
      lock4 l;
      synack.dport = net_swap16(so->so_pcb->lport);
    }
    ecm_feed(segment_frame(synack));
    {
      lock4 l;
      ASSERT_NE(so->so_pcb, nullptr);
      EXPECT_EQ(tcp_conn_of(so->so_pcb)->t_state, TCPS_ESTABLISHED);
      EXPECT_EQ(so->so_snd.sb_flags & SB_LOCAL, SB_LOCAL);
      EXPECT_EQ(so->so_rcv.sb_flags & SB_LOCAL, SB_LOCAL);
    }
    free_socket(so);
  });
}

// User request 19 runs the slow timer whose index the slow tick passes: the
// keep-alive timer of a connection still being set up ends it with 2.
TEST(TcpConn, TheSlowTimerRequestRunsTheTimerItNames) {
  with_stack([] {
    fixture f;
    lock4 l;
    sock_record *so = new_socket();
    net_sockaddr_in host{2, port(5000), kHost, {}};
    ASSERT_EQ(request(so, NET_PRU_CONNECT, nullptr, &host), 0);
    so->so_req = NET_PRU_SLOWTIMO;
    EXPECT_EQ(tcp_usrreq(so, nullptr, reinterpret_cast<mbuf *>(static_cast<uintptr_t>(TCPT_KEEP)), nullptr), 0);
    EXPECT_EQ(so->so_pcb, nullptr);
    EXPECT_EQ(so->so_error, NET_ETIMEDOUT);
    free_socket(so);
  });
}

}  // namespace
