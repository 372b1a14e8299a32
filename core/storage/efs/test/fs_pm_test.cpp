// The page manager over the NAND chip: format, mount and replay, stores and
// reads, transactions, info words, program failures and the fixed slots.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board_nand.h"
#include "efs_types.h"
#include "flash_env.h"
#include "fs_pm_env.h"

namespace {

using pmt::engine;

TEST(FsPm, AFreshDeviceIsFormattedAndMountsAgainWithItsClusters) {
  pmt::run(flt::fresh_dir("pm-fresh"), [] {
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      EXPECT_TRUE(e.pm.mount_report & FS_PM_MOUNT_FRESH);
      EXPECT_GE(e.pm.free_pages, e.pm.reserve_high);
      EXPECT_NE(e.pm.sb.current_page, FS_SB_NONE);  // the first log block ended in a copy
      EXPECT_EQ(e.first_byte(5), 0xFF);
      fs_pm_t p = e.ops();
      EXPECT_EQ(p->ops.begin_transaction(p), 1);
      e.store(5, 0x11);
      e.store(6, 0x22, 3);
      e.store(5, 0x33);
      p->ops.set_info(p, 4, 77);
      p->ops.end_transaction(p);
      EXPECT_EQ(e.first_byte(5), 0x33);
      EXPECT_EQ(e.first_byte(6), 0x22);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_FALSE(e.pm.mount_report & FS_PM_MOUNT_FRESH);
    EXPECT_EQ(e.first_byte(5), 0x33);
    EXPECT_EQ(e.first_byte(6), 0x22);
    EXPECT_EQ(e.first_byte(7), 0xFF);
    EXPECT_EQ(e.pm.pm.ops.get_info(e.ops(), 4), 77u);
    pmt::close_device();
  });
}

}  // namespace

namespace {

TEST(FsPm, TwoFailedProgramsOfAStoreLandOnTheThirdPageAndStayBadAfterARemount) {
  pmt::run(flt::fresh_dir("pm-progfail"), [] {
    uint32_t first = 0, second = 0, third = 0;
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      fs_pm_t p = e.ops();
      p->ops.begin_transaction(p);
      e.store(1, 0x10);
      // The stream's next page refuses its program, and so does the first
      // page of the block the stream moves to after it.
      first = e.pm.stream[0].ptr;
      second = e.pm.queue[e.pm.q_head];
      board_nand_fail_program(pmt::kFirstBlock * 64 + first);
      board_nand_fail_program(pmt::kFirstBlock * 64 + second);
      e.store(2, 0x20);
      third = fs_pm_ptable_nand.get_forward(&e.pm.pt, 2);
      EXPECT_NE(third, first);
      EXPECT_NE(third, second);
      e.store(3, 0x30);
      p->ops.end_transaction(p);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(fs_pm_ptable_nand.get_reverse(&e.pm.pt, first, nullptr), FS_PAGE_BAD);
    EXPECT_EQ(fs_pm_ptable_nand.get_reverse(&e.pm.pt, second, nullptr), FS_PAGE_BAD);
    EXPECT_EQ(e.first_byte(1), 0x10);
    EXPECT_EQ(e.first_byte(2), 0x20);
    EXPECT_EQ(e.first_byte(3), 0x30);
    pmt::close_device();
  });
}

TEST(FsPm, InfoWordsOfATransactionAreTakenOnlyWithItsEnd) {
  pmt::run(flt::fresh_dir("pm-info"), [] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    fs_pm_t p = e.ops();
    EXPECT_EQ(p->ops.get_info(p, 3), 0xFFFFFFFFu);
    p->ops.begin_transaction(p);
    p->ops.set_info(p, 3, 42);
    EXPECT_EQ(p->ops.get_info(p, 3), 42u);  // the working word
    EXPECT_EQ(fs_sb_get(&e.pm.sb, FS_SB_INFO + 12), 0xFFFFFFFFu);  // not yet in a checkpoint
    p->ops.end_transaction(p);
    EXPECT_EQ(fs_sb_get(&e.pm.sb, FS_SB_INFO + 12), 42u);
    pmt::close_device();
  });
}

