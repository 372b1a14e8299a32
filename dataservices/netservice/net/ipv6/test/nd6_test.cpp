// Neighbour discovery over "ecm5" as the tests play its host: solicitations
// and advertisements both ways, resolution with held packets, the cache's
// states and eviction, duplicate address detection, router advertisements
// with autoconfiguration, default routers and source selection.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ipv6.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_os.h"
#include "net_services.h"
#include "net_test_env.h"
#include "udp.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kOther[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t kOurLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 5};
const uint8_t kHostLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 4};
// fe80::/64 and the identifier the stack makes from 02:00:00:00:00:05.
const uint8_t kMacLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0xff, 0xfe, 0, 0, 5};
const uint8_t kAny[16] = {};
const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kOtherMac[6] = {0x02, 0, 0, 0, 0, 0x09};

bytes addr(const uint8_t *a) { return bytes(a, a + 16); }

bytes solicited(const uint8_t *a) {
  bytes g{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
  g.insert(g.end(), a + 13, a + 16);
  return g;
}

bytes ll_opt(uint8_t type, const uint8_t *mac) {
  bytes o{type, 1};
  o.insert(o.end(), mac, mac + 6);
  return o;
}

// NS or NA: type, flags byte, target, options.
bytes nd_msg(uint8_t type, uint8_t flags, const uint8_t *target, const bytes &opts = {}) {
  bytes m{type, 0, 0, 0, flags, 0, 0, 0};
  m.insert(m.end(), target, target + 16);
  m.insert(m.end(), opts.begin(), opts.end());
  return m;
}

bytes pi_opt(const uint8_t *prefix, uint8_t len, uint8_t flags, uint32_t valid, uint32_t preferred) {
  bytes o{3, 4, len, flags};
  for (uint32_t v : {valid, preferred})
    for (int i = 3; i >= 0; i--) o.push_back(uint8_t(v >> (8 * i)));
  o.insert(o.end(), 4, 0);
  o.insert(o.end(), prefix, prefix + 16);
  return o;
}

bytes ra_msg(uint16_t lifetime, const bytes &opts, uint8_t hop = 64, uint8_t flags = 0) {
  bytes m{134, 0, 0, 0, hop, flags, uint8_t(lifetime >> 8), uint8_t(lifetime), 0, 0, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), opts.begin(), opts.end());
  return m;
}

bytes frame_to(const uint8_t *dst_mac, const bytes &ip6, const uint8_t *src_mac = kHostMac) {
  return ether_frame(dst_mac, src_mac, 0x86DD, ip6);
}
bytes frame(const bytes &ip6) { return frame_to(kModuleMac, ip6); }

bytes mcast_mac(const bytes &group) { return {0x33, 0x33, group[12], group[13], group[14], group[15]}; }

// The stack's frames of one ICMPv6 type (0: every IPv6 frame), whole.
std::vector<bytes> sent_icmp(uint8_t type) {
  std::vector<bytes> out;
  for (auto &f : sent_of_type(0x86DD))
    if (type == 0 || (f.size() >= 55 && f[20] == 58 && f[54] == type)) out.push_back(f);
  return out;
}

void expect_icmp_sum(const bytes &f) {
  bytes m(f.begin() + 54, f.end());
  EXPECT_EQ(inet_sum6(&f[22], &f[38], 58, m), 0) << "checksum";
}

net_iface *ecm_if() { return net_if_by_name("ecm5"); }

class Nd6 : public testing::Test {
 protected:
  net_iface *ecm = nullptr;
  int32_t free_before = 0;
  // Addresses set by hand (no detection), IPv6 up, no router solicitation.
  void start(bool with_global = true) {
    ecm_attach();
    ecm = ecm_if();
    ASSERT_NE(ecm, nullptr);
    net_lock(NET_LOCK_CORE, -1);
    if (with_global) {
      ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
    }
    ASSERT_EQ(ip6_addr_set(ecm, 0, kOurLL, 64), 0);
    nd6_ifinfo_of(ecm)->send_rs = 0;
    ecm->ip6_state = NET_IF_UP;
    net_unlock(NET_LOCK_CORE);
    free_before = net_pkt_free_count();
  }
  void locked(const std::function<void()> &f) {
    net_lock(NET_LOCK_CORE, -1);
    f();
    net_unlock(NET_LOCK_CORE);
  }
  // A UDP datagram of the stack's whose one payload byte is tag.
  int send_udp(const uint8_t *dst, uint8_t tag) {
    net_pkt *p = udp6_alloc(1, 0, 0);
    if (!p) return -100;
    net_pkt_write(p, 0, &tag, 1);
    return udp6_send(dst, 0, 4000, 5000, p);
  }
  void expect_buffers_back() {
    locked([] { nd6_flush_all(); });
    EXPECT_EQ(net_pkt_free_count(), free_before);
  }
};

