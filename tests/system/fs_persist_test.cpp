// Files on the image's root file system outlive a run of appsfw: what the
// image wrote at start-up, and a file put on its chip from outside, are found
// on the chip of the same --state by the real mount in this process.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "efs.h"
#include "flash_env.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "fs_pm_data.h"
#include "image.h"
#include "zod2_engine.h"
#include "zod2_tree.h"

namespace {

bool is_dir(const char *path) {
  efs_stat_type st;
  return efs_lstat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
}

// Boots the image on state and lets it run a while (virtual time).
void boot(const std::string &state) {
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
}

// Mounts the chip of state as the image does ("0:ZOD2APPS" of the partition
// table the modem lays out) and runs body on it.
void on_chip(const std::string &state, const std::function<void()> &body) {
  auto mounted = [&] {
    fs_device_t dev = fs_device_open(0, 0);
    ASSERT_NE(dev, nullptr);
    auto pm = std::make_unique<fs_pm_data>();
    ASSERT_TRUE(z2e::mount(pm.get(), dev));
    // The image formatted the blank chip; nothing after it may.
    EXPECT_EQ(pm->mount_report & FS_PM_MOUNT_FRESH, 0u);
    body();
    fs_device_close(dev);
  };
  flt::run(state, mounted, false);
}

std::string note(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 13 + i / 7);
  return s;
}

TEST(FsPersist, FilesWrittenInOneRunAreThereInTheNext) {
  std::string state = harness::fresh_state_dir("fs-persist");
  boot(state);
  // The first run formatted the blank chip and made its private trees.
  const std::string small = note(40), big = note(9000);
  on_chip(state, [&] {
    EXPECT_TRUE(is_dir("/.efs_private"));
    EXPECT_TRUE(is_dir("/safe"));
    ASSERT_EQ(efs_mkdir("/kept", 0755), 0);
    for (const auto &[path, data] : {std::pair{"/kept/small", small}, std::pair{"/kept/big", big}}) {
      int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(efs_write(fd, data.data(), (uint32_t)data.size()), (int32_t)data.size()) << path;
      ASSERT_EQ(efs_close(fd), 0);
    }
  });
  // Two more runs mount the same chip, neither formats it nor loses the files.
  boot(state);
  boot(state);
  on_chip(state, [&] {
    EXPECT_TRUE(is_dir("/.efs_private"));
    EXPECT_TRUE(is_dir("/safe"));
    std::string got;
    ASSERT_TRUE(z2t::efs_read_file("/kept/small", &got));
    EXPECT_EQ(got, small);
    ASSERT_TRUE(z2t::efs_read_file("/kept/big", &got));
    EXPECT_EQ(got, big);
  });
}

