// Cache and TLB maintenance, counted by the board per operation.
#include <array>

#include <gtest/gtest.h>

#include "board.h"
#include "mem_fixture.h"

namespace {

using counts = std::array<uint32_t, BOARD_MAINT_COUNT>;

// Reads every maintenance counter into one array indexed by operation. Comparing whole arrays
// means that an operation nobody listed shows up just as a missing one does. The counters keep
// running, so callers take one snapshot before a call and work with the difference.
counts snapshot() {
  counts c{};
  for (int op = 0; op < BOARD_MAINT_COUNT; op++) c[op] = board_cache_maint_count((board_maint_op)op);
  return c;
}

TEST(MemCache, EachOperationIssuesItsLineOrWholeCacheMaintenance) {
  struct item {
    uint32_t address, size, operation, cache;
    std::vector<std::pair<board_maint_op, uint32_t>> issued;
  };
  // The counts follow from 64-byte lines. Cleaning 0x40 bytes from 0x1010 ends at 0x1050 and
  // touches the lines at 0x1000 and 0x1040, hence 2. Dropping 0xA0 bytes from 0x1010 ends at
  // 0x10B0: the lines at 0x1000 and 0x1080 are partly covered and flushed, while the one at 0x1040
  // is invalidated.
  const item cases[] = {
      {0x1000, 0x100, 0, 1, {{BOARD_MAINT_DCACHE_CLEAN_LINE, 4}}},
      {0x1010, 0x40, 0, 1, {{BOARD_MAINT_DCACHE_CLEAN_LINE, 2}}},
      // Partial first and last lines are cleaned as they are dropped.
      {0x1010, 0xA0, 1, 1, {{BOARD_MAINT_DCACHE_FLUSH_LINE, 2}, {BOARD_MAINT_DCACHE_INVALIDATE_LINE, 1}}},
      {0x1000, 0x80, 1, 1, {{BOARD_MAINT_DCACHE_INVALIDATE_LINE, 2}}},
      {0x1000, 0xC0, 2, 1, {{BOARD_MAINT_DCACHE_FLUSH_LINE, 3}}},
      {0, 0, 3, 1, {{BOARD_MAINT_DCACHE_CLEAN_ALL, 2}}},
      {0, 0, 4, 1, {{BOARD_MAINT_DCACHE_CLEAN_ALL, 2}, {BOARD_MAINT_DCACHE_INVALIDATE_ALL, 2}}},
      {0, 0, 5, 1, {{BOARD_MAINT_TLB_INVALIDATE_ALL, 1}}},
      {0x1000, 0x40, 0, 0, {{BOARD_MAINT_ICACHE_INVALIDATE_ALL, 1}, {BOARD_MAINT_BRANCH_PREDICTOR_INVALIDATE, 1}}},
      {0, 0, 4, 0, {{BOARD_MAINT_ICACHE_INVALIDATE_ALL, 1}, {BOARD_MAINT_BRANCH_PREDICTOR_INVALIDATE, 1}}},
      {0, 0, 5, 0, {{BOARD_MAINT_TLB_INVALIDATE_ALL, 1}}},
  };
  memtest::run([&] {
    for (const item &c : cases) {
      counts before = snapshot();
      EXPECT_EQ(vekt_mem_cache_clean(c.address, c.size, c.operation, c.cache), 0);
      counts want = before;
      for (auto [op, n] : c.issued) want[op] += n;
      EXPECT_EQ(snapshot(), want) << "operation " << c.operation << " cache " << c.cache;
    }
    // A refused cache selector or operation must issue no maintenance at all, so the counters have
    // to stay equal to this snapshot.
    counts before = snapshot();
    EXPECT_EQ(vekt_mem_cache_clean(0x1000, 0x40, 0, 2), VEKT_MEM_ERR_INVALID);
    EXPECT_EQ(vekt_mem_cache_clean(0x1000, 0x40, 6, 1), VEKT_MEM_ERR_INVALID);
    EXPECT_EQ(snapshot(), before);
  });
}

}  // namespace
