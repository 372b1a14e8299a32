// Issue-request and complete pairs through NPA on a chain of three
// resources, each driver forwarding its state to the next through its
// dependency client, from a kernel thread so the node locks are really taken;
// against the same three drivers called directly in the same run. Beside
// them, what each pair is made of: the time-stamp reads, a ULog print and a
// lock pair, through the table and in one step as prints and requests take
// it (twelve prints, twelve low-word reads and six node locks).
#include <benchmark/benchmark.h>

#include "bench_kernel_main.h"
#include "board.h"
#include "core_mutex.h"
#include "core_mutex_direct.h"
#include "dal.h"
#include "npa.h"
#include "npa_resource.h"
#include "timetick.h"
#include "tx_api.h"
#include "ulog.h"
#include "vekt.h"

namespace {

npa_client *g_mid_dep;
npa_client *g_leaf_dep;
volatile npa_resource_state g_applied;

npa_resource_state leaf_driver(npa_resource *, npa_client *, npa_resource_state state) {
  g_applied = state;
  return state;
}
npa_resource_state mid_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  if (c->type != NPA_CLIENT_INITIALIZE) npa_issue_request(g_leaf_dep, state);
  return state;
}
npa_resource_state top_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  if (c->type != NPA_CLIENT_INITIALIZE) npa_issue_request(g_mid_dep, state);
  return state;
}

npa_resource_definition g_leaf_res = {"/bench/leaf", "kHz", 1000, &npa_plugin_max, 0, nullptr, nullptr, nullptr,
                                      nullptr};
npa_resource_definition g_mid_res = {"/bench/mid", "kHz", 1000, &npa_plugin_max, 0, nullptr, nullptr, nullptr,
                                     nullptr};
npa_resource_definition g_top_res = {"/bench/top", "kHz", 1000, &npa_plugin_max, 0, nullptr, nullptr, nullptr,
                                     nullptr};
npa_node_dependency g_mid_deps[] = {{"/bench/leaf", NPA_CLIENT_REQUIRED, nullptr}};
npa_node_dependency g_top_deps[] = {{"/bench/mid", NPA_CLIENT_REQUIRED, nullptr}};
npa_node_definition g_leaf = {"/bench/leaf", leaf_driver, 0, nullptr, 0, nullptr, 1, &g_leaf_res};
npa_node_definition g_mid = {"/bench/mid", mid_driver, 0, nullptr, 1, g_mid_deps, 1, &g_mid_res};
npa_node_definition g_top = {"/bench/top", top_driver, 0, nullptr, 1, g_top_deps, 1, &g_top_res};

npa_client *g_client;

// The baseline: the same three steps as plain calls, each applying the state
// and handing it on, with no aggregation, locks or logging.
__attribute__((noinline)) npa_resource_state direct_leaf(npa_resource_state state) {
  g_applied = state;
  return state;
}
__attribute__((noinline)) npa_resource_state direct_mid(npa_resource_state state) { return direct_leaf(state); }
__attribute__((noinline)) npa_resource_state direct_top(npa_resource_state state) { return direct_mid(state); }

void BM_DirectDriverChain(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(direct_top(500));
    benchmark::DoNotOptimize(direct_top(0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectDriverChain);

void BM_NpaIssueCompleteChain(benchmark::State &state) {
  for (auto _ : state) {
    npa_issue_request(g_client, 500);
    npa_complete_request(g_client);
  }
  if (g_applied != 0) state.SkipWithError("the chain did not follow the requests");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NpaIssueCompleteChain)->UseRealTime();

DalDeviceHandle *g_timer;
ULogHandle g_log;
CoreMutex *g_mutex;

void BM_TimetickCount64(benchmark::State &state) {
  uint64_t now = 0;
  for (auto _ : state) {
    Timetick_GetTimetick64(g_timer, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_TimetickCount64);

void BM_TimetickCount32(benchmark::State &state) {
  uint32_t now = 0;
  for (auto _ : state) {
    Timetick_GetTimetick(g_timer, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_TimetickCount32);

// Four arguments, as most request lines carry, into a full ring as the NPA
// log is in use: each print drops the oldest message.
void BM_ULogPrintf4(benchmark::State &state) {
  for (auto _ : state) ULogFront_Printf(g_log, 4, "bench %d %d %d %d", 1, 2, 3, 4);
}
BENCHMARK(BM_ULogPrintf4);

void BM_CoreMutexPair(benchmark::State &state) {
  for (auto _ : state) {
    Core_MutexLock(g_mutex);
    Core_MutexUnlock(g_mutex);
  }
}
BENCHMARK(BM_CoreMutexPair);

// The same mutex as a print and a request take it: in one step.
void BM_CoreMutexHoldPair(benchmark::State &state) {
  for (auto _ : state) core_mutex_release(g_mutex, core_mutex_hold(g_mutex));
}
BENCHMARK(BM_CoreMutexHoldPair);

// The whole benchmark run happens inside one kernel thread on one boot: the
// framework, like the image's, is started once.
void setup() {
  dalsys();
  npa_init();
  npa_define_node(&g_top, nullptr, nullptr, nullptr);
  npa_define_node(&g_mid, nullptr, nullptr, nullptr);
  npa_define_node(&g_leaf, nullptr, nullptr, nullptr);
  g_mid_dep = g_top_deps[0].handle;
  g_leaf_dep = g_mid_deps[0].handle;
  g_client = npa_create_sync_client("/bench/top", "bench", NPA_CLIENT_REQUIRED, 0, nullptr);
  DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g_timer);
  ULogFront_CreateLog(&g_log, "bench log", 4096, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED, ULOG_LOCK_OS);
  g_mutex = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
}

}  // namespace

int main(int argc, char **argv) { return bench_kernel::main(argc, argv, setup); }
