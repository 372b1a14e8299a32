// The timer services on the virtual clock: arming in every unit, expiry on
// the timer task with callbacks on the slave task, clearing, pausing, the
// order of equal expiries, missed periods and the limits of the records.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "board.h"
#include "kernel_platform.h"
#include "timer.h"
#include "timer_env.h"
#include "timer_internal.h"

namespace {

using tmt::kMs;

// The statement runs in a child process, and the check passes only if that child ends with the
// board's reset exit code. Nothing it does to g_log or to static timers is seen by the test that
// goes on afterwards.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

// One noted callback: the data word its timer was defined with, the board time and thread it ran
// on, and the elapsed time it was handed. For data callbacks elapsed_ms is 0, since that form
// receives none.
struct fired {
  uint32_t id;
  uint64_t at;
  std::string thread;
  uint32_t elapsed_ms;
};
std::vector<fired> g_log;
// Points at a signal on the stack of the running test, and null means that callbacks are logged
// without waking anyone. It has to be reset before that signal goes away if callbacks may still
// run.
vekt_signal_t *g_done;
uint32_t g_expected;

// Asks for the name of the calling thread, so a call from inside a callback tells which task ran
// it.
std::string thread_name() {
  char name[VEKT_THREAD_NAME_LEN] = {};
  vekt_thread_get_name(name, sizeof name);
  return name;
}

// The entry goes into the log before the signal is set, so a woken waiter finds it there. With
// g_expected at 4 the first three entries wake nobody and the fourth sets the bit.
void note(uint32_t id, uint32_t elapsed_ms) {
  g_log.push_back({id, tmt::now(), thread_name(), elapsed_ms});
  if (g_done && g_log.size() >= g_expected) vekt_signal_set(g_done, 0x1);
}
void data_cb(timer_cb_data_type data) { note(data, 0); }
void time_cb(uint32_t elapsed_ms, timer_cb_data_type data) { note(data, elapsed_ms); }

// Waits until n callbacks have been noted.
void wait_for(vekt_signal_t *done, uint32_t n) {
  // The log size decides, not the signal: if n entries are already there the loop never waits, and
  // a bit left from an earlier, smaller count only costs one more turn. A callback that slips in
  // before g_expected is updated is likewise caught by the size test. g_done stays set on return.
  g_done = done;
  g_expected = n;
  while (g_log.size() < n) tmt::wait_bits(done, 0x1);
}

// timer_def takes its target as an untyped pointer. Going through these overloads lets the
// compiler check the callback's signature before the type is lost, and a function of neither form
// does not compile.
void *cb(timer_t1_cb_type f) { return reinterpret_cast<void *>(f); }
void *cb(timer_t2_cb_type f) { return reinterpret_cast<void *>(f); }

// A thread that sleeps 50 ms through timer_sleep, and says when it is back.
struct kt_sleeper {
  TX_THREAD tcb;
  ULONG stack[1024];
  bool returned;
  // The thread's entry input carries the address of its own kt_sleeper, so the object has to
  // outlive the thread. The flag is set whenever timer_sleep returns, whether the time ran out or
  // the wait was cut short.
  static void main(ULONG self) {
    timer_sleep(50, TIMER_UNIT_MSEC, 1);
    reinterpret_cast<kt_sleeper *>(self)->returned = true;
  }
};

class TimerServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the death-test child starts the test program afresh and runs the test up to
    // the fatal statement, instead of going on from a fork of a process that already has kernel
    // threads. Code ahead of an EXPECT_FATAL therefore runs in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_log.clear();
    // The previous test's signal lived on a stack that is gone, so a callback must not find its
    // address here.
    g_done = nullptr;
  }
};

