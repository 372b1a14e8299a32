// The second list service: the null-terminated queue and the ordered list.
#include "list.h"

#include <gtest/gtest.h>

#include <vector>

#include "board.h"
#include "kernel_fixture.h"

// The error-fatal path ends the process as a chip reset.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

struct qitem {
  list_queue_link_type link;
  int id;
};

struct oitem {
  list_ordered_link_type link;
  int id;
};

// Walks forwards and checks the count and the tail on the way.
std::vector<int> ids(list_queue_type *q) {
  std::vector<int> out;
  list_queue_link_type *last = nullptr;
  for (auto *p = q->head; p != nullptr; p = p->next) {
    out.push_back(reinterpret_cast<qitem *>(p)->id);
    last = p;
  }
  EXPECT_EQ(q->tail, last);
  EXPECT_EQ(q->count, (int32_t)out.size());
  return out;
}

// Walks forwards, and checks that the backward links mirror the forward ones.
std::vector<int> ids(list_ordered_type *l) {
  std::vector<int> out;
  list_ordered_link_type *prev = nullptr;
  for (auto *p = l->head; p != nullptr; p = p->next) {
    EXPECT_EQ(p->prev, prev);
    out.push_back(reinterpret_cast<oitem *>(p)->id);
    prev = p;
  }
  EXPECT_EQ(l->tail, prev);
  EXPECT_EQ(l->count, (int32_t)out.size());
  return out;
}

using v = std::vector<int>;

TEST(ListQueue, PutGetInsertDeleteKeepHeadTailAndCount) {
  kt::run([] {
    list_queue_type q{};
    qitem it[6];
    for (int i = 0; i < 6; i++) it[i].id = i;
    list_queue_init(&q);
    EXPECT_EQ(list_queue_get(&q), nullptr);

    list_queue_put(&q, &it[1]);
    list_queue_put(&q, &it[3]);
    list_queue_insert_before(&q, &it[0], &it[1]);
    list_queue_insert_before(&q, &it[2], &it[3]);
    list_queue_insert_after(&q, &it[4], &it[3]);  // after the tail: new tail
    EXPECT_EQ(ids(&q), v({0, 1, 2, 3, 4}));
    EXPECT_EQ(list_queue_check_head(&q), &it[0]);
    EXPECT_EQ(list_queue_check_tail(&q), &it[4]);
    EXPECT_EQ(list_queue_next(&q, &it[4]), nullptr);
    EXPECT_EQ(list_queue_find_predecessor(&q, &it[2]), &it[1]);
    EXPECT_EQ(list_queue_find_predecessor(&q, &it[0]), nullptr);
    EXPECT_EQ(list_queue_find_predecessor(&q, &it[5]), nullptr);

    list_queue_delete(&q, &it[4]);  // tail
    list_queue_delete(&q, &it[2]);  // middle
    list_queue_delete(&q, &it[5]);  // absent: nothing changes
    EXPECT_EQ(ids(&q), v({0, 1, 3}));
    auto is = [](void *e, void *p) -> int { return static_cast<qitem *>(e)->id == *static_cast<int *>(p); };
    int three = 3, two = 2;
    EXPECT_EQ(list_queue_search(&q, is, &three), &it[3]);
    EXPECT_EQ(list_queue_search(&q, is, &two), nullptr);

    EXPECT_EQ(list_queue_get(&q), &it[0]);
    EXPECT_EQ(list_queue_get(&q), &it[1]);
    EXPECT_EQ(list_queue_get(&q), &it[3]);
    EXPECT_EQ(ids(&q), v({}));
    EXPECT_EQ(q.head, nullptr);
  });
}

