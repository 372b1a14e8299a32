// Every programmed page of a small file system's superblock and log region
// made unreadable in turn: no file is ever lost without a word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_env.h"
#include "fs_mount_faults.h"
#include "fs_pm_env.h"

namespace {

TEST(MountFaultsLong, NoUnreadableCopyOrLogPageLosesAFileWithoutAWord) {
  std::vector<uint32_t> pages;
  pmt::run(flt::fresh_dir("mfl-probe"), [&] {
    mft::make_small_fs();
    pages = mft::log_region_pages();
  });
  ASSERT_GT(pages.size(), 64u);
  uint32_t seen[3] = {0, 0, 0};
  for (uint32_t p : pages)
    pmt::run(flt::fresh_dir("mfl-sweep"), [&] { seen[(int)mft::check_fault(p, "page " + std::to_string(p))]++; });
  // The young file system's one copy is refused; most log pages lie before
  // the head or are replayed in order past the loss.
  printf("intact %u refused %u reported %u of %zu\n", seen[0], seen[1], seen[2], pages.size());
}

}  // namespace
