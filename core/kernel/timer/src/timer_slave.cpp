// The slave task "tmr_slave1": runs the timers' callbacks in the order the
// timer task posted them, so that a slow callback never delays an expiry.
#include <string.h>

#include "err.h"
#include "rcinit.h"
#include "timer_internal.h"

namespace {
// Takes commands from a fixed pool through a pending queue to the slave task, which runs each
// callback and returns the command to the pool. timer_slave_post fills the queue and then sets the
// signal; timer_slave_main wakes on it and drains the queue until it is empty.
timer_state_type &g = timer_state;
}  // namespace

void timer_slave_main(uint32_t) {
  rcinit_handshake_startup();
  // Makes the first wait return at once, so commands queued before the task was ready are run.
  vekt_signal_set(&g.slave_signal, kSlaveSigCommands);
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g.slave_signal, kSlaveSigCommands | kSlaveSigOther, VEKT_SIGNAL_ANY);
    if (!(bits & kSlaveSigCommands)) continue;
    // Cleared before the drain: a command posted while it runs sets the signal again and is not
    // missed.
    vekt_signal_clear(&g.slave_signal, kSlaveSigCommands);
    while (auto *c = static_cast<timer_slave_cmd *>(queue_get(&g.slave_pending))) {
      uint64_t t0 = timer_now();
      void *callback = nullptr;
      uint32_t kind = 0;
      if (c->kind == kSlaveCmdData) {
        callback = reinterpret_cast<void *>(c->data_cb);
        kind = 2;
        if (c->data_cb) c->data_cb(c->data);
      } else if (c->kind == kSlaveCmdTime) {
        callback = reinterpret_cast<void *>(c->time_cb);
        kind = 4;
        if (c->time_cb) c->time_cb((uint32_t)c->elapsed_ms, c->data);
      } else {
        F3_MSG_2(TIMER_F3_SSID, F3_LVL_ERROR, "tmr_slave1: command of unknown kind %d for timer %x", c->kind,
                 (uintptr_t)c->timer);
      }
      timer_type *timer = c->timer;
      // The share is given back only after the callback has returned, so a running callback still
      // counts.
      if (c->application && g.app_cmds_pending) g.app_cmds_pending--;
      memset(c, 0, sizeof *c);
      queue_put(&g.slave_free, c);
      uint64_t duration = timer_count_diff(timer_now(), t0);
      g.ring_slave.put({timer, t0, duration, kind, callback});
      if (duration > g.slave_warn_ticks)
        F3_MSG_3(TIMER_F3_SSID, F3_LVL_HIGH, "tmr_slave1: callback %x took %d ticks, over %d", (uintptr_t)callback,
                 (uint32_t)duration, (uint32_t)g.slave_warn_ticks);
      // A limit of zero, the default, turns this check off.
      if (g.slave_fatal_ticks && duration > g.slave_fatal_ticks) ERR_FATAL(timer, (uint32_t)duration, 0);
    }
  }
}

void timer_slave_post(const timer_slave_cmd &cmd) {
  if (cmd.slave_index != 0) {  // no such slave: dropped
    F3_MSG_2(TIMER_F3_SSID, F3_LVL_ERROR, "timer: no slave %d, command for timer %x dropped", cmd.slave_index,
             (uintptr_t)cmd.timer);
    return;
  }
  // With 16 application commands pending the next one is dropped and counted, which leaves 34 of
  // the 50 for the firmware's timers.
  if (cmd.application && g.app_cmds_pending >= kTimerAppSlaveCommands) {
    g.app_cmd_drops++;
    F3_MSG_2(TIMER_F3_SSID, F3_LVL_HIGH, "timer: application timer %x dropped an expiry, %d callbacks pending",
             (uintptr_t)cmd.timer, g.app_cmds_pending);
    return;
  }
  auto *c = static_cast<timer_slave_cmd *>(queue_get(&g.slave_free));
  if (!c) ERR_FATAL(queue_cnt(&g.slave_free), queue_cnt(&g.slave_pending), 0);
  if (cmd.application) g.app_cmds_pending++;
  *c = cmd;
  // The copy brought along the caller's link, which must not enter the queue.
  c->link.next_ptr = nullptr;
  queue_put(&g.slave_pending, c);
  vekt_signal_set(&g.slave_signal, kSlaveSigCommands);
}