TEST_F(TimerServices, SignalTimerSetsItsBitsOnTheTimerTaskAtItsExpiry) {
  tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    // One of these bits belongs to the timer (0x10) and one does not (0x20). Arming has to take
    // away the first, so that an old bit cannot pass for the new expiry, and leave the second
    // alone.
    vekt_signal_set(&sig, 0x30);
    timer_type t{};
    ASSERT_EQ(timer_def(&t, nullptr, TIMER_NOTIFY_SIGNAL, &sig, 0x10), TIMER_OK);
    EXPECT_EQ(t.state, TIMER_STATE_DEF);
    EXPECT_EQ(t.group, &timer_default_group);
    uint64_t t0 = tmt::now();
    ASSERT_EQ(timer_set(&t, 50, 0, TIMER_UNIT_MSEC), TIMER_OK);
    EXPECT_EQ(vekt_signal_get(&sig), 0x20u);  // arming cleared the timer's bits
    EXPECT_EQ(timer_is_active(&t), 1u);
    EXPECT_EQ(timer_in_use_count(), 1u);
    EXPECT_EQ(timer_ticks_to_match(), 50 * kMs);
    // 50 ms are 960000 system ticks, and dividing by 586 rounds down to 1638 slow-clock ticks.
    EXPECT_EQ(timer_sclk_to_match(), 50 * kMs / 586);
    EXPECT_EQ(tmt::wait_bits(&sig, 0x10), 0x10u);
    EXPECT_EQ(tmt::now() - t0, 50 * kMs);
    EXPECT_EQ(t.state, TIMER_STATE_EXPIRED);
    // The handle of -1 goes with the record being given back at expiry, which the counts below
    // confirm. The timer keeps its definition and can be armed again.
    EXPECT_EQ(t.handle, -1);
    EXPECT_EQ(t.last_expiry, t0 + 50 * kMs);
    EXPECT_EQ(timer_is_active(&t), 0u);
    EXPECT_EQ(timer_in_use_count(), 0u);
    EXPECT_EQ(timer_active_count(), 0u);
  });
}

// A system timer over the registered one that keeps the last match asked.
const kernel_system_timer_ops *g_device;
std::atomic<uint64_t> g_programmed{0};
// Notes the match and then hands the call on to the device's own function. Without that the frame
// would not be programmed and the timer under test would never fire.
int recording_program(void *timer, uint64_t match, uint64_t now, uint64_t *programmed) {
  g_programmed = match;
  return g_device->program_match(timer, match, now, programmed);
}

TEST_F(TimerServices, TheMatchIsProgrammedThroughTheRegisteredSystemTimer) {
  tmt::run([] {
    const kernel_system_timer_ops device = *kernel_system_timer();
    // Set before the recording operations are registered, because recording_program follows this
    // pointer from the first match it is asked for. It refers to the copy, so forwarding does not
    // depend on what is registered at the time.
    g_device = &device;
    kernel_system_timer_ops recording = device;
    recording.program_match = recording_program;
    kernel_system_timer_ops_set(&recording);
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    timer_type t{};
    ASSERT_EQ(timer_def(&t, nullptr, TIMER_NOTIFY_SIGNAL, &sig, 0x1), TIMER_OK);
    uint64_t t0 = tmt::now();
    ASSERT_EQ(timer_set(&t, 30, 0, TIMER_UNIT_MSEC), TIMER_OK);
    // Read without any wait in between: the new match, 576000 ticks after t0, must have reached
    // the device by the time timer_set returns here.
    EXPECT_EQ(g_programmed.load(), t0 + 30 * kMs);
    EXPECT_EQ(tmt::wait_bits(&sig, 0x1), 0x1u);
    EXPECT_EQ(tmt::now() - t0, 30 * kMs);
    kernel_system_timer_ops_set(&device);
  });
}

TEST_F(TimerServices, CallbacksRunOnTheSlaveTaskWithTheirDataAndElapsedTime) {
  tmt::run([] {
    vekt_signal_t done;
    vekt_signal_init(&done);
    timer_type a{}, b{};
    ASSERT_EQ(timer_def(&a, nullptr, TIMER_NOTIFY_DATA_CB, cb(data_cb), 7), TIMER_OK);
    ASSERT_EQ(timer_def(&b, nullptr, TIMER_NOTIFY_TIME_CB, cb(time_cb), 8), TIMER_OK);
    uint64_t t0 = tmt::now();
    timer_set(&a, 30, 0, TIMER_UNIT_MSEC);
    timer_set(&b, 20, 40, TIMER_UNIT_MSEC);  // periodic: 20, 60, 100 ms
    wait_for(&done, 4);
    // Stops the periodic timer straight after its third expiry. Otherwise it would fire again at
    // 140 ms and still be armed when its stack frame ends.
    timer_clr(&b, TIMER_UNIT_MSEC, nullptr);
    ASSERT_EQ(g_log.size(), 4u);
    const fired want[] = {{8, t0 + 20 * kMs, "tmr_slave1", 20},
                          {7, t0 + 30 * kMs, "tmr_slave1", 0},
                          {8, t0 + 60 * kMs, "tmr_slave1", 40},
                          {8, t0 + 100 * kMs, "tmr_slave1", 40}};
    // The first elapsed time of timer 8 counts from the arming (20 ms) and the later ones from the
    // expiry before (60 - 20 and 100 - 60, so 40 ms).
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(g_log[i].id, want[i].id) << i;
      EXPECT_EQ(g_log[i].at, want[i].at) << i;
      EXPECT_EQ(g_log[i].thread, want[i].thread) << i;
      EXPECT_EQ(g_log[i].elapsed_ms, want[i].elapsed_ms) << i;
    }
  });
}

