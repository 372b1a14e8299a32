// A small file system whose superblock copies, log pages or ZOD2 info record
// cannot be read: every mount either keeps every file, says which changes it
// lost, or refuses with a message and changes nothing; no mount formats it
// and none stops by the fatal path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_env.h"
#include "fs_mount_faults.h"
#include "fs_pm_env.h"

namespace mft {

namespace {

TEST(MountFaults, AFileSystemWhoseOnlyCopyCannotBeReadIsRefusedNotFormatted) {
  pmt::run(flt::fresh_dir("mf-copy"), [] {
    make_small_fs();
    std::vector<uint32_t> copies;
    for (uint32_t p : log_region_pages())
      if (p % 64 == 0) copies.push_back(p);
    ASSERT_EQ(copies.size(), 1u);  // a young file system: one copy
    make_unreadable(copies[0]);
    {
      mounted m;
      EXPECT_FALSE(m.ok);
      EXPECT_TRUE(said("superblock: %d copies unreadable and the log shows a file system: not formatting"));
    }
    make_readable(copies[0]);
    mounted m;
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.pm->mount_report, 0u);
    expect_intact("copy readable again");
  });
}

TEST(MountFaults, ALostLogPageEndsTheReplayThereAndTheFileSystemStaysUsable) {
  std::vector<uint32_t> pages;
  pmt::run(flt::fresh_dir("mf-log-probe"), [&] {
    make_small_fs();
    pages = log_region_pages();
  });
  // A page of the last files' records: valid pages follow it.
  ASSERT_GT(pages.size(), 70u);
  uint32_t lost = pages[pages.size() - 6];
  ASSERT_NE(lost % 64, 0u);
  pmt::run(flt::fresh_dir("mf-log"), [&] {
    EXPECT_EQ(check_fault(lost, "log page " + std::to_string(lost)), outcome::reported);
  });
}

TEST(MountFaults, AnUnknownInfoRecordIsNeitherMountedNorFormattedAndItsFilesStay) {
  pmt::run(flt::fresh_dir("mf-info"), [] {
    make_small_fs();
    alignas(128) static uint8_t kept[2048], changed[2048];
    uint32_t info = 0;
    auto store_info = [&](const uint8_t *page) {
      pmt::engine e;
      ASSERT_EQ(e.rc, 0);
      fs_pm_t p = e.ops();
      info = p->ops.get_info(p, 3);
      if (page == changed) p->ops.read_page(p, info, kept);
      p->ops.begin_transaction(p);
      p->ops.store_page(p, info, page, 0);
      p->ops.end_transaction(p);
      pmt::close_device();
    };
    {
      pmt::engine e;
      fs_pm_t p = e.ops();
      p->ops.read_page(p, p->ops.get_info(p, 3), changed);
      pmt::close_device();
    }
    changed[0] ^= 1;  // another magic
    store_info(changed);
    for (int boot = 0; boot < 2; boot++) {
      mounted m;
      EXPECT_FALSE(m.ok);
      EXPECT_TRUE(said("zod2: unknown info record (magic %x, version %d): not mounted, files kept")) << boot;
      EXPECT_EQ(m.pm->mount_report & FS_PM_MOUNT_FRESH, 0u);
    }
    store_info(kept);
    mounted m;
    ASSERT_TRUE(m.ok);
    // No format was asked for behind the user's back.
    EXPECT_EQ(m.pm->mount_report & (FS_PM_MOUNT_FORMAT_REFUSED | FS_PM_MOUNT_FRESH), 0u);
    expect_intact("info record restored");
  });
}

// A byte of a sample of the copies and log pages (the whole sweep is the
// long test's).
TEST(MountFaults, AnUnreadableCopyOrLogPageNeverLosesAFileWithoutAWord) {
  std::vector<uint32_t> pages;
  pmt::run(flt::fresh_dir("mf-probe"), [&] {
    make_small_fs();
    pages = log_region_pages();
  });
  ASSERT_GT(pages.size(), 64u);
  std::vector<uint32_t> sample;
  for (size_t i = 0; i < pages.size(); i += 13) sample.push_back(pages[i]);
  for (size_t i = pages.size() - 3; i < pages.size(); i++) sample.push_back(pages[i]);
  for (uint32_t p : pages)
    if (p % 64 == 0) sample.push_back(p);
  for (uint32_t p : sample)
    pmt::run(flt::fresh_dir("mf-sweep"), [&] { check_fault(p, "page " + std::to_string(p)); });
}

}  // namespace

}  // namespace mft
