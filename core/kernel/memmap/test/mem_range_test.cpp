// The range allocator: size classes, alignment by class, carving, merging
// on free and defragmentation.
#include <gtest/gtest.h>

#include "mem_fixture.h"

namespace {

using namespace memtest;

// The class comes from the size as requested, not as rounded: 0xFFFFF bytes become a block of
// 0x100000 but are still aligned to 64 KB, while a request of 0x100000 is aligned to 1 MB.
TEST(MemRange, AllocationAlignsBlockToItsSizeClass) {
  struct item {
    uint32_t size;
    uint32_t align;
  };
  const item cases[] = {{0x800, k4K}, {0x1000, k4K}, {0x13000, k64K}, {0xFFFFF, k64K},
                        {0x100000, k1M}, {0x1000000, k16M}, {0x10000000, 0x10000000}};
  run([&] {
    for (const item &c : cases) {
      vekt_range_pool pool;
      vekt_range_pool_init(&pool, "test");
      // The range starts at 0x1000, so its start meets no more than 4 KB alignment. Larger classes
      // must leave a gap below the block. Every case gets a fresh pool and so cannot affect the
      // next.
      vekt_range_pool_add(&pool, 0x1000, 0x7FFFF000);
      vekt_range *r = vekt_range_alloc(&pool, c.size);
      ASSERT_NE(r, nullptr) << std::hex << c.size;
      EXPECT_EQ(r->start % c.align, 0u) << std::hex << c.size;
      EXPECT_EQ(r->size, (c.size + 0xFFF) & ~0xFFFu);
      EXPECT_TRUE(r->allocated);
    }
  });
}

TEST(MemRange, BlockTakesTopOfRangeWhenAlignmentLeavesTooLittleRoom) {
  run([] {
    vekt_range_pool pool;
    vekt_range_pool_init(&pool, "test");
    vekt_range_pool_add(&pool, 0x1000, 0x11000); // [0x1000, 0x12000)
    vekt_range *big = vekt_range_alloc(&pool, 0x10000);
    ASSERT_NE(big, nullptr);
    // Aligning to 64 KB would put the block at 0x10000 and leave just 0x2000 bytes up to the end.
    // The block is instead placed against the end: 0x12000 - 0x10000 = 0x2000.
    EXPECT_EQ(big->start, 0x2000u);
    vekt_range *low = vekt_range_alloc(&pool, 0x1000);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->start, 0x1000u);
    // The low page and the big block together fill all 0x11000 bytes, so nothing is left to hand
    // out.
    EXPECT_EQ(vekt_range_alloc(&pool, 0x1000), nullptr);
  });
}

TEST(MemRange, BestFitSearchesUpwardThroughClassesAndFailsWhenNothingFits) {
  run([] {
    vekt_range_pool pool;
    vekt_range_pool_init(&pool, "test");
    vekt_range_pool_add(&pool, 0x100000, 0x200000); // one class-2 range
    vekt_range_pool_add(&pool, 0x400000, 0x3000);   // one class-0 range
    vekt_range *small = vekt_range_alloc(&pool, 0x2000);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->start, 0x400000u); // the smallest range that fits
    // The small range has 0x1000 bytes left, too few for this request, so the search moves up to
    // the larger class.
    vekt_range *from_big = vekt_range_alloc(&pool, 0x2000);
    ASSERT_NE(from_big, nullptr);
    EXPECT_EQ(from_big->start, 0x100000u);
    // After the previous request the big range is down to 0x1FE000 bytes. A size of zero is
    // refused and does not yield an empty block.
    EXPECT_EQ(vekt_range_alloc(&pool, 0x200000), nullptr);
    EXPECT_EQ(vekt_range_alloc(&pool, 0), nullptr);
  });
}

