// The kernel's thread switch against its floor: two host threads handing a
// token back and forth through host semaphores, which is what every switch
// of the single-runner kernel costs at least.
#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <thread>

#include "board.h"
#include "tx_api.h"

namespace {

// One round trip = two switches.
void BM_HostSemaphoreHandoff(benchmark::State &state) {
  sem_t ping, pong;
  sem_init(&ping, 0, 0);
  sem_init(&pong, 0, 0);
  bool stop = false;
  std::thread peer([&] {
    for (;;) {
      sem_wait(&ping);
      if (stop) break;
      sem_post(&pong);
    }
  });
  for (auto _ : state) {
    sem_post(&ping);
    sem_wait(&pong);
  }
  stop = true;
  sem_post(&ping);
  peer.join();
  sem_destroy(&ping);
  sem_destroy(&pong);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HostSemaphoreHandoff)->UseRealTime();

struct switch_run {
  benchmark::State *state;
  TX_THREAD a, b;
  TX_SEMAPHORE to_b, to_a;
  ULONG stack_a[1024], stack_b[1024];
  volatile bool done;
};
switch_run *g_run;

void thread_b(ULONG) {
  for (;;) {
    tx_semaphore_get(&g_run->to_b, TX_WAIT_FOREVER);
    if (g_run->done) break;
    tx_semaphore_put(&g_run->to_a);
  }
}

void thread_a(ULONG) {
  for (auto _ : *g_run->state) {
    tx_semaphore_put(&g_run->to_b);
    tx_semaphore_get(&g_run->to_a, TX_WAIT_FOREVER);
  }
  g_run->done = true;
  tx_semaphore_put(&g_run->to_b);
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_semaphore_create(&g_run->to_b, const_cast<CHAR *>("to_b"), 0);
  tx_semaphore_create(&g_run->to_a, const_cast<CHAR *>("to_a"), 0);
  tx_thread_create(&g_run->b, const_cast<CHAR *>("b"), thread_b, 0, g_run->stack_b, sizeof g_run->stack_b, 10, 10,
                   TX_NO_TIME_SLICE, TX_AUTO_START);
  tx_thread_create(&g_run->a, const_cast<CHAR *>("a"), thread_a, 0, g_run->stack_a, sizeof g_run->stack_a, 11, 11,
                   TX_NO_TIME_SLICE, TX_AUTO_START);
}

// One round trip = two switches between kernel threads.
void BM_KernelThreadSwitch(benchmark::State &state) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  switch_run run{};
  run.state = &state;
  g_run = &run;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KernelThreadSwitch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
