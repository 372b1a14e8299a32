// The device core on the controller driver, through the board's controller
// and the tests' USB/IP host: enumeration of a composition of two vendor
// functions (one with an interface association), the chapter 9 requests
// and their refusals, the interfaces' alternate settings and class
// requests, a long configuration descriptor and a reconfiguration. The
// driver's interrupt is hooked through the bus layer and its deferred
// routine runs under the stack's giant mutex, as on the target.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_control.h"
#include "board_usb.h"
#include "hsu_core.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "jos_mem.h"
#include "snps_dcd.h"
#include "hsu_test_functions.h"
#include "hsu_usbip_fixture.h"
#include "usbip_host.h"

namespace {

constexpr int32_t kEpipe = -32;

using namespace hsutf;

std::string ascii(const std::vector<uint8_t> &d) {
  std::string s;
  for (size_t i = 2; i + 1 < d.size(); i += 2) s += (char)d[i];
  return s;
}

struct core_usbip : usbip_fixture {
  usbip_ret set_config(uint8_t value) { return ctl(0x00, 9, value, 0, 0); }
};

TEST_F(core_usbip, EnumeratesTheCompositionAndAnswersChapter9) {
  make_params(0x9001);
  g_a = fn_a{};
  g_b = fn_b{};
  hsupt::with_usb_platform([this] {
    bring_up();
    std::vector<usbip_device> devs;
    on_host([&] { EXPECT_TRUE(usbip_devlist(board_usb_port(), &devs)); });
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].vendor, 0x05C6);
    EXPECT_EQ(devs[0].product, 0x9001);
    EXPECT_EQ(devs[0].cls, 0xEF) << "an interface association makes the device miscellaneous";
    EXPECT_EQ(devs[0].devnum, 1u);
    // Debian's usbip tool reads the same list, with every interface.
    if (system("test -x /usr/sbin/usbip || command -v usbip >/dev/null 2>&1") == 0) {
      std::string out;
      on_host([&] {
        const std::string cmd =
            "PATH=$PATH:/usr/sbin usbip --tcp-port " + std::to_string(board_usb_port()) + " list -r 127.0.0.1 2>&1";
        if (FILE *p = popen(cmd.c_str(), "r")) {
          char buf[512];
          for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
          pclose(p);
        }
      });
      EXPECT_NE(out.find("05c6:9001"), std::string::npos) << out;
      for (const char *triple : {"02/02/01", "0a/00/00", "ff/42/00"}) EXPECT_NE(out.find(triple), std::string::npos) << out;
    }

    usbip_ret r = desc(1, 0, 64);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 18u) << "wLength above the descriptor gets the descriptor";
    EXPECT_EQ(r.data[7], 64) << "bMaxPacketSize0 at high speed";
    EXPECT_EQ(r.data[17], 1) << "bNumConfigurations";
    const uint8_t i_manufacturer = r.data[14], i_product = r.data[15], i_serial = r.data[16];
    EXPECT_EQ(desc(1, 0, 8).data.size(), 8u);

