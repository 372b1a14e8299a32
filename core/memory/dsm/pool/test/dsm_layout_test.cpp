// Pool layout over a caller's block: item counts, addresses, pad and free
// stack as the layout rules give them, and the shared pools of start-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "dsm_pool.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::kFile;

// Checks the arithmetic of dsm_init_pool against a table of expected sizes, pads and counts. Each
// case sets up a pool in a block of its own, works out the item and stack addresses again from the
// expected values, and compares them with the pool record and each item. Two further tests check
// that a second set-up changes nothing and that dsm_init gives the shared pools their sizes and
// levels.
struct layout_case {
  const char *name;
  uint32_t misalign; // bytes past a 64-byte boundary where the block starts
  uint32_t mem_size;
  uint16_t item_size; // asked for
  uint16_t meta;
  uint16_t want_item_size;
  uint16_t want_pad;
  uint16_t want_count;
};

// With no meta and an aligned block, 4 + 8 bytes go in front of the first header, and an item
// costs its size + 8 + 56 + 4 for its stack slot. A 128-byte item costs 196, so 128 of them need
// 12 + 25088 = 25100 of the 25119 bytes.
constexpr layout_case kCases[] = {
    {"small_128x128", 0, 25119, 128, 0, 128, 8, 128},
    {"large_100x1024", 0, 109231, 1024, 0, 1024, 8, 100},
    {"dup_100", 0, 6831, 0, 0, 0, 8, 100},
    // One byte short of the 128th item.
    {"small_one_short", 0, 12 + 128 * 196 - 1, 128, 0, 128, 8, 127},
    // A block off the 64-byte grid loses its first bytes to alignment.
    {"small_misaligned", 1, 25119, 128, 0, 128, 8, 127},
    {"rounded_up_to_32", 0, 12 + 10 * 196, 100, 0, 128, 8, 10},
    {"largest_item", 0, 12 + 2 * (0xFFE0 + 68), 0xFFFF, 0, 0xFFE0, 8, 2},
    // Owner bytes in the pad of a duplicate pool: pad 10 + 30 keeps
    // header, trailer and pad a multiple of 32.
    {"dup_with_meta", 0, 4 + 40 + 5 * 100, 0, 10, 0, 40, 5},
    {"too_small_for_one", 0, 60, 128, 0, 128, 8, 0},
};

class DsmLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(DsmLayout, PoolItemsFollowTheLayoutRules) {
  const layout_case c = GetParam();
  kt::run([&] {
    // aligned_alloc wants a multiple of 64. Adding 127 before the mask also leaves at least 64
    // spare bytes behind the case's block.
    size_t block = (c.misalign + c.mem_size + 127u) & ~63u;
    auto *raw = static_cast<uint8_t *>(aligned_alloc(64, block));
    uint8_t *mem = raw + c.misalign;
    // Zeroed because dsm_init_pool looks for the cookie before it writes to the record.
    dsm_pool_type pool{};
    uint16_t count = dsm_init_pool(&pool, mem, c.mem_size, c.item_size, c.meta, 0, kFile, 7);
    EXPECT_EQ(count, c.want_count);
    EXPECT_EQ(pool.item_count, c.want_count);
    EXPECT_EQ(pool.free_count, c.want_count);
    EXPECT_EQ(pool.item_size, c.want_item_size);
    EXPECT_EQ(pool.pad, c.want_pad);
    EXPECT_EQ(pool.cookie, DSM_POOL_COOKIE);
    EXPECT_EQ(pool.level, -1);
    EXPECT_EQ(pool.init_line, 7u);

    uintptr_t aligned = (reinterpret_cast<uintptr_t>(mem) + 63u) & ~static_cast<uintptr_t>(63u);
    uintptr_t first = aligned + 4 + c.want_pad;
    // The 56 is the 52-byte header and the 4-byte trailer.
    uint32_t stride = c.want_item_size + c.want_pad + 56u;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.items), first);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.free_stack), first + c.want_count * stride - c.want_pad);
    // The free stack ends inside the caller's block.
    EXPECT_LE(reinterpret_cast<uintptr_t>(pool.free_stack) + 4u * c.want_count,
              reinterpret_cast<uintptr_t>(mem) + c.mem_size);
    for (uint32_t i = 0; i < c.want_count; i++) {
      auto *item = reinterpret_cast<dsm_item_type *>(first + i * stride);
      ASSERT_EQ(pool.free_stack[i], item) << i;
      uint8_t *data = reinterpret_cast<uint8_t *>(item) + DSM_ITEM_HEADER_BYTES;
      ASSERT_EQ(item->data, data);
      // Without meta the first data area starts 4 + 8 + 52 = 64 bytes past the aligned address.
      // With a meta of 10 it is 4 + 40 + 52 = 96, a multiple of 32 but not of 64.
      if (c.meta == 0) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(data) % (i == 0 ? 64u : 32u), 0u) << i;
      }
      ASSERT_EQ(item->cookie, DSM_ITEM_COOKIE);
      ASSERT_EQ(item->pool, &pool);
      ASSERT_EQ(item->references, 0);
      ASSERT_EQ(item->size, c.want_item_size);
      uint32_t trailer;
      memcpy(&trailer, data + c.want_item_size, 4);
      ASSERT_EQ(trailer, DSM_ITEM_TRAILER) << i;
      // A pool of duplicates has no data bytes, and data[0] would already be the trailer.
      if (c.want_item_size != 0) {
        ASSERT_TRUE(data[0] == 0xAA && data[c.want_item_size - 1] == 0xAA);
      }
    }
    // The case too small for one item leaves an empty pool with nothing to take.
    if (c.want_count != 0) {
      // The highest item goes first.
      dsm_item_type *item = dsm_new_buffer(&pool, kFile, __LINE__);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(item), first + (c.want_count - 1u) * stride);
      dsm_free_buffer(item, kFile, __LINE__);
    }
    // The record is a local, so it must be off the pool list before this lambda returns.
    dsm_remove_pool(&pool);
    EXPECT_EQ(pool.cookie, 0u);
    free(raw);
  });
}

