// nimbList: uniqueness, ordered insertion, out-of-range indexes, owned items
// and the list's lock against a second thread.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_fixture.h"
#include "nimb_list.h"
#include "nimb_os_env.h"
#include "tx_api.h"

namespace {

std::vector<uintptr_t> items(nimbList_record *l) {
  std::vector<uintptr_t> v;
  for (int32_t i = 0; i < nimbList_count(l); i++) v.push_back(nimbList_getAt(l, i));
  return v;
}

TEST(NimbList, UniqueListRefusesADuplicateWithMinus2) {
  nimbt::boot([] {
    nimbList_record *l = nimbList_create(NIMBLIST_UNIQUE, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(nimbList_add(l, 7), 0);
    EXPECT_EQ(nimbList_add(l, 9), 1);
    EXPECT_EQ(nimbList_add(l, 7), -2);
    EXPECT_EQ(nimbList_lastError(l), NIMBLIST_ERR_DUPLICATE);
    EXPECT_EQ(items(l), (std::vector<uintptr_t>{7, 9}));
    nimbList_destroy(&l);
    EXPECT_EQ(l, nullptr);
  });
}

int32_t descending(uintptr_t key, uintptr_t item) {
  return key == item ? 0 : (key > item ? -1 : 1);
}

TEST(NimbList, SortedListsOrderByCompareOrByWord) {
  nimbt::boot([] {
    nimbList_record *plain = nimbList_create(NIMBLIST_SORTED, nullptr);
    nimbList_callbacks cb{descending, nullptr};
    nimbList_record *custom = nimbList_create(NIMBLIST_SORTED, &cb);
    for (uintptr_t v : {5u, 1u, 9u, 3u, 3u}) {
      nimbList_add(plain, v);
      nimbList_add(custom, v);
    }
    EXPECT_EQ(items(plain), (std::vector<uintptr_t>{1, 3, 3, 5, 9}));
    EXPECT_EQ(items(custom), (std::vector<uintptr_t>{9, 5, 3, 3, 1}));
    nimbList_destroy(&plain);
    nimbList_destroy(&custom);
  });
}

TEST(NimbList, OutOfRangeIndexesAppendOrAnswerWithoutChange) {
  nimbt::boot([] {
    nimbList_record *l = nimbList_create(0, nullptr);
    nimbList_add(l, 1);
    nimbList_add(l, 2);
    EXPECT_EQ(nimbList_insertAt(l, 3, 5), -1);  // appended, the index not reached
    EXPECT_EQ(nimbList_lastError(l), NIMBLIST_ERR_INDEX);
    EXPECT_EQ(nimbList_insertAt(l, 4, 3), 3);   // just past the end is reached
    EXPECT_EQ(items(l), (std::vector<uintptr_t>{1, 2, 3, 4}));
    EXPECT_EQ(nimbList_getAt(l, -1), 0u);
    EXPECT_EQ(nimbList_getAt(l, 4), 0u);
    EXPECT_EQ(nimbList_removeAt(l, 4), -1);
    EXPECT_EQ(nimbList_removeAt(l, 0), 3);
    EXPECT_EQ(nimbList_find(l, 99), -1);
    EXPECT_EQ(nimbList_lastError(l), NIMBLIST_ERR_NOT_FOUND);
    EXPECT_EQ(nimbList_destroyIfEmpty(&l), -1);
    EXPECT_NE(l, nullptr);
    nimbList_clear(l);
    EXPECT_EQ(nimbList_destroyIfEmpty(&l), 0);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(nimbList_destroyIfEmpty(&l), -2);
    EXPECT_EQ(nimbList_destroyIfEmpty(nullptr), -3);
  });
}

std::vector<uintptr_t> g_freed;
void note_free(uintptr_t item) { g_freed.push_back(item); }

TEST(NimbList, OwnedItemsAreFreedOnRemoveButUnlinkHandsThemBack) {
  nimbt::boot([] {
    g_freed.clear();
    nimbList_callbacks cb{nullptr, note_free};
    nimbList_record *l = nimbList_create(NIMBLIST_OWNS_ITEMS, &cb);
    for (uintptr_t v : {10u, 20u, 30u}) nimbList_add(l, v);
    EXPECT_EQ(nimbList_unlinkAt(l, 1), 20u);
    EXPECT_EQ(nimbList_removeAt(l, 0), 1);
    nimbList_destroy(&l);
    EXPECT_EQ(g_freed, (std::vector<uintptr_t>{10, 30}));
  });
}

TEST(NimbList, SelectionModesRefuseEachOthersCalls) {
  nimbt::boot([] {
    nimbList_record *single = nimbList_create(0, nullptr);
    nimbList_record *multi = nimbList_create(NIMBLIST_MULTI_SELECT, nullptr);
    for (uintptr_t v : {1u, 2u, 3u}) {
      nimbList_add(single, v);
      nimbList_add(multi, v);
    }
    EXPECT_EQ(nimbList_select(single, 1), 0);
    EXPECT_EQ(nimbList_select(single, 2), 0);
    EXPECT_EQ(nimbList_firstSelected(single), 2);
    EXPECT_EQ(nimbList_countSelected(single), 1);
    EXPECT_EQ(nimbList_select(single, 3), -3);
    EXPECT_EQ(nimbList_select(multi, 0), -1);
    uint16_t which[] = {0, 2};
    EXPECT_EQ(nimbList_setSelection(multi, which, 2, 1), 2);
    uint16_t got[3] = {};
    EXPECT_EQ(nimbList_getSelected(multi, got, 3), 2);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(nimbList_setSelection(single, which, 2, 1), -1);
    nimbList_destroy(&single);
    nimbList_destroy(&multi);
  });
}

// A caller's find-then-get under nimbList_lock is not split by another
// thread's add, and the lock is free again afterwards.
TEST(NimbList, LockHeldByOneThreadKeepsAnothersAddOutUntilUnlocked) {
  nimbt::boot([] {
    static nimbList_record *l;
    l = nimbList_create(0, nullptr);
    ASSERT_EQ(nimbList_lock(l), 0);
    ASSERT_EQ(nimbList_lock(l), 0);  // recursive for its owner
    static TX_SEMAPHORE added;
    tx_semaphore_create(&added, kt::name("added"), 0);
    kt::thread other;
    other.create("adder", 5, [] {
      nimbList_add(l, 42);
      tx_semaphore_put(&added);
    });
    EXPECT_EQ(nimbList_count(l), 0);
    EXPECT_EQ(tx_semaphore_get(&added, TX_NO_WAIT), TX_NO_INSTANCE);
    nimbList_unlock(l);
    EXPECT_EQ(tx_semaphore_get(&added, TX_NO_WAIT), TX_NO_INSTANCE);
    nimbList_unlock(l);
    EXPECT_EQ(tx_semaphore_get(&added, 1000), TX_SUCCESS);
    EXPECT_EQ(nimbList_getAt(l, 0), 42u);
    nimbList_record *unlocked = nimbList_create(NIMBLIST_NO_LOCK, nullptr);
    EXPECT_EQ(nimbList_lock(unlocked), -1);
    EXPECT_EQ(nimbList_unlock(unlocked), 0);
    nimbList_destroy(&unlocked);
    nimbList_destroy(&l);
  });
}

}  // namespace