TEST_F(Nd6, ASolicitationIsAnsweredAsItsFormAllows) {
  struct row {
    const char *name;
    const uint8_t *src;
    bytes dst;
    uint8_t hop;
    bytes opts;
    bool answered;
  } rows[] = {
      {"unicast with the sender's address", kHost, addr(kOurs), 255, ll_opt(1, kHostMac), true},
      {"to our solicited-node group", kHost, solicited(kOurs), 255, ll_opt(1, kHostMac), true},
      {"hop limit below 255", kHost, addr(kOurs), 64, ll_opt(1, kHostMac), false},
      {"our own looped back", kHost, addr(kOurs), 255, ll_opt(1, reinterpret_cast<const uint8_t *>("LPBACK")),
       false},
      {"an option of length 0", kHost, addr(kOurs), 255, bytes{1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"a group we did not join", kHost, solicited(kOther), 255, ll_opt(1, kHostMac), false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    with_stack([&] {
      start();
      ecm_feed(frame_to(r.dst[0] == 0xff ? mcast_mac(r.dst).data() : kModuleMac,
                        ip6_icmp(nd_msg(135, 0, kOurs, r.opts), r.src, r.dst.data(), r.hop)));
      auto na = sent_icmp(136);
      ASSERT_EQ(na.size(), r.answered ? 1u : 0u);
      if (r.answered) {
        const bytes &f = na[0];
        EXPECT_EQ(bytes(f.begin(), f.begin() + 6), bytes(kHostMac, kHostMac + 6));
        EXPECT_EQ(f[21], 255) << "hop limit";
        EXPECT_EQ(bytes(f.begin() + 22, f.begin() + 38), addr(kOurs)) << "from the target";
        EXPECT_EQ(bytes(f.begin() + 38, f.begin() + 54), addr(kHost));
        EXPECT_EQ(f[58], 0xE0) << "router, solicited, override";
        EXPECT_EQ(bytes(f.begin() + 62, f.begin() + 78), addr(kOurs));
        EXPECT_EQ(bytes(f.begin() + 78, f.end()), ll_opt(2, kModuleMac));
        expect_icmp_sum(f);
        locked([&] {
          nd6_entry *e = nd6_entry_lookup(kHost, ecm);
          ASSERT_NE(e, nullptr);
          EXPECT_EQ(e->state, ND6_DELAY) << "learnt STALE, then used for the answer";
          EXPECT_EQ(0, memcmp(e->lladdr, kHostMac, 6));
        });
      }
      expect_buffers_back();
    });
  }
}

TEST_F(Nd6, AnUnresolvedNeighbourHoldsTheLastThreePacketsUntilItsAdvertisement) {
  with_stack([&] {
    start();
    locked([&] {
      for (uint8_t tag = 1; tag <= 4; tag++) EXPECT_EQ(send_udp(kOther, tag), 0);
      nd6_timer();
    });
    EXPECT_TRUE(sent_icmp(0).size() == 1) << "only the solicitation";
    auto ns = sent_icmp(135);
    ASSERT_EQ(ns.size(), 1u);
    const bytes &f = ns[0];
    const bytes group = solicited(kOther);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 6), mcast_mac(group));
    EXPECT_EQ(bytes(f.begin() + 22, f.begin() + 38), addr(kOurs)) << "the held packets' global source";
    EXPECT_EQ(bytes(f.begin() + 38, f.begin() + 54), group);
    EXPECT_EQ(bytes(f.begin() + 62, f.begin() + 78), addr(kOther));
    EXPECT_EQ(bytes(f.begin() + 78, f.end()), ll_opt(1, kModuleMac));
    expect_icmp_sum(f);
    EXPECT_EQ(ecm->mib.ifOutDiscards, 1u) << "the oldest of four freed";
    ecm_feed(frame(ip6_icmp(nd_msg(136, 0x60, kOther, ll_opt(2, kOtherMac)), kOther, kOurs)));
    std::vector<uint8_t> tags;
    for (auto &u : sent_of_type(0x86DD))
      if (u[20] == 17) {
        EXPECT_EQ(bytes(u.begin(), u.begin() + 6), bytes(kOtherMac, kOtherMac + 6));
        tags.push_back(u.back());
      }
    EXPECT_EQ(tags, (std::vector<uint8_t>{2, 3, 4}));
    locked([&] {
      nd6_entry *e = nd6_entry_lookup(kOther, ecm);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->state, ND6_REACHABLE);
      EXPECT_EQ(e->pending, 0);
    });
    expect_buffers_back();
  });
}

TEST_F(Nd6, AnAdvertisementMovesTheTargetsEntryAsItsFlagsSay) {
  const uint8_t kNewMac[6] = {0x02, 0, 0, 0, 0, 0x77};
  struct row {
    const char *name;
    uint8_t state;  // ND6_INCOMPLETE: no address known
    int option;     // 0 none, 1 the same address, 2 a different one
    uint8_t flags;  // S 0x40, O 0x20
    uint8_t want;
    bool stored;  // the option's address taken
  } rows[] = {
      {"incomplete, solicited", ND6_INCOMPLETE, 2, 0x40, ND6_REACHABLE, true},
      {"incomplete, unsolicited", ND6_INCOMPLETE, 2, 0x00, ND6_STALE, true},
      {"incomplete, no option", ND6_INCOMPLETE, 0, 0x40, ND6_INCOMPLETE, false},
      {"reachable, differs, S0 O0", ND6_REACHABLE, 2, 0x00, ND6_STALE, false},
      {"delay, differs, S0 O0", ND6_DELAY, 2, 0x00, ND6_DELAY, false},
      {"reachable, differs, S0 O1", ND6_REACHABLE, 2, 0x20, ND6_STALE, true},
      {"stale, differs, S0 O1", ND6_STALE, 2, 0x20, ND6_STALE, true},
      {"stale, differs, S1 O1", ND6_STALE, 2, 0x60, ND6_REACHABLE, true},
      {"reachable, differs, S1 O0", ND6_REACHABLE, 2, 0x40, ND6_STALE, false},
      {"stale, same, S1 O0", ND6_STALE, 1, 0x40, ND6_REACHABLE, false},
      {"delay, differs, S1 O0", ND6_DELAY, 2, 0x40, ND6_DELAY, false},
      {"stale, no option, S1", ND6_STALE, 0, 0x40, ND6_REACHABLE, false},
      {"stale, no option, S0", ND6_STALE, 0, 0x20, ND6_STALE, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    with_stack([&] {
      start();
      locked([&] {
        nd6_entry *e = nd6_entry_set(ecm, kOther, r.state == ND6_INCOMPLETE ? nullptr : kOtherMac, r.state);
        ASSERT_NE(e, nullptr);
      });
      bytes opts;
      if (r.option) opts = ll_opt(2, r.option == 1 ? kOtherMac : kNewMac);
      // From another node, whose packet would otherwise refresh the target.
      ecm_feed(frame(ip6_icmp(nd_msg(136, r.flags, kOther, opts), kHost, kOurs)));
      locked([&] {
        nd6_entry *e = nd6_entry_lookup(kOther, ecm);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->state, r.want);
        if (r.stored) {
          EXPECT_EQ(0, memcmp(e->lladdr, kNewMac, 6));
        }
        if (!r.stored && r.state != ND6_INCOMPLETE) {
          EXPECT_EQ(0, memcmp(e->lladdr, kOtherMac, 6));
        }
      });
      expect_buffers_back();
    });
  }
}

