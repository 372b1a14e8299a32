// The interface list: dynamic interfaces, their state and the look-ups.
#include <gtest/gtest.h>

#include "net_iface.h"
#include "net_os.h"
#include "net_test_env.h"

namespace {

using namespace net_test;

int plain_init(net_iface *ifp, void *) {
  ifp->mtu = 1500;
  ifp->hdr_len = 12;
  return 0;
}

TEST(NetIface, DynamicInterfacesFillTheFreeSlotsUpToSix) {
  with_stack([] {
    // lo and ecm5 hold slots 4 and 5: four more fit.
    for (int i = 0; i < 4; i++) EXPECT_EQ(net_iface_create(plain_init, "dyn", nullptr), 0) << i;
    EXPECT_EQ(ifNumber, 6u);
    EXPECT_EQ(net_iface_create(plain_init, "dyn", nullptr), NET_ERR_FULL);
    net_iface *d = net_ifaces[0];
    EXPECT_EQ(d->mib.ifAdminStatus, NET_IF_DOWN);
    EXPECT_TRUE(d->flags & NET_IF_F_DYNAMIC);
    EXPECT_EQ(net_iface_set_state(d, NET_IF_UP), 0);
    EXPECT_EQ(net_iface_delete(d), NET_ERR_NOT_ALLOWED) << "still up";
    EXPECT_EQ(net_iface_set_state(d, NET_IF_DOWN), 0);
    EXPECT_EQ(net_iface_delete(d), 0);
    EXPECT_EQ(ifNumber, 5u);
    EXPECT_EQ(net_iface_delete(net_if_by_name("lo")), NET_ERR_NOT_ALLOWED) << "a configured interface stays";
    EXPECT_EQ(net_iface_set_state(net_if_by_name("ecm5"), NET_IF_UP), NET_ERR_NOT_ALLOWED);
  });
}

TEST(NetIface, AnInterfaceAboveTheStackMaximaIsRefusedAndForgotten) {
  with_stack([] {
    EXPECT_EQ(net_iface_create([](net_iface *ifp, void *) {
                ifp->mtu = 9000;
                return 0;
              }, "jumbo", nullptr),
              NET_ERR_REFUSED);
    EXPECT_EQ(net_if_by_name("jumbo"), nullptr);
    EXPECT_EQ(ifNumber, 2u);
  });
}

TEST(NetIface, LookupsByNumberNameAndText) {
  with_stack([] {
    EXPECT_EQ(net_iface_by_num(0), net_if_by_name("lo"));
    EXPECT_EQ(net_iface_by_num(1), net_if_by_name("ecm5"));
    EXPECT_EQ(net_iface_by_num(2), nullptr);
    struct {
      const char *text;
      const char *name;
    } cases[] = {{"2", "ecm5"}, {"1", "lo"}, {"0", nullptr}, {"9", nullptr}, {"ecm5", "ecm5"}, {"ecm", nullptr}};
    for (const auto &c : cases)
      EXPECT_EQ(net_iface_by_text(c.text), c.name ? net_if_by_name(c.name) : nullptr) << c.text;
    const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, some[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(net_iface_is_bcast(net_if_by_name("ecm5"), all), 1);
    EXPECT_EQ(net_iface_is_bcast(net_if_by_name("ecm5"), some), 0);
    EXPECT_EQ(net_iface_is_bcast(net_if_by_name("lo"), all), 0) << "a raw-IP link has no broadcast";
  });
}

TEST(NetIface, AFifthPacketTypeCannotBeRegistered) {
  with_stack([] {
    for (uint16_t t : {0x0008, 0x0608, 0xDD86, 0x1111}) EXPECT_EQ(net_iface_register_type(t), 0);
    EXPECT_EQ(net_iface_register_type(0x0008), 0) << "known already";
    EXPECT_EQ(net_iface_register_type(0x2222), NET_ERR_FULL);
  });
}

}  // namespace
