// The serial-core HAL's arithmetic and refusals.
#include <gtest/gtest.h>

#include "board.h"
#include "board_yub.h"
#include "bus_test_env.h"
#include "hal_yub.h"

namespace {

// Checks the serial-core HAL in two ways. The divider test is pure arithmetic and needs no booted
// environment; the others run inside bst::run, reset a core, call the HAL and compare return codes
// or register bits. The masks in those comparisons pick out the fields under test, so other bits
// of the same register may change without a failure.
TEST(HalYub, I2cClockDividersAtA19200KhzInput) {
  struct row {
    uint32_t bus_khz, rc, divider;
  };
  // The accepted rows agree with 19200 / (2 x bus_khz) - 3, rounded down: 100 kHz gives 96 - 3 =
  // 93, 400 gives 24 - 3 = 21, and 1000 gives 9 - 3 = 6. At 3400 the quotient is 2, too small to
  // take 3 from, and the call returns 6; 3401 gets a different code, 7.
  const row rows[] = {{100, 0, 93}, {400, 0, 21}, {3400, 6, 0}, {3401, 7, 0}, {1000, 0, 6}};
  for (const row &r : rows) {
    uint32_t v = 0;
    EXPECT_EQ(HAL_yub_I2cClockValue(19200, r.bus_khz, 0, 0, &v), r.rc) << r.bus_khz;
    if (r.rc == 0) {
      EXPECT_EQ(v & 0xFF, r.divider) << r.bus_khz;
    }
  }
}

TEST(HalYub, CountsAndStatesOutOfRangeAreRefused) {
  bst::run([] {
    uint32_t b = BOARD_YUB_I2C_BASE;
    HAL_yub_Reset(b, nullptr);
    // The largest count taken is 0xFFFF; one more is refused, not cut down to 16 bits.
    EXPECT_EQ(HAL_yub_SetOutputCount(b, 0x10000), 1u);
    EXPECT_EQ(HAL_yub_SetOutputCount(b, 0xFFFF), 0u);
    EXPECT_EQ(HAL_yub_SetRunState(b, 2), 1u);
    EXPECT_EQ(HAL_yub_AckOperational(b, 0x1), 1u);
    EXPECT_EQ(HAL_yub_ClearErrorFlags(b, 0x2), 1u);
    HAL_yub_FifoGeometry g{};
    HAL_yub_GetFifoGeometry(b, &g);
    EXPECT_EQ(g.output_block_words, BOARD_YUB_BLOCK_WORDS);
    EXPECT_EQ(g.output_fifo_words, BOARD_YUB_FIFO_WORDS);
    EXPECT_EQ(HAL_yub_SetRunState(b, HAL_YUB_RUNSTATE_RUN), 0u);
    EXPECT_EQ(HAL_yub_GetRunState(b), HAL_YUB_RUNSTATE_RUN);
    EXPECT_EQ(HAL_yub_SetRunState(b, HAL_YUB_RUNSTATE_RESET), 0u);
    EXPECT_EQ(HAL_yub_GetRunState(b), HAL_YUB_RUNSTATE_RESET);
  });
}

// One side's mode changes alone and clears that side's counts only; the
// I2C start-up leaves the fields the mini-core needs.
TEST(HalYub, OneSidesModeClearsOnlyItsCountsAndI2cStartUpSetsItsFields) {
  bst::run([] {
    uint32_t b = BOARD_YUB_I2C_BASE;
    HAL_yub_Reset(b, nullptr);
    HAL_yub_SetIoModes(b, HAL_YUB_IO_MODE_BLOCK, HAL_YUB_IO_MODE_BLOCK, 0, 1, 1);
    ASSERT_EQ(HAL_yub_SetOutputCountMode(b, HAL_YUB_IO_MODE_BLOCK, 40, 0), 0u);
    ASSERT_EQ(HAL_yub_SetInputCountMode(b, HAL_YUB_IO_MODE_BLOCK, 50, 0), 0u);
    HAL_yub_SetOutputMode(b, HAL_YUB_IO_MODE_FIFO);
    uint32_t out = 9, in = 9;
    HAL_yub_GetIoModes(b, &out, &in);
    EXPECT_EQ(out, HAL_YUB_IO_MODE_FIFO);
    EXPECT_EQ(in, HAL_YUB_IO_MODE_BLOCK);
    // The counts were set to 40 and 50 above: changing the output mode clears the 40 and must
    // leave the 50.
    EXPECT_EQ(board_reg_read32(b + HAL_YUB_OUTPUT_COUNT), 0u);
    EXPECT_EQ(board_reg_read32(b + HAL_YUB_INPUT_COUNT), 50u);
    HAL_yub_SetInputMode(b, HAL_YUB_IO_MODE_BAM);
    HAL_yub_GetIoModes(b, &out, &in);
    EXPECT_EQ(out, HAL_YUB_IO_MODE_FIFO);
    EXPECT_EQ(in, HAL_YUB_IO_MODE_BAM);
    EXPECT_EQ(board_reg_read32(b + HAL_YUB_INPUT_COUNT), 0u);
    HAL_yub_I2cInit(b);
    uint32_t cfg = board_reg_read32(b + YUB_CONFIG);
    EXPECT_EQ((cfg >> 8) & 0xF, HAL_YUB_MINI_CORE_I2C);
    EXPECT_EQ(cfg & 0x1F, 7u);
    // The mask covers bits 6, 7, 12 to 14 and 16; just 12 to 14 may be set.
    EXPECT_EQ(cfg & 0x170C0u, 0x7000u);  // clocks on; no extended flag, output and input on
    EXPECT_EQ(board_reg_read32(b + YUB_IO_MODES) & 0x1C000u, 0xC000u);
    EXPECT_EQ(board_reg_read32(b + YUB_OPERATIONAL_MASK) & 0x300u, 0u);
    EXPECT_EQ(board_reg_read32(b + I2C_MASTER_CONFIG) & 1u, 1u);
  });
}

// The selected line's polarity bit only; bit 11 keeps the register's own.
TEST(HalYub, ChipSelectPolarityTouchesOnlyItsLine) {
  bst::run([] {
    uint32_t b = BOARD_YUB_SPI_BASE;
    HAL_yub_Reset(b, nullptr);
    HAL_yub_SpiSetCsPolarity(b, 2, 1);
    HAL_yub_SpiSetCsPolarity(b, 0, 1);
    EXPECT_EQ(board_reg_read32(b + HAL_YUB_SPI_IO_CONTROL) & 0xF0u, 0x50u);
    HAL_yub_SpiSetCsPolarity(b, 2, 0);
    EXPECT_EQ(board_reg_read32(b + HAL_YUB_SPI_IO_CONTROL) & 0xF0u, 0x10u);
    board_reg_write32(b + HAL_YUB_SPI_IO_CONTROL, 0x800u);
    HAL_yub_SpiSetCsPolarity(b, 1, 1);
    EXPECT_EQ(board_reg_read32(b + HAL_YUB_SPI_IO_CONTROL), 0x800u);
  });
}

}  // namespace
