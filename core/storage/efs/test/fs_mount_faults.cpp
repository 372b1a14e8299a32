// The mount-fault tests' small file system, its faults and the check of
// what a mount of it keeps.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_nand.h"
#include "efs.h"
#include "f3_msg.h"
#include "flash_env.h"
#include "fs_mount_faults.h"
#include "fs_pm_env.h"
#include "zod2_engine.h"
#include "zod2_tree.h"

// The error messages sent (the test links with the sends wrapped).
namespace {
std::vector<std::string> g_errors, g_sent;
void note(const f3_msg_const *rec) {
  if (rec->level == F3_LVL_ERROR) g_errors.push_back(rec->text.str);
  g_sent.push_back(rec->text.str);
}
}  // namespace
extern "C" void __real_f3_msg_send0(const f3_msg_const *rec);
extern "C" void __real_f3_msg_send1(const f3_msg_const *rec, uint32_t a1);
extern "C" void __real_f3_msg_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2);
extern "C" void __real_f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3);
extern "C" void __wrap_f3_msg_send0(const f3_msg_const *rec) {
  note(rec);
  __real_f3_msg_send0(rec);
}
extern "C" void __wrap_f3_msg_send1(const f3_msg_const *rec, uint32_t a1) {
  note(rec);
  __real_f3_msg_send1(rec, a1);
}
extern "C" void __wrap_f3_msg_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2) {
  note(rec);
  __real_f3_msg_send2(rec, a1, a2);
}
extern "C" void __wrap_f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3) {
  note(rec);
  __real_f3_msg_send3(rec, a1, a2, a3);
}

namespace mft {

namespace {

std::string content(size_t n, uint32_t seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)(seed * 29 + i * 13 + i / 7);
  return s;
}

}  // namespace

bool sent(const std::string &text) {
  for (const std::string &e : g_sent)
    if (e.find(text) != std::string::npos) return true;
  return false;
}
void forget_sent() { g_sent.clear(); }

bool said(const std::string &text) {
  for (const std::string &e : g_errors)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

mounted::mounted() {
  g_errors.clear();
  ok = z2e::mount(pm.get(), pmt::open_device());
}
mounted::~mounted() { pmt::close_device(); }

const std::vector<std::pair<std::string, std::string>> &small_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"/a", content(40, 1)},      {"/d/b", content(3000, 2)}, {"/d/c", content(200, 3)},
      {"/e", content(9000, 4)},    {"/d/f", content(129, 5)},  {"/g", content(5000, 6)},
  };
  return files;
}

void make_small_fs(uint32_t extra) {
  mounted m;
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(efs_mkdir("/d", 0755), 0) << efs_errno;
  std::vector<std::pair<std::string, std::string>> files = small_files();
  for (uint32_t i = 0; i < extra; i++) files.emplace_back("/x" + std::to_string(i), content(60 + 37 * i, 20 + i));
  for (const auto &[path, data] : files) {
    int fd = efs_open(path.c_str(), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(efs_write(fd, data.data(), (uint32_t)data.size()), (int32_t)data.size()) << path;
    ASSERT_EQ(efs_close(fd), 0) << path;
  }
}

std::vector<uint32_t> log_region_pages() {
  std::vector<uint32_t> pages;
  fs_device_t d = pmt::open_device();
  for (uint32_t b = pmt::kBlocks - 8; b < pmt::kBlocks; b++)
    for (uint32_t i = 0; i < 64; i++)
      if (d->ops.is_page_erased(d, b * 64 + i) != 1) pages.push_back(b * 64 + i);
  pmt::close_device();
  return pages;
}

void make_unreadable(uint32_t page) { board_nand_bit_flips(pmt::kFirstBlock * 64 + page, 9); }
void make_readable(uint32_t page) { board_nand_bit_flips(pmt::kFirstBlock * 64 + page, 0); }

void expect_intact(const std::string &what) {
  for (const auto &[path, data] : small_files()) {
    std::string got;
    EXPECT_TRUE(z2t::efs_read_file(path, &got) && got == data) << what << ": " << path << " not intact";
  }
}

namespace {

outcome check_mount(const std::string &what, z2t::tree *seen) {
  mounted m;
  if (!m.ok) {
    EXPECT_FALSE(g_errors.empty()) << what << ": refused without a message";
    return outcome::refused;
  }
  EXPECT_EQ(m.pm->mount_report & FS_PM_MOUNT_FRESH, 0u) << what << ": formatted";
  bool lost = (m.pm->mount_report & (FS_PM_MOUNT_LOG_LOST | FS_PM_MOUNT_LOG_TORN)) != 0;
  if (lost) {
    EXPECT_TRUE(said("log: page %d lost") || said("log: last pages from %d unreadable")) << what;
  }
  for (const auto &[path, data] : small_files()) {
    std::string got;
    if (!z2t::efs_read_file(path, &got)) {
      EXPECT_TRUE(lost) << what << ": " << path << " lost without a word";
      continue;
    }
    // Changes logged after a lost page are not mounted: a file may stand as
    // an earlier write left it, never with other bytes.
    EXPECT_TRUE(got == (lost ? data.substr(0, got.size()) : data))
        << what << ": " << path << " holds other bytes (" << got.size() << " of " << data.size() << ")";
  }
  // The file system takes changes, and the next mount finds what this one
  // saw and the change.
  std::string after = content(700, 9);
  int fd = efs_open("/after", EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << what;
  EXPECT_EQ(efs_write(fd, after.data(), (uint32_t)after.size()), (int32_t)after.size()) << what;
  EXPECT_EQ(efs_close(fd), 0) << what;
  z2t::efs_tree("", seen);
  return lost ? outcome::reported : outcome::intact;
}

}  // namespace

outcome check_fault(uint32_t page, const std::string &what, uint32_t extra) {
  make_small_fs(extra);
  make_unreadable(page);
  z2t::tree seen;
  outcome first = check_mount(what, &seen);
  {
    // Every later mount: the same refusal, or the same files.
    mounted again;
    if (first == outcome::refused) {
      EXPECT_FALSE(again.ok) << what << ": refused once, mounted the next time";
    } else {
      EXPECT_TRUE(again.ok) << what << ": mounted once, refused the next time";
      z2t::tree now;
      if (again.ok) z2t::efs_tree("", &now);
      EXPECT_EQ(z2t::tree_diff(now, seen), "") << what;
    }
  }
  make_readable(page);
  mounted healed;
  EXPECT_TRUE(healed.ok) << what;
  if (!healed.ok) return first;
  if (first == outcome::refused) {
    // Nothing was changed: once the page reads again every file is there.
    expect_intact(what + ", readable again");
  } else {
    // The page readable again brings back none of what the first mount left
    // out: its checkpoint put the pages it did not replay behind the head.
    z2t::tree now;
    z2t::efs_tree("", &now);
    EXPECT_EQ(z2t::tree_diff(now, seen), "") << what << ", readable again";
  }
  return first;
}

}  // namespace mft
