// ARP on "ecm5": answers, conflicts, retries, replacement and the frames of
// special addresses.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "arp.h"
#include "ipv4.h"
#include "net_os.h"
#include "net_test_env.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

const uint32_t kModule = ip("192.168.225.1");
const uint32_t kHost = ip("192.168.225.2");

// A UDP-less datagram from the module to dst through output.
void send_to(uint32_t dst) {
  net_pkt *p = net_pkt_alloc(100, 1);
  p->data += 40;
  memset(p->data, 0, 8);
  p->data_len = p->pkt_len = 8;
  memcpy(p->data - 8, &kModule, 4);
  memcpy(p->data - 4, &dst, 4);
  net_lock(NET_LOCK_CORE, -1);
  ipv4_output(99, p);
  net_unlock(NET_LOCK_CORE);
}

TEST(Arp, ARequestForOurAddressIsAnsweredAndTheRequesterLearnt) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    ecm_feed(arp_from_host(1, kHost, kModule, nullptr));
    ASSERT_EQ(host.sent.size(), 1u);
    const bytes &r = host.sent[0];
    ASSERT_EQ(r.size(), 42u);
    EXPECT_EQ(memcmp(&r[0], kHostMac, 6), 0) << "to the requester's frame source";
    EXPECT_EQ(r[21], 2) << "a reply";
    EXPECT_EQ(memcmp(&r[22], kModuleMac, 6), 0);
    EXPECT_EQ(memcmp(&r[28], &kModule, 4), 0);
    EXPECT_EQ(memcmp(&r[38], &kHost, 4), 0);
    EXPECT_EQ(arp_stats.replies_out, 1u);
    send_to(kHost);
    ASSERT_EQ(host.sent.size(), 2u) << "resolved: no request";
    EXPECT_EQ(memcmp(&host.sent[1][0], kHostMac, 6), 0);
    // A request for another host teaches nothing new and is not answered.
    ecm_feed(arp_from_host(1, ip("192.168.225.3"), ip("192.168.225.4"), nullptr));
    EXPECT_EQ(host.sent.size(), 2u);
  });
}

TEST(Arp, AReplyThatClaimsOurAddressCountsAConflictAndChangesNothing) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    std::vector<arp_entry> before(arp_table, arp_table + ARP_ENTRIES);
    ecm_feed(arp_from_host(2, kModule, kModule, kModuleMac));
    EXPECT_EQ(arp_stats.conflicts_in_replies, 1u);
    EXPECT_EQ(memcmp(before.data(), arp_table, sizeof arp_table), 0);
    EXPECT_TRUE(host.sent.empty());
  });
}

TEST(Arp, AnUnansweredAddressGetsThreeRequestsASecondApartThenItsPacketsGo) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    int32_t free_before = net_pkt_free_count();
    uint64_t start = board_clock_now();
    send_to(ip("192.168.225.9"));
    ASSERT_TRUE(ecm_wait_sent(3));
    uint64_t third = board_clock_now();
    EXPECT_GE(third - start, 2ull * 19200000ull) << "a second apart";
    EXPECT_LT(third - start, 3ull * 19200000ull);
    // Bounded wait for the entry to go: the tick runs while this thread waits.
    for (int i = 0; i < 50 && arp_table[0].addr; i++) net_sleep_ms(100);
    EXPECT_EQ(arp_table[0].addr, 0u);
    EXPECT_EQ(host.sent.size(), 3u) << "no fourth request";
    EXPECT_EQ(arp_stats.requests_out, 3u);
    EXPECT_EQ(net_pkt_free_count(), free_before);
  });
}

TEST(Arp, ANinthAddressReplacesTheLeastRecentlyUsedEntryAndFreesWhatWaited) {
  with_stack([] {
    ecm_attach();
    int32_t free_before = net_pkt_free_count();
    for (int i = 0; i < 8; i++) {
      send_to(ip("192.168.225.10") + (static_cast<uint32_t>(i) << 24));
      net_sleep_ms(10);  // a later hold time for each
    }
    EXPECT_EQ(net_pkt_free_count(), free_before - 8);
    send_to(ip("192.168.225.30"));
    EXPECT_FALSE(arp_holds_packet(nullptr));
    EXPECT_EQ(net_pkt_free_count(), free_before - 8) << "the first one's packet went, the new one waits";
    bool first_gone = true;
    for (const arp_entry &e : arp_table) first_gone = first_gone && e.addr != ip("192.168.225.10");
    EXPECT_TRUE(first_gone);
  });
}

TEST(Arp, MulticastAndBroadcastDestinationsAreFramedToAllOnes) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    net_iface *ecm = net_if_by_name("ecm5");
    ip_mcast_join(ip("224.1.2.3"), ecm);
    ecm->flags |= NET_IF_F_MCAST;
    send_to(ip("224.1.2.3"));
    send_to(ip("192.168.225.255"));
    ASSERT_EQ(host.sent.size(), 2u);
    for (const bytes &f : host.sent) {
      for (int i = 0; i < 6; i++) EXPECT_EQ(f[static_cast<size_t>(i)], 0xFF);
      EXPECT_EQ(f[12] << 8 | f[13], 0x0800);
    }
    EXPECT_EQ(rcvdq.len, 1) << "the member interface gets a copy of the multicast";
    pktdemux();
  });
}

}  // namespace
