// ZOD2 mounted over the stand-in page manager and driven through the public
// efs_* calls: a table of file operations compared by meaning with the same
// operations on a host directory (over the real engine too), promotion at
// byte 129, long names, power cuts, running out of space and mounting again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bam_env.h"
#include "efs.h"
#include "efs_vnode.h"
#include "fs_counters.h"
#include "fs_osal.h"
#include "flash_env.h"
#include "fs_pm_env.h"
#include "fs_pm_standin.h"
#include "fs_zod2.h"
#include "vekt.h"
#include "zod2_engine.h"
#include "zod2_tree.h"

namespace {

using z2t::efs_read_file;
using z2t::efs_tree;
using z2t::host_dir;
using z2t::host_tree;
using z2t::same_tree;
using z2t::tree;

constexpr uint32_t kP = 512;

struct rig {
  std::unique_ptr<pm_standin> pm;
  fs_device_data dev;
  explicit rig(uint32_t clusters, uint32_t page = kP) : pm(new pm_standin(page, clusters)), dev(standin_device(page)) {}
  void mount() {
    efs_vnode_init();
    efs_api_init();
    efs_register_fs("ZOD2", fs_zod2_instance());
    efs_nodev_register();
    fs_zod2_mount_data md{pm.get(), &dev};
    ASSERT_EQ(efs_mount_root("ZOD2", &md), 0);
  }
  // Power comes back: a fresh page manager on what was durable, mounted again.
  void remount() {
    pm.reset(new pm_standin(*pm, true));
    mount();
  }
};

void run(const std::function<void()> &body) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    fs_profile_init();
    body();
  });
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (seed * 7 + i * 13 + i / 97) % 26);
  return s;
}

// --- the two sides of the mirror -----------------------------------------------

int efs_err() { return -efs_errno; }

int efs_write_all(int fd, const std::string &d) {
  for (size_t at = 0; at < d.size();) {
    int32_t n = efs_write(fd, d.data() + at, (uint32_t)(d.size() - at));
    if (n <= 0) return efs_err();
    at += (size_t)n;
  }
  return 0;
}

int efs_put_file(const std::string &p, const std::string &d, int flags, int64_t off) {
  int fd = efs_open(p.c_str(), flags, 0644);
  if (fd < 0) return efs_err();
  int r = 0;
  if (off >= 0 && efs_lseek(fd, (int32_t)off, 0) < 0) r = efs_err();
  if (!r) r = efs_write_all(fd, d);
  efs_close(fd);
  return r;
}

int host_put_file(const std::string &p, const std::string &d, int flags, int64_t off) {
  int fd = open(p.c_str(), flags, 0644);
  if (fd < 0) return -errno;
  int r = 0;
  if (off >= 0 && lseek(fd, off, SEEK_SET) < 0) r = -errno;
  if (!r && write(fd, d.data(), d.size()) != (ssize_t)d.size()) r = -errno;
  close(fd);
  return r;
}

enum class op { mkdir, rmdir, write, append, pwrite, truncate, unlink, rename, symlink, read };

struct step {
  step(op o_, std::string a_, std::string b_ = "", size_t len_ = 0, uint32_t seed_ = 0)
      : o(o_), a(std::move(a_)), b(std::move(b_)), len(len_), seed(seed_) {}
  op o;
  std::string a, b;
  size_t len;  // data length, truncate length or write offset
  uint32_t seed;
};

int efs_step(const step &s) {
  std::string a = "/" + s.a, b = "/" + s.b;
  std::string d = pattern(s.len, s.seed);
  int r = 0;
  switch (s.o) {
  case op::mkdir: r = efs_mkdir(a.c_str(), 0755); break;
  case op::rmdir: r = efs_rmdir(a.c_str()); break;
  case op::write: return efs_put_file(a, d, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, -1);
  case op::append: return efs_put_file(a, d, EFS_O_WRONLY | EFS_O_APPEND, -1);
  case op::pwrite: return efs_put_file(a, pattern(100, s.seed), EFS_O_RDWR, (int64_t)s.len);
  case op::truncate: r = efs_truncate(a.c_str(), (int32_t)s.len); break;
  case op::unlink: r = efs_unlink(a.c_str()); break;
  case op::rename: r = efs_rename(a.c_str(), b.c_str()); break;
  case op::symlink: r = efs_symlink(s.b.c_str(), a.c_str()); break;
  case op::read: {
    std::string got;
    return efs_read_file(a, &got) ? 0 : efs_err();
  }
  }
  return r < 0 ? efs_err() : 0;
}

int host_step(const std::string &root, const step &s) {
  std::string a = root + "/" + s.a, b = root + "/" + s.b;
  std::string d = pattern(s.len, s.seed);
  int r = 0;
  switch (s.o) {
  case op::mkdir: r = mkdir(a.c_str(), 0755); break;
  case op::rmdir: r = rmdir(a.c_str()); break;
  case op::write: return host_put_file(a, d, O_CREAT | O_WRONLY | O_TRUNC, -1);
  case op::append: return host_put_file(a, d, O_WRONLY | O_APPEND, -1);
  case op::pwrite: return host_put_file(a, pattern(100, s.seed), O_RDWR, (int64_t)s.len);
  case op::truncate: r = truncate(a.c_str(), (off_t)s.len); break;
  case op::unlink: r = unlink(a.c_str()); break;
  case op::rename: r = rename(a.c_str(), b.c_str()); break;
  case op::symlink: r = symlink(s.b.c_str(), a.c_str()); break;
  case op::read: {
    int fd = open(a.c_str(), O_RDONLY);
    if (fd < 0) return -errno;
    close(fd);
    return 0;
  }
  }
  return r < 0 ? -errno : 0;
}

// The same failure, by meaning: EFS numbers against the host's errno.
bool same_error(int efs, int host) {
  static const std::map<int, std::set<int>> kMeaning = {
      {-EFS_ENOENT, {-ENOENT}},   {-EFS_EEXIST, {-EEXIST}},       {-EFS_ENOTDIR, {-ENOTDIR}},
      {-EFS_EISDIR, {-EISDIR}},   {-EFS_ENOTEMPTY, {-ENOTEMPTY}}, {-EFS_EINVAL, {-EINVAL}},
      {-EFS_EPERM, {-EPERM, -EISDIR}}, {-EFS_ENAMETOOLONG, {-ENAMETOOLONG}}};
  if (efs == 0 || host == 0) return efs == host;
  auto it = kMeaning.find(efs);
  return it != kMeaning.end() && it->second.count(host);
}

const std::string k103(103, 'm'), k104(104, 'n'), k255 = std::string(100, 'q') + std::string(40, 'r');

const std::vector<step> kSteps = {
    {op::mkdir, "a"},
    {op::mkdir, "a/b"},
    {op::mkdir, "a"},  // exists
    {op::write, "a/f", "", 5, 1},
    {op::write, "a/g", "", 128, 2},
    {op::append, "a/g", "", 1, 3},  // byte 129 moves it to an inode
    {op::write, "a/h", "", 600, 4},
    {op::pwrite, "a/h", "", 7000, 5},  // a hole, then the single-indirect tree
    {op::truncate, "a/h", "", 300},
    {op::truncate, "a/h", "", 5000},  // grows with zeros, not the old bytes
    {op::write, "big", "", 90000, 6},  // into the double-indirect tree
    {op::truncate, "big", "", 70000},
    {op::pwrite, "big", "", 80000, 7},
    {op::truncate, "big", "", 0},
    {op::write, "big", "", 100, 8},
    {op::truncate, "a/f", "", 40},
    {op::truncate, "a/f", "", 2},
    {op::append, "a/f", "", 300, 9},
    {op::rename, "a/f", "a/b/f2"},
    {op::rename, "a/b", "c"},
    {op::rename, "c", "c/inside"},  // into itself
    {op::rmdir, "a"},              // not empty
    {op::unlink, "a"},             // a directory
    {op::symlink, "lnk", "a/g"},
    {op::read, "lnk"},
    {op::symlink, "lnk", "elsewhere"},  // exists
    {op::write, "x", "", 10, 10},
    {op::rename, "a/h", "x"},  // over a file
    {op::mkdir, "empty"},
    {op::rename, "a/g", "empty"},  // a file over a directory
    {op::rmdir, "empty"},
    {op::rename, "c", "x"},    // a directory over a file
    {op::mkdir, "e"},
    {op::write, "e/in", "", 3, 11},
    {op::rename, "a", "e"},  // over a directory that is not empty
    {op::unlink, "e/in"},
    {op::rename, "a", "e"},  // over an empty one
    {op::unlink, "missing"},
    {op::read, "missing"},
    {op::mkdir, "e/" + k104},
    {op::write, "e/" + k104 + "/" + k255, "", 700, 12},
    {op::write, "e/" + k103, "", 20, 13},
    {op::rename, "e/" + k104 + "/" + k255, "e/" + k103},
    {op::rename, "e/" + k103, "e/" + k104 + "/" + k255},
    {op::rmdir, "e/" + k104},
    {op::unlink, "e/" + k104 + "/" + k255},
    {op::rmdir, "e/" + k104},
    {op::write, "c/f2", "", 3, 14},  // O_TRUNC over a longer file
    {op::rmdir, "c"},
    {op::unlink, "c/f2"},
    {op::rmdir, "c"},
};

