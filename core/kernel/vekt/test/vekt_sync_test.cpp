// Signals, priority-inheritance mutexes, condition variables and pipes of the
// vekt layer, on the kernel with the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "init_context.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "vekt.h"

namespace {

// Each case runs its body on the kernel through kt::run, or before any thread exists through
// kt::run_before_threads, and checks return codes, the kernel's own records and elapsed ticks.
// Several cases add helper threads and read their results straight after a call, so they depend on
// a helper with the better (lower) priority running before that call returns. Fatal paths are
// death tests that match the source file named in the error text. Time is virtual, so long sleeps
// cost little.
constexpr uint64_t kTick = 192000;  // counts of one kernel tick

// Gives the priority the thread has at this moment, inherited or its own, which is what the
// inheritance test has to see.
UINT priority_of(TX_THREAD *t) {
  UINT p = 0;
  tx_thread_info_get(t, nullptr, nullptr, nullptr, &p, nullptr, nullptr, nullptr, nullptr);
  return p;
}

// A null result means that nobody holds the mutex; it is also what a failed query leaves.
TX_THREAD *owner_of(vekt_mutex_t *m) {
  TX_THREAD *owner = nullptr;
  tx_mutex_info_get(&m->u.kernel, nullptr, nullptr, &owner, nullptr, nullptr, nullptr);
  return owner;
}

class VektFatal : public testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for the dying statement, instead of carrying
  // on in a fork of a process that may have other threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---- durations ------------------------------------------------------------

TEST(VektDuration, RoundsToTheNearestTickWithoutTruncatingTo32Bits) {
  // Half a tick is 96000 counts, so 95999 gives 0 and 96000 gives 1. 300 seconds are 5760000000
  // counts, already past 32 bits, and must give 30000; in the last row the tick result is past 32
  // bits as well.
  struct {
    uint64_t counts;
    uint64_t ticks;
  } cases[] = {{0, 0},
               {95999, 0},
               {96000, 1},
               {3 * kTick, 3},
               {300 * 19200000ull, 30000},
               {(1ull << 40) * kTick + 96000, (1ull << 40) + 1}};
  for (const auto &c : cases) EXPECT_EQ(vekt_duration_to_ticks(c.counts), c.ticks) << c.counts;
}

// ---- signals ----------------------------------------------------------------

TEST(VektSignal, WaitWithClearReturnsTheBitsFromBeforeTheClear) {
  kt::run([] {
    vekt_signal_t sig;
    ASSERT_EQ(vekt_signal_init(&sig), 0);
    uint32_t seen = 0;
    kt::thread waiter;
    waiter.create("waiter", 10, [&] { seen = vekt_signal_wait(&sig, 0x3, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR); });
    EXPECT_EQ(seen, 0u);
    vekt_signal_set(&sig, 0x5);  // bit 0 of the mask, and bit 2 outside it
    // The waiter gets the whole group, 0x5, and not just the matching bit 0x1. No sleep comes
    // before this check, so the waiter has to run inside vekt_signal_set.
    EXPECT_EQ(seen, 0x5u);
    EXPECT_EQ(vekt_signal_get(&sig), 0x4u) << "the mask's bits are cleared, the others stay";
    EXPECT_EQ(vekt_signal_destroy(&sig), 0);
    EXPECT_EQ(vekt_signal_destroy(nullptr), 0);
  });
}

TEST(VektSignal, WaitForAllNeedsEveryBitOfTheMask) {
  kt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    uint32_t seen = 0;
    kt::thread waiter;
    waiter.create("waiter", 10, [&] { seen = vekt_signal_wait(&sig, 0x6, VEKT_SIGNAL_ALL); });
    // Only half of the mask 0x6 is set here, so the waiter must stay blocked until 0x4 arrives
    // too.
    vekt_signal_set(&sig, 0x2);
    EXPECT_EQ(seen, 0u);
    vekt_signal_set(&sig, 0x4);
    EXPECT_EQ(seen, 0x6u);
    EXPECT_EQ(vekt_signal_get(&sig), 0x6u) << "no clear asked";
    vekt_signal_clear(&sig, 0x2);
    EXPECT_EQ(vekt_signal_get(&sig), 0x4u);
    vekt_signal_destroy(&sig);
  });
}

