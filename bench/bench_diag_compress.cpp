// F3 messages per second from a firmware thread through the diagnostic
// service to a host port that takes every frame, streamed as HDLC frames
// and compressed into LZ4 blocks in threshold buffering, beside the
// diagnostic buffer's own rate (records allocated and committed in the
// same bursts) in the same run.
// The host bytes of each show what compression saves on the line.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include "bench_tick.h"
#include "board.h"
#include "dal.h"
#include "diag.h"
#include "diag_compress.h"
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

// The host port: the requests queued here, one at a time, then it takes
// and drops every frame.
uint8_t g_request[8][32];
uint32_t g_request_len[8];
uint32_t g_requests, g_taken;
uint8_t g_items[4][8192];
uint32_t g_next_item;
uint64_t g_host_bytes;

void queue_request(const uint8_t *request, uint32_t length) {
  const uint32_t slot = g_requests % 8;
  g_request_len[slot] = diag_hdlc_encode(request, length, g_request[slot], sizeof g_request[slot]);
  __atomic_add_fetch(&g_requests, 1, __ATOMIC_SEQ_CST);
  diagcomm_sio_rx_notify();
}

const uint8_t *rx_get(uint32_t *length) {
  if (g_taken == __atomic_load_n(&g_requests, __ATOMIC_SEQ_CST)) return nullptr;
  const uint32_t slot = g_taken++ % 8;
  *length = g_request_len[slot];
  return g_request[slot];
}
void rx_release(const uint8_t *) {}
uint32_t rx_count() { return __atomic_load_n(&g_requests, __ATOMIC_SEQ_CST) - g_taken; }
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
bool g_masks_set;  // the run-time masks the benchmarks need were taken

void bench_thread(ULONG) {
  vekt_thread_init();
  vekt_tls_init();
  diagcomm_port_register(&kPort);
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  const uint8_t masks[] = {125, 5, 0, 0, 0x1F, 0, 0, 0}; // every run-time mask 0x1F
  queue_request(masks, sizeof masks);
  // The request is served once the diag task gets the processor.
  uint32_t mask = 0;
  // At most 10 s of board time: a diag task that never serves it leaves
  // every benchmark to fail with its error.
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

constexpr uint32_t kBurst = 32;

// The mode taken and its buffer drained within 10 s of board time.
bool set_mode(uint8_t mode) {
  const uint8_t request[] = {75, 18, 0x05, 0x02, 0, mode};
  queue_request(request, sizeof request);
  // Non-deferrable waits: the diag task's pauses run on the timer service,
  // whose deferrable timers wait for a wake-up that is not deferrable.
  for (int ms = 0; ms < 10000; ms++) {
    if (diag_buffering_mode_get() == mode && diag_compressed_buffer_used() == 0) return true;
    timer_sleep(1, TIMER_UNIT_MSEC, 1);
  }
  return false;
}

void run_messages(benchmark::State &state, uint8_t mode) {
  if (!g_masks_set) return state.SkipWithError("the diag task did not take the run-time masks in 10 s");
  if (!set_mode(mode)) return state.SkipWithError("the diag task did not take the buffering mode in 10 s");
  const uint32_t dropped = msg_total_count();
  const uint64_t host_bytes = g_host_bytes;
  uint32_t i = 0;
  for (auto _ : state) {
    F3_MSG_3(F3_SSID_DIAG, F3_LVL_HIGH, "value %d of %d at %d", i, i + 1, i + 2);
    // A burst, then 2 ms of board time for the diag task (below the
    // streaming burst limit of 16 KiB per 10 ms): the rate is the messages'
    // way to the host, not the drops of a flooded ring.
    if (++i % kBurst == 0) timer_sleep(2, TIMER_UNIT_MSEC, 1);
  }
  // Back to streaming (the timing has ended with the loop): what the
  // compressed buffer holds reaches the host.
  if (!set_mode(DIAG_BUFFERING_STREAMING)) return state.SkipWithError("the buffer did not drain in 10 s");
  state.counters["dropped"] = static_cast<double>(msg_total_count() - dropped);
  state.counters["host_bytes_per_msg"] =
      static_cast<double>(g_host_bytes - host_bytes) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_F3Streamed(benchmark::State &state) { run_messages(state, DIAG_BUFFERING_STREAMING); }
BENCHMARK(BM_F3Streamed)->UseRealTime()->Iterations(50000);

void BM_F3CompressedThresholdBuffering(benchmark::State &state) { run_messages(state, DIAG_BUFFERING_THRESHOLD); }
BENCHMARK(BM_F3CompressedThresholdBuffering)->UseRealTime()->Iterations(50000);

// The diagnostic buffer's own rate: a 32-byte record allocated and
// committed (no F3 formatting), in the same bursts, drained by the task as
// it comes (with no outbound handler for it, as an unexpanded packet).
void BM_DiagbufAllocCommit(benchmark::State &state) {
  uint32_t refused = 0, i = 0;
  for (auto _ : state) {
    void *p = diagbuf_alloc(0x79, 32, 0, DIAGBUF_KIND_1, 0, 0);
    if (p) {
      memset(p, 0x79, 1);
      diagbuf_commit(p);
    } else {
      refused++;
    }
    if (++i % kBurst == 0) timer_sleep(2, TIMER_UNIT_MSEC, 1);
  }
  state.counters["refused"] = refused;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagbufAllocCommit)->UseRealTime()->Iterations(50000);

} // namespace

int main(int argc, char **argv) {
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