TEST(FsPm, TheFixedSlotsAnswerAsThisNandConfigurationDoes) {
  pmt::run(flt::fresh_dir("pm-slots"), [] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    fs_pm_t p = e.ops();
    uint32_t w = 9, x = 9;
    uint8_t b = 9;
    EXPECT_EQ(p->ops.fixed_answer_13(p), 1);
    EXPECT_EQ(p->ops.fixed_answer_14(p), 0);
    EXPECT_EQ(p->ops.fixed_answer_15(p), 0);
    EXPECT_EQ(p->ops.fixed_answer_16(p, &w), 1);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(p->ops.fixed_answer_17(p, &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(p->ops.fixed_answer_18(p), FS_PM_UNSUPPORTED);
    EXPECT_EQ(p->ops.fixed_answer_19(p), FS_PM_UNSUPPORTED);
    EXPECT_EQ(p->ops.erase_resume(p), FS_PM_UNSUPPORTED);
    w = 9;
    EXPECT_EQ(p->ops.two_value_query(p, &w, &x), -6);
    EXPECT_EQ(w + x, 0u);
    EXPECT_EQ(p->ops.unsupported_22(p), FS_PM_UNSUPPORTED);
    EXPECT_EQ(p->ops.unsupported_24(p), FS_PM_UNSUPPORTED);
    EXPECT_EQ(p->ops.empty_11, nullptr);
    pmt::close_device();
  });
}

TEST(FsPm, AReadOnlyMountReadsButStoresNothingAndNeverFormats) {
  pmt::run(flt::fresh_dir("pm-ro"), [] {
    {
      engine blank(false, true);
      EXPECT_EQ(blank.rc, -1);  // no superblock: nothing made
      pmt::close_device();
    }
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      fs_pm_t p = e.ops();
      p->ops.begin_transaction(p);
      e.store(4, 0x44);
      p->ops.end_transaction(p);
      pmt::close_device();
    }
    uint32_t programs = board_nand_program_count(), erases = board_nand_erase_count();
    engine e(false, true);
    ASSERT_EQ(e.rc, 0);
    fs_pm_t p = e.ops();
    EXPECT_EQ(p->ops.begin_transaction(p), 1);
    e.store(4, 0x55);
    p->ops.set_info(p, 2, 5);
    p->ops.end_transaction(p);
    EXPECT_EQ(e.first_byte(4), 0x44);
    EXPECT_EQ(board_nand_program_count(), programs);
    EXPECT_EQ(board_nand_erase_count(), erases);
    pmt::close_device();
  });
}

int live_below_100(void *, uint32_t cluster) { return cluster < 100; }

TEST(FsPmDeathTest, MisuseOfTheBracketAndTheCallbacksIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char *name;
    void (*misuse)(engine &);
  } cases[] = {
      {"store outside a transaction", [](engine &e) { e.store(1, 1); }},
      {"begin twice",
       [](engine &e) {
         e.ops()->ops.begin_transaction(e.ops());
         e.ops()->ops.begin_transaction(e.ops());
       }},
      {"end with none open", [](engine &e) { e.ops()->ops.end_transaction(e.ops()); }},
      {"a second liveness check",
       [](engine &e) {
         e.ops()->ops.set_live_check(e.ops(), nullptr, live_below_100);
         e.ops()->ops.set_live_check(e.ops(), nullptr, live_below_100);
       }},
  };
  for (const auto &c : cases) {
    EXPECT_DEATH(
        {
          std::string dir = flt::fresh_dir("pm-death");
          pmt::run(dir, [&] {
            engine e;
            std::filesystem::remove_all(dir);  // as in run_limit
            c.misuse(e);
          });
        },
        "err_fatal_raise fs_pm.cpp:[0-9]+")
        << c.name;
  }
}

// The page manager's own limits, at the limit and one past it: tags up to
// 63, info words 0 to 31, clusters below the space limit.
struct limit_case {
  const char *name;
  void (*use)(engine &);
  bool fatal;
};
const limit_case kLimits[] = {
    {"tag 63",
     [](engine &e) {
       e.ops()->ops.begin_transaction(e.ops());
       e.store(7, 0x63, 63);
       e.ops()->ops.end_transaction(e.ops());
       uint32_t tag = 0;
       EXPECT_EQ(fs_pm_ptable_nand.get_reverse(&e.pm.pt, fs_pm_ptable_nand.get_forward(&e.pm.pt, 7), &tag), 7);
       EXPECT_EQ(tag, 63u);
       EXPECT_EQ(e.first_byte(7), 0x63);
     },
     false},
    {"tag 64",
     [](engine &e) {
       e.ops()->ops.begin_transaction(e.ops());
       e.store(7, 0x64, 64);
     },
     true},
    {"info word 31",
     [](engine &e) {
       e.ops()->ops.begin_transaction(e.ops());
       e.ops()->ops.set_info(e.ops(), 31, 0x1234);
       e.ops()->ops.end_transaction(e.ops());
       EXPECT_EQ(e.ops()->ops.get_info(e.ops(), 31), 0x1234u);
     },
     false},
    {"info word 32 set", [](engine &e) { e.ops()->ops.set_info(e.ops(), 32, 1); }, true},
    {"info word 32 read", [](engine &e) { e.ops()->ops.get_info(e.ops(), 32); }, true},
    {"the last cluster below the space limit",
     [](engine &e) {
       uint32_t last = e.ops()->ops.space_limit(e.ops()) - 1;
       e.ops()->ops.begin_transaction(e.ops());
       e.store(last, 0x5A);
       e.ops()->ops.end_transaction(e.ops());
       EXPECT_EQ(e.first_byte(last), 0x5A);
     },
     false},
};

