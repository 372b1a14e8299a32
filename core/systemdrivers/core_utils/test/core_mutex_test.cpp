// The Core mutex kinds: the shared null mutex, the RTOS mutex that makes a
// second thread wait, and the interrupt lock that holds interrupts back.
#include "core_mutex.h"

#include <gtest/gtest.h>

#include "board.h"
#include "kernel_fixture.h"
#include "tx_api.h"

#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

TEST(CoreMutex, NullKindIsOneSharedObjectWhoseOperationsSucceed) {
  CoreMutex *a = Core_MutexCreate(CORE_MUTEX_KIND_NULL, 0);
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
    other.create("other", kt::kMainPriority - 1, [&] {
      EXPECT_NE(m->ops->try_lock(m->impl), 0);
      Core_MutexLock(m);
      t.add("other locked");
      Core_MutexUnlock(m);
    });
    t.add("owner unlocks");
    Core_MutexUnlock(m);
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
    kt::raise_test_irq();
    kt::preemption_point();
    Core_MutexUnlock(m);
    kt::preemption_point();
    t.add("inner unlocked");
    Core_MutexUnlock(m);
    kt::preemption_point();
    t.add("outer unlocked");
    kt::set_test_isr(nullptr);
  });
  EXPECT_EQ(t.events, (std::vector<std::string>{"inner unlocked", "isr", "outer unlocked"}));
}

TEST(CoreMutexDeathTest, RefusedAttributeAndUnbalancedIntUnlockAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FATAL(kt::run([] { Core_MutexCreate(CORE_MUTEX_KIND_OS, CORE_MUTEX_ATTR_REFUSED); }));
  EXPECT_FATAL(kt::run([] { Core_MutexUnlock(Core_MutexCreate(CORE_MUTEX_KIND_INTLOCK, 0)); }));
}

}  // namespace
