// The ping service over "ecm5" as the tests play its host: the echo
// requests on the wire, replies with their TTL or hop limit, time-outs,
// late and unknown replies, and the arguments refused.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ipv4.h"
#include "ipv6.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_env.h"
#include "ping.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

// These three share their first 64 bits, the prefix length start() sets, and differ only in the
// last byte. kOther is thus a plausible neighbour that is neither ours nor the host pinged.
const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kOther[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t kOurLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 5};

// What the caller's event was told, in order.
struct events {
  std::vector<uint32_t> got;
  // Runs on the ping task after it has released the core lock, so the object behind arg must
  // outlive its ping.
  static void on(void *arg, uint32_t what) { static_cast<events *>(arg)->got.push_back(what); }
  // Polls every 10 ms, so seconds * 100 rounds make up the limit. It also returns true when more
  // than n events came, which is why the tests compare got as well.
  bool wait(size_t n, uint32_t seconds = 120) {
    for (uint32_t i = 0; i < seconds * 100 && got.size() < n; i++) net_sleep_ms(10);
    return got.size() >= n;
  }
};

// The host's answer to an echo request frame of the stack's (IPv6).
bytes reply6(const bytes &request, uint8_t hop, const uint8_t *from = kHost, uint16_t id_delta = 0) {
  // Skips 14 bytes of Ethernet and 40 of IPv6 header to reach the ICMPv6 message; its sequence
  // number and payload are echoed as sent.
  bytes m(request.begin() + 54, request.end());
  m[0] = 129;
  // The sum wraps at 16 bits, so a delta made from a negative difference still lands on the
  // identifier wanted.
  const uint16_t id = uint16_t((m[4] << 8 | m[5]) + id_delta);
  m[4] = uint8_t(id >> 8);
  m[5] = uint8_t(id);
  return ether_frame(kModuleMac, kHostMac, 0x86DD, ip6_icmp(m, from, kOurs, hop));
}

std::vector<bytes> requests6() {
  std::vector<bytes> out;
  // Byte 20 is the IPv6 next header (14 + 6), where 58 is ICMPv6, and byte 54 the message type.
  // Neighbour discovery is ICMPv6 too, so the type 128 is what singles out echo requests; 62 bytes
  // cover the headers and the 8-byte echo header.
  for (auto &f : sent_of_type(0x86DD))
    if (f.size() >= 62 && f[20] == 58 && f[54] == 128) out.push_back(f);
  return out;
}

// n counts the requests since the stack started, not since the last call: a test's second ping
// waits for 2.
bool wait_requests6(size_t n) {
  for (int i = 0; i < 12000 && requests6().size() < n; i++) net_sleep_ms(10);
  return requests6().size() >= n;
}

class Ping : public testing::Test {
 protected:
  net_iface *ecm = nullptr;
  int32_t free_before = 0;
  void start() {
    ecm_attach();
    ecm = net_if_by_name("ecm5");
    ASSERT_NE(ecm, nullptr);
    net_lock(NET_LOCK_CORE, -1);
    ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
    ASSERT_EQ(ip6_addr_set(ecm, 0, kOurLL, 64), 0);
    // With the host already reachable, the echo request need not wait for neighbour discovery.
    ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
    net_unlock(NET_LOCK_CORE);
    // Taken last, so that buffers the set-up itself holds are not counted as lost later.
    free_before = net_pkt_free_count();
  }
  void expect_buffers_back() { EXPECT_EQ(net_pkt_free_count(), free_before); }
};

