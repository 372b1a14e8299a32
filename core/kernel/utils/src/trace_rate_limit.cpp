// The trace data-rate limiter: the amount written is counted atomically, and
// once it passes the limit, writes are dropped until a millisecond window of
// the system timer has gone by since the window began.
#include "trace_rate_limit.h"

#include "atomic_ops.h"
#include "kernel_platform.h"
#include "trace_rate_limit_window.h"

namespace {

struct {
  uint32_t count;           /* amount in the current window, changed atomically */
  uint32_t limit;           /* 0: no limit */
  uint32_t window_start[2]; /* timer count, low and high word */
  void *timer;              /* the "SystemTimer" device handle */
  uint8_t enabled;
  uint32_t window;          /* timer counts in one millisecond */
} limiter;

// Each half is stored atomically; a reader racing a new window may see a
// torn value for one check, which costs at most one wrong drop decision.
void set_window_start(uint64_t now) {
  __atomic_store_n(&limiter.window_start[0], (uint32_t)now, __ATOMIC_RELAXED);
  __atomic_store_n(&limiter.window_start[1], (uint32_t)(now >> 32), __ATOMIC_RELAXED);
}

uint64_t window_start() {
  return (uint64_t)__atomic_load_n(&limiter.window_start[1], __ATOMIC_RELAXED) << 32 |
         __atomic_load_n(&limiter.window_start[0], __ATOMIC_RELAXED);
}

}  // namespace

extern "C" void trace_rate_limit_init(void) {
  limiter = {};
  // Without the system timer, or its frequency, the limiter stays disabled;
  // so it does before the image registers the timer (the attach fails).
  const kernel_system_timer_ops *ops = kernel_system_timer();
  void *timer = nullptr;
  if (ops->attach(&timer) != 0 || !timer) return;
  limiter.timer = timer;
  uint32_t frequency = 0;
  uint64_t now = 0;
  if (ops->get_frequency(timer, &frequency) != 0 || ops->read_count(timer, &now) != 0) return;
  trace_rate_limit_enable(frequency, now);
}

void trace_rate_limit_enable(uint32_t frequency, uint64_t now) {
  if (frequency < 1000) return;
  limiter.window = frequency / 1000;
  set_window_start(now);
  atomic_set(&limiter.count, 0);
  limiter.enabled = 1;
}

extern "C" void trace_rate_limit_set(uint32_t limit) { __atomic_store_n(&limiter.limit, limit, __ATOMIC_RELAXED); }

extern "C" uint32_t trace_rate_limit_get(void) { return __atomic_load_n(&limiter.limit, __ATOMIC_RELAXED); }

extern "C" int trace_rate_limit_active(void) { return trace_rate_limit_get() != 0 && limiter.enabled; }

int trace_rate_limit_check_at(uint32_t amount, uint64_t now) {
  if (!trace_rate_limit_active()) return 0;
  uint32_t count = atomic_add_fetch(&limiter.count, amount);
  if (count <= trace_rate_limit_get()) return 0;
  if (now - window_start() < limiter.window) return 1;
  set_window_start(now);
  atomic_set(&limiter.count, amount);
  return 0;
}

extern "C" int trace_rate_limit_check(uint32_t amount) {
  if (!trace_rate_limit_active()) return 0;
  // Only an attached system timer enables the limiter.
  uint64_t now = 0;
  kernel_system_timer()->read_count(limiter.timer, &now);
  return trace_rate_limit_check_at(amount, now);
}
