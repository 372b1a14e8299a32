// The end of a run: the --for deadline, or a request from firmware or a test.
#include "board_internal.h"

namespace {
board_alarm g_run_for;
bool g_stop;
int g_exit_status;

void run_for_expired(board_alarm *) {
  board_trace("board: --for time reached");
  board_request_stop_locked(0);
}
}  // namespace

void board_stop_init(void) {
  g_stop = false;
  g_exit_status = 0;
  g_run_for = board_alarm{};
  g_run_for.expire = run_for_expired;
  const board_config *cfg = board_get_config();
  if (cfg->run_for_counts) {
    board_alarm_add(&g_run_for);
    board_alarm_set(&g_run_for, cfg->run_for_counts);
  }
}

extern "C" void board_request_stop_locked(int exit_status) {
  if (!g_stop) g_exit_status = exit_status;
  g_stop = true;
  board_kick_locked();
}

extern "C" int board_stop_requested_locked(void) { return g_stop; }
extern "C" int board_exit_status(void) { return g_exit_status; }