TEST_F(Ping, APing6WithDefaultsSends64BytesAndReportsTheReplysHopLimit) {
  with_stack([&] {
    start();
    events ev;
    // Zero count, size and time-out select the defaults in start(), and the null source leaves the
    // choice to ip6_src_select.
    const int id = ping6_start(nullptr, kHost, nullptr, 0, 0, 0, 0, 0, events::on, &ev);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(wait_requests6(1));
    const bytes req = requests6()[0];
    ASSERT_EQ(req.size(), 14u + 40 + 8 + 64);
    EXPECT_EQ(bytes(req.begin() + 22, req.begin() + 38), bytes(kOurs, kOurs + 16)) << "the chosen source";
    // The identifier sits at bytes 4 and 5 of the message, so at 54 + 4 in the frame, high byte
    // first.
    EXPECT_EQ(req[58] << 8 | req[59], id);
    for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(req[62 + i], uint8_t(i)) << "payload byte " << i;
    bytes m(req.begin() + 54, req.end());
    // Summed over the pseudo-header and the message with its checksum in place, a correct packet
    // gives 0.
    EXPECT_EQ(inet_sum6(kOurs, kHost, 58, m), 0);
    ecm_feed(reply6(req, 42));
    ASSERT_TRUE(ev.wait(1));
    EXPECT_EQ(ev.got, std::vector<uint32_t>{PING_EVENT_REPLY});
    EXPECT_EQ(ping_last_reply.type, 129);
    EXPECT_EQ(ping_last_reply.ttl, 42);
    // The task frees the reply and the record before it calls the event, so the count can be
    // compared as soon as the event is seen.
    expect_buffers_back();
  });
}

TEST_F(Ping, WithoutAReplyTheCallerHearsOfTheTimeOutAfterTheDefault19200Ms) {
  with_stack([&] {
    start();
    events ev;
    ASSERT_GE(ping6_start(nullptr, kHost, nullptr, 0, 0, 0, 0, 0, events::on, &ev), 0);
    ASSERT_TRUE(wait_requests6(1));
    const uint32_t sent = net_cticks();
    ASSERT_TRUE(ev.wait(1, 600));
    const uint32_t waited = net_cticks() - sent;  // 19.2 a millisecond
    EXPECT_EQ(ev.got, std::vector<uint32_t>{PING_EVENT_TIMEOUT});
    // 19200 ms at 19.2 units each are 368640. The 1920 units (100 ms) of slack below allow for the
    // request being noticed only some time after it left; above, a full second is allowed.
    EXPECT_GE(waited, 368640u - 1920u) << "not before the time-out";
    EXPECT_LE(waited, 368640u + 19200u);
    EXPECT_EQ(ping_stats.lost, 1u);
    expect_buffers_back();
  });
}

TEST_F(Ping, LateUnknownAndStrangersRepliesAreDroppedWithoutAnEvent) {
  with_stack([&] {
    start();
    events ev;
    ASSERT_GE(ping6_start(nullptr, kHost, nullptr, 0, 1, 8, 200, 0, events::on, &ev), 0);
    ASSERT_TRUE(wait_requests6(1));
    const bytes req = requests6()[0];
    ecm_feed(reply6(req, 64, kHost, 1));  // another identifier
    net_lock(NET_LOCK_CORE, -1);
    ASSERT_NE(nd6_entry_set(ecm, kOther, kHostMac, ND6_REACHABLE), nullptr);
    net_unlock(NET_LOCK_CORE);
    // The identifier finds the record, but for a unicast ping the source must equal dst6, so this
    // too counts as unknown.
    ecm_feed(reply6(req, 64, kOther));  // the right identifier from a host not pinged
    EXPECT_EQ(ping_stats.unknown, 2u);
    ASSERT_TRUE(ev.wait(1));
    EXPECT_EQ(ev.got, std::vector<uint32_t>{PING_EVENT_TIMEOUT});
    // The task unlinked the record before the event, so this reply finds no ping at all and is
    // counted as unknown rather than late.
    ecm_feed(reply6(req, 64));  // after the time-out
    net_sleep_ms(500);
    EXPECT_EQ(ev.got.size(), 1u) << "no event for a late reply";
    net_lock(NET_LOCK_CORE, -1);
    nd6_flush_all();
    net_unlock(NET_LOCK_CORE);
    expect_buffers_back();
  });
}

