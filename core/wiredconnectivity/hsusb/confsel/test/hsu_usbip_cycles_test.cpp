// Quick USB/IP attach and detach cycles against the whole USB start-up (the
// selector, the default composition, VBUS through the PMIC): each import is
// answered and each detach leaves with URBs still in flight, whether the
// import is the cable (VBUS off) or VBUS is held up from the board's socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_control.h"
#include "board_usb.h"
#include "dsm_pool.h"
#include "hsu_al_ser_acm.h"
#include "hsu_conf_sel.h"
#include "hsu_dload.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "jstart.h"
#include "test_fs.h"
#include "usbip_host.h"

namespace {

constexpr int kCycles = 50;
constexpr int kImportMs = 30000;

// One attach: the import, the configuration set, a bulk IN left waiting
// (nothing is sent on the diagnostic port) and a control transfer that may
// or may not be answered before the host goes. Empty when all went well,
// else what failed.
std::string attach_and_leave(uint16_t port) {
  usbip_host host;
  if (!host.connect(port)) return "no connection";
  usbip_device d;
  const int imported = host.import(BOARD_USB_BUSID, &d, kImportMs);
  if (imported != 0) return imported < 0 ? "import not answered" : "import refused, status " + std::to_string(imported);
  usbip_ret set;
  if (!host.set_configuration(1, &set) || set.status != 0) return "SET_CONFIGURATION failed";
  const uint8_t none[8] = {};
  if (host.submit(1, true, none, nullptr, 512) == 0) return "bulk IN not sent";
  const uint8_t get_dev[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  if (host.submit(0, true, get_dev, nullptr, 18) == 0) return "control IN not sent";
  host.close();
  return "";
}

// hold_vbus: VBUS up from the board's socket for the whole run (a module
// plugged into its host), else every import plugs the cable in.
void run_cycles(bool hold_vbus) {
  hsupt::with_usb_platform([hold_vbus] {
    tfs::boot();
    hsu_conf_sel_reset();
    hsu_dload_reset();
    dsm_init();
    hsu_al_ser_acm_start(&dsm_large_item_pool);
    ASSERT_EQ(board_control_command(hold_vbus ? "vbus 1" : "vbus 0"), "OK");
    hsu_conf_sel_init();
    std::vector<std::string> failures;
    std::vector<usbip_device> listed;
    bool listed_ok = false;
    hsutf::on_host([&] {
      for (int i = 0; i < kCycles && failures.empty(); i++) {
        const std::string why = attach_and_leave(board_usb_port());
        if (!why.empty()) failures.push_back("cycle " + std::to_string(i) + ": " + why);
      }
      // A fresh host after the cycles, and what the list shows meanwhile.
      if (failures.empty()) {
        listed_ok = usbip_devlist(board_usb_port(), &listed);
        const std::string why = attach_and_leave(board_usb_port());
        if (!why.empty()) failures.push_back("after the cycles: " + why);
      }
    });
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(failures.size() || listed_ok) << "the device list";
    // With the cable in the device stays on its host between imports.
    if (hold_vbus) {
      EXPECT_EQ(listed.size(), 1u) << "the device list with VBUS held up";
    }
    HSU_GIANT_LOCK();
    jstop_stack();
    HSU_GIANT_UNLOCK();
    hsu_al_ser_acm_stop();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
      dsm_remove_pool(pool);
    }
  }, hsupt::controller::driver);
}

TEST(HsuUsbipCycles, EveryImportIsAnsweredWhenTheImportIsTheCable) { run_cycles(false); }

TEST(HsuUsbipCycles, EveryImportIsAnsweredWithVbusHeldUp) { run_cycles(true); }

}  // namespace
