// osal's timers over the running timer services: a timed wait woken by its
// timer, clearing and deleting, callbacks, and the layer's null checks.
#include <gtest/gtest.h>

#include <string.h>

#include "osal.h"
#include "timer_env.h"

namespace {

// Checks osal's timers against the simulated clock by arming them, sleeping or waiting past the
// deadline and then reading signal bits or the callback's counters. Signal tests use a bare task
// record with only its signal initialised, as a timer needs nothing else of it.
uint32_t g_calls;
// Starts nonzero, so a 0 seen later must have come from the callback.
uint32_t g_data = 0xFFFF;
void counting_cb(timer_cb_data_type data) {
  g_calls++;
  g_data = data;
}

TEST(OsalTimer, TimedWaitIsWokenByItsTimerAfterTheMilliseconds) {
  tmt::run([] {
    osal_tcb_type task{};
    vekt_signal_init(&task.signal);
    timer_type t;
    ASSERT_EQ(osal_def_timer(&t, &task, 0x4), OSAL_SUCCESS);
    EXPECT_EQ(t.group, &timer_default_group);
    uint64_t start = tmt::now();
    // Nothing sets 0x1, so only the timer can end this wait; the result is masked because it may
    // carry other bits.
    EXPECT_EQ(osal_timed_wait(&task, 0x4 | 0x1, &t, 30) & 0x4, 0x4u);
    uint64_t waited = tmt::now() - start;
    // The wait must last the full 30 ms and end less than 1 ms late.
    EXPECT_GE(waited, 30 * tmt::kMs);
    EXPECT_LT(waited, 31 * tmt::kMs);
    vekt_signal_destroy(&task.signal);
  });
}

TEST(OsalTimer, ClearingKeepsTheBitUnsetAndAnUnarmedTimerClearsWithoutFailure) {
  tmt::run([] {
    osal_tcb_type task{};
    vekt_signal_init(&task.signal);
    timer_type t;
    ASSERT_EQ(osal_def_timer_ex(&t, &task, 0x2), OSAL_SUCCESS);
    EXPECT_NE(t.group, &timer_default_group);  // the layer's own group
    EXPECT_EQ(osal_clr_timer(&t), OSAL_SUCCESS);  // not armed
    ASSERT_EQ(osal_set_timer(&t, 100), OSAL_SUCCESS);
    // The time left is in system ticks, so it is compared with milliseconds scaled by kMs; a
    // little has already passed since arming.
    uint64_t left = osal_get_timer(&t);
    EXPECT_GT(left, 99 * tmt::kMs);
    EXPECT_LE(left, 100 * tmt::kMs);
    EXPECT_EQ(osal_clr_timer(&t), OSAL_SUCCESS);
    EXPECT_EQ(osal_get_timer(&t), 0u);
    // Sleeps beyond the 100 ms deadline, so a timer that was still armed would have set its bit.
    tmt::sleep_until(tmt::now() + 150 * tmt::kMs);
    uint32_t bits = 0;
    osal_get_sigs(&task, &bits);
    EXPECT_EQ(bits & 0x2, 0u);
    EXPECT_EQ(osal_delete_timer(&t), OSAL_SUCCESS);
    EXPECT_EQ(t.state, TIMER_STATE_UNDEF);
    // Clearing and deleting the unarmed timer were not recorded as refusals.
    EXPECT_EQ(osal_timer_last_error(), 0u);
    vekt_signal_destroy(&task.signal);
  });
}

TEST(OsalTimer, CallbackTimerRunsItsFunctionWithDataZero) {
  tmt::run([] {
    g_calls = 0;
    timer_type t;
    ASSERT_EQ(osal_def_timer_cb_default(&t, nullptr, counting_cb), OSAL_SUCCESS);
    ASSERT_EQ(osal_set_timer(&t, 5), OSAL_SUCCESS);
    tmt::sleep_until(tmt::now() + 20 * tmt::kMs);
    EXPECT_EQ(g_calls, 1u);
    EXPECT_EQ(g_data, 0u);
  });
}

// Runs without the kernel, since the null checks come before any lock or timer service call.
TEST(OsalTimer, NullArgumentsAnswerTwo) {
  timer_type t;
  osal_tcb_type task{};
  EXPECT_EQ(osal_def_timer(nullptr, &task, 1), OSAL_NULL_PTR);
  EXPECT_EQ(osal_def_timer(&t, nullptr, 1), OSAL_NULL_PTR);
  EXPECT_EQ(osal_def_timer_cb(&t, &task, nullptr), OSAL_NULL_PTR);
  EXPECT_EQ(osal_set_timer(nullptr, 1), OSAL_NULL_PTR);
  EXPECT_EQ(osal_clr_timer(nullptr), OSAL_NULL_PTR);
  EXPECT_EQ(osal_delete_timer(nullptr), OSAL_NULL_PTR);
  EXPECT_EQ(osal_get_timer(nullptr), 0u);
  EXPECT_EQ(osal_timed_wait(&task, 1, nullptr, 5), 0u);
}

}  // namespace
