// Both collectors over a device rewritten many times over: stale blocks
// erased, dead clusters dropped, the scrub, and blocks that go bad at run
// time retired with their data moved.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "board_nand.h"
#include "flash_env.h"
#include "fs_counters.h"
#include "fs_pm_env.h"

// The F3 error messages (fs_super_test.cpp wraps the sends).
extern std::vector<std::string> g_f3_errors;

namespace {

using pmt::engine;

constexpr uint32_t kClusters = 300;

// Rounds of every cluster rewritten in transactions of 20: the data region
// (2048 pages, 1432 usable) is filled several times over.
void rewrite(engine &e, uint32_t rounds, std::vector<uint8_t> &want) {
  fs_pm_t p = e.ops();
  for (uint32_t r = 0; r < rounds; r++)
    for (uint32_t c = 1; c <= kClusters; c += 20) {
      p->ops.begin_transaction(p);
      for (uint32_t k = c; k < c + 20 && k <= kClusters; k++) {
        want[k] = (uint8_t)(r * 7 + k);
        e.store(k, want[k], k % 2);
      }
      p->ops.end_transaction(p);
    }
}

void expect_clusters(engine &e, const std::vector<uint8_t> &want) {
  for (uint32_t c = 1; c <= kClusters; c++) ASSERT_EQ(e.first_byte(c), want[c]) << c;
}

uint32_t data_erases() { return fs_counters_count(FS_FOP_ERASE, 1); }

TEST(FsGc, RewritingTheDeviceManyTimesOverKeepsEveryClusterAcrossARemount) {
  pmt::run(flt::fresh_dir("gc-rewrite"), [] {
    std::vector<uint8_t> want(kClusters + 1, 0xFF);
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      uint32_t ptable_erases = fs_counters_count(FS_FOP_ERASE, 7);  // the format's
      rewrite(e, 40, want);  // 12000 stores
      EXPECT_GT(data_erases(), 32u);  // every data block erased at least once more
      EXPECT_GT(e.pm.pt.pages_written, 0u);
      EXPECT_GT(fs_counters_count(FS_FOP_ERASE, 7), ptable_erases);  // the page-table region was collected too
      expect_clusters(e, want);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    expect_clusters(e, want);
    rewrite(e, 2, want);
    expect_clusters(e, want);
    pmt::close_device();
  });
}

TEST(FsGc, AClusterStoredTwiceBeforeAWriteOutLeavesOneJournalEntryAndTheLeafTheNewestPage) {
  pmt::run(flt::fresh_dir("pt-twice"), [] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    fs_pm_t p = e.ops();
    p->ops.begin_transaction(p);
    e.store(77, 1);
    e.store(77, 2);
    p->ops.end_transaction(p);
    fs_journal *j = &e.pm.pt.journal;
    uint16_t n = fs_journal_find(j, 1, 77);  // leaf level of the forward table
    ASSERT_NE(n, 0);
    EXPECT_EQ(fs_journal_next(j, n) == 0 || j->key[fs_journal_next(j, n)] != 77 || j->level[fs_journal_next(j, n)] != 1,
              true);
    uint32_t newest = j->value[n];
    EXPECT_EQ(fs_pm_ptable_nand.get_forward(&e.pm.pt, 77), newest);
    // Write out every written log page's entries: the leaf takes the page.
    while (fs_log_pages_written(&e.pm.log) && fs_ptable_flush_oldest(&e.pm.pt)) {
    }
    EXPECT_EQ(fs_journal_find(j, 1, 77), 0);
    uint32_t leaf = fs_super_get_root(&e.pm.sb, 0, 0);
    ASSERT_NE(leaf, FS_PTABLE_NONE);
    alignas(128) static uint8_t page[2048];
    ASSERT_EQ(fs_device_read_page(e.pm.dev, leaf, page, 0, 1), 0);
    uint32_t v;
    memcpy(&v, page + 4 * 77, 4);
    EXPECT_EQ(v, newest);
    EXPECT_EQ(e.first_byte(77), 2);
    pmt::close_device();
  });
}

int live_below_200(void *, uint32_t cluster) { return cluster < 200; }

TEST(FsGc, AClusterFreeInTheBitmapIsDroppedNotMoved) {
  pmt::run(flt::fresh_dir("gc-discard"), [] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    fs_pm_t p = e.ops();
    p->ops.set_live_check(p, nullptr, live_below_200);
    std::vector<uint8_t> want(kClusters + 1, 0xFF);
    p->ops.begin_transaction(p);
    for (uint32_t c = 200; c < 210; c++) e.store(c, 0x77);
    p->ops.end_transaction(p);
    // Only clusters below 200 keep being written; the collector reaches the
    // block of 200 to 209 and finds them free.
    for (uint32_t r = 0; r < 12; r++)
      for (uint32_t c = 1; c < 200; c += 20) {
        p->ops.begin_transaction(p);
        for (uint32_t k = c; k < c + 20 && k < 200; k++) e.store(k, (uint8_t)r);
        p->ops.end_transaction(p);
      }
    for (uint32_t c = 200; c < 210; c++) EXPECT_EQ(e.first_byte(c), 0xFF) << c;
    EXPECT_EQ(e.first_byte(5), 11);
    pmt::close_device();
  });
}

