// Threads of the vekt layer: creation from the system heap, ending and
// reclaiming, join, sleeping, the wake-up scan, thread-local storage and the
// run-time accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "init_context.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "vekt.h"

namespace {

constexpr uint64_t kTick = 192000;

// What the boot path's application-define hook does for the layer.
void boot() {
  vekt_thread_init();
  vekt_tls_init();
}

// Tests sample this before and after creating threads. Equal figures mean that the records and
// stacks were all given back.
uint32_t heap_used() {
  memheap_stats_type s{};
  memheap_get_stats(sysheap_get(), &s);
  return s.used_bytes;
}

// A vekt thread running a std::function.
void *run_function(void *arg) {
  (*static_cast<std::function<void()> *>(arg))();
  return nullptr;
}

// The thread gets the bare fn pointer, not a copy, so the std::function and whatever its lambda
// captures by reference must outlive the thread. Tests therefore declare both as locals ahead of
// the spawn and wait for the thread to end, or delete it, before they return.
int spawn(vekt_thread_t *t, const char *name, uint16_t priority, std::function<void()> *fn,
          uint32_t stack = 1024) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, priority);
  vekt_thread_attr_set_stack_size(&attr, stack);
  return vekt_thread_create(t, &attr, run_function, fn);
}

TEST(VektThread, PriorityAbove255IsRefusedAndAllocatesNothing) {
  kt::run([] {
    boot();
    // One allocation and free ahead of the baseline, so that whatever the first use of the heap
    // costs is already counted in it.
    sys_free(sys_malloc(1));
    uint32_t baseline = heap_used();
    std::function<void()> nothing = [] {};
    vekt_thread_t t = nullptr;
    EXPECT_EQ(spawn(&t, "too_low", 256, &nothing), VEKT_ERR_INVALID);
    EXPECT_EQ(heap_used(), baseline);
    // 255 is the last priority accepted. The thread is less urgent than the test body, so it has
    // not run yet when this returns.
    EXPECT_EQ(spawn(&t, "lowest", 255, &nothing), 0);
    EXPECT_EQ(vekt_thread_create(nullptr, nullptr, run_function, nullptr), VEKT_ERR_INVALID);
    EXPECT_EQ(spawn(&t, "no_stack", 10, &nothing, 0), VEKT_ERR_NO_MEMORY);
    // This create and the one before it fail over the stack instead of the priority. The heap
    // comparison at the end also covers them: a failed create must hand back whatever it had
    // taken.
    EXPECT_EQ(spawn(&t, "small_stack", 10, &nothing, 64), VEKT_ERR_REFUSED) << "the kernel wants 256 bytes";
    // The sleep hands the processor to the priority 255 thread so that it can end. Reaping frees
    // only ended threads, so without the sleep its memory would still be counted below.
    tx_thread_sleep(1);
    vekt_thread_reap();
    EXPECT_EQ(heap_used(), baseline);
  });
}

TEST(VektThread, CreateNamesTheThreadAndReportsItsStack) {
  kt::run([] {
    boot();
    char short_name[8] = {}, full_name[32] = {};
    int short_len = -1, full_len = -1;
    std::function<void()> body = [&] {
      // A size of 4 leaves room for three characters and the terminator, and the returned length
      // is that of the shortened name, not of the full one.
      short_len = vekt_thread_get_name(short_name, 4);
      full_len = vekt_thread_get_name(full_name, sizeof full_name);
    };
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    EXPECT_EQ(attr.priority, 128);
    vekt_thread_attr_set_name(&attr, "abcdefghijklmnopqrstuvwxy");  // 25 characters
    EXPECT_STREQ(attr.name, "abcdefghijklmnopqrs");
    vekt_thread_attr_set_priority(&attr, 10);
    vekt_thread_attr_set_stack_size(&attr, 2048);
    // A junk value on purpose: create has to overwrite it with the address of the stack it
    // allocated, which is compared with the control block below.
    attr.stack_addr = reinterpret_cast<void *>(0x1234);
    vekt_thread_t t;
    // Priority 10 is more urgent than the test body, so the thread has run to its end before
    // create returns and its results can be checked without a sleep.
    ASSERT_EQ(vekt_thread_create(&t, &attr, run_function, &body), 0);
    // The thread has ended, but its record stays readable until the reap at the end of the test.
    EXPECT_EQ(attr.stack_addr, t->tcb.tx_thread_stack_start);
    EXPECT_EQ(t->tcb.tx_thread_stack_size, 2048u);
    EXPECT_EQ(short_len, 3);
    EXPECT_STREQ(short_name, "abc");
    EXPECT_EQ(full_len, 19);
    EXPECT_STREQ(full_name, "abcdefghijklmnopqrs");
    EXPECT_EQ(vekt_thread_get_name(nullptr, 4), VEKT_ERR_INVALID);
    vekt_thread_reap();
  });
}

