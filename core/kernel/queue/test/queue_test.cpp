// The locked linked queue: FIFO order, the end-marker invariants after every
// operation, and the lock that every call takes.
#include "queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "board.h"
#include "kernel_fixture.h"

// The error-fatal path ends the process as a chip reset.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

struct item {
  queue_link_type link;
  int id;
};

queue_link_type *end_of(queue_type *q) { return reinterpret_cast<queue_link_type *>(q); }

// count 0 exactly when head and tail are the queue; otherwise head reaches
// tail in count - 1 steps and tail links back to the queue.
void expect_invariants(queue_type *q) {
  if (q->count == 0) {
    EXPECT_EQ(q->head, end_of(q));
    EXPECT_EQ(q->tail, end_of(q));
    return;
  }
  queue_link_type *p = q->head;
  for (int32_t n = 1; n < q->count; n++) {
    ASSERT_NE(p, end_of(q));
    ASSERT_NE(p, nullptr);
    p = p->next_ptr;
  }
  EXPECT_EQ(p, q->tail);
  EXPECT_EQ(q->tail->next_ptr, end_of(q));
}

std::vector<int> ids(queue_type *q) {
  std::vector<int> out;
  for (void *e = queue_check(q); e != nullptr; e = queue_next(q, e)) out.push_back(static_cast<item *>(e)->id);
  return out;
}

struct items {
  item v[8];
  items() {
    for (int i = 0; i < 8; i++) {
      queue_link(&v[i], &v[i].link);
      v[i].id = i;
    }
  }
};

TEST(Queue, PutAndGetKeepFifoOrderAndTheEndMarker) {
  kt::run([] {
    queue_type q{};
    items it;
    EXPECT_EQ(queue_init(&q), &q);
    expect_invariants(&q);
    EXPECT_EQ(queue_get(&q), nullptr);
    EXPECT_EQ(queue_last_get(&q), nullptr);
    EXPECT_EQ(queue_check(&q), nullptr);
    EXPECT_EQ(queue_last_check(&q), nullptr);
    expect_invariants(&q);

    queue_put(&q, &it.v[0]);
    EXPECT_EQ(it.v[0].link.next_ptr, end_of(&q));
    for (int i = 1; i < 4; i++) queue_put(&q, &it.v[i]);
    expect_invariants(&q);
    EXPECT_EQ(queue_cnt(&q), 4);
    EXPECT_EQ(queue_check(&q), &it.v[0]);
    EXPECT_EQ(queue_last_check(&q), &it.v[3]);
    EXPECT_EQ(queue_next(&q, &it.v[3]), nullptr);

    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(queue_get(&q), &it.v[i]);
      EXPECT_EQ(it.v[i].link.next_ptr, nullptr);
      expect_invariants(&q);
    }
    EXPECT_EQ(queue_cnt(&q), 0);
    EXPECT_EQ(queue_get(&q), nullptr);
    queue_destroy(&q);
  });
}

TEST(Queue, LastGetTakesFromTheTail) {
  kt::run([] {
    queue_type q{};
    items it;
    queue_init(&q);
    for (int i = 0; i < 3; i++) queue_put(&q, &it.v[i]);
    EXPECT_EQ(queue_last_get(&q), &it.v[2]);
    EXPECT_EQ(it.v[2].link.next_ptr, nullptr);
    expect_invariants(&q);
    EXPECT_EQ(queue_last_check(&q), &it.v[1]);
    EXPECT_EQ(queue_last_get(&q), &it.v[1]);
    EXPECT_EQ(queue_last_get(&q), &it.v[0]);
    expect_invariants(&q);
    EXPECT_EQ(queue_last_get(&q), nullptr);
    // Emptied from the tail, the queue takes puts again.
    queue_put(&q, &it.v[4]);
    EXPECT_EQ(ids(&q), std::vector<int>({4}));
    expect_invariants(&q);
    queue_destroy(&q);
  });
}

