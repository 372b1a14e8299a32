// Timer groups and sleep deferral on the virtual clock: held-back groups,
// the deferrable flag, the first non-deferrable expiry and its watchers,
// the deferred match, and clearing one thread's timers.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>
#include <vector>

#include "board.h"
#include "f3_msg_sink.h"
#include "kernel_fixture.h"
#include "timer.h"
#include "timer_env.h"

namespace {

using tmt::kMs;

#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

constexpr uint32_t kFrame = BOARD_SYSTEM_TIMER_FRAME_BASE;

struct fired {
  uint32_t id;
  uint64_t at;
};
std::vector<fired> g_log;
vekt_signal_t *g_done;

void data_cb(timer_cb_data_type data) {
  g_log.push_back({data, tmt::now()});
  if (g_done) vekt_signal_set(g_done, 0x1);
}
void *cb() { return reinterpret_cast<void *>(data_cb); }

void wait_for(vekt_signal_t *done, size_t n) {
  g_done = done;
  while (g_log.size() < n) tmt::wait_bits(done, 0x1);
}

// The compare value the services last wrote to their frame.
uint64_t programmed_match() {
  return ((uint64_t)board_reg_read32(kFrame + 0x34) << 32) | board_reg_read32(kFrame + 0x30);
}

class TimerGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_log.clear();
    g_done = nullptr;
  }
};

TEST_F(TimerGroups, DisabledGroupHoldsItsTimersAndExpiresTheOverdueOnesFirstAtEnable) {
  tmt::run([] {
    vekt_signal_t done;
    vekt_signal_init(&done);
    static timer_group_type group;
    group = timer_group_type{};  // the run before left its state here
    timer_type held{}, held_late{}, other{};
    timer_def(&held, &group, TIMER_NOTIFY_DATA_CB, cb(), 1);
    timer_def(&held_late, &group, TIMER_NOTIFY_DATA_CB, cb(), 2);
    timer_def(&other, nullptr, TIMER_NOTIFY_DATA_CB, cb(), 3);
    uint64_t t0 = tmt::now();
    timer_group_disable(&group);
    timer_group_disable(&group);  // no change the second time
    timer_set(&held, 10, 0, TIMER_UNIT_MSEC);
    timer_set(&held_late, 500, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(timer_active_count(), 0u);
    EXPECT_EQ(timer_is_active(&held), 1u);
    // Still pending at the enable, but within the pass's early tolerance.
    timer_set_absolute(&other, t0 + 30 * kMs + 1000);
    tmt::sleep_until(t0 + 30 * kMs);
    EXPECT_TRUE(g_log.empty());
    tmt::hold_lock();  // the pass waits until the counts are seen
    timer_group_enable(&group);
    timer_group_enable(&group);
    EXPECT_EQ(timer_active_count(), 3u);
    tmt::release_lock();
    wait_for(&done, 2);
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0].id, 1u);
    EXPECT_EQ(g_log[1].id, 3u);
    EXPECT_EQ(g_log[0].at, t0 + 30 * kMs);
    wait_for(&done, 3);
    EXPECT_EQ(g_log[2].id, 2u);
    EXPECT_EQ(g_log[2].at, t0 + 500 * kMs);
  });
}

TEST_F(TimerGroups, DisablingMovesArmedTimersOutAndBack) {
  tmt::run([] {
    vekt_signal_t done;
    vekt_signal_init(&done);
    static timer_group_type group;
    group = timer_group_type{};  // the run before left its state here
    timer_type t{};
    timer_def(&t, &group, TIMER_NOTIFY_DATA_CB, cb(), 9);
    uint64_t t0 = tmt::now();
    timer_set(&t, 50, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 50 * kMs);
    timer_group_disable(&group);
    EXPECT_EQ(timer_active_count(), 0u);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), TIMER_NO_EXPIRY);
    tmt::sleep_until(t0 + 40 * kMs);
    timer_group_enable(&group);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 50 * kMs);
    wait_for(&done, 1);
    EXPECT_EQ(g_log[0].at, t0 + 50 * kMs);
  });
}

TEST_F(TimerGroups, PausedTimerIsNoLongerTheFirstNonDeferrableExpiry) {
  tmt::run([] {
    timer_type t{};
    timer_def(&t, &timer_non_defer_group, TIMER_NOTIFY_NONE, nullptr, 0);
    uint64_t t0 = tmt::now();
    timer_set(&t, 40, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 40 * kMs);
    timer_pause(&t);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), TIMER_NO_EXPIRY);
    timer_resume(&t);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 40 * kMs);
    timer_clr(&t, TIMER_UNIT_TICK, nullptr);
  });
}

