// Scheduling under stress: chained priority inheritance as waits end and
// priorities change, the preempted list across thread ends, yielding to
// equals, pool waiters behind a leaving head, and services refused to the
// timer thread.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>

#include "board_idle.h"
#include "kernel_fixture.h"

using kt::trace;

namespace {

using kt::name;
using kt::priority_of;
using kt::state_of;

// A (10) waits on M1 held by B (20); B waits on M2 held by C (30). Then
// something happens to A, B or M1, and B and C must owe exactly what the
// chain still lends them.
enum class chain_event { a_times_out, a_aborted, a_terminated, m1_deleted, a_lowered, a_raised, b_raised };
struct chain_case {
  chain_event event;
  UINT b_after, c_after;
};

TEST(KernelInheritance, EveryChangeOfAWaitersPriorityOrWaitWalksTheChain) {
  const chain_case cases[] = {
      {chain_event::a_times_out, 20, 20}, {chain_event::a_aborted, 20, 20}, {chain_event::a_terminated, 20, 20},
      {chain_event::m1_deleted, 20, 20},  {chain_event::a_lowered, 20, 20}, {chain_event::a_raised, 7, 7},
      {chain_event::b_raised, 8, 8},
  };
  for (const chain_case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.event));
    TX_MUTEX m1{}, m2{};
    TX_SEMAPHORE gate{};
    UINT b_boosted = 0, c_boosted = 0, b_after = 0, c_after = 0;
    kt::run([&] {
      tx_mutex_create(&m1, name("m1"), TX_INHERIT);
      tx_mutex_create(&m2, name("m2"), TX_INHERIT);
      tx_semaphore_create(&gate, name("gate"), 0);
      kt::thread ta, tb, tc;
      tc.create("c", 30, [&] {
        tx_mutex_get(&m2, TX_WAIT_FOREVER);
        tx_semaphore_get(&gate, TX_WAIT_FOREVER);
        tx_mutex_put(&m2);
      });
      tx_thread_sleep(1);
      tb.create("b", 20, [&] {
        tx_mutex_get(&m1, TX_WAIT_FOREVER);
        tx_mutex_get(&m2, TX_WAIT_FOREVER);
        tx_mutex_put(&m2);
        tx_mutex_put(&m1);
      });
      tx_thread_sleep(1);
      ULONG a_wait = c.event == chain_event::a_times_out ? 5 : TX_WAIT_FOREVER;
      ta.create("a", 10, [&, a_wait] { tx_mutex_get(&m1, a_wait); });
      tx_thread_sleep(1);
      b_boosted = priority_of(&tb.tcb);
      c_boosted = priority_of(&tc.tcb);
      UINT old = 0;
      switch (c.event) {
      case chain_event::a_times_out: tx_thread_sleep(10); break;
      case chain_event::a_aborted: EXPECT_EQ(tx_thread_wait_abort(&ta.tcb), TX_SUCCESS); break;
      case chain_event::a_terminated: EXPECT_EQ(tx_thread_terminate(&ta.tcb), TX_SUCCESS); break;
      case chain_event::m1_deleted: EXPECT_EQ(tx_mutex_delete(&m1), TX_SUCCESS); break;
      case chain_event::a_lowered: tx_thread_priority_change(&ta.tcb, 25, &old); break;
      case chain_event::a_raised: tx_thread_priority_change(&ta.tcb, 7, &old); break;
      case chain_event::b_raised: tx_thread_priority_change(&tb.tcb, 8, &old); break;
      }
      b_after = priority_of(&tb.tcb);
      c_after = priority_of(&tc.tcb);
      tx_semaphore_put(&gate);
      tx_thread_sleep(2);
      // Once every mutex is back, everyone is at its own priority again.
      if (c.event != chain_event::b_raised) {
        EXPECT_EQ(priority_of(&tb.tcb), 20u);
      }
      EXPECT_EQ(priority_of(&tc.tcb), 30u);
      EXPECT_EQ(state_of(&tc.tcb), TX_COMPLETED);
    }, {.priority = 5});
    EXPECT_EQ(b_boosted, 10u);
    EXPECT_EQ(c_boosted, 10u);
    EXPECT_EQ(b_after, c.b_after);
    EXPECT_EQ(c_after, c.c_after);
  }
}

