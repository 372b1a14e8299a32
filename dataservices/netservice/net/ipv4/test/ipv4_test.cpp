// IPv4 through "ecm5" as a host on the link sees it: echo, fragments and
// their reassembly, header checks, redirects, routes and short frames.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <vector>

#include "arp.h"
#include "ipv4.h"
#include "udp.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_env.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

// The value holds the four octets in the order they go on the wire, which is why the tests may
// compare it with raw frame bytes by memcmp and without swapping.
const uint32_t kModule = ip("192.168.225.1");
const uint32_t kHost = ip("192.168.225.2");
const uint32_t kGateway = ip("192.168.225.254");

bytes ip_frame(const bytes &datagram) { return ether_frame(kModuleMac, kHostMac, 0x0800, datagram); }

// The result is data_len + 8 bytes long, as the ICMP header comes before the data. Identifier and
// sequence are copied in as bytes, so they go out in wire order on any machine. The data steps by
// 13 modulo 256 and repeats only after 256 bytes, so a fragment put 1480 bytes off shows up in a
// comparison.
bytes echo_request(size_t data_len, uint16_t seq = 1) {
  const uint8_t id_seq[4] = {0x12, 0x34, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  uint32_t word;
  memcpy(&word, id_seq, 4);
  bytes data(data_len);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
  return icmp_message(8, 0, word, data);
}

// The module learns the host's MAC from the host's request for the
// module's address, and answers it.
void host_resolves_module(ecm_host &host) {
  size_t before = host.sent.size();
  ecm_feed(arp_from_host(1, kHost, kModule, nullptr));
  // ASSERT leaves only this helper when it fails; the calling test goes on and its own checks then
  // fail too.
  ASSERT_EQ(host.sent.size(), before + 1) << "the ARP reply";
}

// The frames are copied, so the result stays good while later sends grow the list. The index must
// not be past the end; one equal to the size gives an empty list.
std::vector<bytes> bytes_after(const std::vector<bytes> &all, size_t from) {
  return std::vector<bytes>(all.begin() + static_cast<long>(from), all.end());
}

// Puts IPv4 fragments (Ethernet frames) back together as the host would.
bytes reassemble(const std::vector<bytes> &frames) {
  // The map sorts by offset, so the frames may come in any order. Two fragments with the same
  // offset leave only the later one.
  std::map<uint32_t, bytes> pieces;
  bytes header;
  uint32_t total = 0;
  for (const bytes &f : frames) {
    const uint8_t *d = f.data() + 14;
    uint32_t hlen = (d[0] & 0xFu) * 4u;
    // The length comes from the datagram's own length field and not from the frame's size, so
    // bytes after the datagram would not be taken for data.
    uint32_t len = static_cast<uint32_t>(d[2] << 8 | d[3]) - hlen;
    uint16_t frag = static_cast<uint16_t>(d[6] << 8 | d[7]);
    // The low 13 bits count units of 8 bytes: a field of 0x20B9 has the more-fragments bit and
    // 185, which is offset 1480.
    uint32_t off = (frag & 0x1FFFu) * 8u;
    EXPECT_EQ(inet_sum(d, hlen), 0) << "header checksum of the fragment at " << off;
    if (off == 0) header.assign(d, d + hlen);
    // Only the fragment without the more-fragments bit tells where the payload ends, for example
    // 2960 + 40 = 3000. If it is absent, total stays 0 and the size check at the end fails.
    if (!(frag & 0x2000u)) total = off + len;
    pieces[off].assign(d + hlen, d + hlen + len);
  }
  bytes payload;
  for (auto &[off, piece] : pieces) {
    // In ascending order each offset must equal the bytes joined so far: 0, 1480, 2960. A larger
    // one means a hole, a smaller one an overlap.
    EXPECT_EQ(off, payload.size()) << "no gap and no overlap";
    payload.insert(payload.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(payload.size(), total);
  return payload;
}

TEST(Ipv4Echo, AnEchoRequestIsAnsweredOnceTheHostIsResolved) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    // The host is unknown to the module here on purpose: the echo reply has to wait for address
    // resolution, and the ARP answer fed below releases it without a second echo request.
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 1, echo_request(56))));
    auto arp = sent_of_type(0x0806);
    ASSERT_EQ(arp.size(), 1u) << "the module asks for the host first";
    // Byte 21 is the low half of the ARP operation (14 + 7), and bytes 38 to 41 are the address
    // asked for (14 + 24).
    EXPECT_EQ(arp[0][21], 1) << "a request";
    EXPECT_EQ(memcmp(&arp[0][38], &kHost, 4), 0);
    ecm_feed(arp_from_host(2, kHost, kModule, kModuleMac));
    auto replies = sent_of_type(0x0800);
    ASSERT_EQ(replies.size(), 1u);
    const bytes &r = replies[0];
    EXPECT_EQ(memcmp(&r[0], kHostMac, 6), 0);
    EXPECT_EQ(memcmp(&r[6], kModuleMac, 6), 0);
    const uint8_t *d = r.data() + 14;
    EXPECT_EQ(inet_sum(d, 20), 0);
    EXPECT_EQ(memcmp(d + 12, &kModule, 4), 0);
    EXPECT_EQ(memcmp(d + 16, &kHost, 4), 0);
    bytes request = echo_request(56);
    ASSERT_EQ(r.size(), 14u + 20u + request.size());
    EXPECT_EQ(d[20], 0) << "echo reply";
    EXPECT_EQ(inet_sum(d + 20, request.size()), 0);
    // The comparison starts after type, code and checksum, the first four bytes of the message,
    // because a reply differs from its request in those.
    EXPECT_EQ(memcmp(d + 24, &request[4], request.size() - 4), 0) << "identifier, sequence and data kept";
    EXPECT_EQ(host.sent.size(), 2u);
  });
}

