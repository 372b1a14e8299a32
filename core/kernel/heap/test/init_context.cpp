// The kernel's initialisation context for tests: body runs in the define
// step of a fresh kernel run, which then stops at once.
#include "init_context.h"

#include "board.h"
#include "tx_api.h"

namespace kt {

namespace {
const std::function<void()> *g_body;
void define(void *) {
  (*g_body)();
  tx_port_kernel_stop(0);
}
}  // namespace

void run_before_threads(const std::function<void()> &body) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  g_body = &body;
  tx_port_kernel_run(define, nullptr);
  g_body = nullptr;
  board_shutdown();
}

}  // namespace kt