TEST_F(Nd6, TheTimerTakesAnEntryFromReachableThroughProbesToItsEnd) {
  with_stack([&] {
    start();
    locked([&] {
      nd6_entry *e = nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE);
      ASSERT_NE(e, nullptr);
      const uint32_t reach = nd6_ifinfo_of(ecm)->reachable;
      e->state_time = net_cticks() - reach + 19200;
      nd6_timer();
      EXPECT_EQ(e->state, ND6_REACHABLE) << "a second before its time";
      e->state_time = net_cticks() - reach;
      nd6_timer();
      EXPECT_EQ(e->state, ND6_STALE);
      EXPECT_EQ(send_udp(kHost, 1), 0);
      EXPECT_EQ(e->state, ND6_DELAY) << "used while stale";
      e->state_time = net_cticks() - 5 * 19200;
      nd6_timer();
      EXPECT_EQ(e->state, ND6_PROBE);
    });
    auto ns = sent_icmp(135);
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(bytes(ns[0].begin(), ns[0].begin() + 6), bytes(kHostMac, kHostMac + 6)) << "unicast probe";
    EXPECT_EQ(bytes(ns[0].begin() + 22, ns[0].begin() + 38), addr(kOurLL));
    EXPECT_EQ(bytes(ns[0].begin() + 38, ns[0].begin() + 54), addr(kHost));
    EXPECT_EQ(bytes(ns[0].begin() + 78, ns[0].end()), ll_opt(1, kModuleMac));
    locked([&] {
      for (int i = 0; i < 3; i++) {
        nd6_entry *e = nd6_entry_lookup(kHost, ecm);
        ASSERT_NE(e, nullptr) << i;
        e->state_time = net_cticks() - nd6_settings.retrans_time;
        nd6_timer();
      }
      EXPECT_EQ(nd6_entry_lookup(kHost, ecm), nullptr) << "three probes unanswered";
    });
    EXPECT_EQ(sent_icmp(135).size(), 3u);
    expect_buffers_back();
  });
}

TEST_F(Nd6, ANinthNeighbourTakesTheOldestSettledEntryElseTheOldestIncompleteOne) {
  for (bool one_settled : {true, false}) {
    SCOPED_TRACE(one_settled ? "one settled" : "all incomplete");
    with_stack([&] {
      start();
      locked([&] {
        uint8_t a[16];
        memcpy(a, kOther, 16);
        for (uint8_t i = 0; i < ND6_ENTRIES; i++) {
          a[15] = uint8_t(0x10 + i);
          if (one_settled && i == ND6_ENTRIES - 1) {
            ASSERT_NE(nd6_entry_set(ecm, a, kOtherMac, ND6_REACHABLE), nullptr);
          } else {
            ASSERT_EQ(send_udp(a, i), 0) << "held";
          }
        }
        const int32_t free_full = net_pkt_free_count();
        a[15] = 0x30;
        nd6_entry *e = nd6_entry_create(ecm, a);
        ASSERT_NE(e, nullptr);
        a[15] = one_settled ? uint8_t(0x10 + ND6_ENTRIES - 1) : 0x10;
        EXPECT_EQ(nd6_entry_lookup(a, ecm), nullptr) << "the one taken";
        EXPECT_EQ(net_pkt_free_count(), free_full + (one_settled ? 0 : 1)) << "its held packet freed";
        a[15] = one_settled ? 0x10 : 0x11;
        EXPECT_NE(nd6_entry_lookup(a, ecm), nullptr);
      });
      expect_buffers_back();
    });
  }
}

TEST_F(Nd6, DuplicateDetectionProbesTwiceThenTheAddressIsDone) {
  with_stack([&] {
    ecm_attach();
    ecm = ecm_if();
    ASSERT_NE(ecm, nullptr);
    locked([&] {
      ip6_iface_enable(ecm);
      const ip6_if_addr *ll = ip6_iface_addr(ecm, 0);
      ASSERT_NE(ll, nullptr);
      EXPECT_EQ(addr(ll->addr), addr(kMacLL));
      EXPECT_FALSE(ll->flags & IP6_AF_DAD_DONE);
    });
    // The stack's tick does the probing.
    for (int i = 0; i < 600 && !(ip6_iface_addr(ecm, 0)->flags & IP6_AF_DAD_DONE); i++) net_sleep_ms(100);
    EXPECT_TRUE(ip6_iface_addr(ecm, 0)->flags & IP6_AF_DAD_DONE);
    auto ns = sent_icmp(135);
    ASSERT_EQ(ns.size(), 2u);
    for (const bytes &f : ns) {
      const bytes group = solicited(kMacLL);
      EXPECT_EQ(f.size(), 14u + 64u) << "no link-layer option";
      EXPECT_EQ(bytes(f.begin(), f.begin() + 6), mcast_mac(group));
      EXPECT_EQ(f[21], 255);
      EXPECT_EQ(bytes(f.begin() + 22, f.begin() + 38), addr(kAny));
      EXPECT_EQ(bytes(f.begin() + 38, f.begin() + 54), group);
      EXPECT_EQ(bytes(f.begin() + 62, f.begin() + 78), addr(kMacLL));
      expect_icmp_sum(f);
    }
    auto rs = sent_icmp(133);
    ASSERT_GE(rs.size(), 1u);
    EXPECT_EQ(rs[0].size(), 14u + 48u);
    EXPECT_EQ(bytes(rs[0].begin() + 22, rs[0].begin() + 38), addr(kAny));
    EXPECT_EQ(rs[0][53], 2) << "to all routers";
    locked([] { nd6_flush_all(); });
  });
}