// The fatal path ends the death test's child where it stands, before the
// test's directories are removed: the child unlinks its image (still open)
// first, so that no image is left behind.
void run_limit(const limit_case &c) {
  std::string dir = flt::fresh_dir("pm-limits");
  pmt::run(dir, [&] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    std::filesystem::remove_all(dir);
    c.use(e);
    pmt::close_device();
  });
}

TEST(FsPm, TagsInfoWordsAndClustersAtTheirLimitsAreTaken) {
  pmt::run(flt::fresh_dir("pm-limits"), [&] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    for (const limit_case &c : kLimits)
      if (!c.fatal) {
        SCOPED_TRACE(c.name);
        c.use(e);
      }
    pmt::close_device();
  });
}

TEST(FsPmDeathTest, TagsInfoWordsAndClustersOnePastTheirLimitsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const limit_case &c : kLimits)
    if (c.fatal) {
      EXPECT_DEATH(run_limit(c), "err_fatal_raise fs_pm.cpp:[0-9]+") << c.name;
    }
}

}  // namespace

namespace {

TEST(FsPm, TheWholeZod2PartitionFormatsAndMounts) {
  flt::run(flt::fresh_dir("pm-whole"), [] {
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      EXPECT_EQ(fs_sb_get(&e.pm.sb, FS_SB_LOG_FIRST), 376u);
      EXPECT_EQ(fs_sb_get16(&e.pm.sb, FS_SB_ROOT_USED), 48);  // 24576 pages under 512-entry leaves
      fs_pm_t p = e.ops();
      p->ops.begin_transaction(p);
      e.store(20000, 0x5A, 9);
      p->ops.end_transaction(p);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.first_byte(20000), 0x5A);
    pmt::close_device();
  });
}

}  // namespace

namespace {

TEST(FsPm, ALargeTransactionCutInItsMiddleLeavesEveryClusterOld) {
  std::string dir = flt::fresh_dir("pm-large");
  auto write_all = [](engine &e, uint8_t fill) {
    fs_pm_t p = e.ops();
    p->ops.begin_transaction(p);
    for (uint32_t c = 1; c <= 200; c++) e.store(c, fill, c % 2);
    p->ops.end_transaction(p);
  };
  pmt::run(dir, [&] {
    engine e(true);
    ASSERT_EQ(e.rc, 0);
    write_all(e, 1);
    pmt::cut_after(190);  // the second one's first log page is on flash
    try {
      write_all(e, 2);
      ADD_FAILURE() << "the power stayed";
    } catch (const pmt::power_lost &) {
    }
    pmt::cut_after(0);
    pmt::close_device();
  });
  pmt::run(dir, [&] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_TRUE(e.pm.mount_report & FS_PM_MOUNT_TXN_DROPPED);
    for (uint32_t c = 1; c <= 200; c++) ASSERT_EQ(e.first_byte(c), 1) << c;
    write_all(e, 3);  // and it goes on
    EXPECT_EQ(e.first_byte(200), 3);
    pmt::close_device();
  });
}

// The replaces of a transaction cut before its end are undone page by page:
// each new page is garbage, and the old page, still the cluster's in the
// forward map, keeps its reverse entry, so that no collector takes it for
// garbage. A scrub that takes every block leaves every cluster old.
TEST(FsPm, UndoingAnUnfinishedReplaceMarksTheNewPageGarbageAndKeepsTheOldPage) {
  std::string dir = flt::fresh_dir("pm-undo-replace");
  constexpr uint32_t kClusters = 200;
  std::vector<uint32_t> old_page(kClusters + 1), new_page(kClusters + 1, FS_PTABLE_NONE);
  pmt::run(dir, [&] {
    engine e(true);
    ASSERT_EQ(e.rc, 0);
    fs_pm_t p = e.ops();
    p->ops.begin_transaction(p);
    for (uint32_t c = 1; c <= kClusters; c++) e.store(c, 1, c % 2);
    p->ops.end_transaction(p);
    for (uint32_t c = 1; c <= kClusters; c++) old_page[c] = fs_pm_ptable_nand.get_forward(&e.pm.pt, c);
    pmt::cut_after(190);  // the replaces' first log page is on flash, their end is not
    try {
      p->ops.begin_transaction(p);
      for (uint32_t c = 1; c <= kClusters; c++) {
        e.store(c, 2, c % 2);
        new_page[c] = fs_pm_ptable_nand.get_forward(&e.pm.pt, c);
      }
      ADD_FAILURE() << "the power stayed";
    } catch (const pmt::power_lost &) {
    }
    pmt::cut_after(0);
    pmt::close_device();
  });
  pmt::run(dir, [&] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    ASSERT_TRUE(e.pm.mount_report & FS_PM_MOUNT_TXN_DROPPED);
    // The replaces are logged in cluster order: the first ones' records
    // reached the flash and are the ones undone.
    const uint32_t undone = e.pm.dropped_records;
    ASSERT_GT(undone, 100u);
    ASSERT_LT(undone, kClusters);
    for (uint32_t c = 1; c <= kClusters; c++) {
      ASSERT_EQ(fs_pm_ptable_nand.get_forward(&e.pm.pt, c), old_page[c]) << c;
      uint32_t tag = 99;
      EXPECT_EQ(fs_pm_ptable_nand.get_reverse(&e.pm.pt, old_page[c], &tag), (int32_t)c) << "old page of " << c;
      EXPECT_EQ(tag, c % 2) << c;
      if (c <= undone) {
        ASSERT_NE(new_page[c], old_page[c]);
        EXPECT_EQ(fs_pm_ptable_nand.get_reverse(&e.pm.pt, new_page[c], nullptr), FS_PAGE_GARBAGE)
            << "new page of " << c;
      }
    }
    fs_pm_t p = e.ops();
    uint32_t steps = 0;
    while (p->ops.scrub(p) != 0) ASSERT_LT(++steps, 100000u);
    EXPECT_GE(e.pm.blocks_passed, pmt::kBlocks - 16) << "the scrub took every data block";
    for (uint32_t c = 1; c <= kClusters; c++) ASSERT_EQ(e.first_byte(c), 1) << c;
    pmt::close_device();
  });
}

}  // namespace

