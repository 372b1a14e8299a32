/* The EFS public file calls: POSIX-style open, read, write and the path
 * operations, on whatever file system is mounted where the path leads.
 * Calls return 0, a count or a descriptor, or -1 with efs_errno set. */
#ifndef EFS_H
#define EFS_H

#include <stdint.h>

#include "efs_types.h"
#include "fs_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

int efs_open(const char *path, int oflag, ...);
int32_t efs_read(int fd, void *buf, uint32_t count);
int32_t efs_write(int fd, const void *buf, uint32_t count);
int efs_close(int fd);
int32_t efs_lseek(int fd, int32_t offset, int whence);
int64_t efs_lseek64(int fd, int64_t offset, int whence);
int efs_truncate(const char *path, int32_t length);
int efs_truncate64(const char *path, int64_t length);
int efs_ftruncate(int fd, int32_t length);
int efs_ftruncate64(int fd, int64_t length);
int efs_stat(const char *path, efs_stat_type *st);
int efs_lstat(const char *path, efs_stat_type *st);
int efs_fstat(int fd, efs_stat_type *st);
int efs_unlink(const char *path);
int efs_mkdir(const char *path, uint16_t mode);
int efs_rmdir(const char *path);
int efs_rename(const char *old_path, const char *new_path);
EFSDIR *efs_opendir(const char *path);
struct efs_dirent *efs_readdir(EFSDIR *dir);
int efs_closedir(EFSDIR *dir);

int efs_symlink(const char *text, const char *new_path);
int efs_readlink(const char *path, char *buf, uint32_t size);
int efs_statvfs(const char *path, efs_statvfs_type *st);
int efs_fstatvfs(int fd, efs_statvfs_type *st);
int efs_chmod(const char *path, uint16_t mode);
int efs_chown(const char *path, int uid, int gid);
int efs_mount(const char *unused, const char *dir, const char *type, int unused2, const void *data);
int efs_umount(const char *dir);
int efs_reserved_call(const char *path, uint32_t value);
char *efs_canonical_path(const char *path, char *out);

/* The global lock every public call holds; the holder may take it again. */
void efs_global_lock(void);
void efs_global_unlock(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Holds the global lock for its scope.
class efs_global_guard {
 public:
  efs_global_guard() { efs_global_lock(); }
  ~efs_global_guard() { efs_global_unlock(); }
  efs_global_guard(const efs_global_guard &) = delete;
  efs_global_guard &operator=(const efs_global_guard &) = delete;
};
#endif

#endif
