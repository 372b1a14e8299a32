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

using tfs::read_file;
using tfs::write_file;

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
