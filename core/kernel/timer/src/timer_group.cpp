// Timer groups and the sleep code's view of the timers: holding a group's
// timers back, leaving deferrable groups out of the wake-up decision, and
// deferring the match while the processor sleeps.
#include "err.h"
#include "timer_internal.h"

namespace {
// A group's timers move between the active list and the group's own list as it is enabled or
// disabled, and the earliest non-deferrable timer is worked out again after each such change. The
// sleep calls set the match to that timer while deferred and back to the head of the active list
// afterwards. Deferrals nest by a count, so each needs its own undefer. All of this sits in the
// shared timer state and is changed under its lock.
timer_state_type &g = timer_state;

// Callers hold the lock, as the pointed-to record could otherwise be freed between the test and
// the read.
uint64_t first_non_defer_expiry() { return g.first_non_defer ? g.first_non_defer->expiry : TIMER_NO_EXPIRY; }
}  // namespace

extern "C" void timer_group_disable(timer_group_type *group) {
  if (!group) ERR_FATAL(0, 0, 0);
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_lists_prepare();
  if (!group->disabled) {
    group->disabled = 1;
    for (timer_active_struct *r = g.active.head, *next; r; r = next) {
      // Read before the move, since appending to the group's list rewrites the record's links.
      // Walking from the head and appending keeps the expiry order that timer_group_enable relies
      // on.
      next = r->next;
      if (r->group != group) continue;
      timer_list_remove(r);
      timer_list_append(r, group);
    }
    timer_match_update(MATCH_GROUP_DISABLE);
  }
  timer_first_non_defer_recompute();
}

extern "C" void timer_group_enable(timer_group_type *group) {
  if (!group) ERR_FATAL(0, 0, 0);
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_lists_prepare();
  // An enabled group holds no timers of its own, so there is nothing to return.
  if (!group->disabled) return;
  uint64_t now = timer_now();
  // Timers whose expiry passed while held back go, in their order and
  // without bins, in front of the active list: the next pass expires them
  // before anything that is still pending.
  timer_active_struct *expired_head = group->head;
  timer_active_struct *expired_tail = nullptr;
  timer_active_struct *r = group->head;
  // The list is in expiry order, so the first timer not yet passed ends the run. With now 500 and
  // expiries 100, 200 and 900, the first two are spliced in front and 900 is inserted normally.
  for (; r && r->expiry < now; r = r->next) {
    // The splice below bypasses timer_list_insert, so these timers are counted by hand.
    g.active_count++;
    expired_tail = r;
  }
  if (!expired_tail) expired_head = nullptr;
  // Pending timers go in before the splice, because an insertion can change the head that the
  // expired run is joined to.
  while (r) {
    timer_active_struct *next = r->next;
    r->next = r->prev = nullptr;
    timer_list_insert(r, &g.active);
    r = next;
  }
  if (expired_head) {
    for (timer_active_struct *e = expired_head;; e = e->next) {
      // The list pointer must name the active list, since clearing, pausing and queries judge a
      // timer by it.
      e->list = &g.active;
      if (e == expired_tail) break;
    }
    expired_head->prev = nullptr;
    expired_tail->next = g.active.head;
    if (g.active.head) g.active.head->prev = expired_tail; else g.active.tail = expired_tail;
    g.active.head = expired_head;
  }
  group->head = group->tail = nullptr;
  // Cleared before the recomputation, so that the group is seen as enabled when its timers are
  // weighed.
  group->disabled = 0;
  timer_first_non_defer_recompute();
  timer_match_update(MATCH_GROUP_ENABLE);
}

extern "C" void timer_group_set_deferrable(timer_group_type *group, uint8_t deferrable) {
  if (!group) ERR_FATAL(0, 0, 0);
  // The two built-in groups each refuse one direction, silently: the default group cannot be made
  // non-deferrable, nor the other one deferrable.
  if (group == &timer_default_group && !deferrable) return;
  if (group == &timer_non_defer_group && deferrable) return;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_lists_prepare();
  group->deferrable = deferrable ? 1 : 0;
  timer_first_non_defer_recompute();
}

// ---- deferral ----------------------------------------------------------------