// ZOD2's info record changed into one it does not know: the image starts
// without the file system (neither a fatal stop, met again at every boot,
// nor a format), hxfs says why and changes nothing, and once the record is
// as it was every file is there.
TEST(FsPersist, AChipWhoseFileSystemCannotBeMountedBootsWithoutItAndKeepsIt) {
  std::string state = harness::fresh_state_dir("fs-unknown");
  boot(state);
  const std::string small = note(300);
  on_chip(state, [&] {
    int fd = efs_open("/kept", EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(efs_write(fd, small.data(), (uint32_t)small.size()), (int32_t)small.size());
    ASSERT_EQ(efs_close(fd), 0);
  });
  // The record's first byte flipped, through the page manager alone.
  auto flip_record = [&] {
    flt::run(state, [] {
      fs_malloc_init();
      fs_counters_init();
      fs_device_t dev = fs_device_open(0, 0);
      ASSERT_NE(dev, nullptr);
      auto pm = std::make_unique<fs_pm_data>();
      ASSERT_EQ(fs_pm_init(pm.get(), dev), 0);
      fs_pm_t p = &pm->pm;
      alignas(128) static uint8_t page[4096];
      uint32_t info = p->ops.get_info(p, 3);
      p->ops.read_page(p, info, page);
      page[0] ^= 1;
      p->ops.begin_transaction(p);
      p->ops.store_page(p, info, page, 0);
      p->ops.end_transaction(p);
      fs_device_close(dev);
    }, false);
  };
  flip_record();
  for (int run = 0; run < 2; run++) {
    harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--state", state});
    EXPECT_EQ(r.exit_status, 0) << r.console;
  }
  harness::image_result ls = harness::run_hxfs({"--state", state, "ls", "/"});
  EXPECT_EQ(ls.exit_status, 2) << ls.console;
  EXPECT_NE(ls.console.find("hxfs: the file system in " + state + " cannot be mounted"), std::string::npos)
      << ls.console;
  flip_record();
  on_chip(state, [&] {
    std::string got;
    ASSERT_TRUE(z2t::efs_read_file("/kept", &got));
    EXPECT_EQ(got, small);
    EXPECT_TRUE(is_dir("/.efs_private"));
  });
}

// A byte flipped in every superblock copy on the chip's file (a young file
// system has one or two): the chip is not blank, so it is not formatted;
// the image starts without it, hxfs refuses, and with the bytes back every
// file is there.
TEST(FsPersist, AChipWhoseSuperblockCopiesAreDamagedIsNotFormatted) {
  std::string state = harness::fresh_state_dir("fs-copies");
  boot(state);
  const std::string small = note(500);
  on_chip(state, [&] {
    int fd = efs_open("/kept", EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(efs_write(fd, small.data(), (uint32_t)small.size()), (int32_t)small.size());
    ASSERT_EQ(efs_close(fd), 0);
  });
  // The copies: pages (2048 bytes and 64 of spare) with the magic at byte 8.
  std::vector<uint8_t> img = flt::file_bytes(state + "/nand.img");
  std::vector<size_t> copies;
  for (size_t at = 0; at + 2112 <= img.size(); at += 2112)
    if (memcmp(&img[at + 8], "EFSSuper", 8) == 0) copies.push_back(at);
  ASSERT_FALSE(copies.empty());
  auto flip = [&] {
    FILE *f = fopen((state + "/nand.img").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (size_t at : copies) {
      ASSERT_EQ(fseek(f, (long)(at + 100), SEEK_SET), 0);
      int c = fgetc(f);
      ASSERT_EQ(fseek(f, (long)(at + 100), SEEK_SET), 0);
      fputc(c ^ 0x5A, f);
    }
    fclose(f);
  };
  flip();
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--state", state});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  harness::image_result ls = harness::run_hxfs({"--state", state, "ls", "/"});
  EXPECT_EQ(ls.exit_status, 2) << ls.console;
  EXPECT_NE(ls.console.find("cannot be mounted"), std::string::npos) << ls.console;
  flip();
  on_chip(state, [&] {
    std::string got;
    ASSERT_TRUE(z2t::efs_read_file("/kept", &got));
    EXPECT_EQ(got, small);
  });
}

// A byte flipped in a log page with later pages after it: the mount ends its
// replay there rather than stop by the fatal path at every boot, and hxfs
// says that changes were lost.
TEST(FsPersist, ADamagedLogPageIsReportedAndTheChipStaysUsable) {
  std::string state = harness::fresh_state_dir("fs-log");
  boot(state);
  on_chip(state, [&] {
    for (const char *path : {"/a", "/b", "/c", "/d"}) {
      std::string data = note(300);
      int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(efs_write(fd, data.data(), (uint32_t)data.size()), (int32_t)data.size());
      ASSERT_EQ(efs_close(fd), 0);
    }
  });
  // Log pages lie in the blocks of the copies: a sequence number, then
  // 0xFFFFFFFF; the third newest has two after it.
  std::vector<uint8_t> img = flt::file_bytes(state + "/nand.img");
  std::vector<std::pair<uint32_t, size_t>> pages;
  for (size_t at = 0; at + 2112 * 64 <= img.size(); at += 2112 * 64) {
    if (memcmp(&img[at + 8], "EFSSuper", 8) != 0) continue;
    for (size_t p = at + 2112; p < at + 2112 * 64; p += 2112) {
      uint32_t seq, mark;
      memcpy(&seq, &img[p], 4);
      memcpy(&mark, &img[p + 4], 4);
      if (mark == 0xFFFFFFFFu && seq != 0xFFFFFFFFu && seq != 0) pages.emplace_back(seq, p);
    }
  }
  std::sort(pages.begin(), pages.end());
  ASSERT_GE(pages.size(), 3u);
  size_t at = pages[pages.size() - 3].second + 40;
  FILE *f = fopen((state + "/nand.img").c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, (long)at, SEEK_SET), 0);
  fputc(img[at] ^ 0x5A, f);
  fclose(f);
  harness::image_result ls = harness::run_hxfs({"--state", state, "ls", "/"});
  EXPECT_EQ(ls.exit_status, 0) << ls.console;
  EXPECT_NE(ls.console.find("hxfs: the file system in " + state + " lost the changes logged after a damaged log page"),
            std::string::npos)
      << ls.console;
  boot(state);
  boot(state);
  EXPECT_EQ(harness::run_hxfs({"--state", state, "ls", "/"}).exit_status, 0);
}

}  // namespace
