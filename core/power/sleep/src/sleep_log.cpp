// The five sleep logs, one per level. A message whose level has no log (or
// whose log is not enabled yet) is dropped.
#include <stdarg.h>
#include <stdio.h>

#include "err.h"
#include "sleep_lpr.h"
#include "ulog.h"

namespace {

constexpr uint32_t kLevels = 5;
struct log_def {
  const char *name;
  uint32_t size;
};
constexpr log_def kLogs[kLevels] = {{"Sleep WarningError", 256},
                                    {"Sleep Requests", 1024},
                                    {"Sleep Info", 4096},
                                    {"Sleep Profiling", 4096},
                                    {"Sleep Debug", 1024}};
ULogHandle g_logs[kLevels];
char g_headers[kLevels][96];

}  // namespace

extern "C" void sleep_log_set_level(uint32_t level) {
  if (level >= kLevels) return;
  for (uint32_t i = 0; i <= level; i++) {
    if (g_logs[i]) continue;
    ULogHandle h = nullptr;
    int rc = ULogFront_CreateLog(&h, kLogs[i].name, kLogs[i].size, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                 ULOG_LOCK_OS);
    if (rc == ULOG_ERR_ALREADY_CREATED) h = ULogCore_FindLog(kLogs[i].name);
    else if (rc != ULOG_SUCCESS) ERR_FATAL(rc, i, 0);
    snprintf(g_headers[i], sizeof g_headers[i], "Content-Type: text/dyn-sleep-log-1.0; title=:%s", kLogs[i].name);
    ULogCore_SetHeader(h, g_headers[i]);
    g_logs[i] = h;
  }
}

// Each start makes its logs afresh (the ULog core forgets them between runs
// of the tests; in the image this runs once).
extern "C" void sleep_log_reset(void) {
  for (ULogHandle &h : g_logs) h = nullptr;
}

extern "C" void sleep_log_printf(uint32_t level, uint32_t count, const char *format, ...) {
  if (level >= kLevels || !g_logs[level]) return;
  va_list args;
  va_start(args, format);
  ULogFront_VPrintf(g_logs[level], count, format, args);
  va_end(args);
}
