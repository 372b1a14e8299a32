// TCP throughput of a data call: the stack's connection to a sink on the
// host's loopback, through BAM-DMUX and the modem peer's libslirp gateway
// (host address 10.0.2.2), beside, in the same run and to the same sink,
// the host's own stack through the same slirp instance (a TAP device in a
// namespace of the benchmark's, a second guest of the gateway: slirp's
// share of the call's cost) and a host client over the host's loopback
// (the baseline both add their cost to).
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bench_call_up.h"
#include "call_path_env.h"
#include "call_tcp_host.h"
#include "memheap.h"
#include "net_iface.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "netmgr_exec.h"
#include "zubo_dss.h"

namespace {

constexpr size_t kChunk = 256 * 1024;
host_sink *g_sink;
ns_guest *g_guest;
std::string g_guest_why;
std::vector<uint8_t> g_bytes(kChunk);


void BM_DataCallTcpToHost(benchmark::State &state) {
  sock_record *so = nullptr;
  int rc = -1;
  cpe::run_on_thread([&] {
    so = sock_create(2, 1, 0);
    const uint16_t port = host_sink_port(g_sink);
    net_sockaddr_in there{2, (uint16_t)(port >> 8 | port << 8), net_test::ip("10.0.2.2"), {}};
    if (so) rc = sock_connect(so, &there, sizeof there);
    // A send that finds no room for 30 s gives up: the row fails, the run goes on.
    const int32_t limit[2] = {30, 0};
    if (rc == 0 && sock_setsockopt(so, 0xFFFF, 4101, limit, sizeof limit) != 0) rc = -1;
  });
  if (!so || rc != 0) {
    if (so) cpe::run_on_thread([&] { sock_close(so); });
    state.SkipWithError("the stack could not connect through the gateway");
    return;
  }
  uint64_t total = host_sink_count(g_sink);
  for (auto _ : state) {
    bool sent = true;
    cpe::run_on_thread(
        [&] {
          for (size_t pos = 0; pos < kChunk;) {
            const int32_t n =
                sock_send(so, &g_bytes[pos], (int32_t)std::min<size_t>(kChunk - pos, 1400), 0, nullptr, 0);
            if (n <= 0) {
              sent = false;
              return;
            }
            pos += (size_t)n;
          }
        },
        "tcp client");
    total += kChunk;
    if (!sent || !cpe::eventually([&] { return host_sink_count(g_sink) >= total; })) {
      state.SkipWithError(("the stream stopped: " + cpe::ask("gateway")).c_str());
      break;
    }
  }
  cpe::run_on_thread([&] { sock_close(so); });
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_DataCallTcpToHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostTcpThroughSlirp(benchmark::State &state) {
  if (!g_guest) {
    state.SkipWithError(("no second guest of the gateway: " + g_guest_why).c_str());
    return;
  }
  std::string why;
  const int fd = ns_guest_connect(g_guest, host_sink_port(g_sink), &why);
  if (fd < 0) {
    const std::string gw = cpe::ask("gateway");
    state.SkipWithError(("the namespace could not connect through the gateway: " + why + "; " + gw).c_str());
    return;
  }
  uint64_t total = host_sink_count(g_sink);
  for (auto _ : state) {
    total += kChunk;
    if (!host_send_all(fd, g_bytes.data(), kChunk) || !host_sink_wait(g_sink, total)) {
      state.SkipWithError(("the namespace's stream stopped: " + cpe::ask("gateway")).c_str());
      break;
    }
  }
  host_close(fd);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_HostTcpThroughSlirp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostLoopbackTcp(benchmark::State &state) {
  const int fd = host_connect(host_sink_port(g_sink));
  if (fd < 0) {
    state.SkipWithError("no host connection");
    return;
  }
  uint64_t total = host_sink_count(g_sink);
  for (auto _ : state) {
    total += kChunk;
    if (!host_send_all(fd, g_bytes.data(), kChunk) || !host_sink_wait(g_sink, total)) {
      state.SkipWithError("the host stream stopped");
      break;
    }
  }
  host_close(fd);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_HostLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (size_t i = 0; i < g_bytes.size(); i++) g_bytes[i] = (uint8_t)(i * 7 + i / 251);
  // Before the boot starts any thread; the modem peer it starts takes the
  // guest's device.
  g_guest = ns_guest_start(&g_guest_why);
  if (g_guest && !ns_guest_hand_to_peer(g_guest)) {
    g_guest_why = "the TAP device cannot be handed to the modem peer";
    ns_guest_stop(g_guest);
    g_guest = nullptr;
  }
  // Before the boot too: the sink's host threads, started from a thread of
  // the run, would share the run's one host CPU with the module they measure.
  g_sink = host_sink_start();
  int status = 1;
  if (g_sink) cpe::with_call_path({"hx300-callbench-", "wds.apns internet\n", nullptr, 0x1000}, [&] {
    const netmgr_hndl h = bench_call::up("bench_call_tcp");
    if (!h) return;
    benchmark::RunSpecifiedBenchmarks();
    cpe::run_on_thread([&] {
      netmgr_service_stop_data_call(h);
      netmgr_service_rel_data_srvc_hndl(h);
    });
    status = 0;
  });
  host_sink_stop(g_sink);
  g_sink = nullptr;
  ns_guest_stop(g_guest);
  benchmark::Shutdown();
  return status;
}
