// The framework's message hook: formats one line and hands it to the
// diagnostic service as an F3 message, to the board's console trace and to a
// sink, if one is set. The console keeps the lines that come before the
// diagnostic service and its masks are up.
#include "rcinit_msg.h"

#include <stdarg.h>
#include <stdio.h>

#include "board.h"
#include "f3_msg.h"

namespace {
rcinit_msg_sink g_sink;

constexpr uint16_t kRcinitSsid = 100;
alignas(4) constexpr char kLineFormat[] = "%s";
const f3_msg_const_full kInfoSite = {{__LINE__, kRcinitSsid, RCINIT_MSG_INFO, {kLineFormat}}, __FILE_NAME__};
const f3_msg_const_full kErrorSite = {{__LINE__, kRcinitSsid, RCINIT_MSG_ERROR, {kLineFormat}}, __FILE_NAME__};
}  // namespace

void rcinit_msg_sink_set(rcinit_msg_sink sink) { g_sink = sink; }

void rcinit_msg(uint32_t level, const char *format, ...) {
  char line[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  f3_msg_sprintf(level == RCINIT_MSG_ERROR ? &kErrorSite : &kInfoSite, line);
  board_trace("rcinit%s: %s", level == RCINIT_MSG_ERROR ? " error" : "", line);
  if (g_sink) g_sink(level, line);
}
