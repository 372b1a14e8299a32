// The framework's message hook: each message goes out as an F3 message of
// its own call site (rcinit_msg), and here as a line of the board's console
// trace and to a sink, if one is set. The console keeps the lines that come
// before the diagnostic service and its masks are up.
#include "rcinit_msg.h"

#include <stdarg.h>
#include <stdio.h>

#include "board.h"

namespace {
rcinit_msg_sink g_sink;
}  // namespace

void rcinit_msg_sink_set(rcinit_msg_sink sink) { g_sink = sink; }

void rcinit_msg_line(uint32_t level, const char *format, ...) {
  char line[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  board_trace("rcinit%s: %s", level == RCINIT_MSG_ERROR ? " error" : "", line);
  if (g_sink) g_sink(level, line);
}