TEST(VektSignal, TimedWaitRoundsItsDurationToTicks) {
  struct {
    uint64_t duration;
    ULONG ticks_waited;
  } cases[] = {{95999, 0}, {96000, 1}, {5 * kTick, 5}};
  kt::run([&] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    // Nobody sets bit 0, so each wait runs out its full time. 95999 counts round to 0 ticks, which
    // polls once and still reports a time-out.
    for (const auto &c : cases) {
      uint32_t bits = 0xDEAD;
      ULONG before = tx_time_get();
      EXPECT_EQ(vekt_signal_wait_timed(&sig, 1, VEKT_SIGNAL_ANY, &bits, c.duration), VEKT_ERR_TIMEOUT);
      EXPECT_EQ(tx_time_get() - before, c.ticks_waited) << c.duration;
      // The deferrable form must give the same code; its ticks fall outside the measurement above.
      EXPECT_EQ(vekt_signal_wait_timed_ext(&sig, 1, VEKT_SIGNAL_ANY, &bits, c.duration), VEKT_ERR_TIMEOUT);
    }
    EXPECT_EQ(vekt_signal_wait_timed(nullptr, 1, VEKT_SIGNAL_ANY, nullptr, 0), VEKT_ERR_INVALID);
    vekt_signal_destroy(&sig);
  });
}

TEST(VektSignal, TimedWaitWithTheForeverValueWaitsUntilSatisfied) {
  kt::run([] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    // Starts at 1 so that a 0 can only come from a wait that has finished.
    int result = 1;
    uint32_t bits = 0;
    kt::thread waiter;
    waiter.create("waiter", 10,
                  [&] { result = vekt_signal_wait_timed(&sig, 0x8, VEKT_SIGNAL_ANY, &bits, VEKT_WAIT_FOREVER); });
    // The largest 32-bit count, 4294967295, lasts about 22370 ticks, so a duration cut to 32 bits
    // would have ended before 25000.
    tx_thread_sleep(25000);  // longer than the forever value's low word would last as counts
    EXPECT_EQ(result, 1);
    vekt_signal_set(&sig, 0x8);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bits, 0x8u);
    vekt_signal_destroy(&sig);
  });
}

TEST_F(VektFatal, SignalWaitWithInterruptsMaskedIsFatal) {
  EXPECT_DEATH(kt::run([] {
                 vekt_signal_t sig;
                 vekt_signal_init(&sig);
                 // The old posture isn't kept, because the process is expected to die in the next
                 // call.
                 tx_interrupt_control(TX_INT_DISABLE);
                 vekt_signal_wait(&sig, 1, VEKT_SIGNAL_ANY);
               }),
               "err_fatal_raise vekt_signal.cpp:[0-9]+");
}

TEST_F(VektFatal, SignalWaitInInterruptContextIsFatal) {
  EXPECT_DEATH(kt::run([] {
                 // Static, so that the interrupt handler below can name it without a capture.
                 static vekt_signal_t sig;
                 vekt_signal_init(&sig);
                 kt::set_test_isr([] {
                   uint32_t bits;
                   // A duration of 0 would never block, yet it is fatal here: the context is
                   // checked without looking at the duration.
                   vekt_signal_wait_timed(&sig, 1, VEKT_SIGNAL_ANY, &bits, 0);
                 });
                 kt::raise_test_irq();
                 kt::preemption_point();
               }),
               "err_fatal_raise vekt_signal.cpp:[0-9]+");
}

// ---- mutexes ----------------------------------------------------------------

