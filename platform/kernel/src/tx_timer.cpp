// Time-outs, the tick, application timers and the kernel's timer thread.
// Time-outs hold absolute expiry ticks in one list, ordered by expiry and,
// among equals, by arrival, so that equal expiries fire in arm order and a
// catch-up of many ticks costs only the expiries it passes.
#include <string.h>

#include "tx_internal.h"

namespace txk {

TX_TIMER *created_timers;

// Ends a wait whose time ran out, with the status stored for that wait. process_expiries calls it
// directly, and its address is also the mark by which is_thread_timeout tells thread time-outs
// from application timers.
void thread_timeout(ULONG param) {
  TX_THREAD *t = reinterpret_cast<TX_THREAD *>(param);
  // Taken before the wake, which ends the wait these fields describe; the cleanup then runs with
  // the thread already off the object's list.
  VOID (*cleanup)(TX_THREAD *, VOID *) = t->tx_thread_suspend_cleanup;
  VOID *control_block = t->tx_thread_suspend_control_block;
  wake(t, t->tx_thread_timeout_status);
  if (cleanup) cleanup(t, control_block);
}

namespace {

TX_THREAD g_timer_thread;
ULONG g_timer_stack[256];
CHAR g_timer_thread_name[] = "System Timer Thread";
// First-in, first-out queue of application timers whose callback is owed. It has its own link
// field, so a periodic timer can be queued here and armed on k.timeouts at once.
TX_TIMER_INTERNAL *g_expired_head;
TX_TIMER_INTERNAL *g_expired_tail;
ULONG64 g_time_offset;  // what tx_time_set moved the visible tick by

bool is_thread_timeout(const TX_TIMER_INTERNAL *ti) { return ti->timeout_function == thread_timeout; }

void expired_push(TX_TIMER_INTERNAL *ti) {
  if (ti->expired_queued) return;  // one callback owed is one callback run
  ti->expired_queued = 1;
  ti->expired_next = nullptr;
  if (g_expired_tail) g_expired_tail->expired_next = ti;
  else g_expired_head = ti;
  g_expired_tail = ti;
}

void expired_remove(TX_TIMER_INTERNAL *ti) {
  if (!ti->expired_queued) return;
  TX_TIMER_INTERNAL *prev = nullptr;
  // The queue is linked one way only, so the predecessor has to be found by walking. Removing C
  // from A, B, C moves the tail back to B; removing a sole entry leaves head and tail null.
  for (TX_TIMER_INTERNAL *p = g_expired_head; p; prev = p, p = p->expired_next) {
    if (p != ti) continue;
    if (prev) prev->expired_next = p->expired_next;
    else g_expired_head = p->expired_next;
    if (g_expired_tail == p) g_expired_tail = prev;
    break;
  }
  ti->expired_queued = 0;
  ti->expired_next = nullptr;
}

void insert_sorted(TX_TIMER_INTERNAL *ti) {
  TX_TIMER_INTERNAL *after = nullptr;
  // Passing over equal expiries keeps arrival order: a new 8 put into 5, 8, 8, 12 lands just
  // before the 12. A null result means that the new entry becomes the head.
  for (TX_TIMER_INTERNAL *p = k.timeouts; p && p->expiry_tick <= ti->expiry_tick; p = p->active_next) after = p;
  ti->active_prev = after;
  ti->active_next = after ? after->active_next : k.timeouts;
  if (ti->active_next) ti->active_next->active_prev = ti;
  if (after) after->active_next = ti;
  else k.timeouts = ti;
  ti->active = 1;
}

// Expires everything due at or before the current tick.
void process_expiries() {
  while (k.timeouts && k.timeouts->expiry_tick <= k.ticks) {
    TX_TIMER_INTERNAL *ti = k.timeouts;
    // Taken off the list before anything else, so that the entry can be inserted again and the
    // loop moves on to a new head.
    timeout_deactivate(ti);
    // Threads are woken right here, under the lock. Application callbacks are only queued, because
    // they are user code and run in the timer thread.
    if (is_thread_timeout(ti)) {
      thread_timeout(ti->timeout_param);
      continue;
    }
    // With expiry 100, period 10 and the tick at 125, the next expiry becomes 130, and one
    // callback is queued for the whole gap. A period of 0 makes a one-shot timer, which stays off
    // the list.
    if (ti->re_initialize_ticks) {
      // Periodic: keep the schedule; periods missed while the callback
      // could not run are not owed twice.
      ti->expiry_tick += ti->re_initialize_ticks;
      while (ti->expiry_tick <= k.ticks) ti->expiry_tick += ti->re_initialize_ticks;
      insert_sorted(ti);
    }
    expired_push(ti);
  }
  if (g_expired_head) timer_kick();
}

void timer_thread_entry(ULONG) {
  board_lock();
  for (;;) {
    while (g_expired_head) {
      TX_TIMER_INTERNAL *ti = g_expired_head;
      // Dequeued before the callback runs, so an expiry during the callback can queue the timer
      // again, and the callback may stop or delete its own timer.
      expired_remove(ti);
      // Function and argument are copied under the lock, since the timer may be changed or deleted
      // as soon as it is released.
      VOID (*fn)(ULONG) = ti->timeout_function;
      ULONG param = ti->timeout_param;
      board_unlock();
      if (fn) fn(param);
      board_lock();
    }
    TX_THREAD *self = &g_timer_thread;
    // The lock is held from the empty-queue test to the suspension, so no expiry can slip in
    // between unseen. timer_kick makes the thread ready again, and the outer loop then looks at
    // the queue afresh.
    ready_remove(self);
    self->tx_thread_state = TX_SUSPENDED;
    reschedule();
  }
}

}  // namespace

void timeout_activate(TX_TIMER_INTERNAL *ti, ULONG ticks) {
  // An armed entry must leave its old place first; inserting it twice would break the list.
  if (ti->active) timeout_deactivate(ti);
  ti->expiry_tick = k.ticks + ticks;
  insert_sorted(ti);
}

// Does nothing for an entry that is not armed. It leaves the queue of owed callbacks alone, so
// stopping an application timer also takes expired_remove.
void timeout_deactivate(TX_TIMER_INTERNAL *ti) {
  if (!ti->active) return;
  if (ti->active_prev) ti->active_prev->active_next = ti->active_next;
  else k.timeouts = ti->active_next;
  if (ti->active_next) ti->active_next->active_prev = ti->active_prev;
  ti->active_next = ti->active_prev = nullptr;
  ti->active = 0;
}

ULONG timeout_remaining(const TX_TIMER_INTERNAL *ti) {
  if (!ti->active) return 0;
  ULONG64 left = ti->expiry_tick > k.ticks ? ti->expiry_tick - k.ticks : 0;
  // Capped at 0xFFFFFFFE because tx_port_next_timeout uses 0xFFFFFFFF for "nothing pending". An
  // overdue entry yields 0, like one that is not armed.
  return left > 0xFFFFFFFEull ? 0xFFFFFFFEul : (ULONG)left;
}

void timer_kick() {
  TX_THREAD *t = &g_timer_thread;
  // Before the timer thread is set up its id is zero and the kick does nothing. If the thread is
  // already ready, it will find the new entry in its loop.
  if (t->tx_thread_id == kThreadId && t->tx_thread_state == TX_SUSPENDED) {
    t->tx_thread_state = TX_READY;
    ready_insert_tail(t);
  }
}

void thread_start_timer_thread() {
  TX_THREAD *t = &g_timer_thread;
  // The zeroed priority and threshold are 0, the most urgent value. The thread is not linked into
  // the created list, so it does not show up in the thread count.
  memset(t, 0, sizeof *t);
  t->tx_thread_id = kThreadId;
  t->tx_thread_name = g_timer_thread_name;
  t->tx_thread_entry = timer_thread_entry;
  t->tx_thread_stack_start = g_timer_stack;
  t->tx_thread_stack_size = sizeof g_timer_stack;
  t->tx_thread_stack_end = reinterpret_cast<UCHAR *>(g_timer_stack) + sizeof g_timer_stack - 1;
  t->tx_thread_timer.timeout_function = thread_timeout;
  t->tx_thread_timer.timeout_param = reinterpret_cast<ULONG>(t);
  // Timer callbacks run ahead of every thread.
  t->tx_thread_state = TX_SUSPENDED;
  if (!host_create(t)) board_fatal("kernel: no host thread for the timer thread");
}

void timer_reset() {
  g_expired_head = g_expired_tail = nullptr;
  g_time_offset = 0;
  created_timers = nullptr;
  // Clears the thread's id as well, which keeps timer_kick idle until thread_start_timer_thread
  // has run.
  memset(&g_timer_thread, 0, sizeof g_timer_thread);
}

}  // namespace txk

