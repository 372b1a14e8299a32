// The end-to-end tests' attach: the controller driver on the USB platform
// layers (DMA from the USB memory pool, its interrupt through the bus layer,
// its deferred routine under the giant mutex, as on the target), the device
// core bound to it with the composition of hsutf::g_params, VBUS up,
// enumeration allowed, and the tests' USB/IP host importing the device.
// The host's calls block on its socket, so each runs on a host thread
// while the kernel thread sleeps (hsutf::on_host).
#ifndef HSU_USBIP_FIXTURE_H
#define HSU_USBIP_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "board_control.h"
#include "board_usb.h"
#include "hsu_core.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "snps_dcd.h"
#include "usbip_host.h"

namespace hsutf {

struct usbip_fixture : ::testing::Test {
  snps_dcd_softc sc{};
  core_t *core = nullptr;
  usbip_host host;
  // The endpoints config() found: interrupt IN, bulk IN (numbers) and bulk
  // OUT (address).
  uint8_t ep_notify = 0, ep_in = 0, ep_out = 0;

  // Attach, register, enable and connect; then the host imports.
  void bring_up() {
    {
      hsu_giant_guard hold;
      ASSERT_EQ(jos_sync_init(), 0);
      sc.os_layers = 1;
      ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
      controller_entry_t entry = {0, 2, &g_params};
      ASSERT_EQ(core_init(&entry, 1), 0);
      ASSERT_EQ(core_register_dcd(&sc, &snps_dcd_ops, &core), 0);
      ASSERT_EQ(core->core_state, CORE_REGISTER_FINISHED);
      ASSERT_EQ(core_enable(core), 0);
    }
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    hsu_vregmgr_pmic_vbus_register();
    ASSERT_TRUE(hsupt::wait_for([] { return hsu_vregmgr_is_vbus_high() != 0; }));
    {
      hsu_giant_guard hold;
      ASSERT_EQ(snps_dcd_ops_allow_enumeration(&sc), 0);
      ASSERT_EQ(snps_dcd_ops_vbus_connect(&sc), 0);
    }
    ASSERT_TRUE(hsupt::wait_for([] { return board_usb_enumerated() != 0; }, 60000));
    int imported = -1;
    on_host([&] {
      usbip_device d;
      if (host.connect(board_usb_port())) imported = host.import(BOARD_USB_BUSID, &d);
    });
    ASSERT_EQ(imported, 0);
  }

  void take_down() {
    host.close();
    hsu_giant_guard hold;
    if (core) {
      core_disable(core);
      core_unregister_dcd(core);
    }
    core_uninit();
    snps_usb3_dcd_detach(&sc);
    jos_sync_uninit();
  }

  usbip_ret ctl(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                const uint8_t *out = nullptr) {
    usbip_ret r;
    on_host([&] { EXPECT_TRUE(host.control(type, req, value, index, length, out, &r)); });
    return r;
  }
  usbip_ret desc(uint8_t type, uint8_t index, uint16_t length) {
    usbip_ret r;
    on_host([&] { EXPECT_TRUE(host.get_descriptor(type, index, length, &r)); });
    return r;
  }
  // The configuration descriptor set, with its endpoints noted.
  std::vector<uint8_t> config() {
    const usbip_ret r = desc(2, 0, 0xFFFF);
    for (size_t i = 0; i + 3 < r.data.size(); i += r.data[i]) {
      if (!r.data[i]) break;
      if (r.data[i + 1] != 5) continue;
      const uint8_t a = r.data[i + 2];
      if (r.data[i + 3] == 3) ep_notify = a & 0x0F;
      else if (a & 0x80) ep_in = a & 0x0F;
      else ep_out = a;
    }
    return r.data;
  }
  usbip_ret in(uint8_t ep, uint32_t len) {
    usbip_ret r;
    on_host([&] { EXPECT_TRUE(host.bulk_in(ep, len, &r)); });
    return r;
  }
  usbip_ret out(uint8_t ep, const std::vector<uint8_t> &data) {
    usbip_ret r;
    on_host([&] { EXPECT_TRUE(host.bulk_out(ep, data, &r)); });
    return r;
  }
};

}  // namespace hsutf

#endif
