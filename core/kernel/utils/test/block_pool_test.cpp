// The fixed-block pool: every block handed out once, frees reused first, and
// the fatal checks on its geometry and on foreign blocks.
#include "block_pool.h"

#include <gtest/gtest.h>

#include "board.h"

// The error-fatal path ends the process as a chip reset.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

constexpr uint32_t kBlock = 64;
alignas(256) uint8_t arena[4 * kBlock];

TEST(BlockPool, HandsOutEveryBlockOnceFromTheHighestAddressDown) {
  block_pool_type pool;
  block_pool_init(&pool, arena, sizeof arena, kBlock);
  for (int i = 3; i >= 0; i--) EXPECT_EQ(block_pool_alloc(&pool), arena + i * kBlock);
  EXPECT_EQ(block_pool_alloc(&pool), nullptr);

  block_pool_free(&pool, arena + kBlock);
  block_pool_free(&pool, arena + 3 * kBlock);
  EXPECT_EQ(block_pool_alloc(&pool), arena + 3 * kBlock);  // the last freed comes back first
  EXPECT_EQ(block_pool_alloc(&pool), arena + kBlock);
  EXPECT_EQ(block_pool_alloc(&pool), nullptr);
}

TEST(BlockPoolDeathTest, BadGeometryOrForeignBlocksAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  block_pool_type pool;
  EXPECT_FATAL(block_pool_init(&pool, arena, 4 * 24, 24));          // not a power of two
  EXPECT_FATAL(block_pool_init(&pool, arena, 100, kBlock));         // not a multiple
  EXPECT_FATAL(block_pool_init(&pool, arena + 32, 128, kBlock));    // base not aligned
  EXPECT_FATAL(block_pool_init(&pool, arena, 8, 2));                // cannot hold the link
  EXPECT_FATAL(block_pool_init(nullptr, arena, 128, kBlock));
  block_pool_init(&pool, arena, 2 * kBlock, kBlock);
  EXPECT_FATAL(block_pool_free(&pool, arena + 8));                  // not block-aligned
  EXPECT_FATAL(block_pool_free(&pool, arena + 2 * kBlock));         // past the pool
}

}  // namespace
