// The system heap's malloc and free, from a kernel thread so that the heap's
// mutex is really taken, against the host C library's in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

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
  void (*body)(ULONG);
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

// Blocks of pairs from the system heap and from the host's, one after the
// other; each side's fastest block is its cost with the least disturbance
// from the rest of a shared machine, and the two are compared in the same
// moments.
constexpr int kBlockPairs = 256;
void best_block_thread(ULONG) {
  benchmark::State &state = *g_run->state;
  size_t size = (size_t)state.range(0);
  sys_free(sys_malloc(size));
  using clock = std::chrono::steady_clock;
  double best_sys = 1e30, best_host = 1e30;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < kBlockPairs; i++) {
      void *p = sys_malloc(size);
      benchmark::DoNotOptimize(p);
      sys_free(p);
    }
    auto t1 = clock::now();
    for (int i = 0; i < kBlockPairs; i++) {
      void *p = malloc(size);
      benchmark::DoNotOptimize(p);
      free(p);
    }
    auto t2 = clock::now();
    best_sys = std::min(best_sys, std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlockPairs);
    best_host = std::min(best_host, std::chrono::duration<double, std::nano>(t2 - t1).count() / kBlockPairs);
  }
  state.counters["sys_ns"] = best_sys;
  state.counters["glibc_ns"] = best_host;
  state.counters["ratio"] = best_sys / best_host;
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_thread_create(&g_run->thread, const_cast<CHAR *>("bench"), g_run->body, 0, g_run->stack, sizeof g_run->stack,
                   10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
}

void run_on_board(benchmark::State &state, void (*body)(ULONG)) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  heap_run run{};
  run.state = &state;
  run.body = body;
  g_run = &run;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
}

void BM_SysMallocFree(benchmark::State &state) {
  run_on_board(state, bench_thread);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SysMallocFree)->RangeMultiplier(4)->Range(16, 4096)->UseRealTime();

void BM_SysAndGlibcBestBlock(benchmark::State &state) { run_on_board(state, best_block_thread); }
BENCHMARK(BM_SysAndGlibcBestBlock)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