TEST_F(TimerGroups, TimerArmedInADisabledGroupIsRecordedAsTheFirstNonDeferrable) {
  tmt::run([] {
    static timer_group_type held;
    held = timer_group_type{};  // the run before left its state here
    timer_type t{};
    timer_def(&t, &held, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_group_disable(&held);
    uint64_t t0 = tmt::now();
    timer_set(&t, 25, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(timer_active_count(), 0u);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 25 * kMs);
    timer_group_enable(&held);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 25 * kMs);
    timer_clr(&t, TIMER_UNIT_TICK, nullptr);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), TIMER_NO_EXPIRY);
  });
}

TEST_F(TimerGroups, DeferrableGroupsAreLeftOutOfTheFirstNonDeferrableExpiry) {
  tmt::run([] {
    static timer_group_type mine;
    mine = timer_group_type{};  // the run before left its state here
    timer_type d{}, n{}, m{};
    timer_def(&d, &timer_default_group, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_def(&n, &timer_non_defer_group, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_def(&m, &mine, TIMER_NOTIFY_NONE, nullptr, 0);
    uint64_t t0 = tmt::now();
    EXPECT_EQ(timer_ticks_to_first_non_deferrable(), TIMER_NO_EXPIRY - t0);
    timer_set(&d, 10, 0, TIMER_UNIT_MSEC);
    timer_set(&m, 20, 0, TIMER_UNIT_MSEC);
    timer_set(&n, 30, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 10 * kMs);
    timer_group_set_deferrable(&timer_default_group, 1);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 20 * kMs);
    timer_group_set_deferrable(&mine, 1);
    EXPECT_EQ(timer_ticks_to_first_non_deferrable(), 30 * kMs);
    EXPECT_EQ(timer_sclk_to_first_non_deferrable(), 30 * kMs / 586);
    // The two built-in groups keep their roles.
    timer_group_set_deferrable(&timer_default_group, 0);
    timer_group_set_deferrable(&timer_non_defer_group, 1);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), t0 + 30 * kMs);
    EXPECT_EQ(timer_default_group.deferrable, 1u);
    EXPECT_EQ(timer_non_defer_group.deferrable, 0u);
    // Clearing the recorded timer moves the answer on.
    timer_clr(&n, TIMER_UNIT_TICK, nullptr);
    EXPECT_EQ(timer_first_non_deferrable_expiry(), TIMER_NO_EXPIRY);
  });
}

TEST_F(TimerGroups, NonDeferrableSleepWakesDuringADeferralWhileADeferrableOneDoesNot) {
  tmt::run([] {
    struct sleeper {
      kt::thread thread;
      uint64_t woke = 0;
    };
    static sleeper strict, lax;
    strict.woke = lax.woke = 0;  // the run before left its state here
    timer_group_set_deferrable(&timer_default_group, 1);  // what the sleep code does when it starts
    uint64_t t0 = tmt::now();
    strict.thread.create("strict", 20, [] {
      timer_sleep(50, TIMER_UNIT_MSEC, 1);
      strict.woke = tmt::now();
    });
    lax.thread.create("lax", 20, [] {
      timer_sleep(80, TIMER_UNIT_MSEC, 0);
      lax.woke = tmt::now();
    });
    vekt_thread_yield();
    tmt::sleep_until(t0 + kMs);
    // The processor goes to sleep: only the non-deferrable expiry may wake it.
    EXPECT_EQ(timer_defer_match_interrupt_64(), 49 * kMs);
    EXPECT_EQ(programmed_match(), t0 + 50 * kMs);
    tmt::sleep_until(t0 + 200 * kMs);
    EXPECT_EQ(strict.woke, t0 + 50 * kMs);
    EXPECT_EQ(lax.woke, 0u);
    timer_undefer_match_interrupt();
    tmt::sleep_until(t0 + 201 * kMs);
    EXPECT_EQ(lax.woke, t0 + 200 * kMs);  // at the end of the deferral
  });
}

