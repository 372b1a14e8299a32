// Whole-file access for the location stack on the flash file system.
#include <string.h>

#include "efs.h"
#include "fs_osal.h"
#include "loc_log.h"
#include "loc_platform.h"

int32_t LocFSIface_getFileSize(const char *path) {
  efs_stat_type st{};
  if (!path || efs_stat(path, &st) != 0) {
    if (efs_errno == EFS_ENOENT)
      LOC_LOGD("File (%s) does not exist !", path ? path : "");
    else
      LOC_LOGE("stat of %s failed, efs_errno %d", path ? path : "", (int)efs_errno);
    return -1;
  }
  return (int32_t)st.st_size;
}

// Reads until count bytes have arrived, since one efs_read may deliver fewer. The return value is
// the only sign of a short file, so callers compare it with count. For a 20-byte file read_whole
// passes capacity 21 and count 20, which leaves a byte for its terminator.
uint32_t LocFSIface_readFile(void *buffer, uint32_t capacity, uint32_t count, const char *path) {
  if (!buffer || !path || count > capacity) return 0;
  LOC_LOGD("Open file with O_RDONLY (%s)", path);
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return 0;
  uint32_t done = 0;
  while (done < count) {
    int32_t got = efs_read(fd, static_cast<uint8_t *>(buffer) + done, count - done);
    // End of file and a read error both end the loop, and the bytes read so far are still
    // reported.
    if (got <= 0) break;
    done += (uint32_t)got;
  }
  efs_close(fd);
  return done;
}

uint32_t LocFSIface_writeFile(const void *data, uint32_t count, const char *path, bool append) {
  // Null data with a zero count is accepted: it creates an empty file or, without append, empties
  // an existing one.
  if (!path || (!data && count)) return 0;
  int flags = EFS_O_WRONLY | EFS_O_CREAT;
  if (append) {
    flags |= EFS_O_APPEND;
    LOC_LOGD("Open file with O_WRONLY|O_CREAT|O_APPEND (%s)", path);
  } else {
    // Without append the old content must not survive past the new end.
    flags |= EFS_O_TRUNC;
    LOC_LOGD("Open file with O_WRONLY|O_CREAT (%s)", path);
  }
  int fd = efs_open(path, flags, 0660);
  if (fd < 0) return 0;
  uint32_t done = 0;
  while (done < count) {
    int32_t put = efs_write(fd, static_cast<const uint8_t *>(data) + done, count - done);
    // A write that makes no progress must end the loop, or it would spin here for good.
    if (put <= 0) break;
    done += (uint32_t)put;
  }
  if (done < count) LOC_LOGE("short write to %s: %u of %u bytes", path, (unsigned)done, (unsigned)count);
  efs_close(fd);
  return done;
}

int LocFSIface_deleteFile(const char *path) { return path ? efs_unlink(path) : -1; }