TEST(VektMutex, HolderRunsAtTheWaitersPriorityUntilItUnlocks) {
  kt::run(
      [] {
        vekt_mutex_t m;
        ASSERT_EQ(vekt_pimutex_init(&m), 0);
        TX_THREAD *self = tx_thread_identify();
        ASSERT_EQ(vekt_pimutex_lock(&m), 0);
        bool got = false;
        kt::thread high;
        // At priority 10 the helper preempts this thread, which runs at 30, and blocks on the held
        // mutex. That lifts the holder to 10.
        high.create("high", 10, [&] {
          got = vekt_pimutex_lock(&m) == 0;
          vekt_pimutex_unlock(&m);
        });
        EXPECT_FALSE(got);
        EXPECT_EQ(priority_of(self), 10u);
        // The unlock hands the mutex to the helper, which finishes before this call returns; the
        // holder then drops back to 30.
        EXPECT_EQ(vekt_pimutex_unlock(&m), 0);
        EXPECT_TRUE(got);
        EXPECT_EQ(priority_of(self), 30u);
        vekt_pimutex_destroy(&m);
      },
      kt::options{.priority = 30});
}

TEST(VektMutex, OwnerMayLockAgainAndUnlocksAsOften) {
  kt::run([] {
    vekt_mutex_t m;
    vekt_pimutex_init(&m);
    EXPECT_EQ(vekt_pimutex_lock(&m), 0);
    // Neither the no-wait form nor a duration of 0 can fail for the owner, as a recursive lock
    // only raises the count, now to 2 and then to 3.
    EXPECT_EQ(vekt_pimutex_try_lock(&m), 0);
    EXPECT_EQ(vekt_pimutex_lock_timed(&m, 0), 0);
    EXPECT_EQ(vekt_pimutex_unlock(&m), 0);
    EXPECT_EQ(vekt_pimutex_unlock(&m), 0);
    // Two of the three locks are undone, so the thread still owns the mutex; only the third unlock
    // frees it.
    EXPECT_EQ(owner_of(&m), tx_thread_identify());
    EXPECT_EQ(vekt_pimutex_unlock(&m), 0);
    EXPECT_EQ(owner_of(&m), nullptr);
    EXPECT_NE(vekt_pimutex_unlock(&m), 0) << "not the owner any more";
    vekt_pimutex_destroy(&m);
    vekt_pimutex_destroy(nullptr);
  });
}

TEST(VektMutex, AMutexHeldElsewhereIsRefusedOrTimesOut) {
  kt::run([] {
    vekt_mutex_t m;
    vekt_pimutex_init(&m);
    kt::thread holder;
    // Takes the mutex and sleeps on it for 1000 ticks, far longer than the timed attempts below
    // last together.
    holder.create("holder", 10, [&] {
      vekt_pimutex_lock(&m);
      tx_thread_sleep(1000);
      vekt_pimutex_unlock(&m);
    });
    // The no-wait form reports a held mutex as refused, while the timed forms report a time-out.
    EXPECT_EQ(vekt_pimutex_try_lock(&m), VEKT_ERR_REFUSED);
    ULONG before = tx_time_get();
    EXPECT_EQ(vekt_pimutex_lock_timed(&m, 3 * kTick), VEKT_ERR_TIMEOUT);
    EXPECT_EQ(vekt_pimutex_lock_timed_ext(&m, 2 * kTick), VEKT_ERR_TIMEOUT);
    // 3 ticks from the first timed wait and 2 from the second.
    EXPECT_EQ(tx_time_get() - before, 5u);
    EXPECT_EQ(vekt_pimutex_lock_timed(nullptr, 0), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_pimutex_try_lock(nullptr), VEKT_ERR_INVALID);
    // Waits out the rest of the holder's sleep and then gets the mutex.
    EXPECT_EQ(vekt_pimutex_lock(&m), 0);
    vekt_pimutex_unlock(&m);
    vekt_pimutex_destroy(&m);
  });
}