TEST(Ipv4Echo, AFragmentedRequestIsReassembledAndTheReplyFragmented) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    bytes request = echo_request(2992, 7);  // 3000 bytes of ICMP
    // The host's fragments of 1480, 1480 and 40 bytes, last first.
    const uint32_t cuts[][2] = {{2960, 40}, {0, 1480}, {1480, 1480}};
    for (const auto &c : cuts) {
      bytes part(request.begin() + c[0], request.begin() + c[0] + c[1]);
      // Only the piece that reaches the end goes without the flag: 2960 + 40 is not below 3000, so
      // its field is 370 alone, while the other two carry 0x2000 and 0x20B9.
      bool more = c[0] + c[1] < request.size();
      uint16_t frag = static_cast<uint16_t>(c[0] / 8 | (more ? 0x2000 : 0));
      ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 1, part, 0x4242, frag)));
    }
    EXPECT_EQ(ip_stats.ipReasmOKs, 1u);
    EXPECT_FALSE(ipv4_reasm_any());
    auto frames = sent_of_type(0x0800);
    ASSERT_EQ(frames.size(), 3u) << "3000 bytes of ICMP over a 1500-byte MTU";
    for (const bytes &f : frames) EXPECT_LE(f.size() - 14, 1500u);
    bytes reply = reassemble(frames);
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(inet_sum(reply.data(), reply.size()), 0);
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + 4));
    // The counter goes up once for a datagram that was fragmented, not once for each of its three
    // fragments.
    EXPECT_EQ(ip_stats.ipFragOKs, 1u);
    EXPECT_EQ(net_pkt_free_count(), 78) << "every buffer back";
  });
}

TEST(Ipv4Reasm, AnIncompleteDatagramIsFreedAndTimeExceededSentWhenTheFirstFragmentCame) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    bytes request = echo_request(2992);
    bytes first(request.begin(), request.begin() + 1480);
    // Offset 0 with more to follow: this fragment holds the ICMP header, and nothing else of the
    // datagram ever comes, so only the time-out can end it.
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 1, first, 0x99, 0x2000)));
    EXPECT_TRUE(ipv4_reasm_any());
    size_t before = host.sent.size();
    ASSERT_TRUE(ecm_wait_sent(before + 1)) << "the fragment tick's time exceeded";
    // The reference points into the list of sent frames and holds only until another frame is
    // added, so it is read in full before the next feed.
    const bytes &t = host.sent.back();
    EXPECT_EQ(t[14 + 20], 11);
    EXPECT_EQ(t[14 + 21], 1) << "reassembly time exceeded";
    EXPECT_FALSE(ipv4_reasm_any());
    EXPECT_EQ(ip_stats.ipReasmFails, 1u);
    EXPECT_EQ(ipv4_reasm_bytes(), 0u);
    // A middle fragment alone times out silently.
    bytes middle(request.begin() + 1480, request.begin() + 2960);
    // 185 * 8 is offset 1480. The new identification, 0x9A, keeps this fragment apart from the
    // datagram that has just timed out.
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 1, middle, 0x9A, 0x2000 | 185)));
    EXPECT_TRUE(ipv4_reasm_any());
    // The tick runs when the test thread waits; bounded, the datagram lives 0.1 s.
    for (int i = 0; i < 100 && ipv4_reasm_any(); i++) net_sleep_ms(100);
    EXPECT_FALSE(ipv4_reasm_any());
    EXPECT_EQ(host.sent.size(), before + 1);
    EXPECT_EQ(net_pkt_free_count(), 78);
  });
}

