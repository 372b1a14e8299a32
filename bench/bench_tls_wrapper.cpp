// TLS through the wrapper over the IP stack: full handshakes a second and
// bulk data to openssl s_server in the test link's namespace, beside
// openssl's own client (s_time for handshakes, s_client for bulk) to the
// same server in the same run. Needs root (a namespace and a TAP); without
// it every benchmark skips.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"
#include "ssl_test_env.h"
#include "tls_peer.h"
#include "zubo_socket.h"

// posix_spawnp takes the environment as an argument; passing this one gives the child the
// benchmark's own.
extern char **environ;

namespace {

constexpr uint16_t kPort = 4450;
// 4 MiB, which is 256 writes of the 16384-byte chunk in BM_WrapperBulk. It has to stay a multiple
// of that chunk, or the loop would send more than the byte count reports.
constexpr size_t kBulk = 4u << 20;
// Borrowed from main, which owns the link. It stays null when no link could be set up, and each
// benchmark tests it first.
net_link::tap_link *g_link;

// Runs a shell command without waiting for it and returns the shell's pid, or -1 on failure.
pid_t spawn(const std::string &cmd) {
  const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new process group whose ID is its own pid, which is
  // what lets end signal the shell together with the processes it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

void end(pid_t pid) {
  // Needed because of the negated pid below: 0 would signal the benchmark's own group, and -1, the
  // result of a failed spawn, would turn into pid 1.
  if (pid <= 0) return;
  // A negative pid addresses the whole group, so the server and the long sleep feeding its input
  // stop along with the shell. The wait then reaps the shell.
  kill(-pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

// Dereferences g_link, so it may be called only once a link exists.
std::string ns_cmd(const std::string &cmd) { return "ip netns exec " + g_link->ns() + " " + cmd; }

// One full handshake (sessions are not resumed: lifetime 0); the
// connection is open and verified on return, or 0.
uint32_t open_connection(uint32_t obj, int32_t *fd, bool full_segments = false) {
  *fd = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
  // The port is swapped into network byte order by hand: 4450 is 0x1162, the shifts give 0x116211,
  // and the cast to 16 bits leaves 0x6211.
  zubo_sockaddr_in to{ZUBO_AF_INET, static_cast<uint16_t>(kPort << 8 | kPort >> 8), net_test::ip("192.168.225.2"),
                      {}};
  uint32_t con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
  uint32_t none = 0;
  SSL_config cfg{};
  cfg.domain_check = 1;
  strcpy(cfg.match_name, "localhost");
  if (full_segments) {
    // Records filling a segment each (the default client fragment is 1024).
    cfg.max_frag_len = 4096;
    cfg.max_frag_len_neg_disable = 1;
  }
  // The chain stops at the first step that fails, and its order counts: the socket is connected
  // before it is attached, and the configuration and lifetime are in place before SSL_connect
  // starts the handshake.
  if (*fd < 0 || !con || zubo_connect(*fd, &to, sizeof to) != 0 || SSL_fd_set(con, *fd) != 0 ||
      SSL_configure(con, &cfg) != 0 || SSL_Set_Extended_Option(con, SSL_OPT_SESSION_LIFETIME, &none, 4) != 0 ||
      SSL_connect(con) != SSL_OK_HS) {
    // Cleans up here on failure, so a caller that gets 0 does not touch fd.
    if (con) SSL_shutdown(con);
    if (*fd > 0) zubo_socketclose(*fd);
    return 0;
  }
  return con;
}

// Makes a client object that trusts the CA stored under "root", which main puts there before the
// benchmarks run. Returns 0 if either step fails.
uint32_t client_object() {
  uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
  if (obj && SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root") != 0) {
    SSL_obj_free(obj);
    return 0;
  }
  return obj;
}

void BM_WrapperHandshakes(benchmark::State &state) {
  if (!g_link) return state.SkipWithError("no test link (needs root)");
  uint32_t obj = client_object();
  for (auto _ : state) {
    int32_t fd;
    uint32_t con = open_connection(obj, &fd);
    if (!con) {
      state.SkipWithError("handshake failed");
      break;
    }
    // Closing is inside the loop, so each pass times a whole connection: socket, TCP connect,
    // handshake and teardown.
    SSL_shutdown(con);
    zubo_socketclose(fd);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  SSL_obj_free(obj);
}
// Wall time is used because much of a handshake is spent waiting for the server process, which
// this process's CPU time would not show.
BENCHMARK(BM_WrapperHandshakes)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// openssl s_time: new connections for 3 s from the namespace itself.
void BM_OpensslHandshakes(benchmark::State &state) {
  if (!g_link) return state.SkipWithError("no test link (needs root)");
  const auto &c = tls_test::shared_creds();
  double per_second = 0;
  for (auto _ : state) {
    std::string out;
    int rc = g_link->run_in_ns("openssl s_time -connect 192.168.225.2:" + std::to_string(kPort) + " -new -time 3 -CAfile " +
                                   c.dir.file("ca.crt") + " 2>&1",
                               &out, 60);
    // "N connections in T real seconds"
    size_t at = out.find(" connections in ");
    if (rc != 0 || at == std::string::npos) {
      state.SkipWithError(("s_time: " + out.substr(0, 200)).c_str());
      break;
    }
    // Steps back to the start of the line so that atof reads the count in front of the match; the
    // 16 skipped below is the length of the searched text.
    size_t start = out.rfind('\n', at);
    double n = atof(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    double t = atof(out.c_str() + at + 16);
    if (t > 0) per_second = n / t;
  }
  state.counters["handshakes_per_s"] = per_second;
}
// A single iteration, since s_time does its own repeating for 3 s. The result is the counter, not
// the time per iteration.
BENCHMARK(BM_OpensslHandshakes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpensslClientBulk(benchmark::State &state) {
  if (!g_link) return state.SkipWithError("no test link (needs root)");
  const auto &c = tls_test::shared_creds();
  for (auto _ : state) {
    std::string out;
    // -quiet also makes s_client ignore the end of its input; -no_ign_eof turns that off again, so
    // the client exits after the last byte. Each pass includes process start and a handshake,
    // whereas BM_WrapperBulk keeps one connection open.
    int rc = g_link->run_in_ns("sh -c 'head -c " + std::to_string(kBulk) + " /dev/zero | openssl s_client -quiet -no_ign_eof -connect 192.168.225.2:" +
                                   std::to_string(kPort) + " -CAfile " + c.dir.file("ca.crt") + " >/dev/null 2>&1'",
                               &out, 120);
    if (rc != 0) {
      state.SkipWithError("s_client failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_OpensslClientBulk)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_WrapperBulk(benchmark::State &state) {
  if (!g_link) return state.SkipWithError("no test link (needs root)");
  uint32_t obj = client_object();
  int32_t fd;
  // The connection is opened before the loop, so the handshake is not part of the throughput.
  uint32_t con = open_connection(obj, &fd, state.range(0) != 0);
  if (!con) return state.SkipWithError("handshake failed");
  std::vector<uint8_t> chunk(16384, 0x5A);
  for (auto _ : state) {
    for (size_t sent = 0; sent < kBulk; sent += chunk.size()) {
      // Success is the full chunk length; a smaller count or an error code ends up in the message
      // with the offset reached.
      int32_t rc = SSL_write(con, chunk.data(), static_cast<int32_t>(chunk.size()));
      if (rc != static_cast<int32_t>(chunk.size())) {
        state.SkipWithError(("write failed: " + std::to_string(rc) + " after " + std::to_string(sent) + " errno " +
                            std::to_string(zubo_errno(fd))).c_str());
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  SSL_shutdown(con);
  zubo_socketclose(fd);
  SSL_obj_free(obj);
}
// Arg 0: the client's default 1024-byte fragments; 1: a segment a record.
BENCHMARK(BM_WrapperBulk)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char **argv) {
  std::unique_ptr<net_link::tap_link> link;
  std::string why;
  if (net_link::available(&why)) {
    link = std::make_unique<net_link::tap_link>();
    // g_link is set only for a link that came up; otherwise the stack still starts and the
    // benchmarks skip themselves.
    if (link->ok()) g_link = link.get();
  }
  kt::options o;
  // The peer is a real process and the rates are taken in wall time, so the stack runs on the real
  // clock too.
  o.clock = BOARD_CLOCK_REAL;
  int rc = 0;
  ssl_test::with_tls_stack(
      [&] {
        pid_t server = -1;
        if (g_link) {
          g_link->attach();
          net_test::set_ecm5_addr();
          const auto &cr = tls_test::shared_creds();
          // The name must match the one client_object loads, and the CA is the one behind the
          // server's certificate.
          ssl_test::store_ca("root", {cr.ca});
          // Its output is thrown away (it would print every byte) and its
          // input stays open (at the end of its input it closes).
          server = spawn("exec >/dev/null 2>&1; sleep 86400 | " + ns_cmd("openssl s_server -quiet -accept 192.168.225.2:" +
                                                   std::to_string(kPort) + " -cert " + cr.dir.file("srv.crt") +
                                                   " -key " + cr.dir.file("srv.key") + " -tls1_2 -no_ticket >/dev/null 2>&1"));
          // Gives the server a second to start listening before the first benchmark connects.
          net_sleep_ms(1000);
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // The server is stopped while the link is still attached; without a link, server is still
        // -1 and the call does nothing.
        end(server);
        if (g_link) g_link->detach();
      },
      o);
  return rc;
}