TEST(VektMutex, DestroyClearsTheWholeRecord) {
  kt::run([] {
    vekt_mutex_t m;
    // The fill marks any words of the record beyond the kernel's mutex, which kernel calls
    // wouldn't clear; zeros there can only come from the memset in destroy. The kernel's part is
    // zeroed again so that creation starts from a clean block.
    memset(&m, 0x5A, sizeof m);
    memset(&m.u.kernel, 0, sizeof m.u.kernel);
    vekt_pimutex_init(&m);
    vekt_pimutex_destroy(&m);
    for (uint32_t w : m.u.words) EXPECT_EQ(w, 0u);
  });
}

TEST(VektMutex, LockingAFreeMutexWithInterruptsMaskedSucceeds) {
  kt::run([] {
    vekt_mutex_t m;
    vekt_pimutex_init(&m);
    UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    // With interrupts masked the lock becomes a single no-wait attempt, which a free mutex
    // satisfies. The unlock takes its usual path, still under the mask.
    EXPECT_EQ(vekt_pimutex_lock(&m), 0);
    EXPECT_EQ(vekt_pimutex_unlock(&m), 0);
    tx_interrupt_control(posture);
    vekt_pimutex_destroy(&m);
  });
}

TEST(VektMutex, LocksAreSkippedWhileTheKernelInitialises) {
  // -1 shows that a call never ran. The results are kept in locals and checked once the run is
  // over.
  int lock = -1, unlock = -1, try_lock = -1;
  kt::run_before_threads([&] {
    static vekt_mutex_t m;
    vekt_pimutex_init(&m);
    // In this context lock, try-lock and unlock return VEKT_OK without calling the kernel, so the
    // mutex is never really owned and the calls needn't balance.
    lock = vekt_pimutex_lock(&m);
    try_lock = vekt_pimutex_try_lock(&m);
    unlock = vekt_pimutex_unlock(&m);
  });
  EXPECT_EQ(lock, 0);
  EXPECT_EQ(try_lock, 0);
  EXPECT_EQ(unlock, 0);
}

TEST_F(VektFatal, LockingAHeldMutexWithInterruptsMaskedIsFatal) {
  EXPECT_DEATH(kt::run([] {
                 // Static, so that the helper's lambda can use the mutex without a capture.
                 static vekt_mutex_t m;
                 vekt_pimutex_init(&m);
                 static kt::thread holder;
                 holder.create("holder", 10, [] {
                   vekt_pimutex_lock(&m);
                   tx_thread_sleep(1000);
                 });
                 // Masked only after the helper has taken the mutex and gone to sleep. The lock
                 // below then tries once, fails and is fatal, since the holder could not run to
                 // let go.
                 tx_interrupt_control(TX_INT_DISABLE);
                 vekt_pimutex_lock(&m);
               }),
               "err_fatal_raise vekt_pimutex.cpp:[0-9]+");
}

TEST_F(VektFatal, LockingANullMutexIsFatal) {
  // The three zeros are the arguments of the null check's own ERR_FATAL, which comes before the
  // context is looked at.
  EXPECT_DEATH(kt::run([] { vekt_pimutex_lock(nullptr); }), "err_fatal_raise vekt_pimutex.cpp:[0-9]+ \\(0 0 0\\)");
}

// ---- condition variables ---------------------------------------------------------

TEST(VektCond, InitIsRefusedTwiceAndEveryCallNeedsAValidRecord) {
  kt::run([] {
    // Zeroed on purpose: the first signal below must find a record that was never initialised and
    // be refused.
    vekt_cond_t c{};
    vekt_mutex_t m;
    vekt_pimutex_init(&m);
    EXPECT_EQ(vekt_cond_signal(&c), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_cond_init(&c), 0);
    EXPECT_EQ(vekt_cond_init(&c), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_cond_signal(&c), 0) << "no waiter: nothing to do";
    EXPECT_EQ(vekt_cond_broadcast(&c), VEKT_ERR_INVALID) << "no waiter";
    EXPECT_EQ(vekt_cond_wait(&c, nullptr), VEKT_ERR_INVALID);
    // Destroying makes the record invalid again, so a second destroy and a wait with a good mutex
    // are both refused.
    EXPECT_EQ(vekt_cond_destroy(&c), 0);
    EXPECT_EQ(vekt_cond_destroy(&c), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_cond_wait(&c, &m), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_cond_init(nullptr), VEKT_ERR_INVALID);
    vekt_pimutex_destroy(&m);
  });
}