TEST(KernelInheritance, AFreedInheritingMutexGoesToItsHighestPriorityWaiter) {
  trace log;
  TX_MUTEX m;
  kt::run([&] {
    tx_mutex_create(&m, name("m"), TX_INHERIT);
    tx_mutex_get(&m, TX_WAIT_FOREVER);
    kt::thread w[3];
    const UINT prio[3] = {20, 12, 15};
    const char *tags[3] = {"w20", "w12", "w15"};
    for (int i = 0; i < 3; i++) {
      const char *tag = tags[i];
      w[i].create(tag, prio[i], [&, tag] {
        tx_mutex_get(&m, TX_WAIT_FOREVER);
        log.add(tag);
        tx_mutex_put(&m);
      });
      tx_thread_sleep(1);
    }
    EXPECT_EQ(priority_of(tx_thread_identify()), 5u);
    tx_mutex_put(&m);
    tx_thread_sleep(2);
  }, {.priority = 5});
  EXPECT_EQ(log.events, (std::vector<std::string>{"w12", "w15", "w20"}));
}

// A thread preempted inside its threshold sits on the preempted list; once
// it is terminated and deleted, no trace of it may steer the scheduler.
TEST(KernelScheduling, AnEndedPreemptedThreadLeavesNoStaleLinks) {
  for (bool free_record : {false, true}) {
    SCOPED_TRACE(free_record);
    trace log;
    kt::run([&] {
      TX_THREAD *body = tx_thread_identify();
      kt::set_test_isr([body] { tx_thread_resume(body); });
      auto victim = std::make_unique<kt::thread>();
      // Priority 30, threshold 20: the body (5) preempts it and it is noted
      // as preempted.
      victim->create("victim", 30, [] {
        kt::raise_test_irq();
        for (;;) kt::preemption_point();
      }, 20);
      tx_thread_suspend(body);
      EXPECT_EQ(tx_thread_terminate(&victim->tcb), TX_SUCCESS);
      EXPECT_EQ(tx_thread_delete(&victim->tcb), TX_SUCCESS);
      if (free_record) victim.reset();
      else {
        // The same record again, priority 30 with threshold 10.
        victim->create("again", 30, [&] { log.add("30"); }, 10, TX_DONT_START);
      }
      kt::thread ten;
      ten.create("ten", 10, [&] { log.add("10"); }, 0xFFFF, TX_DONT_START);
      if (victim) tx_thread_resume(&victim->tcb);
      tx_thread_resume(&ten.tcb);
      tx_thread_sleep(2);
      if (victim) {
        EXPECT_EQ(tx_thread_delete(&victim->tcb), TX_SUCCESS);
      }
    }, {.priority = 5});
    const std::vector<std::string> want = free_record ? std::vector<std::string>{"10"}
                                                      : std::vector<std::string>{"10", "30"};
    EXPECT_EQ(log.events, want);
  }
}

// Giving way to equals (relinquish, or the end of a time slice) queues a
// thread behind them, threshold or not.
TEST(KernelScheduling, ThreadsWithAThresholdGivingWayQueueBehindTheirEquals) {
  for (bool by_slice : {false, true}) {
    SCOPED_TRACE(by_slice ? "time slice" : "relinquish");
    trace log;
    kt::run([&] {
      kt::thread a, b, c;
      auto two_halves = [&](const char *tag) {
        return [&, tag, by_slice] {
          log.add(std::string(tag) + "1");
          if (by_slice) {
            // Spin (the polls move the virtual clock) until the slice has
            // ended and the others have had their turn.
            size_t seen = log.events.size();
            while (log.events.size() == seen) kt::preemption_point();
          } else {
            tx_thread_relinquish();
          }
          log.add(std::string(tag) + "2");
        };
      };
      ULONG slice = by_slice ? 1 : TX_NO_TIME_SLICE;
      a.create("a", 20, two_halves("a"), 19, TX_AUTO_START, slice);
      b.create("b", 20, two_halves("b"), 19, TX_AUTO_START, slice);
      c.create("c", 20, [&] { log.add("c"); });
      tx_thread_sleep(20);
    }, {.priority = 10});
    EXPECT_EQ(log.events, (std::vector<std::string>{"a1", "b1", "c", "a2", "b2"}));
  }
}

