// Deferred service routines: where and at what priority callbacks run, the
// order in which one worker drains its list, the choice of the worker to
// wake, and objects that are pending, re-queued or destroyed.
#include "dsr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "rcinit_test_env.h"
#include "vekt.h"

// The error-fatal path ends the process as a chip reset.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

// Group 0 as the start-up table holds it for the deferred-service workers,
// with the framework's own entries.
RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;

constexpr const rcinit_info *group_0[] = {
    RCINIT_REF(dsr), RCINIT_REF(rcinit_worker), RCINIT_REF(rcinit), DSR_RCINIT_WORKER_REFS, nullptr,
};
constexpr const rcinit_info *empty[] = {nullptr};
RCINIT_TABLE(dsr_table, group_0, empty, empty, empty, empty, empty, empty, empty);

constexpr uint64_t kSettle = 100 * VEKT_COUNTS_PER_MS;

// What one callback saw.
struct run {
  std::string object;
  std::string thread;
  int priority;
  int in_isr;
  void *argument;
};

std::vector<run> runs;
vekt_signal_t done;

std::string thread_name() {
  char name[VEKT_THREAD_NAME_LEN] = {};
  vekt_thread_get_name(name, sizeof name);
  return name;
}

// The context is the object's name in the log.
void note(dsr_obj *, void *context, void *argument) {
  runs.push_back({static_cast<const char *>(context), thread_name(), vekt_thread_get_priority(vekt_thread_get_id()),
                  vekt_isr_context(), argument});
  vekt_signal_set(&done, 1);
}

// Waits until n callbacks have run (or a generous while has passed).
void await_runs(size_t n) {
  for (int i = 0; i < 50 && runs.size() < n; i++) {
    uint32_t bits = 0;
    vekt_signal_wait_timed(&done, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, kSettle);
  }
}

std::vector<std::string> order() {
  std::vector<std::string> out;
  for (const run &r : runs) out.push_back(r.object);
  return out;
}

// A fresh board and kernel with the test table; the workers exist when
// body starts unless told otherwise.
void boot(const std::function<void()> &body, bool init = true) {
  rct::boot(&dsr_table, [&] {
    runs.clear();
    dsr_reset();
    vekt_signal_init(&done);
    if (init) dsr_init();
    body();
  });
}

dsr_obj *make(const char *name, uint32_t priority, uint32_t kind, dsr_cb cb = note) {
  dsr_obj *object = nullptr;
  EXPECT_EQ(dsr_create(&object, cb, const_cast<char *>(name), priority, kind), 1);
  return object;
}

