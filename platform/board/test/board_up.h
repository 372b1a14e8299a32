// A board brought up on the given clock for the length of a scope, for the
// tests of the board models that need no kernel.
#ifndef BOARD_UP_H
#define BOARD_UP_H

#include <stdint.h>

#include "board.h"

struct board_up {
  explicit board_up(board_clock_mode mode = BOARD_CLOCK_VIRTUAL, uint64_t run_for = 0) {
    board_config cfg;
    board_config_default(&cfg);
    cfg.clock = mode;
    cfg.run_for_counts = run_for;
    board_init(&cfg);
  }
  ~board_up() { board_shutdown(); }
  board_up(const board_up &) = delete;
  board_up &operator=(const board_up &) = delete;
};

#endif