TEST(KernelScheduling, AWokenThreadQueuesBehindTheEqualsAlreadyReady) {
  trace log;
  TX_SEMAPHORE sem;
  kt::run([&] {
    tx_semaphore_create(&sem, name("s"), 0);
    kt::thread w, a, b;
    w.create("w", 20, [&] {
      tx_semaphore_get(&sem, TX_WAIT_FOREVER);
      log.add("w");
    });
    tx_thread_sleep(1);
    a.create("a", 20, [&] { log.add("a"); });
    b.create("b", 20, [&] { log.add("b"); });
    tx_semaphore_put(&sem);
    tx_thread_sleep(2);
  }, {.priority = 10});
  EXPECT_EQ(log.events, (std::vector<std::string>{"a", "b", "w"}));
}

// The head waiter of a byte pool asks for more than is free; the one behind
// it asks for less. When the head leaves, the next is served at once.
enum class leave_by { time_out, abort, terminate };

TEST(KernelPools, ByteWaiterBehindALeavingHeadIsServed) {
  for (leave_by how : {leave_by::time_out, leave_by::abort, leave_by::terminate}) {
    SCOPED_TRACE(static_cast<int>(how));
    TX_BYTE_POOL pool{};
    alignas(8) static UCHAR area[1024];
    UINT head_status = 99, next_status = 99;
    kt::run([&] {
      ASSERT_EQ(tx_byte_pool_create(&pool, name("bp"), area, sizeof area), TX_SUCCESS);
      VOID *held = nullptr, *big = nullptr, *small = nullptr;
      ASSERT_EQ(tx_byte_allocate(&pool, &held, 600, TX_NO_WAIT), TX_SUCCESS);
      kt::thread head, next;
      ULONG head_wait = how == leave_by::time_out ? 3 : TX_WAIT_FOREVER;
      head.create("head", 10, [&] { head_status = tx_byte_allocate(&pool, &big, 500, head_wait); });
      next.create("next", 10, [&] { next_status = tx_byte_allocate(&pool, &small, 200, TX_WAIT_FOREVER); });
      tx_thread_sleep(1);
      EXPECT_EQ(next_status, 99u);  // served in order: it waits behind the head
      switch (how) {
      case leave_by::time_out: tx_thread_sleep(5); break;
      case leave_by::abort: tx_thread_wait_abort(&head.tcb); break;
      case leave_by::terminate: tx_thread_terminate(&head.tcb); break;
      }
      tx_thread_sleep(1);
      EXPECT_EQ(next_status, TX_SUCCESS);
      EXPECT_NE(small, nullptr);
    }, {.priority = 5});
    if (how == leave_by::time_out) {
      EXPECT_EQ(head_status, TX_NO_MEMORY);
    } else if (how == leave_by::abort) {
      EXPECT_EQ(head_status, TX_WAIT_ABORTED);
    }
  }
}

// Thread management from a timer callback is refused as from an interrupt.
struct management_results {
  UINT create, del, priority, terminate;
};
management_results g_from_timer, g_from_isr;
kt::thread *g_target;
kt::thread g_spare_timer, g_spare_isr;

void attempt_management(management_results *r, kt::thread *spare) {
  r->create = spare->create("spare", 10, [] {});
  r->del = tx_thread_delete(&g_target->tcb);
  UINT old = 0;
  r->priority = tx_thread_priority_change(&g_target->tcb, 11, &old);
  r->terminate = tx_thread_terminate(&g_target->tcb);
}

