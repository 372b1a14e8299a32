// Segments as a host on "ecm5" sends them to the stack, and the segments
// the stack sent back, read from the frames it put on the link.
#ifndef TCP_WIRE_H
#define TCP_WIRE_H

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "tcp_test_sock.h"

namespace tcp_wire {

using namespace tcp_test;
using namespace net_test;
using bytes = std::vector<uint8_t>;

// Plays a TCP host against the stack with raw frames. A test fills a wire_seg, segment_frame turns
// it into a checksummed Ethernet frame for ecm_feed, and tcp_sent reads the stack's replies back
// from the captured frames. The fixture builds on these to open a listener and then, with
// establish followed by to_time_wait, take one connection from handshake to TIME-WAIT. Addresses
// are held in network byte order; ports, sequence numbers and windows are in host order until
// written out.
const uint32_t kModule = ip("192.168.225.1");
const uint32_t kHost = ip("192.168.225.2");

struct wire_seg {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t win = 8192;
  // Changes only the header field, not the layout: with a value other than 5 the stated data
  // offset disagrees with where the data lies.
  uint8_t off_words = 5;
  bytes data;
  uint32_t dst = kModule;
  uint16_t sport = 5000, dport = 80;
  bytes opts;  // padded to whole words; off_words grows with them
  uint16_t urp = 0;
};

inline bytes segment_frame(const wire_seg &s) {
  // Zero bytes fill the last option word and read as end-of-list. Three option bytes give olen 4,
  // and byte 12 becomes (5 + 1) << 4 = 0x60.
  size_t olen = (s.opts.size() + 3) & ~size_t(3);
  bytes t(20 + olen + s.data.size());
  t[0] = static_cast<uint8_t>(s.sport >> 8);
  t[1] = static_cast<uint8_t>(s.sport);
  t[2] = static_cast<uint8_t>(s.dport >> 8);
  t[3] = static_cast<uint8_t>(s.dport);
  for (int i = 0; i < 4; i++) {
    t[4 + i] = static_cast<uint8_t>(s.seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(s.ack >> (24 - 8 * i));
  }
  t[12] = static_cast<uint8_t>((s.off_words + olen / 4) << 4);
  t[13] = s.flags;
  t[14] = static_cast<uint8_t>(s.win >> 8);
  t[15] = static_cast<uint8_t>(s.win);
  t[18] = static_cast<uint8_t>(s.urp >> 8);
  t[19] = static_cast<uint8_t>(s.urp);
  if (!s.opts.empty()) memcpy(&t[20], s.opts.data(), s.opts.size());
  if (!s.data.empty()) memcpy(&t[20 + olen], s.data.data(), s.data.size());
  bytes pseudo(12);
  memcpy(&pseudo[0], &kHost, 4);
  memcpy(&pseudo[4], &s.dst, 4);
  pseudo[9] = 6;
  pseudo[10] = static_cast<uint8_t>(t.size() >> 8);
  pseudo[11] = static_cast<uint8_t>(t.size());
  bytes all = pseudo;
  all.insert(all.end(), t.begin(), t.end());
  // The checksum field is still zero here, as the sum needs, and the 12-byte pseudo-header keeps
  // the segment's 16-bit words aligned.
  uint16_t sum = inet_sum(all.data(), all.size());
  t[16] = static_cast<uint8_t>(sum >> 8);
  t[17] = static_cast<uint8_t>(sum);
  return ether_frame(kModuleMac, kHostMac, 0x0800, ipv4_datagram(kHost, s.dst, 6, t));
}

struct seen {
  uint32_t seq, ack;
  uint8_t flags;
  uint32_t len;
  uint16_t win;
  uint16_t urp = 0;
  bytes opts, data;
};

inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The TCP segments the stack sent after the first `from` frames.
inline std::vector<seen> tcp_sent(size_t from) {
  std::vector<seen> out;
  auto frames = sent_of_type(0x0800);
  // The index runs over IPv4 frames alone, so callers take it from sent_of_type(0x0800).size();
  // ARP frames do not count, other IPv4 protocols do.
  for (size_t i = from; i < frames.size(); i++) {
    const uint8_t *d = frames[i].data() + 14;
    if (d[9] != 6) continue;
    const uint8_t *t = d + (d[0] & 0xF) * 4;
    uint32_t total = uint32_t(d[2]) << 8 | d[3];
    uint32_t hl = (t[12] >> 4) * 4u;
    // Taken from the IP total length, not the frame size, so link padding is left out: total 44
    // with headers of 20 and 24 gives 0.
    uint32_t len = total - (d[0] & 0xFu) * 4 - hl;
    seen s{};
    s.seq = be32(t + 4);
    s.ack = be32(t + 8);
    s.flags = t[13];
    s.len = len;
    s.win = static_cast<uint16_t>(t[14] << 8 | t[15]);
    s.urp = static_cast<uint16_t>(t[18] << 8 | t[19]);
    s.opts.assign(t + 20, t + hl);
    s.data.assign(t + hl, t + hl + len);
    out.push_back(s);
  }
  return out;
}

// The option of that kind in a segment's options, empty when absent.
inline bytes option(const seen &s, uint8_t kind) {
  for (size_t i = 0; i < s.opts.size();) {
    uint8_t k = s.opts[i];
    if (k == 0) break;
    if (k == 1) {
      i++;
      continue;
    }
    // A length below 2 cannot cover the kind and length bytes, and 0 would keep the loop on the
    // same option for good.
    if (i + 1 >= s.opts.size() || s.opts[i + 1] < 2) break;
    if (k == kind) return bytes(s.opts.begin() + static_cast<long>(i), s.opts.begin() + static_cast<long>(i + s.opts[i + 1]));
    i += s.opts[i + 1];
  }
  return {};
}

// The SACK blocks of a segment relative to base, in the order sent.
inline std::vector<std::pair<uint32_t, uint32_t>> sack_blocks(const seen &s, uint32_t base) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  bytes o = option(s, 5);
  // Blocks start after the kind and length bytes, so an 18-byte option holds two. The subtraction
  // is modulo 2^32, so it holds across a sequence wrap.
  for (size_t i = 2; i + 8 <= o.size(); i += 8) v.push_back({be32(&o[i]) - base, be32(&o[i + 4]) - base});
  return v;
}

constexpr uint8_t FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, URG = 32;

struct fixture {
  sock_record *listener = nullptr;
  sock_record *server = nullptr;
  uint32_t iss = 0;
  ecm_host *host = nullptr;
  seen synack{};
  explicit fixture(uint16_t options = 0) {
    host = &ecm_attach();
    // The request carries the host's address and MAC to the stack before any TCP is exchanged.
    ecm_feed(arp_from_host(1, kHost, kModule, nullptr));
    lock4 l;
    listener = new_socket();
    listener->so_options |= static_cast<uint16_t>(SO_ACCEPTCONN | options);
    listener->so_qlimit = 2;
    net_sockaddr_in here{2, port(80), kModule, {}};
    EXPECT_EQ(request(listener, NET_PRU_BIND, nullptr, &here), 0);
    EXPECT_EQ(request(listener, NET_PRU_LISTEN), 0);
  }
  // The host's handshake: SYN (with the options given), the module's
  // SYN+ACK, the host's ACK.
  void establish(uint16_t window = 8192, const bytes &syn_opts = {}) {
    size_t before = sent_of_type(0x0800).size();
    wire_seg syn;
    syn.seq = 1000;
    syn.flags = SYN;
    syn.opts = syn_opts;
    ecm_feed(segment_frame(syn));
    auto out = tcp_sent(before);
    // A failed ASSERT leaves only this method: the test goes on, with server still null.
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN | ACK);
    ASSERT_EQ(out[0].ack, 1001u);
    synack = out[0];
    iss = out[0].seq;
    wire_seg ack;
    ack.seq = 1001;
    ack.ack = iss + 1;
    ack.flags = ACK;
    ack.win = window;
    ecm_feed(segment_frame(ack));
    lock4 l;
    server = take_accepted(listener);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(tcp_conn_of(server->so_pcb)->t_state, TCPS_ESTABLISHED);
  }
  // The module closes first and the host's FIN acknowledges its FIN: the
  // connection waits in TIME-WAIT.
  void to_time_wait() {
    {
      lock4 l;
      ASSERT_EQ(request(server, NET_PRU_DISCONNECT), 0);
    }
    wire_seg fin;
    fin.seq = 1001;
    // SYN and FIN take one sequence number each, so iss + 2 covers the FIN only if the module sent
    // no data; seq 1001 likewise assumes the host sent none.
    fin.ack = iss + 2;
    fin.flags = FIN | ACK;
    ecm_feed(segment_frame(fin));
    lock4 l;
    ASSERT_NE(server->so_pcb, nullptr);
    ASSERT_EQ(tp()->t_state, TCPS_TIME_WAIT);
  }
  tcp_conn *tp() const { return tcp_conn_of(server->so_pcb); }
  ~fixture() {
    if (server) free_socket(server);
    free_socket(listener);
  }
};

}  // namespace tcp_wire

#endif