// GoogleTest makes these part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DsmLayout, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DsmPool, InitialisingAnInitialisedPoolLeavesItAlone) {
  kt::run([] {
    dsm_test::pool p(128, 4);
    dsm_item_type *item = dsm_new_buffer(p.id(), kFile, __LINE__);
    dsm_item_type **stack = p->free_stack;
    alignas(64) static uint8_t other[4096];
    // A fresh set-up of this block with 32-byte items would give (4096 - 12) / 100, so 40. The 4
    // shows that the old pool was kept.
    EXPECT_EQ(dsm_init_pool(p.id(), other, sizeof other, 32, 0, 0, kFile, __LINE__), 4);
    EXPECT_EQ(p->free_stack, stack);
    EXPECT_EQ(p->free_count, 3);
    EXPECT_EQ(p->item_size, 128);
    dsm_free_buffer(item, kFile, __LINE__);
  });
}

TEST(DsmInit, CreatesTheThreeSharedPoolsWithTheirLevels) {
  kt::run([] {
    dsm_init();
    EXPECT_EQ(dsm_small_item_pool.item_count, 128);
    EXPECT_EQ(dsm_small_item_pool.item_size, 128);
    EXPECT_EQ(dsm_large_item_pool.item_count, 100);
    EXPECT_EQ(dsm_large_item_pool.item_size, 1024);
    EXPECT_EQ(dsm_dup_item_pool.item_count, 100);
    EXPECT_EQ(dsm_dup_item_pool.item_size, 0);

    struct level {
      dsm_pool_type *pool;
      int32_t id;
      uint16_t threshold;
    };
    // Thresholds are looked up by level id, and a pool's ids may have gaps, as 6 and 10 do in the
    // duplicate pool.
    const level levels[] = {
        {&dsm_small_item_pool, 0, 3},   {&dsm_small_item_pool, 1, 6},   {&dsm_small_item_pool, 2, 10},
        {&dsm_small_item_pool, 8, 10},  {&dsm_small_item_pool, 9, 20},  {&dsm_small_item_pool, 11, 20},
        {&dsm_large_item_pool, 0, 1},   {&dsm_large_item_pool, 2, 3},   {&dsm_large_item_pool, 3, 7},
        {&dsm_large_item_pool, 6, 7},   {&dsm_large_item_pool, 7, 7},   {&dsm_large_item_pool, 10, 11},
        {&dsm_large_item_pool, 11, 11}, {&dsm_dup_item_pool, 6, 25},    {&dsm_dup_item_pool, 10, 50},
    };
    for (const level &l : levels) EXPECT_EQ(dsm_get_mem_event_level(l.pool, l.id), l.threshold) << l.id;
    // Every level is reached while the pools are full.
    EXPECT_EQ(dsm_small_item_pool.level, 11);
    // The field holds a slot's position, not a level id: the large pool lists seven levels up to
    // id 11 and stands at 6.
    EXPECT_EQ(dsm_large_item_pool.level, 6);
    EXPECT_EQ(dsm_dup_item_pool.level, 1);
    EXPECT_EQ(dsm_small_item_pool.levels[12].level, DSM_MEM_LEVEL_EMPTY);
    dsm_verify_all_pools();

    // The next boot of this process builds them again.
    dsm_remove_pool(&dsm_small_item_pool);
    dsm_remove_pool(&dsm_large_item_pool);
    dsm_remove_pool(&dsm_dup_item_pool);
  });
}

}  // namespace
