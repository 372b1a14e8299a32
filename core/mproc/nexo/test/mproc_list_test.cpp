// The links' list keeps first, last and count right through every change.
#include <gtest/gtest.h>

#include <vector>

#include "mproc_list.h"

namespace {

// The list gets bare element pointers and no offset to the link, so next has to stay the first
// member.
struct node {
  node *next;
  int key;
};

// Walks from first along the links and never looks at last, which is why the tests check last
// separately.
std::vector<int> keys(const mproc_list &l) {
  std::vector<int> out;
  for (void *e = mproc_list_first(&l); e; e = mproc_list_next(e)) out.push_back(static_cast<node *>(e)->key);
  return out;
}

int before(void *a, void *b) { return static_cast<node *>(a)->key < static_cast<node *>(b)->key; }
// With a comparison that is never true no place before an element is found, so each insert goes to
// the end.
int never(void *, void *) { return 0; }

TEST(MprocList, RemovingTheOnlyElementEmptiesTheList) {
  mproc_list l;
  mproc_list_init(&l);
  node a{nullptr, 1};
  mproc_list_append(&l, &a);
  EXPECT_EQ(mproc_list_remove(&l, &a), 0);
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(mproc_list_count(&l), 0u);
  // a is no longer in the list, and a second removal says so instead of changing the count.
  EXPECT_EQ(mproc_list_remove(&l, &a), -1);
}

TEST(MprocList, RemovingTheLastElementMakesItsPredecessorLast) {
  mproc_list l;
  mproc_list_init(&l);
  node a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3};
  for (node *n : {&a, &b, &c}) mproc_list_append(&l, n);
  ASSERT_EQ(mproc_list_remove(&l, &c), 0);
  EXPECT_EQ(l.last, &b);
  node d{nullptr, 4};
  mproc_list_append(&l, &d);  // would be lost behind c with a stale last
  EXPECT_EQ(keys(l), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(mproc_list_count(&l), 3u);
}

TEST(MprocList, SortedInsertGoesBeforeTheFirstLargerAndUpdatesLastAtTheEnd) {
  mproc_list l;
  mproc_list_init(&l);
  node n[4] = {{nullptr, 5}, {nullptr, 1}, {nullptr, 9}, {nullptr, 3}};
  // 5 starts the list, 1 goes before it, 9 goes to the end and becomes last, and 3 goes between 1
  // and 5. The final insert is in the middle, so last must still be the node with 9.
  for (node &x : n) mproc_list_insert_sorted(&l, &x, before);
  EXPECT_EQ(keys(l), (std::vector<int>{1, 3, 5, 9}));
  EXPECT_EQ(l.last, &n[2]);
  mproc_list mixed;
  mproc_list_init(&mixed);
  node m[3] = {{nullptr, 5}, {nullptr, 1}, {nullptr, 9}};
  for (node &x : m) mproc_list_insert_sorted(&mixed, &x, never);
  EXPECT_EQ(keys(mixed), (std::vector<int>{5, 1, 9}));
  EXPECT_EQ(mixed.last, &m[2]);
}

TEST(MprocList, MoveAllAppendsAndClearsTheSource) {
  mproc_list from, to;
  mproc_list_init(&from);
  mproc_list_init(&to);
  node a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3};
  mproc_list_append(&to, &a);
  mproc_list_move_all(&from, &to);  // an empty source changes nothing
  EXPECT_EQ(keys(to), (std::vector<int>{1}));
  EXPECT_EQ(to.last, &a);
  mproc_list_append(&from, &b);
  mproc_list_append(&from, &c);
  mproc_list_move_all(&from, &to);
  EXPECT_EQ(keys(to), (std::vector<int>{1, 2, 3}));
  // last has to come over from the source; if it stayed at a, the next append would cut off b and
  // c.
  EXPECT_EQ(to.last, &c);
  EXPECT_EQ(mproc_list_count(&to), 3u);
  EXPECT_EQ(from.first, nullptr);
  EXPECT_EQ(mproc_list_count(&from), 0u);
}

}  // namespace