// A time in its unit and the system ticks it must become. At 19200 ticks per millisecond, 250 us
// give 250 * 19.2 = 4800 ticks.
struct unit_case {
  timer_unit_type unit;
  uint64_t value;
  uint64_t ticks;
};

TEST_F(TimerServices, TimesAreTakenInEachUnitAndReportedBackInIt) {
  const unit_case cases[] = {
      // Anything within 100 us of now may go in any pass: these stay longer.
      {TIMER_UNIT_TICK, 12345, 12345},
      {TIMER_UNIT_USEC, 250, 4800},
      {TIMER_UNIT_MSEC, 15, 15 * kMs},
      {TIMER_UNIT_SEC, 2, 2000 * kMs},
      {TIMER_UNIT_MIN, 3, 180000 * kMs},
      {TIMER_UNIT_HOUR, 5, 18000000 * kMs},
      {static_cast<timer_unit_type>(6), 99999, 99999},  // passed through unconverted
  };
  tmt::run([&] {
    for (const unit_case &c : cases) {
      timer_type t{};
      timer_def(&t, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
      ASSERT_EQ(timer_set(&t, c.value, 0, c.unit), TIMER_OK);
      // Measured between the recorded start and expiry, so the result shows the conversion alone
      // and does not depend on when the timer was armed.
      EXPECT_EQ(timer_expires_at(&t) - timer_get_start(&t), c.ticks) << "unit " << c.unit;
      EXPECT_EQ(timer_get_duration(&t, c.unit), c.value) << "unit " << c.unit;
      EXPECT_EQ(timer_get_duration(&t, TIMER_UNIT_TICK), c.ticks) << "unit " << c.unit;
      EXPECT_EQ(timer_get_64(&t, c.unit), c.value) << "unit " << c.unit;
      uint64_t left = 0;
      // Besides reporting the time left, this clear has to come before the end of the loop body:
      // the timer is a local, and the services would otherwise keep a record of an object that no
      // longer exists.
      EXPECT_EQ(timer_clr(&t, c.unit, &left), TIMER_OK);
      EXPECT_EQ(left, c.value) << "unit " << c.unit;
    }
    // The 32-bit forms take unit 0 as slow-clock ticks of 586 system ticks.
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
    timer_set32(&t, 100, 0, TIMER_UNIT_SCLK);
    // 100 slow-clock ticks times 586 make 58600 system ticks.
    EXPECT_EQ(timer_expires_at(&t) - timer_get_start(&t), 58600u);
    EXPECT_EQ(timer_get32(&t, TIMER_UNIT_SCLK), 100u);
    EXPECT_EQ(timer_expires_at_sclk(&t), timer_expires_at(&t) / 586);
    EXPECT_EQ(timer_clr32(&t, TIMER_UNIT_SCLK), 100u);
  });
}

TEST_F(TimerServices, EqualExpiriesFireInTheOrderTheyWereArmed) {
  tmt::run([] {
    vekt_signal_t done;
    vekt_signal_init(&done);
    timer_type t[6]{};
    const uint32_t order[] = {3, 1, 5, 0, 4, 2};
    uint64_t when = tmt::now() + 300 * kMs;  // in the second bin of 250 ms
    for (uint32_t id : order) {
      timer_def(&t[id], nullptr, TIMER_NOTIFY_DATA_CB, cb(data_cb), id);
      // Alternate the two arming forms: both land on the same expiry.
      if (id % 2) timer_set_absolute(&t[id], when);
      else timer_set(&t[id], when - tmt::now(), 0, TIMER_UNIT_TICK);
    }
    // An earlier and a later neighbour keep to their places too.
    timer_type early{}, late{};
    timer_def(&early, nullptr, TIMER_NOTIFY_DATA_CB, cb(data_cb), 10);
    // The late neighbour is armed before the early one, so if the two end up in the right places
    // it is by their expiry and not by arming order. Arming order counts only between equal
    // expiries.
    timer_def(&late, nullptr, TIMER_NOTIFY_DATA_CB, cb(data_cb), 11);
    timer_set_absolute(&late, when + 1);
    timer_set_absolute(&early, when - 1);
    wait_for(&done, 8);
    std::vector<uint32_t> got;
    for (const fired &f : g_log) got.push_back(f.id);
    EXPECT_EQ(got, (std::vector<uint32_t>{10, 3, 1, 5, 0, 4, 2, 11}));
    // Entry 1 is timer 3, which is due at when. The pass started for the early timer at when - 1
    // takes it along one tick ahead of its time.
    EXPECT_EQ(g_log[1].at, when - 1);  // one pass: within its early tolerance
  });
}

TEST_F(TimerServices, PeriodicTimerHeldBackForTwoAndAHalfPeriodsFiresOnceAndKeepsItsSchedule) {
  tmt::run([] {
    vekt_signal_t done;
    vekt_signal_init(&done);
    constexpr uint64_t P = 100 * kMs;
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_TIME_CB, cb(time_cb), 1);
    uint64_t t0 = tmt::now();
    timer_set(&t, P, P, TIMER_UNIT_TICK);
    // The timer task takes the interrupt at t0 + P and then waits for the
    // lock until t0 + 2.5 P.
    tmt::hold_lock();
    // The test thread sleeps on the other frame's alarm, so board time moves on to 250 ms while
    // the timer task is stuck on the lock. The boundaries at 100 and 200 ms both go by in that
    // time.
    tmt::sleep_until(t0 + 5 * P / 2);
    tmt::release_lock();
    wait_for(&done, 2);
    timer_clr(&t, TIMER_UNIT_TICK, nullptr);
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0].at, t0 + 5 * P / 2);
    // One callback stands for both missed boundaries and reports the whole 250 ms since arming.
    // The next expiry stays on the original grid at 300 ms, not 100 ms after the late callback at
    // 350, so its elapsed time is only 50 ms.
    EXPECT_EQ(g_log[0].elapsed_ms, 250u);
    EXPECT_EQ(g_log[1].at, t0 + 3 * P);  // the third period boundary
    EXPECT_EQ(g_log[1].elapsed_ms, 50u);
  });
}

