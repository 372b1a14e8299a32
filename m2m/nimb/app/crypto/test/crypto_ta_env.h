// The tests' secure world for the crypto library: the secure world's OS on
// the board's socket pair, tessera and the tests' crypto trusted
// application ("com_test_app") in the file system, the file listener, the
// nimb memory pool, and a start entry that loads the application.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace cte {

// Runs body with all of it up; a fatal failure in the start ends the run.
void with_crypto_ta(const std::function<void()> &body);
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

}  // namespace cte
