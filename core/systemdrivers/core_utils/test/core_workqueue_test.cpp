// Core work queues: delivery on the work loop in posting order with the
// values freed, growth by ten when every worker is busy and retirement back
// to the floor, one handler at a time across queues, and the failures.
#include "core_workqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "rcinit_test_env.h"
#include "sysdrv_test_env.h"
#include "vekt.h"

#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

struct delivery {
  std::string queue;
  uint32_t value;
  std::string thread;
  int in_isr;
};

std::vector<delivery> deliveries;
vekt_signal_t delivered; // bit 1 after each delivery
vekt_signal_t gate;      // bit 1 lets blocking handlers go on
bool block_in_handler;

// A posted value: which queue it went to and its number.
struct value_rec {
  const char *queue;
  uint32_t n;
};

void *value(const char *queue, uint32_t n) {
  auto *v = static_cast<value_rec *>(sys_malloc(sizeof(value_rec)));
  *v = {queue, n};
  return v;
}

int record(void *v) {
  auto *r = static_cast<value_rec *>(v);
  if (block_in_handler) vekt_signal_wait(&gate, 1, VEKT_SIGNAL_ANY);
  deliveries.push_back({r->queue, r->n, rct::thread_name(), vekt_isr_context()});
  vekt_signal_set(&delivered, 1);
  return 0;
}

void await(size_t n) {
  for (int i = 0; i < 50 && deliveries.size() < n; i++) {
    uint32_t bits = 0;
    vekt_signal_wait_timed(&delivered, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, 100 * VEKT_COUNTS_PER_MS);
  }
}

void boot(const std::function<void()> &body, const sdt::worker_options &opt = {}) {
  deliveries.clear();
  block_in_handler = false;
  sdt::with_workers(
      [&] {
        // A record left from the previous kernel would count as created.
        memset(&delivered, 0, sizeof delivered);
        memset(&gate, 0, sizeof gate);
        vekt_signal_init(&delivered);
        vekt_signal_init(&gate);
        body();
      },
      opt);
}

TEST(CoreWorkQueue, DeliversOnTheWorkLoopInPostingOrderAndFreesEveryValue) {
  boot([] {
    CoreWorkQueue *q = nullptr;
    ASSERT_EQ(Core_WorkQueueCreate(&q, record), 0);
    ASSERT_NE(q, nullptr);
    uint32_t blocks = sdt::heap_blocks();
    for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(Core_NotifyPost(q, value("q", i)), 0);
    await(5);
    ASSERT_EQ(deliveries.size(), 5u);
    for (uint32_t i = 0; i < 5; i++) {
      EXPECT_EQ(deliveries[i].value, i);
      EXPECT_EQ(deliveries[i].thread.rfind("DSR_WORKLOOP_", 0), 0u) << deliveries[i].thread;
      EXPECT_EQ(deliveries[i].in_isr, 0);
    }
    tx_thread_sleep(1);  // the last delivery frees its value after signalling
    EXPECT_EQ(sdt::heap_blocks(), blocks);
    EXPECT_EQ(q->workers_current, 10u);
    EXPECT_EQ(q->workers_free, 10u);
    EXPECT_EQ(q->workers_added, 10u);
  });
}

TEST(CoreWorkQueue, GrowsByTenWhenEveryWorkerIsBusyAndRetiresBackToTen) {
  boot([] {
    CoreWorkQueue *q = nullptr;
    Core_WorkQueueCreate(&q, record);
    block_in_handler = true;
    for (uint32_t i = 0; i < 10; i++) ASSERT_EQ(Core_NotifyPost(q, value("q", i)), 0);
    EXPECT_EQ(q->workers_added, 10u);
    EXPECT_EQ(q->workers_free, 0u);
    ASSERT_EQ(Core_NotifyPost(q, value("q", 10)), 0);
    EXPECT_EQ(q->workers_added, 20u);
    EXPECT_EQ(q->workers_current, 20u);
    EXPECT_EQ(q->workers_free, 9u);

    vekt_signal_set(&gate, 1);
    await(11);
    tx_thread_sleep(1);
    ASSERT_EQ(deliveries.size(), 11u);
    for (uint32_t i = 0; i < 11; i++) EXPECT_EQ(deliveries[i].value, i);
    EXPECT_EQ(q->workers_current, 10u);
    EXPECT_EQ(q->workers_free, 10u);
    EXPECT_EQ(q->workers_retired, 10u);
    uint32_t linked = 0;
    for (CoreWorker *w = q->head; w; w = w->next) linked++;
    EXPECT_EQ(linked, 10u);
  });
}

TEST(CoreWorkQueue, HandlersOfDifferentQueuesRunOneAtATime) {
  boot([] {
    CoreWorkQueue *a = nullptr;
    CoreWorkQueue *b = nullptr;
    Core_WorkQueueCreate(&a, record);
    Core_WorkQueueCreate(&b, record);
    block_in_handler = true;
    // Once the first work-loop thread is held in a's handler, b's item goes
    // to the second thread, which must wait for the handler lock.
    Core_NotifyPost(a, value("a", 0));
    tx_thread_sleep(2);
    Core_NotifyPost(b, value("b", 0));
    tx_thread_sleep(5);
    EXPECT_TRUE(deliveries.empty());
    vekt_signal_set(&gate, 1);
    await(2);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].queue, "a");
    EXPECT_EQ(deliveries[1].queue, "b");
    EXPECT_NE(deliveries[0].thread, deliveries[1].thread);
  });
}

TEST(CoreWorkQueue, PostThatCannotBeQueuedReturnsMinusOneAndLeavesTheWorkerFree) {
  boot(
      [] {
        CoreWorkQueue *q = nullptr;
        Core_WorkQueueCreate(&q, record);
        uint32_t blocks = sdt::heap_blocks();
        void *v = value("q", 0);
        EXPECT_EQ(Core_NotifyPost(q, v), -1);
        EXPECT_EQ(q->workers_free, 10u);
        for (CoreWorker *w = q->head; w; w = w->next) EXPECT_EQ(w->busy, 0);
        sys_free(v);  // never accepted: still the caller's
        EXPECT_EQ(sdt::heap_blocks(), blocks);
      },
      {.workers = false});
}

int fail(void *) { return 5; }

TEST(CoreWorkQueueDeathTest, PostFromAnInterruptHandlerAndAFailingHandlerAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FATAL(boot([] {
    CoreWorkQueue *q = nullptr;
    Core_WorkQueueCreate(&q, record);
    kt::set_test_isr([&] { Core_NotifyPost(q, nullptr); });
    kt::raise_test_irq();
    kt::preemption_point();
  }));
  EXPECT_FATAL(boot([] {
    CoreWorkQueue *q = nullptr;
    Core_WorkQueueCreate(&q, fail);
    Core_NotifyPost(q, nullptr);
    tx_thread_sleep(10);
  }));
  EXPECT_FATAL(boot([] { Core_NotifyPost(nullptr, nullptr); }));
}

}  // namespace
