// One socket send of 1 KiB through the nimb socket family: a module in the
// ARM emulator (nimb_sock_bench_app: each send one request 0x50000 through
// the dispatcher, its checks and the family's handle table) beside the same
// send by a firmware thread through the firmware's nimb socket calls, in
// the same run. The datagrams go to a port of the stack's loopback that no
// socket holds (a socket's receive queue would fill within a round); a
// round of the module's is started and ended by a datagram each way on its
// control socket (two more requests a round of 500 sends).
#include <benchmark/benchmark.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_kernel_main.h"
#include "bench_tick.h"
#include "hx_module.h"
#include "net_os.h"
#include "net_pkt.h"
#include "net_test_random.h"
#include "nimb_rm.h"
#include "nimb_socket.h"
#include "txm_module.h"
#include "zubo_registry.h"
#include "zubo_socket.h"

namespace {

constexpr uint32_t kSendsPerRound = 500;
constexpr uint32_t kSize = 1024;
constexpr UINT kBelowTheStack = 60;
constexpr uint16_t kSinkPort = 7310, kModulePort = 7311, kControlPort = 7312;

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_module;
int32_t g_control = -1;
bool g_module_ready;

zubo_sockaddr_in loopback(uint16_t port) {
  zubo_sockaddr_in a{};
  a.sin_family = ZUBO_AF_INET;
  a.sin_port = net_swap16(port);
  a.sin_addr = 0x0100007Fu;
  return a;
}

// Its reads give up after 30 s (board time): a module that stops
// answering fails its row instead of holding the run.
int32_t bound(uint16_t port) {
  const int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
  zubo_sockaddr_in a = loopback(port);
  const int32_t limit[2] = {30, 0};
  if (d < 0 || zubo_setsockopt(d, 0xFFFF, ZUBO_SO_RCVTIMEO, limit, sizeof limit) != 0 ||
      zubo_bind(d, &a, sizeof a) != 0)
    return -1;
  return d;
}

// One round of the module's: the count to its control socket, then the
// number it sent whole (this thread waits in the receive meanwhile).
bool module_round(uint32_t count) {
  zubo_sockaddr_in to = loopback(kModulePort);
  if (zubo_sendto(g_control, &count, sizeof count, 0, &to, sizeof to) != sizeof count) return false;
  uint32_t sent = 0;
  const bool ok = zubo_recv(g_control, &sent, sizeof sent, 0) == sizeof sent && sent == count;
  return ok;
}

void BM_NimbSocketSend1KiBFromEmulatedModule(benchmark::State &state) {
  if (!g_module_ready) {
    state.SkipWithError("nimb_sock_bench_app made no sockets");
    return;
  }
  for (auto _ : state) {
    if (!module_round(kSendsPerRound)) {
      state.SkipWithError("a send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSendsPerRound);
  state.SetBytesProcessed(state.iterations() * kSendsPerRound * kSize);
}
BENCHMARK(BM_NimbSocketSend1KiBFromEmulatedModule)->UseRealTime();

void BM_NimbSocketSend1KiBFromFirmwareThread(benchmark::State &state) {
  const int32_t d = nimb_socket_bsd_socket(NIMB_SOCKET_AF_INET, 2, 0);
  nimb_sockaddr to{};
  to.family = NIMB_SOCKET_AF_INET;
  to.port = net_swap16(kSinkPort);
  to.u.v4.address = 0x0100007Fu;
  static uint8_t payload[kSize];
  bool failed = false;
  // Below the stack's tasks (36 to 51), which then take each datagram as
  // it is sent: above them a firmware thread's sends would outrun the
  // loopback's delivery and find no buffers, which the emulated module's
  // slower ones never do.
  UINT old = 0;
  tx_thread_priority_change(tx_thread_identify(), kBelowTheStack, &old);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kSendsPerRound && !failed; i++)
      failed = nimb_socket_bsd_sendto(d, payload, kSize, 0, &to, 16) != static_cast<int32_t>(kSize);
    if (failed) {
      state.SkipWithError("a send failed");
      break;
    }
  }
  tx_thread_priority_change(tx_thread_identify(), old, &old);
  nimb_socket_bsd_close(d);
  state.SetItemsProcessed(state.iterations() * kSendsPerRound);
  state.SetBytesProcessed(state.iterations() * kSendsPerRound * kSize);
}
BENCHMARK(BM_NimbSocketSend1KiBFromFirmwareThread)->UseRealTime();

void setup() {
  zubo_registry_init();
  net_test::secure_random_stand_in(true);
  if (net_stack_init() != 0) abort();
  nimb_rm_startup();
  g_control = bound(kControlPort);
  if (g_control < 0) return;
  std::ifstream f(std::string(HX_APPS_DIR) + "/nimb_sock_bench_app.bin", std::ios::binary);
  static std::vector<UCHAR> image;
  image.assign(std::istreambuf_iterator<char>(f), {});
  if (image.empty()) return;
  txm_module_manager_initialize(g_module_memory, sizeof g_module_memory);
  txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory);
  txm_module_manager_kernel_stacks_init();
  if (txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("nimb_sock_bench_app"), image.data(),
                                     image.size()) != TX_SUCCESS)
    return;
  auto *mb = reinterpret_cast<hx_mailbox *>(g_module.txm_module_instance_areas.data_start);
  mb->words[0] = kSinkPort;
  mb->words[1] = kModulePort;
  txm_module_manager_start(&g_module);
  for (int i = 0; i < 10000 && mb->state != 1 && mb->state != 9; i++) tx_thread_sleep(1);
  g_module_ready = mb->state == 1;
}

// The stack's tasks sleep in ticks: the run has the tick interrupt of the
// tick timer frame, as the kernel's tests have.
void with_tick() {
  bench_tick_start();
  setup();
}

}  // namespace

int main(int argc, char **argv) { return bench_kernel::main(argc, argv, with_tick); }
