// The buffer cache over the stand-in page manager: eviction, the fatal full
// cache, transactions that land whole or not at all, allocation and abort,
// the deferred-free list and the group accounting.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <set>

#include "bam_env.h"
#include "fs_buffer.h"
#include "fs_pm_standin.h"

namespace {

constexpr uint32_t kP = 512;
constexpr uint32_t kCount = 200;

// The buffers and the bitmap are handed to fs_buffer_init and have to live as long as the cache. b
// points into the struct itself, so a cache must not be copied or moved.
struct cache {
  alignas(128) uint8_t pages[FS_BUFFER_SLOTS * kP];
  alignas(128) uint32_t bitmap[FS_BUFFER_BITMAP_BYTES / 4];
  fs_buffer buf;
  fs_buffer_t b = &buf;
  void mount(pm_standin &pm) { fs_buffer_init(b, &pm, kP, pages, bitmap); }
};

// Needs an open transaction. A refusal fails the test and yields 0, so tests that expect one call
// ops->alloc themselves.
uint32_t alloc(fs_buffer_t b, uint32_t group = 0) {
  uint32_t c = 0;
  EXPECT_EQ(b->ops->alloc(b, group, &c), 0);
  return c;
}

// Releasing the page ends its use but leaves it dirty until the transaction is written or aborted.
void fill(fs_buffer_t b, uint32_t c, uint8_t v) {
  memset(b->ops->get_write(b, c, 1, 0), v, kP);
  b->ops->release(b, c);
}

// A cache mounted on a blank stand-in.
class FsBufferMounted : public ::testing::Test {
 protected:
  void SetUp() override {
    c.reset(new cache);
    c->mount(pm);
    b = c->b;
  }
  // Declared before c, so it is destroyed after the cache that was mounted on it.
  pm_standin pm{kP, kCount};
  std::unique_ptr<cache> c;
  fs_buffer_t b = nullptr;
};

TEST(FsBuffer, FirstMountFormatsTheBitmapAndCountsItsClusters) {
  pm_standin pm(kP, kCount);
  auto *c = new cache;
  c->mount(pm);
  EXPECT_EQ(pm.durable.info[FS_INFO_BITMAP_START], 1u);
  EXPECT_EQ(pm.durable.info[FS_INFO_CLUSTER_COUNT], kCount);
  EXPECT_EQ(pm.durable.info[FS_INFO_COMMITTED], 2u);  // cluster 0 and one bitmap page
  EXPECT_FALSE(fs_buffer_is_free(c->b, 0));
  EXPECT_FALSE(fs_buffer_is_free(c->b, 1));
  EXPECT_TRUE(fs_buffer_is_free(c->b, 2));
  EXPECT_TRUE(fs_buffer_is_free(c->b, kCount - 1));
  // The page manager asks the cache through this callback which clusters are in use: the bitmap
  // page is, the free cluster 2 is not.
  EXPECT_TRUE(pm.live(pm.live_ctx, 1));
  EXPECT_FALSE(pm.live(pm.live_ctx, 2));
  // A second mount reads the same bitmap back.
  pm_standin again(pm, true);
  auto *d = new cache;
  d->mount(again);
  // One page is enough to compare: it covers 512 * 8 = 4096 clusters, and there are 200.
  EXPECT_EQ(memcmp(c->bitmap, d->bitmap, kP), 0);
  delete c;
  delete d;
}

TEST_F(FsBufferMounted, TheThirtyFirstClusterEvictsTheLeastRecentlyUsed) {
  uint32_t &reads = pm.reads;
  reads = 0;
  for (uint32_t i = 0; i < 30; i++) {
    b->ops->get_read(b, 100 + i);
    b->ops->release(b, 100 + i);
  }
  EXPECT_EQ(reads, 30u);
  // Touches 101 to 129 again but leaves out 100, which becomes the least recently used of the 30.
  for (uint32_t i = 1; i < 30; i++) {
    b->ops->get_read(b, 100 + i);
    b->ops->release(b, 100 + i);
  }
  EXPECT_EQ(reads, 30u);  // all still cached
  // Cluster 160 starts its search at slot 0; the window holds the oldest.
  b->ops->get_read(b, 160);
  b->ops->release(b, 160);
  EXPECT_EQ(reads, 31u);
  // Checked before cluster 100, because reading 100 back has to evict a buffer itself and would
  // disturb the result.
  b->ops->get_read(b, 129);  // the most recent stays
  b->ops->release(b, 129);
  EXPECT_EQ(reads, 31u);
  b->ops->get_read(b, 100);  // the oldest went
  b->ops->release(b, 100);
  EXPECT_EQ(reads, 32u);
}

TEST(FsBufferDeath, ALookupWithEveryBufferDirtyIsFatal) {
  EXPECT_DEATH(bmt::run([] {
                 pm_standin pm(kP, kCount);
                 auto *c = new cache;
                 c->mount(pm);
                 fs_buffer_t b = c->b;
                 b->ops->begin(b);
                 // A dirty buffer cannot be evicted while the transaction is open, even after its
                 // release. With all 30 dirty, cluster 150 finds no slot.
                 for (uint32_t i = 0; i < 30; i++) fill(b, 100 + i, 1);
                 b->ops->get_read(b, 150);
               }),
               "err_fatal_raise fs_buffer:[0-9]+");
}

TEST(FsBuffer, ATransactionLandsWholeOrNotAtAll) {
  for (bool cut : {false, true}) {
    pm_standin pm(kP, kCount);
    auto *c = new cache;
    c->mount(pm);
    fs_buffer_t b = c->b;
    // With the cut, end still returns and the cache counts itself clean, but the durable pages
    // keep nothing of the transaction. Only the second mount shows the difference.
    if (cut) pm.cut_at_end(1);
    b->ops->begin(b);
    uint32_t x = alloc(b), y = alloc(b);
    fill(b, x, 0xA1);
    fill(b, y, 0xB2);
    b->ops->set_info(b, 20, 77);
    b->ops->end(b);
    EXPECT_EQ(b->ops->dirty_count(b), 0u);
    pm_standin after(pm, true);
    auto *d = new cache;
    d->mount(after);
    EXPECT_EQ(after.durable.pages.count(x), cut ? 0u : 1u);
    EXPECT_EQ(fs_buffer_is_free(d->b, x), cut);
    EXPECT_EQ(fs_buffer_is_free(d->b, y), cut);
    // An info word that was not set reads as 0xFFFFFFFF.
    EXPECT_EQ(d->b->ops->get_info(d->b, 20), cut ? 0xFFFFFFFFu : 77u);
    if (!cut) {
      EXPECT_EQ(d->b->ops->get_read(d->b, y)[7], 0xB2);
    }
    delete c;
    delete d;
  }
}

TEST_F(FsBufferMounted, AbortFreesWhatTheTransactionAllocated) {
  uint32_t committed = b->ops->committed(b);
  b->ops->begin(b);
  uint32_t x = alloc(b);
  fill(b, x, 3);
  EXPECT_FALSE(fs_buffer_is_free(b, x));
  b->ops->abort(b);
  EXPECT_TRUE(fs_buffer_is_free(b, x));
  EXPECT_EQ(b->ops->committed(b), committed);
  EXPECT_EQ(pm.durable.pages.count(x), 0u);
  // The cache is usable again.
  b->ops->begin(b);
  fill(b, alloc(b), 4);
  b->ops->end(b);
}

TEST_F(FsBufferMounted, AllocationInsideAReservationLeavesTheCommitmentAlone) {
  b->ops->begin(b);
  ASSERT_EQ(b->ops->set_reservation(b, 1, 10 * kP), 0);
  // Taken after the reservation, so its ten clusters are already counted. The allocations of 4, 1
  // and 5 use them up, and the eleventh is the first to raise the commitment.
  uint32_t base = b->ops->committed(b);
  for (int i = 0; i < 4; i++) alloc(b, 1);
  EXPECT_EQ(b->ops->committed(b), base);
  alloc(b, 1);
  EXPECT_EQ(b->ops->committed(b), base);
  for (int i = 0; i < 5; i++) alloc(b, 1);  // the reservation is used up at 10
  EXPECT_EQ(b->ops->committed(b), base);
  alloc(b, 1);
  EXPECT_EQ(b->ops->committed(b), base + 1);
  uint32_t q, r, u;
  ASSERT_EQ(b->ops->get_group(b, 1, &q, &r, &u), 0);
  EXPECT_EQ(r, 10 * kP);
  // Use and reservation are given in bytes, and use may pass the reservation: 11 pages against 10.
  EXPECT_EQ(u, 11 * kP);
  EXPECT_EQ(b->ops->set_reservation(b, 9, 0), -1001);
  b->ops->end(b);
}

TEST_F(FsBufferMounted, QuotaAndSpaceRefuseWithTheirCodes) {
  b->ops->begin(b);
  ASSERT_EQ(b->ops->set_quota(b, 2, 2 * kP), 0);
  uint32_t x;
  EXPECT_EQ(b->ops->alloc(b, 2, &x), 0);
  EXPECT_EQ(b->ops->alloc(b, 2, &x), 0);
  EXPECT_EQ(b->ops->alloc(b, 2, &x), -1122);
  std::set<uint32_t> got;
  int r;
  while ((r = b->ops->alloc(b, 0, &x)) == 0) ASSERT_TRUE(got.insert(x).second) << "cluster handed out twice";
  EXPECT_EQ(r, -1028);
  // Clusters 0 and 1 and the two of group 2 are taken; the last one keeps
  // the commitment below the count.
  EXPECT_EQ(got.size(), kCount - 4 - 1);
  b->ops->abort(b);
}

TEST_F(FsBufferMounted, AFreedTreeComesBackLeavesFirstAndDrainsToTheBitmap) {
  b->ops->begin(b);
  uint32_t root = alloc(b), leaves[5];
  for (uint32_t &l : leaves) l = alloc(b);
  uint32_t *p = reinterpret_cast<uint32_t *>(b->ops->get_write(b, root, 1, 0));
  for (int i = 0; i < 5; i++) p[i] = leaves[i];
  b->ops->release(b, root);
  b->ops->end(b);
  uint32_t committed = b->ops->committed(b);
  b->ops->begin(b);
  b->ops->free_tree(b, root, 1, 6, 0);
  EXPECT_EQ(b->ops->committed(b), committed - 6);
  // The first leaf became the list page; the rest come back in order, then
  // the root, then the list page itself.
  uint32_t order[6];
  for (uint32_t &o : order) o = alloc(b);
  EXPECT_EQ(order[0], leaves[1]);
  EXPECT_EQ(order[3], leaves[4]);
  EXPECT_EQ(order[4], root);
  EXPECT_EQ(order[5], leaves[0]);
  EXPECT_EQ(b->ops->get_info(b, FS_INFO_FREE_LIST), 0xFFFFFFFFu);
  // Takes back the six allocations and the free as well, so the same tree can be freed once more
  // below.
  b->ops->abort(b);
  // Undrained, the freed tree goes back to the bitmap over the next ends.
  b->ops->begin(b);
  b->ops->free_tree(b, root, 1, 6, 0);
  b->ops->end(b);
  // Empty transactions are enough here, because the end of each one moves entries from the list to
  // the bitmap.
  for (int i = 0; i < 2; i++) {
    b->ops->begin(b);
    b->ops->end(b);
  }
  for (uint32_t l : leaves) EXPECT_TRUE(fs_buffer_is_free(b, l)) << l;
  EXPECT_TRUE(fs_buffer_is_free(b, root));
  EXPECT_EQ(b->ops->get_info(b, FS_INFO_FREE_LIST), 0xFFFFFFFFu);
}

TEST(FsBuffer, TheReadOnlyCacheReadsAndNeverWrites) {
  pm_standin pm(kP, kCount);
  auto *c = new cache;
  c->mount(pm);
  fs_buffer_t b = c->b;
  b->ops->begin(b);
  uint32_t x = alloc(b);
  fill(b, x, 0x5A);
  b->ops->end(b);
  pm_standin ro(pm, true);
  auto *d = new cache;
  EXPECT_EQ(fs_buffer_init_readonly(d->b, &ro, 300, d->pages, d->bitmap), -1);
  ASSERT_EQ(fs_buffer_init_readonly(d->b, &ro, kP, d->pages, d->bitmap), 0);
  fs_buffer_t r = d->b;
  uint32_t stores = ro.stores;
  r->ops->begin(r);
  uint32_t y;
  // The read-only cache refuses with the code of a full file system, although most clusters are
  // free.
  EXPECT_EQ(r->ops->alloc(r, 0, &y), -1028);
  EXPECT_EQ(r->ops->get_read(r, x)[0], 0x5A);
  r->ops->release(r, x);
  r->ops->end(r);
  EXPECT_EQ(ro.stores, stores);
  // The last cluster is free, yet it is reported as in use, so the page manager drops no page on
  // this cache's word.
  EXPECT_TRUE(ro.live(ro.live_ctx, kCount - 1));  // nothing may be collected
  EXPECT_EQ(ro.usage(ro.usage_ctx), 0u);
  EXPECT_EQ(r->ops->gc_idle(r), -1001);
  delete c;
  delete d;
}

TEST_F(FsBufferMounted, FlushSomeCommitsPartOfALongTransaction) {
  b->ops->begin(b);
  for (int i = 0; i < 17; i++) fill(b, alloc(b), (uint8_t)i);
  EXPECT_TRUE(b->ops->flush_wanted(b));
  uint32_t ends = pm.ends;
  // Commits in the middle of the transaction: what was changed so far becomes durable although end
  // has not been called.
  b->ops->flush_some(b);
  EXPECT_EQ(pm.ends, ends + 1);
  EXPECT_FALSE(b->ops->flush_wanted(b));
  EXPECT_EQ(b->ops->dirty_count(b), 0u);
  b->ops->end(b);
}

// The limits of the cache, each at the limit and one past it.
TEST_F(FsBufferMounted, SixteenDirtyItemsWantNoFlushSeventeenDoAndAPartialFlushWritesTwentyTwo) {
  b->ops->begin(b);
  // These clusters are written without being allocated, so no bitmap page gets dirty and the count
  // is exactly the number of buffers.
  for (uint32_t i = 0; i < 16; i++) fill(b, 100 + i, (uint8_t)i);
  EXPECT_EQ(b->ops->dirty_count(b), 16u);
  EXPECT_FALSE(b->ops->flush_wanted(b));
  fill(b, 116, 16);
  EXPECT_TRUE(b->ops->flush_wanted(b));
  // The limit of 22 bounds the bitmap pages added to the write list; every
  // dirty buffer goes out.
  for (uint32_t i = 17; i < 25; i++) fill(b, 100 + i, (uint8_t)i);
  uint32_t stores = pm.stores;
  b->ops->flush_some(b);
  EXPECT_EQ(pm.stores - stores, 25u);
  EXPECT_EQ(b->ops->dirty_count(b), 0u);
  b->ops->end(b);
}

TEST_F(FsBufferMounted, GroupsOneToEightAreTakenAndZeroAndNineRefused) {
  const struct {
    uint32_t group;
    int want;
  } cases[] = {{0, -1001}, {1, 0}, {8, 0}, {9, -1001}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group);
    uint32_t quota = 0, reserved = 0, used = 0;
    EXPECT_EQ(b->ops->set_quota(b, c.group, 3 * kP), c.want);
    EXPECT_EQ(b->ops->set_reservation(b, c.group, kP), c.want);
    EXPECT_EQ(b->ops->get_group(b, c.group, &quota, &reserved, &used), c.want);
    if (c.want == 0) {
      EXPECT_EQ(quota, 3 * kP);
      EXPECT_EQ(reserved, kP);
    }
  }
}

