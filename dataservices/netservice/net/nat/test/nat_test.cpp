// Address translation on packets the test hands to nat_input: the inside
// is the loopback's network and the outside "ecm5", so what NAT sends out
// is caught on ecm5's host side. Checksums, ports, timers, the table's
// bound and ICMP errors with forged quotes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipv4.h"
#include "nat.h"
#include "net_os.h"
#include "net_test_env.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

const uint32_t kInside = ip("127.0.0.5"), kOutside = ip("192.168.225.1"), kRemote = ip("192.168.225.2");

bytes l4(uint16_t sport, uint16_t dport, uint8_t proto, uint8_t tcp_flags = 0x02) {
  bytes b(proto == 6 ? 20 : 8, 0);
  b[0] = static_cast<uint8_t>(sport >> 8);
  b[1] = static_cast<uint8_t>(sport);
  b[2] = static_cast<uint8_t>(dport >> 8);
  b[3] = static_cast<uint8_t>(dport);
  if (proto == 6) {
    b[12] = 0x50;
    b[13] = tcp_flags;
    b[14] = 0x20;
  } else {
    b[5] = 8;
  }
  return b;
}

// The transport checksum over the IPv4 pseudo-header, filled in.
bytes with_sum(uint32_t src, uint32_t dst, uint8_t proto, bytes seg) {
  bytes pseudo(12);
  memcpy(&pseudo[0], &src, 4);
  memcpy(&pseudo[4], &dst, 4);
  pseudo[9] = proto;
  pseudo[10] = static_cast<uint8_t>(seg.size() >> 8);
  pseudo[11] = static_cast<uint8_t>(seg.size());
  pseudo.insert(pseudo.end(), seg.begin(), seg.end());
  const uint16_t c = inet_sum(pseudo.data(), pseudo.size());
  const size_t at = proto == 6 ? 16 : 6;
  seg[at] = static_cast<uint8_t>(c >> 8);
  seg[at + 1] = static_cast<uint8_t>(c);
  return seg;
}

// Hands a datagram to NAT as IPv4 input would; its verdict.
int nat_feed(const bytes &datagram) {
  net_lock_guard hold(NET_LOCK_CORE);
  net_pkt *p = net_pkt_from_bytes(datagram.data(), static_cast<uint32_t>(datagram.size()), 64);
  EXPECT_NE(p, nullptr);
  uint32_t n = 0;
  const int rc = nat_input(&p, nullptr, &n);
  if (rc == 1) net_pkt_free(p);
  return rc;
}

void start_nat() {
  ecm_attach();
  ecm_feed(arp_from_host(1, kRemote, kOutside, nullptr));
  nat_flush();
  nat_set_addrs(1, 4, 5);
}

const bytes *last_ip() {
  static std::vector<bytes> frames;
  frames = sent_of_type(0x0800);
  return frames.empty() ? nullptr : &frames.back();
}

TEST(Nat, UdpIsTranslatedBothWaysAndAZeroChecksumStaysZero) {
  with_stack([] {
    start_nat();
    for (bool zero : {true, false}) {
      bytes u = l4(4000 + zero, 53, 17);
      u.insert(u.end(), {1, 2, 3});
      u[5] = 11;
      if (!zero) u = with_sum(kInside, kRemote, 17, u);
      const size_t before = sent_of_type(0x0800).size();
      EXPECT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 17, u)), 0);
      ASSERT_EQ(sent_of_type(0x0800).size(), before + 1);
      const bytes &f = *last_ip();
      uint32_t src = 0;
      memcpy(&src, &f[14 + 12], 4);
      EXPECT_EQ(src, kOutside);
      const uint16_t mapped = static_cast<uint16_t>(f[34] << 8 | f[35]);
      EXPECT_EQ(mapped, zero ? 1054 : 1055);
      if (zero) {
        EXPECT_EQ(f[40] | f[41], 0) << "a zero checksum stays zero";
      } else {
        bytes pseudo(12);
        memcpy(&pseudo[0], &kOutside, 4);
        memcpy(&pseudo[4], &kRemote, 4);
        pseudo[9] = 17;
        pseudo[11] = 11;
        pseudo.insert(pseudo.end(), f.begin() + 34, f.begin() + 45);
        EXPECT_EQ(inet_sum(pseudo.data(), pseudo.size()), 0) << "the adjusted checksum holds";
      }
      EXPECT_EQ(inet_sum(&f[14], 20), 0) << "the header checksum";
      // The reply comes back to the mapped port and goes to the inside host.
      const uint32_t in_before = nat_stats.pkts_in;
      EXPECT_EQ(nat_feed(ipv4_datagram(kRemote, kOutside, 17, l4(53, mapped, 17))), 0);
      EXPECT_EQ(nat_stats.pkts_in, in_before + 1);
      // Another remote port at the mapped port matches nothing: the module's own.
      EXPECT_EQ(nat_feed(ipv4_datagram(kRemote, kOutside, 17, l4(54, mapped, 17))), 1);
    }
    ASSERT_NE(nat_find_out(17, kInside, net_htons(4000), kRemote, net_htons(53)), nullptr);
  });
}

