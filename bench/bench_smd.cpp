// Packets through an SMD packet channel to the real modem peer and back from
// its loop-back (64-byte and 2 KiB packets, sixteen in flight), against a
// plain copy of the same bytes into the shared mapping and out again in the
// same run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_bound.h"
#include "bench_modem_peer.h"
#include "board.h"
#include "board_modem.h"
#include "dsr.h"
#include "dsr_rcinit.h"
#include "rcevt.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "smd.h"
#include "smem.h"
#include "smsm.h"
#include "timer_rcinit.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_TASK(smdtask, smd_task, 0x2F, 0x2000);
RCINIT_INIT(smsm, smsm_init);
RCINIT_INIT(smd, smd_init);
constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, RCINIT_REF(dsr),  DSR_RCINIT_WORKER_REFS,
                                          RCINIT_REF(smdtask), RCINIT_REF(smsm), RCINIT_REF(smd),
                                          nullptr};
constexpr const rcinit_info *group_none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_none, group_none, group_none, group_none, group_none, group_none, group_none);

using bench_peer::ask;

// The memcpy port's client: SMD asks for the next packet when it has room,
// and hands each echoed packet whole into the receive window. The counts
// are written on SMD's task and read by the benchmark's thread after its
// waits.
struct client {
  vekt_signal_t sig;
  size_t size;
  uint64_t allowed, sent, echoed_bytes;
  uint8_t packet[2048];
  uint8_t window[4096];
};
client g_c;

void get_tx(void *, uint8_t **buf, uint32_t *len) {
  if (g_c.sent < g_c.allowed) {
    *buf = g_c.packet;
    *len = (uint32_t)g_c.size;
    g_c.sent++;
  } else {
    *len = 0;
  }
}
void get_rx(void *, uint32_t written, uint8_t **buf, uint32_t *size) {
  if (written) {
    g_c.echoed_bytes += written;
    vekt_signal_set(&g_c.sig, 1);
  }
  *buf = g_c.window;
  *size = sizeof g_c.window;
}
uint32_t rx_skip(void *, uint32_t count) { return count; }

smd_port_id g_port;

uint64_t echoed_packets() { return g_c.echoed_bytes / g_c.size; }

// One wait for the port's signal, at most 100 ms.
void wait_signal() {
  uint32_t bits = 0;
  vekt_signal_wait_timed(&g_c.sig, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, 100 * VEKT_COUNTS_PER_MS);
}

bool settle() {
  return bench_bound::wait_until([] { return echoed_packets() >= g_c.allowed; }, wait_signal);
}

void BM_SmdPacketLoopback(benchmark::State &state) {
  // A new size starts from a quiet channel, so the byte count divides.
  g_c.size = (size_t)state.range(0);
  g_c.allowed = g_c.sent = g_c.echoed_bytes = 0;
  constexpr uint64_t kWindow = 16;
  for (auto _ : state) {
    if (!bench_bound::wait_until([] { return g_c.allowed - echoed_packets() < kWindow; }, wait_signal)) {
      state.SkipWithError("stalled: no echo for 30 s");
      return;
    }
    g_c.allowed++;
    smd_kick_write(g_port);
  }
  if (!settle()) {
    state.SkipWithError("stalled: the last echoes did not come in 30 s");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)g_c.size);
}
BENCHMARK(BM_SmdPacketLoopback)->Arg(64)->Arg(2048)->UseRealTime();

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
    memcpy(area, g_c.packet, size);
    benchmark::ClobberMemory();
    memcpy(out, area, size);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(BM_SharedMappingCopy)->Arg(64)->Arg(2048);

// The peer answers its control socket in host time: asked again until its
// loop-back channel shows open on both sides.
bool opened() {
  for (int i = 0; i < 20000; i++) {
    if (ask("smd") == "OK BENCH=opened/opened") return true;
    vekt_timer_sleep_nondeferrable(TX_PORT_COUNTS_PER_TICK);
  }
  return false;
}

bool prepare() {
  vekt_signal_init(&g_c.sig);
  for (size_t i = 0; i < sizeof g_c.packet; i++) g_c.packet[i] = (uint8_t)(i * 7);
  if (!bench_bound::wait_until([] { return (smsm_state_get(SMSM_APPS_STATE) & SMSM_SMDINIT) != 0; },
                               [] { vekt_timer_sleep_nondeferrable(TX_PORT_COUNTS_PER_TICK); })) {
    fprintf(stderr, "bench_smd: SMD did not start in 30 s\n");
    return false;
  }
  if (ask("smd loopback BENCH packet") != "OK") {
    fprintf(stderr, "bench_smd: the modem peer did not open its loop-back\n");
    return false;
  }
  smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, SMD_XFR_PACKET};
  g_port = smd_open_memcpy_3("BENCH", SMD_APPS_MODEM, &g_c, get_tx, get_rx, rx_skip, &param);
  smd_ioctl_arg none{};
  smd_ioctl(g_port, SMD_IOCTL_DSR_ASSERT, &none);
  smd_ioctl(g_port, SMD_IOCTL_INBOUND_FLOW_ENABLE, &none);
  if (!opened()) {
    fprintf(stderr, "bench_smd: the channel did not open: %s\n", ask("smd").c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) { return bench_peer::run("smd", &table, argc, argv, prepare); }