namespace {

void commit_one(engine &e, uint32_t cluster, uint8_t fill) {
  fs_pm_t p = e.ops();
  p->ops.begin_transaction(p);
  e.store(cluster, fill);
  p->ops.end_transaction(p);
}

// A page torn by the power cut inside its first codeword reads as erased.
// The log page of a transaction's end record: the next mount goes on at it,
// finds that it takes no program and logs past it; the mount after that
// walks past the gap and replays what followed. A store's page: the stream
// the mount leaves at it passes it as garbage. Neither is bad or retired.
TEST(FsPm, APageTornReadingAsErasedIsPassedNotRetired) {
  for (bool log_page : {true, false}) {
    SCOPED_TRACE(log_page ? "log page" : "store page");
    pmt::run(flt::fresh_dir("pm-torn"), [&] {
      uint32_t torn = 0;
      {
        engine e(true);
        ASSERT_EQ(e.rc, 0);
        commit_one(e, 1, 0x11);
        fs_pm_t p = e.ops();
        p->ops.begin_transaction(p);
        torn = e.pm.stream[0].ptr;
        if (log_page) e.store(2, 0x22);
        pmt::cut_after(1, 100);
        EXPECT_THROW(log_page ? p->ops.end_transaction(p) : (void)e.store(2, 0x22), pmt::power_lost);
        pmt::cut_after(0);
        pmt::close_device();
      }
      {
        engine e(true);
        ASSERT_EQ(e.rc, 0);
        EXPECT_EQ(e.first_byte(2), 0xFF);  // its end record never reached the log
        commit_one(e, 3, 0x33);
        pmt::close_device();
      }
      engine e;
      ASSERT_EQ(e.rc, 0);
      EXPECT_EQ(e.first_byte(1), 0x11);
      EXPECT_EQ(e.first_byte(2), 0xFF);
      EXPECT_EQ(e.first_byte(3), 0x33);
      if (!log_page) {
        EXPECT_EQ(fs_pm_ptable_nand.get_reverse(&e.pm.pt, torn, nullptr), FS_PAGE_GARBAGE);
      }
      EXPECT_EQ(fs_sb_get(&e.pm.sb, FS_SB_LOG_BAD), 0u);
      for (uint32_t b = 0; b < pmt::kBlocks; b++) EXPECT_EQ(e.pm.dev->ops.bad_block_check(e.pm.dev, b), 0) << b;
      pmt::close_device();
    });
  }
}

}  // namespace