TEST(Nat, PortsRunFrom1054AndTheTableIsBounded) {
  with_stack([] {
    start_nat();
    for (uint32_t i = 0; i < 1055; i++)
      ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 6, l4(static_cast<uint16_t>(10000 + i), 80, 6))), 0);
    const nat_entry *e = nat_find_out(6, kInside, net_htons(10000 + 1054), kRemote, net_htons(80));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(net_htons(e->mapped_port), 2108) << "the 1055th flow";
    // A flood of new connections fills the table to its bound and no further.
    for (uint32_t i = 1055; i < NAT_MAX_ENTRIES + 100; i++)
      nat_feed(ipv4_datagram(kInside, kRemote, 6, l4(static_cast<uint16_t>(10000 + i), 80, 6)));
    EXPECT_EQ(nat_entry_count(), NAT_MAX_ENTRIES);
    EXPECT_EQ(nat_stats.drop_table_full, 100u);
    // A SYN's entry lives the TCP timeout; all of them go in the same pass.
    for (int i = 0; i < 300; i++) nat_timer();
    EXPECT_EQ(nat_entry_count(), NAT_MAX_ENTRIES);
    nat_timer();
    EXPECT_EQ(nat_entry_count(), 0u);
    EXPECT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 6, l4(9999, 80, 6))), 0);
    EXPECT_EQ(nat_entry_count(), 1u) << "room again for new flows";
  });
}

TEST(Nat, AClosedConnectionsEntryGoesAfterNineTicks) {
  with_stack([] {
    start_nat();
    ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 6, l4(5000, 80, 6, 0x02))), 0);
    const nat_entry *e = nat_find_out(6, kInside, net_htons(5000), kRemote, net_htons(80));
    ASSERT_NE(e, nullptr);
    const uint16_t mapped = net_htons(e->mapped_port);
    nat_feed(ipv4_datagram(kRemote, kOutside, 6, l4(80, mapped, 6, 0x12)));
    EXPECT_EQ(e->tcp_state, NAT_TCP_SYN_IN);
    nat_feed(ipv4_datagram(kInside, kRemote, 6, l4(5000, 80, 6, 0x10)));
    EXPECT_EQ(e->tcp_state, NAT_TCP_ESTABLISHED);
    nat_feed(ipv4_datagram(kInside, kRemote, 6, l4(5000, 80, 6, 0x11)));
    nat_feed(ipv4_datagram(kRemote, kOutside, 6, l4(80, mapped, 6, 0x11)));
    EXPECT_EQ(e->tcp_state, NAT_TCP_FIN_BOTH);
    for (int i = 0; i < 9; i++) nat_timer();
    EXPECT_EQ(nat_entry_count(), 1u) << "nine ticks after its last packet";
    nat_timer();
    EXPECT_EQ(nat_entry_count(), 0u);
  });
}

// An ICMP port unreachable from the remote quoting a UDP datagram.
bytes unreach_quoting(uint32_t inner_src, uint32_t inner_dst, uint16_t sport, uint16_t dport) {
  bytes inner = ipv4_datagram(inner_src, inner_dst, 17, l4(sport, dport, 17));
  return ipv4_datagram(kRemote, kOutside, 1, icmp_message(3, 3, 0, inner));
}

