// The USB controller HAL on the board's USB controller: the version-8 table's
// slots by register and bit, the defaults of the slots no version fills, and
// ULPI access through the viewport.
#include <gtest/gtest.h>

#include "board.h"
#include "board_up.h"
#include "board_usb.h"
#include "hsu_hal.h"

namespace {

uint32_t reg(uint32_t off) { return board_reg_read32(BOARD_USB_BASE + off); }
void set_reg(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_BASE + off, v); }

// A fresh HAL on a fresh board: the last error clears only at init.
struct hal_fixture : ::testing::Test {
  board_up up;
  void SetUp() override {
    hsu_hal_reset_all();
    hsu_hal_init();
  }
};

TEST_F(hal_fixture, InitGivesOneCoreWithOnePortAndTheBaseTable) {
  EXPECT_EQ(hsu_hal_core_count(), 1u);
  EXPECT_EQ(hsu_hal_port_count(0), 1u);
  EXPECT_EQ(hsu_hal_last_error(0), HSU_HAL_OK);
  EXPECT_EQ(hsu_hal_last_error(1), HSU_HAL_NOT_SUPPORTED) << "no register base";
  EXPECT_EQ(hsu_hal_port_get(0, 1), nullptr);
  EXPECT_EQ(hsu_hal_last_error(0), HSU_HAL_BAD_PORT);
}

TEST_F(hal_fixture, SlotsSetTheirRegisterBitsAndRefuseBadArguments) {
  struct row {
    uint32_t slot, a, b, c;
    uint32_t off, mask, expect;  // the register's masked bits afterwards
    uint8_t error;
  } rows[] = {
      {25, 0x13, 0, 0, 0x09C, 0x400F, 0x4003, HSU_HAL_OK},   // version 6's five-bit field
      {98, 49, 0, 0, 0x25C, 0x1E00, 0, HSU_HAL_NOT_SUPPORTED},
      {98, 66, 0, 0, 0x25C, 0x1E00, 0, HSU_HAL_NOT_SUPPORTED},
      {98, 50, 0, 0, 0x25C, 0x1E00, 0, HSU_HAL_OK},
      {98, 53, 0, 0, 0x25C, 0x1E00, 3u << 9, HSU_HAL_OK},
      {45, 0, 0, 5, 0x1FC, 0xFFFFFFFF, 0, HSU_HAL_NOT_SUPPORTED},
      {45, 16, 0, 5, 0x23C, 0xFFFFFFFF, 0, HSU_HAL_NOT_SUPPORTED},
      {45, 3, 1, 0x15, 0x208, 0x1F001F, 0x150000, HSU_HAL_OK},
      {73, 16, 1, 0, 0x250, 0xFFFFFFFF, 0, HSU_HAL_NOT_SUPPORTED},
      {73, 2, 1, 0, 0x250, 0xFFFFFFFF, 1u << 18, HSU_HAL_OK},
      {75, 2, 1, 0, 0x250, 0xFFFFFFFF, 1u << 2, HSU_HAL_OK},
      {21, 1, 0, 0, 0x098, 0x80000000, 0x80000000, HSU_HAL_OK},  // bridge bypass
      {43, 1, 0, 0, 0x09C, 1u << 13, 1u << 13, HSU_HAL_OK},       // BAM disable
      {17, 2, 0, 0, 0x098, 0xC, 0x8, HSU_HAL_OK},
      {5, 0, 0, 0, 0x090, 0x7, 0, HSU_HAL_OK},
      {77, 1, 0, 0, 0x254, 1u << 11, 1u << 11, HSU_HAL_OK},
      {91, 1, 0, 0, 0x254, 1u << 4, 1u << 4, HSU_HAL_OK},
      {50, 1, 0, 0, 0x09C, 0xFFFFFFFF, 0, HSU_HAL_NOT_SUPPORTED},  // no version fills it
  };
  for (const row &r : rows) {
    hsu_hal_reset_all();
    hsu_hal_init();
    set_reg(r.off, 0);
    hsu_hal_call(0, r.slot, r.a, r.b, r.c, nullptr);
    EXPECT_EQ(reg(r.off) & r.mask, r.expect) << "slot " << r.slot << " value " << r.a;
    EXPECT_EQ(hsu_hal_last_error(0), r.error) << "slot " << r.slot << " value " << r.a;
  }
}

TEST_F(hal_fixture, GettersReadWhatTheSettersWrote) {
  hsu_hal_call(0, 25, 0x13, 0, 0, nullptr);
  EXPECT_EQ(hsu_hal_call(0, 24, 0, 0, 0, nullptr), 0x13u);
  hsu_hal_call(0, 98, 53, 0, 0, nullptr);
  EXPECT_EQ(hsu_hal_call(0, 97, 0, 0, 0, nullptr), 53u);
  EXPECT_EQ(hsu_hal_call(0, 44, 16, 0, 0, nullptr), 0x1Fu) << "an endpoint out of range";
  hsu_hal_set_bridge_bypass(0, 1);
  EXPECT_EQ(hsu_hal_get_bridge_bypass(0), 1u);
  hsu_hal_set_bridge_bypass(0, 0);
  EXPECT_EQ(hsu_hal_get_bridge_bypass(0), 0u);
  // The OR setters only add bits.
  hsu_hal_call(0, 112, 0x5, 0, 0, nullptr);
  hsu_hal_call(0, 112, 0x2, 0, 0, nullptr);
  EXPECT_EQ(hsu_hal_call(0, 111, 0, 0, 0, nullptr), 0x7u);
  set_reg(0x258, 0x12345678);
  EXPECT_EQ(hsu_hal_call(0, 94, 0, 0, 0, nullptr), 0x1234u);
  EXPECT_EQ(hsu_hal_call(0, 95, 0, 0, 0, nullptr), 0x5678u);
  hsu_hal_call(0, 96, 0, 0, 0, nullptr);
  EXPECT_EQ(reg(0x258), 0u);
}

TEST_F(hal_fixture, UlpiWriteAndReadThroughTheViewport) {
  EXPECT_EQ(hsu_hal_ulpi_write(0, 0, 0x16, 0xA5), (uint32_t)HSU_HAL_OK);
  uint8_t v = 0;
  EXPECT_EQ(hsu_hal_ulpi_read(0, 0, 0x16, &v), (uint32_t)HSU_HAL_OK);
  EXPECT_EQ(v, 0xA5);
  // Port 1 of a one-port core leaves the viewport untouched.
  set_reg(0x170, 0);
  EXPECT_EQ(hsu_hal_ulpi_read(0, 1, 0x16, &v), (uint32_t)HSU_HAL_BAD_PORT);
  EXPECT_EQ(reg(0x170), 0u);
  EXPECT_EQ(hsu_hal_last_error(0), HSU_HAL_BAD_PORT);
  // A PHY kind that is no ULPI refuses the viewport.
  hsu_hal_port_get(0, 0)->phy_kind = 1;
  EXPECT_EQ(hsu_hal_ulpi_write(0, 0, 0x16, 1), (uint32_t)HSU_HAL_PORT_NOT_ULPI);
  hsu_hal_port_get(0, 0)->phy_kind = 0;
}

}  // namespace
