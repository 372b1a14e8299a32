// The timer services at run time: start-up, the match interrupt and the
// timer task's expiry passes.
#include <string.h>

#include "err.h"
#include "rcinit.h"
#include "timer_internal.h"

namespace {
timer_state_type &g = timer_state;

void match_event(uint32_t event, uint64_t count) {
  vekt_pimutex_lock(&g.trace_lock);
  g.ring_match_events.put({event, count, 0});
  vekt_pimutex_unlock(&g.trace_lock);
}

// ---- notification ------------------------------------------------------------

// Runs without the main lock, from the copy the pass took.
void notify(const timer_active_struct &r, uint64_t now) {
  uint64_t t0 = timer_now();
  uint64_t elapsed_ms = 0;
  if (r.time_cb) elapsed_ms = timer_from_ticks(now - r.start, TIMER_UNIT_MSEC);
  if (r.kind & TIMER_NOTIFY_SIGNAL) {
    if (r.signal) vekt_signal_set(r.signal, r.mask);
  } else if (r.kind & (TIMER_NOTIFY_RESERVED_2 | TIMER_NOTIFY_RESERVED_16)) {
    ERR_FATAL(r.timer, r.kind, 0);
  }
  if (r.kind & TIMER_NOTIFY_DATA_CB) {
    timer_slave_cmd c{};
    c.kind = kSlaveCmdData;
    c.timer = r.timer;
    c.application = r.caller_tag == TIMER_CALLER_APPLICATION;
    c.data_cb = r.data_cb;
    c.data = r.data;
    c.slave_index = r.slave_index;
    timer_slave_post(c);
  }
  if (r.kind & TIMER_NOTIFY_TIME_CB) {
    timer_slave_cmd c{};
    c.kind = kSlaveCmdTime;
    c.timer = r.timer;
    c.application = r.caller_tag == TIMER_CALLER_APPLICATION;
    c.time_cb = r.time_cb;
    c.elapsed_ms = elapsed_ms;
    c.data = r.data;
    c.slave_index = r.slave_index;
    timer_slave_post(c);
  }
  if (r.kind & ~0x3Fu) ERR_FATAL(r.timer, r.kind, 0);
  uint64_t duration = timer_count_diff(timer_now(), t0);
  g.ring_notify.put({r.timer, r.owner, r.kind, t0, duration});
  if (duration > g.task_warn_ticks) {
    const void *callback = (r.kind & TIMER_NOTIFY_DATA_CB) ? reinterpret_cast<const void *>(r.data_cb)
                           : (r.kind & TIMER_NOTIFY_TIME_CB) ? reinterpret_cast<const void *>(r.time_cb)
                                                              : static_cast<const void *>(r.signal);
    F3_MSG_3(TIMER_F3_SSID, F3_LVL_HIGH, "timer: notification of %x took %d ticks, over %d", (uintptr_t)callback,
             (uint32_t)duration, (uint32_t)g.task_warn_ticks);
  }
  if (g.task_fatal_ticks && duration > g.task_fatal_ticks) ERR_FATAL(r.timer, (uint32_t)duration, 0);
}

// ---- the expiry pass -----------------------------------------------------------

uint32_t notification_of(uint8_t kind) {
  uint32_t n = 0;
  if (kind & TIMER_NOTIFY_SIGNAL) n |= 1;
  if (kind & TIMER_NOTIFY_DATA_CB) n |= 2;
  if (kind & TIMER_NOTIFY_TIME_CB) n |= 4;
  return n;
}

void expiry_pass() {
  vekt_pimutex_lock(&g.lock);
  g.processing = 1;
  uint64_t now = timer_now();
  match_event(1, now);
  g.processed = 0;
  g.pass_counter++;
  while (g.active.head && g.active.head->expiry <= now + kEarlyTolerance) {
    timer_active_struct *r = g.active.head;
    g.processed++;
    // The copy keeps the start of this period for the elapsed time and
    // survives the freeing of a one-shot record.
    timer_active_struct copy = *r;
    void *target = (r->kind & TIMER_NOTIFY_SIGNAL) ? static_cast<void *>(r->signal)
                   : (r->kind & TIMER_NOTIFY_DATA_CB) ? reinterpret_cast<void *>(r->data_cb)
                                                       : reinterpret_cast<void *>(r->time_cb);
    g.ring_expiry.put({g.pass_counter, r->timer, now, r->expiry, r->start, notification_of(r->kind), target,
                       r->slave_index});
    timer_list_remove(r);
    timer_type *timer = r->timer;
    if (!timer) ERR_FATAL(r->index, 0, 0);
    if (r->reload > 0) {
      uint64_t next = r->expiry + r->reload;
      if (now >= next) {
        // Periods were missed: one expiry, then the first boundary after now.
        uint64_t d = now - r->expiry;
        next = r->expiry + d + (r->reload - d % r->reload);
      }
      // A next expiry that overflows is parked at none.
      if (next <= r->expiry) {
        F3_MSG_2(TIMER_F3_SSID, F3_LVL_ERROR, "timer: periodic timer %x overflows, reload %d", (uintptr_t)timer,
                 (uint32_t)r->reload);
        next = TIMER_NO_EXPIRY;
      }
      r->expiry = next;
      r->start = now;
      timer_list_insert(r, &g.active);
    } else {
      timer->handle = -1;
      timer_record_free(r);
    }
    timer->last_expiry = now;
    uint32_t state = timer->state;
    if (state < TIMER_STATE_DEF || state > TIMER_STATE_RESUMED) ERR_FATAL(timer, state, 0);
    bool due = state == TIMER_STATE_SET || state == TIMER_STATE_RESUMED;
    if (copy.reload == 0) {
      timer->state = TIMER_STATE_EXPIRED;
    } else if (timer->handle == -1) {
      ERR_FATAL(timer, 0, 0);
    }
    vekt_pimutex_unlock(&g.lock);
    if (due) notify(copy, now);
    vekt_pimutex_lock(&g.lock);
    now = timer_now();
  }
  timer_match_program(g.active.head ? g.active.head->expiry : TIMER_NO_EXPIRY, now, true, MATCH_PASS_END,
                      g.active.head ? g.active.head->timer : nullptr);
  g.processing = 0;
  match_event(2, now);
  vekt_pimutex_unlock(&g.lock);
}

// The interrupt's lateness has no effect but its F3 messages.
void lateness_check() {
  vekt_mutex_guard guard(&timer_state.lock);
  uint64_t i = g.isr_time, p = g.last_prog_time, m = g.last_match;
  // An interrupt is judged once, against the match it answered. One that a
  // check has seen already (it signalled again while the task was busy), or
  // one taken before the latest programming (the pass that served it, or the
  // end of a deferral, has programmed since), says nothing of the match now set.
  const bool fresh = i != g.judged_isr_time && i >= p;
  g.judged_isr_time = i;
  if (fresh && i - p < m - p) {
    F3_MSG_2(TIMER_F3_SSID, F3_LVL_HIGH, "timer: match interrupt %u ticks before the match at %x", (uint32_t)(m - i),
             (uint32_t)m);
  } else if (fresh && i - m > kLateLimit) {
    F3_MSG_2(TIMER_F3_SSID, F3_LVL_HIGH, "timer: match interrupt %u ticks after the match at %x", (uint32_t)(i - m),
             (uint32_t)m);
  }
}

void timer_isr(void *) {
  uint64_t now = 0;
  const kernel_system_timer_ops *timer = kernel_system_timer();
  timer->read_count(g.timetick, &now);
  g.isr_time = now;
  timer->match_interrupt_enable(g.timetick, 0);
  vekt_signal_set(&g.task_signal, kTaskSigInterrupt);
}

void timer_task_main(uint32_t) {
  g.timer_thread = vekt_thread_get_id();
  kernel_system_timer()->noop(g.timetick);
  if (g.isr_reg.register_isr(g.intc, g.isr_reg.irq, timer_isr, nullptr, g.isr_reg.trigger) != 0)
    ERR_FATAL(g.isr_reg.irq, 0, 0);
  vekt_signal_set(&g.task_signal, kTaskSigProcess);
  rcinit_handshake_startup();
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g.task_signal, kTaskSigInterrupt | kTaskSigProcess, VEKT_SIGNAL_ANY);
    if (bits & kTaskSigInterrupt) {
      vekt_signal_clear(&g.task_signal, kTaskSigInterrupt);
      match_event(0, g.isr_time);
      lateness_check();
    } else if (bits & kTaskSigProcess) {
      vekt_signal_clear(&g.task_signal, kTaskSigProcess);
    }
    expiry_pass();
  }
}

}  // namespace

