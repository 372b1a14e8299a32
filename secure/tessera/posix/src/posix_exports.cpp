// The POSIX-style files under their POSIX names, as libtessera.so exports
// them to trusted applications. Built into the shared library only: linked
// into a program beside the C library they would take its place.
#include "tessera_posix.h"

#include "posix_file.h"

namespace tp = tessera_posix;

extern "C" {

// Gives the functions of namespace tessera_posix plain C names, so that a caller can link to them
// without C++ name mangling. Each wrapper passes its arguments on unchanged and returns the result
// as it is; argument checks, the exchange with the listener and the kept error number belong to
// the namespaced functions. The tp:: prefix matters: without it a call such as open(path, flags)
// would find the wrapper itself and recurse without end. Parameters are fixed and mostly 32 bits
// wide, so open takes no optional mode and read takes a 32-bit count.
int32_t open(const char *path, int32_t flags) { return tp::open(path, flags); }
int32_t openat(int32_t dirfd, const char *path, int32_t flags) { return tp::openat(dirfd, path, flags); }
int32_t unlinkat(int32_t dirfd, const char *path, int32_t flags) { return tp::unlinkat(dirfd, path, flags); }
int32_t fcntl(int32_t fd, int32_t command) { return tp::fcntl(fd, command); }
int32_t creat(const char *path, uint32_t mode) { return tp::creat(path, mode); }
int32_t read(int32_t fd, void *buf, uint32_t count) { return tp::read(fd, buf, count); }
int32_t write(int32_t fd, const void *data, uint32_t count) { return tp::write(fd, data, count); }
int32_t close(int32_t fd) { return tp::close(fd); }
int32_t lseek(int32_t fd, int32_t offset, int32_t whence) { return tp::lseek(fd, offset, whence); }
int32_t unlink(const char *path) { return tp::unlink(path); }
int32_t rmdir(const char *path) { return tp::rmdir(path); }
int32_t fstat(int32_t fd, void *status) { return tp::fstat(fd, status); }
int32_t lstat(const char *path, void *status) { return tp::lstat(path, status); }
int32_t mkdir(const char *path, uint32_t mode) { return tp::mkdir(path, mode); }
int32_t testdir(const char *path) { return tp::testdir(path); }
int32_t telldir(const char *path) { return tp::telldir(path); }
int32_t remove(const char *path) { return tp::remove(path); }
int32_t file_dir_chown_chmod(const char *s1, uint32_t l1, const char *s2, uint32_t l2, const char *s3, uint32_t l3,
                             const char *s4, uint32_t l4, uint32_t value) {
  return tp::file_dir_chown_chmod(s1, l1, s2, l2, s3, l3, s4, l4, value);
}
int32_t fsync(int32_t fd) { return tp::fsync(fd); }
int32_t frename(const char *old_path, const char *new_path) { return tp::frename(old_path, new_path); }
int32_t file_get_partition_free_size(const char *path, uint64_t *free_bytes) {
  return tp::file_get_partition_free_size(path, free_bytes);
}
// A directory is a 32-bit number here, not a pointer: 0 reports failure, and another value is what
// readdir and closedir expect back.
uint32_t opendir(const char *path) { return tp::opendir(path); }
void *readdir(uint32_t dir, void *entry) { return tp::readdir(dir, entry); }
int32_t closedir(uint32_t dir) { return tp::closedir(dir); }
int32_t get_error_number(void) { return tp::get_error_number(); }

}  // extern "C"
