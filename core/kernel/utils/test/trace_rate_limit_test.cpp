// The trace rate limiter: disabled without its timer, and the window logic
// at given timer counts.
#include "trace_rate_limit.h"

#include <gtest/gtest.h>

#include "../src/trace_rate_limit_window.h"

namespace {

constexpr uint32_t kFrequency = 19200000;
constexpr uint64_t kMs = kFrequency / 1000;

TEST(TraceRateLimit, StaysDisabledWhileNoSystemTimerIsAttached) {
  trace_rate_limit_init();
  trace_rate_limit_set(100);
  EXPECT_EQ(trace_rate_limit_get(), 100u);
  EXPECT_FALSE(trace_rate_limit_active());
  EXPECT_EQ(trace_rate_limit_check(1000), 0);
}

TEST(TraceRateLimit, DropsWritesPastTheLimitUntilTheMillisecondEnds) {
  trace_rate_limit_init();
  const uint64_t t0 = 5 * kMs + 123;
  trace_rate_limit_enable(kFrequency, t0);
  trace_rate_limit_set(100);
  ASSERT_TRUE(trace_rate_limit_active());
  EXPECT_EQ(trace_rate_limit_check_at(40, t0 + 10), 0);
  EXPECT_EQ(trace_rate_limit_check_at(40, t0 + 20), 0);
  EXPECT_EQ(trace_rate_limit_check_at(40, t0 + 30), 1);
  EXPECT_EQ(trace_rate_limit_check_at(1, t0 + kMs - 1), 1);
  // The millisecond is over: a new window starts with this write alone.
  const uint64_t t1 = t0 + kMs;
  EXPECT_EQ(trace_rate_limit_check_at(40, t1), 0);
  EXPECT_EQ(trace_rate_limit_check_at(60, t1 + 1), 0);
  EXPECT_EQ(trace_rate_limit_check_at(1, t1 + 2), 1);
}

TEST(TraceRateLimit, ZeroLimitNeverDrops) {
  trace_rate_limit_init();
  trace_rate_limit_enable(kFrequency, 0);
  trace_rate_limit_set(0);
  EXPECT_FALSE(trace_rate_limit_active());
  EXPECT_EQ(trace_rate_limit_check_at(1000000, 1), 0);
}

}  // namespace