TEST(VektThread, EndedThreadsAreReclaimedAndTheHeapIsBackAtItsBaseline) {
  kt::run([] {
    boot();
    sys_free(sys_malloc(1));
    uint32_t baseline = heap_used();
    int ran = 0;
    std::function<void()> returns = [&] { ran++; };
    std::function<void()> exits = [&] {
      ran++;
      vekt_thread_exit();
      ADD_FAILURE() << "vekt_thread_exit returned";
    };
    vekt_thread_t a, b, c;
    // The three threads cover both ways to end, returning and calling exit, with different
    // priorities and stack sizes, so the reap has to release blocks of unequal size.
    ASSERT_EQ(spawn(&a, "a", 10, &returns), 0);
    ASSERT_EQ(spawn(&b, "b", 20, &exits, 4096), 0);
    ASSERT_EQ(spawn(&c, "c", 12, &exits), 0);
    // Thread b, at priority 20, is less urgent than the test body and gets to run only while the
    // body sleeps.
    tx_thread_sleep(1);
    EXPECT_EQ(ran, 3);
    EXPECT_GT(heap_used(), baseline) << "ended threads keep their memory until reaped";
    vekt_thread_reap();
    EXPECT_EQ(heap_used(), baseline);
    // The byte count alone would not show fragmentation. A single block means that the freed
    // pieces were merged again.
    EXPECT_EQ(sysheap_get()->block_count, 1u);
  });
}

TEST(VektThread, DeletingAThreadThatIsNotLiveChangesNothing) {
  kt::run([] {
    boot();
    // A zeroed record that was never passed to create. Delete has to answer 0 for it, as it does
    // for null.
    vekt_thread_record never{};
    EXPECT_EQ(vekt_thread_delete(&never), 0);
    EXPECT_EQ(vekt_thread_delete(nullptr), 0);
    vekt_thread_exit();  // the test body is no vekt thread: it goes on
    bool waited = false;
    std::function<void()> sleeper = [&] {
      tx_thread_sleep(1000);
      waited = true;
    };
    vekt_thread_t t;
    ASSERT_EQ(spawn(&t, "sleeper", 10, &sleeper), 0);
    EXPECT_EQ(vekt_thread_delete(t), 0);
    // Valid only ahead of the reap, because the deleted thread's record is still in memory here.
    EXPECT_EQ(vekt_thread_delete(t), 0) << "already ended";
    // Sleeps past the 1000 ticks the thread had asked for, so waited would be true by now if the
    // delete had not stopped it.
    tx_thread_sleep(2000);
    EXPECT_FALSE(waited);
    vekt_thread_reap();
  });
}

// A boot of the tests' own that skips the application-define hook still
// finds no thread of the boot before: their records lay in a heap that this
// boot laid out afresh.
TEST(VektThread, ABootFindsNoThreadOfTheBootBeforeItsHeap) {
  // Declared outside both boots because the thread of the first one is still asleep, and still
  // refers to this function, when that boot ends.
  std::function<void()> sleeper = [] { tx_thread_sleep(1000000); };
  kt::run([&] {
    boot();
    vekt_thread_t left;
    ASSERT_EQ(spawn(&left, "left", 10, &sleeper), 0);
    tx_thread_sleep(1);
  });
  // boot() is left out here on purpose: the layer has to notice the new heap by itself. If it
  // still knew the thread named left, the runtime query below would find an idle thread.
  kt::run([&] {
    sys_free(sys_malloc(1));
    const uint32_t baseline = heap_used();
    EXPECT_EQ(vekt_thread_runtime_get(), VEKT_ERR_INVALID) << "no idle thread yet";
    vekt_thread_t t;
    ASSERT_EQ(spawn(&t, "first", 10, &sleeper), 0);
    // The same query was refused before the spawn, so the change shows that the first thread
    // created takes the idle thread's place.
    EXPECT_NE(vekt_thread_runtime_get(), VEKT_ERR_INVALID) << "this boot's first thread is its idle thread";
    EXPECT_EQ(vekt_thread_delete(t), 0);
    vekt_thread_reap();
    EXPECT_EQ(heap_used(), baseline);
    EXPECT_EQ(sysheap_get()->block_count, 1u) << "the heap is whole";
  });
}

