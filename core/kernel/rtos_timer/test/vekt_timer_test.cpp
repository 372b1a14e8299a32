// RTOS-layer timers: tick conversion, expiry by signal from the kernel's
// timer context and by callback on a deferred-call worker, the life cycle of
// a timer and the arguments it refuses.
#include "vekt_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtos_timer_env.h"
#include "tx_port.h"

namespace {

// The tests check timers against the kernel's tick count: all but the pure conversion test boot a
// fresh board, arm timers in counts and compare the ticks at which they fire with a start tick
// read just before arming. Callback timers share note_callback, which appends to g_fired and then
// sets g_fired_signal, so a test can either block on the signal or sleep and count the records.
// Both globals outlive a boot, so tests that look at g_fired clear it first.
constexpr uint64_t kTick = VEKT_TIMER_TICK_COUNTS;

// One record per callback run; tick is the absolute kernel tick, so tests subtract their own start
// tick from it.
struct fired {
  uint64_t tick;
  std::string thread;
  uint32_t argument;
  bool in_timer_thread;
};
std::vector<fired> g_fired;
// Initialised inside the boot by the tests that expect a callback, before the timer exists,
// because note_callback sets it on every run.
vekt_signal_t g_fired_signal;

void note_callback(uint32_t argument) {
  // The record is pushed before the signal is set, so a thread woken by the signal finds it in
  // g_fired.
  g_fired.push_back({rtt::now_ticks(), rtt::thread_name(), argument, tx_thread_identify() == tx_port_timer_thread()});
  vekt_signal_set(&g_fired_signal, 1);
}

// Takes duration and reload in counts, not ticks; the setters convert them.
vekt_timer_attr_t callback_attr(uint64_t duration, uint64_t reload, uint32_t argument) {
  vekt_timer_attr_t attr{};
  vekt_timer_attr_set_duration(&attr, duration);
  vekt_timer_attr_set_reload(&attr, reload);
  vekt_timer_attr_set_callback(&attr, note_callback, argument);
  return attr;
}

void sleep_ticks(uint64_t ticks) { vekt_timer_sleep(ticks * kTick); }

TEST(VektTimer, DurationsRoundToTheNearestKernelTick) {
  struct row {
    uint64_t counts, ticks;
  };
  // The rows fit a tick of 192000 counts with halves rounding up: 95999 falls just short of half a
  // tick and gives 0, 96000 gives 1, and 288000, one and a half ticks, gives 2.
  const row rows[] = {
      {95999, 0},
      {96000, 1},
      {191999, 1},
      {288000, 2},
      {5760000000ull, 30000},                            // 300 s
      {0x1000000000ull * kTick + 96000, 0x1000000001ull},  // on the full 64 bits
  };
  for (const row &r : rows) {
    vekt_timer_attr_t attr{};
    vekt_timer_attr_set_duration(&attr, r.counts);
    vekt_timer_attr_set_reload(&attr, r.counts);
    EXPECT_EQ(attr.duration, r.ticks) << r.counts;
    EXPECT_EQ(attr.reload, r.ticks) << r.counts;
  }
}

TEST(VektTimer, RefusedCreationAllocatesNothing) {
  rtt::boot([] {
    vekt_timer_t t = nullptr;
    vekt_timer_attr_t attr = callback_attr(10 * kTick, 1 * kTick, 0);
    uint32_t before = rtt::heap_blocks();
    vekt_timer_attr_set_option(&attr, VEKT_TIMER_ONESHOT);
    // A one-shot with a non-zero reload contradicts itself and is refused; the one-shot test below
    // passes a reload of 0.
    EXPECT_EQ(vekt_timer_create(&t, &attr), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_timer_create(nullptr, &attr), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_timer_create(&t, nullptr), VEKT_ERR_INVALID);
    // A first expiry that rounds to 0 ticks: the kernel refuses the timer.
    vekt_timer_attr_t zero = callback_attr(95999, 0, 0);
    EXPECT_EQ(vekt_timer_create(&t, &zero), VEKT_ERR_REFUSED);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(rtt::heap_blocks(), before);
  });
}

TEST(VektTimer, SignalTimerSetsItsMaskFromTheKernelTimerContextEveryPeriod) {
  rtt::boot([] {
    vekt_signal_t signal;
    vekt_signal_init(&signal);
    vekt_timer_attr_t attr{};
    vekt_timer_attr_set_duration(&attr, 30 * kTick);
    vekt_timer_attr_set_reload(&attr, 20 * kTick);
    vekt_timer_attr_set_signal(&attr, &signal, 0x50);
    vekt_timer_t t = nullptr;
    uint64_t start = rtt::now_ticks();
    ASSERT_EQ(vekt_timer_create(&t, &attr), VEKT_OK);
    std::vector<uint64_t> at;
    for (int i = 0; i < 3; i++) {
      // Mask 0x50 is two bits and ALL waits for both; CLEAR consumes them, so the next pass blocks
      // until the next expiry.
      uint32_t bits = vekt_signal_wait(&signal, 0x50, VEKT_SIGNAL_ALL | VEKT_SIGNAL_CLEAR);
      EXPECT_EQ(bits & 0x50, 0x50u);
      at.push_back(rtt::now_ticks() - start);
    }
    // The first expiry comes after the 30-tick duration, the later ones after the 20-tick reload:
    // 30, 30 + 20, 50 + 20.
    EXPECT_EQ(at, (std::vector<uint64_t>{30, 50, 70}));
    EXPECT_EQ(vekt_timer_delete(t), VEKT_OK);
  });
}

TEST(VektTimer, CallbackRunsOnAnInterruptKindDeferredWorkerNotInTheTimerContext) {
  rtt::boot([] {
    g_fired.clear();
    vekt_signal_init(&g_fired_signal);
    vekt_timer_attr_t attr = callback_attr(5 * kTick, 0, 0xC0FFEE);
    vekt_timer_attr_set_option(&attr, VEKT_TIMER_ONESHOT);
    vekt_timer_t t = nullptr;
    uint64_t start = rtt::now_ticks();
    ASSERT_EQ(vekt_timer_create(&t, &attr), VEKT_OK);
    vekt_signal_wait(&g_fired_signal, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    sleep_ticks(20);  // a one-shot fires once
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0].tick - start, 5u);
    EXPECT_EQ(g_fired[0].argument, 0xC0FFEEu);
    // rfind with position 0 can match only at the start, so this is a prefix test on the worker's
    // name.
    EXPECT_EQ(g_fired[0].thread.rfind("DSR_ISR_", 0), 0u) << g_fired[0].thread;
    EXPECT_FALSE(g_fired[0].in_timer_thread);
    EXPECT_EQ(vekt_timer_delete(t), VEKT_OK);
  });
}

