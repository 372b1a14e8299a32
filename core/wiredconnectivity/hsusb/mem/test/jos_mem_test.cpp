// The USB memory layer on the USB memory pool: guards that catch an overrun
// and a second free, DMA buffers carved from the uncached pool with their
// alignment and page rules, and the reuse rule of the free list.
#include <gtest/gtest.h>

#include "board.h"
#include "hsu_log.h"
#include "jos_mem.h"
#include "hsu_test_env.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kUsbPool = 73936; // the stack's USB memory pool
constexpr uint32_t kDefaultPhysPool = 0x81B82000u, kDefaultPhysPoolSize = 0x80000u;

struct usb_pool {
  void *virt = nullptr;
  uint32_t phys = 0;
};

void with_pool(const std::function<void(usb_pool &)> &body, uint32_t size = kUsbPool) {
  hsut::boot([&] {
    hsu_log_reset();
    usb_memory_reset();
    usb_pool p;
    ASSERT_EQ(usb_alloc_memory(size, &p.virt, &p.phys), 1u);
    jos_mem_config cfg{p.virt, p.phys, size, nullptr, 0, 0};
    ASSERT_EQ(jos_mem_init(&cfg), 0);
    body(p);
    EXPECT_EQ(usb_free_memory(p.virt), 1u);
  });
}