TEST(Nat, IcmpErrorsWithForgedQuotesAreDropped) {
  with_stack([] {
    start_nat();
    ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 17, l4(4000, 7, 17))), 0);
    const nat_entry *e = nat_find_out(17, kInside, net_htons(4000), kRemote, net_htons(7));
    ASSERT_NE(e, nullptr);
    const uint16_t mapped = net_htons(e->mapped_port);
    const uint32_t in_before = nat_stats.pkts_in;
    struct {
      bytes packet;
      int verdict;
      uint32_t forged;
      const char *why;
    } cases[] = {
        {unreach_quoting(kOutside, ip("192.168.225.9"), mapped, 7), 0, 1, "a quote of a flow to another remote"},
        {unreach_quoting(kOutside, kRemote, mapped, 8), 0, 2, "a quote of another remote port"},
        {unreach_quoting(kOutside, kRemote, 40000, 7), 1, 2, "not a mapped port: the module's own"},
        {[&] { bytes b = unreach_quoting(kOutside, kRemote, mapped, 7); b.resize(20 + 8 + 20 + 4); b[3] = 52; return b; }(),
         0, 2, "a quote cut short"},
        {unreach_quoting(kOutside, kRemote, mapped, 7), 0, 2, "the true quote"},
    };
    for (auto &c : cases) {
      bytes &b = c.packet;
      if (b.size() == 52) {  // the cut one: its header checksum again
        b[10] = b[11] = 0;
        const uint16_t s = inet_sum(b.data(), 20);
        b[10] = static_cast<uint8_t>(s >> 8);
        b[11] = static_cast<uint8_t>(s);
      }
      EXPECT_EQ(nat_feed(b), c.verdict) << c.why;
      EXPECT_EQ(nat_stats.drop_forged_error, c.forged) << c.why;
    }
    EXPECT_EQ(nat_stats.pkts_in, in_before + 1) << "only the true quote reached the host";
    EXPECT_EQ(nat_entry_count(), 1u);
    EXPECT_EQ(e->inside_port, net_htons(4000)) << "the entry is untouched";
  });
}

TEST(Nat, AnInboundSynWithNoEntryReachesTheModuleUntranslated) {
  with_stack([] {
    start_nat();
    EXPECT_EQ(nat_feed(ipv4_datagram(kRemote, kOutside, 6, l4(80, 2000, 6))), 1);
    EXPECT_EQ(nat_feed(ipv4_datagram(kRemote, kInside, 6, l4(80, 2000, 6))), 0) << "outside to inside: dropped";
    EXPECT_EQ(nat_stats.drop_inside_from_outside, 1u);
    nat_flush();
    EXPECT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 6, l4(5000, 80, 6))), 1) << "off after a flush";
  });
}

// The fragments of a datagram whose transport segment is seg: pieces of
// `piece` bytes (a multiple of 8), each its own IPv4 datagram.
std::vector<bytes> fragments(uint32_t src, uint32_t dst, uint8_t proto, const bytes &seg, size_t piece, uint16_t id) {
  std::vector<bytes> out;
  for (size_t at = 0; at < seg.size(); at += piece) {
    const size_t n = std::min(piece, seg.size() - at);
    const uint16_t frag = static_cast<uint16_t>(at / 8 | (at + n < seg.size() ? 0x2000 : 0));
    out.push_back(ipv4_datagram(src, dst, proto, bytes(seg.begin() + at, seg.begin() + at + n), id, frag));
  }
  return out;
}

// Hands a datagram to NAT and takes what it hands back: the verdict, and
// the packets held back before it (freed).
int nat_feed_list(const bytes &datagram, std::vector<bytes> *back) {
  net_lock_guard hold(NET_LOCK_CORE);
  net_pkt *p = net_pkt_from_bytes(datagram.data(), static_cast<uint32_t>(datagram.size()), 64);
  net_pkt *list = nullptr;
  uint32_t n = 0;
  const int rc = nat_input(&p, &list, &n);
  if (rc == 1) {
    back->push_back(bytes(p->data, p->data + 20));
    net_pkt_free(p);
  }
  while (list) {
    net_pkt *next = list->qlink;
    back->push_back(bytes(list->data, list->data + 20));
    net_pkt_free(list);
    list = next;
  }
  EXPECT_EQ(n, back->size() - (rc == 1 ? 1 : 0));
  return rc;
}

uint16_t frag_word(const bytes &frame) { return static_cast<uint16_t>(frame[14 + 6] << 8 | frame[14 + 7]); }