TEST_F(TimerServices, ZeroAndPastTimesExpireInTheNextPass) {
  tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    timer_type zero{}, past{};
    timer_def(&zero, nullptr, TIMER_NOTIFY_SIGNAL, &sig, 0x1);
    timer_def(&past, nullptr, TIMER_NOTIFY_SIGNAL, &sig, 0x2);
    // Lets at least 10 ms go by first, so that t0 - 5 ms below is a real time in the past. The
    // arithmetic is unsigned and would wrap to a far future time if the clock stood near zero.
    tmt::sleep_until(tmt::now() + 10 * kMs);
    uint64_t t0 = tmt::now();
    timer_set(&zero, 0, 0, TIMER_UNIT_MSEC);
    timer_set_absolute(&past, t0 - 5 * kMs);
    // The two timers may be served in separate wake-ups, and wait_bits returns as soon as either
    // bit is set, so the bits are gathered until both have come.
    uint32_t bits = 0;
    while (bits != 0x3) bits |= tmt::wait_bits(&sig, 0x3);
    // The clock has not moved since t0, which shows that neither timer needed time to pass before
    // it expired.
    EXPECT_EQ(tmt::now(), t0);
  });
}

TEST_F(TimerServices, ClearReportsTheTimeLeftOrThatTheTimerWasNotArmed) {
  tmt::run([] {
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
    // An arbitrary mark: a clear that finds the timer unarmed must leave the caller's variable
    // untouched.
    uint64_t left = 77;
    EXPECT_EQ(timer_clr(&t, TIMER_UNIT_MSEC, &left), TIMER_ERR_NOT_ACTIVE);
    EXPECT_EQ(left, 77u);
    EXPECT_EQ(timer_clr_64(&t, TIMER_UNIT_MSEC), 0u);
    timer_set(&t, 2, 0, TIMER_UNIT_SEC);
    tmt::sleep_until(tmt::now() + 500 * kMs);
    EXPECT_EQ(timer_clr_64(&t, TIMER_UNIT_MSEC), 1500u);
    EXPECT_EQ(t.state, TIMER_STATE_CLEARED);
    EXPECT_EQ(timer_in_use_count(), 0u);
    // Less than one unit left still reports 1.
    timer_set(&t, 400, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(timer_clr_64(&t, TIMER_UNIT_SEC), 1u);
    // The result only says that the timer was not armed. The definition is removed all the same,
    // as the state and group show.
    EXPECT_EQ(timer_undef(&t), TIMER_ERR_NOT_ACTIVE);
    EXPECT_EQ(t.state, TIMER_STATE_UNDEF);
    EXPECT_EQ(t.group, nullptr);
  });
}

TEST_F(TimerServices, TimeLeftOfATimerWhoseExpiryHasJustPassedIsOne) {
  tmt::run([] {
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
    uint64_t when = tmt::now() + 20 * kMs;
    timer_set_absolute(&t, when);
    tmt::hold_lock();  // the pass waits
    tmt::sleep_until(when + kMs);
    // The expiry lies 1 ms back, but the held lock keeps the timer armed. The time left is then
    // reported as 1, in whichever unit is asked for, and neither as 0 nor as a wrapped difference.
    EXPECT_EQ(timer_get_64(&t, TIMER_UNIT_TICK), 1u);
    EXPECT_EQ(timer_get_64(&t, TIMER_UNIT_SEC), 1u);
    tmt::release_lock();
  });
}

TEST_F(TimerServices, PausedTimerExpiresItsRemainingTimeAfterTheResume) {
  tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_SIGNAL, &sig, 0x1);
    uint64_t t0 = tmt::now();
    timer_set(&t, 1000, 0, TIMER_UNIT_MSEC);
    tmt::sleep_until(t0 + 700 * kMs);
    // 700 of the 1000 ms are used up, so 300 remain. The timer is paused for 5000 ms and resumed
    // at 5700, which puts its expiry at 6000 ms.
    timer_pause(&t);
    EXPECT_EQ(t.state, TIMER_STATE_PAUSED);
    EXPECT_EQ(timer_paused_count(), 1u);
    EXPECT_EQ(timer_is_active(&t), 0u);
    EXPECT_EQ(timer_active_count(), 0u);
    // A paused timer keeps its definition and its record.
    EXPECT_EQ(timer_def(&t, nullptr, TIMER_NOTIFY_NONE, nullptr, 0), TIMER_ERR_PAUSED);
    EXPECT_EQ(t.state, TIMER_STATE_PAUSED);
    EXPECT_EQ(timer_in_use_count(), 1u);
    tmt::sleep_until(t0 + 5700 * kMs);
    // The first expiry, at 1000 ms, went by long ago without setting the bit.
    EXPECT_EQ(vekt_signal_get(&sig), 0u);
    timer_resume(&t);
    EXPECT_EQ(t.state, TIMER_STATE_RESUMED);
    EXPECT_EQ(timer_paused_count(), 0u);
    tmt::wait_bits(&sig, 0x1);
    EXPECT_EQ(tmt::now(), t0 + 6000 * kMs);
    EXPECT_EQ(timer_get_start(&t), 0u);  // the record went with the expiry
    EXPECT_EQ(t.state, TIMER_STATE_EXPIRED);
  });
}

