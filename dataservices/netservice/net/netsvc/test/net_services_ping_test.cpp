// The network services' pings, IPv6 routes and prefixes over "ecm5", the
// test playing the pinged host from a thread of its own while the caller's
// thread blocks in the ping.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ipv6.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_os.h"
#include "net_services.h"
#include "net_test_env.h"
#include "ping.h"
#include "tx_api.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

// Each test runs inside with_stack and brings up "ecm5" with a fixed address and a neighbour entry
// for the host. Where a reply is needed, a host object is armed first, then the ping is called,
// and end() collects the helper thread. The helper finds the new echo request among the frames
// sent, builds the reply from it and feeds it back in. Refusals and time-outs need no host, and
// the route and prefix test reads its results from the listing and the stack's prefix table.
const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

bytes echo_reply6(const bytes &request, uint8_t hop) {
  // The ICMPv6 message starts at 54, after 14 bytes of Ethernet and 40 of IPv6 header. Only the
  // type changes here, so the identifier, sequence and data of the request come back to be
  // matched.
  bytes m(request.begin() + 54, request.end());
  m[0] = 129;
  return ether_frame(kModuleMac, kHostMac, 0x86DD, ip6_icmp(m, kHost, kOurs, hop));
}

std::vector<bytes> requests6() {
  std::vector<bytes> out;
  // Byte 20 is the IPv6 next header (14 + 6), where 58 is ICMPv6, and byte 54 is the message type,
  // where 128 is an echo request. The 62 bytes are the headers plus the 8 of an echo header;
  // neighbour discovery messages are filtered out.
  for (auto &f : sent_of_type(0x86DD))
    if (f.size() >= 62 && f[20] == 58 && f[54] == 128) out.push_back(f);
  return out;
}

// The pinged host: answers the next echo request with the hop limit given,
// from a thread of its own, since the caller's thread waits in the ping.
struct host {
  TX_THREAD thread{};
  // The thread's stack is part of the object, which is why the tests make their hosts static and
  // do not put 16 KB on the caller's stack.
  uint8_t stack[16384];
  uint8_t hop = 0;
  size_t seen = 0;
  bytes request;
  volatile bool done = false;
  // Call this before the ping, which blocks its own thread. One object serves one ping, since done
  // is not set back afterwards.
  void answer_next(uint8_t hop_limit) {
    hop = hop_limit;
    // Counted before the thread starts, so requests of earlier pings are not answered again: with
    // two already sent, the helper waits for the one at index 2.
    seen = requests6().size();
    tx_thread_create(&thread, const_cast<char *>("pinged_host"), entry, reinterpret_cast<ULONG>(this), stack,
                     sizeof stack, 5, 5, TX_NO_TIME_SLICE, TX_AUTO_START);
  }
  static void entry(ULONG self) {
    auto *h = reinterpret_cast<host *>(self);
    // Gives up after 12000 waits of 10 ms, two minutes, so a ping that sends nothing cannot hold
    // the helper for good.
    for (int i = 0; i < 12000 && requests6().size() <= h->seen; i++) net_sleep_ms(10);
    if (requests6().size() > h->seen) {
      h->request = requests6()[h->seen];
      ecm_feed(echo_reply6(h->request, h->hop));
    }
    h->done = true;
  }
  void end() {
    for (int i = 0; i < 12000 && !done; i++) net_sleep_ms(10);
    // ThreadX deletes only a thread that has finished or been terminated, so this has to come
    // before the delete.
    tx_thread_terminate(&thread);
    tx_thread_delete(&thread);
  }
};

// Failures are recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The callers check the result for null themselves.
net_iface *start_ecm() {
  ecm_attach();
  net_iface *ecm = net_if_by_name("ecm5");
  EXPECT_NE(ecm, nullptr);
  if (!ecm) return nullptr;
  net_lock(NET_LOCK_CORE, -1);
  EXPECT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
  // With the host already reachable, the stack can send the echo request without asking for its
  // address first.
  EXPECT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
  net_unlock(NET_LOCK_CORE);
  return ecm;
}

