// Packets through a G-Link channel over the shared-memory transport to the
// real modem peer and back from its loop-back (64-byte and 2 KiB packets,
// sixteen in flight), against a plain copy of the same bytes into the
// shared mapping and out again in the same run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_bound.h"
#include "bench_modem_peer.h"
#include "board.h"
#include "board_modem.h"
#include "dal.h"
#include "dsr.h"
#include "dsr_rcinit.h"
#include "glink.h"
#include "rcevt.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "smem.h"
#include "timer_rcinit.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"
#include "xport_smem.h"

namespace {

TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_INIT(glink, glink_init);
RCINIT_INIT(xport_smem, xport_smem_init);
// Everything this image needs at start-up sits in group 0, with the deferred-call workers and
// G-Link listed ahead of the shared-memory transport. The list ends in a null pointer, and the
// other seven groups are empty.
constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, RCINIT_REF(dsr),        DSR_RCINIT_WORKER_REFS,
                                          RCINIT_REF(glink), RCINIT_REF(xport_smem), nullptr};
constexpr const rcinit_info *group_none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_none, group_none, group_none, group_none, group_none, group_none, group_none);

using bench_peer::ask;

struct channel {
  glink_handle_type h;
  vekt_signal_t sig;
  // Written by the callbacks on other kernel threads; read after waits.
  bool connected, link_up;
  uint64_t echoed, echoed_bytes, done;
};
channel g_ch;

// Any state other than up clears the flag. The flag is written before the signal is set, so a
// waiter that wakes finds the new value.
void on_link(glink_link_info_type *info, void *) {
  g_ch.link_up = info->link_state == GLINK_LINK_STATE_UP;
  vekt_signal_set(&g_ch.sig, 1);
}
void on_state(glink_handle_type, const void *, uint32_t event) {
  g_ch.connected = event == GLINK_CONNECTED;
  vekt_signal_set(&g_ch.sig, 1);
}
void on_rx(glink_handle_type h, const void *, const void *, const void *ptr, size_t size, size_t) {
  g_ch.echoed++;
  g_ch.echoed_bytes += size;
  // The last argument hands the receive intent back for reuse, so the next echo can land in it
  // without a fresh intent request.
  glink_rx_done(h, ptr, 1);
  vekt_signal_set(&g_ch.sig, 1);
}
void on_tx_done(glink_handle_type, const void *, const void *, const void *, size_t) { g_ch.done++; }
// Runs when the peer wants to send an echo and has no intent for it. An intent of the size it asks
// for is queued, and nonzero is returned if that worked.
int on_intent_req(glink_handle_type h, const void *, size_t size) {
  return glink_queue_rx_intent(h, nullptr, size) == GLINK_STATUS_SUCCESS;
}

// One wait for the channel's signal, at most 100 ms.
void wait_signal() {
  uint32_t bits = 0;
  // All callbacks that signal share bit 1, so a wake-up says just that something changed. The
  // result is ignored because callers test their own condition again, after a timeout too.
  vekt_signal_wait_timed(&g_ch.sig, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, 100 * VEKT_COUNTS_PER_MS);
}

bool wait_for(bool *flag) {
  return bench_bound::wait_until([&] { return *flag; }, wait_signal);
}

uint8_t g_packet[2048];

void BM_GlinkSmemLoopback(benchmark::State &state) {
  const size_t size = (size_t)state.range(0);
  constexpr uint64_t kWindow = 16;
  // The echo count runs on across calls of this function, so sent starts from it. Starting at 0
  // with 100 earlier echoes, the unsigned difference below would wrap to a huge number and the
  // window would never open.
  uint64_t sent = g_ch.echoed;
  for (auto _ : state) {
    // With 16 sent and none echoed, 16 < 16 is false and the loop waits; one echo makes it 15 and
    // lets the next packet go.
    if (!bench_bound::wait_until([&] { return sent - g_ch.echoed < kWindow; }, wait_signal)) {
      state.SkipWithError("stalled: no echo for 30 s");
      return;
    }
    if (glink_tx(g_ch.h, nullptr, g_packet, size, GLINK_TX_REQ_INTENT) != GLINK_STATUS_SUCCESS) {
      state.SkipWithError("glink_tx failed");
      break;
    }
    sent++;
  }
  // Timing ended with the loop, so this drain is not measured. It brings echoed level with sent,
  // which the next call's starting value relies on.
  if (!bench_bound::wait_until([&] { return g_ch.echoed >= sent; }, wait_signal)) {
    state.SkipWithError("stalled: the last echoes did not come in 30 s");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  // A packet counts once here, though its bytes cross the shared memory in both directions.
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(BM_GlinkSmemLoopback)->Arg(64)->Arg(2048)->UseRealTime();

// The floor: the bytes copied into the shared mapping and out again, once.
void BM_SharedMappingCopy(benchmark::State &state) {
  const size_t size = (size_t)state.range(0);
  static uint8_t out[2048];
  auto *area = static_cast<uint8_t *>(smem_alloc_item(SMEM_ITEM_LIMIT - 1, 4096));
  if (!area) {
    state.SkipWithError("no shared-memory item for the copy");
    return;
  }
  for (auto _ : state) {
    memcpy(area, g_packet, size);
    // Makes the compiler assume memory was read and changed, so it must really write the first
    // copy and reload area for the second.
    benchmark::ClobberMemory();
    memcpy(out, area, size);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(BM_SharedMappingCopy)->Arg(64)->Arg(2048);

bool prepare() {
  // Must come before the callback is registered, since on_link sets this signal and may run at
  // once on another thread.
  vekt_signal_init(&g_ch.sig);
  glink_link_id_type id{GLINK_LINK_ID_VER, "SMEM", "mpss", on_link, nullptr};
  glink_register_link_state_cb(&id, nullptr);
  if (!wait_for(&g_ch.link_up)) {
    fprintf(stderr, "bench_glink_smem: the link to the modem peer did not come up in 30 s\n");
    return false;
  }
  // The peer's end is opened under the same name as cfg.name below; the two must match for the
  // channel to connect.
  if (ask("glink loopback BENCH") != "OK") {
    fprintf(stderr, "bench_glink_smem: the modem peer did not open its loop-back\n");
    return false;
  }
  glink_open_config_type cfg{};
  cfg.transport = "SMEM";
  cfg.remote_ss = "mpss";
  cfg.name = "BENCH";
  cfg.notify_rx = on_rx;
  cfg.notify_tx_done = on_tx_done;
  cfg.notify_state = on_state;
  cfg.notify_rx_intent_req = on_intent_req;
  glink_open(&cfg, &g_ch.h);
  if (!wait_for(&g_ch.connected)) {
    fprintf(stderr, "bench_glink_smem: the loop-back channel did not connect in 30 s\n");
    return false;
  }
  // The values wrap at 256: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < sizeof g_packet; i++) g_packet[i] = (uint8_t)(i * 7);
  return true;
}

}  // namespace

// prepare runs on the benchmark thread after start-up; if it returns false, the kernel stops
// before a benchmark runs.
int main(int argc, char **argv) { return bench_peer::run("glink", &table, argc, argv, prepare); }