TEST(FsGc, AfterAScrubNoBlockFullOfStalePagesIsLeft) {
  pmt::run(flt::fresh_dir("gc-scrub"), [] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    std::vector<uint8_t> want(kClusters + 1, 0xFF);
    rewrite(e, 3, want);
    fs_pm_t p = e.ops();
    uint32_t calls = 0;
    EXPECT_EQ(p->ops.scrub(p), 1);
    while (p->ops.scrub(p) && calls < 5000) calls++;
    EXPECT_LT(calls, 5000u);
    uint32_t b = e.pm.pages_per_block;
    for (uint32_t block = 0; block < e.pm.region_end / b; block++) {
      uint32_t stale = 0;
      for (uint32_t i = 0; i < b; i++)
        if (fs_pm_ptable_nand.get_reverse(&e.pm.pt, block * b + i, nullptr) == FS_PAGE_GARBAGE) stale++;
      EXPECT_LT(stale, b) << "block " << block;
    }
    expect_clusters(e, want);
    // An idle pass after it: steps until it reports the pass done.
    uint32_t idle = 0;
    while (p->ops.gc_idle(p) && idle < 5000) idle++;
    EXPECT_LT(idle, 5000u);
    pmt::close_device();
  });
}

// With more than two blocks of clusters committed, the scrub ends only
// once a superblock copy names a log head past the page where it began;
// the page table's batched write-out never empties the log.
TEST(FsGc, AScrubOfAFileSystemOfManyCommittedClustersEndsAfterANewCheckpoint) {
  pmt::run(flt::fresh_dir("gc-scrub-full"), [] {
    std::vector<uint8_t> want(kClusters + 1, 0xFF);
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      rewrite(e, 2, want);
      fs_pm_t p = e.ops();
      p->ops.begin_transaction(p);
      p->ops.set_info(p, 4, kClusters + 1);  // the clusters committed, as the buffer cache counts them
      p->ops.end_transaction(p);
      uint32_t head = fs_sb_get(&e.pm.sb, FS_SB_LOG_HEAD);
      uint32_t log_pages = 8 * e.pm.pages_per_block;
      uint32_t programmed = e.pm.log.pages_programmed;
      uint32_t calls = 0;
      g_f3_errors.clear();
      EXPECT_EQ(p->ops.scrub(p), 1);
      while (p->ops.scrub(p) == 1 && calls < 20000) calls++;
      EXPECT_LT(calls, 5000u);
      // At most about a log block's worth of pages to reach the next copy,
      // never the log region over and over.
      EXPECT_LT(e.pm.log.pages_programmed - programmed, log_pages);
      EXPECT_NE(fs_sb_get(&e.pm.sb, FS_SB_LOG_HEAD), head);
      EXPECT_TRUE(g_f3_errors.empty()) << g_f3_errors.front();  // ended by its checkpoint, not by the bound
      expect_clusters(e, want);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    expect_clusters(e, want);
    pmt::close_device();
  });
}

TEST(FsGc, BlocksThatFailAnEraseOrAProgramAtRunTimeAreRetiredWithTheirDataMoved) {
  pmt::run(flt::fresh_dir("gc-bad"), [] {
    std::vector<uint8_t> want(kClusters + 1, 0xFF);
    uint32_t prog_block = 0;
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      rewrite(e, 1, want);
      // A block the collector will erase refuses; a page in the middle of
      // the block being filled refuses its program.
      uint32_t next = e.pm.gc_ptr / 64;
      for (uint32_t k = 1, failed = 0; failed < 2; k++) {
        uint32_t b = (next + k) % 32;
        if (b == e.pm.stream[0].ptr / 64 || b == e.pm.stream[1].ptr / 64) continue;
        board_nand_fail_erase(pmt::kFirstBlock + b);
        failed++;
      }
      uint32_t page = e.pm.stream[1].ptr + 2;
      prog_block = page / 64;
      board_nand_fail_program(pmt::kFirstBlock * 64 + page);
      rewrite(e, 6, want);
      expect_clusters(e, want);
      fs_pm_t p = e.ops();
      p->ops.scrub(p);
      while (p->ops.scrub(p)) {
      }
      expect_clusters(e, want);
      EXPECT_EQ(e.pm.dev->ops.bad_block_check(e.pm.dev, prog_block), FS_DEVICE_BAD_BLOCK);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    expect_clusters(e, want);
    uint32_t bad = 0;
    for (uint32_t b = 0; b < 32; b++) bad += e.pm.dev->ops.bad_block_check(e.pm.dev, b) != 0;
    EXPECT_GE(bad, 2u);  // the program's block and at least one that failed its erase
    EXPECT_LE(bad, 3u);  // the limit of this data region
    pmt::close_device();
  });
}

}  // namespace
