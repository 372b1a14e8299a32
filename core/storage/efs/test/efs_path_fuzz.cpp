// Fuzz entry of the path resolver. The input is lines; the first byte of a
// line picks the operation (d mkdir, f create, l symlink "text|path",
// c canonical path, s stat, o open, u unlink, r rmdir, n rename "a|b"), the
// rest is the path, taken as it comes. After each input no node may stay
// held but the root, and every result is a known outcome.
#include "efs_path_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "bam_env.h"
#include "efs_vnode.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "test_fs.h"

namespace {

uint32_t g_resolved;

void check(bool ok, const char *what) {
  if (ok) return;
  __builtin_printf("efs_path_fuzz: %s\n", what);
  abort();
}

void one(char op, const std::string &arg) {
  std::string a = arg, b;
  size_t bar = arg.find('|');
  if (bar != std::string::npos) {
    a = arg.substr(0, bar);
    b = arg.substr(bar + 1);
  }
  efs_stat_type st;
  char out[EFS_PATH_MAX + 1];
  int r = 0;
  switch (op) {
  case 'd': r = efs_mkdir(a.c_str(), 0755); break;
  case 'f': {
    int fd = efs_open(a.c_str(), EFS_O_CREAT | EFS_O_RDWR, 0644);
    if (fd >= 0) {
      efs_write(fd, "x", 1);
      efs_close(fd);
    }
    r = fd < 0 ? -1 : 0;
    break;
  }
  case 'l': r = efs_symlink(a.c_str(), b.c_str()); break;
  case 'c':
    if (efs_canonical_path(a.c_str(), out)) {
      check(out[0] == '/' && strlen(out) <= EFS_PATH_MAX, "canonical path not absolute or too long");
      check(!strstr(out, "//") && !strstr(out, "/./"), "canonical path not folded");
      g_resolved++;
    }
    return;
  case 's': r = efs_stat(a.c_str(), &st); break;
  case 'o': {
    int fd = efs_open(a.c_str(), EFS_O_RDONLY);
    check(fd < EFS_MAX_DESCRIPTORS, "descriptor out of range");
    if (fd >= 0) efs_close(fd);
    r = fd < 0 ? -1 : 0;
    break;
  }
  case 'u': r = efs_unlink(a.c_str()); break;
  case 'r': r = efs_rmdir(a.c_str()); break;
  case 'n': r = efs_rename(a.c_str(), b.c_str()); break;
  default: return;
  }
  if (r == 0) g_resolved++;
  else check(efs_errno > 0, "failure without an error number");
}

}  // namespace

uint32_t efs_path_fuzz_resolved() { return g_resolved; }

void efs_path_fuzz_around(const std::function<void()> &inputs) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    inputs();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tfs::boot();
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  while (at < in.size()) {
    size_t nl = in.find('\n', at);
    if (nl == std::string::npos) nl = in.size();
    std::string line = in.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    // A NUL ends a C path early, as it would at the public calls.
    std::string arg = line.substr(1);
    arg = arg.substr(0, strnlen(arg.c_str(), arg.size()));
    one(line[0], arg);
  }
  check(efs_vnode_in_use() == 1, "a node is still held after the calls");
  return 0;
}
