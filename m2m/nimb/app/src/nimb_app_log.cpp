// The application layer's trace call: F3 messages, or the sink of a test.
#include <stdarg.h>
#include <stdio.h>

#include "f3_msg.h"
#include "nimb_app_internal.h"

namespace {
nimb_app_log_sink g_sink;
}

extern "C" void nimb_app_log_sink_set(nimb_app_log_sink sink) { g_sink = sink; }

void nimb_app_log(uint32_t level, const char *fmt, ...) {
  char text[320];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (nimb_app_log_sink sink = g_sink) {
    sink(level, text);
    return;
  }
  F3_MSG_SPRINTF(F3_SSID_DFLT, level <= 2 ? F3_LVL_ERROR : F3_LVL_LOW, "%s", text);
}