TEST(KernelThreads, ManagementFromTheTimerThreadOrAnInterruptIsACallerError) {
  g_from_timer = g_from_isr = management_results{99, 99, 99, 99};
  kt::run([&] {
    kt::thread t;
    g_target = &t;
    t.create("target", 20, [] { tx_thread_sleep(TX_WAIT_FOREVER); });
    TX_TIMER timer;
    tx_timer_create(&timer, name("tm"), [](ULONG) { attempt_management(&g_from_timer, &g_spare_timer); }, 0, 2, 0,
                    TX_AUTO_ACTIVATE);
    tx_thread_sleep(4);
    kt::set_test_isr([] { attempt_management(&g_from_isr, &g_spare_isr); });
    kt::raise_test_irq();
    kt::preemption_point();
    EXPECT_EQ(state_of(&t.tcb), TX_SLEEP);
    EXPECT_EQ(priority_of(&t.tcb), 20u);
    tx_timer_delete(&timer);
  }, {.priority = 5});
  for (const management_results *r : {&g_from_timer, &g_from_isr}) {
    EXPECT_EQ(r->create, TX_CALLER_ERROR);
    EXPECT_EQ(r->del, TX_CALLER_ERROR);
    EXPECT_EQ(r->priority, TX_CALLER_ERROR);
    EXPECT_EQ(r->terminate, TX_CALLER_ERROR);
  }
}

// Host threads are sized so that a few thousand kernel threads fit in the
// 32-bit address space.
TEST(KernelThreads, ThreeThousandThreadsFit) {
  constexpr int kThreads = 3000;
  int created = 0;
  kt::run([&] {
    static ULONG stacks[kThreads][64];
    std::vector<TX_THREAD> tcbs(kThreads);
    for (int i = 0; i < kThreads; i++) {
      UINT st = tx_thread_create(&tcbs[i], name("many"), [](ULONG) {}, 0, stacks[i], sizeof stacks[i], 20, 20,
                                 TX_NO_TIME_SLICE, TX_DONT_START);
      if (st != TX_SUCCESS) break;
      created++;
    }
    for (int i = 0; i < created; i++) {
      tx_thread_terminate(&tcbs[i]);
      tx_thread_delete(&tcbs[i]);
    }
  });
  EXPECT_EQ(created, kThreads);
}

}  // namespace

namespace {

// The end of a run reaches every host thread through the kernel's own
// records: a thread that completed may have had its record let go by its
// creator (a frame that has returned, a freed object), and nothing of it may
// be read then, nor anything posted to what its memory now holds.
TEST(KernelRun, EndingTheRunReadsNoRecordOfAThreadThatCompleted) {
  static kt::thread reused;
  for (bool freed : {true, false}) {
    SCOPED_TRACE(freed);
    kt::run([freed] {
      if (freed) {
        auto brief = std::make_unique<kt::thread>();
        ASSERT_EQ(brief->create("brief", 10, [] {}), TX_SUCCESS);
        ASSERT_EQ(state_of(&brief->tcb), TX_COMPLETED);
        brief.reset();
      } else {
        // The memory is another owner's bytes by the time the run ends.
        reused = kt::thread{};
        ASSERT_EQ(reused.create("brief", 10, [] {}), TX_SUCCESS);
        ASSERT_EQ(state_of(&reused.tcb), TX_COMPLETED);
        memset(static_cast<void *>(&reused.tcb), 0xA5, sizeof reused.tcb);
      }
    });
  }
}

}  // namespace

