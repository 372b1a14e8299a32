// ZOD2 over the real engine, and the file-level power-cut workload: each
// step is one public call, and the state after it is what the same call
// left in a host directory.
#include "zod2_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_vnode.h"
#include "fs_counters.h"
#include "fs_osal.h"
#include "fs_zod2.h"
#include "zod2_tree.h"

namespace z2e {

// Mounts ZOD2 over the page manager and replays one list of file steps on it. The constructor of
// file_subject draws the steps and runs each through host_step on a host directory, keeping the
// outcome and the tree left behind. After a mount, run sends a step to efs_step, and differs
// compares the flash tree with the recorded one. The steps share one open descriptor, so they
// depend on running in order.
bool mount(fs_pm_data *pm, fs_device_t dev) {
  fs_osal_reset_state();
  fs_malloc_init();
  fs_counters_init();
  fs_profile_init();
  if (fs_pm_init(pm, dev) != 0) return false;
  efs_vnode_init();
  efs_api_init();
  efs_register_fs("ZOD2", fs_zod2_instance());
  efs_nodev_register();
  fs_zod2_mount_data md{&pm->pm, dev};
  return efs_mount_root("ZOD2", &md) == 0;
}

namespace {

enum class fop { mkdir, rmdir, open, write, close, rename, unlink, truncate };

// Paths have no leading slash, since each side adds its own prefix. Only rename uses b; len is a
// write's byte count or a truncation's new length.
struct fstep {
  fstep(fop o_, std::string a_, std::string b_ = "", uint32_t len_ = 0, uint32_t seed_ = 0)
      : o(o_), a(std::move(a_)), b(std::move(b_)), len(len_), seed(seed_) {}
  fop o;
  std::string a, b;
  uint32_t len, seed;
};

// Both sides build the same bytes from n and seed. The i * 7 term alone repeats every 256 bytes
// and i / 251 breaks that: with seed 1, byte 0 is 31 and byte 256 is 32.
std::string content(uint32_t n, uint32_t seed) {
  std::string s(n, 0);
  for (uint32_t i = 0; i < n; i++) s[i] = (char)(seed * 31 + i * 7 + i / 251);
  return s;
}

// The host side of a step; 0 or -errno. fd is the one open file.
int host_step(const std::string &root, const fstep &s, int *fd) {
  std::string a = root + "/" + s.a, b = root + "/" + s.b;
  int r = 0;
  switch (s.o) {
  case fop::mkdir: r = mkdir(a.c_str(), 0755); break;
  case fop::rmdir: r = rmdir(a.c_str()); break;
  case fop::open:
    *fd = open(a.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    r = *fd < 0 ? -1 : 0;
    break;
  case fop::write: {
    std::string d = content(s.len, s.seed);
    r = write(*fd, d.data(), d.size()) == (ssize_t)d.size() ? 0 : -1;
    break;
  }
  case fop::close: r = close(*fd); *fd = -1; break;
  case fop::rename: r = rename(a.c_str(), b.c_str()); break;
  case fop::unlink: r = unlink(a.c_str()); break;
  case fop::truncate: r = truncate(a.c_str(), s.len); break;
  }
  return r < 0 ? -errno : 0;
}

// The ZOD2 side: each step one call.
int efs_step(const fstep &s, int *fd) {
  std::string a = "/" + s.a, b = "/" + s.b;
  int r = 0;
  switch (s.o) {
  case fop::mkdir: r = efs_mkdir(a.c_str(), 0755); break;
  case fop::rmdir: r = efs_rmdir(a.c_str()); break;
  case fop::open: *fd = r = efs_open(a.c_str(), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644); break;
  case fop::write: {
    std::string d = content(s.len, s.seed);
    r = efs_write(*fd, d.data(), (uint32_t)d.size()) == (int32_t)d.size() ? 0 : -1;
    break;
  }
  case fop::close: r = efs_close(*fd); *fd = -1; break;
  case fop::rename: r = efs_rename(a.c_str(), b.c_str()); break;
  case fop::unlink: r = efs_unlink(a.c_str()); break;
  case fop::truncate: r = efs_truncate(a.c_str(), (int32_t)s.len); break;
  }
  return r < 0 ? -1 : 0;
}

// ok_[i] is the host's outcome of step i, and trees_ is one longer than steps_, starting with the
// empty tree before step 0.
class file_subject : public pcr::subject {
 public:
  file_subject(uint32_t count, uint32_t seed) {
    // The steps are drawn against the host directory, whose tree after each
    // is the state the flash must hold once the step returned.
    z2t::host_dir host;
    EXPECT_FALSE(host.path.empty());
    std::mt19937 rng(seed);
    static const char *const kNames[] = {"f0", "f1", "f2", "f3", "d/f0", "d/f1", "d/e/f2", "g"};
    static const uint32_t kSizes[] = {20, 128, 129, 700, 2048, 5000, 20000, 30000};
    auto name = [&] { return std::string(kNames[rng() % 8]); };
    int fd = -1;
    trees_.emplace_back();
    // A step that fails on the host is recorded too, so the flash side is expected to refuse it as
    // well.
    auto add = [&](fstep s) {
      int r = host_step(host.path, s, &fd);
      steps_.push_back(s);
      ok_.push_back(r == 0);
      z2t::tree t;
      z2t::host_tree(host.path, "", &t);
      trees_.push_back(t);
      return r == 0;
    };
    add({fop::mkdir, "d"});
    // The count is checked between whole sequences: an open drawn at 39 of 40 can add 5 steps and
    // end at 44, and its file is closed by then.
    while (steps_.size() < count) {
      switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        if (add({fop::open, name()})) {
          for (uint32_t n = 1 + rng() % 3; n; n--) add({fop::write, "", "", kSizes[rng() % 8], (uint32_t)rng()});
          add({fop::close, ""});
        }
        break;
      // Braced arguments are evaluated left to right, so the first draw is the old name; both
      // draws may be equal.
      case 3: add({fop::rename, name(), name()}); break;
      case 4: add({fop::unlink, name()}); break;
      // Targets run from 20 / 3 = 6 to 10000 bytes, so a file may be cut or extended.
      case 5: add({fop::truncate, name(), "", kSizes[rng() % 8] / 3}); break;
      case 6: add({fop::mkdir, rng() % 2 ? "d/e" : "d"}); break;
      default: add({fop::rmdir, rng() % 2 ? "d/e" : "d"}); break;
      }
    }
  }

  bool mount(fs_device_t dev) override {
    pm_ = std::make_unique<fs_pm_data>();
    fd_ = -1;
    return z2e::mount(pm_.get(), dev);
  }
  uint32_t transactions() const override { return (uint32_t)steps_.size(); }
  void run(uint32_t i) override {
    int r = efs_step(steps_[i], &fd_);
    EXPECT_EQ(r == 0, (bool)ok_[i]) << "step " << i << " (" << steps_[i].a << ", " << steps_[i].b << ")";
  }
  std::string differs(uint32_t done) override {
    z2t::tree t;
    z2t::efs_tree("", &t);
    return z2t::tree_diff(t, trees_[done]);
  }
  // No file call lies between the two, so trees_ needs no entry for this.
  void settle() override {
    fs_pm_t p = &pm_->pm;
    p->ops.begin_transaction(p);
    p->ops.end_transaction(p);
  }

 private:
  std::vector<fstep> steps_;
  std::vector<bool> ok_;
  std::vector<z2t::tree> trees_;  // trees_[n]: after n steps
  // The mount is handed a pointer into this object, so it must live as long as that mount is used.
  std::unique_ptr<fs_pm_data> pm_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<pcr::subject> file_workload() { return std::make_unique<file_subject>(40, 3); }
std::unique_ptr<pcr::subject> file_workload_long() { return std::make_unique<file_subject>(400, 8); }

}  // namespace z2e