TEST_F(Nd6, ADuplicateFoundEndsTheAddressAsItsSlotSays) {
  const uint8_t kG1[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x21};
  const uint8_t kG2[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x22};
  with_stack([&] {
    ecm_attach();
    ecm = ecm_if();
    ASSERT_NE(ecm, nullptr);
    locked([&] {
      ecm->ip6_state = NET_IF_UP;
      ASSERT_NE(ip6_addr_entry_add(ecm, IP6_KIND_GLOBAL, kG1), nullptr);
      ASSERT_NE(ip6_addr_entry_add(ecm, IP6_KIND_GLOBAL2, kG2), nullptr);
    });
    // Someone else probes for the first global address before we did.
    ecm_feed(frame_to(mcast_mac(solicited(kG1)).data(),
                      ip6_icmp(nd_msg(135, 0, kG1), kAny, solicited(kG1).data())));
    ASSERT_NE(ip6_iface_addr(ecm, 1), nullptr);
    EXPECT_EQ(addr(ip6_iface_addr(ecm, 1)->addr), addr(kG2)) << "slot 2 moved up";
    EXPECT_EQ(ip6_iface_addr(ecm, 2), nullptr);
    // A node that holds our link-local address answers for it.
    ecm_feed(frame_to(mcast_mac(addr(kAllNodes)).data(),
                      ip6_icmp(nd_msg(136, 0x20, kMacLL, ll_opt(2, kOtherMac)), kHostLL, kAllNodes)));
    EXPECT_EQ(ecm->ip6_state, 0u) << "IPv6 off on the interface";
    ASSERT_NE(ip6_iface_addr(ecm, 0), nullptr);
    EXPECT_EQ(ip6_iface_addr(ecm, 0)->flags, IP6_AF_DUPLICATE);
    EXPECT_TRUE(sent_icmp(136).empty()) << "nothing sent for a conflict";
    locked([] { nd6_flush_all(); });
  });
}

TEST_F(Nd6, ARouterAdvertisementConfiguresAnAddressAPrefixAndTheDefaultRouter) {
  const uint8_t kPrefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 1};
  const uint8_t kAuto[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 1, 0x02, 0, 0, 0xff, 0xfe, 0, 0, 5};
  const uint8_t kOffLink[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  with_stack([&] {
    start(false);
    bytes opts = ll_opt(1, kHostMac);
    opts.insert(opts.end(), {5, 1, 0, 0, 0, 0, 0x05, 0x78});  // MTU 1400
    bytes pi = pi_opt(kPrefix, 64, 0xC0, 3600, 1800);
    opts.insert(opts.end(), pi.begin(), pi.end());
    ecm_feed(frame_to(mcast_mac(addr(kAllNodes)).data(), ip6_icmp(ra_msg(1800, opts, 61), kHostLL, kAllNodes)));
    locked([&] {
      const ip6_if_addr *a = ip6_iface_addr(ecm, 1);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(addr(a->addr), addr(kAuto));
      EXPECT_TRUE(a->flags & IP6_AF_AUTO);
      EXPECT_FALSE(a->flags & IP6_AF_DAD_DONE) << "tentative until checked";
      nd6_prefix *pe = nd6_prefix_lookup(kPrefix, 64, ecm);
      ASSERT_NE(pe, nullptr);
      EXPECT_TRUE(pe->flags & ND6_PF_ONLINK);
      nd6_entry *r = nd6_default_router(ecm, nd6_settings.router_policy);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(addr(r->addr), addr(kHostLL));
      EXPECT_EQ(0, memcmp(r->lladdr, kHostMac, 6));
      EXPECT_EQ(ecm->ip6_mtu, 1400u);
      EXPECT_EQ(ip6_default_hop_limit, 61);
      EXPECT_TRUE(nd6_ifinfo_of(ecm)->has_gateway);
      EXPECT_EQ(addr(ip6_src_select(kOffLink, nullptr)), addr(kAuto));
      EXPECT_EQ(send_udp(kOffLink, 7), 0);
    });
    std::vector<bytes> out;
    for (auto &f : sent_of_type(0x86DD))
      if (f[20] == 17) out.push_back(f);
    ASSERT_EQ(out.size(), 1u) << "straight to the router";
    EXPECT_EQ(bytes(out[0].begin(), out[0].begin() + 6), bytes(kHostMac, kHostMac + 6));
    EXPECT_EQ(bytes(out[0].begin() + 38, out[0].begin() + 54), addr(kOffLink));
    // A lifetime of 0 takes the router out of default use; its entry stays.
    ecm_feed(frame_to(mcast_mac(addr(kAllNodes)).data(), ip6_icmp(ra_msg(0, {}), kHostLL, kAllNodes)));
    locked([&] {
      EXPECT_EQ(nd6_default_router(ecm, nd6_settings.router_policy), nullptr);
      EXPECT_NE(nd6_entry_lookup(kHostLL, ecm), nullptr);
      EXPECT_LT(send_udp(kOffLink, 8), 0) << "no way out";
    });
    expect_buffers_back();
  });
}

TEST_F(Nd6, PrefixLifetimesFollowTheRulesOfTheAdvertisements) {
  const uint8_t kPrefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 3};
  constexpr uint32_t kSec = 19200, kTwoHours = 7200 * kSec;
  struct row {
    const char *name;
    uint32_t first_valid;  // 0: the prefix not yet known
    uint32_t valid, preferred;
    int want;  // -1 no prefix, 0 infinite, else the remaining seconds
  } rows[] = {
      {"unknown with valid 0 is ignored", 0, 0, 0, -1},
      {"unknown with valid below preferred is ignored", 0, 100, 200, -1},
      {"a known one with valid 0 goes", 3600 * 5, 0, 0, -1},
      {"a short lifetime with more than two hours left keeps two hours", 3600 * 5, 600, 300, 7200},
      {"7200 s is taken as it is", 3600 * 5, 7200, 300, 7200},
      {"a longer one is taken", 3600, 10000, 300, 10000},
      {"223696 s never ends", 0, 223696, 300, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    with_stack([&] {
      start(false);
      if (r.first_valid)
        ecm_feed(frame(ip6_icmp(ra_msg(0, pi_opt(kPrefix, 64, 0xC0, r.first_valid, 60)), kHostLL, kOurLL)));
      const uint32_t now = net_cticks();
      ecm_feed(frame(ip6_icmp(ra_msg(0, pi_opt(kPrefix, 64, 0xC0, r.valid, r.preferred)), kHostLL, kOurLL)));
      locked([&] {
        nd6_prefix *pe = nd6_prefix_lookup(kPrefix, 64, ecm);
        if (r.want < 0) {
          EXPECT_EQ(pe, nullptr);
          return;
        }
        ASSERT_NE(pe, nullptr);
        if (r.want == 0) {
          EXPECT_EQ(pe->valid_end, IP6_LIFE_INFINITE);
        } else {
          const int32_t left = int32_t(pe->valid_end - now);
          EXPECT_NEAR(left, int32_t(uint32_t(r.want) * kSec), int32_t(kSec)) << "remaining";
          if (r.want == 7200) {
            EXPECT_LE(uint32_t(left), kTwoHours);
          }
        }
      });
      expect_buffers_back();
    });
  }
}

