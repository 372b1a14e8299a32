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

// The firmware below the caller runs before every look, the first too, as
// the callers' waits were written for: a condition already true (a log line
// from the start of a step still under way) is looked at only once what was
// set going has had its turn. The pause for the host comes first, so each
// look sees what the firmware's turn left.
inline auto stepping(int seconds) {
  return hx::stepping_wait(std::chrono::seconds(seconds), [] {
    usleep(1000);
    step_aside();
  });
}

// hx::after_failure::wait is for a hand-over that a firmware thread will
// still make into the caller's frame: leaving early would let it write a
// frame that is gone.
template <typename Cond>
bool eventually(const std::string &what, Cond cond, int seconds = 120,
                hx::after_failure failed = hx::after_failure::stop) {
  return stepping(seconds)(what, cond, failed);
}

// A wait given no name is named by the line it stands on.
template <typename Cond>
bool eventually(Cond cond, int seconds = 120, hx::after_failure failed = hx::after_failure::stop,
                const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
  return stepping(seconds)(cond, failed, file, line);
}

}  // namespace modem_wait

#endif
