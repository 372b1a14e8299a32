// The network services API on the stack's own interfaces, and its
// kernel-call family's refusal of what is not the calling application's.
#include <gtest/gtest.h>
#include <string.h>

#include "ipv4.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_services.h"
#include "net_test_env.h"
#include "net_util.h"

namespace {

using net_test::ip;
using net_test::with_stack;

// Drives the address, route and interface-lookup calls directly on a stack that with_stack
// supplies, then sends each number of the kernel-call family through its handler. Each case runs
// inside the lambda it hands to with_stack. The first two cases begin with set_ecm, so ecm5 has a
// known address, mask and gateway before they change or list anything. A failed ASSERT in that
// helper ends only the helper, and the case goes on.
void set_ecm(const char *addr, const char *gw) {
  net_iface_addr_config c{};
  c.family = 2;
  uint32_t a = ip(addr), g = ip(gw);
  memcpy(c.addr, &a, 4);
  memcpy(c.gateway, &g, 4);
  c.mask = ip("255.255.255.0");
  ASSERT_EQ(net_iface_set_addr("ecm5", &c, 1500), 0);
}

TEST(NetServices, Ipv4ConfigGetsAndSetsOnlyWhatTheInterfaceHas) {
  with_stack([] {
    set_ecm("192.168.225.1", "192.168.225.254");
    // The outputs start at 7, so a word the read left alone cannot pass for a result.
    uint32_t a = 7, m = 7, g = 7;
    ASSERT_EQ(net_ipv4_config("ecm5", 0, &a, &m, &g), 0);
    EXPECT_EQ(a, ip("192.168.225.1"));
    EXPECT_EQ(m, ip("255.255.255.0"));
    EXPECT_EQ(g, ip("192.168.225.254"));
    uint32_t na = ip("192.168.225.9"), nm = ip("255.255.0.0"), ng = na;
    EXPECT_EQ(net_ipv4_config("ecm5", 1, &na, &nm, &ng), NET_SVC_E_INVALID_ADDR) << "gateway equal to the address";
    ng = ip("224.0.0.1");
    EXPECT_EQ(net_ipv4_config("ecm5", 1, &na, &nm, &ng), NET_SVC_E_INVALID_ADDR);
    uint32_t bad = 0;
    EXPECT_EQ(net_ipv4_config("ecm5", 1, &bad, &nm, nullptr), NET_SVC_E_INVALID_ADDR);
    // A new address needs its mask: a null mask gives the plain -1, while the bad values above
    // give NET_SVC_E_INVALID_ADDR.
    EXPECT_EQ(net_ipv4_config("ecm5", 1, &na, nullptr, nullptr), -1);
    ng = ip("192.168.225.253");
    ASSERT_EQ(net_ipv4_config("ecm5", 1, &na, &nm, &ng), 0);
    ASSERT_EQ(net_ipv4_config("ecm5", 0, &a, &m, &g), 0);
    EXPECT_EQ(a, na);
    EXPECT_EQ(m, nm);
    EXPECT_EQ(g, ng);
    // An interface without an address keeps none.
    ASSERT_EQ(net_iface_clear_addr("ecm5", 2), 0);
    ASSERT_EQ(net_if_by_name("ecm5")->addr, 0u);
    EXPECT_EQ(net_ipv4_config("ecm5", 1, &na, &nm, nullptr), 0);
    // The set above returned 0 and yet stored nothing, so success alone does not show that the
    // address changed.
    EXPECT_EQ(net_if_by_name("ecm5")->addr, 0u);
    uint32_t keep = 5;
    EXPECT_EQ(net_ipv4_config("ecm5", 0, &keep, nullptr, nullptr), 0);
    EXPECT_EQ(keep, 5u) << "a zero value leaves the caller's word";
    EXPECT_EQ(net_ipv4_config("nope", 0, &a, &m, &g), -1);
    EXPECT_EQ(net_ipv4_config("ecm5", 2, &a, &m, &g), -1);
  });
}

TEST(NetServices, RoutesAddDeleteAndList) {
  with_stack([] {
    set_ecm("192.168.225.1", "192.168.225.254");
    uint32_t dst = ip("10.9.0.0"), mask = ip("255.255.0.0"), gw = ip("192.168.225.254");
    uint8_t listing[NET_SVC_ROUTE_LISTING_SIZE] = {};
    // Even an add needs the listing buffer: the same arguments succeed below once it is passed.
    EXPECT_EQ(net_ipv4_route("ecm5", 0, &dst, &mask, &gw, nullptr), -1);
    EXPECT_EQ(net_ipv4_route("ecm5", 3, &dst, &mask, &gw, listing), -1);
    ASSERT_EQ(net_ipv4_route("ecm5", 0, &dst, &mask, &gw, listing), 0);
    ASSERT_EQ(net_ipv4_route(nullptr, 2, &dst, &mask, &gw, listing), 0);
    uint32_t n = 0;
    memcpy(&n, listing, 4);
    bool found = false;
    for (uint32_t i = 0; i < n; i++) {
      // The count fills the first 4 bytes and the 44-byte records start at byte 8, so record 1 is
      // at byte 52. Fields are copied out with memcpy because a byte array promises no alignment
      // for words.
      const uint8_t *e = listing + 8 + 44 * i;
      uint32_t d, m, h;
      memcpy(&d, e, 4);
      memcpy(&m, e + 4, 4);
      memcpy(&h, e + 8, 4);
      if (d == dst) {
        found = true;
        EXPECT_EQ(m, mask);
        EXPECT_EQ(h, gw);
        EXPECT_STREQ(reinterpret_cast<const char *>(e + 24), "ecm5");
      }
    }
    // Without this flag a listing that lacks the route would pass, as the checks in the loop would
    // not run.
    EXPECT_TRUE(found);
    EXPECT_EQ(net_ipv4_route("ecm5", 1, &dst, &mask, &gw, listing), 0);
    EXPECT_EQ(net_ipv4_route("ecm5", 1, &dst, &mask, &gw, listing), -1) << "nothing left to remove";
    EXPECT_EQ(net_ipv4_route("nope", 0, &dst, &mask, &gw, listing), -1);
  });
}

TEST(NetServices, InterfaceLookupListHardwareAddressAndExistence) {
  with_stack([] {
    uint32_t number = 0;
    EXPECT_EQ(net_iface_lookup("ecm5x", &number), 0) << "the match runs over the interface name's length";
    // Numbers are the slot plus one: ecm5 is in slot 5 and gets 6, lo is in slot 4 and gets 5.
    EXPECT_EQ(number, 6u);
    EXPECT_EQ(net_iface_lookup("lo", &number), 0);
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(net_iface_lookup("eth9", &number), -2);
    EXPECT_EQ(net_iface_lookup(nullptr, &number), -1);
    net_iface_record recs[NET_SVC_IFACES] = {};
    // The result counts interfaces, but records are placed by slot, so the count can be lower than
    // the highest index in use.
    EXPECT_EQ(net_iface_list_all(recs), static_cast<int>(ifNumber)) << "every interface, whichever slot it is in";
    EXPECT_STREQ(recs[5].name, "ecm5");
    EXPECT_EQ(recs[5].type, NET_IF_ETHER);
    EXPECT_STREQ(recs[4].name, "lo");
    EXPECT_EQ(recs[4].up, 1u);
    uint8_t hw[8] = {};
    uint32_t len = 0;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x05};
    ecm_set_mac_addr(mac);
    net_ifaces[5]->flags |= 0x20u;
    EXPECT_EQ(net_iface_hwaddr("ecm5", hw, &len), 0);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(memcmp(hw, mac, 6), 0);
    // An unknown name is -3 here but -2 from net_iface_lookup; callers cannot share one check for
    // both.
    EXPECT_EQ(net_iface_hwaddr("nope", hw, &len), -3);
    EXPECT_EQ(net_iface_hwaddr("ecm5", nullptr, &len), -1);
    EXPECT_EQ(net_iface_exists("lo"), 1);
    // This match is exact, unlike the lookup that took "ecm5x" for ecm5.
    EXPECT_EQ(net_iface_exists("lo0"), 0);
    EXPECT_EQ(net_iface_exists(nullptr), 0);
  });
}

