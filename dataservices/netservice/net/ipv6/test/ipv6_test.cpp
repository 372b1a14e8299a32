// IPv6 input and output and ICMPv6 over "ecm5" as the tests play its host:
// frames fed in, the stack's frames read back, every buffer back after.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ipv4.h"
#include "ipv6.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_socket.h"
#include "net_util.h"
#include "raw.h"
#include "udp.h"
#include "zubo_socket.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

// start puts this address in slot 1 of ecm5 and kOurLL in slot 0. Both belong to the stack, so a
// reply should carry as its source whichever of the two the request was sent to.
const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kOurLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 5};
// The all-nodes group, which a node listens to without joining. The fault table uses it as a
// destination, and once as a source, which no error may be sent to.
const uint8_t kMcast[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Sums the IPv6 pseudo-header (both addresses, a 32-bit length, three zero bytes, the protocol)
// followed by the message. With the checksum field still zero the result is the value to store;
// over a message that carries its checksum the result is 0. nh is the upper-layer protocol even
// when extension headers stand before the message.
uint16_t sum6(const uint8_t *src, const uint8_t *dst, uint8_t nh, const bytes &m) {
  bytes ps(src, src + 16);
  ps.insert(ps.end(), dst, dst + 16);
  uint32_t n = static_cast<uint32_t>(m.size());
  const uint8_t tail[8] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, nh};
  ps.insert(ps.end(), tail, tail + 8);
  ps.insert(ps.end(), m.begin(), m.end());
  return inet_sum(ps.data(), ps.size());
}