// A list page's heap holds 126 entries; the 127th free makes a new head.
TEST_F(FsBufferMounted, ADeferredFreeListPageHolds126EntriesAndThe127thStartsAnother) {
  b->ops->begin(b);
  uint32_t c[128];
  for (uint32_t &x : c) x = alloc(b);
  b->ops->end(b);
  uint32_t committed = b->ops->committed(b);
  b->ops->begin(b);
  b->ops->free_tree(b, c[0], 0, 1, 0);
  EXPECT_EQ(b->ops->get_info(b, FS_INFO_FREE_LIST), c[0]);  // the freed cluster is the list page
  for (uint32_t i = 1; i <= 126; i++) b->ops->free_tree(b, c[i], 0, 1, 0);
  EXPECT_EQ(b->ops->get_info(b, FS_INFO_FREE_LIST), c[0]);
  const uint32_t *head = reinterpret_cast<const uint32_t *>(b->ops->get_read(b, c[0]));
  // The list page itself is not among its entries, so 127 frees leave a count of 126. Two header
  // words and 126 entries fill the 128 words of a page.
  EXPECT_EQ(head[1], 126u);
  b->ops->release(b, c[0]);
  b->ops->free_tree(b, c[127], 0, 1, 0);
  EXPECT_EQ(b->ops->get_info(b, FS_INFO_FREE_LIST), c[127]);
  head = reinterpret_cast<const uint32_t *>(b->ops->get_read(b, c[127]));
  // The 128th free finds the head full, so its cluster becomes the new head: word 0 links to the
  // old one, word 1 starts at 0.
  EXPECT_EQ(head[0], c[0]);
  EXPECT_EQ(head[1], 0u);
  b->ops->release(b, c[127]);
  EXPECT_EQ(b->ops->committed(b), committed - 128);
  b->ops->end(b);
  // Each comes back once: the list first, the rest as the ends drain it.
  std::set<uint32_t> back;
  b->ops->begin(b);
  for (uint32_t i = 0; i < 128; i++) {
    uint32_t x = alloc(b);
    EXPECT_TRUE(back.insert(x).second) << x;
  }
  b->ops->abort(b);
  EXPECT_EQ(b->ops->committed(b), committed - 128);
}