TEST(VektThread, JoinWaitsForTheEndAndASecondJoinerIsRefused) {
  kt::run([] {
    boot();
    vekt_signal_t go;
    vekt_signal_init(&go);
    std::function<void()> worker = [&] { vekt_signal_wait(&go, 1, VEKT_SIGNAL_ANY); };
    vekt_thread_t w, j;
    ASSERT_EQ(spawn(&w, "worker", 20, &worker), 0);
    // Start values that a successful join cannot leave behind: it sets both to 0, so 1 means still
    // waiting and 7 means no status written.
    int joined = 1, status = 7;
    std::function<void()> joiner = [&] { joined = vekt_thread_join(w, &status); };
    ASSERT_EQ(spawn(&j, "joiner", 18, &joiner), 0);
    // Worker and joiner are both less urgent than the test body. This sleep lets them run until
    // each is blocked, the worker on the signal and the joiner on the worker.
    tx_thread_sleep(1);
    EXPECT_EQ(joined, 1) << "still waiting";
    // The refusal has to come at once. If a second joiner were queued instead, the test body would
    // block here and never set the signal.
    EXPECT_EQ(vekt_thread_join(w, nullptr), VEKT_ERR_JOIN);
    // The signal ends the worker, which in turn releases the joiner; the sleep gives both the
    // processor.
    vekt_signal_set(&go, 1);
    tx_thread_sleep(1);
    EXPECT_EQ(joined, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vekt_thread_join(w, nullptr), VEKT_ERR_JOIN) << "no longer live";
    vekt_thread_reap();
    vekt_signal_destroy(&go);
  });
}

TEST(VektThread, JoinOnAThreadThatHasAlreadyEndedDoesNotWait) {
  kt::run([] {
    boot();
    std::function<void()> idle = [] { tx_thread_sleep(100000); };
    vekt_thread_t target, j;
    ASSERT_EQ(spawn(&target, "target", 20, &idle), 0);
    // Ended behind the layer's back: still on the live list, but the kernel
    // will never report its exit again.
    ASSERT_EQ(tx_thread_terminate(&target->tcb), TX_SUCCESS);
    int joined = 1;
    std::function<void()> joiner = [&] { joined = vekt_thread_join(target, nullptr); };
    // The joiner preempts the test body, and joined is checked with no sleep between. A join that
    // waited would leave it at 1.
    ASSERT_EQ(spawn(&j, "joiner", 10, &joiner), 0);
    EXPECT_EQ(joined, 0);
    vekt_thread_delete(target);
    vekt_thread_reap();
  });
}

TEST(VektThread, PriorityQueriesAndChanges) {
  kt::run([] {
    boot();
    std::function<void()> idle = [] { tx_thread_sleep(100000); };
    vekt_thread_t t;
    ASSERT_EQ(spawn(&t, "t", 20, &idle), 0);
    EXPECT_EQ(vekt_thread_get_priority(t), 20);
    EXPECT_EQ(vekt_thread_set_priority(t, 40), 0);
    EXPECT_EQ(vekt_thread_get_priority(t), 40);
    // The same out-of-range value gives VEKT_ERR_INVALID from create but VEKT_ERR_REFUSED here, so
    // callers cannot test for one code in both places.
    EXPECT_EQ(vekt_thread_set_priority(t, 256), VEKT_ERR_REFUSED);
    EXPECT_EQ(vekt_thread_get_priority(nullptr), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_thread_set_priority(nullptr, 1), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_thread_suspend(t), 0);
    EXPECT_EQ(vekt_thread_resume(t), 0);
    EXPECT_EQ(vekt_thread_suspend(nullptr), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_thread_resume(nullptr), VEKT_ERR_INVALID);
    vekt_thread_delete(t);
    // The handle may still be used after the delete because the record is not freed before the
    // reap.
    EXPECT_EQ(vekt_thread_resume(t), VEKT_ERR_REFUSED);
    vekt_thread_reap();
  });
}

