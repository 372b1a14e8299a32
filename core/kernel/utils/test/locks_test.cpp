// The interrupt mask pair, the local lock of the hardware spinlocks and the
// queue-and-signal hand-off, on the kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "kernel_fixture.h"
#include "queue_signal.h"
#include "spinlock_local.h"
#include "vekt_intlock.h"

namespace {

// Call this from a thread: outside one, tx_thread_identify gives null. Lower numbers are more
// urgent, with 0 the most urgent.
UINT current_priority() { return tx_thread_identify()->tx_thread_priority; }

TEST(IntLock, MasksIrqUntilTheOutermostUnlock) {
  kt::run([] {
    int taken = 0;
    kt::set_test_isr([&] { taken++; });
    uint32_t fiq_before = board_cpsr_read() & BOARD_CPSR_F;
    uint32_t outer = vekt_int_lock();
    EXPECT_NE(board_cpsr_read() & BOARD_CPSR_I, 0u);
    EXPECT_EQ(board_cpsr_read() & BOARD_CPSR_F, fiq_before);  // FIQ is not the pair's business
    // The inner status is saved with IRQ already masked, so restoring it keeps the mask; only the
    // outer status reopens IRQ.
    uint32_t inner = vekt_int_lock();
    kt::raise_test_irq();
    // A pending interrupt would be taken at this point if it were not masked, so the zero count
    // proves the mask holds.
    kt::preemption_point();
    EXPECT_EQ(taken, 0);
    vekt_int_unlock(inner);
    kt::preemption_point();
    EXPECT_EQ(taken, 0);
    vekt_int_unlock(outer);
    kt::preemption_point();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(board_cpsr_read() & BOARD_CPSR_I, 0u);
    // The handler captures the local counter by reference, so it is removed before the counter
    // goes out of scope.
    kt::set_test_isr(nullptr);
  });
}

TEST(SpinlockLocal, NestedLocksRaiseOnceAndOnlyTheLastUnlockRestores) {
  kt::run([] {
    spinlock_local_init();
    // The later checks compare against this priority, so the case stops here if the thread starts
    // at another one.
    ASSERT_EQ(current_priority(), kt::kMainPriority);
    spinlock_local_lock();
    EXPECT_EQ(current_priority(), 0u);
    spinlock_local_lock();
    // The second lock finds the priority already raised. It must not save 0 as the value to
    // restore, or the last unlock would leave the thread at 0.
    EXPECT_EQ(current_priority(), 0u);
    spinlock_local_unlock();
    EXPECT_EQ(current_priority(), 0u);
    spinlock_local_unlock();
    EXPECT_EQ(current_priority(), kt::kMainPriority);
  });
}

TEST(SpinlockLocal, HolderIsNotPreemptedAndTheWaiterGetsItsOwnPriorityBack) {
  kt::run([] {
    spinlock_local_init();
    kt::trace log;
    spinlock_local_lock();
    // A thread more urgent than the holder's own priority becomes ready, but
    // the holder runs at 0 and keeps the processor until it lets go.
    kt::thread other;
    // The expected log fixes this priority at 10, so kMainPriority has to be 16; changing it means
    // changing the text below.
    other.create("other", kt::kMainPriority - 6, [&] {
      spinlock_local_lock();
      log.add("other holds at " + std::to_string(current_priority()));
      spinlock_local_unlock();
      log.add("other back at " + std::to_string(current_priority()));
    });
    log.add("holder still running");
    // Dropping back to 16 lets the waiter at 10 run at once. It takes the lock, releases it and
    // logs both lines before this call returns, which is why "holder done" comes last.
    spinlock_local_unlock();
    log.add("holder done");
    EXPECT_EQ(log.events, (std::vector<std::string>{"holder still running", "other holds at 0", "other back at 10",
                                                    "holder done"}));
  });
}

TEST(QueuePutAndSignal, QueuesTheItemThenSetsTheMask) {
  kt::run([] {
    queue_type q{};
    vekt_signal_t sig{};
    queue_init(&q);
    ASSERT_EQ(vekt_signal_init(&sig), VEKT_OK);

    queue_signal_item_type item{};
    item.queue = &q;
    item.signal = &sig;
    item.mask = 0x24;
    queue_put_and_signal(&item);
    // The queue links the caller's own item, not a copy, so the item must outlive its stay there.
    // Checking does not remove it, as the count of 2 below shows.
    EXPECT_EQ(queue_check(&q), &item);
    EXPECT_EQ(vekt_signal_get(&sig), 0x24u);

    // Either part is skipped when absent.
    queue_signal_item_type quiet{};
    // With no signal set, the item is queued and no flags change.
    quiet.queue = &q;
    queue_put_and_signal(&quiet);
    EXPECT_EQ(queue_cnt(&q), 2);
    queue_signal_item_type signal_only{};
    // With no queue set, the count stays at 2 and just the mask is applied. Bits accumulate: 0x24
    // | 0x100 is 0x124.
    signal_only.signal = &sig;
    signal_only.mask = 0x100;
    queue_put_and_signal(&signal_only);
    EXPECT_EQ(queue_cnt(&q), 2);
    EXPECT_EQ(vekt_signal_get(&sig), 0x124u);
    vekt_signal_destroy(&sig);
    queue_destroy(&q);
  });
}

}  // namespace