// Each case feeds fragments of one echo request in order; the datagram
// must be delivered (and answered) exactly when every byte of it is held,
// never with a hole in it.
TEST(Ipv4Reasm, ADatagramCompletesExactlyWhenEveryByteIsHeld) {
  struct piece {
    uint32_t off, len;
    bool more;
  };
  // In the first case the pieces carry 8 + 8 + 8 = 24 bytes, exactly the datagram's length, yet
  // bytes 8 to 15 are absent: adding up lengths is not enough to decide completion. In the case
  // that runs into the next piece, 0 to 31 and 24 to 39 overlap by 8 bytes and still make up all
  // 40.
  struct {
    const char *what;
    uint32_t total;  // of the echo request
    std::vector<piece> pieces;
    int completes_at;  // index of the piece that completes it; -1 never
    bool entry_left;   // something still held at the end
  } cases[] = {
      {"bytes past the end came first: bytes 8 to 15 never came", 24, {{800, 8, true}, {0, 8, true}, {16, 8, false}}, -1,
       false},
      {"a last fragment that ends exactly where the held bytes end", 24, {{8, 8, true}, {0, 8, true}, {16, 8, false}}, 2,
       false},
      {"one covering a held one", 40, {{8, 8, true}, {0, 24, true}, {32, 8, false}, {24, 8, true}}, 3, false},
      {"one covering two held ones exactly", 40, {{8, 8, true}, {16, 8, true}, {0, 32, true}, {32, 8, false}}, 3, false},
      {"one covering a held one and running into the next", 40,
       {{8, 8, true}, {24, 16, false}, {0, 32, true}}, 2, false},
      {"one past the known end is refused", 24, {{0, 8, true}, {16, 8, false}, {24, 8, true}, {8, 8, true}}, 3, false},
      {"a covering one leaves the hole it does not cover", 40, {{8, 8, true}, {0, 16, true}, {32, 8, false}}, -1, true},
  };
  for (const auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(c.what);
      ecm_host &host = ecm_attach();
      host_resolves_module(host);
      // The total counts the 8 bytes of ICMP header, which echo_request adds to the data length by
      // itself.
      const bytes request = echo_request(c.total - 8, 3);
      size_t before = host.sent.size();
      for (size_t i = 0; i < c.pieces.size(); i++) {
        const piece &f = c.pieces[i];
        // A piece that lies past the request has no bytes to copy, such as offset 800 of a 24-byte
        // request. It gets 0xEE filler, which the final comparison would reveal if it were
        // delivered.
        bytes part = f.off + f.len <= request.size()
                         ? bytes(request.begin() + f.off, request.begin() + f.off + f.len)
                         : bytes(f.len, 0xEE);
        uint16_t frag = static_cast<uint16_t>(f.off / 8 | (f.more ? 0x2000 : 0));
        ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 1, part, 0x5151, frag)));
        // The -1 cases must never count as done, so the sign is tested first. The counters are
        // checked after every piece, which catches a delivery that comes too early as well as one
        // that never comes.
        const bool done = c.completes_at >= 0 && static_cast<int>(i) >= c.completes_at;
        EXPECT_EQ(ip_stats.ipReasmOKs, done ? 1u : 0u) << "after piece " << i;
        EXPECT_EQ(host.sent.size(), before + (done ? 1 : 0)) << "after piece " << i;
      }
      if (c.completes_at >= 0) {
        const bytes &r = host.sent.back();
        // For a total of 24 this is 58 bytes, so the reply is expected without padding up to
        // Ethernet's usual minimum.
        ASSERT_EQ(r.size(), 14u + 20u + c.total);
        EXPECT_EQ(r[34], 0) << "an echo reply";
        EXPECT_TRUE(std::equal(r.begin() + 38, r.end(), request.begin() + 4)) << "the bytes in their places";
      }
      EXPECT_EQ(ipv4_reasm_any() != 0, c.entry_left);
      // An entry that is still waiting rightly keeps its buffers, so the checks for empty accounts
      // apply only when nothing is left.
      if (!c.entry_left) {
        EXPECT_EQ(ipv4_reasm_bytes(), 0u);
        EXPECT_EQ(net_pkt_free_count(), 78) << "every buffer back";
      }
    });
  }
}

// What one fragment may be: a datagram ends at 65535 bytes at most, and a
// fragment with more to follow carries a multiple of 8 bytes.
TEST(Ipv4Reasm, AFragmentIsHeldOnlyWithinTheBoundsOfADatagram) {
  // The ends named in the cases include the 20-byte IPv4 header: 65504 + 11 + 20 = 65535 is
  // allowed and 65504 + 12 + 20 = 65536 is not. With more to follow, 65504 + 8 + 20 = 65532 fits,
  // but 65512 + 8 + 20 = 65540 does not.
  struct {
    const char *what;
    uint32_t off, len;
    bool more, held;
  } cases[] = {
      {"the last one ending at 65535", 65504, 11, false, true},
      {"the last one ending one past 65535", 65504, 12, false, false},
      {"a middle one ending at 65532", 65504, 8, true, true},
      {"a middle one ending past 65535", 65512, 8, true, false},
      {"8 bytes with more to follow", 0, 8, true, true},
      {"9 bytes with more to follow", 0, 9, true, false},
      {"7 bytes with more to follow", 0, 7, true, false},
      {"7 bytes as the last one", 8, 7, false, true},
      {"no bytes at all", 8, 0, true, false},
  };
  for (const auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(c.what);
      ecm_attach();
      const uint16_t frag = static_cast<uint16_t>(c.off / 8 | (c.more ? 0x2000 : 0));
      ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 1, bytes(c.len, 0x11), 0x7171, frag)));
      EXPECT_EQ(ipv4_reasm_any() != 0, c.held);
      // A refused fragment counts as a failed reassembly although no entry is kept for it, and it
      // is counted as a reassembly request just like one that is held.
      EXPECT_EQ(ip_stats.ipReasmFails, c.held ? 0u : 1u);
      EXPECT_EQ(ip_stats.ipReasmReqds, 1u);
    });
  }
}

