// The TLMM block as the pin and GPIO interrupt drivers program it: pad
// levels, interrupt status latching, the summary and direct-connect lines,
// and the hardware revision register.
#include <gtest/gtest.h>

#include "board.h"
#include "board_up.h"
#include "board_tlmm.h"

namespace {

// Pin register blocks lie BOARD_TLMM_PIN_STRIDE apart, and off selects the register inside one.
// The pin is not range-checked.
uint32_t pin_reg(uint32_t pin, uint32_t off) { return BOARD_TLMM_BASE + pin * BOARD_TLMM_PIN_STRIDE + off; }

// The lock is dropped before returning, so the answer is a snapshot.
bool pending(uint32_t line) {
  board_lock();
  bool p = board_irq_is_pending(line) != 0;
  board_unlock();
  return p;
}

// Builds the whole configuration word, so writing it replaces detection, polarity and target
// together. Direct connect is left out.
uint32_t intr_cfg(uint32_t det, bool pol_high, uint32_t target = BOARD_TLMM_TARGET_APPS) {
  return BOARD_TLMM_INTR_ENABLE | (pol_high ? BOARD_TLMM_INTR_POL_HIGH : 0u) | (det << BOARD_TLMM_INTR_DET_SHIFT) |
         (target << BOARD_TLMM_INTR_TARGET_SHIFT);
}

TEST(BoardTlmm, PadFollowsTheOutsideUnlessThePinDrives) {
  board_up b;
  // All ones go in and only the writable bits read back. The zero write that follows clears output
  // enable, so the outside level decides the pad.
  board_reg_write32(pin_reg(7, BOARD_TLMM_CFG_OFFSET), 0xFFFFFFFFu);
  EXPECT_EQ(board_reg_read32(pin_reg(7, BOARD_TLMM_CFG_OFFSET)), BOARD_TLMM_CFG_WRITABLE);
  board_reg_write32(pin_reg(7, BOARD_TLMM_CFG_OFFSET), 0);
  board_tlmm_set_input(7, 1);
  EXPECT_EQ(board_reg_read32(pin_reg(7, BOARD_TLMM_IN_OUT_OFFSET)), BOARD_TLMM_IN_OUT_IN);
  // Bit 0 is the pad's: writing it changes nothing.
  board_reg_write32(pin_reg(7, BOARD_TLMM_IN_OUT_OFFSET), 0);
  EXPECT_EQ(board_tlmm_pin_level(7), 1);
  // The output bit is still 0 from the write above, so enabling the driver takes the pad low
  // although the outside still holds 1.
  board_reg_write32(pin_reg(7, BOARD_TLMM_CFG_OFFSET), BOARD_TLMM_CFG_OE);
  EXPECT_EQ(board_reg_read32(pin_reg(7, BOARD_TLMM_IN_OUT_OFFSET)), 0u);
  board_reg_write32(pin_reg(7, BOARD_TLMM_IN_OUT_OFFSET), BOARD_TLMM_IN_OUT_OUT);
  EXPECT_EQ(board_reg_read32(pin_reg(7, BOARD_TLMM_IN_OUT_OFFSET)), BOARD_TLMM_IN_OUT_IN | BOARD_TLMM_IN_OUT_OUT);
  EXPECT_EQ(board_tlmm_pin_output(7), 1);
}

// Nothing clears the status inside a row, so once an entry of latched is true the later ones are
// too, and each row needs a fresh board. With rising detection, levels 0, 1, 0 give false, true,
// true: the fall does not undo the latch.
TEST(BoardTlmm, DetectedEventsLatchAndRaiseTheSummaryLine) {
  const struct {
    uint32_t det;
    bool pol_high;
    int levels[3];  // applied in turn, starting from low
    bool latched[3];
  } cases[] = {
      {BOARD_TLMM_INTR_DET_LEVEL, true, {1, 0, 0}, {true, true, true}},
      {BOARD_TLMM_INTR_DET_LEVEL, false, {1, 1, 1}, {false, false, false}},
      {BOARD_TLMM_INTR_DET_RISING, true, {0, 1, 0}, {false, true, true}},
      {BOARD_TLMM_INTR_DET_FALLING, true, {1, 1, 0}, {false, false, true}},
      {BOARD_TLMM_INTR_DET_BOTH, true, {1, 1, 1}, {true, true, true}},
  };
  for (const auto &c : cases) {
    board_up b;
    board_tlmm_set_input(3, 1);  // an active-low level pin must not latch while high
    // Both levels are set before detection is configured. In the falling and both-edges rows this
    // step from 1 to 0 would otherwise latch an event before the first level is applied.
    board_tlmm_set_input(3, c.det == BOARD_TLMM_INTR_DET_LEVEL && !c.pol_high ? 1 : 0);
    board_reg_write32(pin_reg(3, BOARD_TLMM_INTR_CFG_OFFSET), intr_cfg(c.det, c.pol_high));
    for (int i = 0; i < 3; i++) {
      board_tlmm_set_input(3, c.levels[i]);
      EXPECT_EQ(board_reg_read32(pin_reg(3, BOARD_TLMM_INTR_STATUS_OFFSET)) != 0, c.latched[i]) << c.det << " " << i;
      EXPECT_EQ(pending(BOARD_TLMM_SUMMARY_IRQ), c.latched[i]) << c.det << " " << i;
    }
  }
}

TEST(BoardTlmm, StatusClearsUnlessTheLevelHoldsAndSoftwareCanSetIt) {
  board_up b;
  board_reg_write32(pin_reg(5, BOARD_TLMM_INTR_CFG_OFFSET), intr_cfg(BOARD_TLMM_INTR_DET_LEVEL, true));
  board_tlmm_set_input(5, 1);
  // The write of 0 does not stick while the pin is high: the level holds the status at 1. Once the
  // pin drops, the same write clears it.
  board_reg_write32(pin_reg(5, BOARD_TLMM_INTR_STATUS_OFFSET), 0);
  EXPECT_EQ(board_tlmm_pin_intr_status(5), 1u);
  board_tlmm_set_input(5, 0);
  board_reg_write32(pin_reg(5, BOARD_TLMM_INTR_STATUS_OFFSET), 0);
  EXPECT_EQ(board_tlmm_pin_intr_status(5), 0u);
  EXPECT_FALSE(pending(BOARD_TLMM_SUMMARY_IRQ));
  // The pin is low here, so this event comes from software alone.
  board_reg_write32(pin_reg(5, BOARD_TLMM_INTR_STATUS_OFFSET), 1);
  EXPECT_TRUE(pending(BOARD_TLMM_SUMMARY_IRQ));
  // Routed to another processor: latched, but not this processor's line.
  board_reg_write32(pin_reg(5, BOARD_TLMM_INTR_CFG_OFFSET), intr_cfg(BOARD_TLMM_INTR_DET_LEVEL, true, 1));
  EXPECT_FALSE(pending(BOARD_TLMM_SUMMARY_IRQ));
  EXPECT_EQ(board_tlmm_pin_intr_status(5), 1u);
}

TEST(BoardTlmm, DirectConnectLineFollowsThePinWithItsPolarity) {
  board_up b;
  const uint32_t index = 2, pin = 33, line = BOARD_TLMM_DIR_CONN_IRQ(2);
  ASSERT_EQ(line, 246u);
  // The interrupt enable stays clear, which is why the summary line must remain quiet.
  board_reg_write32(pin_reg(pin, BOARD_TLMM_INTR_CFG_OFFSET), BOARD_TLMM_INTR_DIR_CONN_EN);
  board_reg_write32(BOARD_TLMM_BASE + BOARD_TLMM_DIR_CONN_OFFSET + 4 * index, pin | BOARD_TLMM_DIR_CONN_POL_HIGH);
  board_tlmm_set_input(pin, 1);
  EXPECT_TRUE(pending(line));
  EXPECT_FALSE(pending(BOARD_TLMM_SUMMARY_IRQ));
  board_tlmm_set_input(pin, 0);
  EXPECT_FALSE(pending(line));
  // Polarity clear presents an active-low pin as active high.
  board_reg_write32(BOARD_TLMM_BASE + BOARD_TLMM_DIR_CONN_OFFSET + 4 * index, pin);
  // The pin is still 0 from before, so the polarity write alone raises the line.
  EXPECT_TRUE(pending(line));
  EXPECT_EQ(board_reg_read32(BOARD_TLMM_BASE + BOARD_TLMM_DIR_CONN_OFFSET + 4 * index), pin);
}

TEST(BoardTlmm, HardwareRevisionCarriesThePartNumber) {
  board_up b;
  uint32_t rev = board_reg_read32(BOARD_TLMM_BASE + BOARD_TLMM_HW_REVISION_OFFSET);
  // The part number sits in bits 12 to 27, below a four-bit field: 0x20107000 would give 0x107 and
  // 2.
  EXPECT_EQ((rev >> 12) & 0xFFFFu, 0x107u);
  EXPECT_EQ(rev >> 28, 1u);
  board_reg_write32(BOARD_TLMM_BASE + BOARD_TLMM_HW_REVISION_OFFSET, 0);
  EXPECT_EQ(board_reg_read32(BOARD_TLMM_BASE + BOARD_TLMM_HW_REVISION_OFFSET), rev);
  board_tlmm_set_hw_revision(0x20107000u);
  EXPECT_EQ(board_reg_read32(BOARD_TLMM_BASE + BOARD_TLMM_HW_REVISION_OFFSET), 0x20107000u);
}

}  // namespace
