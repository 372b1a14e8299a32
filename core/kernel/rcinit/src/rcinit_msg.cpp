// The framework's message hook: each message goes out as an F3 message of
// its own call site (rcinit_msg), and here as a line of the board's console
// trace (a start-up step as one line) and to a sink, if one is set. The
// console keeps the lines that come before the diagnostic service and its
// masks are up.
#include "rcinit_msg.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board.h"

namespace {
rcinit_msg_sink g_sink;
uint64_t g_step_start;
}  // namespace

void rcinit_msg_sink_set(rcinit_msg_sink sink) { g_sink = sink; }

void rcinit_msg_line(uint32_t level, const char *format, ...) {
  char line[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // A start-up step is one console line: its exit, with what it took (the
  // enter line still goes out as an F3 message and to the sink). The
  // initialisers run one at a time on the worker, so one start suffices.
  if (!strcmp(format, RCINIT_MSG_FUNC_ENTER)) {
    g_step_start = board_clock_now();
  } else if (!strcmp(format, RCINIT_MSG_FUNC_EXIT)) {
    board_trace("rcinit: %s, took %.3f ms", line,
                (double)(board_clock_now() - g_step_start) / (double)BOARD_COUNTS_PER_MS);
  } else {
    board_trace("rcinit%s: %s", level == RCINIT_MSG_ERROR ? " error" : "", line);
  }
  if (g_sink) g_sink(level, line);
}
