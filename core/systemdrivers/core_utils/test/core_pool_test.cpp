// Core pools: element size floor, growth by exactly one block, reuse of
// freed elements, and the fatal checks on their arguments.
#include "core_pool.h"

#include <gtest/gtest.h>

#include <set>

#include "board.h"
#include "kernel_fixture.h"

// Each test builds a pool on its own stack inside kt::run and checks the addresses handed out
// against the carving arithmetic: an 8-byte header, then equal elements, with the last one carved
// taken first. Growth is tried both with the heap allocator that Core_PoolConfig installs and with
// two stand-alone allocators that record the request or fail.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

TEST(CorePool, ElementsBelowFourBytesAreFourBytesApart) {
  kt::run([] {
    CorePool pool;
    const CorePoolConfigType cfg = {2, 3, 0};
    Core_PoolConfig(&pool, &cfg);
    EXPECT_EQ(pool.element_size, 4u);
    std::set<uintptr_t> seen;
    for (int i = 0; i < 3; i++) seen.insert(reinterpret_cast<uintptr_t>(Core_PoolAlloc(&pool)));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(*seen.rbegin() - *seen.begin(), 8u);  // three neighbours in one block
    EXPECT_EQ(Core_PoolAlloc(&pool), nullptr);      // no grow count: stays empty
  });
}

TEST(CorePool, EmptyPoolGrowsByExactlyOneBlockOfTheGrowCount) {
  kt::run([] {
    CorePool pool;
    const CorePoolConfigType cfg = {32, 2, 3};
    Core_PoolConfig(&pool, &cfg);
    // The initial count of 2 has no part in this; the grow count alone sets the size, 104 bytes.
    EXPECT_EQ(pool.grow_bytes, 3u * 32u + 8u);
    std::set<void *> taken;
    for (int i = 0; i < 2; i++) taken.insert(Core_PoolAlloc(&pool));
    EXPECT_EQ(pool.block_count, 1u);
    // The first block is used up, so this third request adds three elements to the two.
    taken.insert(Core_PoolAlloc(&pool));
    EXPECT_EQ(pool.block_count, 2u);
    EXPECT_EQ(pool.element_count, 5u);
    for (int i = 0; i < 2; i++) taken.insert(Core_PoolAlloc(&pool));
    EXPECT_EQ(pool.block_count, 2u);
    EXPECT_EQ(taken.size(), 5u);
    // Needed besides the size check: four elements and one null would also make five distinct
    // entries.
    EXPECT_EQ(taken.count(nullptr), 0u);
  });
}

TEST(CorePool, FreedElementComesBackBeforeTheRest) {
  kt::run([] {
    CorePool pool;
    const CorePoolConfigType cfg = {16, 4, 0};
    Core_PoolConfig(&pool, &cfg);
    void *a = Core_PoolAlloc(&pool);
    void *b = Core_PoolAlloc(&pool);
    Core_PoolFree(&pool, a);
    EXPECT_EQ(Core_PoolAlloc(&pool), a);
    // The free list continues behind a, while b is still held by the caller and must not be handed
    // out twice.
    EXPECT_NE(Core_PoolAlloc(&pool), b);
  });
}

uint8_t grown[64];
uint32_t asked;
// Hands out the same buffer on every call, so a test may let the pool grow through it only once.
void *from_grown(uint32_t bytes) {
  asked = bytes;
  return grown;
}
void *from_nothing(uint32_t) { return nullptr; }

TEST(CorePool, CallersBlockIsCarvedInAddressOrderAndGrowthNeedsAnAllocator) {
  kt::run([] {
    alignas(4) static uint8_t block[8 + 3 * 12 + 5];  // room for three and a remnant
    CorePool pool;
    Core_PoolInit(&pool, 12, block, sizeof block);
    EXPECT_EQ(pool.element_count, 3u);
    // Growth defaults to the caller's full block size, remnant included: 8 + 36 + 5 = 49.
    EXPECT_EQ(pool.grow_bytes, sizeof block);
    EXPECT_EQ(Core_PoolAlloc(&pool), block + 8 + 24);  // the last carved comes out first
    EXPECT_EQ(Core_PoolAlloc(&pool), block + 8 + 12);
    EXPECT_EQ(Core_PoolAlloc(&pool), block + 8);
    EXPECT_EQ(Core_PoolAlloc(&pool), nullptr);  // no allocator yet

    Core_PoolSetAllocator(&pool, from_nothing);
    // A failed allocator call leaves the pool empty but usable, as the next growth shows.
    EXPECT_EQ(Core_PoolAlloc(&pool), nullptr);
    Core_PoolSetAllocator(&pool, from_grown);
    Core_PoolSetGrowCount(&pool, 2);
    // The 32-byte block holds elements at offsets 8 and 20, and the later one comes out first.
    EXPECT_EQ(Core_PoolAlloc(&pool), grown + 8 + 12);
    EXPECT_EQ(asked, 2u * 12u + 8u);
    EXPECT_EQ(pool.block_count, 2u);
    // Stops growth although the allocator remains set. The element already carved is still
    // delivered, and from_grown is not asked again for memory in use.
    Core_PoolSetGrowCount(&pool, 0);
    EXPECT_EQ(Core_PoolAlloc(&pool), grown + 8);
    EXPECT_EQ(Core_PoolAlloc(&pool), nullptr);
  });
}

TEST(CorePoolDeathTest, BlockTooSmallForItsHeaderOrMissingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FATAL(kt::run([] {
    uint32_t tiny = 0;
    CorePool pool;
    // Four bytes cannot hold the 8-byte header, so carving stops before writing to the block.
    Core_PoolInit(&pool, 4, &tiny, sizeof tiny);
  }));
  EXPECT_FATAL(kt::run([] {
    CorePool pool;
    // A null block is accepted only with a size of zero, which makes an empty pool.
    Core_PoolInit(&pool, 4, nullptr, 64);
  }));
}

TEST(CorePoolDeathTest, NullPoolConfigurationOrElementIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CorePoolConfigType cfg = {8, 1, 1};
  EXPECT_FATAL(kt::run([&] { Core_PoolConfig(nullptr, &cfg); }));
  EXPECT_FATAL(kt::run([] {
    CorePool pool;
    // The configuration is checked before the pool is set up, so the uninitialised record is not
    // read.
    Core_PoolConfig(&pool, nullptr);
  }));
  EXPECT_FATAL(kt::run([&] {
    CorePool pool;
    Core_PoolConfig(&pool, &cfg);
    Core_PoolFree(&pool, nullptr);
  }));
}

}  // namespace