// ---- sleeping ------------------------------------------------------------------

TEST(VektSleep, DurationsRoundToTheNearestTick) {
  // Halves round up. With 192000 counts to a tick, 95999 is just under half a tick and gives 0,
  // 96000 is exactly half and gives 1, and three ticks plus 95999 stay at 3.
  struct {
    uint64_t counts;
    ULONG ticks;
  } cases[] = {{95999, 0}, {96000, 1}, {3 * kTick, 3}, {3 * kTick + 95999, 3}};
  kt::run([&] {
    for (const auto &c : cases) {
      ULONG before = tx_time_get();
      EXPECT_EQ(vekt_timer_sleep(c.counts), 0);
      EXPECT_EQ(tx_time_get() - before, c.ticks) << c.counts;
      before = tx_time_get();
      EXPECT_EQ(vekt_timer_sleep_nondeferrable(c.counts), 0);
      EXPECT_EQ(tx_time_get() - before, c.ticks) << c.counts;
    }
  });
}

TEST(VektSleep, FiveMinuteSleepLastsFiveMinutesOfBoardTime) {
  kt::run([] {
    constexpr uint64_t k300s = 300 * BOARD_COUNTS_PER_SECOND;
    uint64_t start = board_clock_now();
    EXPECT_EQ(vekt_timer_sleep(k300s), 0);
    uint64_t slept = board_clock_now() - start;
    // The sleep ends on a tick, less than one tick from the exact duration.
    EXPECT_GT(slept, k300s - kTick);
    EXPECT_LE(slept, k300s + kTick);
  });
}

TEST(VektSleep, SleepingWithoutAThreadIsRefused) {
  // Kept outside the callback, which runs before there is any thread, so that the check can follow
  // once the run is over.
  int result = -1;
  kt::run_before_threads([&] { result = vekt_timer_sleep(kTick); });
  EXPECT_EQ(result, (int)TX_CALLER_ERROR);
}

TEST(VektSleep, WakeUpScanCountsOnlyNonDeferrableTimeouts) {
  kt::run([] {
    boot();
    // All ones means that no sleeping thread requires a wake-up.
    EXPECT_EQ(vekt_thread_min_timeout(), ~0ull);
    std::function<void()> deferrable = [] { vekt_timer_sleep(10 * kTick); };
    std::function<void()> firm = [] { vekt_timer_sleep_nondeferrable(50 * kTick); };
    vekt_thread_t a, b;
    ASSERT_EQ(spawn(&a, "deferrable", 10, &deferrable), 0);
    EXPECT_EQ(vekt_thread_min_timeout(), ~0ull);
    ASSERT_EQ(spawn(&b, "firm", 10, &firm), 0);
    // The answer is in ticks, not in the counts passed to the sleep: 50 * kTick counts come back
    // as 50.
    EXPECT_EQ(vekt_thread_min_timeout(), 50u);
    tx_thread_sleep(20);
    // The figure is the time left, not the time asked for: 50 less the 20 ticks slept.
    EXPECT_EQ(vekt_thread_min_timeout(), 30u);
    // 60 ticks have now passed in all, so the firm sleeper has woken and ended and no longer
    // counts.
    tx_thread_sleep(40);
    EXPECT_EQ(vekt_thread_min_timeout(), ~0ull);
    vekt_thread_reap();
  });
}

// ---- thread-local storage --------------------------------------------------------

