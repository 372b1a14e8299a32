// Whole-file reads and writes over the flash file system, and the clock
// readings of the location stack.
#include "loc_fs_iface.h"

#include "efs.h"
#include "loc_log.h"
#include "loc_os.h"
#include "time_genoff.h"

namespace {
constexpr int64_t kClockSetMs = 315360000;  // ten years of the clock's epoch
constexpr uint16_t kFileMode = 0660;
}  // namespace

uint32_t LocFSIface_readFile(uint8_t *buffer, uint32_t capacity, uint32_t count, const char *path) {
  if (!buffer || !path || count > capacity) return 0;
  LOC_LOGD("Open file with O_RDONLY (%s)", path);
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) {
    LOC_LOGD("open %s failed, efs_errno %d", path, (int)efs_errno);
    return 0;
  }
  uint32_t got = 0;
  while (got < count) {
    int32_t n = efs_read(fd, buffer + got, count - got);
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  efs_close(fd);
  return got;
}

uint32_t LocFSIface_writeFile(const uint8_t *data, uint32_t count, const char *path, bool append) {
  if (!data || !path) return 0;
  int flags = EFS_O_WRONLY | EFS_O_CREAT;
  if (append) {
    LOC_LOGD("Open file with O_WRONLY|O_CREAT|O_APPEND (%s)", path);
    flags |= EFS_O_APPEND;
  } else {
    LOC_LOGD("Open file with O_WRONLY|O_CREAT (%s)", path);
    // A shorter value must not keep the old file's tail.
    flags |= EFS_O_TRUNC;
  }
  int fd = efs_open(path, flags, kFileMode);
  if (fd < 0) {
    LOC_LOGE("open %s failed, efs_errno %d", path, (int)efs_errno);
    return 0;
  }
  uint32_t put = 0;
  while (put < count) {
    int32_t n = efs_write(fd, data + put, count - put);
    if (n <= 0) break;
    put += (uint32_t)n;
  }
  if (put < count) LOC_LOGE("short write of %s: %u of %u bytes", path, (unsigned)put, (unsigned)count);
  efs_close(fd);
  return put;
}

int64_t loc_get_time_ms() {
  const int64_t ms = (int64_t)time_get_ms_native();
  if (ms >= 0 && ms < kClockSetMs) LOC_LOGD("the system clock is not set yet: %d ms", (int)ms);
  return ms;
}

uint64_t loc_os_get_time_sec() { return (uint64_t)loc_get_time_ms() / 1000; }

uint64_t loc_os_get_time_of_day() { return loc_os_time_ms(); }

int loc_os_mkdir(const char *path, uint16_t mode) {
  if (efs_mkdir(path, mode) == 0 || efs_errno == EFS_EEXIST) return 0;
  LOC_LOGE("mkdir %s failed, efs_errno %d", path ? path : "", (int)efs_errno);
  return efs_errno;
}

uint32_t loc_os_get_random(uint8_t *, uint32_t length, uint32_t) {
  LOC_LOGD("no random source: %u bytes not given", (unsigned)length);
  return 0;
}
