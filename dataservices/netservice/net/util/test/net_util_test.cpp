// The application memory registry with its kernel calls, and the set-up of
// an interface's addresses.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ipv4.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_util.h"
#include "zubo_test_app.h"

namespace {

using namespace net_test;

TEST(NetShm, RegistrationsAreFoundByHandleAndTypeAndRefusalsReported) {
  with_stack([] {
    EXPECT_EQ(net_shm_register(1, 11, 0x1000, 0), -2) << "application type above 10";
    EXPECT_EQ(net_shm_find(1, 11), nullptr);
    EXPECT_EQ(net_shm_register(7, 3, 0x1000, 0), 0);
    EXPECT_EQ(net_shm_register(7, 3, 0x2000, 0), 0);
    uint32_t a = 0;
    EXPECT_EQ(net_shm_lookup(7, 3, &a), 0);
    EXPECT_EQ(a, 0x1000u) << "the first one added";
    for (uint32_t i = 2; i <= 50; i++) EXPECT_EQ(net_shm_register(100 + i, 1, 0x3000, 0), 0) << i;
    EXPECT_EQ(net_shm_reg->count, 51);
    EXPECT_EQ(net_shm_register(999, 1, 0x4000, 0), -1) << "the 52nd is refused, and says so";
    EXPECT_EQ(net_shm_find(999, 1), nullptr);
    EXPECT_EQ(net_shm_remove(net_shm_reg, 7, 3), 0);
    EXPECT_EQ(net_shm_lookup(7, 3, &a), 0);
    EXPECT_EQ(a, 0x2000u);
    EXPECT_EQ(net_shm_remove(net_shm_reg, 7, 9), -2);
    EXPECT_EQ(net_shm_remove(net_shm_reg, 0, 3), -1);
    EXPECT_EQ(net_shm_register(0, 2, 0, 0), 0);
    EXPECT_EQ(net_shm_lookup(0, 2, &a), -1) << "a region of 0 is no region";
  });
}

alignas(8) uint8_t g_app_data[256];
alignas(8) uint8_t g_other_data[64];

TEST(NetShmKernelCall, AnAddressOutsideTheCallingModuleIsRefused) {
  with_stack([] {
    zbt::data_module app(g_app_data, sizeof g_app_data);
    auto *args = reinterpret_cast<zubo_request_args *>(g_app_data);
    uint32_t region = zbt::addr(g_app_data + 128), pool = zbt::addr(g_app_data + 192);
    uint32_t foreign = zbt::addr(g_other_data);
    struct {
      const char *what;
      uint32_t region, pool;
      int32_t rc;
    } cases[] = {
        {"firmware memory as the region", foreign, 0, NET_SHM_ERR_ADDRESS},
        {"firmware memory as the pool", region, foreign, NET_SHM_ERR_ADDRESS},
        {"a region running past the module's end", zbt::addr(g_app_data + 254), 0, NET_SHM_ERR_ADDRESS},
        {"no region", 0, 0, NET_SHM_ERR_ADDRESS},
        {"the module's own", region, pool, 0},
    };
    for (const auto &c : cases) {
      int32_t rc = zbt::call(&app, args, NET_SHM_ID_REGISTER, 40, 2, {c.region, c.pool});
      EXPECT_EQ(rc, c.rc) << c.what;
    }
    EXPECT_EQ(net_shm_reg->count, 1) << "only the module's own was registered";
    uint32_t out = zbt::addr(g_app_data + 160);
    EXPECT_EQ(zbt::call(&app, args, NET_SHM_ID_LOOKUP, 40, 0x102, {out}), 0) << "the low byte is the type";
    uint32_t got = 0;
    memcpy(&got, g_app_data + 160, 4);
    EXPECT_EQ(got, region);
    EXPECT_EQ(zbt::call(&app, args, NET_SHM_ID_LOOKUP, 40, 2, {foreign}), NET_SHM_ERR_ADDRESS);
    EXPECT_EQ(zbt::call(&app, args, NET_SHM_ID_LOOKUP + 5, 40, 2, {}), ZUBO_STATUS_NOT_REGISTERED);
  });
}

TEST(NetIfaceAddr, UnicastTestOfBothFamilies) {
  struct {
    uint16_t family;
    uint8_t a[16];
    int valid;
  } cases[] = {
      {2, {224, 0, 0, 1}, 0}, {2, {10, 0, 0, 1}, 1}, {2, {255, 255, 255, 255}, 0}, {2, {0, 0, 0, 0}, 0},
      {2, {239, 1, 1, 1}, 0}, {2, {240, 0, 0, 1}, 1}, {3, {0}, 0},                 {3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
      {3, {0xFF, 2}, 0},      {4, {10, 0, 0, 1}, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(net_addr_is_valid_unicast(c.family, c.a), c.valid) << int(c.a[0]);
}

TEST(NetIfaceAddr, SettingAndClearingTheAddressesOfANamedInterface) {
  with_stack([] {
    net_iface_addr_config c{};
    c.family = 2;
    uint32_t a = ip("10.20.30.40"), g = ip("10.20.30.1");
    memcpy(c.addr, &a, 4);
    memcpy(c.gateway, &g, 4);
    c.mask = ip("255.255.255.0");
    EXPECT_EQ(net_iface_set_addr("nosuch", &c, 1400), -1);
    net_iface_addr_config bad = c;
    uint32_t mc = ip("224.0.0.5");
    memcpy(bad.addr, &mc, 4);
    EXPECT_EQ(net_iface_set_addr("ecm5", &bad, 1400), NET_IFACE_ADDR_INVALID);
    EXPECT_EQ(net_iface_set_addr("ecm5", &c, 1400), 0);
    net_iface *ecm = net_if_by_name("ecm5");
    EXPECT_EQ(ecm->addr, a);
    EXPECT_EQ(ecm->gateway, g);
    EXPECT_EQ(ecm->mtu, 1400u);
    EXPECT_EQ(ecm->mib.ifAdminStatus, NET_IF_UP);
    EXPECT_EQ(ecm->mib.ifOperStatus, NET_IF_UP);
    EXPECT_EQ(ecm->bcast, ip("10.20.30.255"));
    EXPECT_EQ(ip_src_for(ip("10.20.30.99")), a);
    EXPECT_EQ(net_iface_clear_addr("ecm5", 2), 0);
    EXPECT_EQ(ecm->addr, 0u);
    EXPECT_EQ(ecm->mib.ifAdminStatus, NET_IF_DOWN);
    EXPECT_EQ(net_iface_clear_addr("nosuch", 2), -1);
  });
}

std::vector<std::string> g_pieces;

TEST(NetConsole, LineFeedsBecomeCarriageReturnLineFeedAndAnOpenLineIsEndedFirst) {
  with_stack([] {
    g_pieces.clear();
    net_console_set_writer([](uint32_t n, const char *t) { g_pieces.emplace_back(t, n); });
    net_console_printf("a\nb");
    EXPECT_TRUE(g_pieces.empty()) << "nothing without a console stream";
    net_state.console_stream = 3;
    net_console_printf("a\nb");
    EXPECT_EQ(g_pieces, (std::vector<std::string>{"a", "\r\n", "b"}));
    g_pieces.clear();
    net_console_printf("%d", 42);
    EXPECT_EQ(g_pieces, (std::vector<std::string>{"\r\n", "42"})) << "the open line ends first";
    g_pieces.clear();
    std::string long_text(300, 'x');
    net_console_printf("%s", long_text.c_str());
    ASSERT_EQ(g_pieces.size(), 2u);
    EXPECT_EQ(g_pieces[1].size(), 255u) << "at most 255 characters";
    net_console_set_writer(nullptr);
    net_state.console_stream = 0xFFFF;
  });
}

}  // namespace
