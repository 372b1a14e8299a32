// Board bring-up, the machine lock and platform trace.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "board_internal.h"

namespace {
pthread_mutex_t g_machine = PTHREAD_MUTEX_INITIALIZER;
// Whether the calling thread holds the lock: per thread, so that asking
// costs no call into the thread library on the kernel's every service.
thread_local bool tls_held;
board_config g_cfg;
bool g_up;
}  // namespace

extern "C" void board_lock(void) {
  pthread_mutex_lock(&g_machine);
  tls_held = true;
}

extern "C" void board_unlock(void) {
  tls_held = false;
  pthread_mutex_unlock(&g_machine);
}

extern "C" int board_lock_held(void) { return tls_held; }

// For board_wait_event_locked: the condition waits release and retake the
// lock, so the holder bookkeeping is cleared around them.
pthread_mutex_t *board_machine_mutex() { return &g_machine; }
void board_lock_mark_released() { tls_held = false; }
void board_lock_mark_taken() { tls_held = true; }

namespace {
// The condition variables board waits are in now, for the kernel's check
// that a thread holding the processor blocks only in board waits.
constexpr int kMaxWaits = 64;
const void *g_waits[kMaxWaits];
size_t g_wait_sizes[kMaxWaits];
}  // namespace

void board_wait_enter_locked(const void *object, size_t size) {
  for (int i = 0; i < kMaxWaits; i++) {
    if (!g_waits[i]) {
      g_waits[i] = object;
      g_wait_sizes[i] = size;
      return;
    }
  }
}

void board_wait_leave_locked(const void *object) {
  for (int i = 0; i < kMaxWaits; i++) {
    if (g_waits[i] == object) {
      g_waits[i] = nullptr;
      return;
    }
  }
}

extern "C" int board_is_wait_address(uintptr_t address) {
  uintptr_t m = reinterpret_cast<uintptr_t>(&g_machine);
  if (address >= m && address < m + sizeof g_machine) return 1;
  board_lock_guard lock;
  int found = 0;
  for (int i = 0; i < kMaxWaits && !found; i++) {
    uintptr_t w = reinterpret_cast<uintptr_t>(g_waits[i]);
    found = g_waits[i] && address >= w && address < w + g_wait_sizes[i];
  }
  return found;
}

extern "C" void board_cond_wait_locked(pthread_cond_t *cond) {
  board_wait_enter_locked(cond, sizeof *cond);
  board_lock_mark_released();
  pthread_cond_wait(cond, &g_machine);
  board_lock_mark_taken();
  board_wait_leave_locked(cond);
}

extern "C" void board_config_default(board_config *cfg) {
  memset(cfg, 0, sizeof(*cfg));
  cfg->clock = BOARD_CLOCK_REAL;
  cfg->state_dir = "var";
}

extern "C" void board_init(const board_config *cfg) {
  g_cfg = *cfg;
  board_lock();
  board_clock_init(&g_cfg);
  board_cpu_init();
  board_intc_init();
  board_mem_init();
  // Before the models: the control model's scenario lets go of the lock
  // for its commands, and a stop asked meanwhile (a SIGTERM) is kept.
  board_stop_init();
  board_reset_init();
  board_models_init();
  g_up = true;
  board_unlock();
  board_trace("board: up, clock %s", g_cfg.clock == BOARD_CLOCK_VIRTUAL ? "virtual" : "real");
}

extern "C" void board_shutdown(void) {
  if (!g_up) return;
  board_lock_guard lock;
  board_models_fini();
  board_mem_fini();
  board_clock_fini();
  g_up = false;
}

extern "C" const board_config *board_get_config(void) { return &g_cfg; }

namespace {
// The copy of the console under the state; -1 when there is none.
int g_console_log = -1;

// One console line: a message with embedded newlines (the registry's
// "ZUBO registered ..." has three) shows as one line, its breaks turned
// into single spaces, so that the console stays a line per event. The
// line goes out in one write, whole, whichever thread traces beside it.
void console_emit(bool shown, const char *fmt, va_list ap) {
  if (!shown && g_console_log < 0) return;
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  char line[600];
  int n = snprintf(line, sizeof line, "[%12.6f] ", (double)board_clock_now() / (double)BOARD_COUNTS_PER_SECOND);
  size_t at = n > 0 ? (size_t)n : 0;
  for (const char *c = text; *c && at < sizeof line - 1; c++) {
    if (*c == '\n' || *c == '\r') {
      if (at > 0 && line[at - 1] != ' ') line[at++] = ' ';
    } else {
      line[at++] = *c;
    }
  }
  while (at > 0 && line[at - 1] == ' ') at--;
  line[at++] = '\n';
  if (shown) (void)!write(STDERR_FILENO, line, at);
  if (g_console_log >= 0) (void)!write(g_console_log, line, at);
}
}  // namespace

extern "C" void board_trace(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  console_emit(g_cfg.console != 0, fmt, ap);
  va_end(ap);
}

extern "C" void board_trace_module(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  console_emit(true, fmt, ap);
  va_end(ap);
}

extern "C" int board_console_log_open(const char *dir) {
  board_console_log_close();
  std::string path = std::string(dir) + "/console.log";
  // Not through a link: the state's files are the board's own.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "board: %s: %s, the console is not copied\n", path.c_str(), strerror(errno));
    return -1;
  }
  g_console_log = fd;
  return 0;
}

extern "C" void board_console_log_close(void) {
  if (g_console_log < 0) return;
  close(g_console_log);
  g_console_log = -1;
}

extern "C" void board_fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", text);
  if (g_console_log >= 0) {
    (void)!write(g_console_log, text, strlen(text));
    (void)!write(g_console_log, "\n", 1);
  }
  abort();
}