// Only the first fragment carries the ports: the ones before it are held,
// then all leave translated, the first one first, and the transport
// checksum over the reassembled segment holds for the outside address.
// The reply's fragments cross as they come once its first is in.
TEST(Nat, FragmentsWaitForTheirFirstAndLeaveTranslatedFirstFirst) {
  with_stack([] {
    start_nat();
    bytes seg = l4(4100, 53, 17);
    seg.resize(8 + 1192);
    for (size_t i = 8; i < seg.size(); i++) seg[i] = static_cast<uint8_t>(i * 7);
    seg[4] = static_cast<uint8_t>(seg.size() >> 8);
    seg[5] = static_cast<uint8_t>(seg.size());
    seg = with_sum(kInside, kRemote, 17, seg);
    const std::vector<bytes> f = fragments(kInside, kRemote, 17, seg, 400, 77);
    ASSERT_EQ(f.size(), 3u);
    const size_t before = sent_of_type(0x0800).size();
    EXPECT_EQ(nat_feed(f[2]), 0);
    EXPECT_EQ(nat_feed(f[1]), 0);
    EXPECT_EQ(sent_of_type(0x0800).size(), before) << "held until the first";
    EXPECT_EQ(nat_feed(f[0]), 0);
    const std::vector<bytes> sent = sent_of_type(0x0800);
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(frag_word(sent[before]), 0x2000) << "the first fragment first";
    EXPECT_EQ(frag_word(sent[before + 1]), 100) << "then the held ones as they came";
    EXPECT_EQ(frag_word(sent[before + 2]), 0x2000 | 50);
    bytes back;
    for (size_t i = 0; i < 3; i++) {
      const bytes &fr = sent[before + i];
      uint32_t src = 0;
      memcpy(&src, &fr[14 + 12], 4);
      EXPECT_EQ(src, kOutside);
      EXPECT_EQ(inet_sum(&fr[14], 20), 0) << "header checksum of fragment " << i;
    }
    // Reassembled in offset order: fragment 0, then the two held ones.
    back.insert(back.end(), sent[before].begin() + 34, sent[before].end());
    back.insert(back.end(), sent[before + 2].begin() + 34, sent[before + 2].end());
    back.insert(back.end(), sent[before + 1].begin() + 34, sent[before + 1].end());
    ASSERT_EQ(back.size(), seg.size());
    bytes pseudo(12);
    memcpy(&pseudo[0], &kOutside, 4);
    memcpy(&pseudo[4], &kRemote, 4);
    pseudo[9] = 17;
    pseudo[10] = static_cast<uint8_t>(seg.size() >> 8);
    pseudo[11] = static_cast<uint8_t>(seg.size());
    pseudo.insert(pseudo.end(), back.begin(), back.end());
    EXPECT_EQ(inet_sum(pseudo.data(), pseudo.size()), 0) << "the datagram's checksum holds translated";
    EXPECT_TRUE(std::equal(back.begin() + 8, back.end(), seg.begin() + 8)) << "the payload untouched";

    const nat_entry *e = nat_find_out(17, kInside, net_htons(4100), kRemote, net_htons(53));
    ASSERT_NE(e, nullptr);
    bytes reply = l4(53, net_htons(e->mapped_port), 17);
    reply.resize(8 + 792);
    const std::vector<bytes> r = fragments(kRemote, kOutside, 17, reply, 400, 9);
    const uint32_t in_before = nat_stats.pkts_in;
    EXPECT_EQ(nat_feed(r[0]), 0);
    EXPECT_EQ(nat_feed(r[1]), 0);
    EXPECT_EQ(nat_stats.pkts_in, in_before + 2) << "each fragment crossed as it came";
    EXPECT_EQ(nat_stats.drop_fragment, 0u);
  });
}

// An inbound datagram that matches no flow is the module's own: its first
// fragment hands back the ones held before it, behind it, and the later
// ones pass as they come.
TEST(Nat, AFragmentedDatagramForTheModuleIsHandedBackInOrder) {
  with_stack([] {
    start_nat();
    bytes seg = l4(80, 2000, 17);
    seg.resize(8 + 1192);
    const std::vector<bytes> f = fragments(kRemote, kOutside, 17, seg, 400, 5);
    std::vector<bytes> back;
    EXPECT_EQ(nat_feed_list(f[1], &back), 0);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(nat_feed_list(f[0], &back), 1);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0][6] << 8 | back[0][7], 0x2000) << "the first fragment first";
    EXPECT_EQ(back[1][6] << 8 | back[1][7], 0x2000 | 50);
    back.clear();
    EXPECT_EQ(nat_feed_list(f[2], &back), 1);
    EXPECT_EQ(back.size(), 1u);
  });
}