using namespace txk;

extern "C" TX_THREAD *tx_port_timer_thread(VOID) { return &g_timer_thread; }

// Steps the tick count to target, expiring each time-out at its own tick so
// that periodic timers keep their schedule.
static void advance_ticks_to(ULONG64 target) {
  // From tick 100 to target 125, a timer due at 110 with period 10 stops the count at 110 and 120
  // before it reaches 125. The inner test keeps an overdue entry from turning the tick back.
  while (k.timeouts && k.timeouts->expiry_tick <= target) {
    if (k.timeouts->expiry_tick > k.ticks) k.ticks = k.timeouts->expiry_tick;
    process_expiries();
  }
  k.ticks = target;
}

uint64_t txk::idle_horizon() {
  // Until a tick has been counted the tick frame's alarm may be serving
  // something else: no horizon, so the idle jump leaves it in.
  if (!k.tick_seen) return 0;
  // The result is a board clock value: 0 for no horizon, the maximum when nothing is armed. With
  // the next expiry 3 ticks away it is the anchor plus 3 ticks' worth of counts; an overdue one
  // gives the anchor itself.
  if (!k.timeouts) return UINT64_MAX;
  ULONG64 due = k.timeouts->expiry_tick > k.ticks ? k.timeouts->expiry_tick - k.ticks : 0;
  return k.tick_anchor + due * TX_PORT_COUNTS_PER_TICK;
}

