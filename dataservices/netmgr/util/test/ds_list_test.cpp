// ds_list: order, the tail pointer, deletion and search.
#include <gtest/gtest.h>

#include <vector>

#include "ds_list.h"
#include "kernel_fixture.h"
#include "memheap.h"

namespace {

long match(const void *key, const void *data) { return (long)((uintptr_t)key != (uintptr_t)data); }

std::vector<uintptr_t> contents(ds_dll_node *head) {
  std::vector<uintptr_t> out;
  const void *data = nullptr;
  for (ds_dll_node *n = ds_dll_next(head, &data); n; n = ds_dll_next(n, &data)) {
    EXPECT_EQ(n->prev->next, n) << "links agree";
    out.push_back((uintptr_t)data);
  }
  return out;
}

using v = std::vector<uintptr_t>;

TEST(DsList, QueueInsertDeleteAndTheTailPointer) {
  kt::run([] {
    ds_dll_node *head = ds_dll_init(nullptr);
    ASSERT_NE(head, nullptr);
    ds_dll_node *tail = head;
    for (uintptr_t d = 1; d <= 3; ++d) tail = ds_dll_enq(head, nullptr, (const void *)d);
    EXPECT_EQ(contents(head), (v{1, 2, 3}));
    ds_dll_insert(head, nullptr, (const void *)9, 1);
    EXPECT_EQ(contents(head), (v{1, 9, 2, 3}));
    tail = ds_dll_insert(head, nullptr, (const void *)7, 100);  // beyond the end: appended
    EXPECT_EQ(contents(head), (v{1, 9, 2, 3, 7}));
    ds_dll_node *zero = ds_dll_insert(head, nullptr, (const void *)5, 0);
    EXPECT_EQ(contents(head), (v{5, 1, 9, 2, 3, 7}));
    EXPECT_EQ(ds_dll_search(head, (const void *)2, match)->data, (const void *)2);
    EXPECT_EQ(ds_dll_search(head, (const void *)4, match), nullptr);

    // Deleting the tail moves the tail pointer back.
    ds_dll_node *n = ds_dll_delete(head, &tail, (const void *)7, match);
    ASSERT_NE(n, nullptr);
    ds_dll_free_node(n);
    EXPECT_EQ(tail->data, (const void *)3);
    ds_dll_free_node(ds_dll_delete_node(head, &tail, zero));
    EXPECT_EQ(contents(head), (v{1, 9, 2, 3}));
    // A tail pointer that is not the last node: nothing is unlinked.
    ds_dll_node *wrong = head->next;
    EXPECT_EQ(ds_dll_delete(head, &wrong, (const void *)9, match), nullptr);
    EXPECT_EQ(contents(head), (v{1, 9, 2, 3}));

    // Dequeue from any node of the list; the last one leaves the tail at the head.
    for (uintptr_t want : {1, 9, 2, 3}) {
      const void *data = nullptr;
      n = ds_dll_deq(tail, &tail, &data);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(data, (const void *)want);
      EXPECT_EQ(n->data, nullptr);
      ds_dll_free_node(n);
    }
    EXPECT_EQ(tail, head);
    EXPECT_EQ(ds_dll_deq(head, &tail, nullptr), nullptr);
    ds_dll_free_node(head);
  });
}

TEST(DsList, DestroyFreesNodesAndTheirData) {
  kt::run([] {
    memheap_stats_type before{}, after{};
    sys_free(sys_malloc(1));
    memheap_get_stats(sysheap_get(), &before);
    ds_dll_node *head = ds_dll_init(nullptr);
    ds_dll_enq(head, nullptr, sys_malloc(24));
    ds_dll_enq(head, nullptr, nullptr);
    ds_dll_enq(head, nullptr, sys_malloc(40));
    ds_dll_destroy(head);
    memheap_get_stats(sysheap_get(), &after);
    EXPECT_EQ(after.used_bytes, before.used_bytes);
  });
}

}  // namespace
