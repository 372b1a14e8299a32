// Kernel behaviour as its callers rely on it: scheduling, waits, time-outs,
// interrupts and the status codes of each service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kernel_fixture.h"

using kt::trace;

namespace {

using kt::name;
using kt::priority_of;
using kt::state_of;

// The body runs at the default priority 16 and a lower number is more urgent, so resuming the
// thread at 10 switches to it inside the call. It runs to its end before tx_thread_resume returns,
// which puts "high" between the two log lines.
TEST(KernelScheduling, HigherPriorityThreadReadiedByLowerOneRunsAtOnce) {
  trace log;
  kt::run([&] {
    kt::thread high;
    // TX_DONT_START leaves the thread suspended. Started automatically, it would outrank the body
    // and log before "before resume".
    ASSERT_EQ(high.create("high", 10, [&] { log.add("high"); }, 0xFFFF, TX_DONT_START), TX_SUCCESS);
    log.add("before resume");
    EXPECT_EQ(tx_thread_resume(&high.tcb), TX_SUCCESS);
    log.add("after resume");
    EXPECT_EQ(tx_thread_resume(&high.tcb), TX_RESUME_ERROR);  // it has completed
  });
  EXPECT_EQ(log.events, (std::vector<std::string>{"before resume", "high", "after resume"}));
}

TEST(KernelScheduling, InterruptReadyingAHigherThreadPreemptsAtTheNextRegisterAccess) {
  trace log;
  TX_SEMAPHORE sem;
  kt::run([&] {
    ASSERT_EQ(tx_semaphore_create(&sem, name("irq"), 0), TX_SUCCESS);
    kt::thread high;
    // At priority 5 this thread runs during create and blocks on the empty semaphore, so it is
    // already waiting when the interrupt handler puts an instance.
    high.create("high", 5, [&] {
      tx_semaphore_get(&sem, TX_WAIT_FOREVER);
      log.add("high woke");
    });
    kt::set_test_isr([&] {
      log.add("isr");
      tx_semaphore_put(&sem);
    });
    log.add("raise");
    // Raising leaves the line pending, and log.add is neither a kernel call nor a register access.
    // "before access" therefore comes ahead of "isr", and the handler runs inside the preemption
    // point that follows.
    kt::raise_test_irq();
    log.add("before access");
    kt::preemption_point();
    log.add("after access");
  });
  EXPECT_EQ(log.events, (std::vector<std::string>{"raise", "before access", "isr", "high woke", "after access"}));
}

// The body's priority of 10 keeps the three threads at 20 from running while they are being
// created. All three are ready before the first one starts, so creation order is the order under
// test.
TEST(KernelScheduling, ThreadsOfOnePriorityRunInTheOrderTheyBecameReady) {
  trace log;
  kt::run([&] {
    kt::thread a, b, c;
    a.create("a", 20, [&] { log.add("a"); });
    b.create("b", 20, [&] { log.add("b"); });
    c.create("c", 20, [&] { log.add("c"); });
    // Gives the processor to the threads, and lets them finish while their records in this frame
    // still exist.
    tx_thread_sleep(2);
  }, {.priority = 10});
  EXPECT_EQ(log.events, (std::vector<std::string>{"a", "b", "c"}));
}

// Both threads are ready before either runs, because the body at 10 holds the processor until it
// sleeps. When a gives way, b has its turn, and a resumes after b has completed.
TEST(KernelScheduling, RelinquishHandsTheProcessorToEqualsOnly) {
  trace log;
  kt::run([&] {
    kt::thread a, b;
    a.create("a", 20, [&] {
      log.add("a1");
      tx_thread_relinquish();
      log.add("a2");
    });
    b.create("b", 20, [&] { log.add("b"); });
    tx_thread_sleep(2);
  }, {.priority = 10});
  EXPECT_EQ(log.events, (std::vector<std::string>{"a1", "b", "a2"}));
}

// Two runs differ in the body's threshold. With 20, threads at 17 and 12 both preempt it. With 15,
// a thread must have a number below 15 to preempt, so 12 gets in and 17 has to wait.
TEST(KernelScheduling, PreemptionThresholdKeepsOutThreadsNotAboveIt) {
  trace log;
  kt::run([&] {
    kt::thread mid, high;
    mid.create("mid", 17, [&] { log.add("mid"); }, 0xFFFF, TX_DONT_START);
    high.create("high", 12, [&] { log.add("high"); }, 0xFFFF, TX_DONT_START);
    tx_thread_resume(&mid.tcb);
    log.add("mid readied");
    tx_thread_resume(&high.tcb);
    log.add("high readied");
  }, {.priority = 20});
  // The body runs at 20 with threshold 20 by default; re-run with 15.
  EXPECT_EQ(log.events, (std::vector<std::string>{"mid", "mid readied", "high", "high readied"}));

  // Both runs write to the same log, so the first run's four entries must go before the second is
  // compared.
  log.events.clear();
  kt::run([&] {
    UINT old = 0;
    ASSERT_EQ(tx_thread_preemption_change(tx_thread_identify(), 15, &old), TX_SUCCESS);
    // The previous threshold equals the body's priority, which means no extra protection was in
    // force until this change.
    EXPECT_EQ(old, 20u);
    kt::thread mid, high;
    mid.create("mid", 17, [&] { log.add("mid"); }, 0xFFFF, TX_DONT_START);
    high.create("high", 12, [&] { log.add("high"); }, 0xFFFF, TX_DONT_START);
    tx_thread_resume(&mid.tcb);
    log.add("mid readied");
    tx_thread_resume(&high.tcb);
    log.add("high readied");
    // A threshold holds others off while its thread is ready. Sleeping gives up the processor, so
    // mid, ready since its resume, gets to run and logs last.
    tx_thread_sleep(1);
  }, {.priority = 20});
  EXPECT_EQ(log.events, (std::vector<std::string>{"mid readied", "high", "high readied", "mid"}));
}

// Two threads with a slice of one tick poll in a loop and log a tag when the running thread
// changes. Many polls within one slice thus make a single entry, and four entries mean the
// processor changed hands three times.
TEST(KernelScheduling, TimeSlicesRotateThreadsOfOnePriority) {
  trace log;
  kt::run([&] {
    volatile bool stop = false;
    // Shared by both spinners: it holds the tag logged last, so a thread adds an entry on its
    // first poll after the other has logged.
    std::string last;
    kt::thread a, b;
    auto spinner = [&](const char *tag) {
      return [&, tag] {
        while (!stop) {
          // This poll advances virtual time and is also the point where the end of a slice can
          // take effect. A loop without it would give the other thread no turn.
          kt::preemption_point();
          if (last != tag) {
            log.add(tag);
            last = tag;
          }
          if (log.events.size() >= 4) stop = true;
        }
      };
    };
    a.create("a", 20, spinner("a"), 0xFFFF, TX_AUTO_START, 1);
    b.create("b", 20, spinner("b"), 0xFFFF, TX_AUTO_START, 1);
    // Virtual time: the spinners' register accesses move the clock on, so
    // the slices end after the same work on every run.
    for (int i = 0; i < 500 && !stop; i++) tx_thread_sleep(1);
    // Ends the spinners when the 500 sleeps ran out before four entries were logged. The size
    // assertion below then fails, rather than the loops spinning on.
    stop = true;
  }, {.priority = 10});
  ASSERT_GE(log.events.size(), 4u);
  // A spinner switched out inside its poll can add a fifth entry when it comes back, before it
  // tests stop again. Comparing the first four keeps that late entry out of the result.
  EXPECT_EQ(std::vector<std::string>(log.events.begin(), log.events.begin() + 4),
            (std::vector<std::string>{"a", "b", "a", "b"}));
}

// The body at 5 outranks both threads and steps them with sleeps: the holder (30) takes the mutex
// and parks on go, then the waiter (10) blocks. The holder must read as 10 while it owns the mutex
// and as 30 after the put.
TEST(KernelMutex, OwnerInheritsTheWaitersPriorityUntilItPutsTheMutex) {
  TX_MUTEX m;
  TX_SEMAPHORE go;
  UINT boosted = 0, restored = 0, waiter_status = 99;
  kt::run([&] {
    ASSERT_EQ(tx_mutex_create(&m, name("pi"), TX_INHERIT), TX_SUCCESS);
    tx_semaphore_create(&go, name("go"), 0);
    kt::thread holder, waiter;
    holder.create("holder", 30, [&] {
      tx_mutex_get(&m, TX_WAIT_FOREVER);
      tx_semaphore_get(&go, TX_WAIT_FOREVER);
      tx_mutex_put(&m);
    });
    tx_thread_sleep(1);  // the holder takes the mutex and waits
    waiter.create("waiter", 10, [&] { waiter_status = tx_mutex_get(&m, TX_WAIT_FOREVER); });
    tx_thread_sleep(1);  // the waiter blocks on the mutex
    // Read while the holder is still parked on go with the mutex in hand, which is the period in
    // which the loan must show.
    boosted = priority_of(&holder.tcb);
    tx_semaphore_put(&go);
    tx_thread_sleep(1);
    restored = priority_of(&holder.tcb);
  }, {.priority = 5});
  EXPECT_EQ(boosted, 10u);
  EXPECT_EQ(restored, 30u);
  EXPECT_EQ(waiter_status, TX_SUCCESS);
}

// Ownership is counted: two gets by the body need two puts, and a third put is refused because no
// one owns the mutex by then. Another thread can neither put it nor take it meanwhile.
TEST(KernelMutex, RecursiveForTheOwnerRefusedToOthers) {
  TX_MUTEX m;
  kt::run([&] {
    tx_mutex_create(&m, name("rec"), TX_NO_INHERIT);
    EXPECT_EQ(tx_mutex_get(&m, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(tx_mutex_get(&m, TX_NO_WAIT), TX_SUCCESS);
    kt::thread other;
    UINT put = 0, get = 0, timed = 0;
    // At 10 this thread runs during create, up to its timed get. put and get are filled in when
    // create returns, while timed is set after three ticks, within the five-tick sleep below.
    other.create("other", 10, [&] {
      put = tx_mutex_put(&m);
      get = tx_mutex_get(&m, TX_NO_WAIT);
      timed = tx_mutex_get(&m, 3);
    });
    EXPECT_EQ(put, TX_NOT_OWNED);
    EXPECT_EQ(get, TX_NOT_AVAILABLE);
    tx_thread_sleep(5);
    EXPECT_EQ(timed, TX_NOT_AVAILABLE);
    EXPECT_EQ(tx_mutex_put(&m), TX_SUCCESS);
    ULONG count = 9;
    tx_mutex_info_get(&m, nullptr, &count, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(count, 1u);  // taken twice, given back once
    EXPECT_EQ(tx_mutex_put(&m), TX_SUCCESS);
    EXPECT_EQ(tx_mutex_put(&m), TX_NOT_OWNED);
  });
}

// The owner suspends itself with the mutex held, so nothing but its termination can free the
// mutex. The same no-wait get by the body fails before the terminate and succeeds after it.
TEST(KernelMutex, TerminatedOwnerReleasesItsMutex) {
  TX_MUTEX m;
  kt::run([&] {
    tx_mutex_create(&m, name("t"), TX_INHERIT);
    kt::thread owner;
    owner.create("owner", 10, [&] {
      tx_mutex_get(&m, TX_WAIT_FOREVER);
      tx_thread_suspend(tx_thread_identify());
    });
    EXPECT_EQ(tx_mutex_get(&m, TX_NO_WAIT), TX_NOT_AVAILABLE);
    // A suspended thread has not ended, so delete is refused. The same call succeeds once the
    // thread has been terminated.
    EXPECT_EQ(tx_thread_delete(&owner.tcb), TX_DELETE_ERROR);
    EXPECT_EQ(tx_thread_terminate(&owner.tcb), TX_SUCCESS);
    EXPECT_EQ(tx_mutex_get(&m, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(tx_thread_delete(&owner.tcb), TX_SUCCESS);
  });
}

// One immediate get: start is set in a fresh group and requested is asked for under option. actual
// is the value the get must report, and after is what the group must hold once the get is over.
struct flag_case {
  ULONG start, requested;
  UINT option;
  UINT status;
  ULONG actual, after;
};

// With start 0x5 and request 0x6 under TX_OR_CLEAR, bit 0x4 satisfies the get, which reports 0x5.
// All requested bits are then cleared: 0x5 & ~0x6 = 0x1. A failed get reports the current flags
// and clears nothing, as with TX_AND and the same numbers, where bit 0x2 is missing.
TEST(KernelEventFlags, GetOptionsReportFlagsFromBeforeTheClear) {
  const flag_case cases[] = {
      {0x5, 0x4, TX_OR, TX_SUCCESS, 0x5, 0x5},          {0x5, 0x6, TX_OR_CLEAR, TX_SUCCESS, 0x5, 0x1},
      {0x5, 0x5, TX_AND, TX_SUCCESS, 0x5, 0x5},         {0x7, 0x5, TX_AND_CLEAR, TX_SUCCESS, 0x7, 0x2},
      {0x5, 0x6, TX_AND, TX_NO_EVENTS, 0x5, 0x5},       {0x5, 0x8, TX_OR, TX_NO_EVENTS, 0x5, 0x5},
      {0x0, 0x1, TX_OR_CLEAR, TX_NO_EVENTS, 0x0, 0x0},
  };
  kt::run([&] {
    for (const flag_case &c : cases) {
      TX_EVENT_FLAGS_GROUP g;
      tx_event_flags_create(&g, name("g"));
      tx_event_flags_set(&g, c.start, TX_OR);
      // The odd starting value shows up if a get leaves actual unwritten, which matters for the
      // failing cases, where the current flags are still expected.
      ULONG actual = 0xDEAD, now = 0;
      EXPECT_EQ(tx_event_flags_get(&g, c.requested, c.option, &actual, TX_NO_WAIT), c.status) << c.option;
      tx_event_flags_info_get(&g, nullptr, &now, nullptr, nullptr, nullptr);
      EXPECT_EQ(actual, c.actual) << c.option;
      EXPECT_EQ(now, c.after) << c.option;
      tx_event_flags_delete(&g);
    }
  });
}

// One set of 0x3 satisfies both a, which wants 0x1 and clears it, and b, which needs 0x1 and 0x2
// together. Both must see 0x3, so a's clear may not spoil b's match. What remains is 0x3 & ~0x1 =
// 0x2.
TEST(KernelEventFlags, SetWakesEveryMatchingWaiterAndAndSetMasks) {
  TX_EVENT_FLAGS_GROUP g;
  ULONG got_a = 0, got_b = 0, now = 0;
  UINT st_c = 0;
  kt::run([&] {
    tx_event_flags_create(&g, name("g"));
    kt::thread a, b, c;
    a.create("a", 10, [&] { tx_event_flags_get(&g, 0x1, TX_OR_CLEAR, &got_a, TX_WAIT_FOREVER); });
    b.create("b", 10, [&] { tx_event_flags_get(&g, 0x3, TX_AND, &got_b, TX_WAIT_FOREVER); });
    c.create("c", 10, [&] {
      ULONG x;
      // Bit 0x10 is never set in this test, so the wait runs out after four ticks, inside the
      // six-tick sleep below.
      st_c = tx_event_flags_get(&g, 0x10, TX_OR, &x, 4);
    });
    tx_event_flags_set(&g, 0x3, TX_OR);
    tx_event_flags_info_get(&g, nullptr, &now, nullptr, nullptr, nullptr);
    tx_thread_sleep(6);
    // With TX_AND the value is a mask to keep, not flags to add: 0x2 & 0x6 leaves 0x2, and bit 0x4
    // does not appear.
    tx_event_flags_set(&g, 0x6, TX_AND);
    ULONG masked = 0;
    tx_event_flags_info_get(&g, nullptr, &masked, nullptr, nullptr, nullptr);
    EXPECT_EQ(masked, 0x2u);
  });
  EXPECT_EQ(got_a, 0x3u);
  EXPECT_EQ(got_b, 0x3u);
  EXPECT_EQ(now, 0x2u);
  EXPECT_EQ(st_c, TX_NO_EVENTS);
}

// Message sizes count ULONG words: 16 is accepted, 0 and 17 are refused. The storage holds 32
// words, hence two messages, so the third send finds the queue full.
TEST(KernelQueue, SizesFullEmptyAndOrder) {
  TX_QUEUE q;
  ULONG storage[16 * 2];
  kt::run([&] {
    EXPECT_EQ(tx_queue_create(&q, name("q17"), 17, storage, sizeof storage), TX_SIZE_ERROR);
    EXPECT_EQ(tx_queue_create(&q, name("q0"), 0, storage, sizeof storage), TX_SIZE_ERROR);
    ASSERT_EQ(tx_queue_create(&q, name("q16"), 16, storage, sizeof storage), TX_SUCCESS);
    ULONG msg[16], out[16];
    for (ULONG i = 0; i < 16; i++) msg[i] = 0x100 + i;
    EXPECT_EQ(tx_queue_receive(&q, out, TX_NO_WAIT), TX_QUEUE_EMPTY);
    EXPECT_EQ(tx_queue_send(&q, msg, TX_NO_WAIT), TX_SUCCESS);
    // Both sends use the same array, so this change also checks that the queue keeps its own copy.
    // The front message must come out with 0x200 in word 0, and the earlier one still with 0x100.
    msg[0] = 0x200;
    EXPECT_EQ(tx_queue_front_send(&q, msg, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(tx_queue_send(&q, msg, TX_NO_WAIT), TX_QUEUE_FULL);
    // A send that waits two ticks for room ends with the same status as one that does not wait.
    EXPECT_EQ(tx_queue_send(&q, msg, 2), TX_QUEUE_FULL);
    EXPECT_EQ(tx_queue_receive(&q, out, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(out[0], 0x200u);
    EXPECT_EQ(tx_queue_receive(&q, out, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(out[0], 0x100u);
    EXPECT_EQ(out[15], 0x10Fu);
  });
}

// The queue has room for a single one-word message. The test covers both directions: a message
// sent to a waiting receiver, and a blocked sender whose message enters when a receive makes room.
TEST(KernelQueue, WaitingReceiverAndSenderAreServedInOrder) {
  TX_QUEUE q;
  ULONG storage[1];
  ULONG received = 0;
  UINT sender_status = 99;
  kt::run([&] {
    tx_queue_create(&q, name("q1"), 1, storage, sizeof storage);
    kt::thread rx;
    rx.create("rx", 10, [&] { tx_queue_receive(&q, &received, TX_WAIT_FOREVER); });
    ULONG v = 42;
    tx_queue_send(&q, &v, TX_NO_WAIT);
    // The receiver at 10 preempts the body inside the send, so its variable can be checked at
    // once, with no sleep.
    EXPECT_EQ(received, 42u);
    v = 1;
    tx_queue_send(&q, &v, TX_NO_WAIT);
    kt::thread tx;
    tx.create("tx", 10, [&] {
      ULONG w = 2;
      sender_status = tx_queue_send(&q, &w, TX_WAIT_FOREVER);
    });
    ULONG out = 0;
    // Taking the 1 frees the slot for the blocked sender's 2, so the next receive finds a message
    // without waiting.
    tx_queue_receive(&q, &out, TX_NO_WAIT);
    EXPECT_EQ(out, 1u);
    tx_queue_receive(&q, &out, TX_NO_WAIT);
    EXPECT_EQ(out, 2u);
  });
  EXPECT_EQ(sender_status, TX_SUCCESS);
}

// Inside the handler, services that could block return TX_CALLER_ERROR. A get with TX_NO_WAIT is
// carried out, and reports TX_NO_INSTANCE because the count is 0.
TEST(KernelInterrupts, WaitsFromInterruptContextAreRefused) {
  TX_SEMAPHORE sem;
  TX_QUEUE q;
  ULONG storage[4];
  UINT sem_wait = 0, sem_now = 0, queue_wait = 0, sleep = 0;
  // The non-null start value tells a null returned inside the handler from a handler that never
  // ran.
  TX_THREAD *identified = reinterpret_cast<TX_THREAD *>(1);
  kt::run([&] {
    tx_semaphore_create(&sem, name("s"), 0);
    tx_queue_create(&q, name("q"), 1, storage, sizeof storage);
    kt::set_test_isr([&] {
      ULONG v;
      sem_wait = tx_semaphore_get(&sem, 5);
      sem_now = tx_semaphore_get(&sem, TX_NO_WAIT);
      queue_wait = tx_queue_receive(&q, &v, TX_WAIT_FOREVER);
      sleep = tx_thread_sleep(1);
      identified = tx_thread_identify();
    });
    kt::raise_test_irq();
    kt::preemption_point();
  });
  EXPECT_EQ(sem_wait, TX_CALLER_ERROR);
  EXPECT_EQ(sem_now, TX_NO_INSTANCE);
  EXPECT_EQ(queue_wait, TX_CALLER_ERROR);
  EXPECT_EQ(sleep, TX_CALLER_ERROR);
  EXPECT_EQ(identified, nullptr);
}

// A host thread that is no kernel thread learns who holds the processor,
// and the holder itself is still told apart from an interrupt on its host
// thread: the holder's identify takes no lock, the other's does.
TEST(KernelThreads, IdentifyFromTheHolderAndFromAHostThreadThatIsNoKernelThread) {
  TX_THREAD *self = nullptr, *seen_by_host = reinterpret_cast<TX_THREAD *>(1);
  TX_THREAD *in_isr = reinterpret_cast<TX_THREAD *>(1);
  TX_THREAD *after_isr = nullptr;
  kt::run([&] {
    self = tx_thread_identify();
    std::thread other([&] { seen_by_host = tx_thread_identify(); });
    // Joining blocks the host thread but is no kernel wait, so the body still holds the processor
    // and is the thread that the other one must see.
    other.join();
    kt::set_test_isr([&] { in_isr = tx_thread_identify(); });
    kt::raise_test_irq();
    kt::preemption_point();
    after_isr = tx_thread_identify();
  });
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(seen_by_host, self);
  EXPECT_EQ(in_isr, nullptr);
  EXPECT_EQ(after_isr, self);
}

// The holder passes its service and count-read points without the lock
// while nothing is pending; an interrupt a device raises from its own host
// thread meanwhile must still be taken at the next point, for a thread that
// only calls services as for one that only reads the count.
TEST(KernelInterrupts, ALineRaisedFromAHostThreadReachesAThreadOnItsUnlockedPoints) {
  // Each path keeps the body at one kind of point: semaphore services, or reads of a board
  // register. The loop must notice the handler's flag on either.
  const char *paths[] = {"services", "count reads"};
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    std::atomic<bool> looping{false}, taken{false};
    bool seen = false;
    kt::run([&] {
      TX_SEMAPHORE sem;
      ASSERT_EQ(tx_semaphore_create(&sem, name("s"), 0), TX_SUCCESS);
      kt::set_test_isr([&] { taken = true; });
      // Waits for looping, so the line is raised from the device's own host thread once the body
      // has reached the start of its loop.
      std::thread device([&] {
        while (!looping) std::this_thread::yield();
        kt::raise_test_irq();
      });
      // path points at an element of paths, so comparing pointers is enough here and the text need
      // not be compared.
      bool services = path == paths[0];
      // The limit is in the host's time, so a lost interrupt fails the test after a minute instead
      // of hanging it.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      looping = true;
      while (!taken && std::chrono::steady_clock::now() < give_up) {
        // Batches of 1000 passes keep reads of the host clock rare, while taken is still checked
        // on each pass.
        for (int i = 0; i < 1000 && !taken; i++) {
          if (services) {
            // Each put is matched by a get, so the count does not grow however long the loop runs.
            tx_semaphore_put(&sem);
            tx_semaphore_get(&sem, TX_NO_WAIT);
          } else {
            (void)board_reg_read32(BOARD_TICK_FRAME_BASE);
          }
        }
      }
      seen = taken;
      // The device thread uses variables of the enclosing frames, and a std::thread destroyed
      // while joinable ends the process, so the join has to come before the body returns.
      device.join();
      tx_semaphore_delete(&sem);
    });
    EXPECT_TRUE(seen);
  }
}

// The preemption point passes without running the handler while interrupts are masked, and the
// line stays pending. Unmasking then runs the handler before the call returns, so "isr" is logged
// ahead of "unmasked".
TEST(KernelInterrupts, InterruptRaisedWhileMaskedRunsAtUnmask) {
  trace log;
  kt::run([&] {
    kt::set_test_isr([&] { log.add("isr"); });
    UINT old = tx_interrupt_control(TX_INT_DISABLE);
    EXPECT_EQ(old, TX_INT_ENABLE);
    kt::raise_test_irq();
    kt::preemption_point();
    log.add("masked");
    // Each call returns the previous setting, so passing old back restores what was in force
    // before the mask.
    EXPECT_EQ(tx_interrupt_control(old), TX_INT_DISABLE);
    log.add("unmasked");
  });
  EXPECT_EQ(log.events, (std::vector<std::string>{"masked", "isr", "unmasked"}));
}

TEST(KernelTime, SixtySecondsOfBoardTimeAreSixThousandTicksOnTheVirtualClock) {
  ULONG before = 0, after = 0;
  uint64_t counts = 0;
  kt::run([&] {
    before = tx_time_get();
    EXPECT_EQ(tx_thread_sleep(6000), TX_SUCCESS);
    after = tx_time_get();
    counts = board_clock_now();
  });
  EXPECT_EQ(after - before, 6000u);
  EXPECT_GE(counts, 60 * BOARD_COUNTS_PER_SECOND);
  EXPECT_LT(counts, 61 * BOARD_COUNTS_PER_SECOND);
  // The virtual clock jumps over the sleep: no tick interrupt for each of
  // its ticks, nor a wait for the host's time.
  EXPECT_LE(kt::tick_interrupts(), 10u);
}

// A sleep marked deferrable must not count when the next wake-up is worked out, yet must still end
// on time. Without deferrable waits the query gives 0xFFFFFFFF, as nothing else is due; with them
// it gives the sleeper's 50 ticks.
TEST(KernelTime, DeferrableWaitIsLeftOutOfTheWakeUpScan) {
  ULONG plain = 0, with_deferrable = 0, remaining = 0;
  kt::run([&] {
    kt::thread sleeper;
    sleeper.create("sleeper", 10, [] { tx_thread_sleep(TX_WAIT_DEFERRABLE | 50); });
    plain = tx_port_next_timeout(0);
    with_deferrable = tx_port_next_timeout(1);
    remaining = tx_port_thread_timeout_remaining(&sleeper.tcb);
    EXPECT_EQ(sleeper.tcb.tx_thread_timer.re_initialize_ticks & TX_WAIT_DEFERRABLE, TX_WAIT_DEFERRABLE);
    ULONG t0 = tx_time_get();
    while (state_of(&sleeper.tcb) != TX_COMPLETED) tx_thread_sleep(1);
    // The sleeper at 10 outranks the body at 16. When both wake at tick 50 it completes first, and
    // the body's state check then ends the loop at exactly 50.
    EXPECT_EQ(tx_time_get() - t0, 50u);
  });
  EXPECT_EQ(plain, 0xFFFFFFFFu);
  EXPECT_EQ(with_deferrable, 50u);
  EXPECT_EQ(remaining, 50u);
}

// Timers b, a and c all expire at tick 5 and must fire in the order they were armed, not by name.
// The periodic timer starts at 3 and repeats every 4 ticks, giving 3, 7, 11 and 15 within the
// sixteen-tick sleep.
TEST(KernelTimers, EqualExpiriesFireInArmOrderAndPeriodicTimersKeepTheirSchedule) {
  trace log;
  std::vector<ULONG> periodic_ticks;
  UINT sleep_in_timer = 0;
  kt::run([&] {
    // Timer callbacks are plain function pointers and cannot capture, so these statics lead them
    // to the test's locals. They are assigned on each run, since a static initialiser would run
    // once and keep old addresses.
    static trace *logp;
    static std::vector<ULONG> *ticksp;
    static UINT *sleepp;
    logp = &log;
    ticksp = &periodic_ticks;
    sleepp = &sleep_in_timer;
    TX_TIMER a, b, c, p;
    auto fire = [](ULONG tag) {
      logp->add(std::string(1, (char)tag));
      *sleepp = tx_thread_sleep(1);
    };
    tx_timer_create(&b, name("b"), fire, 'b', 5, 0, TX_AUTO_ACTIVATE);
    tx_timer_create(&a, name("a"), fire, 'a', 5, 0, TX_AUTO_ACTIVATE);
    tx_timer_create(&c, name("c"), fire, 'c', 5, 0, TX_NO_ACTIVATE);
    EXPECT_EQ(tx_timer_activate(&c), TX_SUCCESS);
    // A timer that is already active cannot be armed a second time.
    EXPECT_EQ(tx_timer_activate(&c), TX_ACTIVATE_ERROR);
    tx_timer_create(&p, name("p"), [](ULONG) { ticksp->push_back(tx_time_get()); }, 0, 3, 4, TX_AUTO_ACTIVATE);
    tx_thread_sleep(16);
    tx_timer_deactivate(&p);
    // Ten more ticks pass over 19 and 23, when the periodic timer would have been due. The
    // expected list stops at 15, so a deactivation that failed would show.
    tx_thread_sleep(10);
    // The timers live in this frame, so the kernel must let go of them before the body returns.
    for (TX_TIMER *t : {&a, &b, &c, &p}) EXPECT_EQ(tx_timer_delete(t), TX_SUCCESS);
  });
  EXPECT_EQ(log.events, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(periodic_ticks, (std::vector<ULONG>{3, 7, 11, 15}));
  EXPECT_EQ(sleep_in_timer, TX_CALLER_ERROR);
}

// After 600 of the 1024 bytes are taken, at most 424 are left, so the waiter's 500 cannot be met.
// Releasing the 600 serves it, and as it runs at 10 its status is set before the release returns.
TEST(KernelPools, BytePoolAllocatesReleasesAndServesAWaiter) {
  TX_BYTE_POOL pool;
  alignas(8) static UCHAR area[1024];
  VOID *waited = nullptr;
  UINT wait_status = 99;
  kt::run([&] {
    ASSERT_EQ(tx_byte_pool_create(&pool, name("bp"), area, sizeof area), TX_SUCCESS);
    ULONG avail0 = 0;
    tx_byte_pool_info_get(&pool, nullptr, &avail0, nullptr, nullptr, nullptr, nullptr);
    VOID *a = nullptr, *b = nullptr;
    ASSERT_EQ(tx_byte_allocate(&pool, &a, 600, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(tx_byte_allocate(&pool, &b, 600, TX_NO_WAIT), TX_NO_MEMORY);
    // Fills the whole block, so that a block shorter than asked for would have its neighbour's
    // bookkeeping overwritten and upset the calls that follow.
    std::memset(a, 0x5A, 600);
    kt::thread w;
    w.create("w", 10, [&] { wait_status = tx_byte_allocate(&pool, &waited, 500, TX_WAIT_FOREVER); });
    EXPECT_EQ(wait_status, 99u);
    EXPECT_EQ(tx_byte_release(a), TX_SUCCESS);
    EXPECT_EQ(wait_status, TX_SUCCESS);
    EXPECT_EQ(tx_byte_release(waited), TX_SUCCESS);
    EXPECT_EQ(tx_byte_release(waited), TX_PTR_ERROR);  // already free
    int local;
    // An address that never came from a pool is refused with the same status as a block already
    // released.
    EXPECT_EQ(tx_byte_release(&local), TX_PTR_ERROR);
    ULONG avail1 = 0;
    // Freed neighbours merge on the next search: one large block is there again.
    EXPECT_EQ(tx_byte_allocate(&pool, &a, 900, TX_NO_WAIT), TX_SUCCESS);
    tx_byte_release(a);
    tx_byte_allocate(&pool, &a, 8, TX_NO_WAIT);
    tx_byte_release(a);
    tx_byte_pool_info_get(&pool, nullptr, &avail1, nullptr, nullptr, nullptr, nullptr);
    // The free count may end up to 16 bytes below where it began. The subtraction is unsigned, so
    // a count above the starting one would wrap to a huge value and fail too.
    EXPECT_LE(avail0 - avail1, 16u);
  });
  EXPECT_NE(waited, nullptr);
}

TEST(KernelPools, BlockPoolCountsBlocksAndTimesOut) {
  TX_BLOCK_POOL pool;
  // Sized as 3 * (32 + 8) = 120 bytes: three blocks of 30 bytes rounded up to 32, with up to 8
  // bytes of overhead for each.
  alignas(8) static UCHAR area[3 * (32 + 8)];
  kt::run([&] {
    ASSERT_EQ(tx_block_pool_create(&pool, name("blk"), 30, area, sizeof area), TX_SUCCESS);
    ULONG avail = 0, total = 0;
    tx_block_pool_info_get(&pool, nullptr, &avail, &total, nullptr, nullptr, nullptr);
    EXPECT_EQ(total, 3u);
    VOID *b[4] = {};
    for (int i = 0; i < 3; i++) ASSERT_EQ(tx_block_allocate(&pool, &b[i], TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(tx_block_allocate(&pool, &b[3], 2), TX_NO_MEMORY);
    // A pointer into the middle of a block is refused and leaves the block allocated, so the
    // proper release of b[0] below still succeeds.
    EXPECT_EQ(tx_block_release(static_cast<UCHAR *>(b[0]) + 4), TX_PTR_ERROR);
    for (int i = 0; i < 3; i++) EXPECT_EQ(tx_block_release(b[i]), TX_SUCCESS);
    // A second release is refused and must not be counted: the pool still reports three free
    // blocks afterwards.
    EXPECT_EQ(tx_block_release(b[0]), TX_PTR_ERROR);
    tx_block_pool_info_get(&pool, nullptr, &avail, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(avail, 3u);
  });
}

TEST(KernelThreads, LifecycleStatesAndNotifications) {
  trace log;
  kt::run([&] {
    kt::thread t;
    ASSERT_EQ(t.create("t", 10, [&] { log.add("ran"); }, 0xFFFF, TX_DONT_START), TX_SUCCESS);
    tx_thread_entry_exit_notify(&t.tcb, [](TX_THREAD *, UINT condition) {
      (void)condition;
    });
    EXPECT_EQ(state_of(&t.tcb), TX_SUSPENDED);
    // Delete accepts a thread that has completed or been terminated. This one is suspended and has
    // not yet run, so it is refused here and accepted after the resume.
    EXPECT_EQ(tx_thread_delete(&t.tcb), TX_DELETE_ERROR);
    tx_thread_resume(&t.tcb);
    EXPECT_EQ(state_of(&t.tcb), TX_COMPLETED);
    EXPECT_EQ(tx_thread_delete(&t.tcb), TX_SUCCESS);
    // The first delete takes the record out of the kernel, so a second one no longer finds a valid
    // thread.
    EXPECT_EQ(tx_thread_delete(&t.tcb), TX_THREAD_ERROR);

    kt::thread bad;
    // Each of these three calls breaks one rule: a priority of 256 is out of range, a stack of 100
    // bytes is too small, and threshold 11 is less urgent than priority 10.
    EXPECT_EQ(tx_thread_create(&bad.tcb, name("b"), [](ULONG) {}, 0, bad.stack, sizeof bad.stack, 256, 256, 0, 1),
              TX_PRIORITY_ERROR);
    EXPECT_EQ(tx_thread_create(&bad.tcb, name("b"), [](ULONG) {}, 0, bad.stack, 100, 10, 10, 0, 1), TX_SIZE_ERROR);
    EXPECT_EQ(tx_thread_create(&bad.tcb, name("b"), [](ULONG) {}, 0, bad.stack, sizeof bad.stack, 10, 11, 0, 1),
              TX_THRESH_ERROR);
  });
  EXPECT_EQ(log.events, (std::vector<std::string>{"ran"}));
}

TEST(KernelThreads, SwitchHookSeesEverySwitchBeforeItHappens) {
  // The hook is a plain function without captures, so the list has to be static. It is cleared
  // first because a static outlives a single run of the test.
  static std::vector<TX_THREAD *> seen;
  seen.clear();
  TX_THREAD *worker_tcb = nullptr;
  kt::run([&] {
    tx_port_switch_hook_set([] { seen.push_back(tx_port_thread_next()); });
    kt::thread w;
    worker_tcb = &w.tcb;
    w.create("w", 10, [] {});
    // Removes the hook before the body ends, so the switches that wind up the run are not
    // recorded.
    tx_port_switch_hook_set(nullptr);
  });
  ASSERT_FALSE(seen.empty());
  // Creating w at 10 forces the first switch away from the body. Later entries, such as the switch
  // back, are not compared.
  EXPECT_EQ(seen.front(), worker_tcb);
}

// A suspend aimed at a waiting thread is accepted but held back. The put ends the wait and uses up
// the instance, yet w goes to TX_SUSPENDED instead of running, and completes after the resume.
TEST(KernelThreads, SuspendDuringAWaitTakesEffectWhenTheWaitEnds) {
  TX_SEMAPHORE sem;
  kt::run([&] {
    tx_semaphore_create(&sem, name("s"), 0);
    kt::thread w;
    w.create("w", 10, [&] { tx_semaphore_get(&sem, TX_WAIT_FOREVER); });
    EXPECT_EQ(state_of(&w.tcb), TX_SEMAPHORE_SUSP);
    EXPECT_EQ(tx_thread_suspend(&w.tcb), TX_SUCCESS);
    tx_semaphore_put(&sem);
    EXPECT_EQ(state_of(&w.tcb), TX_SUSPENDED);
    tx_thread_resume(&w.tcb);
    EXPECT_EQ(state_of(&w.tcb), TX_COMPLETED);
    ULONG count = 9, waiters = 9;
    tx_semaphore_info_get(&sem, nullptr, &count, nullptr, &waiters, nullptr);
    // Zero shows that the instance went to w when its wait ended, although w had not run yet.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(waiters, 0u);
  });
}

// lo (12) queues before hi (11), so a plain put would serve lo. Prioritizing moves the more urgent
// waiter to the front, and the single put then wakes hi.
TEST(KernelSemaphore, PrioritizePutsTheBestWaiterFirstAndCeilingHolds) {
  TX_SEMAPHORE sem;
  trace log;
  kt::run([&] {
    tx_semaphore_create(&sem, name("s"), 0);
    kt::thread lo, hi;
    lo.create("lo", 12, [&] {
      tx_semaphore_get(&sem, TX_WAIT_FOREVER);
      log.add("lo");
    });
    hi.create("hi", 11, [&] {
      tx_semaphore_get(&sem, TX_WAIT_FOREVER);
      log.add("hi");
    });
    tx_thread_sleep(1);
    ULONG waiters = 0;
    tx_semaphore_info_get(&sem, nullptr, nullptr, nullptr, &waiters, nullptr);
    EXPECT_EQ(waiters, 2u);
    // lo waits first; prioritize lets hi take the one instance.
    tx_semaphore_prioritize(&sem);
    tx_semaphore_put(&sem);
    tx_thread_sleep(1);
    EXPECT_EQ(log.events, (std::vector<std::string>{"hi"}));
    // With lo still waiting, the next put would go to it. With no waiter left, the first ceiling
    // put raises the count from 0 to 1, and the second is refused because it would pass the
    // ceiling of 1.
    tx_thread_terminate(&lo.tcb);
    EXPECT_EQ(tx_semaphore_ceiling_put(&sem, 1), TX_SUCCESS);
    EXPECT_EQ(tx_semaphore_ceiling_put(&sem, 1), TX_CEILING_EXCEEDED);
  }, {.priority = 5});
}

}  // namespace

namespace {

// The board asks the image to end the run at --for; the image's handler
// runs in interrupt context and decides when to stop.
struct run_end_case {
  // Expected outcome for each choice of the handler. If it stops the kernel, the run ends at
  // second 2 with status 0. If it does nothing, the run still ends, at second 32 with status 1.
  bool stop_in_handler;
  int exit_status;
  uint64_t stopped_at_s;
};

uint64_t g_handler_at;
bool g_handler_in_isr;
bool g_stop_in_handler;
TX_THREAD g_sleeper;
ULONG g_sleeper_stack[512];

void run_end_handler() {
  g_handler_at = board_clock_now();
  g_handler_in_isr = tx_port_in_interrupt() != 0;
  if (g_stop_in_handler) tx_port_kernel_stop(0);
}

// Stands in for the fixture's set-up, which this test does not use. The interrupt entry
// acknowledges a line, feeds the kernel tick if the tick frame raised it, and ends that same line.
// The board lock is held for the two controller calls and released while the tick is processed.
void run_end_define(void *) {
  board_set_irq_entry([] {
    board_lock();
    uint32_t line = board_irq_acknowledge();
    board_unlock();
    if (line == BOARD_TICK_FRAME_IRQ) {
      tx_port_tick();
    }
    board_lock();
    board_irq_end(line);
    board_unlock();
  });
  tx_port_run_end_handler_set(run_end_handler);
  // This thread sleeps without limit and never stops the kernel, so the run can end through the
  // run-end request alone.
  tx_thread_create(&g_sleeper, const_cast<CHAR *>("sleeper"), [](ULONG) { tx_thread_sleep(TX_WAIT_FOREVER); }, 0,
                   g_sleeper_stack, sizeof g_sleeper_stack, 10, 10, 0, TX_AUTO_START);
}

TEST(KernelRun, RunEndRequestReachesTheImageWhichDecidesWhenToStop) {
  const run_end_case cases[] = {{true, 0, 2}, {false, 1, 32}};
  for (const run_end_case &c : cases) {
    board_config cfg;
    board_config_default(&cfg);
    cfg.clock = BOARD_CLOCK_VIRTUAL;
    cfg.run_for_counts = 2 * BOARD_COUNTS_PER_SECOND;
    board_init(&cfg);
    g_handler_at = 0;
    g_stop_in_handler = c.stop_in_handler;
    tx_port_kernel_run(run_end_define, nullptr);
    EXPECT_EQ(g_handler_at, 2 * BOARD_COUNTS_PER_SECOND);
    EXPECT_TRUE(g_handler_in_isr);
    EXPECT_EQ(board_exit_status(), c.exit_status);
    // Whole-second division drops any counts past the last full second, so a small delay in
    // stopping does not matter.
    EXPECT_EQ(board_clock_now() / BOARD_COUNTS_PER_SECOND, c.stopped_at_s);
    board_shutdown();
  }
}

// The kernel entry runs what the application handed it, not a function it
// names itself: without one there is nothing to run and it returns.
int g_defines_run;
bool g_defined_thread_ran;
TX_THREAD g_defined_thread;
ULONG g_defined_thread_stack[512];

// Counts its calls and creates one thread, which stops the kernel. Without that stop
// tx_kernel_enter would not return to the test.
void counting_define(void *) {
  g_defines_run++;
  tx_thread_create(
      &g_defined_thread, const_cast<CHAR *>("defined"),
      [](ULONG) {
        g_defined_thread_ran = true;
        tx_port_kernel_stop(0);
      },
      0, g_defined_thread_stack, sizeof g_defined_thread_stack, 10, 10, 0, TX_AUTO_START);
}

TEST(KernelRun, KernelEntryRunsTheHandedDefineThenSchedulesItsThreads) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  g_defines_run = 0;
  g_defined_thread_ran = false;
  // With no define handed over, the entry must come back by itself and the counter must stay 0.
  // The board is brought up once and serves both entries.
  tx_application_define_set(nullptr);
  tx_kernel_enter();
  EXPECT_EQ(g_defines_run, 0);
  tx_application_define_set(counting_define);
  tx_kernel_enter();
  EXPECT_EQ(g_defines_run, 1);
  EXPECT_TRUE(g_defined_thread_ran);
  // Takes the define back out, so that it is not left registered for tests that run later in the
  // process.
  tx_application_define_set(nullptr);
  board_shutdown();
}


// A host thread slow to finish its exit, as a loaded host makes one: its
// thread-local objects are destroyed last. Nothing of a run may still
// execute once the run has returned (the next run in the process, or the
// leak check at exit, would meet it half gone).
std::atomic<int> g_exits_done;
struct slow_exit {
  bool used = false;
  ~slow_exit() {
    // Threads that did not set used skip the delay and the count, so threads that take no part do
    // not disturb the total.
    if (!used) return;
    // The count rises after a 200 ms pause. A run that returned without waiting for its host
    // threads would therefore be caught with a total below 3.
    usleep(200 * 1000);
    g_exits_done++;
  }
};
// Each host thread has its own instance, and setting used from a thread marks that thread's
// instance alone.
thread_local slow_exit tls_slow_exit;

TEST(KernelRun, ARunReturnsOnlyOnceItsHostThreadsHaveEnded) {
  g_exits_done = 0;
  kt::run([] {
    tls_slow_exit.used = true;
    kt::thread ended, waiting;
    // One ended while the run goes on, one still waiting when it stops.
    ASSERT_EQ(ended.create("ended", 10, [] {
      tls_slow_exit.used = true;
      tx_thread_sleep(TX_WAIT_FOREVER);
    }), TX_SUCCESS);
    ASSERT_EQ(waiting.create("waiting", 10, [] {
      tls_slow_exit.used = true;
      tx_thread_sleep(TX_WAIT_FOREVER);
    }), TX_SUCCESS);
    EXPECT_EQ(tx_thread_terminate(&ended.tcb), TX_SUCCESS);
  });
  // Three exits are expected: the body's thread, the one terminated during the run, and the one
  // still sleeping when the run stops.
  EXPECT_EQ(g_exits_done.load(), 3);
}

}  // namespace
