// The engine's four logs by level: errors, information, debug and
// statistics. Messages are formatted when they are made, so the parser's
// field names and the engine's readings need not outlive them.
#include <stdarg.h>
#include <stdio.h>

#include "err.h"
#include "thermal.h"
#include "thermal_internal.h"
#include "ulog.h"

namespace {

struct thermal_log {
  const char *name;
  uint32_t size;
  ULogHandle handle;
  bool enabled;
};
thermal_log g_logs[4] = {{"therm WarningError", 4096, nullptr, false},
                         {"therm Info", 2048, nullptr, false},
                         {"therm Debug", 2048, nullptr, false},
                         {"therm Stats", 2048, nullptr, false}};
uint32_t g_level;
void (*g_tap)(uint32_t, const char *);

}  // namespace

extern "C" int thermal_log_level_is_valid(uint32_t level) { return level < 4; }

extern "C" void thermal_log_init(void) {
  for (thermal_log &l : g_logs) {
    if (l.handle) continue;
    // Made without memory: the buffer comes when the level enables it.
    int rc = ULogFront_CreateLog(&l.handle, l.name, 0, 0x10301, ULOG_LOCK_OS);
    if ((rc != ULOG_ERR_NO_MEMORY_ASSIGNED && rc != ULOG_SUCCESS) || !l.handle) ERR_FATAL(rc, 0, 0);
    char header[80];
    snprintf(header, sizeof header, "Content-Type: text/tagged-log-1.0; title=%s", l.name);
    ULogCore_SetHeader(l.handle, header);
  }
  thermal_log_set_level(THERMAL_LOG_STATS);
}

extern "C" void thermal_log_set_level(uint32_t level) {
  for (uint32_t i = 0; i <= level && i < 4; i++) {
    thermal_log &l = g_logs[i];
    if (l.enabled || !l.handle) continue;
    ULogCore_AllocateBuffer(l.handle, l.size);
    ULogCore_EnableLog(l.handle);
    l.enabled = true;
  }
  g_level = level;
}

extern "C" void thermal_log_set_tap(void (*tap)(uint32_t, const char *)) { g_tap = tap; }

extern "C" void thermal_log_printf(uint32_t level, uint32_t, const char *format, ...) {
  if (!thermal_log_level_is_valid(level)) return;
  ULogHandle h = g_logs[level].enabled ? g_logs[level].handle : nullptr;
  if (!h && !g_tap) return;
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (h) ULogFront_String(h, text);
  if (g_tap) g_tap(level, text);
}

// Logs outlive a kernel run in the process only in tests: a new run makes
// them afresh.
void thermal_log_forget(void) {
  for (thermal_log &l : g_logs) {
    l.handle = nullptr;
    l.enabled = false;
  }
  g_level = 0;
}
