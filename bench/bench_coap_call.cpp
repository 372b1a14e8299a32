// CoAP request round trips through a data call: a loaded module in the ARM
// emulator (coap_bench_app: the CoAP family's kernel calls over its own data
// call, through BAM-DMUX and the modem peer's libslirp gateway) sends
// confirmable GETs one after another to libcoap's coap-server on the host's
// loopback (10.0.2.2 from the call), beside, in the same run and to the
// same server, libcoap's coap-client-notls in a namespace of the benchmark's that
// is a second guest of the same gateway (one process a request, so its
// start is in every round trip). A module's round trip carries the engine's
// hold of each transaction report for the module's callback (200 ms on the
// task, under the session's lock, before the next request is taken): about
// 5 a second, where coap-client's reach hundreds.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "call_tcp_host.h"
#include "hx_module.h"
#include "txm_module.h"
#include "vekt.h"
#include "zubo_coap.h"

namespace {

constexpr uint32_t kBatch = 20;  // round trips an iteration
std::string g_dir;
uint16_t g_port;
ns_guest *g_guest;
std::string g_guest_why;

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;
bool g_module_up;

hx_mailbox *mailbox() { return reinterpret_cast<hx_mailbox *>(g_app.txm_module_instance_areas.data_start); }

// coap-server on the host's loopback, its own process group.
struct coap_server {
  pid_t pid = -1;
  coap_server() {
    g_port = static_cast<uint16_t>(20000 + getpid() % 20000);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      const std::string port = std::to_string(g_port);
      execlp("coap-server-notls", "coap-server-notls", "-A", "127.0.0.1", "-p", port.c_str(), (char *)nullptr);
      _exit(127);
    }
  }
  ~coap_server() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_CoapGetFromAModuleThroughTheDataCall(benchmark::State &state) {
  if (!g_module_up) {
    const hx_mailbox *mb = mailbox();
    state.SkipWithError(("coap_bench_app did not connect: state " + std::to_string(mb->state) + " step " +
                         std::to_string(mb->words[3]) + " event " + std::to_string(mb->last_data) + " answered " +
                         std::to_string(mb->words[1]) + " failed " + std::to_string(mb->words[2]) + "; " +
                         cpe::ask("netsvc"))
                            .c_str());
    return;
  }
  hx_mailbox *mb = mailbox();
  for (auto _ : state) {
    const uint32_t target = mb->words[1] + kBatch;
    if (!cpe::eventually([&] { return mb->words[1] >= target || mb->state != 1; }, 60) || mb->state != 1) {
      state.SkipWithError(("the module's requests stopped: failed " + std::to_string(mb->words[2]) + "; " +
                           cpe::ask("gateway"))
                              .c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CoapGetFromAModuleThroughTheDataCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoapClientGetThroughTheGateway(benchmark::State &state) {
  if (!g_guest) {
    state.SkipWithError(("no second guest of the gateway: " + g_guest_why).c_str());
    return;
  }
  const std::string command = "for i in $(seq " + std::to_string(kBatch) +
                              "); do coap-client-notls -B 5 -m get coap://10.0.2.2:" + std::to_string(g_port) +
                              "/ >/dev/null || exit 1; done";
  for (auto _ : state) {
    std::string why;
    const int status = ns_guest_run(g_guest, command, &why);
    if (status != 0) {
      state.SkipWithError(("coap-client through the gateway failed: status " + std::to_string(status) + " " + why)
                              .c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CoapClientGetThroughTheGateway)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_benchmarks() {
  std::ifstream f(std::string(HX_APPS_DIR) + "/coap_bench_app.bin", std::ios::binary);
  std::vector<UCHAR> image((std::istreambuf_iterator<char>(f)), {});
  // The task "coap" registers the family's range and serves the sessions.
  static vekt_thread_t task;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "coap");
  vekt_thread_attr_set_priority(&attr, 0x32);
  vekt_thread_attr_set_stack_size(&attr, 0x1fa0);
  coap_init();
  vekt_thread_create(
      &task, &attr,
      [](void *) -> void * {
        coap_task(0);
        return nullptr;
      },
      nullptr);
  if (!image.empty() && txm_module_manager_initialize(g_module_memory, sizeof g_module_memory) == TX_SUCCESS &&
      txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory) == TX_SUCCESS &&
      txm_module_manager_kernel_stacks_init() == TX_SUCCESS &&
      txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("coapbench"), image.data(), image.size()) ==
          TX_SUCCESS) {
    mailbox()->param = g_port;
    mailbox()->words[0] = 1;
    if (txm_module_manager_start(&g_app) == TX_SUCCESS)
      g_module_up = cpe::eventually([] { return mailbox()->state != 0 && mailbox()->words[1] > 0; }, 120) &&
                    mailbox()->state == 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (!image.empty()) {
    mailbox()->words[0] = 0;
    // The module's end before its stop, whatever a run found.
    cpe::eventually("the module's end", [] { return mailbox()->state != 1; }, 30, hx::after_failure::wait);
    txm_module_manager_stop(&g_app);
    txm_module_manager_unload(&g_app);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/hx300-coapbench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_dir = dir;
  if (system("command -v coap-server-notls >/dev/null 2>&1 && command -v coap-client-notls >/dev/null 2>&1") != 0) {
    fprintf(stderr, "bench_coap_call: no coap-server-notls or coap-client-notls (libcoap3-bin)\n");
    return 1;
  }
  // Before the boot starts any thread: the namespace's child and the server
  // fork from a quiet process, and the modem peer the boot starts takes the
  // guest's device.
  g_guest = ns_guest_start(&g_guest_why);
  if (g_guest && !ns_guest_hand_to_peer(g_guest)) {
    g_guest_why = "the TAP device cannot be handed to the modem peer";
    ns_guest_stop(g_guest);
    g_guest = nullptr;
  }
  {
    coap_server server;
    cpe::with_call_path({"hx300-coapbench-", "wds.apns internet\n", nullptr, 0x2000}, run_benchmarks);
  }
  ns_guest_stop(g_guest);
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return 0;
}
