// Formats a location log line once and hands it to the F3 service.
#include "loc_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "f3_msg.h"

namespace {
constexpr uint32_t kLineBytes = 512;
uint32_t g_level = LOC_LEVEL_INFO;
uint32_t g_timestamp = 0;

// A line written as "SpryDataRequest.cpp:..." already names the source its
// readers know it by; a second name in front would hide it.
bool names_its_source(const char *format) {
  const char *p = format;
  while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_') p++;
  return p != format && p[0] == '.' && p[1] == 'c' && p[2] == 'p' && p[3] == 'p' && p[4] == ':';
}

uint32_t f3_level(uint32_t level) {
  switch (level) {
  case LOC_LEVEL_ERROR: return F3_LVL_ERROR;
  case LOC_LEVEL_WARN: return F3_LVL_HIGH;
  case LOC_LEVEL_INFO: return F3_LVL_MED;
  default: return F3_LVL_LOW;
  }
}
}  // namespace

void loc_log_settings_set(uint32_t level, uint32_t timestamp) {
  g_level = level;
  g_timestamp = timestamp;
}

uint32_t loc_log_level() { return g_level; }

void loc_log(uint32_t level, const char *file, const char *format, ...) {
  if (level != LOC_LEVEL_ERROR && level > g_level) return;
  char text[kLineBytes];
  int n = names_its_source(format) ? 0 : snprintf(text, sizeof text, "%s: ", file);
  if (n < 0) return;
  if ((uint32_t)n < sizeof text) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + n, sizeof text - (uint32_t)n, format, ap);
    va_end(ap);
  }
  switch (f3_level(level)) {
  case F3_LVL_ERROR: F3_MSG_SPRINTF(LOC_SSID, F3_LVL_ERROR, "%s", text); break;
  case F3_LVL_HIGH: F3_MSG_SPRINTF(LOC_SSID, F3_LVL_HIGH, "%s", text); break;
  case F3_LVL_MED: F3_MSG_SPRINTF(LOC_SSID, F3_LVL_MED, "%s", text); break;
  default: F3_MSG_SPRINTF(LOC_SSID, F3_LVL_LOW, "%s", text); break;
  }
}