void *arg(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(Dsr, StartUpCreatesBothWorkerSetsWithTheTablesPrioritiesAndStacks) {
  boot(
      [] {
        rcinit_bootstrap();
        rcevt_wait_count_name("initgroups", 1);
        ASSERT_TRUE(dsr_state.initialised);
        for (uint32_t kind = 0; kind < kDsrKinds; kind++) {
          const dsr_kind_state &ks = dsr_state.kinds[kind];
          ASSERT_EQ(ks.worker_count, kind == 0 ? 4u : 2u);
          for (uint32_t i = 0; i < ks.worker_count; i++) {
            vekt_thread_t t = ks.group->workers[i].thread;
            std::string want = (kind == 0 ? "DSR_ISR_" : "DSR_WORKLOOP_") + std::to_string(i);
            EXPECT_EQ(std::string(t->name), want);
            EXPECT_EQ(vekt_thread_get_priority(t), kind == 0 ? 4 : 147) << want;
            EXPECT_EQ(t->tcb.tx_thread_stack_size, 0x800u) << want;
          }
        }
      },
      false);
}

struct post_case {
  const char *name;
  uint32_t kind;
  bool from_interrupt;
  const char *worker;
  int priority;
};
void PrintTo(const post_case &c, std::ostream *os) { *os << c.name; }

class DsrPost : public testing::TestWithParam<post_case> {};

TEST_P(DsrPost, CallbackRunsOnItsKindsWorkerAtThatPriorityWithItsContextAndArgument) {
  const post_case c = GetParam();
  boot([&] {
    dsr_obj *object = make("posted", DSR_PRI_HIGH, c.kind);
    int queued = -1;
    if (c.from_interrupt) {
      kt::set_test_isr([&] { queued = dsr_enqueue(object, arg(0x1234)); });
      kt::raise_test_irq();
      kt::preemption_point();
    } else {
      queued = dsr_enqueue(object, arg(0x1234));
    }
    await_runs(1);
    EXPECT_EQ(queued, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].object, "posted");
    EXPECT_EQ(runs[0].thread, c.worker);
    EXPECT_EQ(runs[0].priority, c.priority);
    EXPECT_EQ(runs[0].in_isr, 0);
    EXPECT_EQ(runs[0].argument, arg(0x1234));
    EXPECT_EQ(object->pending, 0);
    dsr_destroy(object);
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, DsrPost,
                         testing::Values(post_case{"IsrKindFromInterrupt", DSR_CONTEXT_ISR, true, "DSR_ISR_0", 4},
                                         post_case{"IsrKindFromThread", DSR_CONTEXT_ISR, false, "DSR_ISR_0", 4},
                                         post_case{"WorkloopKindFromThread", DSR_CONTEXT_WORKLOOP, false,
                                                   "DSR_WORKLOOP_0", 147}),
                         [](const testing::TestParamInfo<post_case> &info) { return std::string(info.param.name); });

// Enqueued before the one worker they wake can run: from one interrupt for
// the interrupt-level set, from the test's more urgent thread for the other.
class DsrOrder : public testing::TestWithParam<uint32_t> {};

TEST_P(DsrOrder, OneWorkerDrainsHighestPriorityFirstAndEqualPrioritiesInEnqueueOrder) {
  const uint32_t kind = GetParam();
  boot([&] {
    dsr_obj *objects[] = {make("p0", 0, kind), make("p2a", 2, kind), make("p1", 1, kind), make("p2b", 2, kind)};
    auto enqueue_all = [&] {
      for (dsr_obj *o : objects) EXPECT_EQ(dsr_enqueue(o, nullptr), 1);
    };
    if (kind == DSR_CONTEXT_ISR) {
      kt::set_test_isr(enqueue_all);
      kt::raise_test_irq();
      kt::preemption_point();
    } else {
      enqueue_all();
    }
    await_runs(4);
    EXPECT_EQ(order(), (std::vector<std::string>{"p2a", "p2b", "p1", "p0"}));
    for (const run &r : runs) EXPECT_EQ(r.thread, kind == DSR_CONTEXT_ISR ? "DSR_ISR_0" : "DSR_WORKLOOP_0");
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, DsrOrder, testing::Values(DSR_CONTEXT_ISR, DSR_CONTEXT_WORKLOOP),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                           return std::string(info.param == DSR_CONTEXT_ISR ? "IsrKind" : "WorkloopKind");
                         });

// Callbacks that hold their worker until the test releases them.
vekt_signal_t release;
void hold(dsr_obj *object, void *context, void *argument) {
  vekt_signal_wait(&release, reinterpret_cast<uintptr_t>(context), VEKT_SIGNAL_ALL | VEKT_SIGNAL_CLEAR);
  note(object, const_cast<char *>(reinterpret_cast<uintptr_t>(context) == 1 ? "held_a" : "held_b"), argument);
}

TEST(Dsr, WithEveryWorkerBusyEnqueuesSignalTheWorkersInTurnFromTheOneSignalledLast) {
  boot([] {
    vekt_signal_init(&release);
    dsr_obj *a = nullptr, *b = nullptr;
    ASSERT_EQ(dsr_create(&a, hold, arg(1), 0, DSR_CONTEXT_WORKLOOP), 1);
    ASSERT_EQ(dsr_create(&b, hold, arg(2), 0, DSR_CONTEXT_WORKLOOP), 1);
    dsr_worker_group *group = dsr_state.kinds[DSR_CONTEXT_WORKLOOP].group;

    dsr_enqueue(a, nullptr);
    vekt_timer_sleep_nondeferrable(kSettle);  // worker 0 takes a and holds
    dsr_enqueue(b, nullptr);                  // worker 1 is the first idle one
    vekt_timer_sleep_nondeferrable(kSettle);
    ASSERT_TRUE(group->workers[0].busy && group->workers[1].busy);
    ASSERT_EQ(vekt_signal_get(&group->signal), 0u);

    dsr_obj *more[] = {make("c", 0, DSR_CONTEXT_WORKLOOP), make("d", 0, DSR_CONTEXT_WORKLOOP),
                       make("e", 0, DSR_CONTEXT_WORKLOOP)};
    const uint32_t woken[] = {0x2, 0x1, 0x2};  // 1 was signalled last; then 0 after the wrap; then 1
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(dsr_enqueue(more[i], nullptr), 1);
      EXPECT_EQ(vekt_signal_get(&group->signal), woken[i]) << "enqueue " << i;
      vekt_signal_clear(&group->signal, 0x3);
    }

    vekt_signal_set(&release, 0x3);
    await_runs(5);
    std::vector<std::string> ran = order();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"c", "d", "e", "held_a", "held_b"}));
  });
}

