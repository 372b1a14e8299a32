// The end of a run: the --for deadline, a signal, or a request from firmware
// or a test.
#include "board_internal.h"

namespace {
board_alarm g_run_for;
board_alarm g_grace;
bool g_stop;
int g_exit_status;
bool g_run_end_supported;
bool g_run_end_pending;

void grace_expired(board_alarm *) {
  board_trace("board: the image did not finish its shutdown in time");
  board_request_stop_locked(1);
}

void run_for_expired(board_alarm *) {
  board_trace("board: --for time reached");
  board_run_end_request_locked();
}
}  // namespace

extern "C" void board_run_end_request_locked(void) {
  // One orderly end per run: a second request while it is under way (the
  // --for end and a Ctrl-C) changes nothing.
  if (g_stop || g_run_end_pending || g_grace.armed) return;
  if (!g_run_end_supported) {
    board_request_stop_locked(0);
    return;
  }
  g_run_end_pending = true;
  board_attention_raise_locked(BOARD_ATTENTION_STOP);
  board_alarm_set(&g_grace, board_clock_now() + BOARD_RUN_END_GRACE_COUNTS);
  board_kick_locked();
}

extern "C" void board_run_end_supported(int supported) { g_run_end_supported = supported != 0; }

extern "C" int board_run_end_pending_locked(void) { return g_run_end_pending; }

extern "C" int board_run_end_take_locked(void) {
  if (!g_run_end_pending) return 0;
  g_run_end_pending = false;
  if (!g_stop) board_attention_drop_locked(BOARD_ATTENTION_STOP);
  return 1;
}

void board_stop_init(void) {
  g_stop = false;
  board_attention_drop_locked(BOARD_ATTENTION_STOP);
  g_exit_status = 0;
  g_run_end_supported = false;
  g_run_end_pending = false;
  g_run_for = board_alarm{};
  g_run_for.expire = run_for_expired;
  g_grace = board_alarm{};
  g_grace.expire = grace_expired;
  board_alarm_add(&g_grace);
  const board_config *cfg = board_get_config();
  if (cfg->run_for_counts) {
    board_alarm_add(&g_run_for);
    board_alarm_set(&g_run_for, cfg->run_for_counts);
  }
}

extern "C" void board_request_stop_locked(int exit_status) {
  if (!g_stop) g_exit_status = exit_status;
  g_stop = true;
  board_attention_raise_locked(BOARD_ATTENTION_STOP);
  board_kick_locked();
}

extern "C" int board_stop_requested_locked(void) { return g_stop; }
extern "C" int board_exit_status(void) { return g_exit_status; }
