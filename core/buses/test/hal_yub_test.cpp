// The serial-core HAL's arithmetic and refusals.
#include <gtest/gtest.h>

#include "board_yub.h"
#include "bus_test_env.h"
#include "hal_yub.h"

namespace {

TEST(HalYub, I2cClockDividersAtA19200KhzInput) {
  struct row {
    uint32_t bus_khz, rc, divider;
  };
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

}  // namespace