// The F3 messages the services send, as their texts.
std::vector<std::string> g_f3;
void f3_send(const f3_msg_const *rec, uint32_t, uint32_t, const uint32_t *) { g_f3.push_back(rec->text.str); }
void f3_send_var(const f3_msg_const *rec, uint32_t, va_list) { g_f3.push_back(rec->text.str); }
void f3_send_log(const f3_msg_const_full *rec, uint32_t, uint32_t, uint32_t) { g_f3.push_back(rec->desc.text.str); }
void f3_send_sprintf(const f3_msg_const_full *rec, va_list) { g_f3.push_back(rec->desc.text.str); }
void f3_send_ext(const f3_msg_const_full *rec, uint32_t, const void *, uint32_t, const uint32_t *) {
  g_f3.push_back(rec->desc.text.str);
}
void f3_send_ext_var(const f3_msg_const_full *rec, uint32_t, const void *, uint32_t, va_list) {
  g_f3.push_back(rec->desc.text.str);
}
const f3_msg_sink kF3Capture = {
    .send = f3_send,
    .send_var = f3_send_var,
    .send_log = f3_send_log,
    .send_sprintf = f3_send_sprintf,
    .send_ext = f3_send_ext,
    .send_ext_var = f3_send_ext_var,
    .wants_sprintf = nullptr,
};

bool f3_sent(const std::string &text) {
  for (const std::string &m : g_f3)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// The end of a deferral reprograms the match while the timer task still has
// an earlier interrupt to look at: that interrupt answered the match before,
// so it is neither early nor late for the one now programmed.
TEST_F(TimerGroups, AnInterruptTakenBeforeTheMatchWasReprogrammedIsNeitherEarlyNorLate) {
  g_f3.clear();
  f3_msg_sink_set(&kF3Capture);
  tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    timer_type t{};
    timer_def(&t, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &sig, 0x1);
    uint64_t t0 = tmt::now();
    timer_set(&t, 10, 0, TIMER_UNIT_MSEC);
    tmt::hold_lock();  // the timer task takes the interrupt at 10 ms and waits here
    tmt::sleep_until(t0 + 15 * kMs);
    EXPECT_EQ(timer_defer_match_interrupt_64(), 0u);  // the expiry has passed
    timer_undefer_match_interrupt();
    tmt::release_lock();
    tmt::wait_bits(&sig, 0x1);
  });
  f3_msg_sink_set(nullptr);
  EXPECT_TRUE(f3_sent("deferral with first non-deferrable expiry %x passed"));
  EXPECT_FALSE(f3_sent("match interrupt"));
}

// A deferral that reprograms the match while the timer task still has the
// interrupt of the match before to look at: that interrupt is not late for
// the deferred match, which lies after it.
TEST_F(TimerGroups, AnInterruptTakenBeforeADeferralReprogrammedTheMatchIsNotLate) {
  g_f3.clear();
  f3_msg_sink_set(&kF3Capture);
  tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    static timer_group_type lax;
    lax = timer_group_type{};  // the run before left its state here
    timer_group_set_deferrable(&lax, 1);
    timer_type deferrable{}, strict{};
    timer_def(&deferrable, &lax, TIMER_NOTIFY_SIGNAL, &sig, 0x1);
    timer_def(&strict, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &sig, 0x2);
    uint64_t t0 = tmt::now();
    timer_set(&deferrable, 10, 0, TIMER_UNIT_MSEC);
    timer_set(&strict, 30, 0, TIMER_UNIT_MSEC);
    tmt::hold_lock();  // the timer task takes the interrupt at 10 ms and waits here
    tmt::sleep_until(t0 + 15 * kMs);
    EXPECT_EQ(timer_defer_match_interrupt_64(), 15 * kMs);
    EXPECT_EQ(programmed_match(), t0 + 30 * kMs);
    tmt::release_lock();
    tmt::wait_bits(&sig, 0x1);
    timer_undefer_match_interrupt();
    tmt::wait_bits(&sig, 0x2);
  });
  f3_msg_sink_set(nullptr);
  EXPECT_FALSE(f3_sent("match interrupt"));
}

