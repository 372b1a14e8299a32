// The firmware side of a test against the modem peer: the peer answers in
// host time, so a test thread inside the kernel waits for a condition by
// stepping aside to every thread below it (the processor never idles
// meanwhile, and an idle virtual clock would jump to the callers'
// time-outs). The bound is host time, and generous for a loaded host.
#ifndef MODEM_WAIT_H
#define MODEM_WAIT_H

#include <unistd.h>

#include <chrono>

#include "tx_api.h"

namespace modem_wait {

inline void step_aside() {
  UINT old = 0;
  TX_THREAD *self = tx_thread_identify();
  tx_thread_priority_change(self, TX_MAX_PRIORITIES - 2, &old);
  tx_thread_relinquish();
  tx_thread_priority_change(self, old, &old);
}

template <typename Cond>
bool eventually(Cond cond, int seconds = 90) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    step_aside();
    if (cond()) return true;
    usleep(1000);
  }
  return false;
}

}  // namespace modem_wait

#endif