namespace {

// The only thread sleeps, so the idle loop runs meanwhile (on that thread's
// own host thread). A model holds the clock until it has raised its line,
// so the interrupt comes during the sleep: the thread it readies runs at
// once while the sleeper still sleeps, and the sleeper wakes at its tick.
TEST(KernelIdle, AnInterruptWhileTheOnlyThreadSleepsReadiesAnotherThatRunsAtOnce) {
  static TX_SEMAPHORE go;
  static kt::thread woken;
  static ULONG woken_at, slept_from, slept_until;
  woken_at = 0;
  std::thread model;
  kt::run([&model] {
    go = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&go, const_cast<CHAR *>("go"), 0), TX_SUCCESS);
    kt::set_test_isr([] { tx_semaphore_put(&go); });
    woken = kt::thread{};
    ASSERT_EQ(woken.create("woken", 5,
                           [] {
                             tx_semaphore_get(&go, TX_WAIT_FOREVER);
                             woken_at = tx_time_get();
                           }),
              TX_SUCCESS);
    board_lock();
    board_clock_hold_locked();
    const uint64_t idle_mark = board_idle_count_locked();
    board_unlock();
    // The model raises its line once the processor idles in the sleep.
    model = std::thread([idle_mark] {
      board_lock();
      kt::wait_idle_since_locked(idle_mark);
      board_irq_pulse(kt::kTestIrq);
      board_clock_release_locked();
      board_unlock();
    });
    slept_from = tx_time_get();
    tx_thread_sleep(50);
    slept_until = tx_time_get();
    kt::set_test_isr(nullptr);
  });
  model.join();
  EXPECT_EQ(slept_until - slept_from, 50u);
  EXPECT_GE(woken_at, slept_from);
  EXPECT_LT(woken_at, slept_until);
}

// A stop asked from outside while every thread waits ends the run.
TEST(KernelIdle, AStopAskedWhileEveryThreadWaitsEndsTheRun) {
  static TX_SEMAPHORE never;
  std::thread stopper;
  kt::run([&stopper] {
    never = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&never, const_cast<CHAR *>("never"), 0), TX_SUCCESS);
    board_lock();
    const uint64_t idle_mark = board_idle_count_locked();
    board_unlock();
    // The stop comes once the processor idles in the wait below.
    stopper = std::thread([idle_mark] {
      board_lock();
      kt::wait_idle_since_locked(idle_mark);
      board_unlock();
      tx_port_kernel_stop(0);
    });
    tx_semaphore_get(&never, TX_WAIT_FOREVER);
    ADD_FAILURE() << "the wait ended";
  });
  stopper.join();
}

// A thread that sleeps tick after tick with nothing else ready goes on from
// each sleep itself: its host thread is not put to sleep for another to
// run the idle loop and wake it again.
TEST(KernelIdle, ASleeperWithNothingElseReadyIsNotHandedToAnotherHostThread) {
  constexpr int kSleeps = 200;
  static long switches;
  kt::run([] {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < kSleeps; i++) tx_thread_sleep(1);
    getrusage(RUSAGE_THREAD, &after);
    switches = after.ru_nvcsw - before.ru_nvcsw;
  });
  EXPECT_LT(switches, kSleeps / 4);
}

}  // namespace

namespace {

cpu_set_t own_cpus() {
  cpu_set_t s;
  CPU_ZERO(&s);
  sched_getaffinity(0, sizeof s, &s);
  return s;
}

// On either clock the run's threads share one host CPU, the body's thread
// and one it creates alike, and the caller has its own CPUs back
// afterwards.
TEST(KernelHostCpu, TheRunsThreadsShareOneHostCpuOnEitherClockAndTheCallerGetsItsCpusBack) {
  const cpu_set_t before = own_cpus();
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "the process may use one CPU only";
  for (board_clock_mode clock : {BOARD_CLOCK_VIRTUAL, BOARD_CLOCK_REAL}) {
    SCOPED_TRACE(clock == BOARD_CLOCK_VIRTUAL ? "virtual" : "real");
    static cpu_set_t body_cpus, created_cpus;
    static kt::thread other;
    kt::options opt;
    opt.clock = clock;
    kt::run(
        [] {
          body_cpus = own_cpus();
          other = kt::thread{};
          ASSERT_EQ(other.create("other", 10, [] { created_cpus = own_cpus(); }), TX_SUCCESS);
        },
        opt);
    EXPECT_EQ(CPU_COUNT(&body_cpus), 1);
    EXPECT_TRUE(CPU_EQUAL(&body_cpus, &created_cpus));
    const cpu_set_t after = own_cpus();
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
  }
}

}  // namespace