TEST_F(Ping, TwoPingsQueuedAreServedInTurnEachByItsOwnReply) {
  with_stack([&] {
    start();
    events a, b;
    const int ia = ping6_start(nullptr, kHost, nullptr, 0, 1, 16, 5000, 0, events::on, &a);
    // Stays queued behind the first: the task sends nothing for it until the first has its reply
    // or time-out.
    const int ib = ping6_start(nullptr, kHost, nullptr, 0, 1, 16, 5000, 0, events::on, &b);
    ASSERT_GE(ia, 0);
    ASSERT_GE(ib, 0);
    EXPECT_NE(ia, ib);
    ASSERT_TRUE(wait_requests6(1));
    const bytes first = requests6()[0];
    EXPECT_EQ(first[58] << 8 | first[59], ia);
    // The second's identifier answered early is no reply to either.
    ecm_feed(reply6(first, 64, kHost, uint16_t(ib - ia)));
    // The second ping has not been sent, so its seq is still 0 and the matching passes over it.
    // 100 ms is far below the 5000 ms time-out, so an event here could only come from that stray
    // reply.
    net_sleep_ms(100);
    EXPECT_TRUE(a.got.empty()) << "the first is still owed its own";
    ecm_feed(reply6(first, 64));
    ASSERT_TRUE(a.wait(1));
    ASSERT_TRUE(wait_requests6(2));
    const bytes second = requests6()[1];
    EXPECT_EQ(second[58] << 8 | second[59], ib);
    // A hop limit unlike the 64 used before shows that ping_last_reply was overwritten by this
    // reply.
    ecm_feed(reply6(second, 7));
    ASSERT_TRUE(b.wait(1));
    EXPECT_EQ(a.got, std::vector<uint32_t>{PING_EVENT_REPLY});
    EXPECT_EQ(b.got, std::vector<uint32_t>{PING_EVENT_REPLY});
    EXPECT_EQ(ping_last_reply.ttl, 7);
    expect_buffers_back();
  });
}

TEST_F(Ping, BadArgumentsAreRefused) {
  with_stack([&] {
    start();
    const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    int reserved = 0;
    // A scope id is checked only for link-local destinations, where 1 to 5 are accepted.
    EXPECT_EQ(ping6_start(nullptr, ll, nullptr, 6, 0, 0, 0, 0, nullptr, nullptr), -1) << "bad scope id";
    EXPECT_EQ(ping6_start(nullptr, kHost, kOther, 0, 0, 0, 0, 0, nullptr, nullptr), -2) << "not our source";
    EXPECT_EQ(ping6_start(&reserved, kHost, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ping_start(nullptr, ip("192.168.225.2"), ip("10.9.9.9"), 0, 0, 0, 0, nullptr, nullptr), -2);
    EXPECT_EQ(ping_start(&reserved, ip("192.168.225.2"), 0, 0, 0, 0, 0, nullptr, nullptr), -1);
    // started is raised only in enqueue(), which none of these calls reaches.
    EXPECT_EQ(ping_stats.started, 0u);
  });
}

// An ICMPv6 error from a router (here the host) quoting an echo request
// of the stack's, changed by edit.
bytes error6(const bytes &request, uint8_t type, uint8_t code, void (*edit)(bytes &)) {
  // The quote begins at the IPv6 header, so edit sees the destination at 24, the echo type at 40,
  // the identifier at 44 and the sequence number at 46.
  bytes quote(request.begin() + 14, request.end());
  if (edit) edit(quote);
  bytes m = {type, code, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), quote.begin(), quote.end());
  return ether_frame(kModuleMac, kHostMac, 0x86DD, ip6_icmp(m, kHost, kOurs, 61));
}