// Held fragments are bounded at 10240 bytes (each chain charged 100, each
// block of slots 68, each packet its size): past that a fragment is
// dropped and counted, except a chain's first; a chain lives 120 ticks.
TEST(Nat, HeldFragmentsAreBoundedAndAgeOut) {
  with_stack([] {
    start_nat();
    bytes seg = l4(4200, 53, 17);
    seg.resize(8 + 2000);
    uint16_t id = 100;
    int held = 0;
    for (; held < 20 && nat_stats.drop_fragment == 0; held++, id++)
      nat_feed(fragments(kInside, kRemote, 17, seg, 1000, id)[1]);
    // Each chain: 100 + 68 + 1020 bytes; the ninth's packet would pass 10240.
    EXPECT_EQ(held, 9);
    EXPECT_EQ(nat_stats.drop_fragment, 1u);
    EXPECT_EQ(nat_feed(fragments(kInside, kRemote, 17, seg, 1000, id++)[1]), 0);
    EXPECT_EQ(nat_stats.drop_fragment, 2u);
    // A first fragment is taken past the bound.
    const size_t before = sent_of_type(0x0800).size();
    EXPECT_EQ(nat_feed(fragments(kInside, kRemote, 17, seg, 1000, 500)[0]), 0);
    EXPECT_EQ(sent_of_type(0x0800).size(), before + 1);
    for (int i = 0; i < 119; i++) nat_timer();
    EXPECT_EQ(nat_feed(fragments(kInside, kRemote, 17, seg, 1000, id++)[1]), 0);
    EXPECT_EQ(nat_stats.drop_fragment, 3u) << "still full after 119 ticks";
    nat_timer();
    EXPECT_EQ(nat_feed(fragments(kInside, kRemote, 17, seg, 1000, id++)[1]), 0);
    EXPECT_EQ(nat_stats.drop_fragment, 3u) << "the old chains went at 120";
  });
}

// A TCP segment with its sequence and acknowledgement numbers and text,
// its checksum filled for src and dst.
bytes tcp_seg(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
              const std::string &text = "") {
  bytes t = l4(sport, dport, 6, flags);
  for (int i = 0; i < 4; i++) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t.insert(t.end(), text.begin(), text.end());
  return ipv4_datagram(src, dst, 6, with_sum(src, dst, 6, t));
}

struct seen_seg {
  uint32_t src, dst, seq, ack;
  uint16_t sport, dport;
  std::string text;
  bool sum_ok;
};
seen_seg parse_seg(const bytes &frame) {
  const uint8_t *ip = &frame[14];
  const uint32_t hl = (ip[0] & 0xF) * 4u, total = ip[2] << 8 | ip[3];
  const uint8_t *t = ip + hl;
  seen_seg s{};
  memcpy(&s.src, ip + 12, 4);
  memcpy(&s.dst, ip + 16, 4);
  s.sport = static_cast<uint16_t>(t[0] << 8 | t[1]);
  s.dport = static_cast<uint16_t>(t[2] << 8 | t[3]);
  s.seq = static_cast<uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
  s.ack = static_cast<uint32_t>(t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11]);
  const uint32_t thl = (t[12] >> 4) * 4u;
  s.text.assign(reinterpret_cast<const char *>(t + thl), total - hl - thl);
  bytes pseudo(12);
  memcpy(&pseudo[0], &s.src, 4);
  memcpy(&pseudo[4], &s.dst, 4);
  pseudo[9] = 6;
  pseudo[10] = static_cast<uint8_t>((total - hl) >> 8);
  pseudo[11] = static_cast<uint8_t>(total - hl);
  pseudo.insert(pseudo.end(), t, t + (total - hl));
  s.sum_ok = inet_sum(pseudo.data(), pseudo.size()) == 0 && inet_sum(ip, 20) == 0;
  return s;
}

// A tethered host's SYN leaves with all its options: its window scale,
// selective acknowledgement and timestamps are the host's to agree with
// the far end, and only the segment size may meet the MSS clamp.
TEST(Nat, AnOutboundSynKeepsItsOptionsAndOnlyItsSegmentSizeMeetsTheClamp) {
  const bytes options = {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 10};
  struct clamp_case {
    uint16_t clamp, mss;
  };
  for (const clamp_case &c : {clamp_case{0, 1460}, clamp_case{1400, 1400}, clamp_case{1500, 1460}}) {
    SCOPED_TRACE(c.clamp);
    with_stack([&] {
      start_nat();
      struct unclamp {
        ~unclamp() { nat_mss_clamp = 0; }
      } unclamp;
      nat_mss_clamp = c.clamp;
      bytes syn = l4(5300, 80, 6, 0x02);
      syn[12] = 0xA0;
      syn[14] = 0xFA;
      syn[15] = 0x20;
      syn.insert(syn.end(), options.begin(), options.end());
      ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 6, with_sum(kInside, kRemote, 6, syn))), 0);
      ASSERT_NE(last_ip(), nullptr);
      const bytes f = *last_ip();
      ASSERT_EQ(f.size(), 14u + 20 + 20 + options.size());
      EXPECT_TRUE(parse_seg(f).sum_ok);
      EXPECT_EQ(f[34 + 12], 0xA0) << "the header keeps its length";
      EXPECT_EQ(f[34 + 14] << 8 | f[34 + 15], 0xFA20) << "and its window";
      bytes want = options;
      want[2] = static_cast<uint8_t>(c.mss >> 8);
      want[3] = static_cast<uint8_t>(c.mss);
      EXPECT_EQ(bytes(f.begin() + 54, f.end()), want);
    });
  }
}

