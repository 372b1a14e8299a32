// The controller driver's commands and hard interrupt on the board's USB
// controller: a command's status comes back and the PHY's suspend bit is
// given back after it; the event count moves the write pointer, wrapping at
// the buffer's end, and is handed back to the controller.
#include <gtest/gtest.h>

#include "board.h"
#include "board_up.h"
#include "board_usb.h"
#include "hsu_hal.h"
#include "snps_dcd.h"

namespace {

uint32_t reg(uint32_t off) { return board_reg_read32(BOARD_USB_BASE + off); }
void set_reg(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_BASE + off, v); }

struct dcd_fixture : ::testing::Test {
  board_up up;
  snps_dcd_softc sc{};
  void SetUp() override {
    hsu_hal_reset_all();
    hsu_hal_init();
    sc.speed = 4;
  }
};

TEST_F(dcd_fixture, EndpointCommandReturnsItsStatusAndGivesThePhyItsSuspendBack) {
  set_reg(SNPS_GUSB2PHYCFG, SNPS_GUSB2PHYCFG_SUSPHY | 1u << 14 | 1u << 3);
  uint16_t status = 0;
  const uint32_t trb = BOARD_DDR_BASE + 0x01F00000u;
  ASSERT_EQ(snps_dcd_write_ep_command(&sc, 5, 0x406 | SNPS_CMD_ACTIVE, 0, trb, 0, &status), 0);
  EXPECT_EQ(status & 0x7F, 5u) << "Start Transfer's resource";
  EXPECT_EQ(reg(SNPS_DEPCMDPAR1(5)), trb);
  EXPECT_EQ(reg(SNPS_GUSB2PHYCFG), SNPS_GUSB2PHYCFG_SUSPHY | 1u << 3) << "suspend back, companions cleared";
  // A PHY that was awake stays as it was.
  set_reg(SNPS_GUSB2PHYCFG, 1u << 14);
  ASSERT_EQ(snps_dcd_write_ep_command(&sc, 2, 0x402 | SNPS_CMD_ACTIVE, 1, 0, 0, nullptr), 0);
  EXPECT_EQ(reg(SNPS_GUSB2PHYCFG), 1u << 14);
  EXPECT_EQ(snps_dcd_write_general_command(&sc, 0x402 | SNPS_CMD_ACTIVE, 20), 0);
  EXPECT_EQ(reg(SNPS_DGCMDPAR), 20u);
}

TEST_F(dcd_fixture, HardInterruptMovesTheWritePointerByTheCountAndWraps) {
  const uint32_t phys = BOARD_DDR_BASE + 0x01F00000u;
  uint8_t *virt = static_cast<uint8_t *>(board_phys_to_host(phys, 16));
  sc.event_buffer = snps_dcd_event_buffer{virt, phys, nullptr, 16, virt + 16, virt, virt};
  set_reg(SNPS_GEVNTADRLO(0), phys);
  set_reg(SNPS_GEVNTSIZ(0), 16);
  EXPECT_EQ(snps_dcd_intr(&sc), 0) << "nothing to do";
  auto events = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(snps_dcd_write_ep_command(&sc, 4, 0x502 | SNPS_CMD_ACTIVE, 0, 0, 0, nullptr), 0);
  };
  events(3);
  EXPECT_EQ(snps_dcd_intr(&sc), 1);
  EXPECT_EQ(sc.event_buffer.wr, virt + 12);
  EXPECT_EQ(reg(SNPS_GEVNTCOUNT(0)), 0u) << "the count is handed back";
  events(3);
  EXPECT_EQ(snps_dcd_intr(&sc), 1);
  EXPECT_EQ(sc.event_buffer.wr, virt + 8) << "past the end, wrapped by the size";
  EXPECT_EQ(sc.soft_events, 0u);
}

}  // namespace
