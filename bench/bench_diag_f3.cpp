// F3 sends into the diagnostic ring while the diag task drains it to a
// host port that takes every frame, against a plain snprintf of the same
// message into a buffer in the same run.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "bench_tick.h"
#include "board.h"
#include "dal.h"
#include "diag.h"
#include "diag_hdlc.h"
#include "diagbuf.h"
#include "diagcomm_port.h"
#include "dog.h"
#include "dsr.h"
#include "dsr_rcinit.h"
#include "f3_msg_diag.h"
#include "npa.h"
#include "rcevt.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "timer_rcinit.h"
#include "timer.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

// The diag task votes through NPA, whose events run on the deferred-call
// workers: both come up in group 0, as in the image.
TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_INIT(npa, npa_init);
// The diag task registers with the watchdog, whose client table must be
// ready first; the watchdog task itself is not needed.
RCINIT_INIT(dog_init, dog_init);
RCINIT_TASK(diag, diag_task, DIAG_TASK_PRIORITY, DIAG_TASK_STACK_SIZE);

constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, RCINIT_REF(dsr),      DSR_RCINIT_WORKER_REFS,
                                          RCINIT_REF(npa),   RCINIT_REF(dog_init), nullptr};
constexpr const rcinit_info *group_1[] = {RCINIT_REF(diag), nullptr};
constexpr const rcinit_info *group_none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_1, group_none, group_none, group_none, group_none, group_none, group_none);

// The host port: one request that turns every message mask on (it also
// makes the tool count as active), then it takes and drops every frame.
uint8_t g_request[32];
uint32_t g_request_len;
bool g_request_taken;
uint8_t g_items[4][8192];
uint32_t g_next_item;
uint64_t g_host_bytes;

const uint8_t *rx_get(uint32_t *length) {
  if (g_request_taken) return nullptr;
  g_request_taken = true;
  *length = g_request_len;
  return g_request;
}
void rx_release(const uint8_t *) {}
uint32_t rx_count() { return g_request_taken ? 0 : 1; }
void *tx_alloc(uint8_t **data, uint32_t *size) {
  uint8_t *item = g_items[g_next_item++ % 4];
  *data = item;
  *size = sizeof g_items[0];
  return item;
}
void tx_send(void *, uint32_t used) { g_host_bytes += used; }
int port_open() { return 1; }
constexpr diagcomm_port_ops kPort = {rx_get, rx_release, rx_count, tx_alloc, tx_send, port_open, nullptr};

// One boot for every benchmark and repetition: the services, like the
// image's, are started once per process.
struct f3_run {
  int argc;
  char **argv;
  TX_THREAD thread;
  ULONG stack[4096];
};
f3_run *g_run;
bool g_masks_set;  // the run-time masks the benchmark needs were taken

void bench_thread(ULONG) {
  vekt_thread_init();
  vekt_tls_init();
  diagcomm_port_register(&kPort);
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  diagcomm_sio_rx_notify();
  // The request is served once the diag task gets the processor.
  uint32_t mask = 0;
  // At most 10 s of board time: a diag task that never serves it fails
  // the benchmark that needs it with its error.
  for (int ms = 0; ms < 10000 && (!msg_get_rt_mask(F3_SSID_DIAG, 1, &mask) || mask == 0); ms++)
    vekt_timer_sleep(VEKT_COUNTS_PER_MS);
  g_masks_set = mask != 0;
  benchmark::Initialize(&g_run->argc, g_run->argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tx_port_kernel_stop(0);
}

void define(void *) {
  bench_tick_start();
  // Below the diag task: each drain notify hands it the processor at once.
  tx_thread_create(&g_run->thread, const_cast<CHAR *>("bench"), bench_thread, 0, g_run->stack, sizeof g_run->stack,
                   230, 230, TX_NO_TIME_SLICE, TX_AUTO_START);
}

void BM_F3SendIntoRingWithDrain(benchmark::State &state) {
  if (!g_masks_set) return state.SkipWithError("the diag task did not take the run-time masks in 10 s");
  const uint32_t dropped = msg_total_count();
  const uint64_t host_bytes = g_host_bytes;
  uint32_t i = 0;
  for (auto _ : state) {
    F3_MSG_3(F3_SSID_DIAG, F3_LVL_HIGH, "value %d of %d at %d", i, i + 1, i + 2);
    ++i;
  }
  state.counters["dropped"] = static_cast<double>(msg_total_count() - dropped);
  state.counters["host_bytes"] = static_cast<double>(g_host_bytes - host_bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_F3SendIntoRingWithDrain)->UseRealTime()->Iterations(200000);

void BM_SnprintfIntoBuffer(benchmark::State &state) {
  char buf[128];
  uint32_t i = 0;
  for (auto _ : state) {
    int n = snprintf(buf, sizeof buf, "bench_diag_f3.cpp:value %u of %u at %u", i, i + 1, i + 2);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfIntoBuffer);

} // namespace

int main(int argc, char **argv) {
  const uint8_t request[] = {125, 5, 0, 0, 0x1F, 0, 0, 0}; // every run-time mask 0x1F
  g_request_len = diag_hdlc_encode(request, sizeof request, g_request, sizeof g_request);
  // The message service stores the sends, as the image registers it.
  f3_msg_sink_set(&f3_msg_diag_sink);
  rcinit_table_select(&table);
  rcinit_reset();
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  static f3_run run{};
  run.argc = argc;
  run.argv = argv;
  g_run = &run;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  rcinit_table_select(nullptr);
  return 0;
}