TEST(Dsr, EnqueueingAPendingObjectAgainRunsItOnceWithTheFirstArgument) {
  boot([] {
    dsr_obj *object = make("twice", 1, DSR_CONTEXT_WORKLOOP);
    EXPECT_EQ(dsr_enqueue(object, arg(1)), 1);
    EXPECT_EQ(dsr_enqueue(object, arg(2)), 0);
    await_runs(2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argument, arg(1));
  });
}

int self_runs;
int self_requeued;
void requeue_self(dsr_obj *object, void *, void *argument) {
  if (++self_runs < 3) self_requeued += dsr_enqueue(object, argument);
}

TEST(Dsr, AnObjectThatEnqueuesItselfFromItsCallbackRunsAgain) {
  boot([] {
    self_runs = self_requeued = 0;
    dsr_obj *object = make("self", 2, DSR_CONTEXT_ISR, requeue_self);
    EXPECT_EQ(dsr_enqueue(object, nullptr), 1);
    vekt_timer_sleep_nondeferrable(kSettle);
    EXPECT_EQ(self_runs, 3);
    EXPECT_EQ(self_requeued, 2);
  });
}

TEST(Dsr, DestroyingAPendingObjectUnlinksItSoItNeverRunsAndFreesIt) {
  boot([] {
    sys_free(sys_malloc(1));
    uint32_t before = sysheap_get()->used_bytes;
    dsr_obj *first = make("first", 2, DSR_CONTEXT_WORKLOOP);
    dsr_obj *gone = make("gone", 1, DSR_CONTEXT_WORKLOOP);
    dsr_obj *last = make("last", 0, DSR_CONTEXT_WORKLOOP);
    for (dsr_obj *o : {first, gone, last}) dsr_enqueue(o, nullptr);
    EXPECT_EQ(dsr_destroy(gone), 1);  // from the middle of the list
    await_runs(2);
    vekt_timer_sleep_nondeferrable(kSettle);
    EXPECT_EQ(order(), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(dsr_destroy(first), 1);
    EXPECT_EQ(dsr_destroy(last), 1);
    EXPECT_EQ(dsr_destroy(nullptr), 0);
    EXPECT_EQ(sysheap_get()->used_bytes, before);
  });
}

TEST(Dsr, EnqueueBeforeTheInitialiserHasRunQueuesNothing) {
  boot(
      [] {
        dsr_obj *object = make("early", 0, DSR_CONTEXT_WORKLOOP);
        EXPECT_EQ(dsr_enqueue(object, nullptr), 0);
        EXPECT_EQ(object->pending, 0);
        dsr_init();
        vekt_timer_sleep_nondeferrable(kSettle);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(dsr_enqueue(object, nullptr), 1);
        await_runs(1);
        EXPECT_EQ(runs.size(), 1u);
        EXPECT_EQ(dsr_destroy(make("never_queued", 0, DSR_CONTEXT_ISR)), 1);
      },
      false);
}

TEST(Dsr, CreateRefusesANullOutPointerANullCallbackAndPriorityThreeAllocatingNothing) {
  boot(
      [] {
        sys_free(sys_malloc(1));
        uint32_t before = sysheap_get()->used_bytes;
        dsr_obj *object = nullptr;
        EXPECT_EQ(dsr_create(nullptr, note, nullptr, 0, DSR_CONTEXT_ISR), 0);
        EXPECT_EQ(dsr_create(&object, nullptr, nullptr, 0, DSR_CONTEXT_ISR), 0);
        EXPECT_EQ(dsr_create(&object, note, nullptr, 3, DSR_CONTEXT_ISR), 0);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(sysheap_get()->used_bytes, before);
      },
      false);
}

TEST(DsrDeathTest, AnObjectOfAnUnknownKindIsFatalToEnqueueAndToDestroy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto with_bad_kind = [](bool destroy) {
    boot([destroy] {
      dsr_obj *object = nullptr;
      ASSERT_EQ(dsr_create(&object, note, nullptr, 0, 2), 1) << "the kind is stored unchecked";
      if (destroy)
        dsr_destroy(object);
      else
        dsr_enqueue(object, nullptr);
    });
  };
  EXPECT_FATAL(with_bad_kind(false));
  EXPECT_FATAL(with_bad_kind(true));
}

}  // namespace