TEST(NetServicesKcall, AKernelCallerOrAnAddressOutsideTheApplicationIsRefused) {
  with_stack([] {
    // The test runs as a kernel thread: no memory is an application's.
    char name[] = "ecm5";
    uint32_t out = 0;
    const uint32_t n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name));
    const uint32_t o = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&out));
    for (uint32_t id = NET_SVC_ID_BASE; id < NET_SVC_ID_BASE + NET_SVC_ID_COUNT; id++) {
      // These two report refusal as 0, not -1; for the existence call that equals the answer for
      // an absent interface.
      if (id == NET_SVC_ID_IFACE_EXISTS || id == NET_SVC_ID_IPV4_ATON) {
        EXPECT_EQ(net_services_kcall_handler(id, n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0) << std::hex << id;
        continue;
      }
      // The quick IPv4 ping takes values only: its destination is checked.
      if (id == NET_SVC_ID_PING4_QUICK) {
        // On a little-endian processor this word lies in memory as E0 00 00 01, the multicast
        // address 224.0.0.1.
        EXPECT_EQ(net_services_kcall_handler(id, 0x010000E0u, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), NET_SVC_E_INVALID_ADDR);
        continue;
      }
      EXPECT_EQ(net_services_kcall_handler(id, n, o, o, o, o, o, o, o, o, 0, 0, 0), -1) << std::hex << id;
      // The second layout puts a plain value first and the pointers after it, for calls whose
      // first argument is not an address.
      EXPECT_EQ(net_services_kcall_handler(id, 2, n, o, 16, 0, 0, 0, 0, 0, 0, 0, 0), -1) << std::hex << id;
    }
    // Most pointer arguments above aim at this word, so a write made before the ownership check
    // would show here.
    EXPECT_EQ(out, 0u) << "nothing written";
  });
}

}  // namespace
