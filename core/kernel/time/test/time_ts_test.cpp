// Time stamps: conversions to and from milliseconds and seconds, and the
// exact accumulation of system ticks in 1/49152 sub-units.
#include <gtest/gtest.h>

#include "time_ts.h"

namespace {

uint64_t value(const qword_type &q) { return (uint64_t)q.high << 32 | q.low; }
qword_type qw_of(uint64_t v) { return qword_type{(uint32_t)v, (uint32_t)(v >> 32)}; }

TEST(TimeTs, ConvertsToMillisecondsRoundingToTheNearest) {
  struct row {
    uint64_t ts, ms;
  };
  const row rows[] = {
      {0x10000, 1},                        // 1.25 ms
      {0x40000, 5},                        // 5 ms
      {0x20000, 3},                        // 2.5 ms goes up
      {0x10000 | 39321, 2},                // 2.05 ms
      {49151, 1},                          // just under one unit
      {(800000ull << 16), 1000000},        // 1000 s
      {(0x123456789ull << 16), 6108397931ull},  // the high word in use
  };
  for (const row &r : rows) {
    qword_type q = qw_of(r.ts);
    time_ts_to_ms(&q);
    EXPECT_EQ(value(q), r.ms) << std::hex << r.ts;
  }
}

TEST(TimeTs, MillisecondsBecomeWholeUnits) {
  qword_type q = qw_of(1000);
  time_ms_to_ts(&q);
  EXPECT_EQ(value(q), 800ull << 16);
  q = qw_of(1);
  time_ms_to_ts(&q);  // 0.8 units truncate
  EXPECT_EQ(value(q), 0u);
  q = qw_of(5000000000ull);
  time_ms_to_ts(&q);
  EXPECT_EQ(value(q), 4000000000ull << 16);
}

TEST(TimeTs, SecondsTruncate) {
  const qword_type one_s = qw_of(800ull << 16), under = qw_of((800ull << 16) - 1),
                   big = qw_of((800ull * 4000000000ull) << 16);
  EXPECT_EQ(time_ts_to_secs(&one_s), 1u);
  EXPECT_EQ(time_ts_to_secs(&under), 0u);
  EXPECT_EQ(time_ts_to_secs(&big), 4000000000u);
}

TEST(TimeTs, TicksAccumulateInSubunitsWithCarry) {
  qword_type q = qw_of(0);
  time_ts_add_ticks(&q, 19200);  // 1 ms
  EXPECT_EQ(q.high, 0u);
  EXPECT_EQ(value(q), 39321u);
  q = qw_of(0);
  time_ts_add_ticks(&q, 24000);  // 1.25 ms
  EXPECT_EQ(value(q), 1ull << 16);
  // The fraction carries into the units.
  q = qw_of((7ull << 16) | 49151);
  time_ts_add_ticks(&q, 1);  // 2.048 sub-units
  EXPECT_EQ(value(q), (8ull << 16) | 1);
  // A day of ticks from a time stamp whose units fill the high word.
  q = qw_of(0x0000123400000000ull);
  time_ts_add_ticks(&q, 86400ull * 19200000ull);
  EXPECT_EQ(value(q), 0x0000123400000000ull + (69120000ull << 16));
}

TEST(TimeTs, MillisecondsAndSlowClockAddAsTicks) {
  qword_type a = qw_of(5), b = qw_of(5);
  time_ts_add_ms(&a, 3);
  time_ts_add_ticks(&b, 3 * 19200);
  EXPECT_EQ(value(a), value(b));
  a = qw_of(0);
  b = qw_of(0);
  time_ts_add_sclk(&a, 32768);
  time_ts_add_ticks(&b, 32768ull * 586);
  EXPECT_EQ(value(a), value(b));
  a = qw_of(0);
  time_ts_add_sclk(&a, TIME_TS_MAX_SCLK);
  EXPECT_NE(value(a), 0u);
}

TEST(TimeTs, SlowClockCountBeyondTheLimitIsFatal) {
  qword_type q = qw_of(0);
  EXPECT_EXIT(time_ts_add_sclk(&q, TIME_TS_MAX_SCLK + 1), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(time_ts_to_ms(nullptr), testing::ExitedWithCode(3), "");
}

}  // namespace
