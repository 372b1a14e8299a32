// Catching the kernel tick up after the idle thread slept with the tick
// stopped: the kernel is told of the ticks it missed and the tick restarts
// one period after now.
#include <string.h>

#include "err.h"
#include "tick_timer.h"
#include "tx_api.h"
#include "vekt.h"
#include "vekt_boot.h"

namespace {
// Counts of a partial tick carried from one catch-up to the next.
uint64_t g_remainder;
}  // namespace

extern "C" void vekt_tick_resume(void) {
  char name[VEKT_THREAD_NAME_LEN];
  if (vekt_thread_get_name(name, sizeof name) <= 0 || strcmp(name, "Idle") != 0)
    ERR_FATAL(vekt_thread_get_id(), 0, 0);
  uint64_t now;
  tick_timer_read_count(&now);
  // The whole 64-bit difference: an idle period of more than 2^32 counts
  // (about 223.7 s) is not folded back.
  uint64_t elapsed = now - vekt_idle_sleep_start() + g_remainder;
  if (elapsed > TICK_TIMER_COUNTS_PER_TICK) {
    uint64_t missed = elapsed / TICK_TIMER_COUNTS_PER_TICK - 1;
    while (missed > 0xFFFFFFFFull) {
      tx_port_tick_advance(0xFFFFFFFFul);
      missed -= 0xFFFFFFFFull;
    }
    if (missed) tx_port_tick_advance((ULONG)missed);
    g_remainder = elapsed % TICK_TIMER_COUNTS_PER_TICK;
    tick_timer_rearm(now);
  } else {
    tick_timer_enable(1);
  }
  tx_interrupt_control(TX_INT_ENABLE);
}
