// The firmware-update state lock: made once on first use, from the system heap.
#include <gtest/gtest.h>

#include <vector>

#include "fota_stat_lock.h"
#include "kernel_fixture.h"
#include "memheap.h"

namespace {

uint32_t heap_used() { return sysheap_get() ? sysheap_get()->used_bytes : 0; }

// Takes every block the system heap still has, largest first.
std::vector<void *> exhaust_heap() {
  std::vector<void *> taken;
  // Sizes halve from 64 MiB to 1 byte, each repeated until sys_malloc returns null, so at the end
  // not even one byte can be had; 1 / 2 gives 0 and stops the loop.
  for (size_t size = size_t{1} << 26; size >= 1; size /= 2)
    while (void *p = sys_malloc(size)) taken.push_back(p);
  return taken;
}

TEST(FotaStatLock, IsCreatedOnceOnFirstUseAndCanBeLocked) {
  kt::run([] {
    fota_stat_lock = nullptr;
    // Whatever the heap's first use adds to used_bytes lands before the baseline, not in the 64
    // bytes expected below.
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
    // Init keeps a non-null pointer, so a lock left from an earlier test would hide the failed
    // allocation.
    fota_stat_lock = nullptr;
    std::vector<void *> taken = exhaust_heap();
    fota_stat_lock_init();
    EXPECT_EQ(fota_stat_lock, nullptr);
    // The retry needs this room back.
    for (void *p : taken) sys_free(p);
    fota_stat_lock_init();
    EXPECT_NE(fota_stat_lock, nullptr);
  });
}

}  // namespace
