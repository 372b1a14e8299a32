// A 1500-byte packet through DSM (new item, append the bytes, free the
// packet), from a kernel thread so the pools' mutexes are really taken,
// against malloc, memcpy and free of the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "tx_api.h"

namespace {

constexpr uint16_t kPacketBytes = 1500;
uint8_t g_bytes[kPacketBytes];

void BM_MallocMemcpyFree(benchmark::State &state) {
  memset(g_bytes, 0x5A, sizeof g_bytes);
  for (auto _ : state) {
    void *p = malloc(kPacketBytes);
    memcpy(p, g_bytes, kPacketBytes);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
    free(p);
  }
  state.SetBytesProcessed(state.iterations() * kPacketBytes);
}
BENCHMARK(BM_MallocMemcpyFree);

struct dsm_run {
  benchmark::State *state;
  dsm_pool_id pool;
  TX_THREAD thread;
  ULONG stack[2048];
};
dsm_run *g_run;

void bench_thread(ULONG) {
  dsm_init();
  memset(g_bytes, 0x5A, sizeof g_bytes);
  for (auto _ : *g_run->state) {
    dsm_item_type *packet = dsm_new_buffer(g_run->pool, __FILE_NAME__, __LINE__);
    uint16_t added = dsm_pushdown_tail(&packet, g_bytes, kPacketBytes, g_run->pool, __FILE_NAME__, __LINE__);
    benchmark::DoNotOptimize(added);
    dsm_free_packet(&packet, __FILE_NAME__, __LINE__);
  }
  // The next run boots a fresh board and heap and sets the pools up again.
  dsm_remove_pool(&dsm_small_item_pool);
  dsm_remove_pool(&dsm_large_item_pool);
  dsm_remove_pool(&dsm_dup_item_pool);
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_thread_create(&g_run->thread, const_cast<CHAR *>("bench"), bench_thread, 0, g_run->stack, sizeof g_run->stack,
                   10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
}

// range(0): 0 takes the 1024-byte items (two per packet), 1 the 128-byte
// items (twelve per packet).
void BM_DsmNewAppendFree(benchmark::State &state) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  dsm_run run{};
  run.state = &state;
  run.pool = state.range(0) == 0 ? &dsm_large_item_pool : &dsm_small_item_pool;
  g_run = &run;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  state.SetBytesProcessed(state.iterations() * kPacketBytes);
}
BENCHMARK(BM_DsmNewAppendFree)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
