// What the benchmarks that run against the real modem peer share: a fresh
// state for the board and the peer, the peer's control socket, and a
// benchmark thread that runs its own start-up table first.
#ifndef BENCH_MODEM_PEER_H
#define BENCH_MODEM_PEER_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "board.h"
#include "board_modem.h"
#include "rcevt.h"
#include "rcinit_internal.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"

namespace bench_peer {

inline std::string &state_dir() {
  static std::string dir;
  return dir;
}

// One line to the peer's control socket, one line back ("" when it cannot
// be reached).
inline std::string ask(const std::string &line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A peer that does not answer in 30 s gets an empty answer: the caller fails.
  const timeval limit{30, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = state_dir() + "/modem/control.sock";
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) == (ssize_t)l.size()) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
  }
  if (fd >= 0) close(fd);
  return answer;
}

// Sets the benchmark up once start-up has run: true to go on.
using prepare_fn = bool (*)();
// Ends what prepare began, after the benchmarks.
using finish_fn = void (*)();

struct run_state {
  int argc;
  char **argv;
  prepare_fn prepare;
  finish_fn finish;
  TX_THREAD thread;
  ULONG stack[16384];
};

inline run_state *&current() {
  static run_state *r;
  return r;
}

inline void bench_thread(ULONG) {
  run_state *r = current();
  vekt_thread_init();
  vekt_tls_init();
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  if (!r->prepare()) {
    tx_port_kernel_stop(1);
    return;
  }
  benchmark::Initialize(&r->argc, r->argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (r->finish) r->finish();
  tx_port_kernel_stop(0);
}

// Below the transports' workers and the deferred-call workers.
inline void define(void *) {
  run_state *r = current();
  tx_thread_create(&r->thread, const_cast<CHAR *>("bench"), bench_thread, 0, r->stack, sizeof r->stack, 230, 230,
                   TX_NO_TIME_SLICE, TX_AUTO_START);
}

// Boots the board on the real clock with the modem peer on a fresh state
// under /tmp, runs table's start-up and then the benchmarks, and takes the
// state away at the end. name goes into the state's directory name.
inline int run(const char *name, const rcinit_table_desc *table, int argc, char **argv, prepare_fn prepare,
               finish_fn finish = nullptr) {
  std::string tmpl = std::string("/tmp/hx300-bench-") + name + "-XXXXXX";
  std::string dir(tmpl);
  if (!mkdtemp(dir.data())) return 1;
  state_dir() = dir;
  rcinit_table_select(table);
  rcinit_reset();
  board_modem_use_peer(HX_MODEM_PATH);
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_REAL;
  cfg.state_dir = state_dir().c_str();
  board_init(&cfg);
  static run_state r{};
  r.argc = argc;
  r.argv = argv;
  r.prepare = prepare;
  r.finish = finish;
  current() = &r;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  board_modem_use_peer(nullptr);
  rcinit_table_select(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(state_dir(), ec);
  return 0;
}

}  // namespace bench_peer

#endif