TEST(VektTimer, StoppedStartedAndRestartedTimersFireOnlyWhenRunning) {
  rtt::boot([] {
    g_fired.clear();
    vekt_signal_init(&g_fired_signal);
    vekt_timer_attr_t attr = callback_attr(4 * kTick, 4 * kTick, 1);
    vekt_timer_attr_set_option(&attr, VEKT_TIMER_CREATE_STOPPED);
    vekt_timer_t t = nullptr;
    ASSERT_EQ(vekt_timer_create(&t, &attr), VEKT_OK);
    sleep_ticks(10);
    EXPECT_TRUE(g_fired.empty());  // created stopped

    uint64_t start = rtt::now_ticks();
    ASSERT_EQ(vekt_timer_start(t), VEKT_OK);
    sleep_ticks(9);  // expiries at 4 and 8
    ASSERT_EQ(vekt_timer_stop(t), VEKT_OK);
    // A timer still running would fire again at 12 and 16 within this sleep, making the count
    // exceed two.
    sleep_ticks(10);
    ASSERT_EQ(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[0].tick - start, 4u);
    EXPECT_EQ(g_fired[1].tick - start, 8u);

    // Restart: a one-shot of the new duration, no period.
    g_fired.clear();
    start = rtt::now_ticks();
    ASSERT_EQ(vekt_timer_restart(t, 7 * kTick), VEKT_OK);
    // Long enough to expose a kept period: with the old reload of 4, expiries would follow at 11,
    // 15 and 19.
    sleep_ticks(20);
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0].tick - start, 7u);
    EXPECT_EQ(vekt_timer_delete(t), VEKT_OK);
  });
}