TEST_F(Nd6, TheDefaultRouterIsChosenByThePolicy) {
  const uint8_t kR[3][16] = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa1},
                             {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa2},
                             {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa3}};
  // Lifetimes and preferences (flags bits 3 and 4: 01 high, 00 medium, 11 low).
  const uint16_t life[3] = {1800, 600, 1200};
  const uint8_t pref[3] = {0x18, 0x00, 0x08};
  with_stack([&] {
    start();
    for (int i = 0; i < 3; i++)
      ecm_feed(frame(ip6_icmp(ra_msg(life[i], ll_opt(1, kHostMac), 64, pref[i]), kR[i], kOurLL)));
    locked([&] {
      nd6_entry *r = nd6_default_router(ecm, 2);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(addr(r->addr), addr(kR[2])) << "highest preference";
      r = nd6_default_router(ecm, 0);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(addr(r->addr), addr(kR[1])) << "ends first";
      r = nd6_default_router(ecm, 1);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(addr(r->addr), addr(kR[0])) << "the first one not current";
      r = nd6_default_router(ecm, 1);
      EXPECT_EQ(addr(r->addr), addr(kR[1])) << "the current one is passed over";
    });
    expect_buffers_back();
  });
}

TEST_F(Nd6, TheSourceFollowsScopeLabelAndLongestPrefix) {
  const uint8_t kUla[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t kGlobal[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t kUlaDst[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44};
  const uint8_t kGlobalDst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44};
  const uint8_t kLinkDst[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44};
  const uint8_t kSiteMcast[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44};
  struct row {
    const char *name;
    const uint8_t *dst;
    const uint8_t *want;
  } rows[] = {
      {"ours itself", kGlobal, kGlobal},         {"unique-local by label", kUlaDst, kUla},
      {"global by label", kGlobalDst, kGlobal},  {"link-local keeps link-local", kLinkDst, kOurLL},
      {"site multicast: a larger scope, then the label", kSiteMcast, kGlobal},
  };
  with_stack([&] {
    start();
    locked([&] {
      ASSERT_EQ(ip6_addr_set(ecm, 2, kGlobal, 64), 0);
      for (const row &r : rows) {
        const uint8_t *s = ip6_src_select(r.dst, ecm);
        ASSERT_NE(s, nullptr) << r.name;
        EXPECT_EQ(addr(s), addr(r.want)) << r.name;
      }
    });
    expect_buffers_back();
  });
}

TEST_F(Nd6, AnEchoToAllNodesIsAnsweredFromTheLinkLocalAddress) {
  with_stack([&] {
    start();
    locked([&] { ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr); });
    bytes echo{128, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i'};
    ecm_feed(frame_to(mcast_mac(addr(kAllNodes)).data(), ip6_icmp(echo, kHost, kAllNodes, 64)));
    auto r = sent_icmp(129);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(bytes(r[0].begin() + 22, r[0].begin() + 38), addr(kOurLL));
    expect_icmp_sum(r[0]);
    expect_buffers_back();
  });
}

TEST_F(Nd6, InRouterModeAnAdvertisementCarriesTheThreeNewestPrefixes) {
  with_stack([&] {
    start();
    uint8_t prefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0x10};
    locked([&] {
      ip6_ra_settings *r = ip6_ra_settings_of(ecm);
      ASSERT_NE(r, nullptr);
      for (uint8_t i = 1; i <= 4; i++) {
        prefix[7] = uint8_t(0x10 + i);
        ASSERT_EQ(ip6_ra_prefix_add(prefix, 64, ecm, 1280, (600u + i) * 19200u, 300u * 19200u, 0), 0);
      }
      // The frame is read before the tick may send its own.
      ASSERT_EQ(nd6_ra_send(ecm, r), 0);
    });
    auto ra = sent_icmp(134);
    ASSERT_GE(ra.size(), 1u);
    const bytes &f = ra[0];
    ASSERT_EQ(f.size(), 14u + 72u + 3 * 32u);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 6), mcast_mac(addr(kAllNodes)));
    EXPECT_EQ(bytes(f.begin() + 22, f.begin() + 38), addr(kOurLL));
    EXPECT_EQ(bytes(f.begin() + 38, f.begin() + 54), addr(kAllNodes));
    EXPECT_EQ(f[21], 255);
    expect_icmp_sum(f);
    const uint8_t *m = &f[54];
    EXPECT_EQ(m[4], 64) << "current hop limit";
    EXPECT_EQ(m[6] << 8 | m[7], 64800) << "router lifetime";
    EXPECT_EQ(uint32_t(m[8] << 24 | m[9] << 16 | m[10] << 8 | m[11]), 30000u);
    EXPECT_EQ(uint32_t(m[12] << 24 | m[13] << 16 | m[14] << 8 | m[15]), 1000u);
    EXPECT_EQ(bytes(m + 16, m + 24), ll_opt(1, kModuleMac));
    EXPECT_EQ(bytes(m + 24, m + 32), (bytes{5, 1, 0, 0, 0, 0, 0x05, 0x00}));
    for (int k = 0; k < 3; k++) {
      const uint8_t *o = m + 32 + 32 * k;
      SCOPED_TRACE(k);
      EXPECT_EQ(o[0], 3);
      EXPECT_EQ(o[2], 64);
      EXPECT_EQ(o[3], 0xC0);
      EXPECT_EQ(o[23], 0x10 + 4 - k) << "newest first";
      const uint32_t valid = uint32_t(o[4] << 24 | o[5] << 16 | o[6] << 8 | o[7]);
      EXPECT_GE(valid, 600u + 4 - k - 1);
      EXPECT_LE(valid, 600u + 4 - k);
    }
    locked([&] {
      prefix[7] = 0x14;
      EXPECT_EQ(ip6_ra_prefix_del(prefix, 64, ecm), 0);
      EXPECT_EQ(ip6_ra_prefix_del(prefix, 64, ecm), 1) << "gone";
    });
    expect_buffers_back();
  });
}

