// The controller driver on the USB platform layers: what it logs and counts
// reaches the USB log layer's channels and bus-event counters (read as
// hxdiag reads them), and a host's reset reaches the bus layer as its reset
// notification.
#include <gtest/gtest.h>

#include <vector>

#include "board_usb.h"
#include "hsu_log.h"
#include "hsu_min_core.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat_env.h"
#include "jos_mem.h"
#include "snps_dcd.h"
#include "sysdrv_test_env.h"

namespace {

constexpr uint32_t kWindow = 0x10000;
constexpr uint8_t kDevUsbReset = 1;

TEST(HsuDcdPlatform, CommandTimeOutsAndAHostResetAreCountedAndLogged) {
  hsupt::with_usb_platform([] {
    HSU_GIANT_LOCK();
    snps_dcd_softc sc{};
    void *virt = nullptr;
    ASSERT_EQ(usb_alloc_memory(kWindow, &virt, &sc.dma_phys), 1u);
    sc.dma_size = kWindow;
    ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
    hsu_min_core core{};
    ASSERT_EQ(hsu_min_core_register(&core, &sc), 0);

    board_usb_hold_commands(1);
    EXPECT_EQ(snps_dcd_write_general_command(&sc, 0x402 | SNPS_CMD_ACTIVE, 0), SNPS_DCD_TIMEOUT);
    EXPECT_EQ(hsu_bus_event_count(0x1E, 0), 1u);
    EXPECT_EQ(hsu_bus_event_count(0x1D, 0), 0u) << "an endpoint command's event is another";
    EXPECT_EQ(snps_dcd_write_ep_command(&sc, 2, 0x409 | SNPS_CMD_ACTIVE, 0, 0, 0, nullptr), SNPS_DCD_TIMEOUT);
    EXPECT_EQ(hsu_bus_event_count(0x1D, 0), 1u);
    board_usb_hold_commands(0);

    hsupt::modes.clear();
    snps_dcd_handle_device_event(&sc, kDevUsbReset, 0);
    EXPECT_EQ(hsu_bus_event_count(0x17, 0), 1u) << "the bus layer counts the reset";
    EXPECT_EQ(hsupt::modes, std::vector<uint32_t>{HSU_BUS_MODE_RESET});

    sdt::log_record snps("usb_snps"), bus("usb_bus");
    EXPECT_TRUE(snps.has("snps_dcd_write_general_command, DCD, cmd_time_out"));
    EXPECT_TRUE(snps.has("snps_dcd_write_ep_command, DCD, cmd_time_out, EP 2"));
    EXPECT_TRUE(snps.has("snps_dcd_handle_device_event, usb_reset"));
    EXPECT_TRUE(bus.has("NOTIFY_DEVICE_RESET, hsu_os_notify_entry, core_index 0"));

    snps_usb3_dcd_detach(&sc);
    usb_free_memory(virt);
    HSU_GIANT_UNLOCK();
  });
}

}  // namespace