TEST(Ipv4Input, MalformedHeadersAreCountedAndAnswerNothing) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    bytes good = ipv4_datagram(kHost, kModule, 1, echo_request(8));
    auto bad_sum = good;
    bad_sum[10] ^= 1;
    auto bad_version = good;
    bad_version[0] = 0x55;
    auto too_long = good;
    // The good datagram is 20 + 16 = 36 bytes; it now claims 40, more than the frame carries. The
    // low byte goes from 0x24 to 0x28, so there is no carry into the high one.
    too_long[3] = static_cast<uint8_t>(too_long[3] + 4);
    auto short_hdr = bytes(good.begin(), good.begin() + 19);
    auto bcast_src = ipv4_datagram(0xFFFFFFFFu, kModule, 1, echo_request(8));
    auto bad_ihl = good;
    bad_ihl[0] = 0x4F;  // 60 bytes of header in a shorter datagram
    size_t sent = host.sent.size();
    uint32_t errors = 0;
    for (const bytes &d : {bad_sum, bad_version, too_long, short_hdr, bcast_src, bad_ihl}) {
      ecm_feed(ip_frame(d));
      // The count must rise by exactly one for each datagram, so a header that breaks several
      // rules at once may not be counted twice.
      EXPECT_EQ(ip_stats.ipInHdrErrors, ++errors);
    }
    EXPECT_EQ(host.sent.size(), sent);
    // An answer to the untouched datagram shows that the silence before came from the damage, and
    // that the rejected ones left the stack able to work.
    ecm_feed(ip_frame(good));
    EXPECT_EQ(host.sent.size(), sent + 1) << "the good one is answered";
    EXPECT_EQ(net_pkt_free_count(), 78);
  });
}

// The datagram with options put after its fixed header (a multiple of 4
// bytes), its lengths and checksum made again.
bytes with_options(bytes d, const bytes &opts) {
  d.insert(d.begin() + 20, opts.begin(), opts.end());
  // The low four bits hold the header length in words: 4 bytes of options give 24 / 4 = 6, so
  // 0x46. More than 40 bytes of options would overflow into the version bits.
  d[0] = static_cast<uint8_t>(0x40 | (20 + opts.size()) / 4);
  d[2] = static_cast<uint8_t>(d.size() >> 8);
  d[3] = static_cast<uint8_t>(d.size());
  // The checksum field has to be zero while the sum is taken, or the old value would enter into
  // the new one.
  d[10] = d[11] = 0;
  const uint16_t sum = inet_sum(d.data(), 20 + opts.size());
  d[10] = static_cast<uint8_t>(sum >> 8);
  d[11] = static_cast<uint8_t>(sum);
  return d;
}