TEST(VektTls, SixteenKeysLowestFirstAndADeletedKeyIsReused) {
  kt::run([] {
    boot();
    for (int i = 0; i < 16; i++) {
      int key = -1;
      ASSERT_EQ(vekt_tls_create_key(&key, nullptr), 0);
      EXPECT_EQ(key, i);
    }
    int key = -1;
    EXPECT_EQ(vekt_tls_create_key(&key, nullptr), VEKT_ERR_NO_KEY);
    EXPECT_EQ(vekt_tls_delete_key(5), 0);
    // Two different errors: 5 is within range but not in use, while 16 and -1 lie outside the
    // range 0 to 15.
    EXPECT_EQ(vekt_tls_delete_key(5), VEKT_ERR_KEY);
    EXPECT_EQ(vekt_tls_delete_key(16), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_tls_delete_key(-1), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_tls_create_key(&key, nullptr), 0);
    EXPECT_EQ(key, 5);
  });
}

TEST(VektTls, EachThreadHasItsOwnValues) {
  kt::run([] {
    boot();
    int key;
    ASSERT_EQ(vekt_tls_create_key(&key, nullptr), 0);
    EXPECT_EQ(vekt_tls_get_specific(key), nullptr);
    int mine = 0, theirs = 0;
    EXPECT_EQ(vekt_tls_set_specific(key, &mine), 0);
    // Starts as a non-null pointer, so the null found later must have been read by the new thread.
    void *seen_fresh = &mine;
    std::function<void()> other = [&] {
      seen_fresh = vekt_tls_get_specific(key);
      vekt_tls_set_specific(key, &theirs);
    };
    vekt_thread_t t;
    ASSERT_EQ(spawn(&t, "other", 10, &other), 0);
    EXPECT_EQ(seen_fresh, nullptr) << "a new thread's slots are zero";
    EXPECT_EQ(vekt_tls_get_specific(key), &mine);
    EXPECT_EQ(vekt_tls_set_specific(16, &mine), VEKT_ERR_INVALID);
    // The error comes back as a pointer value, so a null check alone does not catch a bad key.
    EXPECT_EQ(vekt_tls_get_specific(16), reinterpret_cast<void *>(VEKT_ERR_INVALID));
    vekt_thread_reap();
  });
}

// ---- run-time accounting --------------------------------------------------------

TEST(VektRuntime, TheSwitchHookChargesEachThreadItsTimeOnTheProcessor) {
  // Static, so the lambda below needs no capture. This clock moves only where the test adds to it,
  // which makes the expected run times exact.
  static volatile uint64_t now;
  kt::run([] {
    boot();
    now = 1000;
    vekt_thread_time_source_set([]() -> uint64_t { return now; });
    vekt_signal_t go;
    vekt_signal_init(&go);
    std::function<void()> work = [&] {
      now = now + 600;  // on the processor from 1000 to 1600
      vekt_signal_wait(&go, 1, VEKT_SIGNAL_ANY);
      now = now + 50;
    };
    vekt_thread_t t;
    ASSERT_EQ(spawn(&t, "worker", 10, &work), 0);  // the first thread: the idle thread's place
    EXPECT_EQ(t->tcb.tx_thread_run_time, 600u);
    EXPECT_EQ(vekt_thread_runtime_get(), 600);
    vekt_idle_runtime_reset();
    EXPECT_EQ(vekt_thread_runtime_get(), 0);
    // The worker is blocked while the clock goes from 1600 to 2000, so these 400 counts show as
    // time since it left the processor, not as run time.
    now = now + 400;
    EXPECT_EQ(vekt_thread_runtime_since_resume(), 400);
    EXPECT_EQ(vekt_thread_runtime_elapsed(t), 400);
    vekt_signal_set(&go, 1);
    // The worker woke at 2000 and ended at 2050. Only these 50 counts are reported because the
    // reset cleared the earlier 600.
    EXPECT_EQ(vekt_thread_runtime_get(), 50);
    EXPECT_EQ(vekt_thread_runtime_elapsed(nullptr), VEKT_ERR_INVALID);
    vekt_thread_time_source_set(nullptr);
    vekt_thread_reap();
    vekt_signal_destroy(&go);
  });
}

TEST(VektRuntime, IdleFiguresNeedTheIdleThread) {
  kt::run([] {
    boot();
    // The layer is set up but no thread has been spawned, so nothing holds the idle thread's place
    // yet.
    EXPECT_EQ(vekt_thread_runtime_get(), VEKT_ERR_INVALID);
    EXPECT_EQ(vekt_thread_runtime_since_resume(), VEKT_ERR_INVALID);
  });
}

}  // namespace
