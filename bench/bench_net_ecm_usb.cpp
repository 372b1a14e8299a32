// ecm5 over the USB Ethernet function against ecm5 on the plain TAP test
// link, in one run on one board: Linux in a namespace pings the stack and
// sends it TCP bulk data, first across USB (the IP stack and the USB device
// stack together, the tests' USB/IP host importing the device and the
// harness bridging its bulk endpoints to the TAP), then with the same TAP
// bound to ecm5 directly. Needs root (namespaces); without it every
// benchmark skips.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "bench_bound.h"
#include "net_ecm_usb_env.h"
#include "net_test_link.h"
#include "tcp.h"
#include "tcp_test_sock.h"
#include "usb_ecm_bridge.h"

extern char **environ;

namespace {

constexpr size_t kBytesPerIteration = 4u << 20;
constexpr uint16_t kPort = 7301;

net_link::tap_link *g_link;
ecm_usb_env::fixture *g_env;
std::unique_ptr<usb_ecm::tap_bridge> g_bridge;
bool g_direct;  // the TAP is bound to ecm5 without USB

using tcp_test::lock4;

pid_t spawn(const std::string &cmd) {
  const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

// Over USB: the bridge carries the TAP's frames (the first boot). Directly:
// the test link's own reader does (a second boot without the USB stack,
// whose interrupt controller would keep the link's test line from it).
bool use_usb() {
  if (!g_link || !g_env) return false;
  if (!g_bridge) {
    g_bridge = std::make_unique<usb_ecm::tap_bridge>(g_link->fd(), &g_env->host, g_env->ep_in, g_env->ep_out);
    g_bridge->start();
  }
  return true;
}

bool use_direct() { return g_link && g_direct; }

// One ping run of 50 echoes: its mean round trip, in microseconds.
void ping(benchmark::State &state) {
  double total = 0;
  for (auto _ : state) {
    std::string out;
    if (g_link->run_in_ns("ping -n -q -c 50 -i 0.01 -W 2 192.168.225.1", &out, 60) != 0) {
      state.SkipWithError(("ping failed: " + out).c_str());
      break;
    }
    double mn = 0, avg = 0;
    const size_t at = out.find("rtt min/avg/max/mdev = ");
    if (at == std::string::npos || sscanf(out.c_str() + at, "rtt min/avg/max/mdev = %lf/%lf", &mn, &avg) != 2) {
      state.SkipWithError("no round-trip line");
      break;
    }
    total += avg * 1000.0;
  }
  state.counters["rtt_us"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

// Linux sends /dev/zero to a stack listener; each iteration takes 4 MiB.
void linux_to_stack(benchmark::State &state) {
  sock_record *listener;
  {
    lock4 l;
    listener = tcp_test::new_socket();
    listener->so_options |= SO_ACCEPTCONN | SO_SACK | SO_WSCALE;
    listener->so_qlimit = 2;
    net_sockaddr_in here{2, net_swap16(kPort), net_test::ip("192.168.225.1"), {}};
    tcp_test::request(listener, NET_PRU_BIND, nullptr, &here);
    tcp_test::request(listener, NET_PRU_LISTEN);
  }
  pid_t source = spawn("exec ip netns exec " + g_link->ns() + " socat -u OPEN:/dev/zero TCP:192.168.225.1:" +
                       std::to_string(kPort));
  sock_record *so = nullptr;
  for (int i = 0; i < 500 && !so; i++) {
    {
      lock4 l;
      so = tcp_test::take_accepted(listener);
    }
    if (!so) net_wait_event(listener->so_event, 192000);
  }
  if (!so) {
    end(source);
    tcp_test::free_socket(listener);
    return state.SkipWithError("no connection");
  }
  for (auto _ : state) {
    size_t got = 0;
    bench_bound::stall_limit limit(bench_bound::kStallSeconds);
    while (got < kBytesPerIteration && so->so_pcb) {
      {
        lock4 l;
        uint32_t n = so->so_rcv.sb_cc;
        if (n) {
          sockbuf_drop(&so->so_rcv, n);
          tcp_test::request(so, NET_PRU_RCVD);
          got += n;
          limit.progress();
        }
      }
      if (limit.stalled()) break;
      if (got < kBytesPerIteration) net_wait_event(so->so_event, 192000);
    }
    if (got < kBytesPerIteration && so->so_pcb) {
      state.SkipWithError("stalled: no byte from Linux for 30 s");
      break;
    }
    if (!so->so_pcb) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
  end(source);
  tcp_test::free_socket(so);
  tcp_test::free_socket(listener);
}

void BM_EcmUsbPing(benchmark::State &state) {
  if (!use_usb()) return state.SkipWithError("no USB link (needs root)");
  ping(state);
}
BENCHMARK(BM_EcmUsbPing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EcmUsbLinuxToStack(benchmark::State &state) {
  if (!use_usb()) return state.SkipWithError("no USB link (needs root)");
  linux_to_stack(state);
}
BENCHMARK(BM_EcmUsbLinuxToStack)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TapLinkPing(benchmark::State &state) {
  if (!use_direct()) return state.SkipWithError("no test link (needs root)");
  ping(state);
}
BENCHMARK(BM_TapLinkPing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TapLinkLinuxToStack(benchmark::State &state) {
  if (!use_direct()) return state.SkipWithError("no test link (needs root)");
  linux_to_stack(state);
}
BENCHMARK(BM_TapLinkLinuxToStack)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The environment's fixture outside a test run.
struct env : ecm_usb_env::fixture {
  void TestBody() override {}
};

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  std::unique_ptr<net_link::tap_link> link;
  if (net_link::available(&why) && system("command -v socat >/dev/null 2>&1") == 0) {
    link = std::make_unique<net_link::tap_link>();
    if (link->ok()) g_link = link.get();
  }
  benchmark::Initialize(&argc, argv);
  env e;
  e.SetUp();
  e.run([&] {
    g_env = &e;
    benchmark::ConsoleReporter usb;
    benchmark::RunSpecifiedBenchmarks(&usb, "BM_EcmUsb");
    if (g_bridge) g_bridge->stop();
    g_bridge.reset();
    g_env = nullptr;
  });
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  net_test::with_stack(
      [&] {
        if (g_link) {
          g_link->attach();
          g_direct = net_test::set_ecm5_addr() == 0;
        }
        // A reporter of each boot's own: the library's default one does not
        // outlive its first run.
        benchmark::ConsoleReporter direct;
        benchmark::RunSpecifiedBenchmarks(&direct, "BM_TapLink");
        if (g_link) g_link->detach();
      },
      o);
  benchmark::Shutdown();
  return 0;
}