TEST_F(Nd6, ASolicitationIsAnsweredAtMostHalfASecondAheadAndNotWithinThreeSeconds) {
  with_stack([&] {
    start();
    const uint8_t prefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0x20};
    locked([&] { ASSERT_EQ(ip6_ra_prefix_add(prefix, 64, ecm, 1280, IP6_LIFE_INFINITE, IP6_LIFE_INFINITE, 0), 0); });
    // The first of the initial advertisements goes out at once.
    for (int i = 0; i < 600 && sent_icmp(134).empty(); i++) net_sleep_ms(10);
    ASSERT_EQ(sent_icmp(134).size(), 1u);
    const uint32_t first = net_cticks();
    ecm_feed(frame(ip6_icmp(bytes{133, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 4}, kHostLL, kOurLL)));
    locked([&] {
      ip6_ra_settings *r = ip6_ra_settings_of(ecm);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->flags & IP6_RA_PENDING);
      EXPECT_LE(int32_t(r->next_time - net_cticks()), 9600);
      nd6_entry *e = nd6_entry_lookup(kHostLL, ecm);
      ASSERT_NE(e, nullptr) << "the soliciting host is learnt";
      EXPECT_EQ(e->state, ND6_STALE);
    });
    for (int i = 0; i < 1000 && sent_icmp(134).size() < 2; i++) net_sleep_ms(10);
    ASSERT_EQ(sent_icmp(134).size(), 2u);
    const int32_t gap = int32_t(net_cticks() - first);
    EXPECT_GE(gap, 3 * 19200) << "three seconds after the last";
    EXPECT_LE(gap, 3 * 19200 + 19200) << "the answer not left for the next period";
    locked([&] { EXPECT_FALSE(ip6_ra_settings_of(ecm)->flags & IP6_RA_PENDING); });
    expect_buffers_back();
  });
}

// A Redirect: target, destination, options.
bytes redirect_msg(const uint8_t *target, const uint8_t *dst, const bytes &opts) {
  bytes m{137, 0, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), target, target + 16);
  m.insert(m.end(), dst, dst + 16);
  m.insert(m.end(), opts.begin(), opts.end());
  return m;
}