namespace {

using pmt::engine;

// The page-table page with this id, or 0xFFFFFFFF.
uint32_t ptable_page(fs_pm_data &pm, uint32_t id) {
  for (uint32_t p = pm.pt.gc->start; p < pm.pt.gc->end; p++)
    if ((uint32_t)fs_pm_ptable_nand.get_reverse(&pm.pt, p, nullptr) == id) return p;
  return ~0u;
}

void write_out_journal(fs_pm_data &pm) {
  for (int i = 0; i < 64 && fs_log_pages_written(&pm.log) && fs_ptable_flush_oldest(&pm.pt) > 0; i++) {
  }
}

void forget_cache(fs_pm_data &pm) {
  for (uint32_t s = 0; s < FS_PTABLE_CACHE; s++) pm.pt.cache_page[s] = FS_PTABLE_NONE;
}

TEST(FsPm, AnUnreadableForwardPageIsRebuiltFromTheReverseMapAndWrittenOutAgain) {
  pmt::run(flt::fresh_dir("pm-rebuild"), [] {
    constexpr uint32_t kClusters = 40;
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      fs_pm_t p = e.ops();
      p->ops.begin_transaction(p);
      for (uint32_t c = 1; c <= kClusters; c++) e.store(c, (uint8_t)c, c % 3);
      p->ops.end_transaction(p);
      write_out_journal(e.pm);
      uint32_t leaf = e.pm.pt.ptable_depth - 1;
      uint32_t page = ptable_page(e.pm, FS_PTABLE_ID(0, leaf, 0));
      ASSERT_NE(page, ~0u);
      board_nand_bit_flips(pmt::kFirstBlock * 64 + page, 9);
      forget_cache(e.pm);
      // The store looks up the cluster's old page through it, the write-out
      // merges its entries into a fresh page.
      p->ops.begin_transaction(p);
      e.store(3, 0x77);
      p->ops.end_transaction(p);
      write_out_journal(e.pm);
      EXPECT_GE(e.pm.pt.rebuilt, 1u);
      EXPECT_NE(ptable_page(e.pm, FS_PTABLE_ID(0, leaf, 0)), page);
      for (uint32_t c = 1; c <= kClusters; c++) EXPECT_EQ(e.first_byte(c), c == 3 ? 0x77 : c) << c;
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    for (uint32_t c = 1; c <= kClusters; c++) EXPECT_EQ(e.first_byte(c), c == 3 ? 0x77 : c) << c;
    EXPECT_EQ(e.first_byte(kClusters + 1), 0xFF);
    pmt::close_device();
  });
}

// Forty clusters stored and written out, then the forward page holding
// them and the reverse page of the data pages naming them made unreadable:
// the forward page can no longer be rebuilt. Returns both pages.
std::pair<uint32_t, uint32_t> lose_both_maps(engine &e, uint32_t clusters) {
  fs_pm_t p = e.ops();
  p->ops.begin_transaction(p);
  for (uint32_t c = 1; c <= clusters; c++) e.store(c, (uint8_t)c, c % 3);
  p->ops.end_transaction(p);
  write_out_journal(e.pm);
  uint32_t leaf = e.pm.pt.ptable_depth - 1;
  uint32_t fwd_page = ptable_page(e.pm, FS_PTABLE_ID(0, leaf, 0));
  uint32_t rev_page = ptable_page(e.pm, FS_PTABLE_ID(1, leaf, 0));
  return {fwd_page, rev_page};
}

void set_unreadable(std::pair<uint32_t, uint32_t> pages, bool unreadable) {
  board_nand_bit_flips(pmt::kFirstBlock * 64 + pages.first, unreadable ? 9 : 0);
  board_nand_bit_flips(pmt::kFirstBlock * 64 + pages.second, unreadable ? 9 : 0);
}

void expect_clusters(engine &e, uint32_t clusters) {
  for (uint32_t c = 1; c <= clusters; c++) EXPECT_EQ(e.first_byte(c), c) << c;
}

TEST(FsPm, AStoreThroughAPageTablePageLostForGoodFailsWithEioAndChangesNothing) {
  pmt::run(flt::fresh_dir("pm-store-eio"), [] {
    constexpr uint32_t kClusters = 40;
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      auto pages = lose_both_maps(e, kClusters);
      ASSERT_NE(pages.first, ~0u);
      ASSERT_NE(pages.second, ~0u);
      fs_pm_t p = e.ops();
      p->ops.begin_transaction(p);
      uint32_t free_before = e.pm.free_pages;
      set_unreadable(pages, true);
      forget_cache(e.pm);
      EXPECT_EQ(e.store(3, 0x77), -EFS_EIO);
      EXPECT_EQ(e.store(kClusters + 1, 0x78), -EFS_EIO);
      EXPECT_EQ(e.pm.free_pages, free_before);  // no page was taken
      EXPECT_EQ(e.pm.pt.read_soft, 0);
      set_unreadable(pages, false);
      forget_cache(e.pm);
      p->ops.end_transaction(p);
      expect_clusters(e, kClusters);
      EXPECT_EQ(e.first_byte(kClusters + 1), 0xFF);
      // The file system goes on: the next store takes.
      p->ops.begin_transaction(p);
      EXPECT_EQ(e.store(kClusters + 1, kClusters + 1), 0);
      p->ops.end_transaction(p);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    expect_clusters(e, kClusters + 1);
    pmt::close_device();
  });
}

TEST(FsPm, ACollectorStepThatCannotMoveAPageTablePageFailsWithEioAndLeavesItsBlock) {
  pmt::run(flt::fresh_dir("pm-gc-eio"), [] {
    constexpr uint32_t kClusters = 40;
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      auto pages = lose_both_maps(e, kClusters);
      // The collector leaves the block it allocates from: stores of a
      // cluster mapped by another forward page move it on.
      fs_pm_t p = e.ops();
      uint32_t ppb = e.pm.pt.pages_per_block, leaf = e.pm.pt.ptable_depth - 1;
      for (int i = 0; i < 500 && pages.first / ppb == e.pm.pt.gc->alloc_ptr / ppb; i++) {
        p->ops.begin_transaction(p);
        ASSERT_EQ(e.store(e.pm.pt.ptable_fanout + 1, 1), 0);
        p->ops.end_transaction(p);
        write_out_journal(e.pm);
        pages = {ptable_page(e.pm, FS_PTABLE_ID(0, leaf, 0)), ptable_page(e.pm, FS_PTABLE_ID(1, leaf, 0))};
      }
      ASSERT_NE(pages.first / ppb, e.pm.pt.gc->alloc_ptr / ppb);
      ASSERT_NE(pages.first, ~0u);
      ASSERT_NE(pages.second, ~0u);
      uint32_t fwd_id = (uint32_t)fs_pm_ptable_nand.get_reverse(&e.pm.pt, pages.first, nullptr);
      set_unreadable(pages, true);
      forget_cache(e.pm);
      int r = 1;
      for (int i = 0; i < 2000 && r > 0; i++) r = fs_pm_ptable_nand.scrub_step(&e.pm.pt);
      EXPECT_EQ(r, -EFS_EIO);
      set_unreadable(pages, false);
      forget_cache(e.pm);
      // Both pages are where they were and still named by the maps.
      EXPECT_EQ((uint32_t)fs_pm_ptable_nand.get_reverse(&e.pm.pt, pages.first, nullptr), fwd_id);
      expect_clusters(e, kClusters);
      // The pass goes on past the block and ends.
      for (int i = 0; i < 2000 && r != 0; i++) r = fs_pm_ptable_nand.scrub_step(&e.pm.pt);
      EXPECT_EQ(r, 0);
      p->ops.begin_transaction(p);
      EXPECT_EQ(e.store(3, 3), 0);
      p->ops.end_transaction(p);
      expect_clusters(e, kClusters);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    expect_clusters(e, kClusters);
    pmt::close_device();
  });
}

}  // namespace

