// The trace rate limiter: disabled without its timer, enabled by attaching it,
// and the window logic at given timer counts.
#include "trace_rate_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../src/trace_rate_limit_window.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "tx_api.h"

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

// The attach in a booted image; the bits of the result name what went wrong.
int attached_case() {
  int wrong = 0;
  kt::run([&wrong] {
    dalsys();
    trace_rate_limit_init();
    trace_rate_limit_set(100);
    if (!trace_rate_limit_active()) wrong |= 1;
    // No board time passes between these writes.
    if (trace_rate_limit_check(60) != 0) wrong |= 2;
    if (trace_rate_limit_check(60) != 1) wrong |= 4;
    tx_thread_sleep(1);  // a kernel tick, well past the millisecond
    if (trace_rate_limit_check(60) != 0) wrong |= 8;
    dalsys_deinit();
  });
  return wrong;
}

TEST(TraceRateLimit, AttachedSystemTimerEnablesItAndTheWindowFollowsItsCount) {
  // A process of its own: the device stays attached when the case ends.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(attached_case()), ::testing::ExitedWithCode(0), "");
}

TEST(TraceRateLimit, ZeroLimitNeverDrops) {
  trace_rate_limit_init();
  trace_rate_limit_enable(kFrequency, 0);
  trace_rate_limit_set(0);
  EXPECT_FALSE(trace_rate_limit_active());
  EXPECT_EQ(trace_rate_limit_check_at(1000000, 1), 0);
}

}  // namespace