TEST_F(TimerGroups, MatchFollowsTheTimersAgainOnlyWhenTheLastDeferralEnds) {
  tmt::run([] {
    timer_type t{};
    timer_def(&t, &timer_non_defer_group, TIMER_NOTIFY_NONE, nullptr, 0);
    uint64_t t0 = tmt::now();
    // No non-deferrable timer: the deferral runs up to no expiry at all.
    EXPECT_EQ(timer_defer_match_interrupt_64(), TIMER_NO_EXPIRY - t0);
    EXPECT_EQ(programmed_match(), TIMER_NO_EXPIRY);
    EXPECT_EQ(timer_defer_match_interrupt(), (TIMER_NO_EXPIRY - t0) / 586);
    timer_set(&t, 10, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(programmed_match(), TIMER_NO_EXPIRY);
    timer_undefer_match_interrupt();
    EXPECT_EQ(programmed_match(), TIMER_NO_EXPIRY);  // one deferral still in force
    tmt::sleep_until(t0 + 20 * kMs);
    tmt::hold_lock();  // the pass this programming starts waits
    timer_undefer_match_interrupt();
    EXPECT_EQ(programmed_match(), t0 + 20 * kMs);  // its expiry has passed: now
    tmt::release_lock();
    tmt::sleep_until(t0 + 21 * kMs);
    EXPECT_EQ(t.state, TIMER_STATE_EXPIRED);
  });
  EXPECT_FATAL(tmt::run([] { timer_undefer_match_interrupt(); }));
}

TEST_F(TimerGroups, WatchersAreToldWhenTheFirstNonDeferrableExpiryChanges) {
  tmt::run([] {
    vekt_signal_t w;
    vekt_signal_init(&w);
    EXPECT_EQ(timer_register_non_defer_notify(TIMER_NOTIFY_DATA_CB, &w, 1), TIMER_ERR_INVALID);
    EXPECT_EQ(timer_register_non_defer_notify(TIMER_NOTIFY_SIGNAL, nullptr, 1), TIMER_ERR_INVALID);
    EXPECT_EQ(timer_register_non_defer_notify(TIMER_NOTIFY_SIGNAL, &w, 0x4), TIMER_OK);
    for (int i = 0; i < 3; i++) EXPECT_EQ(timer_register_non_defer_notify(TIMER_NOTIFY_OBJECT_ONLY, &w, 0), TIMER_OK);
    EXPECT_EQ(timer_register_non_defer_notify(TIMER_NOTIFY_SIGNAL, &w, 0x8), 1u);
    timer_type a{}, b{};
    timer_def(&a, &timer_non_defer_group, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_def(&b, &timer_non_defer_group, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_set(&a, 40, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(vekt_signal_get(&w), 0x4u);
    vekt_signal_clear(&w, 0x4);
    timer_set(&b, 60, 0, TIMER_UNIT_MSEC);  // later: no change
    EXPECT_EQ(vekt_signal_get(&w), 0u);
    timer_clr(&a, TIMER_UNIT_TICK, nullptr);
    EXPECT_EQ(vekt_signal_get(&w), 0x4u);
  });
  EXPECT_FATAL(tmt::run([] {
    vekt_signal_t w;
    vekt_signal_init(&w);
    timer_register_non_defer_notify(TIMER_NOTIFY_RESERVED_2, &w, 1);
    timer_type a{};
    timer_def(&a, &timer_non_defer_group, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_set(&a, 40, 0, TIMER_UNIT_MSEC);
  }));
}

TEST_F(TimerGroups, ClearingAThreadsTimersLeavesTheOthersArmed) {
  tmt::run([] {
    static timer_group_type held;
    held = timer_group_type{};  // the run before left its state here
    static timer_type mine{}, theirs{}, theirs_held{};
    mine = theirs = theirs_held = timer_type{};  // the run before left its state here
    timer_def(&mine, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_def(&theirs, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_def(&theirs_held, &held, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_group_disable(&held);
    timer_set(&mine, 1, 0, TIMER_UNIT_SEC);
    static kt::thread other;
    other.create("other", 10, [] {
      timer_set(&theirs, 2, 0, TIMER_UNIT_SEC);
      timer_set(&theirs_held, 3, 0, TIMER_UNIT_SEC);
    });
    EXPECT_EQ(timer_in_use_count(), 3u);
    timer_clr_task_timers(reinterpret_cast<vekt_thread_t>(&other.tcb));
    EXPECT_EQ(timer_in_use_count(), 1u);
    EXPECT_EQ(timer_is_active(&mine), 1u);
    for (timer_type *t : {&theirs, &theirs_held}) {
      EXPECT_EQ(timer_is_active(t), 0u);
      EXPECT_EQ(t->state, TIMER_STATE_CLEARED);
    }
  });
}

}  // namespace
