// The legacy sleep-clock count: 586 timetick counts a tick, its rounding to
// milliseconds and its unit conversions.
#include <gtest/gtest.h>

#include "board.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"
#include "timetick.h"
#include "../src/timetick_internal.h"

namespace {

TEST(TimetickLegacy, MillisecondsRoundToNearest) {
  const struct {
    uint64_t ticks;
    uint64_t ms;
  } cases[] = {
      {33, 1},  // 19,338 counts: one millisecond and 138 counts
      {17, 1},  // 9,962 counts round up
      {16, 0},  // 9,376 counts round down
      {32764, 1000},
      {0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(timetick_sclk_to_ms(c.ticks), c.ms) << c.ticks;
    EXPECT_EQ(timetick_sclk_to_ms32((uint32_t)c.ticks), (uint32_t)c.ms) << c.ticks;
  }
}

TEST(TimetickLegacy, ConvertsUnitsToTicksAndBack) {
  const struct {
    uint32_t unit;
    uint32_t value;
    uint32_t ticks;
  } to[] = {
      {TIMETICK_UNIT_TICK, 123, 123},
      {TIMETICK_UNIT_USEC, 1000, 32},       // 192,000 / 5,860
      {TIMETICK_UNIT_MSEC, 1000, 32764},
      {TIMETICK_UNIT_SEC, 1, 32764},
      {TIMETICK_UNIT_MIN, 1, 1965870},      // 1,152,000,000 / 586
      {TIMETICK_UNIT_HOUR, 1, 117952218},
      {7, 4711, 4711},
  };
  for (const auto &c : to) {
    EXPECT_EQ(timetick_cvt_to_sclk(c.value, c.unit), c.ticks) << "unit " << c.unit;
    EXPECT_EQ(timetick_cvt_to_sclk64(c.value, c.unit), c.ticks) << "unit " << c.unit;
  }
  // Only the 64-bit form keeps the product of many hours.
  EXPECT_EQ(timetick_cvt_to_sclk64(2000000, TIMETICK_UNIT_HOUR), 2000000ull * 3600 * 19200000 / 586);
  EXPECT_EQ(timetick_cvt_to_sclk(2000000, TIMETICK_UNIT_HOUR),
            (uint32_t)((uint64_t)(uint32_t)(2000000u * 3600u) * 19200000 / 586));

  const struct {
    uint32_t unit;
    uint32_t ticks;
    uint32_t value;
  } from[] = {
      {TIMETICK_UNIT_TICK, 9, 9},
      {TIMETICK_UNIT_USEC, 33, 1000},   // 1.007 ms: whole tenths, times 100 us
      {TIMETICK_UNIT_USEC, 1, 0},
      {TIMETICK_UNIT_USEC, 2, 100},
      {TIMETICK_UNIT_MSEC, 17, 1},
      {TIMETICK_UNIT_SEC, 32765, 1},
      {TIMETICK_UNIT_SEC, 32764, 0},
      {TIMETICK_UNIT_MIN, 1965871, 1},
      {TIMETICK_UNIT_HOUR, 117952218, 0},
      {7, 4711, 4711},
  };
  for (const auto &c : from) EXPECT_EQ(timetick_cvt_from_sclk(c.ticks, c.unit), c.value) << "unit " << c.unit;

  EXPECT_EQ(timetick_ms_to_sclk(1000), 32764u);
  EXPECT_EQ(timetick_ms_to_sclk64(1000000000000ull), 1000000000000ull * 19200 / 586);
  EXPECT_EQ(timetick_us_to_sclk(1000000), 32764u);
  EXPECT_EQ(timetick_us_to_sclk64(30), 0u);
  EXPECT_EQ(timetick_sclk_to_us(32764), 999984u);
}

TEST(TimetickLegacy, CountFollowsTheTimerAndElapsedWrapsIn32Bits) {
  sdt::with_dal([] {
    tx_thread_sleep(100);
    uint64_t sclk = timetick_get_sclk();
    EXPECT_EQ(sclk, board_clock_now() / 586);
    EXPECT_EQ(timetick_get_sclk64(), sclk);
    EXPECT_EQ(timetick_get_ms(), (uint32_t)timetick_sclk_to_ms(sclk));
    // Two seconds back from one second of count: the start lies before the
    // 32-bit count's wrap.
    uint32_t start = (uint32_t)sclk - 65530u;
    EXPECT_EQ(timetick_get_elapsed(start, TIMETICK_UNIT_SEC), 2u);
    EXPECT_EQ(timetick_get_elapsed(0xFFFFFFFFu, TIMETICK_UNIT_TICK), (uint32_t)sclk + 1u);
    timetick_legacy_reset();
  });
}

}  // namespace
