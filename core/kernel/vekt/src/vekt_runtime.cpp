// Per-thread run-time accounting in 19.2 MHz timetick counts: the switch
// hook stamps each thread as it comes in and charges the one going out.
#include "tx_api.h"
#include "vekt_internal.h"

namespace {

uint64_t (*g_time_source)(void);
TX_THREAD *g_running; /* the thread the scheduler switched to last */

// Now, for the accounting: the published count, or 0 before there is one.
uint64_t now() { return g_time_source ? g_time_source() : 0; }

}  // namespace

namespace vekt {

void runtime_restart() {
  g_running = nullptr;
  tx_port_switch_hook_set(vekt_thread_switch_hook);
}

}  // namespace vekt

extern "C" void vekt_thread_time_source_set(uint64_t (*counts)(void)) { g_time_source = counts; }

// Runs inside the scheduler on every switch: loads, stores and one 64-bit
// addition, nothing that could take a lock.
extern "C" void vekt_thread_switch_hook(void) {
  TX_THREAD *next = tx_port_thread_next();
  if (next == g_running) return;
  TX_THREAD *prev = g_running;
  g_running = next;
  if (!g_time_source) return;
  uint64_t t = g_time_source();
  if (next) next->tx_thread_switch_in_stamp = t;
  if (prev && prev->tx_thread_switch_in_stamp) prev->tx_thread_run_time += t - prev->tx_thread_switch_in_stamp;
}

extern "C" void vekt_thread_runtime_reset(vekt_thread_t thread) {
  if (!thread) return;
  thread->tcb.tx_thread_run_time = 0;
  thread->tcb.tx_thread_run_time_reset_stamp = now();
}

extern "C" int64_t vekt_thread_runtime_elapsed(vekt_thread_t thread) {
  if (!thread) return VEKT_ERR_INVALID;
  return (int64_t)(now() - thread->tcb.tx_thread_run_time_reset_stamp);
}

extern "C" void vekt_idle_runtime_reset(void) { vekt_thread_runtime_reset(vekt::idle_thread()); }

extern "C" int64_t vekt_thread_runtime_get(void) {
  vekt_thread_record *idle = vekt::idle_thread();
  if (!idle) return VEKT_ERR_INVALID;
  return (int64_t)idle->tcb.tx_thread_run_time;
}

extern "C" int64_t vekt_thread_runtime_since_resume(void) {
  vekt_thread_record *idle = vekt::idle_thread();
  if (!idle) return VEKT_ERR_INVALID;
  return (int64_t)(now() - idle->tcb.tx_thread_run_time_reset_stamp);
}