TEST_F(Nd6, ARedirectFromTheCurrentRouterMovesTheDestinationAndOnlyThen) {
  const uint8_t kOffLink[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const uint8_t kBetter[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
  const uint8_t kStranger[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
  const uint8_t kBetterMac[6] = {0x02, 0, 0, 0, 0, 0x77};
  const uint8_t kDirectMac[6] = {0x02, 0, 0, 0, 0, 0x09};
  // The last UDP frame's destination MAC.
  auto last_udp_mac = [] {
    bytes mac;
    for (auto &f : sent_of_type(0x86DD))
      if (f[20] == 17) mac.assign(f.begin(), f.begin() + 6);
    return mac;
  };
  with_stack([&] {
    start();
    ecm_feed(frame(ip6_icmp(ra_msg(1800, ll_opt(1, kHostMac)), kHostLL, kOurLL)));
    locked([&] { EXPECT_EQ(send_udp(kOffLink, 1), 0); });
    EXPECT_EQ(last_udp_mac(), bytes(kHostMac, kHostMac + 6)) << "through the default router";
    // Only the router in use may redirect.
    ecm_feed(frame(ip6_icmp(redirect_msg(kBetter, kOffLink, ll_opt(2, kBetterMac)), kStranger, kOurLL)));
    locked([&] { EXPECT_EQ(send_udp(kOffLink, 2), 0); });
    EXPECT_EQ(last_udp_mac(), bytes(kHostMac, kHostMac + 6)) << "a stranger's redirect ignored";
    ecm_feed(frame(ip6_icmp(redirect_msg(kBetter, kOffLink, ll_opt(2, kBetterMac)), kHostLL, kOurLL)));
    locked([&] {
      EXPECT_EQ(send_udp(kOffLink, 3), 0);
      nd6_entry *t = nd6_entry_lookup(kBetter, ecm);
      ASSERT_NE(t, nullptr);
      EXPECT_TRUE(t->flags & ND6_F_ROUTER);
    });
    EXPECT_EQ(last_udp_mac(), bytes(kBetterMac, kBetterMac + 6)) << "through the better router";
    // The better router says the destination is on the link itself.
    ecm_feed(frame_to(kModuleMac, ip6_icmp(redirect_msg(kOffLink, kOffLink, ll_opt(2, kDirectMac)), kBetter, kOurLL),
                      kBetterMac));
    locked([&] {
      EXPECT_EQ(send_udp(kOffLink, 4), 0);
      nd6_entry *d = nd6_entry_lookup(kOffLink, ecm);
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(d->flags & ND6_F_ONLINK);
      EXPECT_EQ(d->router, nullptr);
    });
    EXPECT_EQ(last_udp_mac(), bytes(kDirectMac, kDirectMac + 6)) << "straight to the destination";
    expect_buffers_back();
  });
}

// Router mode with forwarding on: a packet for another node of the link
// goes on to it, and its sender hears of the better first hop (the
// packet is not held back for that); a hop limit that runs out and a
// destination without a route are answered; in host mode nothing goes on.
TEST_F(Nd6, ForwardingSendsOnRedirectsAndAnswersWhatItCannotForward) {
  const uint8_t kNowhere[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const bytes echo = {128, 0, 0, 0, 0, 7, 0, 1, 'f', 'w', 'd', '!'};
  auto to_other = [&](const std::vector<bytes> &frames) {
    size_t n = 0;
    for (auto &f : frames)
      if (f.size() >= 55 && memcmp(&f[0], kOtherMac, 6) == 0 && f[54] == 128) n++;
    return n;
  };
  with_stack([&] {
    start();
    locked([&] {
      ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
      ASSERT_NE(nd6_entry_set(ecm, kOther, kOtherMac, ND6_REACHABLE), nullptr);
      ip6_forwarding_mode = 2;
    });
    ecm_feed(frame(ip6_icmp(echo, kHost, kOther, 64)));
    EXPECT_EQ(to_other(sent_icmp(0)), 0u) << "a host does not forward";
    EXPECT_TRUE(sent_icmp(137).empty());
    locked([] { ip6_forwarding_mode = 1; });
    const uint32_t before = ip6_stats.out_forwarded;
    ecm_feed(frame(ip6_icmp(echo, kHost, kOther, 64)));
    std::vector<bytes> fwd;
    for (auto &f : sent_icmp(128))
      if (memcmp(&f[0], kOtherMac, 6) == 0) fwd.push_back(f);
    ASSERT_EQ(fwd.size(), 1u) << "forwarded to the neighbour";
    EXPECT_EQ(fwd[0][21], 63) << "one hop less";
    EXPECT_EQ(bytes(fwd[0].begin() + 58, fwd[0].end()), bytes(echo.begin() + 4, echo.end())) << "the message as sent";
    expect_icmp_sum(fwd[0]);
    EXPECT_EQ(ip6_stats.out_forwarded, before + 1);
    const std::vector<bytes> redirects = sent_icmp(137);
    ASSERT_EQ(redirects.size(), 1u);
    const bytes &r = redirects[0];
    EXPECT_EQ(memcmp(&r[0], kHostMac, 6), 0);
    EXPECT_EQ(addr(&r[22]), addr(kOurLL)) << "from our link-local address";
    EXPECT_EQ(addr(&r[38]), addr(kHost)) << "to the sender";
    EXPECT_EQ(r[21], 255);
    EXPECT_EQ(addr(&r[62]), addr(kOther)) << "target: the destination is on the link";
    EXPECT_EQ(addr(&r[78]), addr(kOther));
    ASSERT_GE(r.size(), 94u + 8 + 8);
    EXPECT_EQ(bytes(r.begin() + 94, r.begin() + 102), ll_opt(2, kOtherMac));
    EXPECT_EQ(r[102], 4) << "the redirected header";
    EXPECT_EQ(r[103] * 8u, r.size() - 102);
    EXPECT_EQ(addr(&r[110 + 24]), addr(kOther)) << "the packet itself quoted";
    expect_icmp_sum(r);
    // A hop limit of 1 runs out here; a destination without a route (no
    // default router is known) is unreachable.
    ecm_feed(frame(ip6_icmp(echo, kHost, kOther, 1)));
    ecm_feed(frame(ip6_icmp(echo, kHost, kNowhere, 64)));
    EXPECT_EQ(to_other(sent_icmp(0)), 1u) << "neither goes on";
    ASSERT_EQ(sent_icmp(3).size(), 1u);
    EXPECT_EQ(sent_icmp(3)[0][55], 0) << "hop limit exceeded in transit";
    ASSERT_EQ(sent_icmp(1).size(), 1u);
    EXPECT_EQ(sent_icmp(1)[0][55], 0) << "no route";
    EXPECT_EQ(addr(&sent_icmp(1)[0][38]), addr(kHost));
    locked([] { ip6_forwarding_mode = 2; });
    expect_buffers_back();
  });
}

// A packet forwarded through a static route waits for the route's gateway,
// not for its own destination, and leaves through the gateway once it
// answers: the held packet keeps the next hop it was held for.
TEST_F(Nd6, APacketHeldForARoutesGatewayLeavesThroughItOnceItAnswers) {
  const uint8_t kFar[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t kGateway[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 9};
  const bytes echo = {128, 0, 0, 0, 0, 7, 0, 1, 'f', 'a', 'r'};
  with_stack([&] {
    start();
    locked([&] {
      ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
      ASSERT_NE(ip6_route_add(kFar, 48, kGateway, ecm), nullptr);
      ip6_forwarding_mode = 1;
    });
    ecm_feed(frame(ip6_icmp(echo, kHost, kFar, 64)));
    locked([&] {
      nd6_entry *gw = nd6_entry_lookup(kGateway, ecm);
      ASSERT_NE(gw, nullptr);
      EXPECT_EQ(gw->pending, 1) << "held for the gateway";
    });
    ecm_feed(frame(ip6_icmp(nd_msg(136, 0x60, kGateway, ll_opt(2, kOtherMac)), kGateway, kOurLL)));
    std::vector<bytes> out;
    for (auto &f : sent_icmp(128)) out.push_back(f);
    ASSERT_EQ(out.size(), 1u) << "sent on once the gateway is known";
    EXPECT_EQ(bytes(out[0].begin(), out[0].begin() + 6), bytes(kOtherMac, kOtherMac + 6)) << "to the gateway";
    EXPECT_EQ(addr(&out[0][38]), addr(kFar));
    locked([&] {
      EXPECT_EQ(nd6_entry_lookup(kFar, ecm), nullptr) << "the far host is no neighbour";
      ip6_route_del(kFar, 48, ecm);
      ip6_forwarding_mode = 2;
    });
    expect_buffers_back();
  });
}

TEST_F(Nd6, APrefixThatEndsTakesItsAutoconfiguredAddressAndItsDetectionWithIt) {
  const uint8_t kPrefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 5};
  with_stack([&] {
    start(false);
    ecm_feed(frame(ip6_icmp(ra_msg(0, pi_opt(kPrefix, 64, 0xC0, 600, 300)), kHostLL, kOurLL)));
    locked([&] {
      ASSERT_NE(ip6_iface_addr(ecm, 1), nullptr);
      EXPECT_EQ(nd6_ifinfo_of(ecm)->tentative, 1) << "still being checked";
      nd6_prefix *pe = nd6_prefix_lookup(kPrefix, 64, ecm);
      ASSERT_NE(pe, nullptr);
      pe->valid_end = net_cticks();
      nd6_timer();
      EXPECT_EQ(nd6_prefix_lookup(kPrefix, 64, ecm), nullptr);
      EXPECT_EQ(ip6_iface_addr(ecm, 1), nullptr);
      EXPECT_EQ(nd6_ifinfo_of(ecm)->tentative, 0) << "nothing left to check";
    });
    expect_buffers_back();
  });
}

// An address made from an advertised prefix lasts no longer than the
// prefix entry that ends it, however the advertisement is formed.
TEST_F(Nd6, AnAutoconfiguredAddressNeverOutlivesItsPrefix) {
  const uint8_t kPrefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 6};
  struct row {
    const char *name;
    uint8_t flags;
    bool list_full;
  } rows[] = {
      {"a reserved flag bit set", 0xC1, false},
      {"the prefix list already full", 0xC0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    with_stack([&] {
      start(false);
      if (r.list_full) {
        bytes fill;
        for (uint8_t i = 0; i < ND6_PREFIXES; i++) {
          const uint8_t other[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0x10, i};
          const bytes pi = pi_opt(other, 64, 0x80, 600, 300);
          fill.insert(fill.end(), pi.begin(), pi.end());
        }
        ecm_feed(frame(ip6_icmp(ra_msg(0, fill), kHostLL, kOurLL)));
      }
      ecm_feed(frame(ip6_icmp(ra_msg(0, pi_opt(kPrefix, 64, r.flags, 600, 300)), kHostLL, kOurLL)));
      locked([&] {
        if (nd6_prefix *pe = nd6_prefix_lookup(kPrefix, 64, ecm)) {
          EXPECT_NE(ip6_iface_addr(ecm, 1), nullptr) << "taken while the prefix lasts";
          pe->valid_end = net_cticks();
        }
        nd6_timer();
        EXPECT_EQ(nd6_prefix_lookup(kPrefix, 64, ecm), nullptr);
        EXPECT_EQ(ip6_iface_addr(ecm, 1), nullptr) << "no address left without its prefix";
      });
      expect_buffers_back();
    });
  }
}

// Neighbour discovery trusts a hop limit of 255 to tell a message from the
// link: one unwrapped from an IPv6-in-IPv6 packet crossed routers however
// its inner header reads, and changes nothing.
TEST_F(Nd6, ADiscoveryMessageInsideATunnelChangesNothing) {
  const uint8_t kFar[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66};
  const uint8_t kFarLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66};
  auto tunnelled = [&](const bytes &inner) {
    bytes p{0x60, 0, 0, 0, uint8_t(inner.size() >> 8), uint8_t(inner.size()), 41, 64};
    p.insert(p.end(), kFar, kFar + 16);
    p.insert(p.end(), kOurs, kOurs + 16);
    p.insert(p.end(), inner.begin(), inner.end());
    return p;
  };
  struct row {
    const char *name;
    bytes inner;
  } rows[] = {
      {"a router advertisement", ip6_icmp(ra_msg(1800, ll_opt(1, kOtherMac)), kFarLL, kOurLL)},
      {"an overriding neighbour advertisement", ip6_icmp(nd_msg(136, 0x20, kHost, ll_opt(2, kOtherMac)), kHost, kOurs)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    with_stack([&] {
      start();
      locked([&] { ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr); });
      ecm_feed(frame(tunnelled(r.inner)));
      locked([&] {
        EXPECT_EQ(nd6_default_router(ecm, nd6_settings.router_policy), nullptr);
        EXPECT_EQ(nd6_entry_lookup(kFarLL, ecm), nullptr);
        nd6_entry *host = nd6_entry_lookup(kHost, ecm);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(0, memcmp(host->lladdr, kHostMac, 6)) << "the neighbour's own address kept";
      });
      expect_buffers_back();
    });
  }
}

// A long finite lifetime (beyond what the clock's signed difference spans,
// about 31 hours) still lies ahead: the prefix and its address stay.
TEST_F(Nd6, ALongFiniteLifetimeIsStillAheadAfterTheTimersRun) {
  const uint8_t kPrefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 7};
  for (uint32_t valid : {111849u, 172800u, 223695u}) {
    SCOPED_TRACE(valid);
    with_stack([&] {
      start(false);
      ecm_feed(frame(ip6_icmp(ra_msg(0, pi_opt(kPrefix, 64, 0xC0, valid, valid)), kHostLL, kOurLL)));
      locked([&] {
        nd6_timer();
        nd6_prefix *pe = nd6_prefix_lookup(kPrefix, 64, ecm);
        ASSERT_NE(pe, nullptr) << "the prefix has not ended";
        EXPECT_NE(pe->valid_end, IP6_LIFE_INFINITE) << "nor does it last for ever";
        EXPECT_NE(ip6_iface_addr(ecm, 1), nullptr) << "its address stays";
      });
      expect_buffers_back();
    });
  }
}

// The network services' prefix carries its own flags byte (0xE1); it is a
// prefix like an advertised one, and its destinations are routed by it.
TEST_F(Nd6, APrefixTheNetworkServicesAddRoutesItsDestinations) {
  const uint8_t kPrefix[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 8};
  const uint8_t kInside[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x42};
  with_stack([&] {
    start(false);
    ASSERT_EQ(net_ipv6_prefix_add("ecm5", kPrefix, 64, 100, 300), 0);
    locked([&] { EXPECT_EQ(ip6_route_lookup(nullptr, kInside), ecm); });
    expect_buffers_back();
  });
}

}  // namespace
