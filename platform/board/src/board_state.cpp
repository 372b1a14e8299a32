// The state directory's lock: one process at a time (the image, or a host
// tool working on its files) holds <state>/appsfw.lock.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"

namespace {
constexpr const char kLockName[] = "appsfw.lock";
}  // namespace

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
  int fd = dfd < 0 ? -1 : openat(dfd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  int err = errno;
  if (dfd >= 0) close(dfd);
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
