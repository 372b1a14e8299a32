// TCP bulk throughput: a firmware thread sending to and receiving from
// Linux over the IP stack's test link (ecm5 on a TAP in a namespace), beside
// Linux to Linux over a veth pair from that namespace into a second one, in
// the same run. Needs root (namespaces); without it every benchmark skips.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_bound.h"
#include "ipv4.h"
#include "kernel_fixture.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_test_random.h"
#include "net_util.h"
#include "tcp.h"
#include "zubo_registry.h"

extern char **environ;

namespace {

constexpr uint32_t kChunk = 1460;
constexpr size_t kBytesPerIteration = 4u << 20;
constexpr UINT kAppPriority = 180;
constexpr uint16_t kSinkPort = 7101, kSourcePort = 7102, kVethPort = 7201;

net_link::tap_link *g_link;
std::string g_veth_ns;  // the second namespace of the veth pair

struct lock4 {
  lock4() { net_lock(NET_LOCK_SOCK, -1); }
  ~lock4() { net_unlock(NET_LOCK_SOCK); }
};

using net_test::ip;

// A host process in the background (its own group, so it is ended alone).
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

int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

sock_record *new_socket() {
  auto *so = static_cast<sock_record *>(net_zalloc(sizeof(sock_record)));
  so->so_family = 2;
  so->so_type = 1;
  so->so_proto = net_pf_by_type(2, 1);
  so->so_event = net_event_create();
  so->so_options = SO_SACK | SO_WSCALE;
  so->next = net_sock_list;
  net_sock_list = so;
  so->so_req = NET_PRU_ATTACH;
  tcp_usrreq(so, nullptr, nullptr, nullptr);
  return so;
}

int request(sock_record *so, uint32_t req, mbuf *data = nullptr, const net_sockaddr_in *to = nullptr) {
  mbuf *addr = nullptr;
  if (to) {
    addr = m_getnbuf(NET_MT_SONAME, sizeof *to);
    memcpy(addr->m_data, to, sizeof *to);
    addr->m_len = sizeof *to;
  }
  so->so_req = req;
  int rc = tcp_usrreq(so, data, addr, nullptr);
  if (addr) m_free(addr);
  return rc;
}

void close_socket(sock_record *so) {
  {
    lock4 l;
    if (so->so_pcb) request(so, NET_PRU_DISCONNECT);
  }
  for (int i = 0; i < 100; i++) {
    {
      lock4 l;
      if (!so->so_pcb || tcp_conn_of(so->so_pcb)->t_state >= TCPS_FIN_WAIT_2) break;
    }
    net_sleep_ms(10);
  }
  lock4 l;
  if (so->so_pcb) request(so, NET_PRU_ABORT);
  sock_free(so);
}

// Connects to Linux on port, retried while Linux's listener comes up, for
// the stall limit in all (attempts that each waited out a handshake would
// otherwise add up to most of an hour).
sock_record *connect_to_linux(uint16_t p) {
  bench_bound::stall_limit limit(bench_bound::kStallSeconds);
  for (int attempt = 0; attempt < 100 && !limit.stalled(); attempt++) {
    sock_record *so;
    {
      lock4 l;
      so = new_socket();
      net_sockaddr_in there{2, net_swap16(p), ip("192.168.225.2"), {}};
      request(so, NET_PRU_CONNECT, nullptr, &there);
    }
    for (int i = 0; i < 500 && !limit.stalled(); i++) {
      {
        lock4 l;
        if ((so->so_state & SS_ISCONNECTED) || !so->so_pcb) break;
      }
      net_wait_event(so->so_event, 192000);
    }
    if (so->so_state & SS_ISCONNECTED) return so;
    {
      // A handshake still under way goes with its socket.
      lock4 l;
      if (so->so_pcb) request(so, NET_PRU_ABORT);
      sock_free(so);
    }
    net_sleep_ms(50);
  }
  return nullptr;
}

// Sends bytes to Linux over so and waits until Linux has acknowledged all
// of it: null, or why it did not (the connection lost, or no byte taken
// or acknowledged for the stall limit).
const char *send_to_linux(sock_record *so, size_t bytes, const std::vector<uint8_t> &chunk) {
  size_t sent = 0;
  uint32_t queued = 0;
  bench_bound::stall_limit limit(bench_bound::kStallSeconds);
  while (so->so_pcb) {
    {
      lock4 l;
      if (!so->so_pcb || (sent >= bytes && so->so_snd.sb_cc == 0)) break;
      while (sent < bytes && sockbuf_space(&so->so_snd) >= kChunk) {
        mbuf *m = m_getnbuf(NET_MT_DATA, kChunk);
        if (!m) break;
        memcpy(m->m_data, chunk.data(), kChunk);
        m->m_len = kChunk;
        request(so, NET_PRU_SEND, m);
        sent += kChunk;
      }
      // Bytes leaving the send buffer are bytes Linux acknowledged.
      if (so->so_snd.sb_cc != queued) {
        queued = so->so_snd.sb_cc;
        limit.progress();
      }
    }
    if (limit.stalled()) return "stalled: Linux acknowledged nothing for 30 s";
    net_wait_event(so->so_event, 192000);
  }
  return so->so_pcb ? nullptr : "connection lost";
}

void stack_to_linux(benchmark::State &state, size_t bytes) {
  if (!g_link) return state.SkipWithError("no test link (needs root)");
  pid_t sink = spawn("exec ip netns exec " + g_link->ns() + " socat -u TCP-LISTEN:" + std::to_string(kSinkPort) +
                     ",reuseaddr OPEN:/dev/null");
  sock_record *so = connect_to_linux(kSinkPort);
  if (!so) {
    end(sink);
    return state.SkipWithError("no connection");
  }
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  for (auto _ : state) {
    if (const char *why = send_to_linux(so, bytes, chunk)) {
      state.SkipWithError(why);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  close_socket(so);
  end(sink);
}

void BM_StackToLinux(benchmark::State &state) { stack_to_linux(state, kBytesPerIteration); }
BENCHMARK(BM_StackToLinux)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LinuxToStack(benchmark::State &state) {
  if (!g_link) return state.SkipWithError("no test link (needs root)");
  sock_record *listener;
  {
    lock4 l;
    listener = new_socket();
    listener->so_options |= SO_ACCEPTCONN;
    listener->so_qlimit = 2;
    net_sockaddr_in here{2, net_swap16(kSourcePort), ip("192.168.225.1"), {}};
    request(listener, NET_PRU_BIND, nullptr, &here);
    request(listener, NET_PRU_LISTEN);
  }
  pid_t source = spawn("exec ip netns exec " + g_link->ns() + " socat -u OPEN:/dev/zero TCP:192.168.225.1:" +
                       std::to_string(kSourcePort));
  sock_record *so = nullptr;
  for (int i = 0; i < 500 && !so; i++) {
    {
      lock4 l;
      if ((so = listener->so_q) != nullptr) {
        sock_queue_remove(so, 1);
        so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
      }
    }
    if (!so) net_wait_event(listener->so_event, 192000);
  }
  if (!so) {
    end(source);
    lock4 l;
    request(listener, NET_PRU_ABORT);
    sock_free(listener);
    return state.SkipWithError("no connection");
  }
  bool stalled = false;
  for (auto _ : state) {
    size_t got = 0;
    bench_bound::stall_limit limit(bench_bound::kStallSeconds);
    while (got < kBytesPerIteration && so->so_pcb && !(stalled = limit.stalled())) {
      {
        lock4 l;
        uint32_t n = so->so_rcv.sb_cc;
        if (n) {
          sockbuf_drop(&so->so_rcv, n);
          request(so, NET_PRU_RCVD);
          got += n;
          limit.progress();
        }
      }
      if (got < kBytesPerIteration) net_wait_event(so->so_event, 192000);
    }
    if (stalled) {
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
  {
    lock4 l;
    if (so->so_pcb) request(so, NET_PRU_ABORT);
    sock_free(so);
    request(listener, NET_PRU_ABORT);
    sock_free(listener);
  }
}
BENCHMARK(BM_LinuxToStack)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Linux to Linux over a veth pair between the test namespace and a second
// one: each iteration is one socat transfer (64 times the stack's bytes).
constexpr size_t kVethFactor = 64;

void linux_to_linux(benchmark::State &state, size_t bytes) {
  if (!g_link || g_veth_ns.empty()) return state.SkipWithError("no veth pair (needs root)");
  for (auto _ : state) {
    pid_t sink = spawn("exec ip netns exec " + g_veth_ns + " socat -u TCP-LISTEN:" + std::to_string(kVethPort) +
                       ",reuseaddr OPEN:/dev/null");
    // Each attempt is bounded: a transfer that stalls fails the row.
    int rc = sh("ip netns exec " + g_link->ns() + " sh -c 'for i in $(seq 100); do head -c " + std::to_string(bytes) +
                " /dev/zero | timeout 30 socat -u - TCP:10.77.0.2:" + std::to_string(kVethPort) +
                " && exit 0; sleep 0.02; done; exit 1'");
    if (rc != 0) {
      end(sink);  // no transfer ended it
      state.SkipWithError("the veth transfer failed or stalled");
      break;
    }
    int st = 0;
    waitpid(sink, &st, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LinuxToLinuxVeth(benchmark::State &state) { linux_to_linux(state, kBytesPerIteration * kVethFactor); }
BENCHMARK(BM_LinuxToLinuxVeth)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 1 MiB over a link that drops 5% of the TCP segments either way (nftables
// in the test namespace, whose hooks see both the stack's link and the
// veth pair): the stack to Linux beside Linux to Linux. Each iteration is
// one transfer; its time is mostly the losses' recovery.
constexpr size_t kLossyBytes = 1u << 20;

struct lossy_links {
  bool ok = false;
  lossy_links() {
    if (!g_link) return;
    char path[] = "/tmp/hxloss.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    const std::string rules =
        "table inet hxloss {\n"
        "  chain in { type filter hook input priority 0; meta l4proto tcp numgen random mod 100 < 5 drop; }\n"
        "  chain out { type filter hook output priority 0; meta l4proto tcp numgen random mod 100 < 5 drop; }\n"
        "}\n";
    ok = write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
    close(fd);
    ok = ok && sh("ip netns exec " + g_link->ns() + " nft -f " + path) == 0;
    unlink(path);
  }
  ~lossy_links() {
    if (ok) sh("ip netns exec " + g_link->ns() + " nft delete table inet hxloss");
  }
};

void BM_StackToLinuxLossy(benchmark::State &state) {
  lossy_links loss;
  if (!loss.ok) return state.SkipWithError("no nftables in the test namespace");
  stack_to_linux(state, kLossyBytes);
}
BENCHMARK(BM_StackToLinuxLossy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_LinuxToLinuxVethLossy(benchmark::State &state) {
  lossy_links loss;
  if (!loss.ok) return state.SkipWithError("no nftables in the test namespace");
  linux_to_linux(state, kLossyBytes);
}
BENCHMARK(BM_LinuxToLinuxVethLossy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void make_veth() {
  std::string ns = g_link->ns() + "v";
  if (sh("ip netns add " + ns) != 0) return;
  const std::string a = "ip netns exec " + g_link->ns() + " ", b = "ip netns exec " + ns + " ";
  if (sh(a + "ip link add hxva type veth peer name hxvb") != 0 || sh(a + "ip link set hxvb netns " + ns) != 0 ||
      sh(a + "ip addr add 10.77.0.1/24 dev hxva") != 0 || sh(a + "ip link set hxva up") != 0 ||
      sh(b + "ip addr add 10.77.0.2/24 dev hxvb") != 0 || sh(b + "ip link set hxvb up") != 0 ||
      sh(b + "ip link set lo up") != 0) {
    sh("ip netns delete " + ns);
    return;
  }
  g_veth_ns = ns;
}

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  std::unique_ptr<net_link::tap_link> link;
  if (net_link::available(&why) && system("command -v socat >/dev/null 2>&1") == 0) {
    link = std::make_unique<net_link::tap_link>();
    if (link->ok()) g_link = link.get();
  }
  if (g_link) make_veth();
  benchmark::Initialize(&argc, argv);
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  // The sending and receiving thread runs where the image's socket users
  // run (the LwM2M client's 180), below the stack's tasks. Above them, as
  // the fixture's default put it, every acknowledgement "netmain" took woke
  // it into netmain's lock: four thread switches a segment, one segment
  // sent a wake-up, and a queue of acknowledgements that never drained.
  o.priority = kAppPriority;
  kt::run(
      [&] {
        zubo_registry_init();
        net_test::secure_random_stand_in(true);
        if (net_stack_init() != 0) abort();
        if (g_link) {
          g_link->attach();
          if (net_test::set_ecm5_addr() != 0) g_link = nullptr;
        }
        benchmark::RunSpecifiedBenchmarks();
        if (link) link->detach();
        net_stack_reset();
      },
      o);
  benchmark::Shutdown();
  if (!g_veth_ns.empty()) sh("ip netns delete " + g_veth_ns);
  return 0;
}
