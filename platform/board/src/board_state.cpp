// The state directory: its lock (one process at a time, the image or a host
// tool working on its files, holds <state>/appsfw.lock) and the way every
// file of the board below it is opened.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_internal.h"

namespace {
constexpr const char kLockName[] = "appsfw.lock";
}  // namespace

// The state directory is the path the user named, a link to it followed as
// for any path given. Below it nothing is followed: a link, a FIFO or a
// directory where the board keeps a file would have the board overwrite
// what the link names, block on the FIFO or abort on the directory.
int board_state_dir_open(const char *state, const char *sub) {
  if (mkdir(state, 0755) != 0 && errno != EEXIST) return -1;
  int sfd = open(state, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sfd < 0 || !sub) return sfd;
  int fd = -1;
  if (mkdirat(sfd, sub, 0755) == 0 || errno == EEXIST)
    fd = openat(sfd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  close(sfd);
  errno = err;
  return fd;
}

int board_state_file_open(int dir, const char *name, int flags, mode_t mode) {
  // Non-blocking, so that a FIFO in the file's place is refused rather than
  // waited on; it changes nothing for a regular file.
  int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::string board_state_what(int dir, const char *name, int err, bool want_dir) {
  struct stat st;
  if (dir >= 0 && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (want_dir && !S_ISDIR(st.st_mode)) return "is not a directory";
    if (!want_dir && S_ISDIR(st.st_mode)) return "is a directory";
    if (!want_dir && !S_ISREG(st.st_mode)) return "is not a regular file";
  }
  return std::string("cannot be opened: ") + strerror(err);
}

void board_state_refuse(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
  // Nothing of the state is written on the way out: no model's fini runs.
  _exit(BOARD_EXIT_STATE);
}

// Everything persistent (the dumps first of all) is written under the state
// directory, often only when the image fails: a state that cannot take a
// file is refused now rather than found out at the crash. The lock file is
// that probe, and it stays locked for the life of the process, so a second
// image on the same state is refused; the host drops the lock however the
// process ends, a crash included.
extern "C" int board_state_lock(const char *prog, const char *dir, int create) {
  if (create && mkdir(dir, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot create state directory %s: %s\n", prog, dir, strerror(errno));
    return -1;
  }
  struct stat st;
  if (!create && stat(dir, &st) != 0 && errno == ENOENT) {
    fprintf(stderr, "%s: no state directory %s\n", prog, dir);
    return -1;
  }
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: state %s is not a directory\n", prog, dir);
    return -1;
  }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = dfd < 0 ? -1 : board_state_file_open(dfd, kLockName, O_RDWR | O_CREAT, 0644);
  int err = errno;
  struct stat lock_st;
  bool foreign = fd < 0 && dfd >= 0 && fstatat(dfd, kLockName, &lock_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 !S_ISREG(lock_st.st_mode);
  if (foreign)
    fprintf(stderr, "%s: state file %s/%s %s: refused\n", prog, dir, kLockName,
            board_state_what(dfd, kLockName, err, false).c_str());
  if (dfd >= 0) close(dfd);
  if (foreign) return -1;
  if (fd < 0) {
    fprintf(stderr, "%s: state directory %s is not writable: %s\n", prog, dir, strerror(err));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno;
    char pid[32] = {0};
    ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    if (n > 0 && pid[n - 1] == '\n') pid[n - 1] = 0;
    if (err == EWOULDBLOCK)
      fprintf(stderr, "%s: state directory %s is in use by another image (pid %s)\n", prog, dir, n > 0 ? pid : "?");
    else
      fprintf(stderr, "%s: cannot lock state directory %s: %s\n", prog, dir, strerror(err));
    close(fd);
    return -1;
  }
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, (size_t)len, 0) != len) {
    fprintf(stderr, "%s: state directory %s is not writable: %s\n", prog, dir, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;  // kept open, and so locked, until the process ends
}
