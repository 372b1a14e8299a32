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

// The flush walks the entries of one log tag while deleting whole pages'
// worth of entries around the one it stands on; the replay deletes a range
// as it walks it. Neither may skip or revisit an entry.
TEST(FsJournal, CursorsVisitEachEntryOnceWhileEntriesAroundThemAreDeleted) {
  fs_malloc_init();
  fs_journal j{};
  fs_journal_init(&j, 1024);
  std::map<std::pair<uint8_t, uint32_t>, uint8_t> model;
  std::mt19937 rng(11);
  for (uint32_t key = 0; key < 900; key++) {
    uint8_t level = (uint8_t)(key % 3 ? 2 : 66), tag = (uint8_t)(rng() % 4);
    fs_journal_insert(&j, level, key, key, tag);
    model[{level, key}] = tag;
  }
  // Tag 1: delete the entry returned and the next entry of any tag after it.
  fs_journal_cursor c;
  uint32_t seen = 0;
  for (uint16_t n = fs_journal_first_tagged(&j, &c, 1); n; n = fs_journal_next_tagged(&j, &c)) {
    auto k = std::make_pair(j.level[n], j.key[n]);
    ASSERT_EQ(model.count(k), 1u);
    ASSERT_EQ(model[k], 1);
    uint16_t after = fs_journal_next(&j, n);
    if (after) {
      model.erase({j.level[after], j.key[after]});
      fs_journal_delete(&j, after);
    }
    fs_journal_delete_current(&j, &c);
    model.erase(k);
    seen++;
  }
  EXPECT_GT(seen, 100u);
  for (auto &e : model) EXPECT_NE(e.second, 1) << "tag-1 entry " << e.first.second << " skipped";
  ASSERT_EQ(j.used, model.size());
  // A range of level 2, deleted as it is walked; its neighbours stay.
  size_t before = model.size(), in_range = 0;
  for (auto &e : model) in_range += e.first.first == 2 && e.first.second >= 128 && e.first.second < 384;
  for (uint16_t n = fs_journal_range(&j, &c, 2, 128, 256); n; n = fs_journal_range_next(&j, &c)) {
    ASSERT_EQ(j.level[n], 2);
    ASSERT_GE(j.key[n], 128u);
    ASSERT_LT(j.key[n], 384u);
    fs_journal_delete_current(&j, &c);
  }
  EXPECT_EQ(j.used, before - in_range);
  for (auto &e : model) {
    bool ranged = e.first.first == 2 && e.first.second >= 128 && e.first.second < 384;
    EXPECT_EQ(fs_journal_find(&j, e.first.first, e.first.second) != 0, !ranged) << e.first.second;
  }
  ASSERT_GT(black_height(j, j.root), 0);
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