    r = desc(2, 0, 9);
    ASSERT_EQ(r.data.size(), 9u);
    const uint16_t total = (uint16_t)(r.data[2] | r.data[3] << 8);
    r = desc(2, 0, 0xFFFF);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), total) << "the header's wTotalLength is the whole set";
    std::string why;
    EXPECT_TRUE(usb_config_check(r.data, &why)) << why;
    EXPECT_EQ(r.data[4], 3) << "three interfaces, numbered by the core";
    EXPECT_EQ(r.data[7], 0xA0) << "remote wake-up offered";
    EXPECT_EQ(r.data[8], 250);
    EXPECT_EQ(r.data[9], 8);
    EXPECT_EQ(r.data[10], 0x0B) << "the association comes before its first interface";
    const uint8_t i_config = r.data[6];
    EXPECT_NE(i_config, 0);
    EXPECT_EQ(desc(2, 0, 9).data[6], i_config) << "the configuration string keeps its index";

    EXPECT_EQ(desc(3, 0, 255).data, (std::vector<uint8_t>{4, 3, 9, 4}));
    EXPECT_EQ(ascii(desc(3, i_product, 255).data), "Ostra HX900");
    EXPECT_EQ(ascii(desc(3, i_manufacturer, 255).data), "Ostra");
    EXPECT_EQ(ascii(desc(3, i_serial, 255).data), "12ab0");
    EXPECT_EQ(ascii(desc(3, i_config, 255).data), "Ostra Configuration");
    EXPECT_EQ(desc(3, i_product, 4).data.size(), 4u);
    EXPECT_EQ(desc(6, 0, 10).data.size(), 10u) << "device qualifier at high speed";
    EXPECT_EQ(desc(15, 0, 64).status, kEpipe) << "no BOS for bcdUSB 2.00";

    // Refusals stall endpoint 0; the next request is served.
    struct bad { uint8_t type, req; uint16_t value, index, length; const char *what; };
    const bad bads[] = {
        {0x80, 6, 0x0320, 0, 255, "an unused string index"},
        {0x80, 6, 0x2100, 0, 64, "an unknown descriptor type"},
        {0x80, 6, 0x0201, 0, 64, "a configuration index not offered"},
        {0x00, 9, 2, 0, 0, "SET_CONFIGURATION of a value not offered"},
        {0x00, 5, 128, 0, 0, "SET_ADDRESS above 127"},
        {0x81, 10, 0, 2, 1, "GET_INTERFACE before configuration"},
        {0x82, 0, 0, 0x81, 2, "GET_STATUS of an endpoint before configuration"},
        {0x00, 0x77, 0, 0, 0, "an unknown standard request"},
        {0x00, 0x31, 40, 0, 0, "SET_ISOCH_DELAY on a high-speed device"},
        {0xC0, 0x01, 0, 0, 4, "a vendor request nobody handles"},
    };
    for (const bad &b : bads) {
      EXPECT_EQ(ctl(b.type, b.req, b.value, b.index, b.length).status, kEpipe) << b.what;
      EXPECT_EQ(desc(1, 0, 18).data.size(), 18u) << "after " << b.what;
    }

    r = ctl(0x80, 8, 0, 0, 1);
    EXPECT_EQ(r.data, std::vector<uint8_t>{0});
    ASSERT_EQ(set_config(1).status, 0);
    EXPECT_EQ(g_a.enables, 1);
    EXPECT_EQ(g_b.enables, 1);
    EXPECT_EQ(ctl(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{1});
    EXPECT_EQ(set_config(1).status, 0);
    EXPECT_EQ(g_a.enables, 1) << "the same configuration again changes nothing";

    // Device status: remote wake-up as the host sets and clears it.
    EXPECT_EQ(ctl(0x80, 0, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(ctl(0x00, 3, 1, 0, 0).status, 0);
    EXPECT_EQ(ctl(0x80, 0, 0, 0, 2).data, (std::vector<uint8_t>{2, 0}));
    EXPECT_EQ(ctl(0x00, 1, 1, 0, 0).status, 0);
    EXPECT_EQ(ctl(0x80, 0, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}));

    // Endpoint halt through SET/CLEAR_FEATURE, seen in GET_STATUS.
    const uint8_t ep_in = g_a.data[0].address;
    ASSERT_EQ(ep_in & 0x80, 0x80);
    EXPECT_EQ(ctl(0x82, 0, 0, ep_in, 2).data, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(ctl(0x02, 3, 0, ep_in, 0).status, 0);
    EXPECT_EQ(ctl(0x82, 0, 0, ep_in, 2).data, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(ctl(0x02, 1, 0, ep_in, 0).status, 0);
    EXPECT_EQ(ctl(0x82, 0, 0, ep_in, 2).data, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(ctl(0x82, 0, 0, 0x8F, 2).status, kEpipe) << "an endpoint the configuration lacks";
    EXPECT_EQ(ctl(0x81, 0, 0, 3, 2).status, kEpipe) << "an interface the configuration lacks";

    // Alternate settings of B (interface 2).
    EXPECT_EQ(ctl(0x81, 10, 0, 2, 1).data, std::vector<uint8_t>{0});
    EXPECT_EQ(ctl(0x81, 10, 0, 2, 2).status, kEpipe) << "GET_INTERFACE with wLength 2";
    EXPECT_EQ(ctl(0x01, 11, 2, 2, 0).status, kEpipe) << "an alternate setting not offered";
    EXPECT_EQ(ctl(0x01, 11, 1, 2, 0).status, 0);
    EXPECT_EQ(ctl(0x81, 10, 0, 2, 1).data, std::vector<uint8_t>{1});
    EXPECT_EQ(g_b.pipes[0].status, PIPE_ENABLED);
    EXPECT_EQ(g_b.enables, 2);
    EXPECT_EQ(g_b.disables, 1);

    // A class request reaches its interface; one for an interface that is
    // not there is refused.
    r = ctl(0xA1, 0x22, 0, 2, 64);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(g_b.class_requests, 1);
    EXPECT_EQ(ctl(0xA1, 0x22, 0, 7, 4).status, kEpipe);

    // SET_SEL and SET_ISOCH_DELAY are SuperSpeed's: on this high-speed
    // device they stall, whatever their recipient, as unknown requests do.
    const uint8_t sel[6] = {10, 20, 30, 0, 40, 0};
    EXPECT_EQ(ctl(0x00, 0x30, 0, 0, 6, sel).status, kEpipe) << "SET_SEL";
    EXPECT_EQ(ctl(0x01, 0x30, 0, 2, 6, sel).status, kEpipe) << "SET_SEL to an interface";
    EXPECT_EQ(ctl(0x01, 0x31, 40, 2, 0).status, kEpipe) << "SET_ISOCH_DELAY to an interface";
    EXPECT_EQ(ctl(0x02, 0x31, 40, ep_in, 0).status, kEpipe) << "SET_ISOCH_DELAY to an endpoint";
    EXPECT_EQ(ctl(0x00, 0x31, 40, 0, 0).status, kEpipe) << "SET_ISOCH_DELAY";
    {
      hsu_giant_guard hold;
      EXPECT_EQ(core->isoch_delay, 0u);
    }

    // Deconfigured: the functions are disabled and their pipes with them.
    EXPECT_EQ(set_config(0).status, 0);
    EXPECT_EQ(g_a.disables, 1);
    EXPECT_EQ(g_b.pipes[0].status, PIPE_DISABLED);
    take_down();
  }, hsupt::controller::driver);
}

// A host that resets the bus forgets the function suspends and function
// remote wake-ups it set (a SuperSpeed host's; here written as it would
// leave them): after the reset the core no longer wakes the host for them.
TEST_F(core_usbip, ABusResetClearsTheInterfaceSlotsSuspendFlags) {
  make_params(0x9001);
  g_a = fn_a{};
  g_b = fn_b{};
  hsupt::with_usb_platform([this] {
    bring_up();
    ASSERT_EQ(set_config(1).status, 0);
    const uint8_t slots = core->configs[0].iface_count;
    ASSERT_GE(slots, 2u);
    {
      hsu_giant_guard hold;
      for (uint8_t i = 0; i < slots; i++) {
        iface_entry_t &e = core->configs[0].ifaces[i];
        e.func_suspended = e.suspend2 = e.func_rw_enabled = e.feature = 1;
      }
      ASSERT_EQ(core_any_func_remote_wakeup(core), 1);
    }
    EXPECT_EQ(ctl(0x23, 3, 4, 1, 0).status, 0) << "SET_FEATURE(PORT_RESET), enumerated again";
    {
      hsu_giant_guard hold;
      for (uint8_t i = 0; i < slots; i++) {
        const iface_entry_t &e = core->configs[0].ifaces[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.func_suspended | e.suspend2 | e.func_rw_enabled | e.feature, 0);
      }
      EXPECT_EQ(core_any_func_remote_wakeup(core), 0);
      EXPECT_EQ(core_wakeup_host(0), HSU_CORE_EINVAL) << "remote wake-up not enabled by the host";
    }
    take_down();
  }, hsupt::controller::driver);
}

// The driver reads the core's own lowest maximum speed and state.
TEST_F(core_usbip, TheDriverReadsTheCoresMaximumSpeedAndState) {
  make_params(0x9001);
  g_a = fn_a{};
  g_b = fn_b{};
  hsupt::with_usb_platform([this] {
    bring_up();
    ASSERT_EQ(set_config(1).status, 0);
    {
      hsu_giant_guard hold;
      EXPECT_EQ(core->max_speed, SPEED_HIGH);
      snps_dcd_link_rx_detect(&sc);
      EXPECT_EQ((board_reg_read32(BOARD_USB_BASE + SNPS_DCTL) >> 5) & 0xF, 0u) << "no Rx.Detect below SuperSpeed";
      // A composition whose functions all run at SuperSpeed.
      core->max_speed = SPEED_SUPER;
      snps_dcd_link_rx_detect(&sc);
      EXPECT_EQ((board_reg_read32(BOARD_USB_BASE + SNPS_DCTL) >> 5) & 0xF, 5u) << "Rx.Detect";
      core->max_speed = SPEED_HIGH;
      snps_dcd_link_rx_detect(&sc);
      EXPECT_EQ(snps_dcd_core_state(&sc), CORE_ENABLED);
    }
    board_usb_host_suspend(1);
    EXPECT_TRUE(hsupt::wait_for([&] {
      hsu_giant_guard hold;
      return core->core_state == CORE_SUSPENDED && snps_dcd_core_state(&sc) == CORE_SUSPENDED;
    }));
    board_usb_host_suspend(0);
    EXPECT_TRUE(hsupt::wait_for([&] {
      hsu_giant_guard hold;
      return snps_dcd_core_state(&sc) == CORE_ENABLED;
    }));
    take_down();
  }, hsupt::controller::driver);
}

TEST_F(core_usbip, ALongConfigurationAndAReconfigurationReEnumerate) {
  make_params(0x9001);
  g_a = fn_a{};
  g_b = fn_b{};
  // Class descriptors that take the set past the endpoint-0 request's 512 bytes.
  g_a.extra.assign(600, 0);
  for (size_t i = 0; i < g_a.extra.size(); i += 6) {
    g_a.extra[i] = 6;
    g_a.extra[i + 1] = 0x24;
  }
  hsupt::with_usb_platform([this] {
    bring_up();
    request_t *own = core->ep0_req;
    usbip_ret r = desc(2, 0, 0xFFFF);
    ASSERT_EQ(r.status, 0);
    ASSERT_GT(r.data.size(), 600u);
    std::string why;
    EXPECT_TRUE(usb_config_check(r.data, &why)) << why;
    EXPECT_EQ(core->ep0_req, own) << "the core's own request is back after the long reply";
    EXPECT_EQ(desc(1, 0, 18).data.size(), 18u);

    // A new product id through the reconfiguration; the host sees it after
    // its reset of the port.
    EXPECT_EQ(set_config(1).status, 0);
    make_params(0x90A8);
    std::atomic<int> result{1};
    {
      hsu_giant_guard hold;
      ASSERT_EQ(core_reconfig(0, &g_params, [](void *arg, int rc) { *static_cast<std::atomic<int> *>(arg) = rc; },
                              &result),
                0);
      EXPECT_EQ(core_reconfig(0, &g_params, nullptr, nullptr), 0) << "the first one has finished";
    }
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(g_a.disables, 1) << "the old configuration was taken down";
    r = desc(1, 0, 18);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[10] | r.data[11] << 8, 0x90A8);
    r = desc(2, 0, 0xFFFF);
    EXPECT_TRUE(usb_config_check(r.data, &why)) << why;
    take_down();
  }, hsupt::controller::driver);
}

}  // namespace