// An inside FTP client's PORT names the outside address and a mapped
// port; later segments move by the change in length and the server's
// acknowledgements move back, a retransmitted PORT keeps its place, and
// only the server may open the data connection, which reaches the
// client's port.
TEST(Nat, AnOutboundPortCommandIsRewrittenAndTheStreamKeepsItsNumbers) {
  with_stack([] {
    start_nat();
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 5021, 21, 0x02, 999, 0)), 0);
    const std::string port = "PORT 127,0,0,5,19,137\r\n";  // data port 5001
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 5021, 21, 0x18, 1000, 7000, port)), 0);
    seen_seg out = parse_seg(*last_ip());
    EXPECT_TRUE(out.sum_ok);
    unsigned a[4], p1, p2;
    ASSERT_EQ(sscanf(out.text.c_str(), "PORT %u,%u,%u,%u,%u,%u\r\n", &a[0], &a[1], &a[2], &a[3], &p1, &p2), 6)
        << out.text;
    EXPECT_EQ(a[0] << 0 | a[1] << 8 | a[2] << 16 | a[3] << 24, kOutside) << out.text;
    EXPECT_EQ(out.text.substr(out.text.size() - 2), "\r\n");
    const uint16_t mapped = static_cast<uint16_t>(p1 * 256 + p2);
    const int32_t delta = static_cast<int32_t>(out.text.size() - port.size());
    EXPECT_EQ(out.seq, 1000u) << "the rewritten segment itself starts where it did";

    const uint32_t next = 1000 + static_cast<uint32_t>(port.size());
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 5021, 21, 0x18, next, 7000, "LIST\r\n")), 0);
    out = parse_seg(*last_ip());
    EXPECT_EQ(out.seq, next + static_cast<uint32_t>(delta));
    EXPECT_TRUE(out.sum_ok);
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 5021, 21, 0x18, 1000, 7000, port)), 0);
    EXPECT_EQ(parse_seg(*last_ip()).seq, 1000u) << "a retransmission keeps its place";
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 5021, 21, 0x18, next, 7000, "LIST\r\n")), 0);
    EXPECT_EQ(parse_seg(*last_ip()).seq, next + static_cast<uint32_t>(delta)) << "and shifts nothing twice";

    // The server's acknowledgement, in the outside numbering, goes back.
    const nat_entry *ctl = nat_find_out(6, kInside, net_htons(5021), kRemote, net_htons(21));
    ASSERT_NE(ctl, nullptr);
    const uint16_t ctl_port = net_htons(ctl->mapped_port);
    const uint32_t in_before = nat_stats.pkts_in;
    ASSERT_EQ(nat_feed(tcp_seg(kRemote, kOutside, 21, ctl_port, 0x10, 7000, next + 6 + delta)), 0);
    EXPECT_EQ(nat_stats.pkts_in, in_before + 1);
    EXPECT_EQ(net_htonl(ctl->last_ack_in), next + 6) << "in the client's numbering";
    // The data connection: only the server opens it.
    EXPECT_EQ(nat_feed(tcp_seg(ip("192.168.225.9"), kOutside, 20, mapped, 0x02, 1, 0)), 1) << "another host";
    EXPECT_EQ(nat_feed(tcp_seg(kRemote, kOutside, 20, mapped, 0x02, 1, 0)), 0);
    const nat_entry *data = nat_find_out(6, kInside, net_htons(5001), kRemote, net_htons(20));
    ASSERT_NE(data, nullptr) << "the data connection reaches the client's port";
    EXPECT_EQ(data->kind, NAT_KIND_DYNAMIC);
    EXPECT_EQ(net_htons(data->mapped_port), mapped);
  });
}

