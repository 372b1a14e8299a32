// Whole-file puts and gets, through which the subsystems keep their item
// files: up to 128 bytes an item kept in the directory, beyond that a
// regular file written under a "$" name and renamed over the old one, so a
// reader sees either the old value or the new one, never a part.
#include <string.h>

#include "efs_vnode.h"
#include "fs_counters.h"
#include "fs_lib.h"

namespace {

int fail(int32_t e) {
  efs_errno = e;
  return -1;
}

// The profiling event of a put or get: the lock is taken only to open and
// to close it, the work runs through the public calls.
struct profiled {
  fs_profile_handle h{};
  explicit profiled(uint32_t id) {
    efs_global_lock();
    fs_profile_start(&h, id);
    efs_global_unlock();
  }
  ~profiled() {
    efs_global_lock();
    fs_profile_stop(&h);
    fs_profile_end(&h);
    efs_global_unlock();
  }
};

void temp_name(const char *path, char tmp[EFS_PATH_MAX + 2]) {
  size_t n = strlen(path);
  memcpy(tmp, path, n + 1);
  if (n >= EFS_PATH_MAX) tmp[EFS_PATH_MAX - 1] = '$';
  else {
    tmp[n] = '$';
    tmp[n + 1] = 0;
  }
}

int write_all(int fd, const void *data, uint32_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (length) {
    int32_t w = efs_write(fd, p, length);
    if (w <= 0) return -1;
    p += w;
    length -= (uint32_t)w;
  }
  return 0;
}

// Writes a regular file under the temporary name and renames it over the
// path; 0, or -1 with the failing call's error and no temporary file left.
int put_file(const char *path, const char *tmp, const void *data, uint32_t length, uint16_t mode) {
  int fd = efs_open(tmp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, mode);
  if (fd < 0) return -1;
  int w = write_all(fd, data, length);
  int32_t err = efs_errno;
  int c = efs_close(fd);
  if (w != 0 || c != 0) {
    if (c != 0 && w == 0) err = efs_errno;
    efs_unlink(tmp);
    return fail(err);
  }
  if (efs_rename(tmp, path) != 0) {
    err = efs_errno;
    efs_unlink(tmp);
    return fail(err);
  }
  return 0;
}

int put_once(const char *path, const void *data, uint32_t length, int oflag, uint16_t mode) {
  efs_aux_guard aux;  // the library calls' mutex comes before the global lock
  efs_global_guard global;
  char tmp[EFS_PATH_MAX + 2];
  temp_name(path, tmp);
  if (efs_raw_put(path, data, length, oflag, mode) == 0) return 0;
  int32_t err = efs_errno;
  if (err == EFS_EEXIST) {
    // Exclusive creation over anything that exists is refused, not replaced.
    efs_stat_type st;
    if (oflag & EFS_O_EXCL) return fail(EFS_EEXIST);
    if (efs_lstat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFITM) return fail(EFS_EEXIST);
    efs_unlink(tmp);
    if (efs_raw_put(tmp, data, length, EFS_O_CREAT, mode) == 0) {
      if (efs_rename(tmp, path) == 0) return 0;
      err = efs_errno;
      efs_unlink(tmp);
      return fail(err);
    }
    err = efs_errno;
    // A value too large for an item replaces the file with a file.
    if (err != EFS_ESIZE) return fail(err);
  }
  if (err == EFS_ESIZE) return put_file(path, tmp, data, length, mode);
  return fail(err);
}

}  // namespace

extern "C" {

int efs_put(const char *path, const void *data, uint32_t length, int oflag, uint16_t mode) {
  if (!path || !path[0] || (!data && length)) return fail(EFS_EINVAL);
  if (strlen(path) > EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG);
  profiled prof(4);
  int r = put_once(path, data, length, oflag, mode);
  if (r != 0 && efs_errno == EFS_ENOENT && (oflag & EFS_O_AUTODIR)) {
    if (efs_auto_mkdir(path) != 0) return -1;
    r = put_once(path, data, length, oflag, mode);
  }
  return r;
}

int efs_get(const char *path, void *buf, uint32_t length) {
  if (!path || !path[0] || (!buf && length)) return fail(EFS_EINVAL);
  profiled prof(5);
  int r = efs_raw_get(path, buf, length);
  if (r >= 0 || efs_errno != EFS_EINVAL) return r;
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) return -1;
  if ((st.st_mode & EFS_S_IFMT) != EFS_S_IFREG) return fail(EFS_EINVAL);
  if (st.st_size != length) return fail(EFS_ESIZE);
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return -1;
  uint8_t *p = static_cast<uint8_t *>(buf);
  uint32_t got = 0;
  while (got < length) {
    int32_t n = efs_read(fd, p + got, length - got);
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  efs_close(fd);
  return (int)got;
}

int efs_get_exact(const char *path, void *buf, uint32_t length) {
  if (!path || !path[0] || (!buf && length)) return fail(EFS_EINVAL);
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) return -1;
  if (st.st_size != length) return fail(EFS_ESIZE);
  int r = efs_get(path, buf, length);
  if (r >= 0 && (uint32_t)r != length) return fail(EFS_ESIZE);
  return r;
}

}  // extern "C"
