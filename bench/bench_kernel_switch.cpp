// The cost of kernel services against their host floors, in one run: an
// uncontended mutex get+put pair beside a host mutex pair, a semaphore
// get+put pair, a queue send+receive that switches nothing, and a thread
// switch beside two host threads handing a token through host semaphores.
// Each runs unpinned and pinned to one CPU (the ":pinned" rows), where the
// single-runner kernel pays no cross-CPU wake-ups; the mutex pair also runs
// on the real clock. Targets: the mutex pair
// within 8 times the host pair, the switch within 1.3 times the hand-off.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <thread>

#include "board.h"
#include "tx_api.h"

namespace {

// Pins the calling process's threads (those created later inherit it) to
// the CPU it runs on, or lets them run anywhere again.
struct pinning {
  cpu_set_t saved;
  bool pinned;
  explicit pinning(bool pin) : pinned(pin) {
    sched_getaffinity(0, sizeof saved, &saved);
    if (!pin) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~pinning() {
    if (pinned) sched_setaffinity(0, sizeof saved, &saved);
  }
};

// ---- host baselines -------------------------------------------------------

void BM_HostMutexPair(benchmark::State &state) {
  pinning pin(state.range(0) != 0);
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostMutexPair)->ArgName("pinned")->Arg(0)->Arg(1);

// One round trip = two hand-offs.
void BM_HostSemaphoreHandoff(benchmark::State &state) {
  pinning pin(state.range(0) != 0);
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
BENCHMARK(BM_HostSemaphoreHandoff)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// ---- kernel services ------------------------------------------------------

enum class service_kind { mutex_pair, semaphore_pair, queue_pair, thread_switch, sleep_tick };

struct kernel_run {
  benchmark::State *state;
  service_kind kind;
  TX_THREAD a, b;
  TX_SEMAPHORE to_b, to_a;
  TX_MUTEX mutex;
  TX_QUEUE queue;
  ULONG queue_area[16];
  ULONG stack_a[1024], stack_b[1024];
  volatile bool done;
};
kernel_run *g_run;

void thread_b(ULONG) {
  for (;;) {
    tx_semaphore_get(&g_run->to_b, TX_WAIT_FOREVER);
    if (g_run->done) break;
    tx_semaphore_put(&g_run->to_a);
  }
}

void thread_a(ULONG) {
  kernel_run &r = *g_run;
  ULONG msg = 1, got = 0;
  switch (r.kind) {
  case service_kind::mutex_pair:
    for (auto _ : *r.state) {
      tx_mutex_get(&r.mutex, TX_WAIT_FOREVER);
      tx_mutex_put(&r.mutex);
    }
    break;
  case service_kind::semaphore_pair:
    for (auto _ : *r.state) {
      tx_semaphore_put(&r.to_a);
      tx_semaphore_get(&r.to_a, TX_WAIT_FOREVER);
    }
    break;
  case service_kind::queue_pair:
    for (auto _ : *r.state) {
      tx_queue_send(&r.queue, &msg, TX_NO_WAIT);
      tx_queue_receive(&r.queue, &got, TX_NO_WAIT);
    }
    break;
  case service_kind::thread_switch:
    for (auto _ : *r.state) {
      tx_semaphore_put(&r.to_b);
      tx_semaphore_get(&r.to_a, TX_WAIT_FOREVER);
    }
    break;
  case service_kind::sleep_tick:
    for (auto _ : *r.state) tx_thread_sleep(1);
    break;
  }
  r.done = true;
  tx_semaphore_put(&r.to_b);
  tx_port_kernel_stop(0);
}

// The tick of the sleep: the board's tick timer frame, compared one tick on
// each time it fires.
constexpr uint32_t kTickFrame = BOARD_TICK_FRAME_BASE;

uint64_t tick_frame_count() {
  uint32_t hi, lo, hi2;
  do {
    hi = board_reg_read32(kTickFrame + 0x04);
    lo = board_reg_read32(kTickFrame + 0x00);
    hi2 = board_reg_read32(kTickFrame + 0x04);
  } while (hi != hi2);
  return ((uint64_t)hi << 32) | lo;
}

void tick_program() {
  uint64_t cmp = tick_frame_count() + TX_PORT_COUNTS_PER_TICK;
  board_reg_write32(kTickFrame + 0x24, (uint32_t)(cmp >> 32));
  board_reg_write32(kTickFrame + 0x20, (uint32_t)cmp);
  board_reg_write32(kTickFrame + 0x2C, 1);
}

void tick_irq_entry() {
  board_lock();
  uint32_t line = board_irq_acknowledge();
  board_unlock();
  if (line == BOARD_TICK_FRAME_IRQ) {
    board_reg_write32(kTickFrame + 0x2C, 0);
    tx_port_tick();
    tick_program();
  }
  board_lock();
  board_irq_end(line);
  board_unlock();
}

void define(void *) {
  kernel_run &r = *g_run;
  if (r.kind == service_kind::sleep_tick) {
    board_set_irq_entry(tick_irq_entry);
    board_lock();
    board_irq_enable(BOARD_TICK_FRAME_IRQ, 1);
    board_unlock();
    tick_program();
  }
  tx_semaphore_create(&r.to_b, const_cast<CHAR *>("to_b"), 0);
  tx_semaphore_create(&r.to_a, const_cast<CHAR *>("to_a"), 0);
  tx_mutex_create(&r.mutex, const_cast<CHAR *>("m"), TX_INHERIT);
  tx_queue_create(&r.queue, const_cast<CHAR *>("q"), 1, r.queue_area, sizeof r.queue_area);
  tx_thread_create(&r.b, const_cast<CHAR *>("b"), thread_b, 0, r.stack_b, sizeof r.stack_b, 10, 10, TX_NO_TIME_SLICE,
                   TX_AUTO_START);
  tx_thread_create(&r.a, const_cast<CHAR *>("a"), thread_a, 0, r.stack_a, sizeof r.stack_a, 11, 11, TX_NO_TIME_SLICE,
                   TX_AUTO_START);
}

void run_kernel(benchmark::State &state, service_kind kind, board_clock_mode clock = BOARD_CLOCK_VIRTUAL) {
  pinning pin(state.range(0) != 0);
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = clock;
  board_init(&cfg);
  kernel_run run{};
  run.state = &state;
  run.kind = kind;
  g_run = &run;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  state.SetItemsProcessed(state.iterations() * (kind == service_kind::thread_switch ? 2 : 1));
}

void BM_KernelMutexPair(benchmark::State &state) { run_kernel(state, service_kind::mutex_pair); }
BENCHMARK(BM_KernelMutexPair)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// The same on the real clock, where a watcher thread of the board, not the
// preemption point, looks at the host clock.
void BM_KernelMutexPairRealClock(benchmark::State &state) {
  run_kernel(state, service_kind::mutex_pair, BOARD_CLOCK_REAL);
}
BENCHMARK(BM_KernelMutexPairRealClock)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

void BM_KernelSemaphorePair(benchmark::State &state) { run_kernel(state, service_kind::semaphore_pair); }
BENCHMARK(BM_KernelSemaphorePair)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

void BM_KernelQueueSendReceive(benchmark::State &state) { run_kernel(state, service_kind::queue_pair); }
BENCHMARK(BM_KernelQueueSendReceive)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// One round trip = two switches between kernel threads.
void BM_KernelThreadSwitch(benchmark::State &state) { run_kernel(state, service_kind::thread_switch); }
BENCHMARK(BM_KernelThreadSwitch)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// A sleep of one tick with no other thread ready: the idle loop runs, the
// virtual clock jumps to the tick and the sleeper goes on, which the
// thread that sleeps does itself, with no host switch.
void BM_KernelSleepTick(benchmark::State &state) { run_kernel(state, service_kind::sleep_tick); }
BENCHMARK(BM_KernelSleepTick)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
