// Shared-memory items on the board's region as the boot chain leaves it, and
// the hardware mutexes this processor takes for them.
#include <gtest/gtest.h>

#include "board_tcsr.h"
#include "hwmutex.h"
#include "kernel_fixture.h"
#include "smem.h"
#include "smem_internal.h"

namespace {

void with_smem(const std::function<void()> &body) {
  kt::run([&] {
    smem_reset_state();
    body();
    smem_reset_state();
  });
}

uint32_t addr(const void *p) { return reinterpret_cast<uint32_t>(p); }

TEST(Smem, ItemsComeFromTheSharedHeapOnceAndKeepTheirSize) {
  with_smem([] {
    void *item = smem_alloc_item(404, 8190);  // rounded up to 8192
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(addr(item), BOARD_SMEM_BASE + BOARD_SMEM_FIXED_END);
    EXPECT_EQ(smem_alloc_item(404, 8192), item);
    EXPECT_EQ(smem_alloc_item(404, 4096), nullptr);
    void *next = smem_alloc_item(9, 912);
    EXPECT_EQ(addr(next), addr(item) + 8192);
    // A request beyond the heap's room fails and costs nothing.
    EXPECT_EQ(smem_alloc_item(10, BOARD_SMEM_SIZE), nullptr);
    EXPECT_EQ(addr(smem_alloc_item(11, 8)), addr(next) + 912);
    EXPECT_EQ(hwmutex_owner_get(SMEM_HEAP_LOCK), 0u);
  });
}

TEST(Smem, FixedItemsNeedTheirExactSize) {
  with_smem([] {
    EXPECT_EQ(addr(smem_alloc_item(4, 8)), BOARD_SMEM_BASE + 8400);
    EXPECT_EQ(smem_alloc_item(4, 4), nullptr);
    EXPECT_EQ(addr(smem_alloc_item(3, 128)), BOARD_SMEM_BASE + 64);
    EXPECT_EQ(smem_alloc_item(3, 64), nullptr);
  });
}

TEST(Smem, NestedLocksWriteTheRegisterOnlyAtTheEnds) {
  with_smem([] {
    smem_spin_lock(3);
    smem_spin_lock(3);
    EXPECT_EQ(board_tcsr_mutex_owner(3), BOARD_TCSR_APPS_PROC_ID);
    smem_spin_unlock(3);
    EXPECT_EQ(board_tcsr_mutex_owner(3), BOARD_TCSR_APPS_PROC_ID);
    smem_spin_unlock(3);
    EXPECT_EQ(board_tcsr_mutex_owner(3), 0u);
  });
}

TEST(SmemDeathTest, UnlockingAMutexHeldElsewhereIsFatal) {
  EXPECT_EXIT(with_smem([] {
                board_tcsr_mutex_force(3, 2);
                smem_spin_unlock(3);
              }),
              testing::ExitedWithCode(3), "");
}

TEST(SmemDeathTest, ItemIdsStopBelow498) {
  EXPECT_EXIT(with_smem([] { smem_alloc_item(SMEM_ITEM_LIMIT, 8); }), testing::ExitedWithCode(3), "");
}

}  // namespace