// An error answers the ping whose request it quotes: its identifier, the
// sequence number sent and the host pinged; one quoting anything else
// leaves the ping to its time-out.
TEST_F(Ping, AnErrorQuotingThePingsRequestIsItsAnswer) {
  with_stack([&] {
    start();
    events ev;
    ASSERT_GE(ping6_start(nullptr, kHost, nullptr, 0, 1, 8, 300, 0, events::on, &ev), 0);
    ASSERT_TRUE(wait_requests6(1));
    const bytes req = requests6()[0];
    // Each edit breaks one condition of ping_error_input. The last leaves 8 + 44 = 52 bytes where
    // 8 + 40 + 8 = 56 are needed.
    void (*edits[])(bytes &) = {
        [](bytes &q) { q[47] ^= 1; },                           // another sequence number
        [](bytes &q) { q[45] ^= 1; },                           // another identifier
        [](bytes &q) { memcpy(&q[24], kOther, 16); },           // another host pinged
        [](bytes &q) { q[40] = 129; },                          // not an echo request
        [](bytes &q) { q.resize(44); },                         // the quote cut short
    };
    // These must all arrive within the 300 ms time-out; afterwards the record is gone and any
    // error would be refused, whatever it quotes.
    for (auto edit : edits) ecm_feed(error6(req, 1, 3, edit));
    ASSERT_TRUE(ev.wait(1));
    EXPECT_EQ(ev.got, std::vector<uint32_t>{PING_EVENT_TIMEOUT}) << "no error taken for the ping";
    events ev2;
    ASSERT_GE(ping6_start(nullptr, kHost, nullptr, 0, 1, 8, 5000, 0, events::on, &ev2), 0);
    ASSERT_TRUE(wait_requests6(2));
    ecm_feed(error6(requests6()[1], 3, 0, nullptr));
    ASSERT_TRUE(ev2.wait(1));
    // An error is reported with the same event as an echo reply; only the type and code in
    // ping_last_reply tell them apart.
    EXPECT_EQ(ev2.got, std::vector<uint32_t>{PING_EVENT_REPLY});
    EXPECT_EQ(ping_last_reply.type, 3);
    EXPECT_EQ(ping_last_reply.code, 0);
    EXPECT_EQ(ping_last_reply.ttl, 61) << "the error's hop limit";
    expect_buffers_back();
  });
}

TEST_F(Ping, AnIpv4PingReportsTheReplysTtl) {
  with_stack([&] {
    start();
    // An ARP reply fed in beforehand gives the stack the host's hardware address, so the request
    // can go out at once.
    ecm_feed(arp_from_host(2, ip("192.168.225.2"), ip("192.168.225.1"), kModuleMac));
    events ev;
    const int id = ping_start(nullptr, ip("192.168.225.2"), 0, 1, 10, 2000, 0, events::on, &ev);
    ASSERT_GE(id, 0);
    std::vector<bytes> reqs;
    for (int i = 0; i < 12000 && reqs.empty(); i++) {
      // Protocol 1 at 14 + 9 is ICMP, and type 8 at 14 + 20 an echo request, given an IPv4 header
      // without options.
      for (auto &f : sent_of_type(0x0800))
        if (f[23] == 1 && f[34] == 8) reqs.push_back(f);
      if (reqs.empty()) net_sleep_ms(10);
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(icmp_stats.out_echo, 1u) << "the echo request counted";
    bytes ipd(reqs[0].begin() + 14, reqs[0].end());
    ASSERT_EQ(ipd.size(), 20u + 8 + 10);
    EXPECT_EQ(ipd[24] << 8 | ipd[25], id);
    bytes icmp(ipd.begin() + 20, ipd.end());
    // Unlike ICMPv6, ICMP has no pseudo-header in its checksum, so the message alone must sum to
    // 0.
    EXPECT_EQ(inet_sum(icmp.data(), icmp.size()), 0);
    uint32_t word;  // identifier and sequence as they came
    memcpy(&word, &icmp[4], 4);
    bytes m = icmp_message(0, 0, word, bytes(icmp.begin() + 8, icmp.end()));
    ecm_feed(ether_frame(kModuleMac, kHostMac, 0x0800,
                         ipv4_datagram(ip("192.168.225.2"), ip("192.168.225.1"), 1, m, 9, 0, 33)));
    ASSERT_TRUE(ev.wait(1));
    EXPECT_EQ(ev.got, std::vector<uint32_t>{PING_EVENT_REPLY});
    EXPECT_EQ(ping_last_reply.ttl, 33);
    EXPECT_EQ(ping_last_reply.type, 0);
    expect_buffers_back();
  });
}

}  // namespace
