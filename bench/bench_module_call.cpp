// One kernel call from a loaded module running in the ARM emulator (SVC
// trap, dispatch, return to the module) against the same call through the
// kernel-call entry made by a firmware thread.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "hx_module.h"
#include "tx_api.h"
#include "txm_module.h"

namespace {

constexpr ULONG kCallsPerRound = 2000;
constexpr ULONG kIdInfo = 0x100FEu - TXM_REQUEST_REGISTRY_BASE;
constexpr ULONG kIdSleep = 0x100FFu - TXM_REQUEST_REGISTRY_BASE;

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];

struct bench_run {
  benchmark::State *state;
  bool emulated;
  TXM_MODULE_INSTANCE module;
  TX_THREAD driver;
  ULONG driver_stack[2048];
  TX_SEMAPHORE go, done;
  bool stopping;  // the rounds are over: the module's calls no longer wait
  std::vector<UCHAR> image;
};
bench_run *g_run;

// The module's calls come here; between rounds it waits in its sleep call.
ULONG hook(ULONG id, ULONG, ULONG, ULONG) {
  if (id == kIdSleep) {
    if (g_run->stopping) return 0;
    tx_semaphore_put(&g_run->done);
    tx_semaphore_get(&g_run->go, TX_WAIT_FOREVER);
    return 0;
  }
  return 7;
}

void driver(ULONG) {
  bench_run &r = *g_run;
  txm_module_manager_initialize(g_module_memory, sizeof g_module_memory);
  txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory);
  txm_module_manager_kernel_stacks_init();
  txm_module_manager_request_hook_set(hook);
  txm_module_manager_memory_load(&r.module, const_cast<CHAR *>("call_app"), r.image.data(), r.image.size());
  auto *mb = reinterpret_cast<hx_mailbox *>(r.module.txm_module_instance_areas.data_start);
  if (r.emulated) {
    txm_module_manager_start(&r.module);
    // Each wait for the module at most 30 s (3000 ticks of 10 ms): a module
    // that stops answering fails the row instead of holding the run.
    constexpr ULONG kRoundLimit = 3000;
    if (tx_semaphore_get(&r.done, kRoundLimit) != TX_SUCCESS) {  // the module's first sleep: it is ready
      r.state->SkipWithError("call_app did not start in 30 s");
    } else {
      for (auto _ : *r.state) {
        mb->param += kCallsPerRound;
        tx_semaphore_put(&r.go);
        if (tx_semaphore_get(&r.done, kRoundLimit) != TX_SUCCESS) {
          r.state->SkipWithError("call_app did not end its round in 30 s");
          break;
        }
      }
    }
    // A stop lets a kernel call in progress finish: the module is let out of
    // its sleep, and ends at its next call.
    r.stopping = true;
    tx_semaphore_put(&r.go);
    txm_module_manager_stop(&r.module);
  } else {
    // The same request through the same entry, as a thread of the module.
    tx_thread_identify()->tx_thread_module_instance_ptr = &r.module;
    ULONG args = r.module.txm_module_instance_areas.data_start + sizeof(hx_mailbox);
    for (auto _ : *r.state)
      for (ULONG i = 0; i < kCallsPerRound; i++)
        benchmark::DoNotOptimize(txm_module_manager_kernel_dispatch(TXM_REQUEST_REGISTRY_BASE + kIdInfo, 0, args, args));
    tx_thread_identify()->tx_thread_module_instance_ptr = nullptr;
  }
  txm_module_manager_request_hook_set(nullptr);
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_semaphore_create(&g_run->go, const_cast<CHAR *>("go"), 0);
  tx_semaphore_create(&g_run->done, const_cast<CHAR *>("done"), 0);
  tx_thread_create(&g_run->driver, const_cast<CHAR *>("driver"), driver, 0, g_run->driver_stack,
                   sizeof g_run->driver_stack, 16, 16, TX_NO_TIME_SLICE, TX_AUTO_START);
}

void run(benchmark::State &state, bool emulated) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/call_app.bin", std::ios::binary);
  static bench_run r;
  r = bench_run{};
  r.image.assign(std::istreambuf_iterator<char>(f), {});
  if (r.image.empty()) {
    state.SkipWithError("call_app.bin not built");
    return;
  }
  r.state = &state;
  r.emulated = emulated;
  g_run = &r;
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  state.SetItemsProcessed(state.iterations() * kCallsPerRound);
}

void BM_KernelCallFromFirmwareThread(benchmark::State &state) { run(state, false); }
BENCHMARK(BM_KernelCallFromFirmwareThread)->UseRealTime();

// Each item is one round trip: SVC out of the emulator, dispatch, resume.
void BM_KernelCallFromEmulatedModule(benchmark::State &state) { run(state, true); }
BENCHMARK(BM_KernelCallFromEmulatedModule)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
