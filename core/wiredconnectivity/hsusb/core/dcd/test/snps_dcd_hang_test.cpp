// The controller driver on a hung controller: endpoint 0's commands time
// out after 10 ms of the millisecond tick, bring-up stops short of run/stop
// and gives endpoint 0's memory back, and the core soft reset gives up. The
// tick needs the DAL's timer, which is why this runs in a process of its
// own: the tick's lock outlives the kernel of a boot.
#include <gtest/gtest.h>

#include "board.h"
#include "board_usb.h"
#include "hsu_hal.h"
#include "snps_dcd.h"
#include "sysdrv_test_env.h"
#include "timetick.h"

namespace {

uint32_t reg(uint32_t off) { return board_reg_read32(BOARD_USB_BASE + off); }
void set_reg(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_BASE + off, v); }

constexpr uint32_t kDma = BOARD_DDR_BASE + 0x01E00000u, kDmaSize = 0x10000u;

TEST(snps_dcd_bringup, HungControllerTimesOutEndpointZeroAndSoftReset) {
  sdt::with_dal([] {
    hsu_hal_reset_all();
    hsu_hal_init();
    snps_dcd_softc sc{};
    sc.dma_phys = kDma;
    sc.dma_size = kDmaSize;
    ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
    sc.enum_allowed = 1;
    const uint32_t used = sc.dma_used;
    board_usb_hold_commands(1);
    const uint32_t start = timetick_get_ms();
    EXPECT_EQ(snps_dcd_ops_enable(&sc, 0), SNPS_DCD_EATTACHED) << "endpoint 0 could not be enabled";
    EXPECT_GE(timetick_get_ms() - start, SNPS_DCD_CMD_TIMEOUT_MS);
    EXPECT_EQ(reg(SNPS_DALEPENA), 0u);
    EXPECT_EQ(reg(SNPS_DCTL) & SNPS_DCTL_RUN_STOP, 0u) << "never runs without endpoint 0";
    EXPECT_EQ(sc.eps[0].rings, nullptr);
    EXPECT_EQ(sc.dma_used, used) << "endpoint 0's memory given back";
    EXPECT_EQ(snps_dcd_device_soft_reset(&sc), SNPS_DCD_TIMEOUT);
    board_usb_hold_commands(0);
    set_reg(SNPS_DCTL, 0);
    EXPECT_EQ(snps_dcd_device_soft_reset(&sc), 0);
    EXPECT_EQ(snps_dcd_write_general_command(&sc, 0x402 | SNPS_CMD_ACTIVE, 0), 0) << "answers again";
    ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
    EXPECT_EQ(reg(SNPS_DALEPENA), 3u);
    snps_usb3_dcd_detach(&sc);
  });
}

}  // namespace