namespace {

using pmt::engine;

// A log page programmed one page past the end of the log, with the given
// sequence number and one record setting info word 30 outside a
// transaction.
void program_log_page(engine &e, uint32_t page, uint32_t seq) {
  alignas(128) static uint8_t buf[4096];
  fs_log l{};
  l.buf = buf;
  l.page_size = e.pm.page_size;
  l.off = FS_LOG_EMPTY;
  l.seq = seq - 1;  // closing a page numbers it with the next
  uint32_t args[2] = {30, 0x5EC};
  fs_log_add(&l, FS_LOG_SET_INFO, args);
  fs_log_close_page(&l);
  ASSERT_EQ(e.pm.dev->ops.write_page(e.pm.dev, page, buf), 0);
}

// An erased-looking page in the log is where the mount's walk stops, unless
// the page after it is the valid successor of the page before it (one torn
// by a cut that the log went on past): then the walk goes on and replays it.
TEST(FsPm, TheMountsWalkPassesAnErasedLookingLogPageOnlyWhenTheNextPageFollowsInSequence) {
  struct {
    const char *name;
    uint32_t seq_step;  // the page after the gap, against the one before it
    bool passed;
  } cases[] = {{"following", 1, true}, {"one too far", 2, false}, {"the same", 0, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    pmt::run(flt::fresh_dir("pm-walk-gap"), [&] {
      uint32_t gap = 0;
      {
        engine e;
        ASSERT_EQ(e.rc, 0);
        commit_one(e, 1, 0x11);
        gap = fs_log_current_page(&e.pm.log);
        uint32_t ppb = e.pm.pages_per_block;
        ASSERT_NE(gap % ppb, 0u);
        ASSERT_NE((gap + 1) % ppb, 0u) << "the page after the gap is in its block";
        program_log_page(e, gap + 1, e.pm.log.seq + k.seq_step);
        pmt::close_device();
      }
      engine e;
      ASSERT_EQ(e.rc, 0);
      fs_pm_t p = e.ops();
      EXPECT_FALSE(e.pm.mount_report & (FS_PM_MOUNT_LOG_LOST | FS_PM_MOUNT_LOG_TORN));
      if (k.passed) {
        EXPECT_EQ(e.pm.log.ring.replay_end, gap + 2);
        EXPECT_EQ(p->ops.get_info(p, 30), 0x5ECu);
      } else {
        EXPECT_EQ(e.pm.log.ring.replay_end, gap);
        EXPECT_EQ(p->ops.get_info(p, 30), 0xFFFFFFFFu);
      }
      EXPECT_EQ(e.first_byte(1), 0x11);
      pmt::close_device();
    });
  }
}

}  // namespace

namespace {

using pmt::engine;

uint32_t reverse_leaf_id(fs_pm_data &pm, uint32_t page) {
  return FS_PTABLE_ID(1u, pm.pt.ptable_depth - 1, page & ~(pm.pt.ptable_fanout - 1));
}

void spoil(uint32_t page, bool unreadable) { board_nand_bit_flips(pmt::kFirstBlock * 64 + page, unreadable ? 9 : 0); }

// A store that fails takes its whole transaction with it: the stores made
// before it in the same transaction are taken back at its end, in the maps
// at once and on flash for every mount after, whether their records were
// still on the log page being filled or already on flash.
TEST(FsPm, AStoreThatFailsTakesBackTheStoresMadeBeforeItInItsTransaction) {
  for (uint32_t before : {1u, 230u}) {
    SCOPED_TRACE(before);
    pmt::run(flt::fresh_dir("pm-take-back"), [&] {
      constexpr uint32_t kClusters = 40, kOther = 600;  // the other forward page's clusters
      {
        engine e;
        ASSERT_EQ(e.rc, 0);
        auto pages = lose_both_maps(e, kClusters);
        fs_pm_t p = e.ops();
        p->ops.begin_transaction(p);
        uint32_t programmed = e.pm.log.pages_programmed;
        for (uint32_t c = kOther; c < kOther + before; c++) ASSERT_EQ(e.store(c, 0x60), 0) << c;
        p->ops.set_info(p, 29, 1234);
        EXPECT_EQ(e.pm.log.pages_programmed != programmed, before > 100) << "records on flash";
        set_unreadable(pages, true);
        forget_cache(e.pm);
        EXPECT_EQ(e.store(3, 0x77), -EFS_EIO);
        set_unreadable(pages, false);
        forget_cache(e.pm);
        EXPECT_EQ(e.store(kOther + before, 0x61), -EFS_EIO) << "nothing more is stored in it";
        p->ops.end_transaction(p);
        EXPECT_FALSE(e.pm.in_transaction);
        for (uint32_t c = kOther; c <= kOther + before; c++) ASSERT_EQ(e.first_byte(c), 0xFF) << c;
        EXPECT_EQ(p->ops.get_info(p, 29), 0xFFFFFFFFu);
        expect_clusters(e, kClusters);
        // The next transaction stores as usual.
        p->ops.begin_transaction(p);
        EXPECT_EQ(e.store(kOther, 0x62), 0);
        p->ops.end_transaction(p);
        pmt::close_device();
      }
      for (int mount = 0; mount < 2; mount++) {
        engine e;
        ASSERT_EQ(e.rc, 0);
        EXPECT_EQ(e.first_byte(kOther), 0x62);
        for (uint32_t c = kOther + 1; c <= kOther + before; c++) ASSERT_EQ(e.first_byte(c), 0xFF) << c;
        EXPECT_EQ(e.pm.pm.ops.get_info(e.ops(), 29), 0xFFFFFFFFu);
        expect_clusters(e, kClusters);
        fs_pm_t p = e.ops();
        p->ops.begin_transaction(p);  // the mount's repair
        p->ops.end_transaction(p);
        pmt::close_device();
      }
    });
  }
}

// The journal's write-out into a page-table page that can be neither read
// nor rebuilt, or for which no page can be allocated because the reverse
// page of the page-table region is lost, fails with EFS_EIO: the entries
// stay in the journal, what they map reads as stored, other changes go on,
// and once the page reads again everything is written out and mounts.
TEST(FsPm, AJournalWriteOutThatCannotReadOrAllocateItsPageFailsWithEioAndKeepsItsEntries) {
  for (bool region_lost : {false, true}) {
    SCOPED_TRACE(region_lost ? "page-table region's reverse page" : "the page and its rebuild");
    pmt::run(flt::fresh_dir("pm-writeout-eio"), [&] {
      constexpr uint32_t kClusters = 40;
      {
        engine e;
        ASSERT_EQ(e.rc, 0);
        auto pages = lose_both_maps(e, kClusters);
        if (region_lost) pages = {ptable_page(e.pm, reverse_leaf_id(e.pm, e.pm.gc.alloc_ptr)), ~0u};
        ASSERT_NE(pages.first, ~0u);
        fs_pm_t p = e.ops();
        p->ops.begin_transaction(p);
        ASSERT_EQ(e.store(3, 0x33), 0);
        ASSERT_EQ(e.store(5, 0x55), 0);
        p->ops.end_transaction(p);
        spoil(pages.first, true);
        if (pages.second != ~0u) spoil(pages.second, true);
        forget_cache(e.pm);
        int r = 1;
        for (int i = 0; i < 64 && r > 0 && fs_log_pages_written(&e.pm.log); i++) r = fs_ptable_flush_oldest(&e.pm.pt);
        EXPECT_EQ(r, -EFS_EIO);
        EXPECT_NE(fs_journal_find(&e.pm.pt.journal, (uint8_t)(e.pm.pt.ptable_depth - 1), 3), 0)
            << "the forward entries of clusters 3 and 5 wait in the journal";
        EXPECT_EQ(e.first_byte(3), 0x33);
        EXPECT_EQ(e.first_byte(5), 0x55);
        p->ops.begin_transaction(p);
        EXPECT_EQ(e.store(600, 0x60), 0);
        p->ops.end_transaction(p);
        EXPECT_EQ(e.first_byte(600), 0x60);
        spoil(pages.first, false);
        if (pages.second != ~0u) spoil(pages.second, false);
        forget_cache(e.pm);
        r = 1;
        for (int i = 0; i < 64 && r > 0 && fs_log_pages_written(&e.pm.log); i++) r = fs_ptable_flush_oldest(&e.pm.pt);
        EXPECT_GE(r, 0);
        pmt::close_device();
      }
      engine e;
      ASSERT_EQ(e.rc, 0);
      for (uint32_t c = 1; c <= kClusters; c++) EXPECT_EQ(e.first_byte(c), c == 3 ? 0x33 : c == 5 ? 0x55 : c) << c;
      EXPECT_EQ(e.first_byte(600), 0x60);
      pmt::close_device();
    });
  }
}

// A stream whose next page lies under a reverse page that is lost leaves
// its block: nothing stored there could be recorded. The store lands in
// the next block whose reverse page reads, and a replaced page under the
// lost one is left as it is (the forward map no longer names it).
TEST(FsPm, AStoreWhoseStreamReachesALostReversePageGoesOnInAnotherBlock) {
  pmt::run(flt::fresh_dir("pm-alloc-lost"), [] {
    constexpr uint32_t kClusters = 40;
    uint32_t lost_first = 0;
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      fs_pm_t p = e.ops();
      p->ops.begin_transaction(p);
      for (uint32_t c = 1; c <= kClusters; c++) ASSERT_EQ(e.store(c, (uint8_t)c), 0);
      p->ops.end_transaction(p);
      write_out_journal(e.pm);
      uint32_t next = e.pm.stream[0].ptr, old3 = fs_pm_ptable_nand.get_forward(&e.pm.pt, 3);
      uint32_t fanout = e.pm.pt.ptable_fanout;
      lost_first = next & ~(fanout - 1);
      ASSERT_EQ(old3 & ~(fanout - 1), lost_first) << "cluster 3's page lies under the same reverse page";
      uint32_t rev_page = ptable_page(e.pm, reverse_leaf_id(e.pm, next));
      ASSERT_NE(rev_page, ~0u);
      spoil(rev_page, true);
      forget_cache(e.pm);
      p->ops.begin_transaction(p);
      EXPECT_EQ(e.store(3, 0x77), 0);
      EXPECT_EQ(e.store(kClusters + 1, 0x78), 0);
      p->ops.end_transaction(p);
      for (uint32_t c : {3u, kClusters + 1}) {
        uint32_t at = fs_pm_ptable_nand.get_forward(&e.pm.pt, c);
        EXPECT_NE(at & ~(fanout - 1), lost_first) << c;
      }
      EXPECT_EQ(e.first_byte(3), 0x77);
      EXPECT_EQ(e.first_byte(kClusters + 1), 0x78);
      write_out_journal(e.pm);
      spoil(rev_page, false);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    for (uint32_t c = 1; c <= kClusters + 1; c++) EXPECT_EQ(e.first_byte(c), c == 3 ? 0x77 : c > kClusters ? 0x78 : c) << c;
    pmt::close_device();
  });
}

}  // namespace

namespace {

using pmt::engine;

// The reverse page of the page-table region lost: the region collector can
// tell nothing of its blocks stale, so its steps fail with EFS_EIO and
// erase nothing; once the page reads again the pass goes on and ends.
TEST(FsPm, APageTableCollectorStepThroughALostReversePageFailsWithEio) {
  pmt::run(flt::fresh_dir("pm-gc-region-lost"), [] {
    constexpr uint32_t kClusters = 40;
    engine e;
    ASSERT_EQ(e.rc, 0);
    lose_both_maps(e, kClusters);
    uint32_t region_rev = ptable_page(e.pm, reverse_leaf_id(e.pm, e.pm.gc.start));
    ASSERT_NE(region_rev, ~0u);
    uint32_t erases = board_nand_erase_count();
    spoil(region_rev, true);
    forget_cache(e.pm);
    int r = 1;
    for (int i = 0; i < 2000 && r > 0; i++) r = fs_pm_ptable_nand.scrub_step(&e.pm.pt);
    EXPECT_EQ(r, -EFS_EIO);
    EXPECT_EQ(board_nand_erase_count(), erases) << "nothing erased";
    spoil(region_rev, false);
    forget_cache(e.pm);
    for (int i = 0; i < 4000 && r != 0; i++) r = fs_pm_ptable_nand.scrub_step(&e.pm.pt);
    EXPECT_EQ(r, 0);
    expect_clusters(e, kClusters);
    pmt::close_device();
  });
}

}  // namespace
