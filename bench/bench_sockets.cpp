// UDP datagrams and TCP bytes through the socket calls over the stack's
// loopback, from a loaded module in the ARM emulator (sock_echo_app's
// benchmark loops, each socket call a kernel call) beside the same loops
// made by a firmware thread in the same run (the benchmark thread, at
// priority 10 above the stack's tasks; the module's threads run at 227
// below them, so the stack's tasks preempt the module at every hand-over). A datagram is one sendto of
// 512 bytes to the caller's own bound socket and its recv; the TCP bytes
// go over a connection to the caller's own listener, 8 KiB sent then read.
// Every wait is bounded: a call that stalls for 30 s (board time) ends its
// benchmark with an error.
#include <benchmark/benchmark.h>
#include <stdio.h>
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
#include "txm_module.h"
#include "zubo_registry.h"
#include "zubo_socket.h"

namespace {

constexpr uint32_t kDatagramsPerRound = 200;
constexpr uint32_t kBytesPerRound = 256 * 1024;
constexpr uint32_t kChunk = 8192;

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_module;
bool g_module_ready;
int32_t g_ctl = -1;

constexpr int32_t kStallSeconds = 30;

// Reads and sends on d give up after the stall limit instead of waiting
// for good.
bool bounded(int32_t d) {
  const int32_t limit[2] = {kStallSeconds, 0};
  return d >= 0 && zubo_setsockopt(d, 0xFFFF, ZUBO_SO_RCVTIMEO, limit, sizeof limit) == 0 &&
         zubo_setsockopt(d, 0xFFFF, ZUBO_SO_SNDTIMEO, limit, sizeof limit) == 0;
}

zubo_sockaddr_in loopback(uint16_t port) {
  zubo_sockaddr_in a{};
  a.sin_family = ZUBO_AF_INET;
  a.sin_port = net_swap16(port);
  a.sin_addr = 0x0100007Fu;
  return a;
}

// Each benchmark runs several times: the port of the last run's connection
// is still in TIME-WAIT, and is reused.
int32_t bound(int32_t type, uint16_t port) {
  int32_t d = zubo_socket(ZUBO_AF_INET, type, 0);
  if (d < 0) return -1;
  uint32_t on = 1;
  zubo_sockaddr_in a = loopback(port);
  if (zubo_setsockopt(d, 0xFFFF, ZUBO_SO_REUSEADDR, &on, 4) != 0 || !bounded(d) || zubo_bind(d, &a, sizeof a) != 0) {
    zubo_socketclose(d);
    return -1;
  }
  return d;
}

// The module's loops: a command to its control port, its answer when done.
bool module_round(uint32_t kind, uint32_t count) {
  uint32_t cmd[2] = {kind, count};
  zubo_sockaddr_in to = loopback(7199);
  if (zubo_sendto(g_ctl, cmd, sizeof cmd, 0, &to, sizeof to) != sizeof cmd) return false;
  int32_t rc = -1;
  return zubo_recv(g_ctl, &rc, sizeof rc, 0) == sizeof rc && rc == 0;
}

void BM_UdpDatagramsFromEmulatedModule(benchmark::State &state) {
  if (!g_module_ready) {
    state.SkipWithError("sock_echo_app did not start its benchmark loops");
    return;
  }
  for (auto _ : state)
    if (!module_round(1, kDatagramsPerRound)) {
      state.SkipWithError("a datagram was lost, or the module did not answer in 30 s");
      break;
    }
  state.SetItemsProcessed(state.iterations() * kDatagramsPerRound);
}
BENCHMARK(BM_UdpDatagramsFromEmulatedModule)->UseRealTime();

void udp_loops(benchmark::State &state) {
  int32_t rx = bound(ZUBO_SOCK_DGRAM, 7298), tx = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
  zubo_sockaddr_in to = loopback(7298);
  static uint8_t buf[1460];
  bool lost = rx < 0 || !bounded(tx);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kDatagramsPerRound && !lost; i++)
      lost = zubo_sendto(tx, buf, 512, 0, &to, sizeof to) != 512 || zubo_recv(rx, buf, sizeof buf, 0) != 512;
    if (lost) {
      state.SkipWithError("a datagram was lost (none within 30 s)");
      break;
    }
  }
  zubo_socketclose(rx);
  zubo_socketclose(tx);
  state.SetItemsProcessed(state.iterations() * kDatagramsPerRound);
}

