// Chip reset: the processor stops where it is, retained RAM is written out
// for the dump collection, and the process ends with a status of its own.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "board_internal.h"

pthread_mutex_t *board_machine_mutex();
void board_lock_mark_taken();

namespace {
constexpr int kMaxRetained = 32;
struct retained {
  char name[32];
  const void *host;
  uint32_t size;
};
retained g_retained[kMaxRetained];
int g_retained_count;
std::atomic<board_cpu_describer_fn> g_describer;

bool name_ok(const char *name) {
  size_t n = strlen(name);
  if (n == 0 || n >= sizeof(retained::name)) return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

// Files are made relative to the dump directory's descriptor, so no path is
// ever put together: a state path of any length names the directory it
// names. 0 or the errno of the failure.
int write_all(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

// A dump replaces the last one's file, never writes through it: whatever is
// in its place (a link, a FIFO, a file linked elsewhere) goes first.
int write_file(int dir, const char *name, const void *data, size_t len, const char *tail = "") {
  if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno;
  int fd = board_state_file_open(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno;
  int err = write_all(fd, data, len);
  if (!err) err = write_all(fd, tail, strlen(tail));
  if (close(fd) != 0 && !err) err = errno;
  return err;
}

// The dump directory under the state, both made when missing (a board that
// was not started by the image's own main has not made its state); -1 with
// errno.
int dump_dir_open(const char *state) { return board_state_dir_open(state, "dump"); }

// A lost dump is said on the console: the reset itself still happens.
void write_dump_file(int dir, const char *state, const char *name, const void *data, size_t len, int *failures,
                     const char *tail = "") {
  int err = write_file(dir, name, data, len, tail);
  if (!err) return;
  (*failures)++;
  board_trace("board: dump file %s/dump/%s could not be written: %s", state, name, strerror(err));
}
// What held the processor, and for how long the watchdog went unkicked:
// what tells a hang that ended in the bite from a host that stalled the
// board. Built in place, with no allocation: the reset may come from a
// fault in the heap.
char g_cpu_record[2048];

// The host's stall figures (pressure stall information), when it keeps
// them: a board that stalled with the whole host shows it here.
void describe_host(char *out, size_t size) {
  size_t used = (size_t)snprintf(out, size, "host pressure:");
  for (const char *what : {"cpu", "memory", "io"}) {
    char path[32], buf[256];
    snprintf(path, sizeof path, "/proc/pressure/%s", what);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = 0;
    for (char *c = buf; *c; c++)
      if (*c == '\n') *c = ' ';
    if (used < size) used += (size_t)snprintf(out + used, size - used, " %s: %s;", what, buf);
  }
  if (used < size) snprintf(out + used, size - used, "\n");
}

// The kernel's describer reads thread records, which a thread ending
// meanwhile frees under the machine lock: the record is made under it
// where it can be had. A lock held by a stuck thread must not hold the
// reset off, so the wait for it is short; the record is then made as is.
struct reset_lock {
  bool taken = false;
  reset_lock() {
    if (board_lock_held()) return;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 100 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000;
    }
    taken = pthread_mutex_timedlock(board_machine_mutex(), &until) == 0;
    if (taken) board_lock_mark_taken();
  }
  ~reset_lock() {
    if (taken) board_unlock();
  }
};

size_t cpu_record() {
  reset_lock hold;
  size_t used = 0;
  auto add = [&](void (*describe)(char *, size_t)) {
    if (used + 2 >= sizeof g_cpu_record) return;
    g_cpu_record[used] = 0;
    describe(g_cpu_record + used, sizeof g_cpu_record - used - 1);
    used += strlen(g_cpu_record + used);
    if (used == 0 || g_cpu_record[used - 1] != '\n') g_cpu_record[used++] = '\n';
  };
  if (board_cpu_describer_fn describe = g_describer.load(std::memory_order_acquire)) add(describe);
  else add([](char *out, size_t size) { snprintf(out, size, "processor: no kernel runs\n"); });
  add(board_cpu_describe);
  add(board_secure_describe);
  add(board_wdog_describe);
  add(describe_host);
  return used;
}
}  // namespace

void board_reset_init(void) { g_retained_count = 0; }

extern "C" void board_set_cpu_describer(board_cpu_describer_fn describe) {
  g_describer.store(describe, std::memory_order_release);
}

extern "C" int board_retain_region(const char *name, const void *host, uint32_t size) {
  if (!name || !host || !name_ok(name)) return -1;
  for (int i = 0; i < g_retained_count; i++) {
    if (!strcmp(g_retained[i].name, name)) {
      g_retained[i].host = host;
      g_retained[i].size = size;
      return 0;
    }
  }
  if (g_retained_count == kMaxRetained) return -1;
  retained &r = g_retained[g_retained_count++];
  snprintf(r.name, sizeof r.name, "%s", name);
  r.host = host;
  r.size = size;
  return 0;
}

extern "C" void board_chip_reset(const char *reason) {
  const board_config *cfg = board_get_config();
  const char *state = cfg->state_dir ? cfg->state_dir : "var";
  int dir = dump_dir_open(state);
  int failures = 0;
  if (dir < 0) {
    failures++;
    board_trace("board: dump directory %s/dump could not be made: %s", state, strerror(errno));
  }
  for (int i = 0; dir >= 0 && i < g_retained_count; i++) {
    // Names are checked at registration: at most 31 characters.
    char file[sizeof g_retained[i].name + 4];
    snprintf(file, sizeof file, "%.*s.bin", (int)(sizeof file - 5), g_retained[i].name);
    write_dump_file(dir, state, file, g_retained[i].host, g_retained[i].size, &failures);
  }
  const char *why = reason ? reason : "reset";
  if (dir >= 0) {
    // What the boot loader reads after the reset: the secure world's cookie.
    const uint32_t cookie = board_tcsr_dload_cookie();
    write_dump_file(dir, state, "dload_cookie.bin", &cookie, sizeof cookie, &failures);
    write_dump_file(dir, state, "reset.txt", why, strlen(why), &failures, "\n");
    write_dump_file(dir, state, "reset_cpu.txt", g_cpu_record, cpu_record(), &failures);
    close(dir);
  }
  board_trace("board: chip reset (%s)", why);
  if (failures) board_trace("board: the dump is incomplete (%d files lost)", failures);
  fflush(stderr);
  // Other threads are frozen mid-flight, as the processor would be: leave
  // without running any destructor.
  _exit(BOARD_EXIT_RESET);
}