TEST(NetServicesPing, TheExtendedIpv6PingFillsItsDefaultsAndReportsTheReplysHopLimit) {
  with_stack([] {
    ASSERT_NE(start_ecm(), nullptr);
    static host h;
    net_ping6_ext_request req{};
    net_ping_result_ext res{};
    req.flags = NET_PING_F_DST;
    memcpy(req.destination, kHost, 16);
    EXPECT_EQ(net_ping6_ext(&req, &res), -1) << "the source flag is required";
    req.flags = NET_PING_F_DST | NET_PING_F_SRC;
    memcpy(req.source, kOurs, 16);
    // 42 differs from the 255 that goes out, so the value checked at the end can only have come
    // from the reply.
    h.answer_next(42);
    EXPECT_EQ(net_ping6_ext(&req, &res), 0);
    h.end();
    // The request was sent with none of these flags, so the three values are the defaults the call
    // wrote into it.
    EXPECT_EQ(req.size, 64u);
    EXPECT_EQ(req.timeout_ms, 1000u);
    EXPECT_EQ(req.hop_limit, 255);
    // Ethernet, IPv6 and echo headers plus the default 64 bytes of data, 126 in all.
    ASSERT_EQ(h.request.size(), 14u + 40 + 8 + 64);
    // Byte 21 of the frame is the IPv6 hop limit, 7 bytes into its header.
    EXPECT_EQ(h.request[21], 255) << "the hop limit on the wire";
    EXPECT_EQ(res.r.type, 129);
    EXPECT_EQ(res.r.code, 0);
    EXPECT_STREQ(res.r.text, "Ping Reply");
    EXPECT_EQ(res.ttl, 42u);
  });
}

TEST(NetServicesPing, AnUnknownInterfaceAndASilentHostEachGiveTheirOutcome) {
  with_stack([] {
    ASSERT_NE(start_ecm(), nullptr);
    net_ping6_result_request req{};
    memcpy(req.destination, kHost, 16);
    req.size = 8;
    req.timeout_ms = 200;
    req.iface_name = "nope";
    net_ping_result res{};
    EXPECT_EQ(net_ping6_result(&req, &res), -1);
    EXPECT_EQ(res.type, NET_SVC_E_IFACE_NOT_FOUND);
    EXPECT_STREQ(res.text, "Interface not found");
    // No name is valid and means no particular interface, so this request does go out. Nobody
    // answers it, and it ends after the 200 ms given above.
    req.iface_name = nullptr;
    EXPECT_EQ(net_ping6_result(&req, &res), -1);
    EXPECT_EQ(res.type, -1);
    EXPECT_EQ(res.code, -1);
    EXPECT_STREQ(res.text, "Request timeout");
    EXPECT_EQ(net_ping6_quick(kHost, 8, "nope"), -1);
    // The caller's wait ended with its ping: a second one on the same
    // thread is served (nothing of the first is held).
    static host h;
    h.answer_next(7);
    EXPECT_EQ(net_ping6_quick(kHost, 8, nullptr), 0);
    h.end();
  });
}

TEST(NetServicesPing, Ipv4RequestsAreCheckedBeforeAnyPing) {
  with_stack([] {
    ASSERT_NE(start_ecm(), nullptr);
    net_ping4_ext_request ext{};
    net_ping_result_ext res{};
    ext.destination = net_test::ip("192.168.225.2");
    EXPECT_EQ(net_ping4_ext(&ext, &res), NET_SVC_E_INVALID_ADDR) << "flags 0";
    // The destination is now in order, so the next refusal can only be due to the source.
    ext.flags = NET_PING_F_DST;
    ext.source = net_test::ip("192.168.225.1");
    EXPECT_EQ(net_ping4_ext(&ext, &res), NET_SVC_E_INVALID_ADDR) << "a source without its flag";
    // A multicast address, and then address 0, are not valid unicast destinations.
    EXPECT_EQ(net_ping4_quick(net_test::ip("224.0.0.1"), 8), NET_SVC_E_INVALID_ADDR);
    EXPECT_EQ(net_ping4_quick(0, 8), NET_SVC_E_INVALID_ADDR);
    EXPECT_EQ(net_ping4_result(nullptr, &res.r), -1);
    EXPECT_EQ(requests6().size(), 0u);
  });
}