void BM_UdpDatagramsFromFirmwareThread(benchmark::State &state) { udp_loops(state); }
BENCHMARK(BM_UdpDatagramsFromFirmwareThread)->UseRealTime();

void BM_TcpBytesFromEmulatedModule(benchmark::State &state) {
  if (!g_module_ready) {
    state.SkipWithError("sock_echo_app did not start its benchmark loops");
    return;
  }
  for (auto _ : state)
    if (!module_round(2, kBytesPerRound)) {
      state.SkipWithError("the connection failed, or the module did not answer in 30 s");
      break;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerRound);
}
BENCHMARK(BM_TcpBytesFromEmulatedModule)->UseRealTime();

int32_t all(int32_t (*op)(int32_t, void *, int32_t, int32_t), int32_t d, uint8_t *p, int32_t n) {
  while (n > 0) {
    int32_t k = op(d, p, n, 0);
    if (k <= 0) return -1;
    p += k;
    n -= k;
  }
  return 0;
}

int32_t send_op(int32_t d, void *p, int32_t n, int32_t f) { return zubo_send(d, p, n, f); }
int32_t recv_op(int32_t d, void *p, int32_t n, int32_t f) { return zubo_recv(d, p, n, f); }

void tcp_loops(benchmark::State &state) {
  int32_t l = bound(ZUBO_SOCK_STREAM, 7297), c = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
  zubo_sockaddr_in to = loopback(7297);
  zubo_listen(l, 1);
  if (l < 0 || c < 0 || zubo_connect(c, &to, sizeof to) != 0) {
    for (int32_t d : {c, l})
      if (d >= 0) zubo_socketclose(d);
    static char why[64];
    snprintf(why, sizeof why, "no connection (error %d)", c < 0 ? -1 : zubo_errno(c));
    state.SkipWithError(why);
    return;
  }
  int32_t s = zubo_accept(l, nullptr, nullptr);
  static uint8_t chunk[kChunk];
  bool failed = !bounded(c) || !bounded(s);
  for (auto _ : state) {
    for (uint32_t done = 0; done < kBytesPerRound && !failed; done += kChunk)
      failed = all(send_op, c, chunk, kChunk) != 0 || all(recv_op, s, chunk, kChunk) != 0;
    if (failed) {
      state.SkipWithError("the connection failed or stalled (no byte within 30 s)");
      break;
    }
  }
  for (int32_t d : {s, c, l}) zubo_socketclose(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerRound);
}

void BM_TcpBytesFromFirmwareThread(benchmark::State &state) { tcp_loops(state); }
BENCHMARK(BM_TcpBytesFromFirmwareThread)->UseRealTime();

void setup() {
  zubo_registry_init();
  net_test::secure_random_stand_in(true);
  if (net_stack_init() != 0) abort();
  std::ifstream f(std::string(HX_APPS_DIR) + "/sock_echo_app.bin", std::ios::binary);
  static std::vector<UCHAR> image;
  image.assign(std::istreambuf_iterator<char>(f), {});
  if (image.empty()) return;
  txm_module_manager_initialize(g_module_memory, sizeof g_module_memory);
  txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory);
  txm_module_manager_kernel_stacks_init();
  if (txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("sock_echo_app"), image.data(), image.size()) !=
      TX_SUCCESS)
    return;
  auto *mb = reinterpret_cast<hx_mailbox *>(g_module.txm_module_instance_areas.data_start);
  mb->param = 3;
  txm_module_manager_start(&g_module);
  // The module sets up its sockets and then waits in its control read.
  for (int i = 0; i < 10000 && mb->state != 4 && mb->state != 9; i++) tx_thread_sleep(1);
  g_ctl = bound(ZUBO_SOCK_DGRAM, 7196);  // its answers wait at most the stall limit
  g_module_ready = mb->state == 4 && g_ctl >= 0;
}

// The stack's tasks and TCP's timers sleep in ticks: the run has the tick
// interrupt of the tick timer frame, as the kernel's tests have.
namespace tick {

void with_tick() {
  bench_tick_start();
  setup();
}

}  // namespace tick

}  // namespace

int main(int argc, char **argv) { return bench_kernel::main(argc, argv, tick::with_tick); }
