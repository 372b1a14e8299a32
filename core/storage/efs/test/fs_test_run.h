// The board and a fresh test file system as root, for the tests of the
// layers over the public calls.
#ifndef FS_TEST_RUN_H
#define FS_TEST_RUN_H

#include <string.h>

#include <functional>
#include <string>

#include "bam_env.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "fs_stream.h"
#include "test_fs.h"

namespace fst {

inline void run(const std::function<void()> &body) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    fs_profile_init();
    tfs::boot();
    efs_stream_init();
    body();
  });
}

inline int write_file(const char *path, const std::string &text) {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  if (fd < 0) return fd;
  if (!text.empty() && efs_write(fd, text.data(), (uint32_t)text.size()) != (int32_t)text.size()) return -1;
  return efs_close(fd);
}

inline std::string read_file(const char *path) {
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[256];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  efs_close(fd);
  return out;
}

inline bool exists(const char *path) {
  efs_stat_type st;
  return efs_lstat(path, &st) == 0;
}

inline uint16_t type_of(const char *path) {
  efs_stat_type st;
  return efs_lstat(path, &st) == 0 ? (uint16_t)(st.st_mode & EFS_S_IFMT) : 0;
}

}  // namespace fst

#endif