// The table against a host directory, then the tree after a remount: all
// of it is on flash.
void mirror_table(const std::function<void()> &remount) {
  host_dir host;
  ASSERT_FALSE(host.path.empty());
  for (size_t i = 0; i < kSteps.size(); i++) {
    const step &s = kSteps[i];
    int e = efs_step(s), h = host_step(host.path, s);
    EXPECT_TRUE(same_error(e, h)) << "step " << i << " (" << s.a << ", " << s.b << "): efs " << e << " host "
                                  << h;
    tree te, th;
    efs_tree("", &te);
    host_tree(host.path, "", &th);
    ASSERT_TRUE(same_tree(te, th)) << "after step " << i << " (" << s.a.substr(0, 40) << ")";
  }
  tree before, after;
  efs_tree("", &before);
  remount();
  efs_tree("", &after);
  EXPECT_TRUE(same_tree(before, after));
}

TEST(Zod2, FileBehaviourMatchesAHostDirectoryByMeaning) {
  for (uint32_t page : {512u, 2048u}) {
    SCOPED_TRACE(page);
    run([&] {
      rig r(2500, page);
      r.mount();
      mirror_table([&] { r.remount(); });
    });
  }
}

// The same over the real page manager on the NAND model's test partition.
TEST(Zod2, FileBehaviourMatchesAHostDirectoryOverTheEngine) {
  pmt::run(flt::fresh_dir("zod2-mirror"), [] {
    fs_device_t dev = pmt::open_device();
    auto pm = std::make_unique<fs_pm_data>();
    ASSERT_TRUE(z2e::mount(pm.get(), dev));
    mirror_table([&] {
      // What the flash holds, read by a page manager made anew.
      pm = std::make_unique<fs_pm_data>();
      ASSERT_TRUE(z2e::mount(pm.get(), dev));
    });
    pmt::close_device();
  });
}

// The NAND page that holds these bytes at its start (none: ~0u).
uint32_t device_page_holding(const std::string &bytes) {
  std::vector<uint8_t> raw(2112);
  for (uint32_t p = pmt::kFirstBlock * 64; p < (pmt::kFirstBlock + pmt::kBlocks) * 64; p++)
    if (board_nand_peek(p, raw.data(), (uint32_t)raw.size()) == 0 && memcmp(raw.data(), bytes.data(), bytes.size()) == 0)
      return p;
  return ~0u;
}

