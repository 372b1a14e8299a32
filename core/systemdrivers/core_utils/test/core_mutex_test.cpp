// The Core mutex kinds: the shared null mutex, the RTOS mutex that makes a
// second thread wait, and the interrupt lock that holds interrupts back; the
// lockless mode that skips them all; destruction.
#include "core_mutex.h"

#include <gtest/gtest.h>

#include "board.h"
#include "core_pool.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "tx_api.h"

// Most tests start a kernel with kt::run and prove blocking or masking by the order of entries in
// a trace, not by timing. Second threads get a smaller priority number, which ThreadX treats as
// more urgent, so they run as soon as they are created or released. The lockless switch is a
// global that affects every mutex, so the test that turns it on also turns it off again.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

TEST(CoreMutex, NullKindIsOneSharedObjectWhoseOperationsSucceed) {
  CoreMutex *a = Core_MutexCreate(CORE_MUTEX_KIND_NULL, 0);
  // Equal addresses show that nothing is allocated for this kind; its operations also accept the
  // null impl.
  EXPECT_EQ(a, Core_MutexCreate(CORE_MUTEX_KIND_NULL, 0));
  EXPECT_EQ(a->ops->lock(a->impl), 0);
  EXPECT_EQ(a->ops->try_lock(a->impl), 0);
  EXPECT_EQ(a->ops->unlock(a->impl), 0);
  EXPECT_EQ(a->ops->destroy(a->impl), 0);
}

TEST(CoreMutex, OsKindMakesASecondThreadWaitForTheUnlock) {
  kt::trace t;
  kt::run([&] {
    CoreMutex *m = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
    ASSERT_NE(m, nullptr);
    Core_MutexLock(m);
    EXPECT_EQ(m->ops->lock(m->impl), 0);  // recursive for its owner
    kt::thread other;
    // This thread preempts the owner at once, fails the try and then blocks in the lock, all
    // before the owner's first trace entry.
    other.create("other", kt::kMainPriority - 1, [&] {
      EXPECT_NE(m->ops->try_lock(m->impl), 0);
      Core_MutexLock(m);
      t.add("other locked");
      Core_MutexUnlock(m);
    });
    t.add("owner unlocks");
    Core_MutexUnlock(m);
    // The owner locked twice, so only this second unlock releases the mutex. The waiter then
    // preempts, which puts its entry ahead of "owner done".
    Core_MutexUnlock(m);
    t.add("owner done");
    tx_thread_sleep(1);
    m->ops->destroy(m->impl);
  });
  EXPECT_EQ(t.events, (std::vector<std::string>{"owner unlocks", "other locked", "owner done"}));
}

TEST(CoreMutex, IntLockHoldsInterruptsUntilTheOutermostUnlock) {
  kt::trace t;
  kt::run([&] {
    kt::set_test_isr([&] { t.add("isr"); });
    CoreMutex *m = Core_MutexCreate(CORE_MUTEX_KIND_INTLOCK, 0);
    Core_MutexLock(m);
    Core_MutexLock(m);
    // The interrupt stays pending while masked. The inner unlock takes the depth from 2 to 1 and
    // unmasks nothing; the outer one reaches 0 and lets the handler run.
    kt::raise_test_irq();
    kt::preemption_point();
    Core_MutexUnlock(m);
    kt::preemption_point();
    t.add("inner unlocked");
    Core_MutexUnlock(m);
    kt::preemption_point();
    t.add("outer unlocked");
    // The handler refers to the local trace, so it is removed before that goes away.
    kt::set_test_isr(nullptr);
  });
  EXPECT_EQ(t.events, (std::vector<std::string>{"inner unlocked", "isr", "outer unlocked"}));
}

