// Every programmed page of a small file system's superblock and log region
// made unreadable in turn: no file is ever lost without a word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_env.h"
#include "fs_mount_faults.h"
#include "fs_pm_env.h"

namespace {

// With the log standing at two places: after the small file system, and
// after 15 more files (about a log block further on).
TEST(MountFaultsLong, NoUnreadableCopyOrLogPageLosesAFileWithoutAWord) {
  for (uint32_t extra : {0u, 15u}) {
    std::vector<uint32_t> pages;
    pmt::run(flt::fresh_dir("mfl-probe"), [&] {
      mft::make_small_fs(extra);
      pages = mft::log_region_pages();
    });
    ASSERT_GT(pages.size(), 64u);
    uint32_t seen[3] = {0, 0, 0};
    for (uint32_t p : pages)
      pmt::run(flt::fresh_dir("mfl-sweep"), [&] {
        seen[(int)mft::check_fault(p, std::to_string(extra) + " more files, page " + std::to_string(p), extra)]++;
      });
    EXPECT_GT(seen[(int)mft::outcome::intact], 0u);
    EXPECT_GT(seen[(int)mft::outcome::reported], 0u);
    RecordProperty("outcomes_" + std::to_string(extra), std::to_string(seen[0]) + " intact, " +
                                                            std::to_string(seen[1]) + " refused, " +
                                                            std::to_string(seen[2]) + " reported");
  }
}

}  // namespace
