// The secure world's random generator for boots of the stack without the
// secure world: a stand-in secure monitor answers the generator's call from
// the host and the convention probes as the board does; every other call is
// refused, as the board refuses it without its secure world. Header-only, so
// that benchmarks and fuzz drivers that do not link the test environment
// use it too.
#ifndef NET_TEST_RANDOM_H
#define NET_TEST_RANDOM_H

#include <stdint.h>
#include <sys/random.h>

#include "board.h"
#include "board_secure.h"

namespace net_test {

inline bool g_secure_random_fails;

// Every draw from the generator fails from now on (fail), or none does.
inline void secure_random_fails(bool fail) { g_secure_random_fails = fail; }

inline int32_t secure_random_monitor(const uint32_t regs[6], uint32_t ret[3]) {
  constexpr uint32_t kProbe32 = 0x82000601u, kProbe64 = 0xC2000601u, kPrng = 0x02000A01u;
  if (regs[0] == kProbe32) {
    ret[0] = 1;
    return 0;
  }
  if (regs[0] == kProbe64) return 0;
  // The generator's call: the buffer's physical address and its length.
  if ((regs[0] & ~0xC0000000u) != kPrng || g_secure_random_fails) return -1;
  void *p = regs[3] <= 512 ? board_phys_to_host(regs[2], regs[3]) : nullptr;
  if (!p || getrandom(p, regs[3], 0) != static_cast<ssize_t>(regs[3])) return -1;
  return 0;
}

// Puts the stand-in in place of the board's monitor (on), or takes it away.
inline void secure_random_stand_in(bool on) {
  g_secure_random_fails = false;
  board_secure_set_monitor_for_test(on ? secure_random_monitor : nullptr);
}

}  // namespace net_test

#endif