// A second thread holds an RTOS mutex and a pool's mutex; in lockless mode
// the test thread passes both and the interrupt lock masks nothing.
TEST(CoreMutex, LocklessModeSkipsEveryLockAndTryLockSucceedsAtOnce) {
  kt::trace t;
  kt::run([&] {
    CoreMutex *m = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
    CoreMutex *irq = Core_MutexCreate(CORE_MUTEX_KIND_INTLOCK, 0);
    CorePool pool;
    // Two 8-byte elements and no growth.
    const CorePoolConfigType cfg = {8, 2, 0};
    Core_PoolConfig(&pool, &cfg);
    TX_SEMAPHORE hold;
    tx_semaphore_create(&hold, const_cast<char *>("hold"), 0);
    kt::thread holder;
    holder.create("holder", kt::kMainPriority - 1, [&] {
      Core_MutexLock(m);
      Core_MutexLock(pool.lock);
      tx_semaphore_get(&hold, TX_WAIT_FOREVER);
      Core_MutexUnlock(pool.lock);
      Core_MutexUnlock(m);
    });
    EXPECT_NE(Core_MutexTryLock(m), 0);

    // The stored mode is just 0 or 1, but the caller's own value comes back.
    EXPECT_EQ(coremutex_lockless_mode_toggle(nullptr, nullptr, 5), 5u);
    EXPECT_EQ(Core_MutexTryLock(m), 0);
    EXPECT_EQ(Core_MutexLock(m), 0);
    EXPECT_EQ(Core_MutexUnlock(m), 0);
    // The holder still owns the pool's lock and waits for a semaphore this thread puts later, so a
    // lock really taken here would never return.
    EXPECT_NE(Core_PoolAlloc(&pool), nullptr);
    kt::set_test_isr([&] { t.add("isr"); });
    Core_MutexLock(irq);
    kt::raise_test_irq();
    kt::preemption_point();
    t.add("under the interrupt lock");
    Core_MutexUnlock(irq);

    // The mode changes only between complete lock and unlock pairs. An interrupt lock skipped in
    // lockless mode but unlocked after it would find depth 0, which is fatal.
    EXPECT_EQ(coremutex_lockless_mode_toggle(nullptr, nullptr, 0), 0u);
    EXPECT_NE(Core_MutexTryLock(m), 0);
    tx_semaphore_put(&hold);
    // The put wakes the more urgent holder, which releases both mutexes before this thread
    // continues.
    EXPECT_EQ(Core_MutexTryLock(m), 0);
    Core_MutexUnlock(m);
    kt::set_test_isr(nullptr);
  });
  EXPECT_EQ(t.events, (std::vector<std::string>{"isr", "under the interrupt lock"}));
}

TEST(CoreMutex, DestroyFreesTheMutexAndIgnoresNullAndTheSharedNullMutex) {
  kt::run([] {
    // Without this, the blocks taken by heap set-up could be counted against the mutexes.
    sys_free(sys_malloc(1));  // the system heap is set up on first use
    memheap_stats_type before{}, after{};
    memheap_get_stats(sysheap_get(), &before);
    // Each of these kinds takes two blocks, the record and its implementation, and equal counts
    // prove that both are freed.
    for (uint32_t kind : {CORE_MUTEX_KIND_OS, CORE_MUTEX_KIND_INTLOCK}) Core_MutexDestroy(Core_MutexCreate(kind, 0));
    memheap_get_stats(sysheap_get(), &after);
    EXPECT_EQ(after.allocated_blocks, before.allocated_blocks);
    CoreMutex *null_mutex = Core_MutexCreate(CORE_MUTEX_KIND_NULL, 0);
    Core_MutexDestroy(null_mutex);
    Core_MutexDestroy(nullptr);
    EXPECT_EQ(Core_MutexCreate(CORE_MUTEX_KIND_NULL, 0), null_mutex);
    EXPECT_EQ(Core_MutexTryLock(null_mutex), 0);
  });
}

TEST(CoreMutexDeathTest, RefusedAttributeMissingOperationsAndUnbalancedIntUnlockAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Every operation is null, so the checks must stop before calling through the table.
  static const CoreMutexVtable kNone = {};
  EXPECT_FATAL(kt::run([] { Core_MutexCreate(CORE_MUTEX_KIND_OS, CORE_MUTEX_ATTR_REFUSED); }));
  // The fresh lock has depth 0, so the unlock has no posture to restore.
  EXPECT_FATAL(kt::run([] { Core_MutexUnlock(Core_MutexCreate(CORE_MUTEX_KIND_INTLOCK, 0)); }));
  EXPECT_FATAL(kt::run([] {
    CoreMutex m = {nullptr, &kNone, 0};
    Core_MutexTryLock(&m);
  }));
  EXPECT_FATAL(kt::run([] {
    CoreMutex m = {nullptr, &kNone, 0};
    Core_MutexDestroy(&m);
  }));
}

}  // namespace