// The tick counts elapsed board time, not interrupts: a late interrupt (a
// loaded host, an idle jump past the tick) catches up every tick it covers.
// An interrupt counts at least one tick, as the tick source means it to.
extern "C" VOID tx_port_tick(VOID) {
  service s;
  k.tick_seen = true;
  uint64_t now = board_clock_now();
  // Were a tick 1000 counts, an anchor of 5000 and a clock of 8700 would give 3 ticks and move the
  // anchor to 8000. The remaining 700 counts carry over to the next interrupt, so rounding loses
  // no time.
  ULONG64 elapsed = now > k.tick_anchor ? (now - k.tick_anchor) / TX_PORT_COUNTS_PER_TICK : 0;
  // Counting a tick early can put the anchor ahead of the clock; the comparison above keeps the
  // unsigned subtraction from wrapping at the next interrupt.
  if (elapsed == 0) elapsed = 1;
  k.tick_anchor += elapsed * TX_PORT_COUNTS_PER_TICK;
  advance_ticks_to(k.ticks + elapsed);
  TX_THREAD *cur = k.current;
  // A refill value of 0 means the thread is not time-sliced. With 5 ticks left, 2 elapsed ticks
  // leave 3, while 5 or more refill the slice and move the thread behind its peers. A thread
  // without peers just gets the new slice.
  if (cur && cur->tx_thread_state == TX_READY && cur->tx_thread_new_time_slice) {
    if (cur->tx_thread_time_slice > elapsed) {
      cur->tx_thread_time_slice -= (ULONG)elapsed;
    } else {
      cur->tx_thread_time_slice = cur->tx_thread_new_time_slice;
      if (cur->tx_thread_ready_next != cur) {
        ready_remove(cur);
        ready_insert_tail(cur);
        k.yield_pending = true;
      }
    }
  }
}

extern "C" VOID tx_port_tick_advance(ULONG ticks) {
  service s;
  // The anchor moves along with the count; otherwise the next tx_port_tick would count the same
  // ticks again. Time slices are not charged here.
  k.tick_anchor += (uint64_t)ticks * TX_PORT_COUNTS_PER_TICK;
  advance_ticks_to(k.ticks + ticks);
}

extern "C" ULONG tx_port_next_timeout(UINT include_deferrable) {
  board_lock();
  ULONG best = 0xFFFFFFFFul;
  for (TX_TIMER_INTERNAL *ti = k.timeouts; ti; ti = ti->active_next) {
    // For a thread's time-out, re_initialize_ticks carries the deferrable mark instead of a
    // period. That works because process_expiries handles thread time-outs before it looks at the
    // field.
    if (!include_deferrable && is_thread_timeout(ti) && (ti->re_initialize_ticks & kDeferrableMark)) continue;
    ULONG left = timeout_remaining(ti);
    if (left < best) best = left;
  }
  board_unlock();
  return best;
}

extern "C" ULONG tx_port_thread_timeout_remaining(TX_THREAD *thread_ptr) {
  board_lock();
  ULONG left = thread_ptr ? timeout_remaining(&thread_ptr->tx_thread_timer) : 0;
  board_unlock();
  return left;
}

extern "C" ULONG64 tx_port_ticks64(VOID) {
  board_lock();
  ULONG64 now = k.ticks + g_time_offset;
  board_unlock();
  return now;
}

extern "C" ULONG tx_time_get(VOID) { return (ULONG)tx_port_ticks64(); }

extern "C" VOID tx_time_set(ULONG new_time) {
  board_lock();
  // Time-outs compare against k.ticks, so setting the visible time does not shift them. With
  // k.ticks at 500, setting 100 stores an offset of -400 modulo 2^64, and the sum wraps back to
  // 100.
  g_time_offset = (ULONG64)new_time - k.ticks;
  board_unlock();
}

// ---- application timers -------------------------------------------------

static bool timer_valid(TX_TIMER *t) { return t && t->tx_timer_id == kTimerId; }

