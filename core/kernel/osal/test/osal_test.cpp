// The OS abstraction layer: its task table, task signals and the mapping of
// mutexes, storage and memory onto the vekt layer.
#include <gtest/gtest.h>

#include <array>

#include "init_context.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "osal.h"

namespace {

// Runs osal on a simulated kernel and checks its results from inside threads, in the
// initialisation context and in an interrupt handler. Tests that create threads or storage keys
// first call the boot step, which starts vekt's threads and storage. The task table is one static
// object shared by the tests of a process, so each test that fills entries deletes them before it
// ends.
void boot() {
  vekt_thread_init();
  vekt_tls_init();
}

void *park(void *) {
  // Never returns in practice, so the thread stays alive while its table entry is being tested.
  tx_thread_sleep(TX_WAIT_FOREVER);
  return nullptr;
}

osal_thread_attr_type attr_of(void *(*entry)(void *), void *arg, uint16_t priority = 20) {
  // The extra 8 bytes make up for those osal_create_thread takes off, leaving a stack of exactly
  // 1024.
  return osal_thread_attr_type{1024 + 8, entry, arg, "osal_test", priority};
}

TEST(Osal, TheThirtyFirstTaskIsRefusedUntilOneIsDeleted) {
  kt::run([] {
    boot();
    // One record more than the table holds. They are static because the threads and the table
    // refer to them beyond a single call.
    static std::array<osal_tcb_type, 31> tasks{};
    osal_thread_attr_type attr = attr_of(park, nullptr);
    for (int i = 0; i < 30; i++) ASSERT_EQ(osal_create_thread(&tasks[i], &attr), OSAL_SUCCESS) << i;
    // Capture begins only after the 30 good creations, so the expected text can come from the
    // refused call alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_create_thread(&tasks[30], &attr), OSAL_FAILURE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " osal_create_thread() failed since we reached maximum thread count \n");
    // Frees one entry in the middle of the table, which the creation below has to find and reuse.
    EXPECT_EQ(osal_delete_thread(&tasks[7]), OSAL_SUCCESS);
    EXPECT_EQ(osal_delete_thread(&tasks[7]), OSAL_FAILURE) << "no longer in the table";
    EXPECT_EQ(osal_create_thread(&tasks[30], &attr), OSAL_SUCCESS);
    // Record 7 was deleted above and its replacement is record 30, so 30 entries are removed here
    // and the table is empty again.
    for (int i = 0; i < 31; i++)
      if (i != 7) osal_delete_thread(&tasks[i]);
  });
}

TEST(Osal, ANewTaskIsCompleteBeforeItFirstRuns) {
  kt::run([] {
    boot();
    static osal_tcb_type task;
    // Lives on the test's stack, which is enough because the probe finishes before
    // osal_create_thread returns.
    struct seen {
      osal_tcb_type *self;
      uint32_t sigs;
      int lock;
    } s{};
    // A lambda without captures converts to the plain function pointer that entry needs, so its
    // results travel through arg.
    auto probe = [](void *arg) -> void * {
      seen *out = static_cast<seen *>(arg);
      out->self = osal_thread_self();
      osal_get_sigs(out->self, &out->sigs);
      out->lock = osal_lock_mutex(&out->self->mutex);
      osal_unlock_mutex(&out->self->mutex);
      return nullptr;
    };
    osal_thread_attr_type attr = attr_of(probe, &s, 5);  // runs ahead of its creator
    ASSERT_EQ(osal_create_thread(&task, &attr), OSAL_SUCCESS);
    // Had the thread run before its entry was written, osal_thread_self would have returned null
    // here.
    EXPECT_EQ(s.self, &task);
    EXPECT_EQ(s.sigs & OSAL_STOP_SIG, OSAL_STOP_SIG);
    EXPECT_EQ(s.lock, OSAL_SUCCESS);
    EXPECT_EQ(task.thread->tcb.tx_thread_stack_size, 1024u) << "8 bytes fewer than asked";
    EXPECT_EQ(osal_thread_self(), nullptr) << "the test body is no osal task";
    osal_delete_thread(&task);
    vekt_thread_reap();
  });
}

TEST(Osal, ExistingThreadsRegisterWithCreateSig) {
  kt::run([] {
    boot();
    static osal_tcb_type task;
    EXPECT_EQ(osal_create_sig(vekt_thread_get_id(), &task), OSAL_SUCCESS);
    EXPECT_EQ(osal_thread_self(), &task);
    EXPECT_EQ(osal_set_sigs(&task, 0x11, nullptr), OSAL_SUCCESS);
    // Only 0x10 is waited for, but the result is the whole signal word, including 0x01.
    EXPECT_EQ(osal_wait(&task, 0x10), 0x11u);
    EXPECT_EQ(osal_reset_sigs(&task, 0x01, nullptr), OSAL_SUCCESS);
    uint32_t bits = 0;
    EXPECT_EQ(osal_get_sigs(&task, &bits), OSAL_SUCCESS);
    // The wait consumed nothing: 0x11 less the reset 0x01 leaves 0x10.
    EXPECT_EQ(bits, 0x10u);
    // osal_create_sig does not initialise this mutex, but osal_delete_thread destroys it, so it
    // has to exist by then.
    osal_init_mutex(&task.mutex);
    EXPECT_EQ(osal_delete_thread(&task), OSAL_SUCCESS);
    EXPECT_EQ(osal_thread_self(), nullptr);
  });
}

TEST(Osal, WaitStopSigReturnsAtOnceForANewTaskThenWaitsForTheBit) {
  kt::run([] {
    boot();
    static osal_tcb_type task;
    static int stops;
    auto stopper = [](void *) -> void * {
      osal_tcb_type *self = osal_thread_self();
      osal_wait_stop_sig(self);
      stops++;
      osal_wait_stop_sig(self);
      stops++;
      return nullptr;
    };
    stops = 0;
    osal_thread_attr_type attr = attr_of(stopper, nullptr);
    ASSERT_EQ(osal_create_thread(&task, &attr), OSAL_SUCCESS);
    // Gives the stopper time to run. Its first wait passes on the bit set at creation and its
    // second one blocks, so stops is 1.
    tx_thread_sleep(1);
    EXPECT_EQ(stops, 1);
    osal_set_sigs(&task, OSAL_STOP_SIG, nullptr);
    tx_thread_sleep(1);
    EXPECT_EQ(stops, 2);
    // Starts nonzero, so a call that wrote nothing could not pass for a cleared signal.
    uint32_t bits = 1;
    osal_get_sigs(&task, &bits);
    EXPECT_EQ(bits, 0u) << "the stop bit is cleared";
    int result = -1;
    EXPECT_EQ(osal_thread_join(&task, &result), VEKT_ERR_JOIN) << "already ended";
    EXPECT_EQ(result, VEKT_ERR_JOIN);
    osal_delete_thread(&task);
    vekt_thread_reap();
  });
}

// Needs no boot step, because each call returns on its null check before it reaches vekt.
TEST(Osal, NullArgumentsAreRefusedWithTwo) {
  kt::run([] {
    uint32_t bits;
    osal_tcb_type task{};
    osal_thread_attr_type attr = attr_of(park, nullptr);
    EXPECT_EQ(osal_init_mutex(nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_delete_mutex(nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_lock_mutex(nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_unlock_mutex(nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_init_crit_sect(nullptr), OSAL_NULL_PTR);
    osal_enter_crit_sect(nullptr);
    osal_exit_crit_sect(nullptr);
    EXPECT_EQ(osal_set_sigs(nullptr, 1, nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_reset_sigs(nullptr, 1, nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_get_sigs(nullptr, &bits), OSAL_NULL_PTR);
    EXPECT_EQ(osal_get_sigs(&task, nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_wait(nullptr, 1), 0u);
    EXPECT_EQ(osal_wait_stop_sig(nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_create_thread(nullptr, &attr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_create_thread(&task, nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_delete_thread(nullptr), OSAL_NULL_PTR);
    EXPECT_EQ(osal_thread_join(nullptr, nullptr), OSAL_NULL_PTR);
  });
}

TEST(Osal, PriorityStorageAndContextQueriesMapOntoVekt) {
  kt::run([] {
    boot();
    EXPECT_EQ(osal_get_thread_priority(), (int)kt::kMainPriority);
    // 0x10000 lies above the 16 bits that are kept, so the new priority is 40; the call itself
    // answers the old one.
    EXPECT_EQ(osal_thread_set_priority(0x10000 | 40), (int)kt::kMainPriority);
    EXPECT_EQ(osal_get_thread_priority(), 40);
    // Restores the usual priority so that the rest of the body runs as it began.
    osal_thread_set_priority(kt::kMainPriority);

    int key = -1;
    EXPECT_EQ(osal_tls_create_key(&key, nullptr), 0);
    EXPECT_EQ(osal_tls_set(key, &key), 0);
    EXPECT_EQ(osal_tls_get(key), &key);
    EXPECT_EQ(osal_tls_delete_key(key), 0);
    // The key is already gone, so vekt refuses and the wrapper turns its code into 1.
    EXPECT_EQ(osal_tls_delete_key(key), 1);
    EXPECT_EQ(osal_tls_set(99, &key), 1);

    EXPECT_EQ(osal_in_isr(), 0);
    EXPECT_EQ(osal_ints_locked(), 0);
    UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    EXPECT_EQ(osal_ints_locked(), 1);
    tx_interrupt_control(posture);
    // Starts at -1, so the check for 1 also proves that the handler ran.
    int in_isr = -1;
    kt::set_test_isr([&] { in_isr = osal_in_isr(); });
    kt::raise_test_irq();
    kt::preemption_point();
    EXPECT_EQ(in_isr, 1);
  });
}

TEST(Osal, MallocZeroedHandsOutAZeroedBlock) {
  kt::run([] {
    void *scratch = sys_malloc(256);
    // Dirties heap memory and gives it back, so that a block of the same size is likely to come
    // from it and show whether zeroing took place.
    memset(scratch, 0xFF, 256);
    sys_free(scratch);
    void *p = nullptr;
    osal_malloc_zeroed(256, &p);
    ASSERT_NE(p, nullptr);
    // ASSERT stops at the first nonzero byte instead of reporting up to 256 failures.
    for (int i = 0; i < 256; i++) ASSERT_EQ(static_cast<uint8_t *>(p)[i], 0) << i;
    sys_free(p);
  });
}

TEST(Osal, ContextQueriesInTheInitialisationContext) {
  int locked = -1, in_isr = -1;
  // Runs before any thread exists, so the results are stored and checked outside.
  kt::run_before_threads([&] {
    locked = osal_ints_locked();
    in_isr = osal_in_isr();
  });
  EXPECT_EQ(locked, 0) << "masked interrupts are the rule there, not a blocking hazard";
  EXPECT_EQ(in_isr, 0);
}

TEST(OsalFatal, ExhaustedHeapIsFatalForMallocZeroed) {
  // This style runs the test binary afresh for the child process, which avoids forking with kernel
  // threads alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(kt::run([] {
                 void *p;
                 // Asks for 2147483647 bytes, one short of 2 GiB, so that the heap has to refuse.
                 osal_malloc_zeroed(0x7FFFFFFF, &p);
               }),
               "err_fatal_raise osal_sync.cpp:[0-9]+");
}

}  // namespace
