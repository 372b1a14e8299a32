// The error log: 20 rows that count recurring non-fatal errors by source
// file and line, read from crash dumps.
#include <string.h>

#include "err_action.h"
#include "vekt.h"

err_log_type err_log = {1, 0, 0, 0, {}};

namespace {
vekt_mutex_t g_mutex;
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
}  // namespace

extern "C" void err_log_init(void) {
  vekt_pimutex_init(&g_mutex);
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
  vekt_pimutex_lock(&g_mutex);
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
  vekt_pimutex_unlock(&g_mutex);
  if (failed && err_log.failures != 0xFFFFFFFFu) err_log.failures++;
  return !failed && count <= kCountGood ? 1 : 0;
}