TEST(Ipv4Input, AMalformedOptionIsAnsweredWithParameterProblemAtItsOctet) {
  // The pointer counts from the start of the IPv4 header, so the first option's type is at 20 and
  // its length at 21. For {1, 0x1E, 1, 0} the option starts at 21 and the bad length is at 22.
  // When the type is the header's last octet there is no length to point at, so the pointer names
  // the type itself, 23.
  struct {
    const char *what;
    bytes opts;
    uint8_t pointer;  // 0: the options are sound and the echo is answered
  } cases[] = {
      {"no-operations and the end of the list", {1, 1, 1, 0}, 0},
      {"an unknown option of 4 bytes that fills the header exactly", {0x1E, 4, 0, 0}, 0},
      {"the smallest length, 2", {0x1E, 2, 0, 0}, 0},
      {"garbage after the end of the list", {0, 0x1E, 0, 0}, 0},
      {"a length of 0", {0x1E, 0, 0, 0}, 21},
      {"a length of 1", {0x07, 1, 0, 0}, 21},
      {"a length of 1 after a no-operation", {1, 0x1E, 1, 0}, 22},
      {"a length one past the header", {0x1E, 5, 0, 0}, 21},
      {"a second option running past the header", {0x1E, 2, 0x1E, 3}, 23},
      {"a type without room for its length", {1, 1, 1, 0x1E}, 23},
  };
  for (const auto &c : cases) {
    with_stack([&] {
      SCOPED_TRACE(c.what);
      ecm_host &host = ecm_attach();
      host_resolves_module(host);
      const bytes d = with_options(ipv4_datagram(kHost, kModule, 1, echo_request(16)), c.opts);
      size_t before = host.sent.size();
      ecm_feed(ip_frame(d));
      ASSERT_EQ(host.sent.size(), before + 1);
      const bytes &r = host.sent.back();
      const uint8_t *m = r.data() + 14 + 20;
      if (c.pointer == 0) {
        EXPECT_EQ(m[0], 0) << "the echo is answered";
        EXPECT_EQ(ip_stats.ipInHdrErrors, 0u);
        // This leaves only the lambda of this case; the loop goes on with the next one.
        return;
      }
      EXPECT_EQ(m[0], 12) << "parameter problem";
      EXPECT_EQ(m[1], 0);
      EXPECT_EQ(m[4], c.pointer);
      EXPECT_EQ(inet_sum(m, r.size() - 34), 0);
      // The datagram is 20 + 4 + 24 = 48 bytes. Taking 16 off leaves 32, the 24-byte header with
      // its options and the first 8 bytes after it, which an ICMP error must quote.
      ASSERT_GE(r.size(), 34u + 8u + d.size() - 16u);
      EXPECT_TRUE(std::equal(d.begin(), d.begin() + static_cast<long>(d.size() - 16), m + 8)) << "its header and 8 bytes";
      EXPECT_EQ(memcmp(r.data() + 14 + 16, &kHost, 4), 0);
      EXPECT_EQ(ip_stats.ipInHdrErrors, 1u);
      EXPECT_EQ(icmp_stats.out_param, 1u);
      EXPECT_EQ(icmp_stats.in_echo, 0u) << "dropped";
      // Not about a datagram to the link's broadcast address.
      ecm_feed(ip_frame(with_options(ipv4_datagram(kHost, ip("192.168.225.255"), 1, echo_request(16)), c.opts)));
      EXPECT_EQ(host.sent.size(), before + 1);
      // The broadcast datagram is still counted as an error; only the answer is held back.
      EXPECT_EQ(ip_stats.ipInHdrErrors, 2u);
      EXPECT_EQ(net_pkt_free_count(), 78);
    });
  }
}

TEST(Ipv4Input, AnUnknownProtocolIsAnsweredWithProtocolUnreachable) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 99, bytes(12, 1))));
    ASSERT_EQ(sent_of_type(0x0800).size(), 1u);
    const bytes u = sent_of_type(0x0800)[0];
    EXPECT_EQ(u[34], 3);
    EXPECT_EQ(u[35], 2);
    // Not to a broadcast.
    ecm_feed(ip_frame(ipv4_datagram(kHost, ip("192.168.225.255"), 99, bytes(12, 1))));
    EXPECT_EQ(sent_of_type(0x0800).size(), 1u);
  });
}

// A redirect from 192.168.225.254 (the gateway), for 10.1.2.3, to a new
// gateway: the original datagram's header carries the destination.
bytes redirect_from(uint32_t sender, uint32_t dest, uint32_t new_gateway) {
  // The quoted datagram has the module as its source, since a redirect is about something the
  // module itself sent. It is cut to the header and 8 bytes.
  bytes orig = ipv4_datagram(kModule, dest, 17, bytes(8, 0));
  bytes msg = icmp_message(5, 1, new_gateway, orig);
  return ip_frame(ipv4_datagram(sender, kModule, 1, msg));
}

TEST(Ipv4Redirect, OnlyTheCurrentGatewayMayRedirectAndOnlyToItsSubnet) {
  const uint32_t dest = ip("10.1.2.3");
  struct {
    const char *what;
    uint32_t sender, new_gateway;
    bool changes;
  } cases[] = {
      {"a stranger on the link", ip("192.168.225.77"), ip("192.168.225.50"), false},
      {"the gateway, to a host off the subnet", kGateway, ip("10.9.9.9"), false},
      {"the gateway, to the module itself", kGateway, kModule, false},
      {"the destination itself", dest, ip("192.168.225.50"), false},
      {"the gateway, on the subnet", kGateway, ip("192.168.225.50"), true},
  };
  for (const auto &c : cases) {
    with_stack([&] {
      ecm_attach();
      uint32_t hop = 0;
      ASSERT_NE(ip_route_for(dest, &hop), nullptr);
      ASSERT_EQ(hop, kGateway);
      // The copy is taken after the route lookup, so an entry the lookup itself might make is not
      // mistaken for the redirect's work.
      std::vector<ip_route> before(ip_routes, ip_routes + IP_ROUTES);
      ecm_feed(redirect_from(c.sender, dest, c.new_gateway));
      // The message is counted even when it is refused, so the counter alone does not show that a
      // route changed.
      EXPECT_EQ(icmp_stats.in_redirect, 1u) << c.what;
      bool same = memcmp(before.data(), ip_routes, sizeof(ip_route) * IP_ROUTES) == 0;
      EXPECT_EQ(!same, c.changes) << c.what;
      ip_route_for(dest, &hop);
      EXPECT_EQ(hop, c.changes ? c.new_gateway : kGateway) << c.what;
      if (c.changes) {
        EXPECT_EQ(ip_route_find(dest)->ipRouteProto, IP_PROTO_ICMP);
      }
    });
  }
}

