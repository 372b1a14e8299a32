// Board bring-up, the machine lock and platform trace.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
  board_lock();
  int found = 0;
  for (int i = 0; i < kMaxWaits && !found; i++) {
    uintptr_t w = reinterpret_cast<uintptr_t>(g_waits[i]);
    found = g_waits[i] && address >= w && address < w + g_wait_sizes[i];
  }
  board_unlock();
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
  board_models_init();
  board_stop_init();
  board_reset_init();
  g_up = true;
  board_unlock();
  board_trace("board: up, clock %s", g_cfg.clock == BOARD_CLOCK_VIRTUAL ? "virtual" : "real");
}

extern "C" void board_shutdown(void) {
  if (!g_up) return;
  board_lock();
  board_models_fini();
  board_mem_fini();
  board_clock_fini();
  g_up = false;
  board_unlock();
}

extern "C" const board_config *board_get_config(void) { return &g_cfg; }

extern "C" void board_trace(const char *fmt, ...) {
  if (!g_cfg.console) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "[%12.6f] %s\n", (double)board_clock_now() / (double)BOARD_COUNTS_PER_SECOND, line);
}

extern "C" void board_fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  abort();
}