TEST(Queue, InsertAndDeleteRelinkAnyPosition) {
  kt::run([] {
    queue_type q{};
    items it;
    queue_init(&q);
    queue_put(&q, &it.v[1]);
    queue_put(&q, &it.v[3]);
    queue_insert(&q, &it.v[0], &it.v[1]);  // new head
    queue_insert(&q, &it.v[2], &it.v[3]);  // in front of the tail
    EXPECT_EQ(ids(&q), std::vector<int>({0, 1, 2, 3}));
    EXPECT_EQ(queue_cnt(&q), 4);
    expect_invariants(&q);

    queue_delete(&q, &it.v[3]);  // the tail moves back
    EXPECT_EQ(it.v[3].link.next_ptr, nullptr);
    expect_invariants(&q);
    EXPECT_EQ(queue_last_check(&q), &it.v[2]);
    EXPECT_TRUE(queue_delete_ext(&q, &it.v[0]));  // the head moves on
    EXPECT_EQ(queue_check(&q), &it.v[1]);
    queue_delete(&q, &it.v[5]);  // not queued: nothing changes
    EXPECT_FALSE(queue_delete_ext(&q, &it.v[5]));
    EXPECT_EQ(ids(&q), std::vector<int>({1, 2}));
    expect_invariants(&q);
    queue_destroy(&q);
  });
}

TEST(Queue, AppendMovesTheWholeSourceBehindTheTail) {
  kt::run([] {
    queue_type dst{}, src{};
    items it;
    queue_init(&dst);
    queue_init(&src);

    queue_put(&dst, &it.v[0]);
    queue_append(&dst, &src);  // empty source: nothing happens
    EXPECT_EQ(ids(&dst), std::vector<int>({0}));
    expect_invariants(&dst);

    queue_put(&src, &it.v[1]);
    queue_put(&src, &it.v[2]);
    queue_append(&dst, &src);
    EXPECT_EQ(ids(&dst), std::vector<int>({0, 1, 2}));
    EXPECT_EQ(it.v[2].link.next_ptr, end_of(&dst));
    EXPECT_EQ(queue_cnt(&src), 0);
    expect_invariants(&dst);
    expect_invariants(&src);

    queue_type empty{};
    queue_init(&empty);
    queue_append(&empty, &dst);  // into an empty destination
    EXPECT_EQ(ids(&empty), std::vector<int>({0, 1, 2}));
    expect_invariants(&empty);
    expect_invariants(&dst);
    queue_destroy(&empty);
    queue_destroy(&src);
    queue_destroy(&dst);
  });
}

TEST(Queue, LinearSearchReturnsFirstMatch) {
  kt::run([] {
    queue_type q{};
    items it;
    queue_init(&q);
    for (int i = 0; i < 6; i++) queue_put(&q, &it.v[i]);
    auto id_at_least = [](void *e, void *p) -> int { return static_cast<item *>(e)->id >= *static_cast<int *>(p); };
    int four = 4, nine = 9;
    EXPECT_EQ(queue_linear_search(&q, id_at_least, &four), &it.v[4]);
    EXPECT_EQ(queue_linear_search(&q, id_at_least, &nine), nullptr);
    queue_destroy(&q);
  });
}

TEST(Queue, DestroyClearsTheRecord) {
  kt::run([] {
    queue_type q{};
    items it;
    queue_init(&q);
    queue_put(&q, &it.v[0]);
    queue_destroy(&q);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
    EXPECT_EQ(q.count, 0);
  });
}

TEST(Queue, OperationsWaitForTheQueueLock) {
  kt::run([] {
    queue_type q{};
    items it;
    queue_init(&q);
    // A higher-priority thread's put must wait while another thread holds
    // the queue's lock, and complete as soon as it is released.
    ASSERT_EQ(vekt_pimutex_lock(&q.lock), VEKT_OK);
    bool put_done = false;
    kt::thread putter;
    putter.create("putter", kt::kMainPriority - 1, [&] {
      queue_put(&q, &it.v[0]);
      put_done = true;
    });
    EXPECT_FALSE(put_done);
    EXPECT_EQ(q.count, 0);
    ASSERT_EQ(vekt_pimutex_unlock(&q.lock), VEKT_OK);
    EXPECT_TRUE(put_done);
    EXPECT_EQ(queue_cnt(&q), 1);
    queue_destroy(&q);
  });
}

TEST(QueueDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto in_kernel = [](void (*body)(queue_type *, items *)) {
    kt::run([body] {
      queue_type q{};
      items it;
      queue_init(&q);
      queue_put(&q, &it.v[0]);
      body(&q, &it);
    });
  };
  // before not in the queue: the walk reaches the end marker.
  EXPECT_FATAL(in_kernel([](queue_type *q, items *it) { queue_insert(q, &it->v[1], &it->v[2]); }));
  EXPECT_FATAL(in_kernel([](queue_type *q, items *) { queue_linear_search(q, nullptr, nullptr); }));
  EXPECT_FATAL(in_kernel([](queue_type *q, items *) { queue_put(q, nullptr); }));
  EXPECT_FATAL(in_kernel([](queue_type *, items *) { queue_get(nullptr); }));
}

}  // namespace