TEST(Ipv4Route, TheLongestMaskWinsAndAFullTableRefusesALesserRoute) {
  with_stack([] {
    ecm_attach();
    int ecm = net_if_index(net_if_by_name("ecm5"));
    ASSERT_NE(ip_route_add(ip("10.0.0.0"), ip("255.0.0.0"), ip("192.168.225.10"), ecm, IP_PROTO_LOCAL), nullptr);
    ASSERT_NE(ip_route_add(ip("10.1.0.0"), ip("255.255.0.0"), ip("192.168.225.11"), ecm, IP_PROTO_LOCAL), nullptr);
    EXPECT_EQ(ip_route_find(ip("10.1.2.3"))->ipRouteNextHop, ip("192.168.225.11"));
    EXPECT_EQ(ip_route_find(ip("10.2.2.3"))->ipRouteNextHop, ip("192.168.225.10"));
    // Deleting with the shorter mask takes the narrower route inside it as well, and the result is
    // the number of routes removed.
    EXPECT_EQ(ip_route_del(ip("10.0.0.0"), ip("255.0.0.0"), -1), 2) << "both 10/8 and 10.1/16";
    for (uint32_t i = 0; i < IP_ROUTES; i++) {
      uint32_t d = ip("172.16.0.0") + (i << 16);
      ASSERT_NE(ip_route_add(d, ip("255.255.255.0"), kGateway, ecm, IP_PROTO_LOCAL), nullptr) << i;
    }
    EXPECT_EQ(ip_route_add(ip("172.31.0.0"), ip("255.255.255.0"), kGateway, ecm, IP_PROTO_ICMP), nullptr)
        << "every entry is worth more than a redirect's";
    EXPECT_NE(ip_route_add(ip("172.31.0.0"), ip("255.255.255.0"), kGateway, ecm, IP_PROTO_LOCAL), nullptr)
        << "an equal one replaces the most recent";
    // With a mask of 0 the route is turned down, although the same call with a /24 mask has just
    // found a place in the full table.
    EXPECT_EQ(ip_route_add(ip("172.31.0.0"), 0, kGateway, ecm, IP_PROTO_LOCAL), nullptr);
  });
}

TEST(Ipv4Output, DontFragmentAnswersFragmentationNeededAndSendsNoFragment) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    int ecm = net_if_index(net_if_by_name("ecm5"));
    ip_route_add(ip("10.5.0.0"), ip("255.255.0.0"), kHost, ecm, IP_PROTO_LOCAL);
    // The don't-fragment case has to run first: both rounds share one stack, and the second one
    // creates fragments, after which ipFragCreates could no longer be 0.
    for (uint16_t df : {0x4000, 0}) {
      // A complete 1600-byte datagram (a raw sender's) for a host behind the
      // 1500-byte link.
      bytes d = ipv4_datagram(kHost, ip("10.5.0.9"), 17, bytes(1580, 3), 5, df);
      net_pkt *p = net_pkt_from_bytes(d.data(), static_cast<uint32_t>(d.size()), 60);
      ASSERT_NE(p, nullptr);
      size_t before = host.sent.size();
      net_lock(NET_LOCK_CORE, -1);
      // The call returns 0 in both rounds, also when the datagram is dropped and an ICMP error
      // goes out in its place. The source is kHost, so that error appears among the frames sent to
      // the host.
      EXPECT_EQ(ipv4_output_raw(p), 0);
      net_unlock(NET_LOCK_CORE);
      auto frames = bytes_after(host.sent, before);
      if (df) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0][34], 3);
        EXPECT_EQ(frames[0][35], 4) << "fragmentation needed";
        EXPECT_EQ(frames[0][40] << 8 | frames[0][41], 1500) << "the link's MTU";
        EXPECT_EQ(ip_stats.ipFragFails, 1u);
        EXPECT_EQ(ip_stats.ipFragCreates, 0u);
      } else {
        // A fragment carries at most 1480 bytes of payload here, so 1580 is split into 1480 and
        // 100.
        EXPECT_EQ(frames.size(), 2u);
        EXPECT_EQ(reassemble(frames).size(), 1580u);
      }
    }
  });
}

