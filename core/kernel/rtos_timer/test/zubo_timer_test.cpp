// The zubo timer API as firmware code uses it: definition, arming by
// relative and absolute time, the information queries, stopping,
// undefinition and sleeping, over the timer services.
#include "zubo_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "rtos_timer_env.h"
#include "timer.h"
#include "vekt.h"

namespace {

// Board clock counts in one millisecond: 40 ms is 40 * 19200 = 768000 counts. Times handed to the
// timer calls in milliseconds are checked against the clock through this factor.
constexpr uint64_t kMs = 19200;

// Filled by note_callback on the thread that runs it and read by the test only after
// g_callback_done is set, which is what keeps the two from touching the vectors at once.
std::vector<std::string> g_callback_threads;
std::vector<uint32_t> g_callback_data;
vekt_signal_t g_callback_done;

// The signal is set last: a test woken by it must find both entries already recorded.
void note_callback(uint32_t data) {
  g_callback_threads.push_back(rtt::thread_name());
  g_callback_data.push_back(data);
  vekt_signal_set(&g_callback_done, 1);
}

// The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value;
// after a failed definition the test therefore goes on with whatever handle was left in h.
zubo_timer_handle_t define(uint8_t notify_type, void *target, uint32_t data, uint32_t deferrable = 0) {
  zubo_timer_def_attr attr{deferrable, notify_type, target, data};
  zubo_timer_handle_t h = nullptr;
  EXPECT_EQ(zubo_Timer_Def(&h, &attr), ZUBO_TIMER_OK);
  return h;
}

// Hands the status back unchecked, so each caller decides whether a failure ends the test. With
// the default reload of 0 the timer fires once.
int arm_ms(zubo_timer_handle_t h, uint64_t ms, uint64_t reload_ms = 0) {
  zubo_timer_set_attr set{ms, reload_ms, TIMER_UNIT_MSEC};
  return zubo_Timer_Set(h, &set);
}

TEST(ZuboTimer, DefinitionFillsTheObjectForTheServicesAndRefusesBadArguments) {
  rtt::boot([] {
    vekt_signal_t signal;
    vekt_signal_init(&signal);
    // Block counts are compared with this baseline, so whatever the boot itself allocated does not
    // matter.
    uint32_t before = rtt::heap_blocks();
    zubo_timer_handle_t h = define(ZUBO_TIMER_NOTIFY_SIGNAL, &signal, 0x8, 1);
    auto *t = static_cast<timer_type *>(h);
    EXPECT_EQ(t->group, &timer_default_group);  // deferrable
    EXPECT_EQ(t->kind, TIMER_NOTIFY_SIGNAL);
    EXPECT_EQ(t->owner_word, TIMER_OWNER_WORD);
    EXPECT_EQ(t->caller_tag, TIMER_CALLER_FIRMWARE);
    EXPECT_EQ(rtt::heap_blocks(), before + 1);
    zubo_timer_handle_t nd = define(ZUBO_TIMER_NOTIFY_NONE, nullptr, 0, 0);
    EXPECT_EQ(static_cast<timer_type *>(nd)->group, &timer_non_defer_group);

    // Notify type 3 is no kind the services know: refused, nothing kept.
    zubo_timer_def_attr bad{0, 3, &signal, 1};
    // Starts non-null so that the null check below proves the refused call wrote to it.
    zubo_timer_handle_t out = &signal;
    EXPECT_EQ(zubo_Timer_Def(&out, &bad), ZUBO_TIMER_ERR_REFUSED);
    EXPECT_EQ(out, nullptr);
    // The notify type is bad here too, yet the answer is the parameter error and not the refusal:
    // the null output pointer is what decides.
    EXPECT_EQ(zubo_Timer_Def(nullptr, &bad), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(zubo_Timer_Def(&out, nullptr), ZUBO_TIMER_ERR_PARAM);
    zubo_timer_def_attr ok{0, 0, nullptr, 0};
    EXPECT_EQ(timer_obj_def(&out, &ok, 0, TIMER_CALLER_FIRMWARE), ZUBO_TIMER_ERR_PARAM);  // no owner word
    EXPECT_EQ(rtt::heap_blocks(), before + 2);

    // Never armed: undefining answers -13 and frees the object all the same.
    EXPECT_EQ(zubo_Timer_Undef(h), ZUBO_TIMER_ERR_UNDEF_NOT_ARMED);
    EXPECT_EQ(zubo_Timer_Undef(nd), ZUBO_TIMER_ERR_UNDEF_NOT_ARMED);
    EXPECT_EQ(rtt::heap_blocks(), before);
    EXPECT_EQ(zubo_Timer_Undef(nullptr), ZUBO_TIMER_ERR_PARAM);
  });
}

TEST(ZuboTimer, SignalAndCallbackTimersNotifyWhenDue) {
  rtt::boot([] {
    // These vectors outlive a single run of the test, and the comparison with exactly one entry of
    // 77 needs them empty.
    g_callback_threads.clear();
    g_callback_data.clear();
    vekt_signal_init(&g_callback_done);
    vekt_signal_t signal;
    vekt_signal_init(&signal);
    zubo_timer_handle_t s = define(ZUBO_TIMER_NOTIFY_SIGNAL, &signal, 0x30);
    zubo_timer_handle_t c = define(ZUBO_TIMER_NOTIFY_CALLBACK, reinterpret_cast<void *>(note_callback), 77);
    // Read before either timer is armed, so the 40 ms and 60 ms lower bounds hold however long the
    // arming takes.
    uint64_t start = board_clock_now();
    ASSERT_EQ(arm_ms(s, 40), ZUBO_TIMER_OK);
    ASSERT_EQ(arm_ms(c, 60), ZUBO_TIMER_OK);
    // Waits for both bits of 0x30, 0x10 and 0x20, so a timer that set only part of its mask would
    // leave the test blocked here.
    EXPECT_EQ(vekt_signal_wait(&signal, 0x30, VEKT_SIGNAL_ALL) & 0x30, 0x30u);
    EXPECT_GE(board_clock_now() - start, 40 * kMs);
    vekt_signal_wait(&g_callback_done, 1, VEKT_SIGNAL_ANY);
    EXPECT_GE(board_clock_now() - start, 60 * kMs);
    // Must stop the test on a mismatch, since the next line indexes the first entry.
    ASSERT_EQ(g_callback_data, std::vector<uint32_t>{77});
    EXPECT_EQ(g_callback_threads[0], "tmr_slave1");
    // Both one-shots have fired by now, and an expired timer answers like one that was never
    // armed.
    EXPECT_EQ(zubo_Timer_Undef(s), ZUBO_TIMER_ERR_UNDEF_NOT_ARMED);
    EXPECT_EQ(zubo_Timer_Undef(c), ZUBO_TIMER_ERR_UNDEF_NOT_ARMED);
  });
}

TEST(ZuboTimer, InformationOfAnArmedTimerAndOfOneThatExpired) {
  rtt::boot([] {
    zubo_timer_handle_t h = define(ZUBO_TIMER_NOTIFY_NONE, nullptr, 0);
    ASSERT_EQ(arm_ms(h, 500), ZUBO_TIMER_OK);
    // Read just after the arming, so it can lie slightly past the true start; the check on the
    // expiry time allows one millisecond, 19200 counts, for that.
    uint64_t armed_at = board_clock_now();
    vekt_timer_sleep(100 * kMs);
    uint64_t v = 0;
    zubo_timer_info_type info{ZUBO_TIMER_INFO_EXPIRES_AT, TIMER_UNIT_TICK};
    ASSERT_EQ(zubo_Timer_Get_Timer_Info(h, &info, &v), ZUBO_TIMER_OK);
    EXPECT_NEAR((double)v, (double)(armed_at + 500 * kMs), (double)kMs);
    info = {ZUBO_TIMER_INFO_DURATION, TIMER_UNIT_MSEC};
    ASSERT_EQ(zubo_Timer_Get_Timer_Info(h, &info, &v), ZUBO_TIMER_OK);
    EXPECT_EQ(v, 500u);
    info = {ZUBO_TIMER_INFO_REMAINING, TIMER_UNIT_MSEC};
    ASSERT_EQ(zubo_Timer_Get_Timer_Info(h, &info, &v), ZUBO_TIMER_OK);
    // 500 ms armed less 100 ms slept leaves 400, with 2 ms allowed for the time the calls take and
    // for rounding.
    EXPECT_NEAR((double)v, 400.0, 2.0);
    info = {3, TIMER_UNIT_MSEC};
    // A non-zero start value shows that the failed query clears the output.
    v = 1;
    EXPECT_EQ(zubo_Timer_Get_Timer_Info(h, &info, &v), ZUBO_TIMER_ERR_INFO_TYPE);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(zubo_Timer_Get_Timer_Info(h, nullptr, &v), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(zubo_Timer_Get_Timer_Info(h, &info, nullptr), ZUBO_TIMER_ERR_PARAM);

    vekt_timer_sleep(500 * kMs);  // the one-shot has expired
    info = {ZUBO_TIMER_INFO_REMAINING, TIMER_UNIT_MSEC};
    v = 1;
    EXPECT_EQ(zubo_Timer_Get_Timer_Info(h, &info, &v), ZUBO_TIMER_ERR_NOT_ARMED);
    EXPECT_EQ(v, 0u);
    zubo_Timer_Undef(h);
  });
}

TEST(ZuboTimer, StopAbsoluteArmingAndTheirRefusals) {
  rtt::boot([] {
    vekt_signal_t signal;
    vekt_signal_init(&signal);
    zubo_timer_handle_t h = define(ZUBO_TIMER_NOTIFY_SIGNAL, &signal, 1);
    EXPECT_EQ(zubo_Timer_Stop(h), ZUBO_TIMER_ERR_REFUSED);  // not armed
    ASSERT_EQ(arm_ms(h, 30), ZUBO_TIMER_OK);
    EXPECT_EQ(zubo_Timer_Stop(h), ZUBO_TIMER_OK);
    // Sleeps well past the 30 ms at which the stopped timer was due, so a clear bit means the stop
    // took effect and not that the check came early.
    vekt_timer_sleep(60 * kMs);
    EXPECT_EQ(vekt_signal_get(&signal) & 1, 0u);

    // An absolute time is in board clock counts, not milliseconds: 25 * 19200 = 480000 counts from
    // now.
    uint64_t when = board_clock_now() + 25 * kMs;
    ASSERT_EQ(zubo_Timer_Set_Absolute(h, when), ZUBO_TIMER_OK);
    vekt_signal_wait(&signal, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    EXPECT_GE(board_clock_now(), when);

    zubo_timer_set_attr bad_unit{1, 0, ZUBO_TIMER_UNITS};
    EXPECT_EQ(zubo_Timer_Set(h, &bad_unit), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(zubo_Timer_Set(h, nullptr), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(zubo_Timer_Set(nullptr, &bad_unit), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(zubo_Timer_Set_Absolute(h, 0), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(zubo_Timer_Set_Absolute(nullptr, when), ZUBO_TIMER_ERR_PARAM);
    EXPECT_EQ(zubo_Timer_Stop(nullptr), ZUBO_TIMER_ERR_PARAM);
    zubo_Timer_Undef(h);
  });
}

TEST(ZuboTimer, SleepBlocksForTheTimeInItsUnit) {
  rtt::boot([] {
    uint64_t start = board_clock_now();
    EXPECT_EQ(zubo_Timer_Sleep(30, TIMER_UNIT_MSEC, 1), ZUBO_TIMER_OK);
    EXPECT_GE(board_clock_now() - start, 30 * kMs);
    // The upper bound catches a sleep taken in the wrong unit or rounded up too far: the accepted
    // range is 576000 to under 768000 counts.
    EXPECT_LT(board_clock_now() - start, 40 * kMs);
    EXPECT_EQ(zubo_Timer_Sleep(30, ZUBO_TIMER_UNITS, 1), ZUBO_TIMER_ERR_PARAM);
  });
}

}  // namespace
