// The stack's start-up and OS port: a failed start, the interfaces it
// builds, the locks, the interval timers and the pool profiles.
#include <gtest/gtest.h>
#include <string.h>

#include "dsm.h"
#include "ipv4.h"
#include "ipv6.h"
#include "memheap.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_pkt.h"
#include "net_test_env.h"
#include "zubo_registry.h"

extern dsm_pool_type g_dsm_pools[2];
extern dsm_watermark_type g_dsm_wm[2];

namespace {

using namespace net_test;

int g_init_calls;

TEST(NetStackInit, AFailedStepIsReportedAndTheStackIsNotMarkedReady) {
  struct {
    const char *what;
    net_component component;
  } cases[] = {
      {"pre_init", {[] { return -7; }, nullptr, nullptr, nullptr, nullptr, nullptr, "bad", "1"}},
      {"init", {nullptr, [] { return -5; }, nullptr, nullptr, nullptr, nullptr, "bad", "1"}},
      {"start", {nullptr, nullptr, [](int) { return -9; }, nullptr, nullptr, nullptr, "bad", "1"}},
  };
  for (const auto &c : cases) {
    kt::run([&] {
      fresh_boot();
      const net_component *table[] = {&c.component};
      net_stack_set_tables(table, 1, nullptr, 0);
      int rc = net_stack_init();
      EXPECT_LT(rc, 0) << c.what;
      EXPECT_EQ(net_state.stack_ready, 0) << c.what;
      net_stack_set_tables(nullptr, 0, nullptr, 0);
      net_stack_reset();
    });
  }
}

TEST(NetStackInit, AComponentThatAsksAgainIsCalledUntilItIsDone) {
  kt::run([] {
    fresh_boot();
    g_init_calls = 0;
    const net_component again = {nullptr, [] { return ++g_init_calls < 4 ? 3 : 0; }, nullptr, nullptr, nullptr,
                                 nullptr, "again", "1"};
    const net_component *table[] = {&again};
    net_stack_set_tables(table, 1, nullptr, 0);
    EXPECT_EQ(net_stack_init(), 0);
    EXPECT_EQ(g_init_calls, 4);
    EXPECT_EQ(net_state.stack_ready, 1);
    net_stack_set_tables(nullptr, 0, nullptr, 0);
    net_stack_reset();
  });
}

// The module table in start-up order, and the ipv6 module's hooks reaching
// neighbour discovery: its init left every IPv6 interface started, and its
// stop starts the first one afresh.
TEST(NetStackInit, TheIpv6ModuleStartsIpv6AndItsStopStartsTheFirstInterfaceAfresh) {
  with_stack([] {
    const struct {
      const char *name, *version;
    } want[] = {{"netmain", "4.1BETA"}, {"ipv6", "4.1BETA"}, {"NAT", "4.1"}, {"DHCP server", "4.01"}};
    ASSERT_EQ(net_component_count, 4u);
    for (uint32_t i = 0; i < 4; i++) {
      EXPECT_STREQ(net_component_table[i]->name, want[i].name);
      EXPECT_STREQ(net_component_table[i]->version, want[i].version);
    }
    const net_component *v6 = net_component_table[1];
    ASSERT_NE(v6->init, nullptr);
    ASSERT_NE(v6->stop, nullptr);
    net_iface *lo = net_ifaces[4], *ecm = net_ifaces[5];
    ASSERT_EQ(ip6_first_v6_iface(), lo);
    const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t kGlobal[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    {
      net_lock_guard hold(NET_LOCK_CORE);
      const ip6_if_addr *loop = ip6_iface_addr(lo, 1);
      ASSERT_NE(loop, nullptr) << "the loopback's ::1 from its IPv6 start";
      EXPECT_EQ(memcmp(loop->addr, kOne, 16), 0);
      EXPECT_NE(ip6_iface_addr(ecm, 0), nullptr) << "ecm5's link-local address from its MAC";
      // What the stop undoes on the first IPv6 interface.
      ASSERT_EQ(ip6_addr_set(lo, 2, kGlobal, 64), 0);
      ASSERT_NE(nd6_prefix_lookup(kGlobal, 64, lo), nullptr);
      nd6_settings.reachable = nd6_settings.base_reachable = 1;
      nd6_settings.idle_life = 2;
      nd6_settings.frag_header = 4;
      ip6_default_hop_limit = 7;
      lo->ip6_state = NET_IF_DOWN;
    }
    EXPECT_EQ(v6->stop(), 0);
    net_lock_guard hold(NET_LOCK_CORE);
    EXPECT_EQ(ip6_iface_addr(lo, 2), nullptr) << "its addresses flushed";
    EXPECT_EQ(nd6_prefix_lookup(kGlobal, 64, lo), nullptr) << "and its prefixes";
    const ip6_if_addr *loop = ip6_iface_addr(lo, 1);
    ASSERT_NE(loop, nullptr) << "started again";
    EXPECT_EQ(memcmp(loop->addr, kOne, 16), 0);
    EXPECT_EQ(lo->ip6_state, NET_IF_UP);
    EXPECT_EQ(nd6_settings.reachable, 576000u);
    EXPECT_EQ(nd6_settings.base_reachable, 576000u);
    EXPECT_EQ(nd6_settings.idle_life, 1536000u);
    EXPECT_EQ(nd6_settings.frag_header, 0);
    EXPECT_EQ(nd6_settings.solicit_mode, ND6_SOLICIT_BOTH);
    EXPECT_EQ(ip6_default_hop_limit, 255);
    EXPECT_NE(ip6_iface_addr(ecm, 0), nullptr) << "the other interfaces keep theirs";
  });
}

TEST(NetStackInit, TheConfiguredInterfacesKeepTheirSlotsNamesAndAddresses) {
  with_stack([] {
    net_iface *lo = net_ifaces[4], *ecm = net_ifaces[5];
    ASSERT_NE(lo, nullptr);
    ASSERT_NE(ecm, nullptr);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(net_ifaces[i], nullptr) << "the data links wait for their driver";
    EXPECT_STREQ(lo->name, "lo");
    EXPECT_STREQ(ecm->name, "ecm5");
    EXPECT_EQ(lo->addr, ip("127.0.0.1"));
    EXPECT_EQ(lo->mask, ip("255.0.0.0"));
    EXPECT_EQ(ecm->addr, ip("192.168.225.1"));
    EXPECT_EQ(ecm->bcast, ip("192.168.225.255"));
    EXPECT_EQ(ecm->mib.ifAdminStatus, NET_IF_DOWN) << "down until the host side brings it up";
    EXPECT_EQ(lo->mib.ifOperStatus, NET_IF_UP);
    EXPECT_EQ(net_max_link_hdr, 12u);
    EXPECT_EQ(net_max_mtu, 1500u);
    EXPECT_EQ(ifNumber, 2u);
    EXPECT_EQ(net_state.stack_ready, 1);
    EXPECT_EQ(ip_stats.ipForwarding, 1u);
    EXPECT_EQ(net_pkt_free_count(), 16 + 30 + 32) << "the profile-1 pools";
    EXPECT_NE(zubo_register_handler_range(0x1031C, 2, zubo_callback_handler), 0)
        << "the memory registry's range is taken";
    EXPECT_EQ(net_component_tasks(), 3u);
    EXPECT_EQ(net_component_stack_bytes(), 16384u);
  });
}

int g_prepared;

int eth_init(int) { return 0; }

// Rows of a test table: slot 0 an Ethernet-type interface without a name,
// slot 1 a named one, slot 2 another type without a name, slot 3 a
// prepare that fails, slot 4 one that is never reached.
int prep_eth(int slot) {
  g_prepared++;
  net_ifaces[slot]->mib.ifType = NET_IF_ETHER;
  net_ifaces[slot]->init = eth_init;
  return 1;
}
int prep_named(int slot) {
  g_prepared++;
  strcpy(net_ifaces[slot]->name, "mine");
  net_ifaces[slot]->mib.ifType = NET_IF_ETHER;
  net_ifaces[slot]->init = eth_init;
  return 1;
}
int prep_other(int slot) {
  g_prepared++;
  net_ifaces[slot]->mib.ifType = NET_IF_PPP;
  net_ifaces[slot]->init = eth_init;
  net_ifaces[slot]->mtu = 1400;
  return 1;
}
int prep_fails(int) {
  g_prepared++;
  return -1;
}

TEST(NetStackInit, InterfacesAreNamedByTypeAndAFailedPrepareEndsTheRows) {
  kt::run([] {
    fresh_boot();
    g_prepared = 0;
    const net_iface_config rows[] = {
        {prep_eth, 0x0A000001u, 0xFF000000u, 0, 0},  {prep_named, 0x0B000001u, 0, 0, 0},
        {prep_other, 0x0C000001u, 0, 0, 0x10},       {prep_fails, 0, 0, 0, 0},
        {prep_eth, 0x0D000001u, 0, 0, 0},
    };
    net_stack_set_tables(nullptr, 0, rows, 5);
    EXPECT_EQ(net_stack_init(), 0);
    EXPECT_EQ(g_prepared, 4) << "the row after the failed one is not prepared";
    EXPECT_STREQ(net_ifaces[0]->name, "et1");
    EXPECT_STREQ(net_ifaces[1]->name, "mine");
    EXPECT_STREQ(net_ifaces[2]->name, "if3");
    EXPECT_EQ(net_ifaces[0]->mtu, 1514u) << "an Ethernet type without an MTU";
    EXPECT_TRUE(net_ifaces[0]->flags & NET_IF_F_ETHER_UP);
    EXPECT_EQ(net_ifaces[0]->mib.ifAdminStatus, NET_IF_UP);
    EXPECT_TRUE(net_ifaces[2]->flags & 0x10u) << "the row's flags";
    EXPECT_EQ(net_ifaces[1]->mask, ip("255.0.0.0")) << "a row without a mask gets its class's";
    EXPECT_EQ(net_ifaces[0]->bcast, ip("10.255.255.255"));
    EXPECT_EQ(net_max_mtu, 1514u);
    EXPECT_EQ(net_max_link_hdr, 14u) << "no interface reports a header";
    net_stack_set_tables(nullptr, 0, nullptr, 0);
    net_stack_reset();
  });
}

// The image's rows: slots 0 to 3 are the data links registered from above,
// their channel opened once; with no links registered the slots stay empty
// and no channel is opened, as in a stack started alone.
uint32_t g_link_slots;
int g_channel_opens;
int prep_link(int slot) {
  g_link_slots |= 1u << slot;
  return prep_other(slot);
}
int open_channel() {
  g_channel_opens++;
  return 0;
}

TEST(NetStackInit, TheImagesRowsTakeTheRegisteredDataLinksAndStayEmptyWithout) {
  const net_data_links links = {.iface_prepare = prep_link, .channel_open = open_channel, .loopback_tx = nullptr};
  for (const net_data_links *registered : {&links, static_cast<const net_data_links *>(nullptr)}) {
    kt::run([&] {
      fresh_boot();
      g_link_slots = 0;
      g_channel_opens = 0;
      net_stack_data_links_set(registered);
      net_stack_use_data_links();
      EXPECT_EQ(net_stack_init(), 0);
      EXPECT_EQ(g_link_slots, registered ? 0xFu : 0u);
      EXPECT_EQ(g_channel_opens, registered ? 1 : 0);
      EXPECT_EQ(net_ifaces[0] != nullptr, registered != nullptr);
      EXPECT_STREQ(net_ifaces[4]->name, "lo") << "the loopback keeps its slot";
      net_stack_set_tables(nullptr, 0, nullptr, 0);
      net_stack_reset();
    });
  }
}

// The stack's DSM pools and watermarks are made afresh in every boot of one
// process: kept from the boot before, their items, queue and locks would lie
// in blocks the new heap hands to others (here the later boot's heap is laid
// out differently, as it is when timing differs).
TEST(NetStackReset, TheNextBootMakesTheStacksDsmPoolsAndQueuesAfresh) {
  for (int boot = 0; boot < 2; boot++) {
    kt::run([&] {
      fresh_boot();
      void *shift = boot == 1 ? sys_malloc(96 * 1024) : nullptr;
      ASSERT_EQ(net_stack_init(), 0);
      for (int i = 0; i < 2; i++) {
        const auto *mem = static_cast<const uint8_t *>(net_state.pool_mem[i]);
        const auto *items = reinterpret_cast<const uint8_t *>(g_dsm_pools[i].items);
        EXPECT_TRUE(items >= mem && items < mem + 50000) << "boot " << boot << ", pool " << i;
        dsm_item_type *item = dsm_new_buffer(&g_dsm_pools[i], __FILE_NAME__, __LINE__);
        ASSERT_NE(item, nullptr);
        // Left queued at the reset: it goes back to its pool with the queue.
        dsm_enqueue(&g_dsm_wm[i], &item, __FILE_NAME__, __LINE__);
      }
      net_stack_reset();
      for (int i = 0; i < 2; i++) EXPECT_EQ(g_dsm_pools[i].cookie, 0u) << "the pool went with the boot";
      sys_free(shift);
    });
  }
}

TEST(NetLock, ATakenLockIsRefusedAtOnceAndFreeAgainAfterItsLastRelease) {
  with_stack([] {
    EXPECT_EQ(net_lock(14, -1), -1);
    EXPECT_EQ(net_unlock(14), 14);
    ASSERT_EQ(net_lock(NET_LOCK_POOLS, -1), 0);
    ASSERT_EQ(net_lock(NET_LOCK_POOLS, 0), 0) << "the owner takes it again";
    int other_rc = 99;
    auto try_from_other = [&] {
      kt::thread other;
      other.create("other", 10, [&] {
        other_rc = net_lock(NET_LOCK_POOLS, 0);
        if (other_rc == 0) net_unlock(NET_LOCK_POOLS);
      });
    };
    try_from_other();
    EXPECT_EQ(other_rc, -2);
    net_unlock(NET_LOCK_POOLS);
    try_from_other();
    EXPECT_EQ(other_rc, -2) << "taken twice, given back once";
    net_unlock(NET_LOCK_POOLS);
    try_from_other();
    EXPECT_EQ(other_rc, 0);
  });
}

int g_fired[2];

TEST(NetTimer, TimersRunInDueOrderOnTheTimerTickTask) {
  with_stack([] {
    g_fired[0] = g_fired[1] = 0;
    net_timer *slow = net_timer_add([](void *) { g_fired[1]++; }, 500, nullptr);
    net_timer *fast = net_timer_add([](void *) { g_fired[0]++; }, 100, nullptr);
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(fast, nullptr);
    net_sleep_ms(1050);
    EXPECT_GE(g_fired[0], 9);
    EXPECT_LE(g_fired[0], 11);
    EXPECT_EQ(g_fired[1], 2);
    EXPECT_EQ(net_timer_remove(fast), 0);
    EXPECT_EQ(net_timer_remove(fast), NET_ERR_PARAM) << "not in the list any more";
    EXPECT_EQ(net_timer_remove(slow), 0);
    EXPECT_FALSE(net_timer_any());
    for (int i = 0; i < 10; i++) EXPECT_NE(net_timer_add([](void *) {}, 1000, nullptr), nullptr);
    EXPECT_EQ(net_timer_add([](void *) {}, 1000, nullptr), nullptr) << "ten records";
  });
}

TEST(NetPoolProfile, ChangingTheProfileRebuildsThePoolsAndBadListsChangeNothing) {
  with_stack([] {
    const net_pool_pair *list = nullptr;
    uint32_t pairs = 0;
    uint8_t profile = 0;
    net_pool_profile_get(&list, &pairs, &profile);
    EXPECT_EQ(profile, 2);
    EXPECT_EQ(net_pool_profile_set(0), -1);
    EXPECT_EQ(net_pool_profile_set(4), -1);
    EXPECT_EQ(net_pool_profile_set(3), 0);
    EXPECT_EQ(net_pkt_free_count(), 4 + 8);
    EXPECT_EQ(net_pkt_total.pools, 2u);
    const net_pool_pair bad[] = {{4, 130}};
    EXPECT_EQ(net_pool_profile_set_user(bad, 1), -1);
    EXPECT_EQ(net_pkt_free_count(), 4 + 8) << "nothing changed";
    const net_pool_pair user[] = {{10, 256}, {5, 1600}};
    EXPECT_EQ(net_pool_profile_set_user(user, 2), 0);
    net_pool_profile_get(&list, &pairs, &profile);
    EXPECT_EQ(profile, 4);
    EXPECT_EQ(pairs, 2u);
    EXPECT_EQ(net_pkt_free_count(), 15);
    EXPECT_EQ(net_pool_profile_set(1), 0);
    EXPECT_EQ(net_pkt_free_count(), 78);
  });
}

}  // namespace