TEST(Ipv4Forward, ADatagramForAnotherHostIsForwardedUnlessItsTimeToLiveRunsOut) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    int ecm = net_if_index(net_if_by_name("ecm5"));
    ip_route_add(ip("10.7.0.0"), ip("255.255.0.0"), kHost, ecm, IP_PROTO_LOCAL);
    // The limit lies between 2 and 1: a datagram that arrives with 2 leaves with 1, while one that
    // arrives with 1 would leave with 0 and is answered with time exceeded.
    struct {
      uint8_t ttl;
      uint8_t icmp_type;  // 0: forwarded
    } cases[] = {{64, 0}, {2, 0}, {1, 11}, {0, 11}};
    for (const auto &c : cases) {
      size_t before = host.sent.size();
      ecm_feed(ip_frame(ipv4_datagram(kHost, ip("10.7.1.1"), 17, bytes(20, 9), 3, 0, c.ttl)));
      ASSERT_EQ(host.sent.size(), before + 1) << int(c.ttl);
      const bytes &f = host.sent.back();
      if (c.icmp_type == 0) {
        EXPECT_EQ(f[14 + 8], c.ttl - 1) << "one hop less";
        EXPECT_EQ(inet_sum(f.data() + 14, 20), 0) << "header checksum redone";
        EXPECT_EQ(memcmp(&f[14 + 16], "\x0a\x07\x01\x01", 4), 0);
      } else {
        EXPECT_EQ(f[14 + 9], 1) << "an ICMP message instead";
        EXPECT_EQ(f[14 + 20], 11);
        EXPECT_EQ(f[14 + 21], 0);
      }
    }
    // All four datagrams are counted, including the two whose time to live ran out.
    EXPECT_EQ(ip_stats.ipForwDatagrams, 4u);
  });
}

TEST(Ipv4Route, WithoutARouteADatagramFromAnInterfacesAddressGoesToItsGateway) {
  with_stack([] {
    ecm_attach();
    uint32_t hop = 0;
    net_pkt *p = net_pkt_alloc(100, 1);
    ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
    // With no route to the destination, the source address decides: it belongs to "ecm5", so that
    // interface's gateway becomes the next hop.
    h->src = kModule;
    h->dst = ip("8.8.4.4");
    EXPECT_EQ(ip_route_lookup(p, &hop), net_if_by_name("ecm5"));
    EXPECT_EQ(hop, kGateway);
    // An on-link destination gets a host route of its own.
    h->dst = ip("192.168.225.40");
    EXPECT_EQ(ip_route_lookup(p, &hop), net_if_by_name("ecm5"));
    EXPECT_EQ(hop, h->dst);
    ip_route *r = ip_route_find(h->dst);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ipRouteMask, 0xFFFFFFFFu);
    EXPECT_EQ(r->ipRouteProto, IP_PROTO_OTHER);
    EXPECT_EQ(r->ipRouteType, 3u);
    net_pkt_free(p);
  });
}

TEST(Ipv4Output, OnlyTheRouterAlertOptionIsAccepted) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    // Moving data on by 60 leaves room for the headers in front. The addresses go into the 8 bytes
    // right before the payload, where they would sit in a header without options; the output has
    // to move them to make room for the option, and the checks at offsets 12 and 16 confirm it.
    auto datagram = [] {
      net_pkt *p = net_pkt_alloc(100, 1);
      p->data += 60;
      memset(p->data, 0x33, 8);
      p->data_len = p->pkt_len = 8;
      memcpy(p->data - 8, &kModule, 4);
      memcpy(p->data - 4, &kHost, 4);
      return p;
    };
    const uint8_t alert[4] = {0x94, 0x04, 0, 0}, other[4] = {0x07, 0x04, 0, 0};
    int32_t free_before = net_pkt_free_count();
    net_lock(NET_LOCK_CORE, -1);
    // The call takes the packet over even when it fails, so the caller must not free it again.
    EXPECT_EQ(ipv4_output_opts(other, 4, 2, datagram()), NET_ERR_PARAM);
    EXPECT_EQ(net_pkt_free_count(), free_before) << "the refused datagram is freed";
    EXPECT_EQ(ipv4_output_opts(alert, 4, 2, datagram()), 0);
    net_unlock(NET_LOCK_CORE);
    ASSERT_EQ(host.sent.size(), 2u);
    const bytes &f = host.sent[1];
    const uint8_t *d = f.data() + 14;
    EXPECT_EQ(d[0], 0x46) << "24 bytes of header";
    EXPECT_EQ(inet_sum(d, 24), 0);
    EXPECT_EQ(memcmp(d + 20, alert, 4), 0);
    EXPECT_EQ(d[2] << 8 | d[3], 32);
    EXPECT_EQ(memcmp(d + 12, &kModule, 4), 0);
    EXPECT_EQ(memcmp(d + 16, &kHost, 4), 0);
  });
}