// A data page of one file that the ECC cannot correct fails that file's
// reads and writes of it with an I/O error; the rest of the file system,
// a mount after it and the collector passing its block go on.
TEST(Zod2, AnUnreadableDataPageFailsItsFileWithAnIoErrorOnly) {
  pmt::run(flt::fresh_dir("zod2-eio"), [] {
    fs_device_t dev = pmt::open_device();
    auto pm = std::make_unique<fs_pm_data>();
    ASSERT_TRUE(z2e::mount(pm.get(), dev));
    std::string a = pattern(3 * 2048, 5), b = pattern(5000, 9), b2 = pattern(7000, 11);
    ASSERT_EQ(efs_put_file("/a", a, EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_put_file("/b", b, EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    uint32_t page = device_page_holding(a.substr(2048, 64));
    ASSERT_NE(page, ~0u);
    board_nand_bit_flips(page, 5);  // one beyond the chip's strength
    auto remount = [&] {
      pm = std::make_unique<fs_pm_data>();
      ASSERT_TRUE(z2e::mount(pm.get(), dev));
    };
    auto check_a = [&] {
      int fd = efs_open("/a", EFS_O_RDWR);
      ASSERT_GE(fd, 0);
      std::string got(2048, 0);
      EXPECT_EQ(efs_read(fd, got.data(), 2048), 2048);
      EXPECT_EQ(got, a.substr(0, 2048));
      EXPECT_EQ(efs_read(fd, got.data(), 2048), -1);
      EXPECT_EQ(efs_errno, EFS_EIO);
      // A read across the page returns what comes before it.
      std::string across(4096, 0);
      EXPECT_EQ(efs_lseek(fd, 1000, 0), 1000);
      EXPECT_EQ(efs_read(fd, across.data(), 4096), 1048);
      EXPECT_EQ(across.substr(0, 1048), a.substr(1000, 1048));
      EXPECT_EQ(efs_lseek(fd, 2100, 0), 2100);
      EXPECT_EQ(efs_write(fd, "x", 1), -1);
      EXPECT_EQ(efs_errno, EFS_EIO);
      EXPECT_EQ(efs_lseek(fd, 4096, 0), 4096);
      EXPECT_EQ(efs_read(fd, got.data(), 2048), 2048);
      EXPECT_EQ(got, a.substr(4096));
      EXPECT_EQ(efs_close(fd), 0);
      // A truncation inside the page clears the rest of it: refused alike.
      EXPECT_EQ(efs_truncate("/a", 2100), -1);
      EXPECT_EQ(efs_errno, EFS_EIO);
      efs_stat_type st{};
      ASSERT_EQ(efs_stat("/a", &st), 0);
      EXPECT_EQ(st.st_size, a.size());
    };
    remount();
    check_a();
    std::string got;
    ASSERT_TRUE(efs_read_file("/b", &got));
    EXPECT_EQ(got, b);
    ASSERT_EQ(efs_put_file("/b", b2, EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_put_file("/c", b, EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    remount();
    check_a();
    ASSERT_TRUE(efs_read_file("/b", &got));
    EXPECT_EQ(got, b2);
    ASSERT_TRUE(efs_read_file("/c", &got));
    EXPECT_EQ(got, b);
    // The collector passes the page's block: it moves the page as it is,
    // still unreadable, and reclaims the block.
    for (uint32_t i = 0; i < 700; i++)
      ASSERT_EQ(efs_put_file("/b", pattern(7000, 20 + i % 7), EFS_O_WRONLY | EFS_O_TRUNC, -1), 0) << i;
    uint32_t moved = device_page_holding(a.substr(2048, 64));
    ASSERT_NE(moved, ~0u);
    EXPECT_NE(moved, page);
    board_nand_bit_flips(page, 0);  // the old cells are not the copy's
    check_a();
    remount();
    check_a();
    ASSERT_TRUE(efs_read_file("/b", &got));
    EXPECT_EQ(got, pattern(7000, 20 + 699 % 7));
    ASSERT_TRUE(efs_read_file("/c", &got));
    EXPECT_EQ(got, b);
    pmt::close_device();
  });
}

// The NAND page of a cluster as the page manager maps it.
uint32_t device_page_of(fs_pm_data *pm, uint32_t cluster) {
  uint32_t page = fs_pm_ptable_nand.get_forward(&pm->pt, cluster);
  return page == FS_PTABLE_NONE ? ~0u : pmt::kFirstBlock * 64 + page;
}

// The live database leaf whose entries hold this name.
uint32_t leaf_holding(fs_pm_data *pm, const std::string &name) {
  std::vector<uint8_t> raw(2112);
  for (uint32_t c = 1; c < fs_zod2_buffer()->count; c++) {
    uint32_t page = device_page_of(pm, c);
    if (page == ~0u || board_nand_peek(page, raw.data(), (uint32_t)raw.size()) != 0) continue;
    uint32_t tag = 0;
    if (fs_pm_ptable_nand.get_reverse(&pm->pt, page - pmt::kFirstBlock * 64, &tag) < 0 || tag != FS_TAG_DB) continue;
    if (raw[17] != 0) continue;  // a leaf's level
    if (std::search(raw.begin() + 18, raw.begin() + 2048, name.begin(), name.end()) != raw.begin() + 2048) return page;
  }
  return ~0u;
}

// The page-table page that holds the forward entry of a cluster.
uint32_t forward_leaf_of(fs_pm_data *pm, uint32_t cluster) {
  const fs_ptable &pt = pm->pt;
  uint32_t k = pt.ptable_depth - 1, first = cluster & ~(pt.ptable_fanout - 1);
  uint32_t id = FS_PTABLE_ID(0u, k, first);
  for (uint32_t p = pm->gc.start; p < pm->gc.end; p++)
    if ((uint32_t)fs_pm_ptable_nand.get_reverse(&pm->pt, p, nullptr) == id) return pmt::kFirstBlock * 64 + p;
  return ~0u;
}

// The page-table page that holds the reverse entry of a page.
uint32_t reverse_leaf_of(fs_pm_data *pm, uint32_t page) {
  const fs_ptable &pt = pm->pt;
  uint32_t id = FS_PTABLE_ID(1u, pt.ptable_depth - 1, page & ~(pt.ptable_fanout - 1));
  for (uint32_t p = pm->gc.start; p < pm->gc.end; p++)
    if ((uint32_t)fs_pm_ptable_nand.get_reverse(&pm->pt, p, nullptr) == id) return pmt::kFirstBlock * 64 + p;
  return ~0u;
}

// The first cluster at or above from whose page starts with these bytes.
uint32_t cluster_holding(fs_pm_data *pm, const std::string &bytes, uint32_t from) {
  std::vector<uint8_t> raw(2112);
  for (uint32_t c = from; c < fs_zod2_buffer()->count; c++) {
    uint32_t page = device_page_of(pm, c);
    if (page != ~0u && board_nand_peek(page, raw.data(), (uint32_t)raw.size()) == 0 &&
        memcmp(raw.data(), bytes.data(), bytes.size()) == 0)
      return c;
  }
  return ~0u;
}

// A page of the file system's own records that the ECC cannot correct, an
// inode, a database node or a bitmap page, fails the operations that need
// it with an I/O error, as a data page does (a forward page-table page is
// rebuilt from the reverse map instead, and its files read whole): every
// other file still reads and takes writes, nothing stored is lost, a change
// that failed left nothing of itself, and mounts after it go on.
TEST(Zod2, AnUnreadableRecordPageFailsItsOperationsWithAnIoErrorOnly) {
  using files = std::map<std::string, std::string>;
  struct kase {
    const char *name;
    std::function<void(files &)> make;                          // the case's own files
    std::function<uint32_t(fs_pm_data *, const files &)> page;  // the page to spoil
    std::function<void(const files &)> fails;                   // what needs it, after each mount
    // A second page spoilt with it, and what holds once both read again.
    std::function<uint32_t(fs_pm_data *, const files &)> also = nullptr;
    std::function<void(const files &)> after = nullptr;
    // Whether the rest of the file system still takes changes. A page-table
    // page lost for good whose changes wait in the journal keeps the log
    // pages they came from: changes are refused (EFS_EIO) once the log can
    // keep no more, and the files still read.
    bool changes_go_on = true;
  };
  auto put_all = [](const files &f) {
    for (auto &[p, d] : f) EXPECT_EQ(efs_put_file(p, d, EFS_O_CREAT | EFS_O_WRONLY, -1), 0) << p;
  };
  const kase cases[] = {
      {"inode",
       [&](files &f) {
         // 16 inodes a cluster: the last ones made are in the second one,
         // where the next new inode goes too.
         auto name = [](int i) {
           char n[8];
           snprintf(n, sizeof n, "/i%02d", i);
           return std::string(n);
         };
         for (int i = 0; i < 20; i++) f[name(i)] = pattern(300, 40 + i);
         put_all(f);
         for (int i = 12; i < 20; i++) f.erase(name(i));
       },
       [](fs_pm_data *pm, const files &) {
         efs_stat_type st{};
         EXPECT_EQ(efs_stat("/i19", &st), 0);
         return device_page_of(pm, st.st_ino / 16);
       },
       [](const files &f) {
         for (auto &[p, d] : f) {
           std::string got;
           EXPECT_TRUE(efs_read_file(p, &got) && got == d) << p << " shares no cluster with the bad inodes";
         }
         efs_stat_type st{};
         EXPECT_EQ(efs_stat("/i19", &st), -1);
         EXPECT_EQ(efs_errno, EFS_EIO);
         EXPECT_EQ(efs_open("/i12", EFS_O_RDWR), -1);
         EXPECT_EQ(efs_errno, EFS_EIO);
         // A file that grows out of its record takes the next inode, in
         // the same cluster: the write fails and the file stays as it was.
         ASSERT_EQ(efs_put_file("/grown", "", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
         EXPECT_EQ(efs_put_file("/grown", pattern(300, 3), EFS_O_WRONLY, -1), -EFS_EIO);
         ASSERT_EQ(efs_stat("/grown", &st), 0);
         EXPECT_EQ(st.st_size, 0u);
         EXPECT_EQ(efs_unlink("/grown"), 0);
       }},
      {"tree node",
       [&](files &f) {
         for (int i = 0; i < 60; i++) {
           char name[16];
           snprintf(name, sizeof name, "/t%03d", i);
           f[name] = pattern(100, 60 + i);
         }
         put_all(f);
       },
       [](fs_pm_data *pm, const files &) {
         uint32_t leaf = leaf_holding(pm, "t030");
         EXPECT_NE(leaf, leaf_holding(pm, "o1")) << "the other files' names lie elsewhere";
         EXPECT_NE(leaf, leaf_holding(pm, "new"));
         return leaf;
       },
       [](const files &f) {
         efs_stat_type st{}, root{};
         EXPECT_EQ(efs_stat("/t030", &st), -1);
         EXPECT_EQ(efs_errno, EFS_EIO);
         // A name that belongs in the same leaf cannot be made; the
         // directory's count stays.
         ASSERT_EQ(efs_stat("/", &root), 0);
         EXPECT_EQ(efs_put_file("/t030a", "x", EFS_O_CREAT | EFS_O_WRONLY, -1), -EFS_EIO);
         ASSERT_EQ(efs_stat("/", &st), 0);
         EXPECT_EQ(st.st_size, root.st_size);
         // A listing that reaches the leaf ends there with the error.
         EFSDIR *d = efs_opendir("/");
         ASSERT_NE(d, nullptr);
         uint32_t listed = 0;
         efs_errno = 0;
         while (efs_readdir(d)) listed++;
         EXPECT_EQ(efs_errno, EFS_EIO);
         EXPECT_LT(listed, f.size());
         efs_closedir(d);
         // Names in the other leaves are all there.
         uint32_t found = 0;
         for (auto &[p, d] : f) {
           std::string got;
           if (efs_read_file(p, &got) && got == d) found++;
         }
         EXPECT_GE(found, f.size() / 2);
       }},
      {"bitmap page", [](files &) {}, [](fs_pm_data *pm, const files &) { return device_page_of(pm, 1); },
       [](const files &) {
         // Every cluster counts as in use: a write that needs one fails.
         EXPECT_EQ(efs_put_file("/big", pattern(5000, 4), EFS_O_CREAT | EFS_O_WRONLY, -1), -EFS_EIO);
         efs_stat_type st{};
         ASSERT_EQ(efs_stat("/big", &st), 0);
         EXPECT_EQ(st.st_size, 0u);
         EXPECT_EQ(efs_unlink("/big"), 0);
       }},
      {"page-table page",
       [&](files &f) {
         // A file past the first 512 clusters, whose forward entries the
         // second leaf of the map holds; rewrites elsewhere then write
         // the journal out, so that they are on flash only.
         files mine = {{"/pad", pattern(1100 * 1024, 7)}};
         put_all(mine);
         f["/victim"] = pattern(20 * 2048, 8);
         put_all(f);
         for (int i = 0; i < 60; i++) EXPECT_EQ(efs_put_file("/o1", pattern(3000, 90 + i), EFS_O_WRONLY, -1), 0);
         EXPECT_EQ(efs_put_file("/o1", pattern(3000, 1), EFS_O_WRONLY, -1), 0);
       },
       [](fs_pm_data *pm, const files &f) {
         uint32_t c = cluster_holding(pm, f.at("/victim").substr(0, 64), 512);
         EXPECT_NE(c, ~0u);
         const fs_ptable &pt = pm->pt;
         EXPECT_EQ(fs_journal_find(&pt.journal, (uint8_t)(pt.ptable_depth - 1), c & ~(pt.ptable_fanout - 1)), 0)
             << "the entry is on flash, not in the journal";
         return forward_leaf_of(pm, c);
       },
       [](const files &f) {
         // The reverse map names every data page the leaf mapped: the leaf
         // is rebuilt from it and the files read whole.
         for (auto &[p, d] : f) {
           std::string got;
           EXPECT_TRUE(efs_read_file(p, &got)) << p << " errno " << efs_errno;
           EXPECT_EQ(got, d) << p;
         }
       }},
      {"page-table page lost for good",
       [&](files &f) {
         files mine = {{"/pad", pattern(1100 * 1024, 7)}};
         put_all(mine);
         f["/victim"] = pattern(20 * 2048, 8);
         put_all(f);
         for (int i = 0; i < 60; i++) EXPECT_EQ(efs_put_file("/o1", pattern(3000, 90 + i), EFS_O_WRONLY, -1), 0);
         EXPECT_EQ(efs_put_file("/o1", pattern(3000, 1), EFS_O_WRONLY, -1), 0);
       },
       [](fs_pm_data *pm, const files &f) {
         return forward_leaf_of(pm, cluster_holding(pm, f.at("/victim").substr(0, 64), 512));
       },
       [](const files &f) {
         // The leaf cannot be rebuilt either: the victim reads as an I/O
         // error. New one-page files take the free clusters among the first
         // 512 one by one; the first whose cluster the lost leaf maps too
         // cannot be stored by the write-back, and its write fails whole
         // (its inode, bitmap page and info words with it).
         std::string got;
         EXPECT_FALSE(efs_read_file("/victim", &got));
         EXPECT_EQ(efs_errno, EFS_EIO);
         int r = 0, made = 0;
         static int round = 0;  // each mount's files are new
         round++;
         auto name = [](int i) { return "/f" + std::to_string(round) + "-" + std::to_string(i); };
         for (; made < 64 && r == 0; made++) r = efs_put_file(name(made), pattern(2048, 9), EFS_O_CREAT | EFS_O_WRONLY, -1);
         EXPECT_EQ(r, -EFS_EIO) << made;
         efs_stat_type st{};
         EXPECT_TRUE(efs_stat(name(made - 1).c_str(), &st) != 0 || st.st_size == 0) << "nothing of it stored";
         for (int i = 0; i + 1 < made; i++) {
           EXPECT_TRUE(efs_read_file(name(i), &got)) << i;
           EXPECT_EQ(got, pattern(2048, 9)) << i;
         }
         ASSERT_EQ(efs_stat("/victim", &st), 0);
         EXPECT_EQ(st.st_size, f.at("/victim").size());
       },
       // The reverse page of the victim's first data page, from which the
       // leaf would be rebuilt.
       [](fs_pm_data *pm, const files &f) {
         uint32_t c = cluster_holding(pm, f.at("/victim").substr(0, 64), 512);
         return reverse_leaf_of(pm, fs_pm_ptable_nand.get_forward(&pm->pt, c));
       },
       [](const files &f) {
         std::string got;
         EXPECT_TRUE(efs_read_file("/victim", &got)) << efs_errno;
         EXPECT_EQ(got, f.at("/victim"));
         // Once the pages read again the waiting changes go out, and the
         // file system takes changes again.
         EXPECT_EQ(efs_put_file("/after", pattern(3 * 2048, 10), EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
         EXPECT_TRUE(efs_read_file("/after", &got));
         EXPECT_EQ(got, pattern(3 * 2048, 10));
       },
       false},
  };
  int run_no = 0;
  for (const kase &k : cases) {
    SCOPED_TRACE(k.name);
    pmt::run(flt::fresh_dir("zod2-eio-record-" + std::to_string(run_no++)), [&] {
      fs_device_t dev = pmt::open_device();
      auto pm = std::make_unique<fs_pm_data>();
      ASSERT_TRUE(z2e::mount(pm.get(), dev));
      auto remount = [&] {
        pm = std::make_unique<fs_pm_data>();
        ASSERT_TRUE(z2e::mount(pm.get(), dev));
      };
      auto check = [&](const files &f) {
        for (auto &[p, d] : f) {
          std::string got;
          EXPECT_TRUE(efs_read_file(p, &got)) << p << " errno " << efs_errno;
          EXPECT_EQ(got, d) << p;
        }
      };
      files others = {{"/o1", pattern(3000, 1)}, {"/o2", pattern(50, 2)}, {"/dir/o3", pattern(5000, 3)}};
      ASSERT_EQ(efs_mkdir("/dir", 0755), 0);
      put_all(others);
      files mine;
      k.make(mine);
      remount();
      uint32_t page = k.page(pm.get(), mine);
      ASSERT_NE(page, ~0u);
      uint32_t second = k.also ? k.also(pm.get(), mine) : ~0u;
      if (k.also) {
        ASSERT_NE(second, ~0u);
      }
      board_nand_bit_flips(page, 5);  // one beyond the chip's strength
      if (second != ~0u) board_nand_bit_flips(second, 5);
      remount();
      k.fails(mine);
      check(others);
      // The rest of the file system takes changes: a file rewritten in
      // place, a new one in its directory record.
      if (k.changes_go_on) {
        others["/o1"] = pattern(3000, 11);
        others["/new"] = pattern(60, 12);
        for (const char *p : {"/o1", "/new"})
          EXPECT_EQ(efs_put_file(p, others[p], EFS_O_CREAT | EFS_O_WRONLY, -1), 0) << p;
      }
      check(others);
      remount();
      k.fails(mine);
      check(others);
      board_nand_bit_flips(page, 0);
      if (second != ~0u) board_nand_bit_flips(second, 0);
      if (k.after) {
        remount();
        k.after(mine);
        check(others);
      }
      pmt::close_device();
    });
  }
}

TEST(Zod2, ByteOneHundredTwentyNineMovesAFileToAnInode) {
  run([] {
    rig r(400);
    r.mount();
    efs_stat_type root;
    ASSERT_EQ(efs_stat("/", &root), 0);
    EXPECT_EQ(root.st_mode, 0x41FF);
    std::string d = pattern(129, 3);
    ASSERT_EQ(efs_put_file("/s", d.substr(0, 128), EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_chmod("/s", 0640), 0);
    efs_stat_type small, big;
    ASSERT_EQ(efs_stat("/s", &small), 0);
    EXPECT_EQ(small.st_ino, EFS_VNODE_NO_INODE);  // still in its directory record
    EXPECT_EQ(small.st_size, 128u);
    EXPECT_EQ(small.st_mode, EFS_S_IFREG | 0640);
    ASSERT_EQ(efs_put_file("/s", d.substr(128), EFS_O_WRONLY | EFS_O_APPEND, -1), 0);
    ASSERT_EQ(efs_stat("/s", &big), 0);
    EXPECT_NE(big.st_ino, EFS_VNODE_NO_INODE);
    EXPECT_EQ(big.st_size, 129u);
    EXPECT_EQ(big.st_mode, small.st_mode);
    EXPECT_EQ(big.st_nlink, 1);
    EXPECT_EQ(big.st_ctime_sec, small.st_ctime_sec);
    std::string got;
    ASSERT_TRUE(efs_read_file("/s", &got));
    EXPECT_EQ(got, d);
    // Truncation promotes at the same boundary.
    ASSERT_EQ(efs_put_file("/t", "x", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_truncate("/t", 128), 0);
    ASSERT_EQ(efs_stat("/t", &small), 0);
    EXPECT_EQ(small.st_ino, EFS_VNODE_NO_INODE);
    ASSERT_EQ(efs_truncate("/t", 129), 0);
    ASSERT_EQ(efs_stat("/t", &big), 0);
    EXPECT_NE(big.st_ino, EFS_VNODE_NO_INODE);
    ASSERT_TRUE(efs_read_file("/t", &got));
    EXPECT_EQ(got, std::string("x") + std::string(128, '\0'));
    // A descriptor open across the promotion follows the file.
    int fd = efs_open("/u", EFS_O_CREAT | EFS_O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk = pattern(100, 5);
    ASSERT_EQ(efs_write(fd, chunk.data(), 100), 100);
    ASSERT_EQ(efs_write(fd, chunk.data(), 100), 100);
    ASSERT_EQ(efs_lseek(fd, 0, 0), 0);
    char buf[300];
    EXPECT_EQ(efs_read(fd, buf, sizeof buf), 200);
    EXPECT_EQ(std::string(buf, 200), chunk + chunk);
    EXPECT_EQ(efs_close(fd), 0);
  });
}

TEST(Zod2, LongNamesRoundTrip) {
  run([] {
    rig r(400);
    r.mount();
    for (size_t len : {103u, 104u, 255u}) {
      std::string name(len, 'k');
      name[len - 1] = (char)('0' + len % 10);
      std::string path = "/" + name;
      ASSERT_EQ(efs_put_file(path, name.substr(0, 10), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_EXCL, -1), 0) << len;
      EFSDIR *d = efs_opendir("/");
      ASSERT_NE(d, nullptr);
      std::set<std::string> seen;
      while (efs_dirent *e = efs_readdir(d)) seen.insert(e->d_name);
      efs_closedir(d);
      EXPECT_TRUE(seen.count(name)) << len;
      EXPECT_EQ(seen.size(), 3u);  // ".", ".." and the name
      std::string got;
      ASSERT_TRUE(efs_read_file(path, &got));
      EXPECT_EQ(got, name.substr(0, 10));
      // A name that differs only after the first eight bytes is another file.
      std::string other = name;
      other[len / 2] = 'z';
      EXPECT_EQ(efs_open(("/" + other).c_str(), EFS_O_RDONLY), -1);
      EXPECT_EQ(efs_errno, EFS_ENOENT);
      r.remount();
      ASSERT_TRUE(efs_read_file(path, &got));
      ASSERT_EQ(efs_unlink(path.c_str()), 0);
    }
    std::string too_long(256, 'k');
    EXPECT_EQ(efs_mkdir(("/" + too_long).c_str(), 0755), -1);
    EXPECT_EQ(efs_errno, EFS_ENAMETOOLONG);
  });
}

TEST(Zod2, APowerCutBeforeTheEndLeavesTheOldTree) {
  run([] {
    rig r(800);
    r.mount();
    std::string v1 = pattern(3000, 1), v2 = pattern(9000, 2);
    ASSERT_EQ(efs_put_file("/f", v1, EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    tree before;
    efs_tree("", &before);
    // Each of these is lost at its first transaction end.
    const std::vector<std::function<void()>> changes = {
        [&] { efs_put_file("/f", v2, EFS_O_WRONLY, 1000); },
        [&] { efs_truncate("/f", 0); },
        [&] { efs_rename("/f", "/d/g"); },
        [&] { efs_mkdir("/d/e", 0700); },
        [&] { efs_unlink("/f"); },
        [&] { efs_put_file("/n", "small", EFS_O_CREAT | EFS_O_WRONLY, -1); },
    };
    for (size_t i = 0; i < changes.size(); i++) {
      r.pm->cut_at_end(1);
      changes[i]();
      r.remount();
      tree after;
      efs_tree("", &after);
      EXPECT_TRUE(same_tree(after, before)) << "change " << i;
    }
    // Without the cut the change lands.
    ASSERT_EQ(efs_put_file("/f", v2, EFS_O_WRONLY, -1), 0);
    r.remount();
    std::string got;
    ASSERT_TRUE(efs_read_file("/f", &got));
    EXPECT_EQ(got, v2);
  });
}

TEST(Zod2, RunningOutOfSpaceChangesNothingAndFreeingGivesItBack) {
  run([] {
    rig r(160);
    r.mount();
    efs_statvfs_type fresh;
    ASSERT_EQ(efs_statvfs("/", &fresh), 0);
    EXPECT_EQ(fresh.f_bsize, kP);
    EXPECT_EQ(fresh.f_maxwrite, 16 * kP);
    int fd = efs_open("/fill", EFS_O_CREAT | EFS_O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk = pattern(kP * 4, 9);
    uint32_t written = 0;
    int32_t n;
    while ((n = efs_write(fd, chunk.data(), (uint32_t)chunk.size())) > 0) written += (uint32_t)n;
    EXPECT_EQ(efs_errno, EFS_ENOSPC);
    efs_close(fd);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/fill", &st), 0);
    EXPECT_EQ(st.st_size, written);
    EXPECT_GT(written, 100 * kP);
    ASSERT_EQ(efs_unlink("/fill"), 0);
    efs_statvfs_type later;
    ASSERT_EQ(efs_statvfs("/", &later), 0);
    EXPECT_EQ(later.f_bfree, fresh.f_bfree);
    ASSERT_EQ(efs_put_file("/again", chunk, EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    r.remount();
    ASSERT_EQ(efs_statvfs("/", &later), 0);
    EXPECT_EQ(later.f_bfree, fresh.f_bfree - 4);  // four data clusters; the inode slot is reused
  });
}

TEST(Zod2, ACutDuringTheDeferredReleaseIsFinishedAfterTheRestart) {
  for (int32_t cut = 1; cut <= 8; cut++) {
    SCOPED_TRACE(cut);
    run([&] {
      rig r(3000);
      r.mount();
      ASSERT_EQ(efs_mkdir("/x", 0755), 0);
      ASSERT_EQ(efs_rmdir("/x"), 0);
      efs_statvfs_type fresh, later;
      ASSERT_EQ(efs_statvfs("/", &fresh), 0);
      // Direct blocks, the single-indirect tree and part of the double one.
      ASSERT_EQ(efs_put_file("/big", pattern(200 * kP, 1), EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
      ASSERT_EQ(efs_put_file("/big2", pattern(150 * kP, 3), EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
      r.pm->cut_at_end(cut);
      efs_unlink("/big");
      r.remount();
      // The first change after the restart releases trees of its own.
      ASSERT_EQ(efs_unlink("/big2"), 0);
      efs_stat_type st;
      if (efs_stat("/big", &st) == 0) {
        EXPECT_EQ(st.st_size, 200 * kP);
        ASSERT_EQ(efs_unlink("/big"), 0);
      }
      ASSERT_EQ(efs_mkdir("/x", 0755), 0);
      ASSERT_EQ(efs_rmdir("/x"), 0);
      ASSERT_EQ(efs_statvfs("/", &later), 0);
      EXPECT_EQ(later.f_bfree, fresh.f_bfree);
      // The space is usable again.
      ASSERT_EQ(efs_put_file("/again", pattern(200 * kP, 2), EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    });
  }
}

// A file whose clusters lie on more than 16 bitmap pages (4096 clusters to
// a page here): releasing one level of its trees fills the dirty set and
// commits part of the level inside the step. A cut after such a partial
// commit leaves part of the level free on flash; the mount that finishes
// the release must free each cluster once, and the free count come back.
TEST(Zod2, AReleaseCommittedInPartsSurvivesACutAfterEachPart) {
  constexpr uint32_t kClusters = 72000, kFileClusters = 67000;
  run([] {
    rig r(kClusters);
    r.mount();
    efs_statvfs_type fresh, later;
    ASSERT_EQ(efs_statvfs("/", &fresh), 0);
    std::string chunk = pattern(16 * kP, 5);
    int fd = efs_open("/big", EFS_O_CREAT | EFS_O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    for (uint32_t n = 0; n < kFileClusters / 16; n++)
      ASSERT_EQ(efs_write(fd, chunk.data(), (uint32_t)chunk.size()), (int32_t)chunk.size());
    ASSERT_EQ(efs_close(fd), 0);
    const pm_standin written(*r.pm, true);
    // The first cuts land right after the first partial commits; the rest
    // are a sample of the release's commits (67 of them), through the last.
    uint32_t ends = 0;
    for (uint32_t cut = 1; cut == 1 || cut <= ends; cut = cut < 4 ? cut + 1 : cut + 9) {
      SCOPED_TRACE(cut);
      r.pm.reset(new pm_standin(written, true));
      r.mount();
      uint32_t before = r.pm->ends;
      r.pm->cut_at_end((int32_t)cut);
      ASSERT_EQ(efs_unlink("/big"), 0);
      if (cut == 1) ends = r.pm->ends - before;
      r.remount();
      efs_stat_type st;
      if (efs_stat("/big", &st) == 0) {
        EXPECT_EQ(st.st_size, (kFileClusters / 16) * 16 * kP);
        ASSERT_EQ(efs_unlink("/big"), 0);
      }
      ASSERT_EQ(efs_statvfs("/", &later), 0);
      EXPECT_EQ(later.f_bfree, fresh.f_bfree);
      // Once more from the flash: the count is what was committed.
      r.remount();
      ASSERT_EQ(efs_statvfs("/", &later), 0);
      EXPECT_EQ(later.f_bfree, fresh.f_bfree);
      ASSERT_EQ(efs_put_file("/again", pattern(40 * kP, 2), EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    }
    // Every level of the trees took a commit of its own, the data level more.
    EXPECT_GT(ends, 8u);
  });
}

// The block map's boundaries (512-byte clusters, 128 pointers to a page):
// the last direct cluster and the first of the single tree, the last of the
// single tree and the first of the double one, the last of the double tree
// and the first of the triple one. Each file reads back after a remount,
// and its release gives back exactly the space it took.
TEST(Zod2, FilesEndingAtEachBlockMapBoundaryAndOnePastItRoundTrip) {
  constexpr uint32_t kDirect = 13, kSingle = kDirect + 128, kDouble = kSingle + 128 * 128;
  for (uint32_t clusters : {kDirect, kDirect + 1, kSingle, kSingle + 1, kDouble, kDouble + 1}) {
    SCOPED_TRACE(clusters);
    run([&] {
      rig r(kDouble + 400);
      r.mount();
      efs_statvfs_type fresh, later;
      ASSERT_EQ(efs_statvfs("/", &fresh), 0);
      std::string data = pattern((size_t)clusters * kP, clusters);
      ASSERT_EQ(efs_put_file("/f", data, EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
      r.remount();
      std::string got;
      ASSERT_TRUE(efs_read_file("/f", &got));
      EXPECT_TRUE(got == data);
      // One byte past the end goes into a cluster of its own.
      ASSERT_EQ(efs_put_file("/f", "x", EFS_O_WRONLY | EFS_O_APPEND, -1), 0);
      r.remount();
      ASSERT_TRUE(efs_read_file("/f", &got));
      EXPECT_EQ(got.size(), data.size() + 1);
      EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
      EXPECT_EQ(got.back(), 'x');
      ASSERT_EQ(efs_unlink("/f"), 0);
      r.remount();
      ASSERT_EQ(efs_statvfs("/", &later), 0);
      EXPECT_EQ(later.f_bfree, fresh.f_bfree);
    });
  }
}

// Four 128-byte inodes fill a 512-byte cluster: the fourth file of a
// cluster, the fifth in a new one, and freed inodes taken again, each
// file keeping its own bytes across remounts.
TEST(Zod2, InodesFillTheirClusterAndTheNextFileTakesANewOne) {
  run([] {
    rig r(400);
    r.mount();
    auto name = [](uint32_t i) { return "/i" + std::to_string(i); };
    auto body = [](uint32_t i, uint32_t gen) { return pattern(129 + i, i * 7 + gen); };
    for (uint32_t i = 0; i < 9; i++)
      ASSERT_EQ(efs_put_file(name(i), body(i, 0), EFS_O_CREAT | EFS_O_WRONLY, -1), 0) << i;
    r.remount();
    for (uint32_t i : {1u, 4u, 5u}) ASSERT_EQ(efs_unlink(name(i).c_str()), 0);
    for (uint32_t i : {1u, 4u, 5u, 9u, 10u})
      ASSERT_EQ(efs_put_file(name(i), body(i, 1), EFS_O_CREAT | EFS_O_WRONLY, -1), 0) << i;
    r.remount();
    for (uint32_t i = 0; i < 11; i++) {
      std::string got;
      ASSERT_TRUE(efs_read_file(name(i), &got)) << i;
      bool again = i == 1 || i == 4 || i == 5 || i >= 9;
      EXPECT_TRUE(got == body(i, again ? 1 : 0)) << i;
    }
  });
}

TEST(Zod2, ADirectoryOfManyEntriesListsAndShrinks) {
  run([] {
    rig r(3000);
    r.mount();
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    std::set<std::string> names;
    for (int i = 0; i < 300; i++) {
      std::string n = "f" + std::to_string(i * 37 % 1000) + std::string((size_t)(i % 7 == 0 ? 110 : i % 23), 'p');
      names.insert(n);
      ASSERT_EQ(efs_put_file("/d/" + n, n.substr(0, 3), EFS_O_CREAT | EFS_O_WRONLY, -1), 0) << n;
    }
    auto list = [] {
      std::set<std::string> got;
      EFSDIR *d = efs_opendir("/d");
      while (efs_dirent *e = efs_readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
          EXPECT_TRUE(got.insert(e->d_name).second);
        }
      }
      efs_closedir(d);
      return got;
    };
    EXPECT_EQ(list(), names);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/d", &st), 0);
    EXPECT_EQ(st.st_size, 302u);
    // Removing entries while a listing walks the directory.
    EFSDIR *d = efs_opendir("/d");
    int removed = 0;
    while (efs_dirent *e = efs_readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || removed++ % 2) continue;
      ASSERT_EQ(efs_unlink(("/d/" + n).c_str()), 0) << n;
      names.erase(n);
    }
    efs_closedir(d);
    EXPECT_EQ(list(), names);
    r.remount();
    EXPECT_EQ(list(), names);
  });
}

// An item put as the item-file calls will make it: on the parent, slot 18.
int put_item(const char *path, const std::string &data, uint16_t mode) {
  efs_global_lock();
  efs_nameidata nd;
  int r = efs_namei(&nd, path, EFS_O_CREAT);
  if (r == 0) {
    efs_put_request req{data.data(), (uint32_t)data.size(), mode, EFS_O_CREAT};
    r = nd.dvp->vops->put(nd.dvp, (uintptr_t)&nd, (uintptr_t)&req, 0);
    efs_vnode_drop(nd.dvp);
    efs_vnode_drop(nd.vp);
  }
  efs_global_unlock();
  return r;
}

// A slot called on the node of a symbolic link itself, not on its target.
int link_call(const char *path, int slot, uintptr_t a) {
  efs_global_lock();
  efs_nameidata nd;
  int r = efs_namei(&nd, path, EFS_O_NOFOLLOW);
  if (r == 0) {
    r = EFS_SLOT(nd.vp->vops, slot)(nd.vp, a, 0, 0);
    efs_vnode_drop(nd.dvp);
    efs_vnode_drop(nd.vp);
  }
  efs_global_unlock();
  return r;
}

TEST(Zod2, ASymbolicLinkRefusesTimesOfItsOwnAndKeepsItsText) {
  run([] {
    rig r(400);
    r.mount();
    ASSERT_EQ(efs_symlink("/target", "/l"), 0);
    EXPECT_EQ(link_call("/l", EFS_SLOT_UTIME_ITEM, 0), -EFS_EINVAL);
    EXPECT_EQ(link_call("/l", EFS_SLOT_UTIME, 0), -EFS_EINVAL);
    char text[16] = {};
    EXPECT_EQ(efs_readlink("/l", text, sizeof text), 7);
    EXPECT_STREQ(text, "/target");
  });
}

TEST(Zod2, AnItemPutOfTheSameBytesLeavesTheFlashAlone) {
  run([] {
    rig r(400);
    r.mount();
    std::string v = pattern(20, 1);
    ASSERT_EQ(put_item("/item", v, 0600), 0);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/item", &st), 0);
    EXPECT_EQ(st.st_mode, EFS_S_IFITM | 0600);
    EXPECT_EQ(st.st_size, 20u);
    uint32_t stores = r.pm->stores;
    EXPECT_EQ(put_item("/item", v, 0600), 0);
    EXPECT_EQ(r.pm->stores, stores);
    EXPECT_EQ(put_item("/item", v, 0644), 0);
    EXPECT_GT(r.pm->stores, stores);
    EXPECT_EQ(put_item("/item", pattern(129, 2), 0644), -305);
    EXPECT_EQ(put_item("/", v, 0644), -EFS_EEXIST);
    std::string got;
    ASSERT_TRUE(efs_read_file("/item", &got));
    EXPECT_EQ(got, v);
    // Grown past 128 bytes it becomes a regular file with an inode.
    ASSERT_EQ(efs_put_file("/item", pattern(200, 3), EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_stat("/item", &st), 0);
    EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0644);
    EXPECT_EQ(st.st_size, 200u);
  });
}

// One thread lists a directory while another, in step with it, removes and
// adds entries that sort before the listing's place: the listing keeps its
// place and every node is returned.
TEST(Zod2, AListingSurvivesChangesFromAnotherThread) {
  run([] {
    rig r(1000);
    r.mount();
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    for (int i = 0; i < 40; i++) {
      ASSERT_EQ(efs_put_file("/d/keep" + std::to_string(i), "k", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
      ASSERT_EQ(efs_put_file("/d/a" + std::to_string(i), "a", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    }
    static vekt_signal_t go, done;
    static int step, failures;
    static bool stop;
    step = failures = 0;
    stop = false;
    vekt_signal_init(&go);
    vekt_signal_init(&done);
    vekt_thread_t t;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "mutator");
    vekt_thread_attr_set_priority(&attr, 20);
    vekt_thread_attr_set_stack_size(&attr, 0x4000);
    ASSERT_EQ(vekt_thread_create(
                  &t, &attr,
                  [](void *) -> void * {
                    for (;;) {
                      vekt_signal_wait(&go, 1, 0);
                      vekt_signal_clear(&go, 1);
                      if (stop) break;
                      if (step < 40) {
                        std::string i = std::to_string(step++);
                        if (efs_unlink(("/d/a" + i).c_str()) != 0) failures++;
                        if (efs_put_file("/d/b" + i, "b", EFS_O_CREAT | EFS_O_WRONLY, -1) != 0) failures++;
                      }
                      vekt_signal_set(&done, 1);
                    }
                    vekt_signal_set(&done, 1);
                    return nullptr;
                  },
                  nullptr),
              0);
    std::multiset<std::string> seen;
    EFSDIR *d = efs_opendir("/d");
    ASSERT_NE(d, nullptr);
    while (efs_dirent *e = efs_readdir(d)) {
      seen.insert(e->d_name);
      vekt_signal_set(&go, 1);
      vekt_signal_wait(&done, 1, 0);
      vekt_signal_clear(&done, 1);
    }
    efs_closedir(d);
    stop = true;
    vekt_signal_set(&go, 1);
    vekt_signal_wait(&done, 1, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(step, 40);
    for (int i = 0; i < 40; i++) EXPECT_EQ(seen.count("keep" + std::to_string(i)), 1u) << i;
    for (const std::string &n : seen) {
      EXPECT_EQ(seen.count(n), 1u) << n;
      EXPECT_TRUE(n == "." || n == ".." || n.rfind("keep", 0) == 0 || n[0] == 'a' || n[0] == 'b') << n;
    }
    EXPECT_EQ(efs_vnode_in_use(), 1u);
  });
}

// The engine's group slots as the group calls will reach them: on the root.
int group_call(int slot, uintptr_t a, uintptr_t b) {
  efs_global_lock();
  efs_vnode *root = efs_root_vnode();
  int r = EFS_SLOT(root->vops, slot)(root, a, b, 0);
  efs_global_unlock();
  return r;
}

TEST(Zod2, AGroupQuotaStopsTheFilesOfItsGroup) {
  run([] {
    rig r(400);
    r.mount();
    ASSERT_EQ(efs_put_file("/q", "0123456789", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    // A chown that changes a value moves the small file to an inode.
    ASSERT_EQ(efs_chown("/q", -1, 3), 0);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/q", &st), 0);
    EXPECT_EQ(st.st_gid, 3);
    EXPECT_NE(st.st_ino, EFS_VNODE_NO_INODE);
    EXPECT_EQ(st.st_blocks, 1u);
    ASSERT_EQ(group_call(24, 3, 4 * kP), 0);
    ASSERT_EQ(efs_put_file("/q", pattern(4 * kP, 1), EFS_O_WRONLY, -1), 0);
    EXPECT_EQ(efs_put_file("/q", "x", EFS_O_WRONLY, 4 * kP), -EFS_EDQUOT);
    ASSERT_EQ(efs_stat("/q", &st), 0);
    EXPECT_EQ(st.st_size, 4 * kP);
    struct {
      uint32_t quota, reservation, used;
    } g;
    ASSERT_EQ(group_call(25, 3, (uintptr_t)&g), 0);
    EXPECT_EQ(g.quota, 4 * kP);
    EXPECT_EQ(g.used, 4 * kP);
    EXPECT_EQ(group_call(25, 9, (uintptr_t)&g), -1001);
    // Back in the general group the file may grow; its clusters leave group 3.
    ASSERT_EQ(efs_chown("/q", -1, 0), 0);
    ASSERT_EQ(group_call(25, 3, (uintptr_t)&g), 0);
    EXPECT_EQ(g.used, 0u);
    EXPECT_EQ(efs_put_file("/q", "x", EFS_O_WRONLY, 4 * kP), 0);
    // A group whose quota is full cannot take the file over.
    ASSERT_EQ(efs_put_file("/p", pattern(300, 2), EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(group_call(24, 4, 0), 0);
    EXPECT_EQ(efs_chown("/p", -1, 4), -1);
    EXPECT_EQ(efs_errno, EFS_EDQUOT);
    ASSERT_EQ(efs_stat("/p", &st), 0);
    EXPECT_EQ(st.st_gid, 0);
    // The device behind it, through the same table.
    struct {
      uint32_t maker_id, device_id, block_count, pages_per_block, page_size, total_page_size, kind, extra[2];
      char name[257];
    } dev;
    ASSERT_EQ(group_call(35, (uintptr_t)&dev, 0), 0);
    EXPECT_EQ(dev.kind, 2u);  // NAND
    EXPECT_EQ(dev.page_size, kP);
    EXPECT_STREQ(dev.name, "standin");
  });
}

// A chown of a small file moves it to an inode and to its new group in one
// change: a group that refuses it leaves the file in its record.
TEST(Zod2, AChownRefusedByTheGroupLeavesASmallFileInItsRecord) {
  run([] {
    rig r(400);
    r.mount();
    ASSERT_EQ(efs_put_file("/s", "0123456789", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(group_call(24, 4, 0), 0);
    efs_statvfs_type s0, s1;
    ASSERT_EQ(efs_statvfs("/", &s0), 0);
    EXPECT_EQ(efs_chown("/s", -1, 4), -1);
    EXPECT_EQ(efs_errno, EFS_EDQUOT);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/s", &st), 0);
    EXPECT_EQ(st.st_ino, EFS_VNODE_NO_INODE);
    EXPECT_EQ(st.st_gid, 0);
    ASSERT_EQ(efs_statvfs("/", &s1), 0);
    EXPECT_EQ(s1.f_bfree, s0.f_bfree);
    r.remount();
    ASSERT_EQ(efs_stat("/s", &st), 0);
    EXPECT_EQ(st.st_ino, EFS_VNODE_NO_INODE);
    std::string back;
    ASSERT_TRUE(efs_read_file("/s", &back));
    EXPECT_EQ(back, "0123456789");
  });
}

// Neither a fatal stop, met again at every start, nor a format: the mount
// is refused and the flash left as it is.
TEST(Zod2, AnInfoRecordWithAnotherMagicIsNotMounted) {
  run([] {
    rig r(400);
    r.mount();
    ASSERT_EQ(efs_mkdir("/kept", 0755), 0);
    uint32_t info = r.pm->durable.info[3];
    r.pm->durable.pages[info][0] ^= 1;
    auto before = r.pm->durable.pages;
    r.pm.reset(new pm_standin(*r.pm, true));
    efs_vnode_init();
    efs_api_init();
    efs_register_fs("ZOD2", fs_zod2_instance());
    efs_nodev_register();
    fs_zod2_mount_data md{r.pm.get(), &r.dev};
    EXPECT_EQ(efs_mount_root("ZOD2", &md), -EFS_ENODEV);
    EXPECT_EQ(efs_root_vnode(), nullptr);
    EXPECT_TRUE(r.pm->durable.pages == before);
    r.pm->durable.pages[info][0] ^= 1;
    r.remount();
    efs_stat_type st;
    EXPECT_EQ(efs_stat("/kept", &st), 0);
  });
}

// Near a full device every kind of change either lands or leaves the tree,
// the free count and the node pool exactly as they were.
TEST(Zod2, ChangesThatRunOutOfSpaceLeaveNoTrace) {
  run([] {
    rig r(160);
    r.mount();
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    ASSERT_EQ(efs_put_file("/d/grow", "", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    int fd = efs_open("/fill", EFS_O_CREAT | EFS_O_WRONLY, 0644);
    std::string chunk = pattern(kP, 1);
    while (efs_write(fd, chunk.data(), kP) > 0) {
    }
    efs_close(fd);
    int failed = 0, landed = 0;
    for (int i = 0; i < 120; i++) {
      tree before, after;
      efs_tree("", &before);
      efs_statvfs_type s0, s1;
      ASSERT_EQ(efs_statvfs("/", &s0), 0);
      std::string n = "/d/" + std::to_string(i) + std::string(60 + i % 50, 'w');
      int rc;
      switch (i % 4) {
      case 0: rc = efs_mkdir(n.c_str(), 0755); break;
      case 1:
        rc = efs_open(n.c_str(), EFS_O_CREAT | EFS_O_WRONLY, 0644);
        if (rc >= 0) rc = efs_close(rc);
        break;
      case 2: rc = efs_symlink("/fill", n.c_str()); break;
      default: rc = efs_put_file("/d/grow", pattern(300, (uint32_t)i), EFS_O_WRONLY | EFS_O_APPEND, -1);
      }
      EXPECT_EQ(efs_vnode_in_use(), 1u) << i;
      if (rc == 0) {
        landed++;
        continue;
      }
      ASSERT_EQ(rc == -1 ? efs_errno : -rc, EFS_ENOSPC) << i;
      failed++;
      efs_tree("", &after);
      ASSERT_EQ(efs_statvfs("/", &s1), 0);
      EXPECT_TRUE(same_tree(before, after)) << i;
      EXPECT_EQ(s1.f_bfree, s0.f_bfree) << i;
      // Make a little room for the next ones.
      efs_stat_type st;
      ASSERT_EQ(efs_stat("/fill", &st), 0);
      ASSERT_EQ(efs_truncate("/fill", (int32_t)(st.st_size > kP ? st.st_size - kP : 0)), 0);
    }
    EXPECT_GT(failed, 10);
    EXPECT_GT(landed, 10);
    r.remount();
  });
}

// Writes and truncations at scattered offsets across every level of the
// block map, against a byte-for-byte model, with mounts in between.
TEST(Zod2, ScatteredWritesAndTruncationsMatchAModel) {
  run([] {
    rig r(6000);
    r.mount();
    std::string model[2];
    const char *paths[2] = {"/m0", "/m1"};
    for (const char *p : paths) ASSERT_EQ(efs_put_file(p, "", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    uint32_t x = 12345;
    size_t largest = 0;
    auto rnd = [&x](uint32_t n) {
      x = x * 1103515245u + 12345u;
      return (x >> 8) % n;
    };
    for (int i = 0; i < 160; i++) {
      int f = (int)rnd(2);
      std::string &m = model[f];
      uint32_t kind = rnd(10);
      if (kind < 7) {
        // Offsets reach into the double-indirect tree (past 141 blocks).
        uint32_t off = rnd(10) < 3 ? (uint32_t)m.size() : rnd(400 * kP);
        std::string d = pattern(1 + rnd(16 * kP), (uint32_t)i);
        ASSERT_EQ(efs_put_file(paths[f], d, EFS_O_WRONLY, off), 0) << i;
        if (m.size() < off + d.size()) m.resize(off + d.size(), '\0');
        m.replace(off, d.size(), d);
      } else {
        uint32_t len = rnd(3) == 0 ? 0 : rnd(450 * kP);
        ASSERT_EQ(efs_truncate(paths[f], (int32_t)len), 0) << i;
        m.resize(len, '\0');
      }
      largest = std::max(largest, m.size());
      if (i % 40 == 39) r.remount();
      if (i % 10 == 9) {
        for (int k = 0; k < 2; k++) {
          std::string got;
          ASSERT_TRUE(efs_read_file(paths[k], &got));
          ASSERT_EQ(got.size(), model[k].size()) << i;
          ASSERT_TRUE(got == model[k]) << "step " << i << " file " << k;
        }
      }
    }
    EXPECT_GT(largest, (13u + kP / 4) * kP);  // the double-indirect tree was used
    // Removing both gives every cluster back.
    efs_statvfs_type before, after;
    for (const char *p : paths) ASSERT_EQ(efs_unlink(p), 0);
    ASSERT_EQ(efs_statvfs("/", &before), 0);
    r.remount();
    ASSERT_EQ(efs_put_file("/m0", "", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_statvfs("/", &after), 0);
    EXPECT_EQ(after.f_bfree, before.f_bfree);
  });
}

TEST(Zod2, AReadStopsAtSixteenClusters) {
  run([] {
    rig r(400);
    r.mount();
    std::string d = pattern(20 * kP, 4);
    ASSERT_EQ(efs_put_file("/f", d, EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    int fd = efs_open("/f", EFS_O_RDONLY);
    std::vector<char> buf(d.size());
    EXPECT_EQ(efs_read(fd, buf.data(), (uint32_t)buf.size()), (int32_t)(16 * kP));
    EXPECT_EQ(efs_read(fd, buf.data(), (uint32_t)buf.size()), (int32_t)(4 * kP));
    efs_close(fd);
  });
}

// A write takes 16 clusters at most: exactly 16, and one byte past them.
TEST(Zod2, AWriteTakesSixteenClustersAndLeavesTheByteAfterThem) {
  run([] {
    rig r(400);
    r.mount();
    std::string d = pattern(16 * kP + 1, 6);
    int fd = efs_open("/w", EFS_O_CREAT | EFS_O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(efs_write(fd, d.data(), 16 * kP), (int32_t)(16 * kP));
    EXPECT_EQ(efs_write(fd, d.data(), 16 * kP + 1), (int32_t)(16 * kP));
    EXPECT_EQ(efs_write(fd, d.data() + 16 * kP, 1), 1);
    efs_close(fd);
    r.remount();
    std::string got;
    ASSERT_TRUE(efs_read_file("/w", &got));
    EXPECT_TRUE(got == d.substr(0, 16 * kP) + d);
  });
}

TEST(Zod2, DirectoriesCountTheirEntriesAndRefuseWhatPosixRefuses) {
  run([] {
    rig r(400);
    r.mount();
    ASSERT_EQ(efs_mkdir("/d", 0750), 0);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/d", &st), 0);
    EXPECT_EQ(st.st_size, 2u);
    EXPECT_EQ(st.st_nlink, 2);
    EXPECT_EQ(st.st_mode, EFS_S_IFDIR | 0750);
    ASSERT_EQ(efs_mkdir("/d/sub", 0755), 0);
    ASSERT_EQ(efs_put_file("/d/f", "1", EFS_O_CREAT | EFS_O_WRONLY, -1), 0);
    ASSERT_EQ(efs_stat("/d", &st), 0);
    EXPECT_EQ(st.st_size, 4u);
    EXPECT_EQ(st.st_nlink, 3);
    EXPECT_EQ(efs_rmdir("/d"), -1);
    EXPECT_EQ(efs_errno, EFS_ENOTEMPTY);
    // An open directory is busy.
    EFSDIR *it = efs_opendir("/d/sub");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(efs_rmdir("/d/sub"), -1);
    EXPECT_EQ(efs_errno, EFS_ETXTBSY);
    efs_closedir(it);
    EXPECT_EQ(efs_rmdir("/d/sub"), 0);
    ASSERT_EQ(efs_stat("/d", &st), 0);
    EXPECT_EQ(st.st_nlink, 2);
    EXPECT_EQ(efs_chmod("/d/f", 0x1000), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    // Every node went back to the pool.
    EXPECT_EQ(efs_vnode_in_use(), 1u);
  });
}

}  // namespace
