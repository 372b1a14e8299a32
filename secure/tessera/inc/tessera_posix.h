/* POSIX-style files of the normal world for trusted applications: each call
 * becomes requests to the normal world's file listener (10). Results are
 * what the listener answered (a descriptor, a count, an offset or 0) or a
 * negative value; after a failure get_error_number gives the listener's
 * error number. The names are the C library's: an application includes
 * this header in place of the system's file headers, never beside them. */
#ifndef TESSERA_POSIX_H
#define TESSERA_POSIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESSERA_FS_LISTENER 10u
#define TESSERA_FS_PATH_MAX 256u
#define TESSERA_FS_IO_MAX 8000u
#define TESSERA_FS_STAT_SIZE 96u   /* the listener's status record */
#define TESSERA_FS_DIRENT_SIZE 275u /* the listener's directory entry */

int32_t open(const char *path, int32_t flags);
int32_t openat(int32_t dirfd, const char *path, int32_t flags);
int32_t unlinkat(int32_t dirfd, const char *path, int32_t flags);
int32_t fcntl(int32_t fd, int32_t command);
int32_t creat(const char *path, uint32_t mode);
int32_t read(int32_t fd, void *buf, uint32_t count);
int32_t write(int32_t fd, const void *data, uint32_t count);
int32_t close(int32_t fd);
int32_t lseek(int32_t fd, int32_t offset, int32_t whence);
int32_t unlink(const char *path);
int32_t rmdir(const char *path);
int32_t fstat(int32_t fd, void *status);
int32_t lstat(const char *path, void *status);
int32_t mkdir(const char *path, uint32_t mode);
int32_t testdir(const char *path);
int32_t telldir(const char *path);
int32_t remove(const char *path);
int32_t file_dir_chown_chmod(const char *s1, uint32_t l1, const char *s2, uint32_t l2, const char *s3,
                             uint32_t l3, const char *s4, uint32_t l4, uint32_t value);
int32_t fsync(int32_t fd);
int32_t frename(const char *old_path, const char *new_path);
int32_t file_get_partition_free_size(const char *path, uint64_t *free_bytes);
/* A directory is a non-zero value of the library's own; 0 means none. */
uint32_t opendir(const char *path);
void *readdir(uint32_t dir, void *entry);
int32_t closedir(uint32_t dir);
int32_t get_error_number(void);

#ifdef __cplusplus
}
#endif

#endif
