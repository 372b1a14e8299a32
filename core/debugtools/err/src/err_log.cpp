// The error log: 20 rows that count recurring non-fatal errors by source
// file and line, read from crash dumps.
#include <string.h>

#include "board.h"
#include "err.h"
#include "err_action.h"
#include "tx_api.h"
#include "tx_port.h"

err_log_type err_log = {1, 0, 0, 0, {}};

namespace {
TX_MUTEX g_mutex;
CHAR kMutexName[] = "err_log";
constexpr uint8_t kCountMax = 255;
constexpr uint8_t kCountGood = 20;

// The file's base name without its extension, at most 8 bytes, zero-padded.
void base_name(const char *path, char out[8]) {
  memset(out, 0, 8);
  if (!path) return;
  const char *start = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') start = p + 1;
  for (int i = 0; i < 8 && start[i] && start[i] != '.'; i++) out[i] = start[i];
}

// The rows' lock is taken as every kernel mutex of the system is: start-up
// before the kernel runs is one context and takes none; with interrupts
// masked the owner could never run to let go, so the lock is only tried;
// an interrupt handler has no thread to own it. The last two are fatal
// when the lock cannot be had. 1 when the lock is held.
bool rows_lock() {
  const bool thread = tx_thread_identify() != nullptr;
  const bool isr = !thread && tx_port_in_interrupt();
  if (!thread && !isr) return false;
  if (board_cpsr_read() & BOARD_CPSR_I) {
    UINT st = tx_mutex_get(&g_mutex, TX_NO_WAIT);
    if (st != TX_SUCCESS) ERR_FATAL(&g_mutex, st, 0);
    return true;
  }
  if (isr) ERR_FATAL(&g_mutex, 0, 0);
  (void)tx_mutex_get(&g_mutex, TX_WAIT_FOREVER);
  return true;
}
}  // namespace

extern "C" void err_log_init(void) {
  (void)tx_mutex_create(&g_mutex, kMutexName, TX_INHERIT);
  for (uint32_t i = 0; i < ERR_LOG_ROWS; i++) {
    err_log.rows[i] = err_log_row{};
    err_log.rows[i].row = (uint8_t)i;
  }
  err_log.initialised = 1;
}

extern "C" void err_log_enable(void) { err_log.enabled = 1; }
extern "C" void err_log_disable(void) { err_log.enabled = 0; }

extern "C" uint32_t err_log_put(uint16_t line, const char *path) {
  if (!err_log.initialised || !err_log.enabled) return 0;
  char name[8];
  base_name(path, name);
  const bool locked = rows_lock();
  err_log_row *match = nullptr, *empty = nullptr;
  for (err_log_row &r : err_log.rows) {
    if (r.count == 0) {
      if (!empty) empty = &r;
      continue;
    }
    if (r.line == line && memcmp(r.name, name, 8) == 0) {
      match = &r;
      break;
    }
  }
  bool failed = false;
  uint8_t count = 0;
  if (match) {
    if (match->count == kCountMax) {
      failed = true;
    } else {
      match->count++;
    }
    count = match->count;
  } else if (empty) {
    memcpy(empty->name, name, 8);
    empty->line = line;
    empty->mark = 0;
    empty->count = 1;
    count = 1;
    err_log.stored++;
  } else {
    failed = true;
  }
  if (locked) (void)tx_mutex_put(&g_mutex);
  if (failed && err_log.failures != 0xFFFFFFFFu) err_log.failures++;
  return !failed && count <= kCountGood ? 1 : 0;
}
