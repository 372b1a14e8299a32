// Durations in 19.2 MHz timetick counts as kernel ticks, sleeping, and the
// idle thread's wake-up scan of pending time-outs.
#include "tx_api.h"
#include "vekt_internal.h"

namespace {

constexpr uint64_t kCountsPerTick = TX_PORT_COUNTS_PER_TICK;

// A sleep longer than one kernel wait can carry is slept in pieces, so the
// whole 64-bit duration is kept.
int sleep_for(uint64_t duration, bool deferrable) {
  uint64_t ticks = vekt_duration_to_ticks(duration);
  ULONG mark = deferrable ? TX_WAIT_DEFERRABLE : 0;
  while (ticks > vekt::kMaxWaitTicks) {
    UINT status = tx_thread_sleep(vekt::kMaxWaitTicks | mark);
    if (status != TX_SUCCESS) return (int)status;
    ticks -= vekt::kMaxWaitTicks;
  }
  return (int)tx_thread_sleep((ULONG)ticks | mark);
}

}  // namespace

namespace vekt {

ULONG wait_option(uint64_t duration, bool deferrable) {
  if (duration == VEKT_WAIT_FOREVER) return TX_WAIT_FOREVER;
  uint64_t ticks = vekt_duration_to_ticks(duration);
  if (ticks > kMaxWaitTicks) ticks = kMaxWaitTicks;
  return (ULONG)ticks | (deferrable ? TX_WAIT_DEFERRABLE : 0);
}

ULONG wait_option32(uint32_t duration, bool deferrable) {
  if (duration == 0xFFFFFFFFu) return TX_WAIT_FOREVER;
  return wait_option(duration, deferrable);
}

}  // namespace vekt

extern "C" uint64_t vekt_duration_to_ticks(uint64_t duration) {
  return duration / kCountsPerTick + (duration % kCountsPerTick >= kCountsPerTick / 2 ? 1 : 0);
}

extern "C" int vekt_timer_sleep(uint64_t duration) { return sleep_for(duration, true); }

extern "C" int vekt_timer_sleep_nondeferrable(uint64_t duration) { return sleep_for(duration, false); }

extern "C" uint64_t vekt_thread_min_timeout(void) {
  uint64_t best = ~0ull;
  TX_THREAD *head = tx_port_created_threads();
  TX_THREAD *t = head;
  while (t) {
    ULONG left = tx_port_thread_timeout_remaining(t);
    ULONG reload = t->tx_thread_timer.re_initialize_ticks;
    bool deferrable = reload == 0xFFFFFFFFul || (reload & TX_WAIT_DEFERRABLE) != 0;
    if (left != 0 && left != 0xFFFFFFFFul && !deferrable && left < best) best = left;
    t = t->tx_thread_created_next;
    if (t == head) break;
  }
  return best;
}
