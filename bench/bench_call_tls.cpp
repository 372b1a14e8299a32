// Full TLS 1.2 handshakes (ECDHE-ECDSA on P-256, the server checked against
// the stored CA and its name, no session resumed) from a module of the
// booted image through its data call and the modem peer's gateway to
// openssl s_server on the host's loopback, beside openssl's own client
// (s_time -new) to the same server in the same run. The module's rate is
// timed on the host between its console lines before the first and after
// the last of its handshakes, so the boot is not in it.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "system_boot.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
constexpr int kHandshakes = 20;  // the module's loop (tls_loop_app.c)

std::string g_creds;
uint16_t g_port;

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

pid_t spawn(const std::string &cmd) {
  const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

void BM_ModuleHandshakesThroughTheCall(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  double per_second = 0;
  for (auto _ : state) {
    const std::string dir = harness::fresh_state_dir("bench-call-tls");
    using sysboot::put;
    using sysboot::read_file;
    const std::string ini = "port=" + std::to_string(g_port) + "\n", list = "tls_loop_app.mbn";
    if (put(dir, read_file(HX_TESSERA_IMAGE), "/firmware/image/tessera.mbn") != 0 ||
        put(dir, read_file(HX_LOCKBOX_IMAGE), "/firmware/image/lockboxapp32.mbn") != 0 ||
        put(dir, read_file(std::string(HX_APPS_DIR) + "/tls_loop_app.mbn"), "/datatx/tls_loop_app.mbn") != 0 ||
        put(dir, sysboot::bytes(list.begin(), list.end()), "/datatx/oem_app_path.ini") != 0 ||
        put(dir, sysboot::bytes(ini.begin(), ini.end()), "/datatx/tls_loop_app.ini") != 0 ||
        put(dir, read_file(g_creds + "/ca.pem"), "/datatx/tls_loop_app_ca.pem") != 0) {
      state.SkipWithError("the image's files could not be put in place");
      break;
    }
    clock::time_point start{}, done{};
    // The module's line after its start is its last: done, or what failed.
    harness::image_result r = harness::run_image_acting(
        {"--clock", "real", "--for", "300s", "--console", "--state", dir}, {"tls_loop_app: start", "tls_loop_app: "},
        {[&](int, const std::string &) { start = clock::now(); },
         [&](int pid, const std::string &) {
           done = clock::now();
           kill(pid, SIGTERM);
         }});
    const sysboot::bytes out = sysboot::get(dir, "/datatx/tls_loop_app.out");
    fs::remove_all(dir);
    if (done == clock::time_point{} || sysboot::word(out, 2) != (uint32_t)kHandshakes) {
      state.SkipWithError(("the module's handshakes did not all complete: " + std::to_string(sysboot::word(out, 2)) +
                           " done, result " + std::to_string((int32_t)sysboot::word(out, 3)))
                              .c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(done - start).count();
    state.SetIterationTime(seconds / kHandshakes);
    per_second = kHandshakes / seconds;
  }
  state.counters["handshakes_per_s"] = per_second;
}
BENCHMARK(BM_ModuleHandshakesThroughTheCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// openssl s_time: new connections for 3 s from the host to the same server.
void BM_HostOpensslHandshakes(benchmark::State &state) {
  double per_second = 0;
  for (auto _ : state) {
    const std::string out_path = g_creds + "/s_time.out";
    const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(g_port) + " -new -time 3 -CAfile '" +
                            g_creds + "/ca.pem' > '" + out_path + "' 2>&1";
    const bool ok = system(cmd.c_str()) == 0;
    const sysboot::bytes b = sysboot::read_file(out_path);
    const std::string out(b.begin(), b.end());
    // "N connections in T real seconds"
    const size_t at = out.find(" connections in ");
    if (!ok || at == std::string::npos) {
      state.SkipWithError(("s_time: " + out.substr(0, 200)).c_str());
      break;
    }
    const size_t line = out.rfind('\n', at);
    const double n = atof(out.c_str() + (line == std::string::npos ? 0 : line + 1));
    const double t = atof(out.c_str() + at + 16);
    if (n <= 0 || t <= 0) {
      state.SkipWithError("s_time made no connection");
      break;
    }
    per_second = n / t;
    state.SetIterationTime(t / n);
  }
  state.counters["handshakes_per_s"] = per_second;
}
BENCHMARK(BM_HostOpensslHandshakes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  g_creds = harness::fresh_state_dir("bench-call-tls-creds");
  fs::create_directories(g_creds);
  const std::string d = "cd '" + g_creds + "' && ";
  if (!sh(d + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem " +
          "-days 30 -subj '/CN=Bench Root'") ||
      !sh(d + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr " +
          "-subj /CN=localhost") ||
      !sh(d + "printf 'subjectAltName=DNS:localhost\\n' > ext && openssl x509 -req -in srv.csr -CA ca.pem " +
          "-CAkey ca.key -CAcreateserial -out srv.pem -days 30 -extfile ext")) {
    fprintf(stderr, "bench_call_tls: no credentials\n");
    return 1;
  }
  g_port = free_port();
  // Its input stays open (at its end it would stop) and its output is
  // thrown away.
  const pid_t server = spawn("cd '" + g_creds + "' && exec >/dev/null 2>&1; sleep 86400 | openssl s_server -quiet " +
                             "-accept 127.0.0.1:" + std::to_string(g_port) +
                             " -cert srv.pem -key srv.key -tls1_2 -no_ticket");
  // Ready once it accepts.
  for (int i = 0; i < 2000; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (up) break;
    usleep(5000);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (server > 0) {
    kill(-server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  fs::remove_all(g_creds);
  return 0;
}