TEST(VektCond, TimedWaitThatTimesOutReturnsWithoutTheMutex) {
  kt::run([] {
    vekt_cond_t c{};
    vekt_mutex_t m;
    vekt_cond_init(&c);
    vekt_pimutex_init(&m);
    vekt_pimutex_lock(&m);
    ULONG before = tx_time_get();
    // The condition's time-out comes back as VEKT_ERR_REFUSED, unlike the mutex and signal
    // time-outs. The mutex isn't taken again, so a caller must not unlock it afterwards.
    EXPECT_EQ(vekt_cond_wait_timed_ext(&c, &m, 4 * kTick), VEKT_ERR_REFUSED);
    EXPECT_EQ(tx_time_get() - before, 4u);
    EXPECT_EQ(owner_of(&m), nullptr);
    vekt_cond_destroy(&c);
    vekt_pimutex_destroy(&m);
  });
}

TEST(VektCond, SignalWakesTheBestWaiterAndBroadcastWakesAll) {
  kt::run(
      [] {
        vekt_cond_t c{};
        vekt_mutex_t m;
        vekt_cond_init(&c);
        vekt_pimutex_init(&m);
        std::vector<std::string> woke;
        // Builds one thread body per name. The name is captured by value because the parameter is
        // gone when the body runs; the mutex, condition and list outlive the waits and are
        // captured by reference.
        auto waiter = [&](const char *name) {
          return [&, name] {
            vekt_pimutex_lock(&m);
            EXPECT_EQ(vekt_cond_wait(&c, &m), 0);
            EXPECT_EQ(owner_of(&m), tx_thread_identify()) << "the mutex is held again";
            woke.push_back(name);
            vekt_pimutex_unlock(&m);
          };
        };
        // The test thread runs at 5, ahead of all three, so they reach their waits only while it
        // sleeps. Creating them as low, high, mid keeps arrival order apart from priority order.
        kt::thread low, high, mid;
        low.create("low", 30, waiter("low"));
        high.create("high", 10, waiter("high"));
        mid.create("mid", 20, waiter("mid"));
        tx_thread_sleep(1);  // all three wait now
        EXPECT_EQ(vekt_cond_signal(&c), 0);
        tx_thread_sleep(1);
        EXPECT_EQ(woke, (std::vector<std::string>{"high"}));
        EXPECT_EQ(vekt_cond_broadcast(&c), 0);
        tx_thread_sleep(1);
        // The broadcast wakes the two that are left, and they take the mutex by priority: mid (20)
        // before low (30).
        EXPECT_EQ(woke, (std::vector<std::string>{"high", "mid", "low"}));
        vekt_cond_destroy(&c);
        vekt_pimutex_destroy(&m);
      },
      kt::options{.priority = 5});
}

// ---- pipes ---------------------------------------------------------------------