// One call of timer_def and its expected result. The two flags choose between a real pointer and
// null for the timer and for the target object.
struct def_case {
  bool null_timer;
  uint32_t kind;
  bool object;
  uint32_t mask;
  timer_error_type result;
};

TEST_F(TimerServices, DefinitionAcceptsExactlyTheNotificationKindsWithTheirTargets) {
  const def_case cases[] = {
      {true, TIMER_NOTIFY_SIGNAL, true, 1, TIMER_ERR_INVALID},
      {false, 3, true, 1, TIMER_ERR_INVALID},
      {false, 64, true, 1, TIMER_ERR_INVALID},
      {false, TIMER_NOTIFY_DATA_CB | TIMER_NOTIFY_TIME_CB, true, 1, TIMER_ERR_INVALID},
      {false, TIMER_NOTIFY_SIGNAL, false, 1, TIMER_ERR_INVALID},  // a mask without its signal
      {false, TIMER_NOTIFY_DATA_CB, false, 5, TIMER_ERR_INVALID},
      {false, TIMER_NOTIFY_DATA_CB, false, 0, TIMER_OK},
      {false, TIMER_NOTIFY_NONE, false, 0, TIMER_OK},
      {false, TIMER_NOTIFY_RESERVED_2, true, 1, TIMER_OK},
      {false, TIMER_NOTIFY_RESERVED_16, true, 1, TIMER_OK},
      {false, TIMER_NOTIFY_OBJECT_ONLY, true, 1, TIMER_OK},
  };
  tmt::run([&] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    for (const def_case &c : cases) {
      timer_type t{};
      // The table shows the rules: a kind must be a known one, the two callback kinds exclude each
      // other, and a non-zero mask or data word needs a target. A null target with a zero word
      // passes, and so do the reserved kinds, which are refused only when armed.
      EXPECT_EQ(timer_def(c.null_timer ? nullptr : &t, nullptr, c.kind, c.object ? &sig : nullptr, c.mask), c.result)
          << "kind " << c.kind;
      if (c.result == TIMER_OK) {
        EXPECT_EQ(t.caller_tag, TIMER_CALLER_FIRMWARE);
        EXPECT_EQ(t.owner_word, TIMER_OWNER_WORD);
        EXPECT_EQ(t.slave_flag, 1u);
      }
    }
    // An application's record keeps its tag.
    timer_type app{};
    // The tag has to be set before timer_def, which fills in the firmware tag on a fresh record
    // but leaves this one as it finds it.
    app.caller_tag = TIMER_CALLER_APPLICATION;
    timer_def(&app, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
    EXPECT_EQ(app.caller_tag, TIMER_CALLER_APPLICATION);
  });
}

