// A small file system whose superblock copies, log pages or ZOD2 info record
// cannot be read: every mount either keeps every file, says which changes it
// lost, or refuses with a message and changes nothing; no mount formats it
// and none stops by the fatal path.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crc.h"
#include "efs.h"
#include "efs_vnode.h"
#include "flash_env.h"
#include "fs_counters.h"
#include "fs_mount_faults.h"
#include "fs_osal.h"
#include "fs_pm_env.h"
#include "fs_zod2.h"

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

// The image's own mount (no mount data: "0:ZOD2APPS" and the page
// manager of its own) of a file system whose newest copy is of an older
// format: the database's group words are cleared once, the next copies are
// of the current version, and no later mount sets a step again.
TEST(MountFaults, AnOlderSuperblockIsUpgradedOnceByTheImagesMount) {
  pmt::run(flt::fresh_dir("mf-upgrade"), [] {
    make_small_fs();
    {
      pmt::engine e;
      ASSERT_EQ(e.rc, 0);
      alignas(128) static uint8_t page[2048];
      memcpy(page, e.pm.sb.page, sizeof page);
      uint16_t version = 37, age = (uint16_t)(fs_sb_get16(&e.pm.sb, FS_SB_AGE) + 1);  // format 18 on NAND
      memcpy(page + FS_SB_VERSION, &version, 2);
      memcpy(page + FS_SB_AGE, &age, 2);
      uint32_t crc = crc30_calc(page, sizeof page * 8 - 32);
      memcpy(page + sizeof page - 4, &crc, 4);
      ASSERT_EQ(e.pm.dev->ops.is_page_erased(e.pm.dev, 47 * 64), 1);
      ASSERT_EQ(fs_device_write_page(e.pm.dev, 47 * 64, page, 0), 0);
      pmt::close_device();
    }
    auto image_mount = [] {
      fs_osal_reset_state();
      fs_malloc_init();
      fs_counters_init();
      fs_profile_init();
      efs_vnode_init();
      efs_api_init();
      efs_register_fs("ZOD2", fs_zod2_instance());
      efs_nodev_register();
      forget_sent();
      return efs_mount_root("ZOD2", nullptr);
    };
    ASSERT_EQ(image_mount(), 0);
    EXPECT_TRUE(sent("fs_db: upgrade clears the nodes' groups"));
    expect_intact("upgraded");
    // Enough changes for the next copies.
    for (uint32_t i = 0; i < 30; i++) {
      std::string path = "/u" + std::to_string(i);
      int fd = efs_open(path.c_str(), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(efs_write(fd, "upgrade", 7), 7);
      ASSERT_EQ(efs_close(fd), 0);
    }
    for (int boot = 0; boot < 2; boot++) {
      ASSERT_EQ(image_mount(), 0);
      EXPECT_FALSE(sent("fs_db: upgrade")) << boot;
      expect_intact("after the upgrade");
    }
    pmt::engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(fs_sb_get16(&e.pm.sb, FS_SB_VERSION), 45);
    EXPECT_EQ(e.pm.sb.upgrade, 0u);
    pmt::close_device();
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
