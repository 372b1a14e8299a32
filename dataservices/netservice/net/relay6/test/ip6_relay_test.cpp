// The IPv6 relay from both sides: the host addresses it learns from
// Neighbor Solicitations (three slots, replaced in turn), the prefix of a
// network's Router Advertisement, what reaches the host and what does not,
// and the advertisement that withdraws the prefix.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ip6_relay.h"
#include "ipv6.h"
#include "net_os.h"
#include "net_test_env.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

bytes addr6(uint8_t first, uint8_t last) {
  bytes a(16, 0);
  a[0] = first;
  a[1] = first == 0xFE ? 0x80 : 0x01;
  a[15] = last;
  return a;
}

bytes ip6(const bytes &src, const bytes &dst, uint8_t nh, const bytes &payload) {
  bytes h(40, 0);
  h[0] = 0x60;
  h[4] = static_cast<uint8_t>(payload.size() >> 8);
  h[5] = static_cast<uint8_t>(payload.size());
  h[6] = nh;
  h[7] = 255;
  std::copy(src.begin(), src.end(), h.begin() + 8);
  std::copy(dst.begin(), dst.end(), h.begin() + 24);
  h.insert(h.end(), payload.begin(), payload.end());
  return h;
}

net_pkt *pkt(const bytes &b, net_iface *ifp) {
  net_pkt *p = net_pkt_from_bytes(b.data(), static_cast<uint32_t>(b.size()), 64);
  p->iface = ifp;
  return p;
}

bytes solicit_for(const bytes &target) {
  bytes m(24, 0);
  m[0] = 135;
  std::copy(target.begin(), target.end(), m.begin() + 8);
  return m;
}

// A Router Advertisement with a source link-layer option, an RDNSS-sized
// option and then the Prefix Information: not the fixed layout.
bytes advert(uint8_t prefix_byte) {
  bytes m(16, 0);
  m[0] = 134;
  m.insert(m.end(), {1, 1, 2, 0, 0, 0, 0, 9});
  bytes rdnss(24, 0);
  rdnss[0] = 25;
  rdnss[1] = 3;
  m.insert(m.end(), rdnss.begin(), rdnss.end());
  bytes pio(32, 0);
  pio[0] = 3;
  pio[1] = 4;
  pio[2] = 64;
  pio[16] = 0x20;
  pio[17] = 0x01;
  pio[18] = 0x0d;
  pio[19] = 0xb8;
  pio[23] = prefix_byte;
  m.insert(m.end(), pio.begin(), pio.end());
  return m;
}

TEST(Ip6Relay, HostAddressesFillThreeSlotsAndThenReplaceInTurn) {
  with_stack([] {
    ecm_attach();
    ASSERT_NE(ecm_iface_up(), nullptr);
    net_lock_guard hold(NET_LOCK_CORE);
    net_iface *ecm = net_if_by_name("ecm5");
    for (uint8_t i = 1; i <= 5; i++)
      ip6_relay_from_host(pkt(ip6(addr6(0xFE, 9), addr6(0xFF, 1), 58, solicit_for(addr6(0x20, i))), ecm));
    EXPECT_EQ(ip6_relay.host_addrs[0][15], 4) << "the fourth replaced the first";
    EXPECT_EQ(ip6_relay.host_addrs[1][15], 5) << "the fifth the second";
    EXPECT_EQ(ip6_relay.host_addrs[2][15], 3);
    ip6_relay_from_host(pkt(ip6(addr6(0xFE, 9), addr6(0xFF, 1), 58, solicit_for(addr6(0xFE, 9))), ecm));
    EXPECT_EQ(ip6_relay.host_ll[15], 9);
  });
}

TEST(Ip6Relay, TheNetworksAdvertisementTeachesThePrefixAndOnlyTheHostsAddressesPass) {
  with_stack([] {
    ecm_attach();
    ASSERT_NE(ecm_iface_up(), nullptr);
    ip6_relay_set_host_mac(kHostMac);
    net_lock_guard hold(NET_LOCK_CORE);
    net_iface *ecm = net_if_by_name("ecm5");
    ip6_relay.host_ll[0] = 0xFE;
    ip6_relay.host_ll[1] = 0x80;
    ip6_relay.host_ll[15] = 0x44;
    const size_t before = sent_of_type(0x86DD).size();
    EXPECT_EQ(ip6_relay_to_host(pkt(ip6(addr6(0xFE, 1), addr6(0xFF, 1), 58, advert(7)), ecm)), 0);
    auto frames = sent_of_type(0x86DD);
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back()[0], 0x33) << "link multicast";
    EXPECT_EQ(frames.back()[5], 0x01);
    EXPECT_EQ(ip6_relay.prefix[7], 7);
    EXPECT_EQ(ip6_relay.composed[15], 0x44) << "the prefix with the host's interface identifier";
    EXPECT_EQ(ip6_relay.host_addrs[0][15], 0x44) << "learnt before any host traffic";
    // For the composed address: to the host's MAC. For another: dropped.
    bytes composed(ip6_relay.composed, ip6_relay.composed + 16);
    EXPECT_EQ(ip6_relay_to_host(pkt(ip6(addr6(0x20, 1), composed, 17, bytes(8, 0)), ecm)), 0);
    frames = sent_of_type(0x86DD);
    ASSERT_EQ(frames.size(), before + 2);
    EXPECT_EQ(memcmp(frames.back().data(), kHostMac, 6), 0);
    EXPECT_EQ(ip6_relay_to_host(pkt(ip6(addr6(0x20, 1), addr6(0x20, 0x99), 17, bytes(8, 0)), ecm)), -1);
    // Other ICMPv6 from a link-local source is not relayed.
    bytes echo(8, 0);
    echo[0] = 128;
    EXPECT_EQ(ip6_relay_to_host(pkt(ip6(addr6(0xFE, 1), composed, 58, echo), ecm)), IP6_RELAY_E_NO_ECM);
    EXPECT_EQ(sent_of_type(0x86DD).size(), before + 2);
    // The withdrawal: the learnt prefix with lifetimes of 2 s and 1 s.
    EXPECT_EQ(nd6_send_router_advert(ecm), 0);
    frames = sent_of_type(0x86DD);
    ASSERT_EQ(frames.size(), before + 3);
    const bytes &f = frames.back();
    ASSERT_EQ(f.size(), 14u + 104u);
    const uint8_t *m = &f[14 + 40];
    EXPECT_EQ(m[0], 134);
    EXPECT_EQ(m[6] | m[7], 0) << "router lifetime 0";
    EXPECT_EQ(m[32], 3);
    EXPECT_EQ(m[39], 2);
    EXPECT_EQ(m[43], 1);
    EXPECT_EQ(m[55], 7);
    EXPECT_EQ(inet_sum6(&f[14 + 8], &f[14 + 24], 58, bytes(m, m + 64)), 0) << "the checksum";
    // With the host gone nothing more reaches it.
    ecm_iface_down();
    EXPECT_EQ(ip6_relay_to_host(pkt(ip6(addr6(0x20, 1), composed, 17, bytes(8, 0)), ecm)), -1);
  });
}

}  // namespace
