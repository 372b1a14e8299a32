// The page table's journal against an ordered map, and the tree's shape.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fs_osal.h"
#include "fs_ptable.h"

namespace {

// Black height, or -1 when a red node has a red child or the heights differ.
int black_height(const fs_journal &j, uint16_t n) {
  if (!n) return 1;
  if (j.red[n] && (j.red[j.left[n]] || j.red[j.right[n]])) return -1;
  int l = black_height(j, j.left[n]), r = black_height(j, j.right[n]);
  if (l < 0 || l != r) return -1;
  return l + (j.red[n] ? 0 : 1);
}

TEST(FsJournal, InsertsReplacesAndDeletesAsAnOrderedMap) {
  fs_malloc_init();
  fs_journal j{};
  fs_journal_init(&j, 512);
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> model;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    uint8_t level = (uint8_t)(rng() % 2 ? 1 : 65);
    uint32_t key = rng() % 700;
    auto k = std::make_pair(level, key);
    if (rng() % 3 == 0) {
      uint16_t n = fs_journal_find(&j, level, key);
      ASSERT_EQ(n != 0, model.count(k) == 1);
      if (n) {
        fs_journal_delete(&j, n);
        model.erase(k);
      }
    } else if (model.size() < 500 || model.count(k)) {
      fs_journal_insert(&j, level, key, (uint32_t)i, (uint8_t)i);
      model[k] = (uint32_t)i;
    }
    ASSERT_EQ(j.used, model.size());
  }
  ASSERT_GT(black_height(j, j.root), 0);
  ASSERT_FALSE(j.red[j.root]);
  // In order from any lower bound.
  auto it = model.lower_bound({65, 300});
  for (uint16_t n = fs_journal_lower_bound(&j, 65, 300); n; n = fs_journal_next(&j, n), ++it) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(j.level[n], it->first.first);
    EXPECT_EQ(j.key[n], it->first.second);
    EXPECT_EQ(j.value[n], it->second);
  }
  EXPECT_EQ(it, model.end());
}

TEST(FsJournalDeathTest, DeletingAFreedNodeOrInsertingIntoAFullJournalIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fs_malloc_init();
        fs_journal j{};
        fs_journal_init(&j, 8);
        fs_journal_insert(&j, 1, 5, 0, 0);
        uint16_t n = fs_journal_find(&j, 1, 5);
        fs_journal_delete(&j, n);
        fs_journal_delete(&j, n);
      },
      "err_fatal_raise fs_ptable_journal.cpp:[0-9]+");
  EXPECT_DEATH(
      {
        fs_malloc_init();
        fs_journal j{};
        fs_journal_init(&j, 8);
        for (uint32_t k = 0; k < 8; k++) fs_journal_insert(&j, 1, k, 0, 0);
      },
      "err_fatal_raise fs_ptable_journal.cpp:[0-9]+ \\(7 8 7\\)");
}

}  // namespace