TEST(VektTimer, AttributesReportTheTimeLeftInSystemTicks) {
  rtt::boot([] {
    vekt_timer_attr_t attr = callback_attr(50 * kTick, 25 * kTick, 9);
    vekt_timer_t t = nullptr;
    ASSERT_EQ(vekt_timer_create(&t, &attr), VEKT_OK);
    sleep_ticks(20);
    vekt_timer_attr_t got{};
    ASSERT_EQ(vekt_timer_get_attr(t, &got), VEKT_OK);
    EXPECT_EQ(got.duration, 50u);
    EXPECT_EQ(got.reload, 25u);
    // Unlike duration and reload, which read back in kernel ticks, remaining is in counts: 50 - 20
    // = 30 ticks, times kTick.
    EXPECT_EQ(got.remaining, 30 * kTick);
    EXPECT_EQ(got.notify_kind, VEKT_TIMER_NOTIFY_CALLBACK);
    EXPECT_EQ(got.target.callback, note_callback);
    EXPECT_EQ(got.arg_or_mask, 9u);
    EXPECT_EQ(vekt_timer_get_attr(t, nullptr), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_timer_get_attr(nullptr, &got), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_timer_delete(t), VEKT_OK);
  });
}

TEST(VektTimer, DeleteRefusesARecordWithoutTheKernelsIdentityWord) {
  rtt::boot([] {
    g_fired.clear();
    vekt_timer_attr_t attr = callback_attr(3 * kTick, 3 * kTick, 0);
    vekt_timer_t t = nullptr;
    ASSERT_EQ(vekt_timer_create(&t, &attr), VEKT_OK);
    uint32_t before = rtt::heap_blocks();
    // Saved so the record can be made valid again; the final delete succeeds only with the
    // identity word restored.
    ULONG identity = t->kernel.tx_timer_id;
    t->kernel.tx_timer_id = 0x12345678;
    EXPECT_EQ(vekt_timer_delete(t), VEKT_ERR_INVALID);
    EXPECT_EQ(rtt::heap_blocks(), before);
    EXPECT_EQ(vekt_timer_delete(nullptr), VEKT_ERR_INVALID);
    t->kernel.tx_timer_id = identity;
    EXPECT_EQ(vekt_timer_delete(t), VEKT_OK);
    EXPECT_EQ(rtt::heap_blocks(), before - 2);  // the record and its deferred call
    // Covers three periods of 3 ticks, so a timer that survived its delete would show up in
    // g_fired.
    sleep_ticks(10);
    EXPECT_TRUE(g_fired.empty());
  });
}

TEST(VektTimer, ExpiryOfAnUnknownNotifyKindIsFatal) {
  // The whole boot runs inside the death test's child process, so the fatal exit does not end the
  // test program.
  EXPECT_EXIT(rtt::boot([] {
                vekt_timer_attr_t attr = callback_attr(2 * kTick, 0, 0);
                // Set after the helper has chosen the callback kind; creation accepts the value,
                // and only the expiry at tick 2 acts on it.
                attr.notify_kind = 3;
                vekt_timer_t t = nullptr;
                // Returning here lets the boot finish without exit code 3, so a refused creation
                // fails the test.
                if (vekt_timer_create(&t, &attr) != VEKT_OK) return;
                sleep_ticks(5);
              }),
              testing::ExitedWithCode(3), "");
}

}  // namespace
