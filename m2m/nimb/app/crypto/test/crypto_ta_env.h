// The tests' secure world for the crypto library: the secure world's OS on
// the board's socket pair, tessera and the tests' crypto trusted
// application ("com_test_app") in the file system, the file listener, the
// nimb memory pool, and a start entry that loads the application.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tx_api.h"

namespace cte {

// Runs body with all of it up; a fatal failure in the start ends the run.
void with_crypto_ta(const std::function<void()> &body);
// The secure world, the pool and the library brought up inside a run of
// the board whose root file system is mounted (tessera and the
// application written to it unless it holds them), and taken down again;
// npa_started when the run started the resource graph before its flash.
void secure_up(bool npa_started = false);
void secure_down();
// Runs body with the image's start entry (the application never loads).
void with_stub_start(const std::function<void()> &body);
// How the application's next answer misbehaves: 0 not, 1 cut to 8 bytes,
// 2 its length fields inflated.
void next_answer(uint32_t mode);
// The application's last command request as it received it.
std::vector<uint8_t> last_request();
// The start entry sleeps before it loads, so other tasks run meanwhile.
void slow_start();
// Start entry calls since the run began.
uint32_t start_calls();

// A task of the test's own, with a flag raised when its body has run.
struct worker {
  TX_THREAD thread{};
  alignas(8) uint8_t stack[16384];
  std::function<void()> body;
  std::atomic<bool> done{false};
  void start(const char *name, std::function<void()> b) {
    body = std::move(b);
    done = false;
    tx_thread_create(&thread, const_cast<char *>(name), [](ULONG self) {
      auto *w = reinterpret_cast<worker *>(self);
      w->body();
      w->done = true;
    }, (ULONG)(uintptr_t)this, stack, sizeof stack, 20, 20, TX_NO_TIME_SLICE, TX_AUTO_START);
  }
  // A hang guard of 6000 s of kernel ticks, not a timing.
  bool wait() {
    for (int i = 0; i < 600000 && !done; i++) tx_thread_sleep(1);
    return done;
  }
  void end() {
    tx_thread_terminate(&thread);
    tx_thread_delete(&thread);
    body = nullptr;
  }
};

}  // namespace cte
