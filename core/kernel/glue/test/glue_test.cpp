// The glue helpers: the firmware-update state lock, the file system's
// failure words and the value lookup in a tree of 64-bit keys.
#include <gtest/gtest.h>

#include <vector>

#include "efs_fail_info.h"
#include "efs_timetick.h"
#include "fota_stat_lock.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "timetick.h"
#include "u64_tree.h"

namespace {

uint32_t heap_used() { return sysheap_get() ? sysheap_get()->used_bytes : 0; }

// Takes every block the system heap still has, largest first.
std::vector<void *> exhaust_heap() {
  std::vector<void *> taken;
  for (size_t size = size_t{1} << 26; size >= 1; size /= 2)
    while (void *p = sys_malloc(size)) taken.push_back(p);
  return taken;
}

TEST(EfsTimetick, AttachGivesTheFileSystemAWorkingSystemTimerHandle) {
  kt::run([] {
    dalsys();
    efs_timetick_attach();
    DalDeviceHandle *h = efs_timetick_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, DAL_HANDLE_MAGIC);
    uint64_t first = 0, second = 0;
    EXPECT_EQ(timetick_read_count64(h, &first), DAL_SUCCESS);
    tx_thread_sleep(1);
    EXPECT_EQ(timetick_read_count64(h, &second), DAL_SUCCESS);
    EXPECT_GT(second, first) << "the handle reads the running system timer";
    DalDev_Detach(h);
    dalsys_deinit();
  });
}

TEST(FotaStatLock, IsCreatedOnceOnFirstUseAndCanBeLocked) {
  kt::run([] {
    fota_stat_lock = nullptr;
    sys_free(sys_malloc(1));
    uint32_t before = heap_used();
    fota_stat_lock_init();
    vekt_mutex_t *lock = fota_stat_lock;
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(heap_used(), before + 64);
    fota_stat_lock_init();
    EXPECT_EQ(fota_stat_lock, lock);
    EXPECT_EQ(heap_used(), before + 64) << "the second call allocates nothing";
    EXPECT_EQ(vekt_pimutex_lock(lock), VEKT_OK);
    EXPECT_EQ(vekt_pimutex_unlock(lock), VEKT_OK);
  });
}

TEST(FotaStatLock, WithoutMemoryStaysNullAndTheNextCallTriesAgain) {
  kt::run([] {
    fota_stat_lock = nullptr;
    std::vector<void *> taken = exhaust_heap();
    fota_stat_lock_init();
    EXPECT_EQ(fota_stat_lock, nullptr);
    for (void *p : taken) sys_free(p);
    fota_stat_lock_init();
    EXPECT_NE(fota_stat_lock, nullptr);
  });
}

TEST(EfsFailInfo, ClearZeroesTheThreeWordsThatGetPointsAt) {
  efs_fail_info_type *info = efs_fail_info_get();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(efs_fail_info_get(), info);
  *info = efs_fail_info_type{1, 2, 3};
  efs_fail_info_clear();
  EXPECT_EQ(info->word0, 0u);
  EXPECT_EQ(info->word1, 0u);
  EXPECT_EQ(info->word2, 0u);
}

uint64_t route(uint32_t master, uint32_t slave) { return (uint64_t{master} << 32) + slave; }

TEST(U64Tree, FindValueAnswersTheMatchingNodesValueAndZeroOtherwise) {
  // Keys compare signed: a master with its top bit set sorts below master 0.
  u64_tree_node n_neg{route(0x80000001, 4), 40, nullptr, nullptr};
  u64_tree_node n_zero{route(1, 1), 0, nullptr, nullptr};
  u64_tree_node n_low{route(1, 0), 10, &n_neg, &n_zero};
  u64_tree_node n_high{route(3, 9), 30, nullptr, nullptr};
  u64_tree_node root{route(2, 5), 20, &n_low, &n_high};

  EXPECT_EQ(u64_tree_find_value(&root, route(2, 5)), 20u);
  EXPECT_EQ(u64_tree_find_value(&root, route(1, 0)), 10u);
  EXPECT_EQ(u64_tree_find_value(&root, route(3, 9)), 30u);
  EXPECT_EQ(u64_tree_find_value(&root, route(0x80000001, 4)), 40u);
  EXPECT_EQ(u64_tree_find(&root, route(1, 1)), &n_zero);
  EXPECT_EQ(u64_tree_find_value(&root, route(1, 1)), 0u) << "a value word of 0 reads as a missing key";
  EXPECT_EQ(u64_tree_find(&root, route(2, 6)), nullptr);
  EXPECT_EQ(u64_tree_find_value(&root, route(2, 6)), 0u);
  EXPECT_EQ(u64_tree_find_value(nullptr, route(2, 5)), 0u);
}

}  // namespace