// The checksum covers src and dst, so the same pair must be passed to packet(); otherwise the
// stack drops the message for its checksum and the test sees silence for the wrong reason.
bytes icmp6(uint8_t type, uint8_t code, const bytes &body, const uint8_t *src = kHost, const uint8_t *dst = kOurs) {
  bytes m{type, code, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  uint16_t s = sum6(src, dst, 58, m);
  m[2] = uint8_t(s >> 8);
  m[3] = uint8_t(s);
  return m;
}

// A packet: the extension headers (already chained, the first's type in
// nh) then the upper-layer message of type up.
bytes packet(uint8_t nh, const bytes &rest, const uint8_t *src = kHost, const uint8_t *dst = kOurs,
             int plen_delta = 0) {
  bytes p(40);
  p[0] = 0x60;
  // The delta makes the length field disagree with the data: a 16-byte message with a delta of 8
  // claims 24 bytes of payload while 16 follow the header.
  uint32_t plen = static_cast<uint32_t>(static_cast<int>(rest.size()) + plen_delta);
  p[4] = uint8_t(plen >> 8);
  p[5] = uint8_t(plen);
  p[6] = nh;
  p[7] = 64;
  memcpy(&p[8], src, 16);
  memcpy(&p[24], dst, 16);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// The first argument is taken by value, so nested calls build longer chains while shared pieces
// such as echo and pad6 stay as they are.
bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes frame(const bytes &ip6) { return ether_frame(kModuleMac, kHostMac, 0x86DD, ip6); }

// Identifier 0x1234 and sequence number 1, then n bytes of data; with the four bytes icmp6 puts in
// front, the message is n + 8 long. The factor 7 is odd, so the pattern repeats only after 256
// bytes and a block put in the wrong place shows in a comparison.
bytes echo_body(size_t n) {
  bytes b{0x12, 0x34, 0, 1};
  for (size_t i = 0; i < n; i++) b.push_back(uint8_t(i * 7));
  return b;
}

// Offsets count from the Ethernet header: 14 + 6 is the next-header byte and 14 + 40 the ICMPv6
// type, when no extension header stands between. The size is tested first because f[54] needs 55
// bytes.
bool is_nd(const bytes &f) { return f.size() >= 55 && f[20] == 58 && f[54] >= 133 && f[54] <= 137; }

// Neighbour discovery's frames, stripped of the Ethernet header.
std::vector<bytes> sent_nd(uint8_t type = 0) {
  // Type 0 takes every discovery message, another value just that one, as 135 does for
  // solicitations. The Ethernet header is cut off, so the ICMPv6 type of a returned packet is at
  // offset 40.
  std::vector<bytes> out;
  for (auto &f : sent_of_type(0x86DD))
    if (is_nd(f) && (type == 0 || f[54] == type)) out.emplace_back(f.begin() + 14, f.end());
  return out;
}

// Each test runs its body inside with_stack, sets the interface up, feeds frames with ecm_feed,
// reads what the stack sent through sent6 and ends by comparing the free buffers with free_before.
// A test that wants other addresses does the set-up itself and must then take free_before on its
// own.
class Ipv6 : public testing::Test {
 protected:
  net_iface *ecm = nullptr;
  // Taken once the set-up is finished, so buffers the set-up itself may hold do not look like a
  // leak at the end.
  int32_t free_before = 0;
  // Needs the running stack, so it is called from within with_stack. The host is entered as a
  // reachable neighbour, which lets replies leave at once; otherwise they would wait for an answer
  // to a solicitation that no test gives.
  void start() {
    ecm_attach();
    ecm = net_if_by_name("ecm5");
    ASSERT_NE(ecm, nullptr);
    net_lock(NET_LOCK_CORE, -1);
    ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
    ASSERT_EQ(ip6_addr_set(ecm, 0, kOurLL, 64), 0);
    ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
    net_unlock(NET_LOCK_CORE);
    free_before = net_pkt_free_count();
  }
  // The stack's IPv6 frames but neighbour discovery's, stripped of the
  // Ethernet header.
  std::vector<bytes> sent6() {
    // The list grows over the whole test: reading it removes nothing. A test that feeds several
    // packets therefore compares with an earlier size, or expects the same count again when
    // nothing more may have been sent.
    std::vector<bytes> out;
    for (auto &f : sent_of_type(0x86DD)) {
      // Discovery messages are the stack's own doing and may come at times the test does not
      // choose, so counting them would upset the exact counts the tests expect. sent_nd gives them
      // instead.
      if (is_nd(f)) continue;
      EXPECT_EQ(0, memcmp(f.data(), kHostMac, 6));
      EXPECT_EQ(0, memcmp(f.data() + 6, kModuleMac, 6));
      out.emplace_back(f.begin() + 14, f.end());
    }
    return out;
  }
  // An exact comparison, so a count above the start fails just as a leak does. Buffers held in a
  // reassembly or for an unresolved neighbour count as gone, so a test must complete, time out or
  // flush those before it calls this.
  void expect_buffers_back() { EXPECT_EQ(net_pkt_free_count(), free_before); }
};

// The checksum of a sent ICMPv6 message verifies.
void expect_icmp6_valid(const bytes &p) {
  // 44 bytes are the fixed header and the first four of the message, up to its checksum. It has to
  // hold before the fields below are indexed.
  ASSERT_GE(p.size(), 44u);
  EXPECT_EQ(p[0] >> 4, 6);
  EXPECT_EQ(p[6], 58);
  EXPECT_EQ(size_t(p[4] << 8 | p[5]), p.size() - 40);
  bytes m(p.begin() + 40, p.end());
  // The message is summed with its checksum in place, so a correct one gives 0. The addresses come
  // from the packet itself, which ties the checksum to the header that was really sent.
  EXPECT_EQ(sum6(&p[8], &p[24], 58, m), 0) << "checksum";
}

TEST_F(Ipv6, AnEchoRequestIsAnsweredFromItsDestinationWithTheSamePayload) {
  with_stack([&] {
    start();
    // Makes a message of 1408 bytes and a packet of 1448, which fits a 1500-byte link, so request
    // and reply each travel in one frame.
    bytes body = echo_body(1400);
    ecm_feed(frame(packet(58, icmp6(128, 0, body))));
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    const bytes &r = out[0];
    expect_icmp6_valid(r);
    EXPECT_EQ(0, memcmp(&r[8], kOurs, 16));
    EXPECT_EQ(0, memcmp(&r[24], kHost, 16));
    EXPECT_EQ(r[40], 129);
    EXPECT_EQ(r[7], 255);  // the default hop limit
    // From offset 44 on come identifier, sequence number and data: an echo reply has to return all
    // three unchanged, while type and checksum differ.
    EXPECT_EQ(bytes(r.begin() + 44, r.end()), body);
    EXPECT_EQ(icmp6_stats.in_echos, 1u);
    EXPECT_EQ(icmp6_stats.out_echo_reps, 1u);
    expect_buffers_back();
  });
}

// A link-local address may carry any bits after fe80::/10: the checksums
// both ways take every word of it, as the peer's do.
TEST_F(Ipv6, ALinkLocalSourceWithBitsPastTheFirstWordIsAnsweredWithCorrectChecksums) {
  with_stack([&] {
    start();
    // The second to fourth words are 1, 2 and 3. A checksum that took them for zero would be off
    // by 6, on the way in as well as on the way out.
    const uint8_t src[16] = {0xfe, 0x80, 0, 0x01, 0, 0x02, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 2};
    net_lock(NET_LOCK_CORE, -1);
    ASSERT_NE(nd6_entry_set(ecm, src, kHostMac, ND6_REACHABLE), nullptr);
    net_unlock(NET_LOCK_CORE);
    ecm_feed(frame(packet(58, icmp6(128, 0, echo_body(16), src, kOurLL), src, kOurLL)));
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    expect_icmp6_valid(out[0]);
    EXPECT_EQ(0, memcmp(&out[0][8], kOurLL, 16));
    EXPECT_EQ(0, memcmp(&out[0][24], src, 16));
    expect_buffers_back();
  });
}

// A data call's IPv6 address set on the interface: the global slot and the
// link-local form both answer, until the address is cleared.
TEST_F(Ipv6, AnAddressSetForACallAnswersInBothFormsUntilCleared) {
  with_stack([&] {
    // start is not used here, because the addresses must come from the call under test; only the
    // neighbour is entered beforehand.
    ecm_attach();
    ecm = net_if_by_name("ecm5");
    ASSERT_NE(ecm, nullptr);
    net_lock(NET_LOCK_CORE, -1);
    ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
    net_unlock(NET_LOCK_CORE);
    const uint8_t global[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 7};
    net_iface_addr_config c{};
    c.family = 3;
    memcpy(c.addr, global, 16);
    memcpy(c.gateway, kHost, 16);
    ASSERT_EQ(net_iface_set_addr("ecm5", &c, 1400), 0);
    // The link-local form keeps the last eight bytes of the global address and replaces the first
    // eight with fe80::/64.
    const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(0, memcmp(c.addr, ll, 16)) << "the caller's record holds the link-local form";
    EXPECT_EQ(ecm->ip6_mtu, 1400u);
    // start did not run, so the baseline is taken here, after the address was set and before the
    // first frame.
    free_before = net_pkt_free_count();
    ecm_feed(frame(packet(58, icmp6(128, 0, echo_body(8), kHost, global), kHost, global)));
    ASSERT_EQ(sent6().size(), 1u);
    EXPECT_EQ(0, memcmp(&sent6()[0][8], global, 16));
    ASSERT_EQ(net_iface_clear_addr("ecm5", 3), 0);
    ecm_feed(frame(packet(58, icmp6(128, 0, echo_body(8), kHost, global), kHost, global)));
    EXPECT_EQ(sent6().size(), 1u) << "a cleared address answers no more";
    // Clearing takes the link-local form in slot 0 away together with the global one.
    EXPECT_EQ(ip6_iface_addr(ecm, 0), nullptr);
    expect_buffers_back();
  });
}

// One fed packet and the answer expected to it. code and pointer are compared only when reply_type
// is 4, a parameter problem; the other rows fill them with 0. The pointer counts from the first
// byte of the IPv6 header, so 4 is the payload length field and 40 the first byte after the fixed
// header.
struct rx_case {
  const char *name;
  bytes ip6;
  int reply_type;  // -1 none, 128.. the echo reply, else an error's type
  uint8_t code;
  uint32_t pointer;
};

// The length byte counts units of eight bytes beyond the first, so the options plus two must be a
// multiple of eight. Six bytes of options give 8 / 8 - 1 = 0.
bytes opts_header(uint8_t next, const bytes &options) {
  bytes h{next, uint8_t((options.size() + 2) / 8 - 1)};
  h.insert(h.end(), options.begin(), options.end());
  return h;
}

TEST_F(Ipv6, HeaderAndExtensionHeaderFaultsAreAnsweredAsTheRulesSay) {
  // Sixteen bytes long, and the fragment rows depend on it: one byte more makes a first fragment
  // of 17, not a multiple of eight, and at offset 65528 (0xfff8) the message would end at 65544,
  // past the 65535 a payload can have.
  const bytes echo = icmp6(128, 0, echo_body(8));
  // One padding option: type 1, length 4, four zero bytes. With the two bytes opts_header adds it
  // fills exactly one eight-byte header.
  const bytes pad6{1, 4, 0, 0, 0, 0};
  // The top two bits of an option's type say what a node that does not know it does: 0x1e skips
  // it, 0x5e drops the packet, 0x9e and 0xde answer. The first option stands at 40 + 2 = 42, hence
  // that pointer; a routing header's type byte is at 42 too, or at 50 behind another eight-byte
  // header. In the header longer than the payload, byte 41 holds 4, which claims (4 + 1) * 8 = 40
  // bytes where eight are present.
  std::vector<rx_case> cases = {
      {"payload length beyond the data", packet(58, echo, kHost, kOurs, 8), 4, 0, 4},
      {"hop-by-hop after a destination header", packet(60, cat(opts_header(0, pad6), cat(opts_header(58, pad6), echo))),
       4, 1, 40},
      {"pads only in hop-by-hop", packet(0, cat(opts_header(58, pad6), echo)), 129, 0, 0},
      {"unknown option 00 skipped", packet(60, cat(opts_header(58, {0x1e, 4, 0, 0, 0, 0}), echo)), 129, 0, 0},
      {"unknown option 01 dropped", packet(60, cat(opts_header(58, {0x5e, 4, 0, 0, 0, 0}), echo)), -1, 0, 0},
      {"unknown option 10 answered", packet(60, cat(opts_header(58, {0x9e, 4, 0, 0, 0, 0}), echo)), 4, 2, 42},
      {"unknown option 11 answered", packet(60, cat(opts_header(58, {0xde, 4, 0, 0, 0, 0}), echo)), 4, 2, 42},
      {"option running past its header", packet(60, cat(opts_header(58, {1, 9, 0, 0, 0, 0}), echo)), 4, 0, 42},
      {"routing type 0 with segments left",
       packet(43, cat(bytes{58, 0, 0, 1, 0, 0, 0, 0}, echo)), 4, 0, 42},
      {"routing type 0 without segments left skipped", packet(43, cat(bytes{58, 0, 0, 0, 0, 0, 0, 0}, echo)), 129, 0, 0},
      {"routing type 2 with segments left", packet(43, cat(bytes{58, 0, 2, 1, 0, 0, 0, 0}, echo)), 4, 0, 42},
      {"routing type 2 without segments left skipped", packet(43, cat(bytes{58, 0, 2, 0, 0, 0, 0, 0}, echo)), 129, 0, 0},
      {"unknown routing type 253 with segments left",
       packet(43, cat(bytes{58, 0, 253, 255, 0, 0, 0, 0}, echo)), 4, 0, 42},
      {"routing type 4 after a destination header, with segments left",
       packet(60, cat(opts_header(43, pad6), cat(bytes{58, 0, 4, 1, 0, 0, 0, 0}, echo))), 4, 0, 50},
      {"header longer than the payload", packet(60, bytes{58, 4, 1, 2, 0, 0, 0, 0}), 4, 0, 41},
      {"atomic fragment", packet(44, cat(bytes{58, 0, 0, 0, 0, 0, 0, 9}, echo)), 129, 0, 0},
      {"first fragment of an odd length", packet(44, cat(bytes{58, 0, 0, 1, 0, 0, 0, 9}, cat(echo, {0}))), 4, 0, 4},
      {"fragment reaching past 65535", packet(44, cat(bytes{58, 0, 0xff, 0xf8, 0, 0, 0, 9}, echo)), 4, 0, 42},
      {"unknown error type 100", packet(58, icmp6(100, 0, {0, 0, 0, 0})), 4, 0, 40},
      {"unknown informational type 200", packet(58, icmp6(200, 0, {0, 0, 0, 0})), -1, 0, 0},
      {"bad checksum", packet(58, [&] { bytes e = echo; e[2] ^= 1; return e; }()), -1, 0, 0},
      {"not our address", packet(58, icmp6(128, 0, echo_body(8), kHost, kHost), kHost, kHost), -1, 0, 0},
      {"version 4 in the header", [&] { bytes p = packet(58, echo); p[0] = 0x40; return p; }(), -1, 0, 0},
      {"no error about an error", packet(60, cat(opts_header(58, {0x9e, 4, 0, 0, 0, 0}), icmp6(1, 0, {0, 0, 0, 0}))), -1, 0,
       0},
      {"no error to a multicast source", packet(60, cat(opts_header(58, {0x9e, 4, 0, 0, 0, 0}), echo), kMcast), -1, 0, 0},
      {"no code 0 error about a packet to a group",
       packet(43, cat(bytes{58, 0, 253, 1, 0, 0, 0, 0}, icmp6(128, 0, echo_body(8), kHost, kMcast)), kHost, kMcast), -1, 0,
       0},
      {"no code 1 error about a packet to a group",
       packet(60, cat(opts_header(0, pad6), cat(opts_header(58, pad6), icmp6(128, 0, echo_body(8), kHost, kMcast))), kHost,
              kMcast),
       -1, 0, 0},
      {"an unrecognised option's code 2 error about a packet to a group",
       packet(60, cat(opts_header(58, {0x9e, 4, 0, 0, 0, 0}), icmp6(128, 0, echo_body(8), kHost, kMcast)), kHost, kMcast),
       4, 2, 42},
      {"unknown upper layer", packet(99, bytes(8)), -1, 0, 0},
      {"no next header", packet(59, bytes(8)), -1, 0, 0},
  };
  with_stack([&] {
    start();
    // All rows share one stack, so a row must leave nothing behind that changes the next. That is
    // why the buffers are checked after each row, which also names the row that lost one.
    for (const rx_case &c : cases) {
      SCOPED_TRACE(c.name);
      size_t before = sent6().size();
      ecm_feed(frame(c.ip6));
      auto out = sent6();
      if (c.reply_type < 0) {
        EXPECT_EQ(out.size(), before);
      } else {
        ASSERT_EQ(out.size(), before + 1);
        const bytes &r = out.back();
        expect_icmp6_valid(r);
        EXPECT_EQ(0, memcmp(&r[24], kHost, 16));
        EXPECT_EQ(r[40], c.reply_type);
        if (c.reply_type == 4) {
          EXPECT_EQ(r[41], c.code);
          // The pointer is the 32-bit field after type, code and checksum: 40 + 4 = 44, most
          // significant byte first.
          EXPECT_EQ(uint32_t(r[44] << 24 | r[45] << 16 | r[46] << 8 | r[47]), c.pointer);
          // The offending packet follows, from its header on.
          EXPECT_EQ(0, memcmp(&r[48], c.ip6.data(), 40));
        }
      }
      expect_buffers_back();
    }
  });
}

TEST_F(Ipv6, NestedIpv6InIpv6IsUnwrappedWithoutDeepeningTheStack) {
  with_stack([&] {
    start();
    // This packet has 56 bytes; thirty more headers of 40 make 1256, still within one frame. The
    // innermost request must be answered once, whatever the number of layers around it.
    bytes p = packet(58, icmp6(128, 0, echo_body(8)));
    // 30 layers fit one frame; the loop handles each in turn.
    for (int i = 0; i < 30; i++) p = packet(41, p);
    ecm_feed(frame(p));
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][40], 129);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, AnErrorIsTrimmedTo1280Bytes) {
  with_stack([&] {
    start();
    // The offending packet has 40 + 8 + 1408 = 1456 bytes, so an error quoting all of it would
    // need 1504. At 1280 it quotes the first 1232, and its length and checksum must match the
    // trimmed size, which expect_icmp6_valid checks.
    ecm_feed(frame(packet(60, cat(opts_header(58, {0x9e, 4, 0, 0, 0, 0}), icmp6(128, 0, echo_body(1400))))));
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 1280u);
    expect_icmp6_valid(out[0]);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, ErrorsStayUnsentWhileTheSwitchIsOff) {
  with_stack([&] {
    start();
    icmp6_errors_on = 0;
    // The fault table shows this same message answered with a parameter problem while errors are
    // on, so the silence here comes from the switch.
    ecm_feed(frame(packet(58, icmp6(100, 0, {0, 0, 0, 0}))));
    EXPECT_TRUE(sent6().empty());
    expect_buffers_back();
  });
}

// A fragment of an upper-layer message: its bytes [at, at + n).
bytes fragment(uint32_t id, uint8_t nh, const bytes &msg, uint32_t at, uint32_t n, bool more) {
  // The offset field counts units of eight in its upper 13 bits, so a byte offset that is a
  // multiple of eight goes in unchanged and leaves the low bits for the flag. 1200 is 0x04B0, and
  // with more fragments to come the two bytes are 04 B1. The range [at, at + n) must lie within
  // msg.
  bytes fh{nh, 0, uint8_t(at >> 8), uint8_t((at & 0xF8) | (more ? 1 : 0)), uint8_t(id >> 24), uint8_t(id >> 16),
           uint8_t(id >> 8), uint8_t(id)};
  return packet(44, cat(fh, bytes(msg.begin() + at, msg.begin() + at + n)));
}

// Puts the stack's fragments back together: the upper-layer message.
bytes reassemble(const std::vector<bytes> &frags, uint8_t *nh_out) {
  // Expects the fragments in sending order: each must start exactly where the last one ended, so a
  // gap, an overlap or a swap fails the offset check. The data starts at 48, after the fixed
  // header and the eight-byte fragment header.
  bytes whole;
  uint32_t id = 0;
  for (size_t i = 0; i < frags.size(); i++) {
    const bytes &f = frags[i];
    EXPECT_LE(f.size(), 1500u);
    EXPECT_EQ(f[6], 44);
    uint32_t at = uint32_t(f[42] << 8 | (f[43] & 0xF8));
    bool more = f[43] & 1;
    uint32_t fid;
    // The identification is only compared between fragments, so it is copied as raw bytes without
    // regard to byte order.
    memcpy(&fid, &f[44], 4);
    if (i == 0) id = fid;
    EXPECT_EQ(fid, id);
    EXPECT_EQ(at, whole.size());
    EXPECT_EQ(more, i + 1 < frags.size());
    // Offsets can only express multiples of eight, so each fragment but the last must carry such a
    // length or the next one could not be placed.
    if (more) {
      EXPECT_EQ((f.size() - 48) % 8, 0u);
    }
    EXPECT_EQ(size_t(f[4] << 8 | f[5]), f.size() - 40);
    *nh_out = f[40];
    whole.insert(whole.end(), f.begin() + 48, f.end());
  }
  return whole;
}

TEST_F(Ipv6, FragmentsOutOfOrderAndOverlappingMakeOneRequestWhoseReplyIsFragmented) {
  with_stack([&] {
    start();
    bytes body = echo_body(3000);
    // 3008 bytes. The pieces fed below cover 2400 to 3008, 1192 to 2408, 1200 to 2400 and 0 to
    // 1200, so the request is whole only with the last of them.
    bytes msg = icmp6(128, 0, body);
    // Reverse order, the middle one sent twice and overlapping its
    // neighbours by 8 bytes on each side.
    ecm_feed(frame(fragment(77, 58, msg, 2400, uint32_t(msg.size() - 2400), false)));
    ecm_feed(frame(fragment(77, 58, msg, 1192, 1216, true)));
    ecm_feed(frame(fragment(77, 58, msg, 1200, 1200, true)));
    ecm_feed(frame(fragment(77, 58, msg, 0, 1200, true)));
    auto out = sent6();
    // A 1500-byte packet has room for 1452 bytes behind the two headers, 1448 as a multiple of
    // eight, so 3008 bytes need at least three fragments.
    ASSERT_GE(out.size(), 3u);
    uint8_t nh = 0;
    bytes reply = reassemble(out, &nh);
    EXPECT_EQ(nh, 58);
    ASSERT_EQ(reply.size(), msg.size());
    EXPECT_EQ(reply[0], 129);
    EXPECT_EQ(bytes(reply.begin() + 4, reply.end()), body);
    EXPECT_EQ(sum6(kOurs, kHost, 58, reply), 0);
    // Both counters count whole packets, not fragments: one request put together, one reply split,
    // however many pieces each had.
    EXPECT_EQ(ip6_stats.reasm_oks, 1u);
    EXPECT_EQ(ip6_stats.frag_oks, 1u);
    expect_buffers_back();
  });
}

// Each case feeds fragments of one echo request in order: the request is
// answered exactly when every byte of it is held, never with a hole in it.
TEST_F(Ipv6, APacketCompletesExactlyWhenEveryByteIsHeld) {
  struct piece {
    uint32_t at, n;
    bool more;
  };
  // In the first case the message has 24 bytes and three pieces of eight arrive, one of them at
  // 800. The bytes received add up to 24 although 8 to 15 never came, so a stack that only counted
  // them would call the packet complete. The third case has 40 bytes; its second piece, 0 to 24,
  // swallows the held 8 to 16, and 24 to 32 comes last.
  struct {
    const char *what;
    uint32_t body;  // of the echo request: the message is 8 bytes more
    std::vector<piece> pieces;
    int completes_at;  // index of the piece that completes it; -1 never
  } cases[] = {
      {"bytes past the end came first: bytes 8 to 15 never came", 16, {{800, 8, true}, {0, 8, true}, {16, 8, false}}, -1},
      {"a last fragment that ends exactly where the held bytes end", 16, {{8, 8, true}, {0, 8, true}, {16, 8, false}}, 2},
      {"one covering a held one", 32, {{8, 8, true}, {0, 24, true}, {32, 8, false}, {24, 8, true}}, 3},
  };
  for (const auto &c : cases) {
    // Each case has its own stack, so the reassembly counter is expected to start from zero every
    // time.
    with_stack([&] {
      SCOPED_TRACE(c.what);
      start();
      const bytes msg = icmp6(128, 0, echo_body(c.body));
      // Lengthened so that the piece at 800 has bytes to copy. The filler lies behind the real
      // message, whose own bytes and checksum stay correct.
      bytes padded = msg;
      padded.resize(808, 0xEE);
      for (size_t i = 0; i < c.pieces.size(); i++) {
        const piece &f = c.pieces[i];
        ecm_feed(frame(fragment(31, 58, padded, f.at, f.n, f.more)));
        const bool done = c.completes_at >= 0 && static_cast<int>(i) >= c.completes_at;
        EXPECT_EQ(ip6_stats.reasm_oks, done ? 1u : 0u) << "after piece " << i;
        ASSERT_EQ(sent6().size(), done ? 1u : 0u) << "after piece " << i;
      }
      if (c.completes_at >= 0) {
        const bytes r = sent6().back();
        EXPECT_EQ(r[40], 129);
        EXPECT_EQ(bytes(r.begin() + 44, r.end()), bytes(msg.begin() + 4, msg.end())) << "the bytes in their places";
      }
      // Holds for the case that never completes as well: its fragments must have been given up by
      // now rather than kept until their time runs out.
      EXPECT_EQ(ip6_reasm_any(), 0);
      expect_buffers_back();
    });
  }
}

TEST_F(Ipv6, AFifthConcurrentReassemblyIsRefusedAndTheFourGoOn) {
  with_stack([&] {
    start();
    bytes msg = icmp6(128, 0, echo_body(60));
    // The five packets differ only in their identification, so that alone must keep them apart.
    // Four occupy every slot; the refusal of the fifth is the single failure counted.
    for (uint32_t id = 1; id <= 5; id++) ecm_feed(frame(fragment(id, 58, msg, 0, 32, true)));
    EXPECT_EQ(ip6_stats.reasm_fails, 1u);
    // The fifth's last part finds no slot: nothing comes of it.
    ecm_feed(frame(fragment(5, 58, msg, 32, uint32_t(msg.size() - 32), false)));
    EXPECT_TRUE(sent6().empty());
    // The message has 68 bytes: 32 are held for each of the four and these are the other 36. The
    // refused fifth must not have disturbed any of them.
    for (uint32_t id = 1; id <= 4; id++) ecm_feed(frame(fragment(id, 58, msg, 32, uint32_t(msg.size() - 32), false)));
    EXPECT_EQ(sent6().size(), 4u);
    EXPECT_EQ(ip6_reasm_any(), 0);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, AReassemblyTimedOutAnswersTimeExceededAboutItsFirstFragment) {
  with_stack([&] {
    start();
    bytes msg = icmp6(128, 0, echo_body(60));
    // Kept as fed, because the error must quote exactly this packet, its fragment header included:
    // 40 + 8 + 32 = 80 bytes.
    bytes first = fragment(9, 58, msg, 0, 32, true);
    ecm_feed(frame(first));
    ecm_feed(frame(fragment(10, 58, msg, 32, uint32_t(msg.size() - 32), false)));  // no first: freed quietly
    // With no time allowed, one direct call of the timer ends both reassemblies without the test
    // having to wait.
    ip6_reasm_timeout = 0;
    ip6_reasm_timer();
    auto out = sent6();
    // Two reassemblies end but one error leaves: the other never held its first fragment, and
    // there is nothing to quote for it.
    ASSERT_EQ(out.size(), 1u);
    expect_icmp6_valid(out[0]);
    // Type 3 with code 1 is time exceeded during reassembly; code 0 would mean the hop limit ran
    // out.
    EXPECT_EQ(out[0][40], 3);
    EXPECT_EQ(out[0][41], 1);
    EXPECT_EQ(bytes(out[0].begin() + 48, out[0].end()), first);
    EXPECT_EQ(ip6_reasm_any(), 0);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, ADatagramOverTheMtuLeavesInFragmentsOfMultiplesOfEight) {
  with_stack([&] {
    start();
    // 4004 bytes, and 4012 with the UDP header: fragments of 1448, 1448 and 1116 on a 1500-byte
    // link.
    bytes payload = echo_body(4000);
    net_lock(NET_LOCK_CORE, -1);
    net_pkt *p = udp6_alloc(uint32_t(payload.size()), 0, 0);
    ASSERT_NE(p, nullptr);
    net_pkt_write(p, 0, payload.data(), int32_t(payload.size()));
    // The foreign port comes before the local one. The packet belongs to the stack from here on,
    // whatever the result, so the test never frees it.
    EXPECT_EQ(udp6_send(kHost, 0, 4000, 5000, p), 0);
    net_unlock(NET_LOCK_CORE);
    auto out = sent6();
    ASSERT_EQ(out.size(), 3u);
    uint8_t nh = 0;
    bytes u = reassemble(out, &nh);
    EXPECT_EQ(nh, 17);
    EXPECT_EQ(sum6(kOurs, kHost, 17, u), 0);
    EXPECT_EQ(bytes(u.begin() + 8, u.end()), payload);
    expect_buffers_back();
  });
}

// A Packet Too Big from the first hop about one of our packets: the path
// to that packet's destination is narrowed (never widened, never below
// 1280), datagrams to it then leave in fragments that fit, and a report
// about another node's packet or one naming a new destination changes no
// route.
TEST_F(Ipv6, APacketTooBigNarrowsOnlyThePathOfOurPacketsDestination) {
  with_stack([&] {
    start();
    // Lies outside the /64 of our own address, so it is reachable only through the prefix added
    // below. Marking that prefix on-link makes the address a direct neighbour and no router is
    // needed.
    const uint8_t kFar[16] = {0xfd, 0, 0x02, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    net_lock(NET_LOCK_CORE, -1);
    ecm->ip6_mtu = 1500;
    nd6_prefix *pf = nd6_prefix_add(kFar, 64, ecm);
    ASSERT_NE(pf, nullptr);
    pf->flags |= ND6_PF_ONLINK;
    ASSERT_NE(nd6_entry_set(ecm, kFar, kHostMac, ND6_REACHABLE), nullptr);
    net_unlock(NET_LOCK_CORE);
    // The report quotes the packet it is about: its header, then some of it.
    auto too_big = [&](uint32_t mtu, const uint8_t *inner_src, const uint8_t *inner_dst) {
      bytes body{uint8_t(mtu >> 24), uint8_t(mtu >> 16), uint8_t(mtu >> 8), uint8_t(mtu)};
      const bytes inner = packet(17, bytes(1452, 0x5A), inner_src, inner_dst);
      // Quotes 1224 bytes, which with 8 of ICMPv6 and 40 of header make a report of 1272, within
      // the 1280 an error may have.
      body.insert(body.end(), inner.begin(), inner.begin() + 1232 - 8);
      ecm_feed(frame(packet(58, icmp6(2, 0, body))));
    };
    // Gives 0 when nothing is recorded for the destination, which the checks below use to tell an
    // ignored report from an accepted one.
    auto path = [&](const uint8_t *dst) {
      net_lock(NET_LOCK_CORE, -1);
      const uint32_t m = nd6_path_mtu(dst, ecm);
      net_unlock(NET_LOCK_CORE);
      return m;
    };
    too_big(1300, kOurs, kFar);
    EXPECT_EQ(path(kFar), 1300u) << "narrowed";
    too_big(1400, kOurs, kFar);
    EXPECT_EQ(path(kFar), 1300u) << "a wider report does not widen it";
    // A datagram over the path's MTU leaves in fragments that fit it.
    const size_t before = sent6().size();
    net_lock(NET_LOCK_CORE, -1);
    net_pkt *p = udp6_alloc(1400, 0, 0);
    ASSERT_NE(p, nullptr);
    // 1400 bytes of payload make 1408 with the UDP header, too much for a path of 1300. A fragment
    // there carries at most 1248, so 1248 and 160 leave.
    const bytes payload = echo_body(1396);
    net_pkt_write(p, 0, payload.data(), int32_t(payload.size()));
    EXPECT_EQ(udp6_send(kFar, 0, 4000, 5000, p), 0);
    net_unlock(NET_LOCK_CORE);
    const auto out = sent6();
    ASSERT_EQ(out.size(), before + 2) << "two fragments";
    for (size_t i = before; i < out.size(); i++) EXPECT_LE(out[i].size(), 1300u);
    // Another node's packet, a report below the minimum, and a destination
    // that no prefix covers.
    const uint8_t kOther[16] = {0xfd, 0, 0x02, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    const uint8_t kNoRoute[16] = {0xfd, 0, 0x09, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    const uint8_t kTiny[16] = {0xfd, 0, 0x02, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
    // The quoted packet has the host as its source. Taking such a report would let a message about
    // foreign traffic change our paths.
    too_big(1280, kHost, kOther);
    EXPECT_EQ(path(kOther), 0u) << "not about our packet";
    // 600 is below what every IPv6 link must carry, so the path is recorded as 1280 instead of
    // being refused or taken literally.
    too_big(600, kOurs, kTiny);
    EXPECT_EQ(path(kTiny), 1280u) << "never below the IPv6 minimum";
    too_big(1280, kOurs, kNoRoute);
    EXPECT_EQ(path(kNoRoute), 1280u);
    net_lock(NET_LOCK_CORE, -1);
    EXPECT_EQ(ip6_route_lookup(nullptr, kNoRoute), nullptr) << "a path entry routes nothing";
    net_unlock(NET_LOCK_CORE);
    // Reports naming many destinations keep only the newest few paths, and
    // the prefixes stay.
    for (uint8_t k = 10; k < 10 + 2 * ND6_PATH_ENTRIES; k++) {
      // Twice as many destinations as path entries are kept. They begin at 10, clear of the
      // addresses ending in 2, 3 and 4 used above, so each report needs an entry of its own and
      // the earlier ones are pushed out.
      uint8_t d[16];
      memcpy(d, kFar, 16);
      d[15] = k;
      too_big(1300, kOurs, d);
    }
    uint32_t paths = 0, prefixes = 0;
    net_lock(NET_LOCK_CORE, -1);
    // Paths and prefixes share one list and the path member tells them apart. Dropping old paths
    // must leave the prefixes alone, or on-link destinations would lose their route.
    for (nd6_prefix *e = nd6_prefixes_first(); e; e = e->next) (e->path ? paths : prefixes)++;
    net_unlock(NET_LOCK_CORE);
    EXPECT_EQ(paths, ND6_PATH_ENTRIES);
    EXPECT_EQ(prefixes, 2u) << "fd00:225::/64 and fd00:226::/64";
    EXPECT_EQ(path(kFar), 0u) << "the oldest path gave way";
    expect_buffers_back();
  });
}

// A datagram through a given interface-table slot leaves there from the
// source given (or the one chosen); a slot that is empty, out of range or
// without an IPv6 address refuses it with -1, the packet freed.
TEST_F(Ipv6, ADatagramThroughAGivenSlotNeedsItsIpv6Address) {
  with_stack([&] {
    start();
    // Makes a fresh packet for each call, since a send takes its packet even when it refuses it.
    auto datagram = [] {
      net_pkt *p = udp6_alloc(3, 0, 0);
      if (p) net_pkt_write(p, 0, "abc", 3);
      return p;
    };
    net_lock(NET_LOCK_CORE, -1);
    EXPECT_EQ(udp6_send_iface(kHost, nullptr, 4000, 5000, datagram(), 5), 0);
    // An explicit source is used as given, although the stack would pick the global address for
    // this destination, as the send before shows.
    EXPECT_EQ(udp6_send_iface(kHost, kOurLL, 4001, 5001, datagram(), 5), 0);
    // Below the table, an empty slot, and one past the last: ecm5 in slot 5 is the highest.
    for (int slot : {-1, 3, 6}) EXPECT_EQ(udp6_send_iface(kHost, nullptr, 4000, 5000, datagram(), slot), -1) << slot;
    ip6_addr_clear(ecm, 0);
    ip6_addr_clear(ecm, 1);
    EXPECT_EQ(udp6_send_iface(kHost, nullptr, 4000, 5000, datagram(), 5), -1) << "no IPv6 address left";
    net_unlock(NET_LOCK_CORE);
    auto out = sent6();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(bytes(out[0].begin() + 8, out[0].begin() + 24), bytes(kOurs, kOurs + 16));
    EXPECT_EQ(bytes(out[1].begin() + 8, out[1].begin() + 24), bytes(kOurLL, kOurLL + 16));
    EXPECT_EQ(out[1][40] << 8 | out[1][41], 5001) << "the local port";
    EXPECT_EQ(out[1][42] << 8 | out[1][43], 4001) << "the foreign port";
    EXPECT_EQ(sum6(kOurLL, kHost, 17, bytes(out[1].begin() + 40, out[1].end())), 0);
    expect_buffers_back();
  });
}

// A raw packet leaves with the header raw6_send writes: the source chosen
// for the destination, its length and next header; a link-local
// destination takes the slot the index names (none there: -34, the
// buffer back); a packet with its own header goes as it is.
TEST_F(Ipv6, RawPacketsLeaveWithTheHeaderWrittenOrTheirOwn) {
  with_stack([&] {
    start();
    const uint8_t peer_ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
    // With header set, 40 zeroed bytes stay in front of the text for the caller to fill. Without
    // it the data starts with the text and raw6_send writes the header.
    auto packet = [](const char *text, bool header) {
      const uint32_t n = uint32_t(strlen(text));
      net_pkt *p = raw6_alloc(n + (header ? 40 : 0), header);
      if (!p) return p;
      p->data_len = p->pkt_len = n + (header ? 40 : 0);
      memset(p->data, 0, p->pkt_len);
      memcpy(p->data + (header ? 40 : 0), text, n);
      return p;
    };
    net_lock(NET_LOCK_CORE, -1);
    ASSERT_NE(nd6_entry_set(ecm, peer_ll, kHostMac, ND6_REACHABLE), nullptr);
    EXPECT_EQ(raw6_send(kHost, 0, packet("hello", false), 253), 0);
    // A link-local address does not say which link it is on, so the index must: 6 stands for slot
    // 5, ecm5.
    EXPECT_EQ(raw6_send(peer_ll, 6, packet("local", false), 254), 0);
    EXPECT_EQ(raw6_send(peer_ll, 0, packet("nowhere", false), 253), -34) << "slot 0 is empty";
    // Payload length 3, next header 252 and hop limit 9 are written by hand; the length's high
    // byte is still zero from the clearing. raw6_send_hdr must not replace any of them.
    net_pkt *own = packet("own", true);
    own->data[0] = 0x60;
    own->data[5] = 3;
    own->data[6] = 252;
    own->data[7] = 9;
    memcpy(own->data + 8, kOurs, 16);
    memcpy(own->data + 24, kHost, 16);
    EXPECT_EQ(raw6_send_hdr(own), 0);
    net_unlock(NET_LOCK_CORE);
    auto out = sent6();
    ASSERT_EQ(out.size(), 3u);
    struct want {
      const uint8_t *src, *dst;
      uint8_t next_header;
      const char *text;
    } const wants[] = {{kOurs, kHost, 253, "hello"}, {kOurLL, peer_ll, 254, "local"}, {kOurs, kHost, 252, "own"}};
    for (size_t i = 0; i < 3; i++) {
      const bytes &f = out[i];
      const size_t n = strlen(wants[i].text);
      ASSERT_EQ(f.size(), 40 + n) << i;
      EXPECT_EQ(f[0] >> 4, 6) << i;
      EXPECT_EQ(f[4] << 8 | f[5], int(n)) << i;
      EXPECT_EQ(f[6], wants[i].next_header) << i;
      EXPECT_EQ(bytes(f.begin() + 8, f.begin() + 24), bytes(wants[i].src, wants[i].src + 16)) << i;
      EXPECT_EQ(bytes(f.begin() + 24, f.begin() + 40), bytes(wants[i].dst, wants[i].dst + 16)) << i;
      EXPECT_EQ(bytes(f.begin() + 40, f.end()), bytes(wants[i].text, wants[i].text + n)) << i;
    }
    EXPECT_EQ(out[2][7], 9) << "its own hop limit";
    expect_buffers_back();
  });
}

// A socket's option 14 names an interface-table slot + 1, 0 the first
// slot too; beyond the table, or without options, none.
TEST_F(Ipv6, ASocketsOptionsNameItsInterface) {
  with_stack([&] {
    start();
    sock_record so{};
    EXPECT_EQ(ip6_iface_index(&so), -1);
    EXPECT_EQ(ip6_iface_by_index(&so), nullptr);
    sock_ip_opts o{};
    so.so_ip_opts = &o;
    // The index comes back as the option holds it, while the interface is slot option - 1, with 0
    // treated as 1: option 6 gives index 6 and slot 5. Option 7 is past the table and gives -1 and
    // no interface.
    const struct {
      uint8_t option;
      int index;
      net_iface *iface;
    } rows[] = {{0, 0, net_ifaces[0]}, {1, 1, net_ifaces[0]}, {6, 6, ecm}, {5, 5, net_ifaces[4]}, {7, -1, nullptr}};
    for (const auto &r : rows) {
      o.iface = r.option;
      EXPECT_EQ(ip6_iface_index(&so), r.index) << int(r.option);
      EXPECT_EQ(ip6_iface_by_index(&so), r.iface) << int(r.option);
    }
  });
}

// The dump lists an interface only once its link-local address is usable
// (DAD done, or deprecated), with its usable global addresses.
TEST_F(Ipv6, TheAddressDumpListsUsableAddressesOnly) {
  with_stack([&] {
    start();
    // Filled with 0xAA so that bytes the dump fails to clear show up, with four more behind the
    // end to catch a write past it.
    uint8_t buffer[IP6_DUMP_SIZE + 4];
    memset(buffer, 0xAA, sizeof buffer);
    net_lock(NET_LOCK_CORE, -1);
    // Takes the IPv6 flag from the other interfaces, so whatever the dump lists comes from ecm5.
    for (uint32_t s = 0; s < NET_IFACES; s++)
      if (net_ifaces[s] && net_ifaces[s] != ecm) net_ifaces[s]->flags &= ~NET_IF_F_IPV6;
    ecm->flags |= NET_IF_F_IPV6;
    const uint8_t second[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    ASSERT_EQ(ip6_addr_set(ecm, 2, second, 64), 0);
    auto *slots = const_cast<ip6_if_addr *>(ip6_iface_addr(ecm, 0));
    const uint8_t ll_flags = slots->flags;
    // The global in slot 2 still tentative; the link-local done.
    auto *tentative = const_cast<ip6_if_addr *>(ip6_iface_addr(ecm, 2));
    tentative->flags &= static_cast<uint8_t>(~IP6_AF_DAD_DONE);
    slots->flags |= IP6_AF_DAD_DONE;
    const_cast<ip6_if_addr *>(ip6_iface_addr(ecm, 1))->flags |= IP6_AF_DAD_DONE;
    EXPECT_EQ(ip6_iface_addr_dump(buffer), 1);
    uint32_t count;
    memcpy(&count, buffer, 4);
    // The count comes first in four bytes, then the addresses of 16 each, at 4, 20 and 36. Here
    // two are listed and everything from 36 on must be zero.
    EXPECT_EQ(count, 2u) << "the link-local and the one global done";
    EXPECT_EQ(memcmp(buffer + 4, kOurLL, 16), 0);
    EXPECT_EQ(memcmp(buffer + 20, kOurs, 16), 0);
    for (uint32_t i = 36; i < IP6_DUMP_SIZE; i++) ASSERT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[IP6_DUMP_SIZE], 0xAA) << "nothing beyond the buffer";
    // A deprecated global counts; a tentative link-local hides the interface.
    tentative->preferred_end = net_cticks();  // over from now on
    EXPECT_EQ(ip6_iface_addr_dump(buffer), 1);
    memcpy(&count, buffer, 4);
    // The address in slot 2 still lacks its detection flag and is listed now only because its
    // preferred time is over.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(memcmp(buffer + 36, second, 16), 0);
    slots->flags = static_cast<uint8_t>(ll_flags & ~IP6_AF_DAD_DONE);
    // The global addresses are still usable, but without a usable link-local one the whole
    // interface is left out.
    EXPECT_EQ(ip6_iface_addr_dump(buffer), 0);
    memcpy(&count, buffer, 4);
    EXPECT_EQ(count, 0u);
    net_unlock(NET_LOCK_CORE);
  });
}

// What keep_udp collects: got and from grow together, so one index gives a datagram and its
// sender. It must outlive the connection it is opened with.
struct rx_udp {
  std::vector<bytes> got;
  std::vector<udp_src> from;
};

// The receiver owns the packet it is called with. It copies the bytes out and then frees it;
// returning without the free would fail the buffer check at the end.
int keep_udp(net_pkt *p, void *data, const udp_src *s) {
  auto *r = static_cast<rx_udp *>(data);
  r->got.push_back(bytes_of(p));
  r->from.push_back(*s);
  net_pkt_free(p);
  return 0;
}

// The checksum is made for a datagram from kHost to kOurs, so it fits only a packet between these
// two. zero_sum leaves the field at zero, which IPv6 does not accept for plain UDP.
bytes udp6(uint16_t sport, uint16_t dport, const bytes &payload, bool zero_sum = false) {
  bytes u{uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 0};
  u.insert(u.end(), payload.begin(), payload.end());
  u[4] = uint8_t(u.size() >> 8);
  u[5] = uint8_t(u.size());
  if (!zero_sum) {
    uint16_t s = sum6(kHost, kOurs, 17, u);
    // A field of zero means no checksum at all, so a computed zero is sent as 0xffff, which is
    // equal to it in one's complement.
    if (s == 0) s = 0xffff;
    u[6] = uint8_t(s >> 8);
    u[7] = uint8_t(s);
  }
  return u;
}

TEST_F(Ipv6, UdpDatagramsGoBothWaysWithTheirChecksums) {
  with_stack([&] {
    start();
    rx_udp r;
    net_lock(NET_LOCK_CORE, -1);
    udp_conn *c = udp6_open(nullptr, 0, 5000, keep_udp, &r);
    net_unlock(NET_LOCK_CORE);
    ASSERT_NE(c, nullptr);
    const bytes payload = echo_body(300);
    ecm_feed(frame(packet(17, udp6(4000, 5000, payload))));
    // Behind a destination-options header too.
    ecm_feed(frame(packet(60, cat(opts_header(17, {1, 4, 0, 0, 0, 0}), udp6(4000, 5000, payload)))));
    ecm_feed(frame(packet(17, udp6(4000, 5000, payload, true))));  // no checksum: refused
    // Three datagrams went in; the one without a checksum must not reach the receiver.
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[0], payload);
    EXPECT_EQ(r.got[1], payload);
    EXPECT_EQ(0, memcmp(r.from[0].saddr6, kHost, 16));
    EXPECT_EQ(r.from[0].sport, 4000);

    net_lock(NET_LOCK_CORE, -1);
    net_pkt *p = udp6_alloc(static_cast<uint32_t>(payload.size()), 0, 0);
    ASSERT_NE(p, nullptr);
    net_pkt_write(p, 0, payload.data(), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(udp6_send(kHost, 0, 4000, 5000, p), 0);
    net_unlock(NET_LOCK_CORE);
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    const bytes &s = out[0];
    EXPECT_EQ(s[6], 17);
    EXPECT_EQ(0, memcmp(&s[8], kOurs, 16));
    EXPECT_EQ(0, memcmp(&s[24], kHost, 16));
    bytes u(s.begin() + 40, s.end());
    EXPECT_EQ(size_t(u[4] << 8 | u[5]), u.size());
    EXPECT_EQ(sum6(kOurs, kHost, 17, u), 0);
    EXPECT_EQ(bytes(u.begin() + 8, u.end()), payload);
    net_lock(NET_LOCK_CORE, -1);
    udp_close(c);
    net_unlock(NET_LOCK_CORE);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, AClosedPortIsAnsweredWithPortUnreachable) {
  with_stack([&] {
    start();
    bytes d = packet(17, udp6(4000, 5001, echo_body(20)));
    ecm_feed(frame(d));
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    expect_icmp6_valid(out[0]);
    // Type 1 is destination unreachable and code 4 its port form. The quoted packet is short
    // enough to come back whole.
    EXPECT_EQ(out[0][40], 1);
    EXPECT_EQ(out[0][41], 4);
    EXPECT_EQ(bytes(out[0].begin() + 48, out[0].end()), d);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, OutputWithoutANeighbourOrRouteGivesItsBufferBack) {
  with_stack([&] {
    start();
    const uint8_t unknown[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    const uint8_t offlink[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    net_lock(NET_LOCK_CORE, -1);
    net_pkt *p = udp6_alloc(10, 0, 0);
    ASSERT_NE(p, nullptr);
    net_pkt_fill(p, 0, 0, 10);
    // Fails at once and takes the packet with it; the test reuses the pointer for a new one and
    // frees nothing.
    EXPECT_LT(udp6_send(offlink, 0, 4000, 5000, p), 0) << "no route and no router";
    p = udp6_alloc(10, 0, 0);
    ASSERT_NE(p, nullptr);
    net_pkt_fill(p, 0, 0, 10);
    // The address is within our on-link prefix, so the send succeeds although nothing has left
    // yet: 0 means accepted, not delivered.
    EXPECT_EQ(udp6_send(unknown, 0, 4000, 5000, p), 0) << "held for the neighbour";
    // Called directly, with the lock still held, so the solicitation goes out without waiting for
    // the timer.
    nd6_timer();
    EXPECT_EQ(sent_nd(135).size(), 1u) << "the neighbour is solicited";
    // The neighbour never answers: its held packet goes with its entry.
    nd6_flush_all();
    net_unlock(NET_LOCK_CORE);
    EXPECT_TRUE(sent6().empty());
    expect_buffers_back();
  });
}

TEST_F(Ipv6, APacketToOurOwnAddressComesBackThroughTheReceiveQueue) {
  with_stack([&] {
    start();
    rx_udp r;
    net_lock(NET_LOCK_CORE, -1);
    udp_conn *c = udp6_open(nullptr, 0, 5002, keep_udp, &r);
    net_pkt *p = udp6_alloc(4, 0, 0);
    ASSERT_NE(p, nullptr);
    net_pkt_write(p, 0, "ping", 4);
    EXPECT_EQ(udp6_send(kOurs, 0, 5002, 4001, p), 0);
    net_unlock(NET_LOCK_CORE);
    // The send only queued the packet. It is delivered here, after the lock is released, so the
    // receiver does not run inside udp6_send.
    pktdemux();
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0], bytes({'p', 'i', 'n', 'g'}));
    EXPECT_TRUE(sent6().empty());
    net_lock(NET_LOCK_CORE, -1);
    udp_close(c);
    net_unlock(NET_LOCK_CORE);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, AnIpv6DatagramSocketBindsConnectsSendsAndReceives) {
  with_stack([&] {
    start();
    int32_t d = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
    ASSERT_GT(d, 0);
    zubo_sockaddr_in6 a{};
    a.sin6_family = ZUBO_AF_INET6;
    a.sin6_port = net_swap16(6000);
    memcpy(a.sin6_addr, kHost, 16);
    EXPECT_EQ(zubo_bind(d, &a, sizeof a), -1) << "not our address";
    zubo_sockaddr_in6 to{};
    to.sin6_family = ZUBO_AF_INET6;
    to.sin6_port = net_swap16(4000);
    const uint8_t offlink[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    memcpy(to.sin6_addr, offlink, 16);
    // The refused connect must leave the socket usable: the same one is bound and connected to
    // another destination below.
    EXPECT_EQ(zubo_connect(d, &to, sizeof to), -1) << "no source for a destination without a route";
    memcpy(a.sin6_addr, kOurs, 16);
    ASSERT_EQ(zubo_bind(d, &a, sizeof a), 0);
    memcpy(to.sin6_addr, kHost, 16);
    ASSERT_EQ(zubo_connect(d, &to, sizeof to), 0);
    EXPECT_EQ(zubo_send(d, "hello", 5, 0), 5);
    auto out = sent6();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(0, memcmp(&out[0][8], kOurs, 16));
    bytes u(out[0].begin() + 40, out[0].end());
    EXPECT_EQ(u[0] << 8 | u[1], 6000);
    EXPECT_EQ(u[2] << 8 | u[3], 4000);
    EXPECT_EQ(sum6(kOurs, kHost, 17, u), 0);
    EXPECT_EQ(bytes(u.begin() + 8, u.end()), bytes({'h', 'e', 'l', 'l', 'o'}));
    // Sent from the address and port the socket is connected to, to the port it is bound to, so it
    // matches on both ends. ecm_feed has delivered it by the time it returns, so the receive below
    // need not wait.
    ecm_feed(frame(packet(17, udp6(4000, 6000, {'o', 'k'}))));
    uint8_t buf[8];
    zubo_sockaddr_in6 from{};
    uint32_t fromlen = sizeof from;
    EXPECT_EQ(zubo_recvfrom(d, buf, sizeof buf, ZUBO_MSG_DONTWAIT, &from, &fromlen), 2);
    EXPECT_EQ(0, memcmp(from.sin6_addr, kHost, 16));
    zubo_socketclose(d);
    expect_buffers_back();
  });
}

TEST_F(Ipv6, ASocketJoinsAGroupOnAnInterfaceWithinTheOptionsRanges) {
  with_stack([&] {
    start();
    const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    // A datagram from the host to the group, port 6100.
    auto to_group = [&](uint8_t tag) {
      // Source port 4000 (0x0fa0), destination port 6100 (0x17d4), length 9: the header and one
      // tag byte. It is built here because udp6 makes its checksum for kOurs and not for the
      // group.
      bytes u{0x0f, 0xa0, 0x17, 0xd4, 0, 9, 0, 0, tag};
      const uint16_t sum = sum6(kHost, group, 17, u);
      u[6] = uint8_t(sum >> 8);
      u[7] = uint8_t(sum);
      // A multicast frame goes to 33:33 followed by the last four bytes of the group address.
      const bytes mac{0x33, 0x33, 0, 0, 0x12, 0x34};
      ecm_feed(ether_frame(mac.data(), kHostMac, 0x86DD, packet(17, u, kHost, group)));
    };
    int32_t d = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
    ASSERT_GT(d, 0);
    zubo_sockaddr_in6 a{};
    a.sin6_family = ZUBO_AF_INET6;
    a.sin6_port = net_swap16(6100);
    ASSERT_EQ(zubo_bind(d, &a, sizeof a), 0);
    struct opt_case {
      int32_t option, value, rc, error;
    } cases[] = {{81, 300, -1, 11}, {81, -2, -1, 11}, {81, 9, 0, 0},  {81, -1, 0, 0},
                 {82, 2, -1, 11},   {82, 0, 0, 0},    {80, 7, -1, 11}, {80, 6, 0, 0}};
    // The order matters, since the last accepted value stays: option 81 ends with -1, which brings
    // its default back, and option 80 with 6. Both are read back below, so a refused value that
    // was stored anyway would show.
    for (const opt_case &c : cases) {
      EXPECT_EQ(zubo_setsockopt(d, 0, c.option, &c.value, 4), c.rc) << c.option << "=" << c.value;
      if (c.rc) {
        EXPECT_EQ(zubo_errno(d), c.error) << c.option << "=" << c.value;
      }
    }
    uint32_t v = 0, len = 4;
    EXPECT_EQ(zubo_getsockopt(d, 0, 81, &v, &len), 0);
    EXPECT_EQ(v, 1u) << "-1 restored the default";
    EXPECT_EQ(zubo_getsockopt(d, 0, 80, &v, &len), 0);
    EXPECT_EQ(v, 6u) << "ecm5's index";
    // The group's 16 bytes, then the interface index in four, again slot + 1.
    uint8_t req[20];
    memcpy(req, group, 16);
    const uint32_t ecm_index = 6;
    memcpy(req + 16, &ecm_index, 4);
    // Sent before joining, between joining and leaving, and after leaving, with a different tag
    // each time. Only tag 2 may be in the queue when it is read at the end.
    to_group(1);
    ASSERT_EQ(zubo_setsockopt(d, 0, 83, req, sizeof req), 0);
    EXPECT_EQ(zubo_setsockopt(d, 0, 83, req, sizeof req), -1);
    EXPECT_EQ(zubo_errno(d), 20) << "joined already";
    to_group(2);
    ASSERT_EQ(zubo_setsockopt(d, 0, 84, req, sizeof req), 0);
    EXPECT_EQ(zubo_setsockopt(d, 0, 84, req, sizeof req), -1);
    EXPECT_EQ(zubo_errno(d), 19) << "left already";
    to_group(3);
    uint8_t buf[8];
    std::vector<uint8_t> got;
    int32_t n;
    while ((n = zubo_recvfrom(d, buf, sizeof buf, ZUBO_MSG_DONTWAIT, nullptr, nullptr)) > 0) got.push_back(buf[0]);
    EXPECT_EQ(got, std::vector<uint8_t>{2}) << "only while a member";
    // A socket closed with a membership takes it with it.
    ASSERT_EQ(zubo_setsockopt(d, 0, 83, req, sizeof req), 0);
    // Shows that the group is really there before the socket is closed; without it, finding
    // nothing afterwards would prove nothing.
    net_lock(NET_LOCK_CORE, -1);
    EXPECT_NE(ip6_mcast_find(group, ecm), nullptr);
    net_unlock(NET_LOCK_CORE);
    zubo_socketclose(d);
    net_lock(NET_LOCK_CORE, -1);
    EXPECT_EQ(ip6_mcast_find(group, ecm), nullptr);
    net_unlock(NET_LOCK_CORE);
    expect_buffers_back();
  });
}

}  // namespace