extern "C" uint64_t timer_defer_match_interrupt_64(void) {
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  uint64_t now = timer_now();
  g.ring_defer.put({(uint32_t)(g.defer_count + 1), now, 3});
  uint64_t f = first_non_defer_expiry();
  if (f < now)
    F3_MSG_2(TIMER_F3_SSID, F3_LVL_HIGH, "timer: deferral with first non-deferrable expiry %x passed, now %x",
             (uint32_t)f, (uint32_t)now);
  if (f >= now) {
    // With the first non-deferrable expiry at 5000 and now 3000, the match moves to 5000 and 2000
    // is returned. With no such timer the match goes to TIMER_NO_EXPIRY.
    timer_match_program(f, now, false, MATCH_DEFER, g.first_non_defer ? g.first_non_defer->timer : nullptr);
    g.defer_count++;
    g.match_follows_all = 0;
    return f - now;
  }
  // An expiry already passed leaves the match where it is and returns 0, but still counts as a
  // deferral and needs its undefer.
  g.defer_count++;
  return 0;
}

extern "C" uint64_t timer_defer_match_interrupt(void) { return timer_defer_match_interrupt_64() / TIMER_SCLK_TICKS; }

extern "C" void timer_undefer_match_interrupt(void) {
  timer_lock_prepare();
  uint64_t now = timer_now();
  vekt_mutex_guard guard(&timer_state.lock);
  // An undefer without a deferral before it is fatal rather than ignored.
  if (g.defer_count <= 0) ERR_FATAL(g.defer_count, 0, 0);
  g.defer_count--;
  g.ring_defer.put({(uint32_t)g.defer_count, now, 4});
  // After two deferrals the first undefer stops here; only the last one gives the match back to
  // the active list.
  if (g.defer_count > 0) return;
  uint64_t e = g.active.head ? g.active.head->expiry : TIMER_NO_EXPIRY;
  // A head that fell due during the deferral is matched at now, not at a time in the past.
  if (e < now) e = now;
  timer_match_program(e, now, true, MATCH_UNDEFER, g.active.head ? g.active.head->timer : nullptr);
  g.match_follows_all = 1;
}

extern "C" uint64_t timer_first_non_deferrable_expiry(void) {
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  return first_non_defer_expiry();
}

extern "C" uint64_t timer_ticks_to_first_non_deferrable(void) {
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  uint64_t now = timer_now();
  uint64_t f = first_non_defer_expiry();
  return f > now ? f - now : 0;
}

extern "C" uint64_t timer_sclk_to_first_non_deferrable(void) {
  return timer_ticks_to_first_non_deferrable() / TIMER_SCLK_TICKS;
}

extern "C" uint32_t timer_register_non_defer_notify(uint32_t kind, void *object, uint32_t mask) {
  if (!object || (kind != TIMER_NOTIFY_SIGNAL && kind != TIMER_NOTIFY_RESERVED_2 &&
                  kind != TIMER_NOTIFY_RESERVED_16 && kind != TIMER_NOTIFY_OBJECT_ONLY))
    return TIMER_ERR_INVALID;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  if (g.watcher_count >= kTimerWatchers) return 1;
  // Places are handed out in order with no check for duplicates, so registering the same object
  // twice uses two of them.
  g.watchers[g.watcher_count++] = {(uint8_t)kind, object, mask};
  return TIMER_OK;
}

// ---- a thread's timers ---------------------------------------------------------

extern "C" void timer_clr_task_timers(vekt_thread_t thread) {
  timer_lock_prepare();
  // Locked by hand instead of with a guard, because the fatal branch releases the lock before it
  // reports.
  vekt_pimutex_lock(&g.lock);
  timer_lists_prepare();
  timer_group_type *group = &g.active;
  // The active list is itself a member of the ring of groups, so one trip round also reaches
  // timers held in disabled groups. Paused timers are on no list and are not found.
  do {
    for (timer_active_struct *r = group->head, *next; r; r = next) {
      next = r->next;
      if (r->owner != thread) continue;
      if (!r->timer) {
        vekt_pimutex_unlock(&g.lock);
        ERR_FATAL(r->index, 0, 0);
      }
      r->timer->last_expiry = 0;
      r->timer->state = TIMER_STATE_CLEARED;
      // The caller's timer lets go of the record before it is freed, so the handle cannot lead to
      // a record taken later by another timer.
      r->timer->handle = -1;
      timer_list_remove(r);
      timer_record_free(r);
    }
    group = group->next;
  } while (group && group != &g.active);
  // One update after the whole walk covers all the removals.
  timer_match_update(MATCH_TASK_TIMERS);
  vekt_pimutex_unlock(&g.lock);
}