extern "C" UINT tx_timer_create(TX_TIMER *timer_ptr, CHAR *name_ptr, VOID (*expiration_function)(ULONG),
                                ULONG expiration_input, ULONG initial_ticks, ULONG reschedule_ticks,
                                UINT auto_activate) {
  if (!timer_ptr) return TX_TIMER_ERROR;
  service s;
  // Must come before the memset, which would otherwise wipe the links of a timer that is still
  // listed or armed.
  if (timer_valid(timer_ptr) && created_in_run(created_timers, timer_ptr, &TX_TIMER::tx_timer_created_next))
    return TX_TIMER_ERROR;
  if (initial_ticks == 0) return TX_TICK_ERROR;
  if (auto_activate > TX_AUTO_ACTIVATE) return TX_ACTIVATE_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  memset(timer_ptr, 0, sizeof *timer_ptr);
  timer_ptr->tx_timer_id = kTimerId;
  timer_ptr->tx_timer_name = name_ptr;
  timer_ptr->tx_timer_initial_ticks = initial_ticks;
  TX_TIMER_INTERNAL *ti = &timer_ptr->tx_timer_internal;
  ti->timeout_function = expiration_function;
  ti->timeout_param = expiration_input;
  ti->re_initialize_ticks = reschedule_ticks;
  created_link(created_timers, timer_ptr, &TX_TIMER::tx_timer_created_next, &TX_TIMER::tx_timer_created_previous);
  // A timer created without activation is listed but not armed; tx_timer_activate starts it later.
  if (auto_activate) timeout_activate(ti, initial_ticks);
  return TX_SUCCESS;
}

extern "C" UINT tx_timer_activate(TX_TIMER *timer_ptr) {
  service s;
  if (!timer_valid(timer_ptr)) return TX_TIMER_ERROR;
  if (timer_ptr->tx_timer_internal.active) return TX_ACTIVATE_ERROR;
  // Starts from the full initial delay, not from what was left when the timer was stopped. A
  // one-shot timer that has expired can be started again this way.
  timeout_activate(&timer_ptr->tx_timer_internal, timer_ptr->tx_timer_initial_ticks);
  return TX_SUCCESS;
}

extern "C" UINT tx_timer_deactivate(TX_TIMER *timer_ptr) {
  service s;
  if (!timer_valid(timer_ptr)) return TX_TIMER_ERROR;
  timeout_deactivate(&timer_ptr->tx_timer_internal);
  // Also withdraws a callback that is owed but has not begun. One that the timer thread has
  // already dequeued still runs.
  expired_remove(&timer_ptr->tx_timer_internal);
  return TX_SUCCESS;
}

extern "C" UINT tx_timer_change(TX_TIMER *timer_ptr, ULONG initial_ticks, ULONG reschedule_ticks) {
  service s;
  if (!timer_valid(timer_ptr)) return TX_TIMER_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  if (initial_ticks == 0) return TX_TICK_ERROR;
  // A running timer keeps its course; change it while it is stopped.
  if (timer_ptr->tx_timer_internal.active) return TX_ACTIVATE_ERROR;
  // Both values are only stored; the new delay counts from the next tx_timer_activate.
  timer_ptr->tx_timer_initial_ticks = initial_ticks;
  timer_ptr->tx_timer_internal.re_initialize_ticks = reschedule_ticks;
  return TX_SUCCESS;
}

extern "C" UINT tx_timer_delete(TX_TIMER *timer_ptr) {
  service s;
  if (!timer_valid(timer_ptr)) return TX_TIMER_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  // The timer may be armed and queued at the same time, so it is taken off both lists before the
  // block goes back to the caller.
  timeout_deactivate(&timer_ptr->tx_timer_internal);
  expired_remove(&timer_ptr->tx_timer_internal);
  created_unlink(created_timers, timer_ptr, &TX_TIMER::tx_timer_created_next, &TX_TIMER::tx_timer_created_previous);
  timer_ptr->tx_timer_id = 0;
  return TX_SUCCESS;
}

extern "C" UINT tx_timer_info_get(TX_TIMER *timer_ptr, CHAR **name, UINT *active, ULONG *remaining_ticks,
                                  ULONG *reschedule_ticks, TX_TIMER **next_timer) {
  service s;
  if (!timer_valid(timer_ptr)) return TX_TIMER_ERROR;
  const TX_TIMER_INTERNAL *ti = &timer_ptr->tx_timer_internal;
  if (name) *name = timer_ptr->tx_timer_name;
  if (active) *active = ti->active ? TX_TRUE : TX_FALSE;
  // A stopped timer reports the delay it would start with, not the 0 that timeout_remaining gives
  // for an unarmed entry.
  if (remaining_ticks) *remaining_ticks = ti->active ? timeout_remaining(ti) : timer_ptr->tx_timer_initial_ticks;
  if (reschedule_ticks) *reschedule_ticks = ti->re_initialize_ticks;
  if (next_timer) *next_timer = timer_ptr->tx_timer_created_next;
  return TX_SUCCESS;
}