// An inside FTP server behind the DMZ: the remote client's PASV marks the
// control connection and the server's 227 answer names the outside
// address and a mapped port; an answer with no PASV before it is left.
TEST(Nat, APassiveAnswerOfAnInsideServerIsRewrittenOnlyAfterAPasv) {
  with_stack([] {
    start_nat();
    nat_set_mode(kInside, 1);
    ASSERT_EQ(nat_feed(tcp_seg(kRemote, kOutside, 6000, 21, 0x02, 1, 0)), 0);
    const std::string answer = "227 Entering Passive Mode (127,0,0,5,195,80).\r\n";
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 21, 6000, 0x18, 500, 2, answer)), 0);
    EXPECT_EQ(parse_seg(*last_ip()).text, answer) << "no PASV was seen";
    ASSERT_EQ(nat_feed(tcp_seg(kRemote, kOutside, 6000, 21, 0x18, 2, 500 + answer.size(), "PASV\r\n")), 0);
    const uint32_t seq = 500 + static_cast<uint32_t>(answer.size());
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 21, 6000, 0x18, seq, 8, answer)), 0);
    const seen_seg out = parse_seg(*last_ip());
    EXPECT_TRUE(out.sum_ok);
    unsigned a[4], p1, p2;
    ASSERT_EQ(sscanf(out.text.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).\r\n", &a[0], &a[1], &a[2],
                     &a[3], &p1, &p2),
              6)
        << out.text;
    EXPECT_EQ(a[0] << 0 | a[1] << 8 | a[2] << 16 | a[3] << 24, kOutside);
    EXPECT_NE(p1 * 256 + p2, 195u * 256 + 80) << "a mapped port";
    ASSERT_EQ(nat_feed(tcp_seg(kRemote, kOutside, 6001, static_cast<uint16_t>(p1 * 256 + p2), 0x02, 1, 0)), 0);
    EXPECT_NE(nat_find_out(6, kInside, net_htons(195 * 256 + 80), kRemote, net_htons(6001)), nullptr);
    ASSERT_EQ(nat_feed(tcp_seg(kInside, kRemote, 21, 6000, 0x18, seq + answer.size(), 8, answer)), 0);
    EXPECT_EQ(parse_seg(*last_ip()).text, answer) << "the flag went with the answer it rewrote";
  });
}

uint32_t word_at(const bytes &f, size_t at) {
  uint32_t v = 0;
  memcpy(&v, &f[at], 4);
  return v;
}

// The eight-byte UDP datagram quoted at q in frame f (from the remote to
// the outside address) sums to zero with its pseudo-header.
bool quoted_udp_sum_holds(const bytes &f, size_t q) {
  bytes pseudo(12);
  memcpy(&pseudo[0], &kRemote, 4);
  memcpy(&pseudo[4], &kOutside, 4);
  pseudo[9] = 17;
  pseudo[11] = 8;
  pseudo.insert(pseudo.end(), f.begin() + q + 20, f.begin() + q + 28);
  return inet_sum(pseudo.data(), pseudo.size()) == 0;
}

