// TCP throughput of a tethered host: Linux in the test link's namespace on
// "ecm5" sends to a sink on the host's loopback through the module's NAT
// and a data call through the modem peer's libslirp gateway (10.0.2.2),
// beside, in the same run, Linux's own NAT: an nftables masquerade in a
// router namespace between a client namespace and a sink namespace, over
// veth pairs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bench_call_up.h"
#include "call_path_env.h"
#include "call_tcp_host.h"
#include "dal.h"
#include "dhcps.h"
#include "hsu_al_task.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "nat.h"
#include "net_iface.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "netmgr_exec.h"
#include "zubo_dss.h"

namespace {

constexpr unsigned kChunk = 4u << 20;
host_sink *g_sink;
net_link::tap_link *g_link;


void BM_TetheredHostTcpThroughNat(benchmark::State &state) {
  uint64_t total = host_sink_count(g_sink);
  const std::string send = "sh -c 'head -c " + std::to_string(kChunk) + " /dev/zero | socat -u - TCP:10.0.2.2:" +
                           std::to_string(host_sink_port(g_sink)) + "'";
  for (auto _ : state) {
    std::string out;
    int rc = -1;
    cpe::run_on_thread([&] { rc = g_link->run_in_ns(send, &out, 120); }, "tethered");
    total += kChunk;
    if (rc != 0 || !cpe::eventually([&] { return host_sink_count(g_sink) >= total; })) {
      state.SkipWithError(("the tethered stream stopped: " + out).c_str());
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_TetheredHostTcpThroughNat)->Unit(benchmark::kMillisecond)->UseRealTime();

// Linux's masquerade between namespaces of the benchmark's own, removed at
// the end.
struct linux_nat {
  std::string a, r, c;
  bool ok = false;
  static int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
  linux_nat() {
    const std::string id = std::to_string(getpid());
    a = "hxnatA" + id;
    r = "hxnatR" + id;
    c = "hxnatC" + id;
    const std::string ia = "ip netns exec " + a + " ", ir = "ip netns exec " + r + " ", ic = "ip netns exec " + c + " ";
    ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + r) == 0 && sh("ip netns add " + c) == 0 &&
         sh("ip link add hxa0 netns " + a + " type veth peer name hxa1 netns " + r) == 0 &&
         sh("ip link add hxc1 netns " + r + " type veth peer name hxc0 netns " + c) == 0 &&
         sh(ia + "ip addr add 10.9.1.2/24 dev hxa0") == 0 && sh(ia + "ip link set hxa0 up") == 0 &&
         sh(ia + "ip link set lo up") == 0 && sh(ia + "ip route add default via 10.9.1.1") == 0 &&
         sh(ir + "ip addr add 10.9.1.1/24 dev hxa1") == 0 && sh(ir + "ip addr add 10.9.2.1/24 dev hxc1") == 0 &&
         sh(ir + "ip link set hxa1 up") == 0 && sh(ir + "ip link set hxc1 up") == 0 &&
         sh(ir + "sysctl -qw net.ipv4.ip_forward=1") == 0 &&
         sh(ir + "nft 'add table ip hxnat; add chain ip hxnat post { type nat hook postrouting priority 100; }; "
                 "add rule ip hxnat post oifname hxc1 masquerade'") == 0 &&
         sh(ic + "ip addr add 10.9.2.2/24 dev hxc0") == 0 && sh(ic + "ip link set hxc0 up") == 0 &&
         sh(ic + "ip link set lo up") == 0 &&
         sh(ic + "sh -c 'socat -u TCP-LISTEN:5001,reuseaddr,fork OPEN:/dev/null </dev/null >/dev/null 2>&1 &'") == 0;
    // The sink listens once its socket is bound.
    for (int i = 0; ok && i < 100 && sh(ic + "sh -c 'ss -ltn | grep -q :5001'") != 0; i++) usleep(20000);
  }
  ~linux_nat() {
    sh("ip netns pids " + c + " | xargs -r kill");
    for (const std::string &n : {a, r, c}) sh("ip netns delete " + n);
  }
};
linux_nat *g_linux;

void BM_LinuxTcpThroughNftablesMasquerade(benchmark::State &state) {
  if (!g_linux || !g_linux->ok) {
    state.SkipWithError("the Linux NAT path could not be made");
    return;
  }
  const std::string send = "ip netns exec " + g_linux->a + " sh -c 'head -c " + std::to_string(kChunk) +
                           " /dev/zero | timeout 60 socat -u - TCP:10.9.2.2:5001' >/dev/null 2>&1";
  for (auto _ : state)
    if (system(send.c_str()) != 0) {
      state.SkipWithError("the Linux stream stopped");
      break;
    }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_LinuxTcpThroughNftablesMasquerade)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::string why;
  if (!net_link::available(&why)) {
    fprintf(stderr, "bench_nat_tcp: %s\n", why.c_str());
    return 0;
  }
  net_link::tap_link link("192.168.225.2");
  if (!link.ok()) return 1;
  g_link = &link;
  linux_nat linux_path;
  g_linux = &linux_path;
  // Before the boot: the sink's host threads, started from a thread of the
  // run, would share the run's one host CPU with the module they measure.
  g_sink = host_sink_start();
  if (!g_sink) return 1;
  int status = 1;
  cpe::with_call_path({"hx300-natbench-", "wds.apns internet\n", nullptr, 0x1000}, [&] {
    const netmgr_hndl h = bench_call::up("bench_nat_tcp");
    if (!h) return;
    DalDeviceHandle *intc = nullptr;
    bool ready = false;
    cpe::run_on_thread([&] {
      // The link plays the USB ECM adaptation layer, whose task hands the
      // host's frames to the stack below "netmain": netmain forwards each
      // frame as it comes. Above netmain, the link handed whole bursts in
      // first, more than the stack's 32 large buffers, and ecm5 dropped the
      // rest for want of a buffer.
      link.attach(HSU_AL_TASK_PRIORITY);
      // The call path's interrupt controller owns the interrupt entry: the
      // link's line is routed through it.
      if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc) != DAL_SUCCESS ||
          IntCtl_RegisterIsr(intc, kt::kTestIrq, [](void *) { kt::run_test_isr(); }, nullptr,
                             INTCTL_CONFIG(0, INTCTL_TRIGGER_RISING)) != 0)
        return;
      if (dhcp_server_config(net_test::ip("192.168.225.1"), net_test::ip("255.255.255.0"),
                             net_test::ip("192.168.225.20"), net_test::ip("192.168.225.40"), 3600) != 0)
        return;
      nat_set_addrs(1, 5, 0);
      std::string out;
      ready = link.run_in_ns("ip route add default via 192.168.225.1", &out, 20) == 0;
    });
    if (ready) {
      benchmark::RunSpecifiedBenchmarks();
      status = 0;
    }
    cpe::run_on_thread([&] {
      link.detach();
      if (intc) {
        IntCtl_DeregisterIsr(intc, kt::kTestIrq);
        DalDev_Detach(intc);
      }
      nat_flush();
      netmgr_service_stop_data_call(h);
      netmgr_service_rel_data_srvc_hndl(h);
    });
  });
  host_sink_stop(g_sink);
  g_sink = nullptr;
  benchmark::Shutdown();
  return status;
}
