// The locked list: placement by the order function, freeing through the
// free function, the flag pairs and the lock's event.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_fixture.h"
#include "locked_list.h"
#include "memheap.h"

namespace {

int ascending(locked_list_node *n, locked_list_node *existing) {
  return *static_cast<int *>(n->data) < *static_cast<int *>(existing->data);
}
int always(locked_list_node *, locked_list_node *) { return 1; }
int is_value(locked_list_node *n, void *arg) { return *static_cast<int *>(n->data) == *static_cast<int *>(arg); }

int g_freed = 0;
void free_data(locked_list_node *n, locked_list *, uint32_t, void *) {
  ++g_freed;
  sys_free(n->data);
}

int *boxed(int v) {
  int *p = static_cast<int *>(sys_malloc(sizeof(int)));
  *p = v;
  return p;
}

std::vector<int> values(const locked_list *l) {
  std::vector<int> out;
  const locked_list_node *prev = nullptr;
  for (locked_list_node *n = l->head; n; n = n->next) {
    EXPECT_EQ(n->prev, prev);
    prev = n;
    out.push_back(*static_cast<int *>(n->data));
  }
  EXPECT_EQ(l->tail, prev);
  return out;
}

uint32_t heap_used() {
  memheap_stats_type s{};
  memheap_get_stats(sysheap_get(), &s);
  return s.used_bytes;
}

TEST(LockedList, FlagPairTest) {
  EXPECT_EQ(flag_pair_test(0x4, 0, 0x6, 0, 0), 0);
  EXPECT_EQ(flag_pair_test(0x4, 0, 0x6, 0, 1), 1);
  EXPECT_EQ(flag_pair_test(0x6, 0x1, 0x6, 0x1, 0), 1);
  EXPECT_EQ(flag_pair_test(0x6, 0, 0x6, 0x1, 0), 0);
  EXPECT_EQ(flag_pair_test(0, 0x8, 0x1, 0x8, 1), 1);
  flag_pair p{1, 0};
  flag_pair_set(&p, 4, 2);
  EXPECT_EQ(p.low, 5u);
  EXPECT_EQ(p.high, 2u);
}

TEST(LockedList, OrderFunctionPlacesNodesAndDestroyFreesEverything) {
  kt::run([] {
    sys_free(sys_malloc(1));
    const uint32_t baseline = heap_used();
    g_freed = 0;
    locked_list *l = locked_list_create(nullptr, ascending, free_data,
                                        LOCKED_LIST_OPT_ALLOCATED | LOCKED_LIST_OPT_LOCKED | LOCKED_LIST_OPT_EVENT, 0);
    ASSERT_NE(l, nullptr);
    for (int v : {5, 1, 9, 5, 3}) ASSERT_EQ(locked_list_insert(l, boxed(v), nullptr, 0, 0), 0);
    EXPECT_EQ(values(l), (std::vector<int>{1, 3, 5, 5, 9}));
    EXPECT_EQ(l->count, 5u);
    // An order that always answers 1 stacks: the newest matching node is found.
    int *newest = boxed(3);
    ASSERT_EQ(locked_list_insert(l, newest, always, 0, 0), 0);
    int three = 3;
    EXPECT_EQ(locked_list_find(l, is_value, &three)->data, newest);
    locked_list_remove_node(l, l->tail, 1, nullptr);
    EXPECT_EQ(values(l), (std::vector<int>{3, 1, 3, 5, 5}));
    EXPECT_EQ(g_freed, 1);
    locked_list_destroy(l, nullptr);
    EXPECT_EQ(g_freed, 6);
    EXPECT_EQ(heap_used(), baseline) << "nodes, data and the record";
  });
}

TEST(LockedList, InsertWithoutAnOrderFunctionFails) {
  kt::run([] {
    locked_list rec;
    locked_list *l = locked_list_create(&rec, nullptr, free_data, LOCKED_LIST_OPT_ALLOCATED, 0);
    ASSERT_EQ(l, &rec);
    int v = 1;
    EXPECT_EQ(locked_list_insert(l, &v, nullptr, 0, 0), LOCKED_LIST_ERR);
    EXPECT_EQ(locked_list_insert(l, nullptr, always, 0, 0), LOCKED_LIST_ERR);
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(locked_list_insert(l, &v, always, 7, 8), 0);
    EXPECT_EQ(l->head->option1, 7u);
    locked_list_remove_node(l, l->head, 0, nullptr);
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(l->head, nullptr);
    // The caller's record is not the heap's: destroy leaves it.
    locked_list_destroy(l, nullptr);
    EXPECT_EQ(locked_list_create(nullptr, always, nullptr, 0, 0), nullptr) << "no record and no allocation asked";
  });
}

TEST(LockedList, TimedWaitLetsTheMutexGoAndReturnsOnTheSignal) {
  kt::run([] {
    list_lock lock;
    ASSERT_EQ(list_lock_init(&lock, LIST_LOCK_OPT_EVENT, 0), 0);
    kt::thread signaller;
    bool signalled = false;
    signaller.create("signaller", 20, [&] {
      list_lock_acquire(&lock);  // free only while the waiter waits
      signalled = true;
      list_lock_signal(&lock);
      list_lock_release(&lock);
    });
    list_lock_acquire(&lock);
    EXPECT_EQ(list_lock_wait(&lock, 60000), 0);
    EXPECT_TRUE(signalled);
    EXPECT_NE(list_lock_wait(&lock, 10), 0) << "no second signal: the wait times out";
    list_lock_release(&lock);
    list_lock_destroy(&lock);
    EXPECT_EQ(lock.options.low, 0u);
  });
}

}  // namespace