// The inside host answers packets that came to it through the NAT: an
// error quoting such a packet names the outside address and the mapped port
// in its header and in its quote, an echo reply leaves by the echo's entry,
// and an error about a packet no entry took in is dropped, not sent out
// with the host's private address.
TEST(Nat, TheInsideHostsIcmpErrorsAndRepliesLeaveFromTheOutsideAddress) {
  with_stack([] {
    start_nat();
    ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 17, l4(4000, 53, 17))), 0);
    const nat_entry *e = nat_find_out(17, kInside, net_htons(4000), kRemote, net_htons(53));
    ASSERT_NE(e, nullptr);
    const uint16_t mapped = net_htons(e->mapped_port);
    // What the host got: the remote's datagram, translated to it.
    const bytes got = ipv4_datagram(kRemote, kInside, 17, with_sum(kRemote, kInside, 17, l4(53, 4000, 17)));
    struct {
      uint8_t type, code;
      const char *what;
    } errors[] = {{3, 3, "port unreachable"}, {11, 0, "time exceeded"}};
    for (const auto &r : errors) {
      SCOPED_TRACE(r.what);
      const size_t before = sent_of_type(0x0800).size();
      ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 1, icmp_message(r.type, r.code, 0, got))), 0);
      ASSERT_EQ(sent_of_type(0x0800).size(), before + 1);
      const bytes f = *last_ip();
      ASSERT_EQ(f.size(), 14u + 20 + 8 + 28);
      EXPECT_EQ(word_at(f, 14 + 12), kOutside) << "the error's source";
      EXPECT_EQ(f[34], r.type);
      EXPECT_EQ(inet_sum(&f[34], f.size() - 34), 0) << "the message's checksum";
      const size_t q = 34 + 8;
      EXPECT_EQ(word_at(f, q + 12), kRemote);
      EXPECT_EQ(word_at(f, q + 16), kOutside) << "the quote as the remote sent it";
      EXPECT_EQ(f[q + 22] << 8 | f[q + 23], mapped);
      EXPECT_EQ(inet_sum(&f[q], 20), 0) << "the quote's header checksum";
      EXPECT_TRUE(quoted_udp_sum_holds(f, q)) << "the quote's UDP checksum";
    }
    // The host's own echo made the entry its reply to the remote leaves by.
    ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 1, icmp_message(8, 0, 0x00070001, {1, 2, 3, 4}))), 0);
    const uint32_t entries = nat_entry_count();
    ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 1, icmp_message(0, 0, 0x00090001, {1, 2, 3, 4}))), 0);
    EXPECT_EQ(word_at(*last_ip(), 14 + 12), kOutside) << "the echo reply's source";
    EXPECT_EQ(nat_entry_count(), entries) << "by the echo's entry";
    // The DMZ host's UDP comes in without an entry: its error keeps the
    // quoted ports and names the outside address.
    nat_set_mode(kInside, 1);
    const bytes to_dmz = ipv4_datagram(kRemote, kInside, 17, with_sum(kRemote, kInside, 17, l4(9999, 7777, 17)));
    ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 1, icmp_message(3, 3, 0, to_dmz))), 0);
    {
      const bytes f = *last_ip();
      const size_t q = 34 + 8;
      EXPECT_EQ(word_at(f, 14 + 12), kOutside);
      EXPECT_EQ(word_at(f, q + 16), kOutside);
      EXPECT_EQ(f[q + 22] << 8 | f[q + 23], 7777);
      EXPECT_TRUE(quoted_udp_sum_holds(f, q)) << "the DMZ quote's UDP checksum";
    }
    nat_set_mode(0, 0);
    // A quote of a flow the NAT never carried.
    const size_t before = sent_of_type(0x0800).size();
    const bytes stray = ipv4_datagram(kRemote, kInside, 17, l4(53, 4100, 17));
    EXPECT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 1, icmp_message(3, 3, 0, stray))), 0);
    EXPECT_EQ(sent_of_type(0x0800).size(), before);
    EXPECT_EQ(nat_stats.drop_untranslated_error, 1u);
  });
}

// An inbound DF datagram too big for the inside link is answered before it
// is translated: from the outside address the remote sent it to, quoting
// it as it arrived, with the inside link's MTU; the host never sees it.
TEST(Nat, AnInboundDatagramTooBigForTheInsideLinkIsAnsweredAsItArrived) {
  with_stack([] {
    start_nat();
    ASSERT_EQ(nat_feed(ipv4_datagram(kInside, kRemote, 17, l4(4000, 53, 17))), 0);
    const nat_entry *e = nat_find_out(17, kInside, net_htons(4000), kRemote, net_htons(53));
    ASSERT_NE(e, nullptr);
    const uint16_t mapped = net_htons(e->mapped_port);
    net_iface *inside = net_ifaces[4];
    const uint32_t mtu = inside->mtu;
    inside->mtu = 576;
    bytes big = l4(53, mapped, 17);
    big.resize(600);
    big[4] = static_cast<uint8_t>(big.size() >> 8);
    big[5] = static_cast<uint8_t>(big.size());
    const uint32_t in_before = nat_stats.pkts_in;
    const size_t before = sent_of_type(0x0800).size();
    EXPECT_EQ(nat_feed(ipv4_datagram(kRemote, kOutside, 17, big, 9, NET_IP_DF)), 0);
    inside->mtu = mtu;
    ASSERT_EQ(sent_of_type(0x0800).size(), before + 1);
    const bytes f = *last_ip();
    EXPECT_EQ(word_at(f, 14 + 12), kOutside) << "from the address the remote reached";
    EXPECT_EQ(word_at(f, 14 + 16), kRemote);
    EXPECT_EQ(f[34], 3);
    EXPECT_EQ(f[35], 4);
    EXPECT_EQ(f[40] << 8 | f[41], static_cast<int>(576 - inside->hdr_len)) << "the inside link's MTU";
    const size_t q = 34 + 8;
    EXPECT_EQ(word_at(f, q + 16), kOutside) << "the datagram as it arrived";
    EXPECT_EQ(f[q + 22] << 8 | f[q + 23], mapped);
    EXPECT_EQ(nat_stats.drop_mtu, 1u);
    EXPECT_EQ(nat_stats.pkts_in, in_before) << "nothing went in";
  });
}

}  // namespace
