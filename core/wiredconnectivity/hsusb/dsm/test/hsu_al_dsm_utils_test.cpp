// The DSM utilities on the shared pools: copies into and out of chains, the
// pool fall-back, compaction into small items and the scratch buffer.
#include <gtest/gtest.h>

#include <vector>

#include "dsm_pool.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_test_env.h"

namespace {

// Runs each test body on a booted test environment with freshly initialised pools and utilities.
// Afterwards it checks that the small, large and duplicate pools have all their items back, so a
// test must return whatever it takes, then removes the pools and resets the utilities. The tests
// cover copying and compaction on one chain, the choice of pool with the large one drained, and
// the single scratch buffer.
void with_dsm(const std::function<void()> &body) {
  hsut::boot([&] {
    hsu_al_dsm_utils_reset();
    dsm_init();
    body();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
      dsm_remove_pool(pool);
    }
    hsu_al_dsm_utils_reset();
  });
}

TEST(HsuDsmUtils, BufferFillsEachItemInTurnAndALongerOneIsRefused) {
  with_dsm([] {
    // 384 bytes make three small items of 128.
    dsm_item_type *chain = hsu_al_dsm_utils_alloc_chain(&dsm_small_item_pool, 384);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(hsu_al_dsm_utils_chain_capacity(chain), 384u);
    std::vector<uint8_t> in(400);
    for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)i;
    // 400 is above the capacity of 384. The refusal must leave the items empty, as the next copy
    // treats an item with data as fatal.
    EXPECT_EQ(hsu_al_dsm_utils_buf_to_chain(in.data(), 400, chain), 0);
    EXPECT_EQ(hsu_al_dsm_utils_buf_to_chain(in.data(), 300, chain), 1);
    EXPECT_EQ(chain->used, 128u);
    EXPECT_EQ(chain->next->used, 128u);
    // 300 - 128 - 128 = 44.
    EXPECT_EQ(chain->next->next->used, 44u);
    std::vector<uint8_t> out(300);
    EXPECT_EQ(hsu_al_dsm_utils_chain_to_buf(chain, 300, out.data(), 299), 0u) << "longer than the buffer";
    EXPECT_EQ(hsu_al_dsm_utils_chain_to_buf(chain, 300, out.data(), 300), 300u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    // The large item holding 44 bytes is copied into a small one; the empty is dropped.
    dsm_item_type *big = dsm_new_buffer(&dsm_large_item_pool, __FILE_NAME__, __LINE__);
    big->used = 44;
    dsm_item_type *empty = dsm_new_buffer(&dsm_small_item_pool, __FILE_NAME__, __LINE__);
    chain->next->next->next = empty;
    empty->next = big;
    // The chain is now 128, 128, 44, 0 and a large item with 44. The third item is below the
    // threshold too, but is already small and stays.
    hsu_al_dsm_utils_compact_chain(&chain, 100);
    ASSERT_NE(chain->next->next->next, nullptr);
    EXPECT_EQ(chain->next->next->next->pool, &dsm_small_item_pool);
    EXPECT_EQ(chain->next->next->next->used, 44u);
    EXPECT_EQ(chain->next->next->next->next, nullptr);
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  });
}

TEST(HsuDsmUtils, LongRequestFallsBackToSmallItemsOnlyWhenAllowed) {
  with_dsm([] {
    // Holds all the large items, so the requests below find that pool empty.
    std::vector<dsm_item_type *> taken;
    while (dsm_item_type *it = dsm_new_buffer(&dsm_large_item_pool, __FILE_NAME__, __LINE__)) taken.push_back(it);
    // 600 is above the 512-byte limit for small items first, so without the fall-back the empty
    // large pool gives null.
    EXPECT_EQ(hsu_al_dsm_utils_new_item(&dsm_large_item_pool, 600, 0, __FILE_NAME__, __LINE__), nullptr);
    dsm_item_type *small = hsu_al_dsm_utils_new_item(&dsm_large_item_pool, 600, 1, __FILE_NAME__, __LINE__);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->pool, &dsm_small_item_pool);
    dsm_free_buffer(small, __FILE_NAME__, __LINE__);
    for (auto *it : taken) dsm_free_buffer(it, __FILE_NAME__, __LINE__);
    // The large pool has items again, yet 100 bytes still go to the small one.
    dsm_item_type *s = hsu_al_dsm_utils_new_item(&dsm_large_item_pool, 100, 0, __FILE_NAME__, __LINE__);
    EXPECT_EQ(s->pool, &dsm_small_item_pool) << "short requests take small items first";
    dsm_free_buffer(s, __FILE_NAME__, __LINE__);
  });
}

TEST(HsuDsmUtils, ScratchBufferIsHandedOutOnceAtATime) {
  with_dsm([] {
    void *a = hsu_al_dsm_utils_scratch_alloc();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hsu_al_dsm_utils_scratch_alloc(), nullptr);
    hsu_al_dsm_utils_scratch_free(a);
    EXPECT_EQ(hsu_al_dsm_utils_scratch_alloc(), a);
    hsu_al_dsm_utils_scratch_free(a);
  });
}

} // namespace
