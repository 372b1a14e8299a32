// The nimb layer's costs beside the kernel's own: a semaphore give and take
// through the nimb OS objects against the kernel's semaphore, and a nimb
// request (7/262) from a loaded module running in the ARM emulator against
// the same request through the same entry made by a firmware thread.
#include <benchmark/benchmark.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "hx_module.h"
#include "nimb_os.h"
#include "nimb_rm.h"
#include "tx_api.h"
#include "txm_module.h"

namespace {

constexpr ULONG kPerRound = 2000;
constexpr ULONG kIdSleep = 0x100FFu - TXM_REQUEST_REGISTRY_BASE;
constexpr ULONG kIdNimb = NIMB_RM_REQUEST_ID - TXM_REQUEST_REGISTRY_BASE;

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
alignas(8) UCHAR g_nimb_memory[NIMB_OS_MEM_POOL_SIZE];

enum class kind { kernel_semaphore, nimb_semaphore, firmware_request, emulated_request };

struct bench_run {
  benchmark::State *state;
  kind what;
  TXM_MODULE_INSTANCE module;
  TX_THREAD driver;
  ULONG driver_stack[2048];
  TX_SEMAPHORE go, done;
  bool stopping;
  std::vector<UCHAR> image;
};
bench_run *g_run;

// The module's nimb requests go to the request manager; between rounds it
// waits in its sleep call.
ULONG hook(ULONG id, ULONG a1, ULONG a2, ULONG args) {
  if (id == kIdNimb) return static_cast<ULONG>(nimb_rm_module_request(a1, a2, args));
  if (id == kIdSleep) {
    if (g_run->stopping) return 0;
    tx_semaphore_put(&g_run->done);
    tx_semaphore_get(&g_run->go, TX_WAIT_FOREVER);
  }
  return 0;
}

void semaphores(bench_run &r) {
  if (r.what == kind::kernel_semaphore) {
    TX_SEMAPHORE s{};
    tx_semaphore_create(&s, const_cast<CHAR *>("bench"), 0);
    for (auto _ : *r.state)
      for (ULONG i = 0; i < kPerRound; i++) {
        tx_semaphore_put(&s);
        tx_semaphore_get(&s, TX_NO_WAIT);
      }
    tx_semaphore_delete(&s);
    return;
  }
  nimb_os_attr_t attr = nullptr;
  nimb_os_sem_t s = nullptr;
  nimb_os_sem_setAttrItem(&attr, 2, 0u, 7u, 0u, 0u);
  nimb_os_sem_init(&s, &attr);
  for (auto _ : *r.state)
    for (ULONG i = 0; i < kPerRound; i++) {
      nimb_os_sem_put(s);
      nimb_os_sem_get(s, TX_NO_WAIT);
    }
  nimb_os_sem_deinit(s);
}

// The firmware thread's requests: records in the module's data, after its
// mailbox, made as a thread of the module.
void firmware_requests(bench_run &r) {
  tx_thread_identify()->tx_thread_module_instance_ptr = &r.module;
  auto *base = reinterpret_cast<UCHAR *>(r.module.txm_module_instance_areas.data_start + sizeof(hx_mailbox));
  auto *rec = reinterpret_cast<nimb_module_request *>(base);
  auto *resp = reinterpret_cast<nimb_rm_word_resp *>(base + 64);
  auto *req = reinterpret_cast<nimb_os_plain_req *>(base + 96);
  memset(base, 0, 128);
  *rec = nimb_module_request{sizeof *rec, 0, NIMB_RM_SOURCE_CREATE, NIMB_RM_TARGET_CREATE, 0, 0, 0, 0, 0,
                             reinterpret_cast<uint32_t>(resp), 0};
  resp->size = sizeof *resp;
  nimb_rm_module_request(NIMB_RM_OP_SUBMIT, 0, reinterpret_cast<uint32_t>(rec));
  *rec = nimb_module_request{sizeof *rec, 0, resp->result, 0, 0, NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, 0,
                             reinterpret_cast<uint32_t>(req), reinterpret_cast<uint32_t>(resp), 0};
  req->size = sizeof *req;
  for (auto _ : *r.state)
    for (ULONG i = 0; i < kPerRound; i++)
      benchmark::DoNotOptimize(txm_module_manager_kernel_dispatch(NIMB_RM_REQUEST_ID, NIMB_RM_OP_SUBMIT, 0,
                                                                  reinterpret_cast<ULONG>(rec)));
  tx_thread_identify()->tx_thread_module_instance_ptr = nullptr;
}

void emulated_requests(bench_run &r) {
  auto *mb = reinterpret_cast<hx_mailbox *>(r.module.txm_module_instance_areas.data_start);
  txm_module_manager_start(&r.module);
  // Each wait for the module at most 30 s (3000 ticks of 10 ms): a module
  // that stops answering fails the row instead of holding the run.
  constexpr ULONG kRoundLimit = 3000;
  if (tx_semaphore_get(&r.done, kRoundLimit) != TX_SUCCESS) {  // its first sleep: the context is open
    r.state->SkipWithError("nimb_call_app did not start in 30 s");
  } else {
    if (mb->result != 0) r.state->SkipWithError("nimb_call_app opened no context");
    for (auto _ : *r.state) {
      mb->param += kPerRound;
      tx_semaphore_put(&r.go);
      if (tx_semaphore_get(&r.done, kRoundLimit) != TX_SUCCESS) {
        r.state->SkipWithError("nimb_call_app did not end its round in 30 s");
        break;
      }
    }
  }
  r.stopping = true;
  tx_semaphore_put(&r.go);
  txm_module_manager_stop(&r.module);
}

void driver(ULONG) {
  bench_run &r = *g_run;
  nimb_os_mem_pool_init(g_nimb_memory, sizeof g_nimb_memory);
  if (r.what == kind::kernel_semaphore || r.what == kind::nimb_semaphore) {
    semaphores(r);
  } else {
    txm_module_manager_initialize(g_module_memory, sizeof g_module_memory);
    txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory);
    txm_module_manager_kernel_stacks_init();
    txm_module_manager_request_hook_set(hook);
    txm_module_manager_memory_load(&r.module, const_cast<CHAR *>("nimb_call_app"), r.image.data(), r.image.size());
    if (r.what == kind::emulated_request) emulated_requests(r);
    else firmware_requests(r);
    txm_module_manager_request_hook_set(nullptr);
  }
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_semaphore_create(&g_run->go, const_cast<CHAR *>("go"), 0);
  tx_semaphore_create(&g_run->done, const_cast<CHAR *>("done"), 0);
  tx_thread_create(&g_run->driver, const_cast<CHAR *>("driver"), driver, 0, g_run->driver_stack,
                   sizeof g_run->driver_stack, 16, 16, TX_NO_TIME_SLICE, TX_AUTO_START);
}