TEST_F(TimerServices, ParametersAreReadAndReplacedByKind) {
  tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_OBJECT_ONLY, &sig, 0x4);
    timer_params_type p{};
    ASSERT_EQ(timer_get_params(&t, &p), TIMER_OK);
    EXPECT_EQ(p.object, &sig);
    EXPECT_EQ(p.mask, 0x4u);
    EXPECT_EQ(p.kind, TIMER_NOTIFY_OBJECT_ONLY);
    EXPECT_EQ(p.state, TIMER_STATE_DEF);
    EXPECT_EQ(timer_get_params(&t, nullptr), TIMER_ERR_INVALID);
    // Adding a data callback keeps the object: the armed timer does both.
    vekt_signal_t done;
    vekt_signal_init(&done);
    timer_params_type add{nullptr, 0, data_cb, nullptr, 42, TIMER_NOTIFY_DATA_CB, 0};
    // Both refusals are tried before the valid call: a command number other than
    // TIMER_SET_PARAMS_CMD, and a signal kind, which cannot be set this way.
    EXPECT_EQ(timer_set_params(&t, 191, &add), TIMER_ERR_INVALID);
    timer_params_type sig_kind = add;
    sig_kind.kind = TIMER_NOTIFY_SIGNAL;
    EXPECT_EQ(timer_set_params(&t, TIMER_SET_PARAMS_CMD, &sig_kind), TIMER_ERR_INVALID);
    // Armed first, so that the parameters change under a running timer. The callback with 42 can
    // only come if the expiry uses the new values and not those present at arming.
    timer_set(&t, 5, 0, TIMER_UNIT_MSEC);
    ASSERT_EQ(timer_set_params(&t, TIMER_SET_PARAMS_CMD, &add), TIMER_OK);
    timer_get_params(&t, &p);
    EXPECT_EQ(p.kind, TIMER_NOTIFY_OBJECT_ONLY | TIMER_NOTIFY_DATA_CB);
    EXPECT_EQ(p.object, &sig);
    EXPECT_EQ(p.data, 42u);
    wait_for(&done, 1);
    EXPECT_EQ(g_log[0].id, 42u);
    // Kind 0 clears all five.
    timer_params_type none{};
    timer_set_params(&t, TIMER_SET_PARAMS_CMD, &none);
    timer_get_params(&t, &p);
    EXPECT_EQ(p.object, nullptr);
    EXPECT_EQ(p.data_cb, nullptr);
    EXPECT_EQ(p.data, 0u);
  });
}

