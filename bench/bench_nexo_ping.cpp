// A synchronous NEXO request from the firmware's client to the real modem
// peer's test service (router, G-Link over shared memory, the peer's router
// node and back), against a round trip of the same bytes over a host Unix
// socket pair to an echo thread in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_modem_peer.h"
#include "board.h"
#include "board_modem.h"
#include "dal.h"
#include "dsr.h"
#include "dsr_rcinit.h"
#include "glink.h"
#include "ipc_router_xport_glink.h"
#include "modem_nexo_test.h"
#include "nexo_client.h"
#include "nexo_fw.h"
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

namespace mnt = modem_nexo_test;

TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_INIT(glink, glink_init);
RCINIT_INIT(xport_smem, xport_smem_init);
RCINIT_INIT(ipc_router, ipc_router_init);
RCINIT_INIT(nexo_fw, nexo_fw_init);
constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS,      RCINIT_REF(dsr),        DSR_RCINIT_WORKER_REFS,
                                          RCINIT_REF(glink),      RCINIT_REF(xport_smem), RCINIT_REF(ipc_router),
                                          RCINIT_REF(nexo_fw),    nullptr};
constexpr const rcinit_info *group_none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_none, group_none, group_none, group_none, group_none, group_none, group_none);

nexo_client_type g_client;

void BM_NexoSyncPingToModem(benchmark::State &state) {
  mnt::ping_req req{1};
  mnt::ping_resp resp{};
  for (auto _ : state) {
    if (nexo_client_send_msg_sync(g_client, mnt::kPing, &req, sizeof req, &resp, sizeof resp, 10000) != 0 ||
        resp.value != req.value + 1) {
      state.SkipWithError("ping failed");
      break;
    }
    req.value++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NexoSyncPingToModem)->UseRealTime();

// The baseline: the request's bytes (header and TLV, 14) to an echo thread
// over a host Unix socket pair and back.
int g_pair[2] = {-1, -1};
void *echo_main(void *) {
  uint8_t b[64];
  ssize_t n;
  while ((n = read(g_pair[1], b, sizeof b)) > 0)
    if (write(g_pair[1], b, (size_t)n) != n) break;
  return nullptr;
}

void BM_HostUnixSocketRoundTrip(benchmark::State &state) {
  uint8_t b[14] = {};
  for (auto _ : state) {
    if (write(g_pair[0], b, sizeof b) != (ssize_t)sizeof b || read(g_pair[0], b, sizeof b) != (ssize_t)sizeof b) {
      state.SkipWithError("socket pair failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostUnixSocketRoundTrip)->UseRealTime();

bool prepare() {
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  if (nexo_client_init_instance(&mnt::kService, mnt::kInstance, nullptr, nullptr, &os, 60000, &g_client) != 0) {
    fprintf(stderr, "bench_nexo_ping: the modem's test service did not come\n");
    return false;
  }
  return true;
}

void finish() { nexo_client_release(g_client); }

}  // namespace

int main(int argc, char **argv) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, g_pair) != 0) return 1;
  pthread_t echo;
  pthread_create(&echo, nullptr, echo_main, nullptr);
  int status = bench_peer::run("nexo", &table, argc, argv, prepare, finish);
  close(g_pair[0]);
  pthread_join(echo, nullptr);
  close(g_pair[1]);
  return status;
}