// 128 bitmap pages fill the bitmap buffer: 4096 clusters to a page of 512 bytes.
TEST(FsBuffer, ABitmapOf128PagesMounts) {
  bmt::run([] {
    pm_standin pm(kP, 128 * 8 * kP);
    auto c = std::make_unique<cache>();
    c->mount(pm);
    EXPECT_EQ(c->b->bitmap_pages, 128u);
    // Cluster 0 and the 128 bitmap pages.
    EXPECT_EQ(c->b->ops->committed(c->b), 129u);
    c->b->ops->begin(c->b);
    // The highest cluster, 524287, has its bit at the very end of the last bitmap page; as it was
    // not written, it reads as 0xFF.
    uint8_t *last = c->b->ops->get_read(c->b, 128 * 8 * kP - 1);
    EXPECT_EQ(last[0], 0xFF);
    c->b->ops->release(c->b, 128 * 8 * kP - 1);
    c->b->ops->free_tree(c->b, c->b->ops->cluster_count(c->b) - 1, 3, 0, 0);  // depth 3: the deepest tree
    c->b->ops->abort(c->b);
  });
}

TEST(FsBufferDeath, OnePastTheBitmapTheClusterCountOrTheTreeDepthIsFatal) {
  // This style starts the test program anew for each death test and does not rely on a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char *name;
    void (*misuse)();
  } cases[] = {
      {"a bitmap of 129 pages",
       [] {
         // 128 pages map 524288 clusters, so a single cluster more needs page 129.
         pm_standin pm(kP, 128 * 8 * kP + 1);
         auto *c = new cache;
         c->mount(pm);
       }},
      {"the cluster at the count",
       [] {
         pm_standin pm(kP, kCount);
         auto *c = new cache;
         c->mount(pm);
         // Clusters are numbered from 0, so 199 is the last and 200 the first outside.
         c->b->ops->get_read(c->b, kCount);
       }},
      {"a tree of depth 4",
       [] {
         pm_standin pm(kP, kCount);
         auto *c = new cache;
         c->mount(pm);
         c->b->ops->begin(c->b);
         c->b->ops->free_tree(c->b, kCount - 1, 4, 0, 0);
       }},
  };
  for (const auto &c : cases) EXPECT_DEATH(bmt::run(c.misuse), "err_fatal_raise fs_buffer:[0-9]+") << c.name;
}

}  // namespace
