// Chip reset: the processor stops where it is, retained RAM is written out
// for the dump collection, and the process ends with a status of its own.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_internal.h"

namespace {
constexpr int kMaxRetained = 32;
struct retained {
  char name[32];
  const void *host;
  uint32_t size;
};
retained g_retained[kMaxRetained];
int g_retained_count;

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

void write_file(const char *dir, const char *name, const void *data, size_t len) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char *p = static_cast<const char *>(data);
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    len -= (size_t)n;
  }
  close(fd);
}
}  // namespace

void board_reset_init(void) { g_retained_count = 0; }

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
  char dir[400];
  snprintf(dir, sizeof dir, "%s/dump", cfg->state_dir ? cfg->state_dir : "var");
  mkdir(cfg->state_dir ? cfg->state_dir : "var", 0755);
  mkdir(dir, 0755);
  for (int i = 0; i < g_retained_count; i++) {
    char file[sizeof g_retained[i].name + 4];
    snprintf(file, sizeof file, "%.31s.bin", g_retained[i].name);
    write_file(dir, file, g_retained[i].host, g_retained[i].size);
  }
  char text[256];
  int n = snprintf(text, sizeof text, "%s\n", reason ? reason : "reset");
  write_file(dir, "reset.txt", text, (size_t)n);
  board_trace("board: chip reset (%s)", reason ? reason : "reset");
  fflush(stderr);
  // Other threads are frozen mid-flight, as the processor would be: leave
  // without running any destructor.
  _exit(BOARD_EXIT_RESET);
}
