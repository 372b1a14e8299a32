// The POSIX-style files of the normal world, as tessera's own code and its
// tests call them. libtessera.so exports them under their POSIX names
// (tessera_posix.h); they live in a namespace here so that nothing linked
// with the library's archive, a test included, takes them for the C
// library's functions of the same names.
#pragma once

#include <cstdint>

namespace tessera_posix {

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
int32_t file_dir_chown_chmod(const char *s1, uint32_t l1, const char *s2, uint32_t l2, const char *s3, uint32_t l3,
                             const char *s4, uint32_t l4, uint32_t value);
int32_t fsync(int32_t fd);
int32_t frename(const char *old_path, const char *new_path);
int32_t file_get_partition_free_size(const char *path, uint64_t *free_bytes);
uint32_t opendir(const char *path);
void *readdir(uint32_t dir, void *entry);
int32_t closedir(uint32_t dir);
int32_t get_error_number();
// The listener's error number, asked for after a failure.
int32_t get_errno_from_hlos();

}  // namespace tessera_posix
