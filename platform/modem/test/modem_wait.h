// The firmware side of a test against the modem peer: the peer answers in
// host time, so a test thread inside the kernel waits for a condition by
// stepping aside to every thread below it (the processor never idles
// meanwhile, and an idle virtual clock would jump to the callers'
// time-outs). The bound is host time, and generous for a loaded host; the
// wait is the harness's, so it ends at once behind a failed check.
#ifndef MODEM_WAIT_H
#define MODEM_WAIT_H

#include <unistd.h>

#include <chrono>
#include <string>

#include "hx_wait.h"
#include "tx_api.h"

namespace modem_wait {

inline void step_aside() {
  UINT old = 0;
  TX_THREAD *self = tx_thread_identify();
  tx_thread_priority_change(self, TX_MAX_PRIORITIES - 2, &old);
  tx_thread_relinquish();
  tx_thread_priority_change(self, old, &old);
}

// hx::after_failure::wait is for a hand-over that a firmware thread will
// still make into the caller's frame: leaving early would let it write a
// frame that is gone.
// The firmware below the caller runs once before the first look, as the
// callers' waits were written for: a condition already true (a log line
// from the start of a step still under way) is looked at only once what was
// set going has had its turn.
template <typename Cond>
bool eventually(const std::string &what, Cond cond, int seconds = 120,
                hx::after_failure failed = hx::after_failure::stop) {
  step_aside();
  return hx::wait_for(what, cond, std::chrono::seconds(seconds),
                      [] {
                        step_aside();
                        usleep(1000);
                      },
                      failed);
}

// A wait given no name is named by the line it stands on (the builtins,
// which both compilers of the tree have, where clang 14 has no
// std::source_location).
template <typename Cond>
bool eventually(Cond cond, int seconds = 120, hx::after_failure failed = hx::after_failure::stop,
                const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
  std::string name = file;
  name.erase(0, name.find_last_of('/') + 1);
  return eventually("the condition at " + name + ":" + std::to_string(line), cond, seconds, failed);
}

}  // namespace modem_wait

#endif