TEST(VektPipe, CreationChecksTheElementSize) {
  // 64 bytes are 16 words, the kernel's limit. 68 and 256 bytes (17 and 64 words) pass the layer's
  // check and are refused by the kernel; 260 bytes (65 words) and 3 bytes (0 words) already fail
  // in the layer.
  struct {
    uint32_t element_size;
    int result;
    UINT words;
  } cases[] = {{64, 0, 16}, {68, VEKT_ERR_REFUSED, 0}, {256, VEKT_ERR_REFUSED, 0}, {260, VEKT_ERR_INVALID, 0},
               {3, VEKT_ERR_INVALID, 0}, {6, 0, 1}, {4, 0, 1}};
  kt::run([&] {
    for (const auto &c : cases) {
      // Taken before each case so that the check at the end of the loop also covers the refused
      // ones, where creation has to free what it had allocated. A missing heap counts as 0 bytes.
      uint32_t used = sysheap_get() ? sysheap_get()->used_bytes : 0;
      vekt_pipe_attr_t attr;
      vekt_pipe_attr_init(&attr);
      vekt_pipe_attr_set_elements(&attr, 4);
      vekt_pipe_attr_set_element_size(&attr, c.element_size);
      vekt_pipe_t pipe = nullptr;
      EXPECT_EQ(vekt_pipe_create(&pipe, &attr), c.result) << c.element_size;
      if (c.result == 0) {
        // With 6-byte elements the buffer is 4 x 6 = 24 bytes and a message 1 word, so the
        // capacity is 24 / 4 = 6 messages, not 4.
        EXPECT_EQ(pipe->queue.tx_queue_message_size, c.words);
        // The buffer holds elements x size bytes; a size off the word loses its remainder.
        EXPECT_EQ(pipe->queue.tx_queue_capacity, 4u * c.element_size / (4u * c.words));
        vekt_pipe_delete(pipe);
      }
      EXPECT_EQ(sysheap_get() ? sysheap_get()->used_bytes : 0, used) << "nothing left behind";
    }
    EXPECT_EQ(vekt_pipe_create(nullptr, nullptr), VEKT_ERR_INVALID);
  });
}

TEST(VektPipe, MessagesComeOutOldestFirstAndFullOrEmptyIsReported) {
  kt::run([] {
    vekt_pipe_attr_t attr;
    vekt_pipe_attr_init(&attr);
    vekt_pipe_attr_set_elements(&attr, 2);
    vekt_pipe_attr_set_element_size(&attr, 8);
    vekt_pipe_t pipe;
    ASSERT_EQ(vekt_pipe_create(&pipe, &attr), 0);
    uint32_t out[2];
    // An empty pipe gives a time-out here, while the full pipe below gives VEKT_ERR_REFUSED to
    // try_send: the two no-wait calls report differently.
    EXPECT_EQ(vekt_pipe_try_receive(pipe, out), VEKT_ERR_TIMEOUT);
    uint32_t a[2] = {1, 2}, b[2] = {3, 4};
    EXPECT_EQ(vekt_pipe_try_send(pipe, a), 0);
    // Waits without limit, but returns at once because the second of the two slots is free. The
    // pipe is now full.
    EXPECT_EQ(vekt_pipe_send(pipe, b), 0);
    EXPECT_EQ(vekt_pipe_try_send(pipe, a), VEKT_ERR_REFUSED);
    EXPECT_EQ(vekt_pipe_send_timed(pipe, a, 2 * kTick), VEKT_ERR_TIMEOUT);
    EXPECT_EQ(vekt_pipe_receive(pipe, out), 0);
    EXPECT_EQ(out[0], 1u);
    // A duration of 0 is enough when a message is there. This is b, the second one sent, hence 4
    // in its last word.
    EXPECT_EQ(vekt_pipe_receive_timed_ext(pipe, out, 0), 0);
    EXPECT_EQ(out[1], 4u);
    EXPECT_EQ(vekt_pipe_receive_timed(pipe, out, kTick), VEKT_ERR_TIMEOUT);
    // Puts a message in so that the empty result after the flush proves it was thrown away.
    vekt_pipe_send(pipe, a);
    EXPECT_EQ(vekt_pipe_flush(pipe), 0);
    EXPECT_EQ(vekt_pipe_try_receive(pipe, out), VEKT_ERR_TIMEOUT);
    EXPECT_EQ(vekt_pipe_send(nullptr, a), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_pipe_flush(nullptr), VEKT_ERR_INVALID);
    vekt_pipe_delete(pipe);
    vekt_pipe_delete(nullptr);
  });
}

}  // namespace