void run(benchmark::State &state, kind what) {
  static bench_run r;
  r = bench_run{};
  if (what == kind::firmware_request || what == kind::emulated_request) {
    std::ifstream f(std::string(HX_APPS_DIR) + "/nimb_call_app.bin", std::ios::binary);
    r.image.assign(std::istreambuf_iterator<char>(f), {});
    if (r.image.empty()) {
      state.SkipWithError("nimb_call_app.bin not built");
      return;
    }
  }
  r.state = &state;
  r.what = what;
  g_run = &r;
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  board_init(&cfg);
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  state.SetItemsProcessed(state.iterations() * kPerRound);
}

// Each item is one give and one take.
void BM_KernelSemaphoreGiveTake(benchmark::State &state) { run(state, kind::kernel_semaphore); }
BENCHMARK(BM_KernelSemaphoreGiveTake)->UseRealTime();
void BM_NimbSemaphoreGiveTake(benchmark::State &state) { run(state, kind::nimb_semaphore); }
BENCHMARK(BM_NimbSemaphoreGiveTake)->UseRealTime();

// Each item is one request: checks, dispatch to the OS family, the answer.
void BM_NimbRequestFromFirmwareThread(benchmark::State &state) { run(state, kind::firmware_request); }
BENCHMARK(BM_NimbRequestFromFirmwareThread)->UseRealTime();
void BM_NimbRequestFromEmulatedModule(benchmark::State &state) { run(state, kind::emulated_request); }
BENCHMARK(BM_NimbRequestFromEmulatedModule)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
