// The heap's lock towards other threads: a thread inside a heap's lock keeps
// every other thread's operation on that heap waiting, lends its priority to
// the waiter's, and an operation leaves the lock free behind it.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_fixture.h"
#include "memheap.h"
#include "vekt.h"

namespace {

TX_MUTEX *kernel_mutex_of(mem_heap_type *h) { return &static_cast<vekt_mutex_t *>(h->lock_object)->u.kernel; }

TX_THREAD *owner_of(mem_heap_type *h) {
  TX_THREAD *owner = nullptr;
  tx_mutex_info_get(kernel_mutex_of(h), nullptr, nullptr, &owner, nullptr, nullptr, nullptr);
  return owner;
}

enum class which { system_heap, private_binned, private_next_fit };

struct lock_case {
  const char *name;
  which heap;
};

class HeapLock : public testing::TestWithParam<lock_case> {};

// The test thread holds the heap's lock as an operation does (the installed
// pair); a better thread's malloc and free wait for it.
TEST_P(HeapLock, ASecondThreadWaitsForTheHolderAndFindsTheLockFreeAfterward) {
  const lock_case c = GetParam();
  kt::run([&] {
    mem_heap_type own{};
    std::vector<uint8_t> memory(c.heap == which::private_binned ? 0x40000 : 0x8000);
    mem_heap_type *h = &own;
    if (c.heap == which::system_heap) {
      sys_free(sys_malloc(8));
      h = sysheap_get();
    } else {
      memheap_init(h, memory.data(), (uint32_t)memory.size(), nullptr);
    }
    ASSERT_NE(h, nullptr);
    auto alloc = [&](size_t n) { return c.heap == which::system_heap ? sys_malloc(n) : memheap_malloc(h, n); };
    auto release = [&](void *p) { c.heap == which::system_heap ? sys_free(p) : memheap_free(h, p); };

    TX_THREAD *self = tx_thread_identify();
    void *kept = alloc(40);
    uint32_t used_before = h->used_bytes;
    bool done = false;
    uint32_t used_seen_by_waiter = 0;
    h->lock_fn(h);
    kt::thread waiter;
    ASSERT_EQ(waiter.create("waiter", kt::kMainPriority - 4,
                            [&] {
                              void *p = alloc(64);
                              used_seen_by_waiter = h->used_bytes;
                              release(p);
                              release(kept);
                              done = true;
                            }),
              (UINT)TX_SUCCESS);
    // The waiter ran at once, being better, and is now stuck on the lock.
    EXPECT_FALSE(done);
    EXPECT_EQ(kt::state_of(&waiter.tcb), (UINT)TX_MUTEX_SUSP);
    EXPECT_EQ(owner_of(h), self);
    EXPECT_EQ(kt::priority_of(self), kt::kMainPriority - 4) << "the holder runs at its waiter's priority";
    EXPECT_EQ(h->used_bytes, used_before) << "nothing changed under the holder";
    h->unlock_fn(h);
    // Handed over, the waiter finished before the holder went on.
    EXPECT_TRUE(done);
    EXPECT_EQ(used_seen_by_waiter, used_before + 64);
    EXPECT_EQ(kt::priority_of(self), kt::kMainPriority);
    EXPECT_EQ(owner_of(h), nullptr);

    // Neither operation left the lock with its thread: another one takes it.
    UINT got = TX_NOT_AVAILABLE;
    kt::thread taker;
    ASSERT_EQ(taker.create("taker", kt::kMainPriority - 2,
                           [&] {
                             got = tx_mutex_get(kernel_mutex_of(h), TX_NO_WAIT);
                             if (got == TX_SUCCESS) tx_mutex_put(kernel_mutex_of(h));
                           }),
              (UINT)TX_SUCCESS);
    EXPECT_EQ(got, (UINT)TX_SUCCESS);
    if (c.heap == which::system_heap) {
      EXPECT_EQ(h->used_bytes, 0u);
    } else {
      memheap_deinit(h);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Heaps, HeapLock,
                         testing::Values(lock_case{"SystemHeap", which::system_heap},
                                         lock_case{"PrivateBinned", which::private_binned},
                                         lock_case{"PrivateNextFit", which::private_next_fit}),
                         [](const testing::TestParamInfo<lock_case> &i) { return std::string(i.param.name); });

}  // namespace