TEST_F(TimerServices, SleepReturnsOnceItsTimeHasPassed) {
  tmt::run([] {
    uint64_t t0 = tmt::now();
    timer_sleep(1500, TIMER_UNIT_USEC, 0);
    // 1500 us are 28800 system ticks. The two sleeps differ in their last argument, which makes no
    // difference to their length while no deferral is in force.
    EXPECT_EQ(tmt::now() - t0, 1500 * kMs / 1000);
    timer_sleep(2, TIMER_UNIT_SEC, 1);
    EXPECT_EQ(tmt::now() - t0, 1500 * kMs / 1000 + 2000 * kMs);
    EXPECT_EQ(timer_in_use_count(), 0u);
  });
}

TEST_F(TimerServices, SixtyFourTimersMayBeArmedAndTheSixtyFifthIsFatal) {
  static timer_type t[65];
  auto arm = [](int n) {
    for (int i = 0; i < n; i++) {
      // The array is static and is armed again by later runs, so each element starts from a blank
      // record instead of the state the run before left in it.
      t[i] = timer_type{};
      timer_def(&t[i], nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
      // The expiries lie 1, 2, 3 and so on seconds ahead, so no timer comes due and gives its
      // record back while the rest are being armed.
      timer_set(&t[i], 1 + i, 0, TIMER_UNIT_SEC);
    }
  };
  tmt::run([&] {
    arm(64);
    EXPECT_EQ(timer_in_use_count(), 64u);
    EXPECT_EQ(timer_active_count(), 64u);
    // Re-arming reuses the timer's own record.
    timer_set(&t[0], 1, 0, TIMER_UNIT_MSEC);
    EXPECT_EQ(timer_in_use_count(), 64u);
  });
  EXPECT_FATAL(tmt::run([&] { arm(65); }));
}

TEST_F(TimerServices, CorruptionAndMisuseEndInTheFatalPath) {
  // Arming a reserved kind.
  EXPECT_FATAL(tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    timer_type t{};
    // The definition itself is accepted, so the run goes on to timer_set, and it is the arming
    // that is fatal.
    timer_def(&t, nullptr, TIMER_NOTIFY_RESERVED_16, &sig, 1);
    timer_set(&t, 1, 0, TIMER_UNIT_MSEC);
  }));
  // Redefining an armed timer.
  EXPECT_FATAL(tmt::run([] {
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
    // A full second keeps the timer armed when it is defined again. A paused timer in the same
    // place gets TIMER_ERR_PAUSED instead of a fatal end.
    timer_set(&t, 1, 0, TIMER_UNIT_SEC);
    timer_def(&t, nullptr, TIMER_NOTIFY_NONE, nullptr, 0);
  }));
  // A state word out of range found at expiry.
  EXPECT_FATAL(tmt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    timer_type t{};
    timer_def(&t, nullptr, TIMER_NOTIFY_SIGNAL, &sig, 1);
    timer_set(&t, 1, 0, TIMER_UNIT_MSEC);
    t.state = 0x12345678;
    // Waiting lets board time reach the expiry, where the services look at the damaged state word.
    tmt::wait_bits(&sig, 1);
  }));
  EXPECT_FATAL(tmt::run([] { timer_set(nullptr, 1, 0, TIMER_UNIT_MSEC); }));
}

// Callbacks of loaded applications' timers hold at most their share of the
// slave's commands: with the slave held up by a slow callback, forty
// application expiries at once keep only their share and drop the rest,
// while ten firmware timers due at the same time still get theirs.
TX_SEMAPHORE g_slave_gate;
void blocking_cb(timer_cb_data_type) { tx_semaphore_get(&g_slave_gate, TX_WAIT_FOREVER); }