TEST(ListQueue, SplitThenAppendRestoresTheQueue) {
  kt::run([] {
    list_queue_type q{}, second{};
    qitem it[5];
    list_queue_init(&q);
    list_queue_init(&second);
    for (int i = 0; i < 5; i++) {
      it[i].id = i;
      list_queue_put(&q, &it[i]);
    }
    list_queue_split(&q, &it[2], &second);
    EXPECT_EQ(ids(&q), v({0, 1}));
    EXPECT_EQ(ids(&second), v({2, 3, 4}));
    list_queue_append(&q, &second);
    EXPECT_EQ(ids(&q), v({0, 1, 2, 3, 4}));
    EXPECT_EQ(ids(&second), v({}));

    list_queue_split(&q, &it[0], &second);  // at the head: everything moves
    EXPECT_EQ(ids(&q), v({}));
    EXPECT_EQ(ids(&second), v({0, 1, 2, 3, 4}));
    list_queue_append(&q, &second);  // into an empty queue
    EXPECT_EQ(ids(&q), v({0, 1, 2, 3, 4}));
  });
}

TEST(ListOrdered, InsertPlacesEqualKeysByMode) {
  // Existing keys 5 (id 0) and 7 (id 1), in the mode's order; the new
  // element (id 2) has key 7.
  const struct {
    uint32_t order, placement;
    v expected;
  } cases[] = {
      {LIST_ORDER_ASCENDING, LIST_PLACE_BEFORE_EQUAL, {0, 2, 1}},
      {LIST_ORDER_ASCENDING, LIST_PLACE_AFTER_EQUAL, {0, 1, 2}},
      {LIST_ORDER_DESCENDING, LIST_PLACE_BEFORE_EQUAL, {2, 1, 0}},
      {LIST_ORDER_DESCENDING, LIST_PLACE_AFTER_EQUAL, {1, 2, 0}},
  };
  for (const auto &c : cases) {
    kt::run([&] {
      list_ordered_type l{};
      oitem it[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
      list_ordered_init(&l, c.order, c.placement);
      EXPECT_EQ(list_ordered_insert(&l, &it[0], 5), 0);
      EXPECT_EQ(list_ordered_insert(&l, &it[1], 7), 0);
      EXPECT_EQ(list_ordered_insert(&l, &it[2], 7), 0);
      EXPECT_EQ(ids(&l), c.expected) << std::hex << (c.order | c.placement);
    });
  }
}

TEST(ListOrdered, InsertKeepsKeyOrderAndRefusesAnUnknownMode) {
  kt::run([] {
    list_ordered_type l{};
    oitem it[6];
    const uint32_t keys[] = {40, 10, 30, 50, 20, 0};
    list_ordered_init(&l, LIST_ORDER_ASCENDING, LIST_PLACE_AFTER_EQUAL);
    for (int i = 0; i < 6; i++) {
      it[i].id = i;
      list_ordered_insert(&l, &it[i], keys[i]);
    }
    EXPECT_EQ(ids(&l), v({5, 1, 4, 2, 0, 3}));
    EXPECT_EQ(it[2].link.key, 30u);

    list_ordered_type bad{};
    oitem x{{}, 9};
    list_ordered_init(&bad, LIST_ORDER_ASCENDING | LIST_ORDER_DESCENDING, LIST_PLACE_BEFORE_EQUAL);
    EXPECT_EQ(list_ordered_insert(&bad, &x, 1), 1);
    EXPECT_EQ(list_ordered_count(&bad), 0);
  });
}

TEST(ListOrdered, RemovalsUnlinkTheNeighbours) {
  kt::run([] {
    list_ordered_type l{};
    oitem it[5];
    list_ordered_init(&l, LIST_ORDER_DESCENDING, LIST_PLACE_BEFORE_EQUAL);
    for (int i = 0; i < 5; i++) {
      it[i].id = i;
      list_ordered_insert(&l, &it[i], (uint32_t)(10 - i));
    }
    EXPECT_EQ(list_ordered_get_head(&l), &it[0]);
    EXPECT_EQ(list_ordered_get_tail(&l), &it[4]);
    EXPECT_EQ(list_ordered_peek_head(&l), &it[1]);
    EXPECT_EQ(list_ordered_peek_tail(&l), &it[3]);
    EXPECT_EQ(it[1].link.prev, nullptr);
    EXPECT_EQ(it[3].link.next, nullptr);
    EXPECT_EQ(list_ordered_next(&l, &it[1]), &it[2]);
    EXPECT_EQ(list_ordered_prev(&l, &it[2]), &it[1]);

    list_ordered_delete(&l, &it[2]);
    list_ordered_delete(&l, &it[0]);  // no longer in the list: ignored
    EXPECT_EQ(ids(&l), v({1, 3}));
    auto key_is = [](void *e, void *p) -> int {
      return static_cast<oitem *>(e)->link.key == *static_cast<uint32_t *>(p);
    };
    uint32_t seven = 7, eight = 8;
    EXPECT_EQ(list_ordered_search(&l, key_is, &seven), &it[3]);
    EXPECT_EQ(list_ordered_search(&l, key_is, &eight), nullptr);
  });
}

TEST(ListOrdered, MergeInterleavesByKeyAndEmptiesTheSecond) {
  kt::run([] {
    list_ordered_type a{}, b{}, other{};
    oitem it[7];
    const uint32_t keys[] = {1, 4, 4, 9, 4, 6, 12};
    list_ordered_init(&a, LIST_ORDER_ASCENDING, LIST_PLACE_BEFORE_EQUAL);
    list_ordered_init(&b, LIST_ORDER_ASCENDING, LIST_PLACE_BEFORE_EQUAL);
    for (int i = 0; i < 7; i++) {
      it[i].id = i;
      list_ordered_insert(i < 4 ? &a : &b, &it[i], keys[i]);
    }
    // a: 1(0) 4(2) 4(1) 9(3) -- each new 4 went before the equal one.
    EXPECT_EQ(ids(&a), v({0, 2, 1, 3}));
    EXPECT_EQ(list_ordered_merge(&a, &b), 0);
    // b's 4 goes before a's equal keys, as an insertion would place it.
    EXPECT_EQ(ids(&a), v({0, 4, 2, 1, 5, 3, 6}));
    EXPECT_EQ(ids(&b), v({}));

    list_ordered_init(&other, LIST_ORDER_ASCENDING, LIST_PLACE_AFTER_EQUAL);
    oitem x{{}, 9};
    list_ordered_insert(&other, &x, 2);
    EXPECT_EQ(list_ordered_merge(&a, &other), 1);
    EXPECT_EQ(ids(&other), v({9}));
    EXPECT_EQ(list_ordered_count(&a), 7);
  });
}

TEST(ListOrdered, SplitThenAppendRestoresTheList) {
  kt::run([] {
    list_ordered_type l{}, second{};
    oitem it[4];
    list_ordered_init(&l, LIST_ORDER_ASCENDING, LIST_PLACE_AFTER_EQUAL);
    list_ordered_init(&second, LIST_ORDER_ASCENDING, LIST_PLACE_AFTER_EQUAL);
    for (int i = 0; i < 4; i++) {
      it[i].id = i;
      list_ordered_insert(&l, &it[i], (uint32_t)i);
    }
    list_ordered_split(&l, &it[1], &second);
    EXPECT_EQ(ids(&l), v({0}));
    EXPECT_EQ(ids(&second), v({1, 2, 3}));
    list_ordered_append(&l, &second);
    EXPECT_EQ(ids(&l), v({0, 1, 2, 3}));
    EXPECT_EQ(ids(&second), v({}));
  });
}

TEST(ListDeathTest, PositionOutsideTheListIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FATAL(kt::run([] {
                 list_queue_type q{};
                 qitem a{}, b{}, c{};
                 list_queue_init(&q);
                 list_queue_put(&q, &a);
                 list_queue_insert_after(&q, &c, &b);
               }));
  EXPECT_FATAL(kt::run([] {
                 list_ordered_type l{}, second{};
                 oitem a{}, b{};
                 list_ordered_init(&l, LIST_ORDER_ASCENDING, LIST_PLACE_AFTER_EQUAL);
                 list_ordered_init(&second, LIST_ORDER_ASCENDING, LIST_PLACE_AFTER_EQUAL);
                 list_ordered_insert(&l, &a, 1);
                 list_ordered_split(&l, &b, &second);
               }));
}

}  // namespace