TEST(NetServicesIpv6, RoutesAndPrefixesOnAnInterfaceWithIpv6) {
  with_stack([] {
    net_iface *ecm = start_ecm();
    ASSERT_NE(ecm, nullptr);
    // The bytes not given are 0, so this is 2001:db8:10::, used with a length of 48 for the route
    // and 64 for the prefix.
    const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x10};
    uint32_t len = 48;
    EXPECT_EQ(net_ipv6_route("nope", 0, prefix, &len, kHost, nullptr), -1);
    uint32_t bad_len = 129;
    EXPECT_EQ(net_ipv6_route("ecm5", 0, prefix, &bad_len, kHost, nullptr), -1);
    ASSERT_EQ(net_ipv6_route("ecm5", 0, prefix, &len, kHost, nullptr), 0);
    static uint8_t listing[NET_SVC_IPV6_ROUTE_LISTING_SIZE];
    // Listing needs neither a name nor a prefix. The count of 1 checked below also shows that the
    // two refused calls above added nothing.
    ASSERT_EQ(net_ipv6_route(nullptr, 2, nullptr, nullptr, nullptr, listing), 0);
    uint32_t n = 0, got_len = 0;
    memcpy(&n, listing, 4);
    ASSERT_EQ(n, 1u);
    // The offsets are those of the first entry: prefix at 4, length at 20, gateway at 24 and
    // interface name at 48.
    EXPECT_EQ(memcmp(listing + 4, prefix, 16), 0);
    memcpy(&got_len, listing + 20, 4);
    EXPECT_EQ(got_len, 48u);
    EXPECT_EQ(memcmp(listing + 24, kHost, 16), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(listing + 48), "ecm5");
    // A route is removed by prefix, length and interface, so no next hop is given.
    EXPECT_EQ(net_ipv6_route("ecm5", 1, prefix, &len, nullptr, nullptr), 0);
    EXPECT_EQ(net_ipv6_route("ecm5", 1, prefix, &len, nullptr, nullptr), -1) << "nothing left to remove";
    EXPECT_EQ(net_ipv6_route("ecm5", 3, prefix, &len, nullptr, nullptr), -1);

    EXPECT_EQ(net_ipv6_prefix_add("ecm5", prefix, 64, 100, 50), -1) << "preferred past valid";
    EXPECT_EQ(net_ipv6_prefix_add("ecm5", prefix, 0, 10, 50), -1);
    ASSERT_EQ(net_ipv6_prefix_add("ecm5", prefix, 64, 100, 300000), 0);
    net_lock(NET_LOCK_CORE, -1);
    const nd6_prefix *pe = nd6_prefix_lookup(prefix, 64, ecm);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->valid_end, IP6_LIFE_INFINITE) << "300000 s is past what the clock can hold";
    EXPECT_NE(pe->preferred_end, IP6_LIFE_INFINITE);
    EXPECT_EQ(pe->mtu, 1280u);
    EXPECT_EQ(pe->flags, 0xE1);
    net_unlock(NET_LOCK_CORE);
    // Two days is more than half the clock's span in its units: its end
    // must still lie ahead, not read as already past.
    ASSERT_EQ(net_ipv6_prefix_add("ecm5", prefix, 64, 172800, 172800), 0);
    net_lock(NET_LOCK_CORE, -1);
    pe = nd6_prefix_lookup(prefix, 64, ecm);
    ASSERT_NE(pe, nullptr);
    const uint32_t now = net_cticks();
    // The signed difference stays right when the 32-bit clock wraps: an end of 5 with now at
    // 0xFFFFFFFB gives 10, still ahead, where a plain comparison would call it past.
    EXPECT_GT(static_cast<int32_t>(pe->valid_end - now), 0);
    EXPECT_GT(static_cast<int32_t>(pe->preferred_end - now), 0);
    net_unlock(NET_LOCK_CORE);
  });
}

}  // namespace