TEST_F(TimerServices, ApplicationCallbacksTakeOnlyTheirShareOfTheSlavesCommands) {
  // Firmware ids start at 1000 and application ids run from 0 to 39, so the id alone tells later
  // which kind of timer a log entry came from.
  constexpr uint32_t kApps = 40, kFirmware = 10, kFirmwareId = 1000;
  static timer_type blocker, app[kApps], firmware[kFirmware];
  tmt::run([&] {
    g_slave_gate = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&g_slave_gate, const_cast<CHAR *>("gate"), 0), TX_SUCCESS);
    blocker = timer_type{};
    timer_def(&blocker, nullptr, TIMER_NOTIFY_DATA_CB, cb(blocking_cb), 0);
    timer_set(&blocker, 1, 0, TIMER_UNIT_MSEC);
    tmt::sleep_until(tmt::now() + 2 * kMs);  // the slave now waits in the callback
    for (uint32_t i = 0; i < kApps; i++) {
      app[i] = timer_type{};
      // Set ahead of timer_def, which keeps it. The blocker and the ten firmware timers start
      // blank and get the firmware tag, so they do not count against the applications' share.
      app[i].caller_tag = TIMER_CALLER_APPLICATION;
      timer_def(&app[i], nullptr, TIMER_NOTIFY_DATA_CB, cb(data_cb), i);
      timer_set(&app[i], 10, 0, TIMER_UNIT_MSEC);
    }
    for (uint32_t i = 0; i < kFirmware; i++) {
      firmware[i] = timer_type{};
      timer_def(&firmware[i], nullptr, TIMER_NOTIFY_DATA_CB, cb(data_cb), kFirmwareId + i);
      timer_set(&firmware[i], 10, 0, TIMER_UNIT_MSEC);
    }
    tmt::sleep_until(tmt::now() + 20 * kMs);  // all fifty expired in one pass
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(timer_state.app_cmds_pending, kTimerAppSlaveCommands);
    EXPECT_EQ(timer_state.app_cmd_drops, kApps - kTimerAppSlaveCommands);
    // Lets the blocking callback return, and the slave then works through its waiting commands. It
    // runs at priority 15, ahead of this thread, so callbacks may be logged before done exists.
    // g_done is still null then, and wait_for goes by the log size.
    tx_semaphore_put(&g_slave_gate);
    vekt_signal_t done;
    vekt_signal_init(&done);
    wait_for(&done, kTimerAppSlaveCommands + kFirmware);
    uint32_t firmware_calls = 0;
    for (const fired &f : g_log) firmware_calls += f.id >= kFirmwareId;
    EXPECT_EQ(firmware_calls, kFirmware);
    EXPECT_EQ(timer_state.app_cmds_pending, 0u);
    // The share is back: the next application expiry reaches its callback.
    g_log.clear();
    // The timer is armed again without a new definition, because its callback, data and tag
    // survive the expiry.
    timer_set(&app[0], 1, 0, TIMER_UNIT_MSEC);
    wait_for(&done, 1);
    EXPECT_EQ(g_log[0].id, 0u);
    // Cleared before the signal is destroyed, so that no callback can reach it through the
    // pointer.
    g_done = nullptr;
    vekt_signal_destroy(&done);
    tx_semaphore_delete(&g_slave_gate);
  });
}

// A sleep whose wait is ended early (a module's stop aborts it) returns
// leaving no timer of its stack armed: the record is free again and nothing
// expires into the frame that has gone.
TEST_F(TimerServices, AnAbortedSleepLeavesNoTimerBehind) {
  static kt_sleeper sleeper;
  tmt::run([&] {
    const uint32_t in_use = timer_in_use_count();
    sleeper.returned = false;
    // At priority 12 with automatic start the sleeper runs ahead of this thread as soon as it is
    // created, and is already blocked in timer_sleep when the count is read.
    ASSERT_EQ(tx_thread_create(&sleeper.tcb, const_cast<CHAR *>("sleeper"), kt_sleeper::main,
                               reinterpret_cast<ULONG>(&sleeper), sleeper.stack, sizeof sleeper.stack, 12, 12,
                               TX_NO_TIME_SLICE, TX_AUTO_START),
              TX_SUCCESS);
    EXPECT_EQ(timer_in_use_count(), in_use + 1);  // it sleeps on its timer
    ASSERT_EQ(tx_thread_wait_abort(&sleeper.tcb), TX_SUCCESS);
    tmt::sleep_until(tmt::now() + 1 * kMs);
    EXPECT_TRUE(sleeper.returned);
    EXPECT_EQ(timer_in_use_count(), in_use);
    // The time the sleep asked for passes without anything expiring into it.
    tmt::sleep_until(tmt::now() + 60 * kMs);
    // 61 ms have passed since the abort, more than the 50 ms of the sleep, so a timer left armed
    // would have expired by now.
    EXPECT_EQ(timer_in_use_count(), in_use);
    // ThreadX deletes only threads that have completed or been terminated. This one has returned
    // from its entry function, as the flag showed.
    tx_thread_delete(&sleeper.tcb);
  });
}

}  // namespace
