// Formatting and the tap of the data services' log lines.
#include "ds_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<ds_log_tap_fn> g_tap{nullptr};
}

extern "C" void ds_log_format(char *line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(line, DS_LOG_LINE_MAX, fmt, ap) < 0) line[0] = '\0';
  va_end(ap);
}

extern "C" void ds_log_tap_set(ds_log_tap_fn tap) { g_tap.store(tap); }

extern "C" void ds_log_tap_call(const char *line) {
  if (ds_log_tap_fn tap = g_tap.load()) tap(line);
}