// ---- start-up ------------------------------------------------------------------

extern "C" void timer_init(void) {
  // Before the image registers the drivers both attaches fail: without its
  // interrupt and its count the services cannot run, which is fatal here.
  const kernel_system_timer_ops *timer = kernel_system_timer();
  const kernel_interrupt_ops *interrupts = kernel_interrupts();
  if (interrupts->attach(&g.intc) != 0 || !g.intc) ERR_FATAL(0, 0, 0);
  timer_lock_prepare();
  vekt_signal_init(&g.task_signal);
  g.isr_reg = {.register_isr = interrupts->register_isr, .irq = kTimerIrq, .trigger = kTimerIrqTrigger};
  queue_init(&g.slave_free);
  queue_init(&g.slave_pending);
  for (timer_slave_cmd &c : g.slave_cmds) {
    c = timer_slave_cmd{};
    queue_put(&g.slave_free, &c);
  }
  g.slave_thresholds[0] = 255;
  if (!g.timetick && timer->attach(&g.timetick) != 0) ERR_FATAL(0, 0, 0);
  timer->match_interrupt_enable(g.timetick, 1);
  g.timer_thread = rcinit_lookup_tcb("timer");
  vekt_mutex_guard guard(&timer_state.lock);
  uint64_t now = timer_now();
  timer_lists_prepare();
  g.last_match = now - 2;
  g.last_prog_time = now - 1;
  g.last_attempt_time = now - 1;
  g.initialised = true;
}

extern "C" void timer_slave1(void) {
  vekt_signal_init(&g.slave_signal);
  rcinit_spawn_task(rcinit_lookup("tmr_slave1"), timer_slave_main);
}

extern "C" void timer_task(void) { rcinit_spawn_task(rcinit_lookup("timer"), timer_task_main); }

extern "C" void timer_post_init(void) {}

void timer_reset_devices() {
  if (g.intc) {
    kernel_interrupts()->deregister_isr(g.intc, kTimerIrq);
    kernel_interrupts()->detach(g.intc);
    g.intc = nullptr;
  }
  if (g.timetick) {
    kernel_system_timer()->detach(g.timetick);
    g.timetick = nullptr;
  }
}

void timer_reset_state() {
  memset(&g, 0, sizeof g);
  timer_default_group = timer_group_type{};
  timer_non_defer_group = timer_group_type{};
}