TEST(JosHeap, SmallestBlockHasItsTailGuardRightAfterTheFirstWord) {
  with_pool([](usb_pool &) {
    auto *p = static_cast<uint32_t *>(JOS_MALLOC(1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[1], JOS_HEAP_TAIL_MAGIC);
    EXPECT_EQ(p[2], JOS_HEAP_TAIL_MAGIC2);
    jos_mem_stats s{};
    jos_mem_get_stats(&s);
    EXPECT_EQ(s.class_in_use[0], 1u);
    JOS_FREE(p);
    // The freed block is the next one of its class.
    EXPECT_EQ(JOS_MALLOC(4), p);
    auto *q = static_cast<uint32_t *>(JOS_MALLOC(8));
    EXPECT_EQ(q[3], JOS_HEAP_TAIL_MAGIC) << "a multiple of 4 leaves one spare word";
  });
}

TEST(JosHeapFatal, OverrunIntoTheTailGuardIsReportedWithTheCallersFile) {
  EXPECT_DEATH(with_pool([](usb_pool &) {
                 auto *p = static_cast<uint8_t *>(JOS_MALLOC(10));
                 p[12] = 0; // the first tail word
                 JOS_FREE(p);
               }),
               "err_fatal_raise jos_mem_test.cpp:[0-9]+");
}

TEST(JosHeapFatal, SecondFreeIsRefused) {
  EXPECT_DEATH(with_pool([](usb_pool &) {
                 void *p = JOS_MALLOC(100);
                 JOS_FREE(p);
                 JOS_FREE(p);
               }),
               "err_fatal_raise jos_mem_test.cpp:[0-9]+");
}

TEST(JosHeap, PoolIsNeverFilledToItsLastByte) {
  with_pool(
      [](usb_pool &p) {
        void *v = nullptr;
        uint32_t phys = 0;
        uint32_t lead = (4u - (reinterpret_cast<uintptr_t>(p.virt) & 3u)) & 3u;
        EXPECT_EQ(pool_alloc(256 - lead, &v, &phys, 0), JOS_ENOMEM);
        EXPECT_EQ(pool_alloc(252 - lead, &v, &phys, 0), 0);
        EXPECT_EQ(JOS_MALLOC(1), nullptr) << "an exhausted pool gives null";
      },
      256);
}

TEST(Jdma, BuffersComeFromTheUncachedUsbPoolAtTheirPhysicalAddresses) {
  with_pool([](usb_pool &p) {
    EXPECT_GE(p.phys, kDefaultPhysPool);
    EXPECT_LE(p.phys + kUsbPool, kDefaultPhysPool + kDefaultPhysPoolSize);
    vekt_mem_region_t r = nullptr;
    ASSERT_EQ(vekt_mem_region_query(&r, p.phys, VEKT_MEM_ANY_ADDR), 0);
    vekt_mem_region_attr_t attr{};
    ASSERT_EQ(vekt_mem_region_attr_get(r, &attr), 0);
    EXPECT_EQ(attr.cache_attr, VEKT_MEM_CACHE_UNCACHED);

    void *virt = nullptr;
    uint32_t phys = 0;
    jdma_handle *h = nullptr;
    ASSERT_EQ(jdma_alloc(512, 64, &virt, &phys, JDMA_ZERO, &h), 0);
    EXPECT_GE(phys, p.phys);
    EXPECT_LE(phys + 512, p.phys + kUsbPool);
    EXPECT_EQ(phys % 64, 0u);
    EXPECT_EQ(virt, board_phys_to_host(phys, 512)) << "the stack and the controller see the same bytes";
    EXPECT_EQ(jdma_phys(h, 16), phys + 16);
    jdma_free(h);
  });
}

TEST(Jdma, InPageBufferMovesPastAPageBoundaryTheCarveWouldCross) {
  with_pool([](usb_pool &p) {
    // Move the pool's cursor to 40 bytes before a page boundary.
    void *v = nullptr;
    uint32_t phys = 0;
    ASSERT_EQ(pool_alloc(4, &v, &phys, 0), 0);
    uint32_t cursor = phys + 4;
    uint32_t gap = ((cursor + 0xFFFu) & ~0xFFFu) - 40 - cursor;
    if (gap & 0x80000000u) gap += 0x1000;
    if (gap) {
      ASSERT_EQ(pool_alloc(gap, &v, &phys, 0), 0);
    }

    jdma_handle *h = nullptr;
    void *virt = nullptr;
    ASSERT_EQ(jdma_alloc(100, 32, &virt, &phys, JDMA_IN_PAGE, &h), 0);
    EXPECT_EQ(phys % 32, 0u);
    EXPECT_EQ(phys >> 12, (phys + 99) >> 12) << std::hex << phys;
    EXPECT_GE(phys, p.phys);

    EXPECT_EQ(jdma_alloc(5000, 4, &virt, &phys, JDMA_IN_PAGE, &h), JOS_EINVAL);
  });
}

TEST(Jdma, FreedBlockIsReusedOnlyWhenNotTooLargeOrWhenAskedFor) {
  with_pool([](usb_pool &) {
    void *virt = nullptr;
    uint32_t phys = 0, big_phys = 0;
    jdma_handle *big = nullptr, *h = nullptr;
    ASSERT_EQ(jdma_alloc(2048, 4, &virt, &big_phys, 0, &big), 0);
    uint32_t size = big->size;
    jdma_free(big);
    uint32_t too_small = size / 2 - 8; // 2 x (request + 2 x align) equals the block: not below it
    ASSERT_EQ(jdma_alloc(too_small, 4, &virt, &phys, 0, &h), 0);
    EXPECT_NE(phys, big_phys);
    ASSERT_EQ(jdma_alloc(too_small, 4, &virt, &phys, JDMA_ACCEPT_LARGER, &h), 0);
    EXPECT_EQ(phys, big_phys);
    jdma_free(h);
    ASSERT_EQ(jdma_alloc(too_small + 1, 4, &virt, &phys, 0, &h), 0);
    EXPECT_EQ(phys, big_phys);
  });
}

// With the pool used up, the sizes the free list never held are still
// served: a frame to the host of a size no earlier frame had would
// otherwise find no buffer for as long as the stack runs, and every
// retransmission of it with it.
TEST(Jdma, WithThePoolUsedUpALargerFreeBlockServesASizeTheFreeListNeverHeld) {
  with_pool([](usb_pool &) {
    void *virt = nullptr;
    uint32_t phys = 0, big_phys = 0;
    jdma_handle *big = nullptr, *h = nullptr;
    ASSERT_EQ(jdma_alloc(2048, 4, &virt, &big_phys, 0, &big), 0);
    const uint32_t small = big->size / 4;  // far below half the block
    jdma_free(big);
    void *v = nullptr;
    uint32_t p = 0;
    for (uint32_t chunk = 0x10000; chunk >= 4; chunk /= 2)
      while (pool_alloc(chunk, &v, &p, 0) == 0) {
      }
    ASSERT_EQ(jdma_alloc(small, 4, &virt, &phys, 0, &h), 0) << "the pool is used up: the free 2048-byte block serves";
    EXPECT_EQ(phys, big_phys);
    jdma_free(h);
    EXPECT_EQ(jdma_alloc(4096, 4, &virt, &phys, 0, &h), JOS_ENOMEM) << "nothing on the free list holds it";
  });
}

TEST(Jdma, ZeroSizeGivesADummyHandle) {
  with_pool([](usb_pool &) {
    void *virt = reinterpret_cast<void *>(1);
    uint32_t phys = 1;
    jdma_handle *h = nullptr;
    ASSERT_EQ(jdma_alloc(0, 4, &virt, &phys, 0, &h), 0);
    EXPECT_EQ(virt, nullptr);
    EXPECT_EQ(h->flags & JDMA_H_DUMMY, JDMA_H_DUMMY);
    jos_mem_stats s{};
    jos_mem_get_stats(&s);
    uint32_t live = s.live_blocks;
    jdma_free(h);
    jos_mem_get_stats(&s);
    EXPECT_LT(s.live_blocks, live) << "the dummy handle went back to the heap";
  });
}

} // namespace
