// The kernel services that the public-key code calls, faked for its tests:
// random bytes from OpenSSL's generator (with a short-delivery switch),
// bandwidth votes and the cooperative wait, each recorded.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct pk_fake {
  uint32_t prng_calls = 0;
  uint32_t prng_short = 0;  // a draw delivers this many bytes fewer (0: none)
  uint32_t prng_short_after = 0;  // ... once this many draws have passed
  std::vector<std::string> votes;  // "name a b c" per bandwidth vote
  int32_t vote_result = 0;
  std::vector<uint32_t> waits;
  uint32_t strict = 0;  // the kernel's strict-mode flag
  uint32_t selftest_state = 0;  // what a failed pairwise test reported
};

extern pk_fake g_pk;
void pk_fake_reset();
