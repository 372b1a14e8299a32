// Runs a benchmark executable's benchmarks in one kernel thread on one boot of
// the board (virtual clock), for benchmarks of code that wants the kernel.
#ifndef BENCH_KERNEL_MAIN_H
#define BENCH_KERNEL_MAIN_H

#include <benchmark/benchmark.h>

#include "board.h"
#include "tx_api.h"
#include "vekt.h"

namespace bench_kernel {

struct run {
  int argc;
  char **argv;
  void (*setup)();
  TX_THREAD thread;
  ULONG stack[64 * 1024];
};
inline run *g_run;

inline void thread(ULONG) {
  vekt_thread_init();
  vekt_tls_init();
  if (g_run->setup) g_run->setup();
  benchmark::Initialize(&g_run->argc, g_run->argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tx_port_kernel_stop(0);
}

inline void define(void *) {
  tx_thread_create(&g_run->thread, const_cast<CHAR *>("bench"), thread, 0, g_run->stack, sizeof g_run->stack, 10, 10,
                   TX_NO_TIME_SLICE, TX_AUTO_START);
}

// setup runs on the benchmark thread before the benchmarks.
inline int main(int argc, char **argv, void (*setup)()) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  static run r{};
  r.argc = argc;
  r.argv = argv;
  r.setup = setup;
  g_run = &r;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  return 0;
}

}  // namespace bench_kernel

#endif