TEST(EcmInput, FramesUnderFifteenBytesAreDroppedAndCounted) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    net_iface *ecm = net_if_by_name("ecm5");
    // An Ethernet header is 14 bytes, so 15 is the shortest frame with anything behind it. The
    // empty frame is dropped and given back too, but does not count as short, which leaves a final
    // count of 3 for lengths 1, 13 and 14.
    struct {
      size_t length;
      bool queued;
    } cases[] = {{0, false}, {1, false}, {13, false}, {14, false}, {15, true}, {60, true}};
    uint32_t shorts = 0;
    for (const auto &c : cases) {
      bytes frame(c.length, 0x45);
      uint32_t released = host.released;
      int32_t free_before = net_pkt_free_count();
      ecm_iface_input(c.length ? frame.data() : nullptr, static_cast<uint32_t>(c.length));
      EXPECT_EQ(host.released, released + 1) << "every frame is given back, " << c.length;
      // The queue is looked at before pktdemux empties it; afterwards an accepted frame and a
      // dropped one look the same.
      EXPECT_EQ(rcvdq.len, c.queued ? 1 : 0) << c.length;
      if (c.length > 0 && c.length < 15) shorts++;
      EXPECT_EQ(ecm_short_frames(), shorts) << c.length;
      pktdemux();
      EXPECT_EQ(net_pkt_free_count(), free_before) << c.length;
    }
    EXPECT_EQ(ecm->mib.ifInErrors, shorts);
  });
}

TEST(Loopback, APingOfTheLoopbackAddressComesBackToTheStack) {
  with_stack([] {
    net_pkt *p = net_pkt_alloc(200, 1);
    p->data += 60;
    bytes req = echo_request(32);
    memcpy(p->data, req.data(), req.size());
    p->data_len = p->pkt_len = static_cast<uint32_t>(req.size());
    uint32_t lo = ip("127.0.0.1");
    memcpy(p->data - 8, &lo, 4);
    memcpy(p->data - 4, &lo, 4);
    net_lock(NET_LOCK_CORE, -1);
    EXPECT_EQ(ipv4_output(1, p), 0);
    net_unlock(NET_LOCK_CORE);
    // Output to the loopback only queues the packet. Nothing is handled until pktdemux runs, which
    // here happens after the lock is released.
    EXPECT_EQ(rcvdq.len, 1);
    pktdemux();  // the request, answered, and its answer queued again
    pktdemux();
    EXPECT_EQ(icmp_stats.in_echo, 1u);
    EXPECT_EQ(icmp_stats.in_echo_reply, 1u);
    EXPECT_EQ(net_pkt_free_count(), 78);
  });
}

// The receiver owns the packet and has to free it. The argument is the counter given to udp_open,
// which must live as long as the connection.
int count_datagram(net_pkt *p, void *arg, const udp_src *) {
  ++*static_cast<uint32_t *>(arg);
  net_pkt_free(p);
  return 0;
}

// The whole of 127/8 belongs to "lo": a datagram to 127.0.0.2 is delivered
// there once, not forwarded back round "lo" until its time to live runs out;
// and one from the host side to a loopback address is dropped, so that what
// listens on the loopback cannot be reached through the tether.
TEST(Loopback, TheLoopbackRangeIsDeliveredOnLoAndNeverReachedFromOutside) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    host_resolves_module(host);
    uint32_t got = 0;
    udp_conn *c;
    {
      net_lock_guard hold(NET_LOCK_CORE);
      c = udp_open(0, 0, 7070, count_datagram, &got);
      ASSERT_NE(c, nullptr);
    }
    bytes u = {0x1b, 0x9f, 0x1b, 0x9e, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};  // 7071 to 7070, no checksum
    const uint32_t addr_errors = ip_stats.ipInAddrErrors;
    // The datagram is well formed and aimed at the open port, so its loopback destination is what
    // has to keep it from the receiver.
    ecm_feed(ip_frame(ipv4_datagram(kHost, ip("127.0.0.1"), 17, u)));
    EXPECT_EQ(got, 0u) << "from the host side";
    EXPECT_EQ(ip_stats.ipInAddrErrors, addr_errors + 1);
    {
      net_lock_guard hold(NET_LOCK_CORE);
      net_pkt *p = udp_alloc(5, 0, 0);
      ASSERT_NE(p, nullptr);
      memcpy(p->data, "hello", 5);
      p->data_len = p->pkt_len = 5;
      p->fhost = ip("127.0.0.2");
      EXPECT_EQ(udp_send(7070, 7071, p), 0);
    }
    // The round limit keeps the test from running on if a datagram were sent round "lo" again and
    // again; the checks after it would then report the failure.
    for (int i = 0; i < 100 && rcvdq.len; i++) pktdemux();
    EXPECT_EQ(got, 1u) << "127.0.0.2 is the module's own";
    EXPECT_EQ(ip_stats.ipForwDatagrams, 0u) << "and never forwarded";
    // The lock is taken again for udp_close and held to the end of the lambda, since the earlier
    // guards ended with their blocks so that pktdemux could run without it.
    net_lock_guard hold(NET_LOCK_CORE);
    udp_close(c);
  });
}

}  // namespace
