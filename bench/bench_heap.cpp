// The system heap's malloc and free, from a kernel thread so that the heap's
// mutex is really taken, against the host C library's in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "board.h"
#include "memheap.h"
#include "tx_api.h"

namespace {

void BM_GlibcMallocFree(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  for (auto _ : state) {
    void *p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlibcMallocFree)->RangeMultiplier(4)->Range(16, 4096);

struct heap_run {
  benchmark::State *state;
  TX_THREAD thread;
  ULONG stack[1024];
};
heap_run *g_run;

void bench_thread(ULONG) {
  size_t size = (size_t)g_run->state->range(0);
  sys_free(sys_malloc(size));  // the first call sets the heap up
  for (auto _ : *g_run->state) {
    void *p = sys_malloc(size);
    benchmark::DoNotOptimize(p);
    sys_free(p);
  }
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_thread_create(&g_run->thread, const_cast<CHAR *>("bench"), bench_thread, 0, g_run->stack, sizeof g_run->stack,
                   10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
}

void BM_SysMallocFree(benchmark::State &state) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  heap_run run{};
  run.state = &state;
  g_run = &run;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SysMallocFree)->RangeMultiplier(4)->Range(16, 4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