TEST(MemRange, AllocationAtAddressCarvesExactlyOnceInsideFreeRanges) {
  run([] {
    vekt_range_pool pool;
    vekt_range_pool_init(&pool, "test");
    vekt_range_pool_add(&pool, 0x100000, 0x100000);
    // The size is rounded up to 0x2000, so the block covers 0x150000 to 0x152000 and the page at
    // 0x151000 is taken with it.
    vekt_range *r = vekt_range_alloc_at(&pool, 0x1800, 0x150000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0x150000u);
    EXPECT_EQ(r->size, 0x2000u);
    EXPECT_EQ(vekt_range_alloc_at(&pool, 0x1000, 0x151000), nullptr); // taken
    EXPECT_EQ(vekt_range_alloc_at(&pool, 0x2000, 0x1FF000), nullptr); // runs past the end
    EXPECT_EQ(vekt_range_alloc_at(&pool, 0x1000, 0x150800), nullptr); // not page aligned
    // What lies before and after the block is still free.
    EXPECT_NE(vekt_range_alloc_at(&pool, 0x50000, 0x100000), nullptr);
    // This piece reaches from the block's end to the range's end: 0x152000 + 0xAE000 = 0x200000.
    // Both remainders are requested at their full size, which shows that carving lost nothing.
    EXPECT_NE(vekt_range_alloc_at(&pool, 0xAE000, 0x152000), nullptr);
  });
}

TEST(MemRange, FreedNeighboursMergeInEitherOrder) {
  // Freeing from the low end makes each range join its lower neighbour, and freeing from the high
  // end its upper one.
  for (bool first_low : {true, false}) {
    run([&] {
      vekt_range_pool pool;
      vekt_range_pool_init(&pool, "test");
      vekt_range_pool_add(&pool, 0x100000, 0x3000);
      vekt_range *a = vekt_range_alloc_at(&pool, 0x1000, 0x100000);
      vekt_range *b = vekt_range_alloc_at(&pool, 0x1000, 0x101000);
      vekt_range *c = vekt_range_alloc_at(&pool, 0x1000, 0x102000);
      ASSERT_TRUE(a && b && c);
      vekt_range_free(&pool, first_low ? a : c);
      vekt_range_free(&pool, b);
      vekt_range_free(&pool, first_low ? c : a);
      vekt_range *whole = vekt_range_alloc(&pool, 0x3000);
      ASSERT_NE(whole, nullptr);
      EXPECT_EQ(whole->start, 0x100000u);
      // The list must hold a single range. Leftover descriptors of the merged pieces would still
      // be linked in by address.
      EXPECT_EQ(pool.addr_list, whole);
      EXPECT_EQ(whole->addr_next, nullptr);
    });
  }
}

TEST(MemRange, DefragmentationJoinsAdjacentRangesAndMarksThePoolTidy) {
  run([] {
    vekt_range_pool pool;
    vekt_range_pool_init(&pool, "test");
    // The higher half is added first, so joining has to go by address and not by the order of
    // arrival.
    vekt_range_pool_add(&pool, 0x180000, 0x80000);
    vekt_range_pool_add(&pool, 0x100000, 0x80000);
    EXPECT_FALSE(pool.tidy);
    // Neither range alone holds 1 MB: the allocation defragments and retries.
    vekt_range *r = vekt_range_alloc(&pool, 0x100000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0x100000u);
    EXPECT_FALSE(pool.tidy); // the allocation changed the pool again
    vekt_range_free(&pool, r);
    vekt_range_defragment(&pool);
    EXPECT_TRUE(pool.tidy);
    vekt_range *only = pool.addr_list;
    // On a tidy pool a second pass must leave the list as it is.
    vekt_range_defragment(&pool);
    EXPECT_EQ(pool.addr_list, only);
  });
}

TEST(MemRange, OverlappingStartupRangesNeverHandOutAnAddressTwice) {
  run([] {
    vekt_range_pool pool;
    vekt_range_pool_init(&pool, "test");
    vekt_range_pool_add(&pool, 0x0, 0x100000);
    vekt_range_pool_add(&pool, 0xC0000, 0x14000); // lies inside the first
    EXPECT_NE(vekt_range_alloc_at(&pool, 0x1000, 0xC0000), nullptr);
    // The page belongs to both ranges that were added. Taking it once must use it up in both, or
    // two owners would share it.
    EXPECT_EQ(vekt_range_alloc_at(&pool, 0x1000, 0xC0000), nullptr);
  });
}

}  // namespace
