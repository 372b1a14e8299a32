// The timer services' interface: defining, arming, clearing, pausing and
// querying timers, their parameters, and the sleep built on them.
#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "timer_internal.h"

// Each timer has two halves: the caller's own record holds the definition, and arming takes a
// separate record from a pool, copies the definition into it and links it on the active list or on
// its disabled group's list. The handle joins the two, and the linked record's list pointer tells
// an armed timer from a paused or expired one. Calls that change a timer run under the one lock in
// the shared timer state, prepared first by timer_lock_prepare. A timer is normally defined before
// it is armed; one that was not falls back to the default group.
timer_group_type timer_default_group;
timer_group_type timer_non_defer_group;

namespace {
timer_state_type &g = timer_state;

// Compares whole values, not bits: 5, which is kinds 1 and 4 together, is refused here even though
// timer_set_params can build such a mix later.
bool kind_accepted(uint32_t kind) {
  switch (kind) {
  case TIMER_NOTIFY_NONE: case TIMER_NOTIFY_SIGNAL: case TIMER_NOTIFY_RESERVED_2: case TIMER_NOTIFY_DATA_CB:
  case TIMER_NOTIFY_TIME_CB: case TIMER_NOTIFY_RESERVED_16: case TIMER_NOTIFY_OBJECT_ONLY:
    return true;
  default:
    return false;
  }
}

// The kinds whose argument pair is an object and a mask rather than a callback and a data word.
constexpr uint32_t kSignalKinds = TIMER_NOTIFY_SIGNAL | TIMER_NOTIFY_RESERVED_2 | TIMER_NOTIFY_RESERVED_16 |
                                  TIMER_NOTIFY_OBJECT_ONLY;

// The same two arguments mean different things by kind, so the kind picks the fields they land in.
// Kind 0 matches no branch and stores nothing.
void store_target(timer_type *t, uint32_t kind, void *object_or_callback, uint32_t mask_or_data) {
  if (kind & kSignalKinds) {
    t->signal = static_cast<vekt_signal_t *>(object_or_callback);
    t->mask = mask_or_data;
  }
  if (kind & TIMER_NOTIFY_DATA_CB) {
    t->data_cb = reinterpret_cast<timer_t1_cb_type>(object_or_callback);
    t->data = mask_or_data;
  }
  if (kind & TIMER_NOTIFY_TIME_CB) {
    t->time_cb = reinterpret_cast<timer_t2_cb_type>(object_or_callback);
    t->data = mask_or_data;
  }
}

}  // namespace

// Returned by value, so the text lives in the caller's copy and tasks share no buffer.
timer_task_name timer_caller_name() {
  timer_task_name n{};
  vekt_thread_get_name(n.text, sizeof n.text);
  return n;
}

namespace {

// With no current thread, or a negative priority, this yields 0, which keeps the
// 255-minus-priority sum in timer_def within a byte.
uint8_t calling_priority() {
  vekt_thread_t self = vekt_thread_get_id();
  int p = self ? vekt_thread_get_priority(self) : 0;
  return p < 0 ? 0 : (uint8_t)p;
}

// A timer used before timer_def is armed in the default group, with an F3
// message naming the operation, the timer and the calling task.
#define TIMER_UNDEFINED_MSG(operation, timer)                                                                        \
  F3_MSG_SPRINTF(TIMER_F3_SSID, F3_LVL_HIGH, "[" operation "] : timer_def was not called for timer %x, task %s",    \
                 (unsigned)(uintptr_t)(timer), timer_caller_name().text)

// Fills in only the group; the kind and targets stay as they are. It writes to the timer, so its
// users hold the lock, and arming calls run it before prepare_record copies the group.
#define TIMER_DEFAULT_IF_UNDEFINED(operation, timer)                                                                 \
  do {                                                                                                              \
    if (!(timer)->group) {                                                                                          \
      TIMER_UNDEFINED_MSG(operation, timer);                                                                        \
      (timer)->group = timer_group_resolve(&timer_default_group);                                                   \
    }                                                                                                               \
  } while (0)

// Both tests are needed: a record can also be off every list without being paused, and
// clear_locked reports that case as not active.
bool paused(const timer_type *timer, const timer_active_struct *r) {
  return !r->list && timer->state == TIMER_STATE_PAUSED;
}

// Gives the timer a fresh record filled from its definition. Main lock held.
timer_active_struct *prepare_record(timer_type *timer) {
  // Re-arming drops the old record first, so a timer does not hold two. A paused one leaves
  // without passing through timer_resume, so its count is taken back here.
  if (timer_active_struct *old = timer_record_of(timer)) {
    if (paused(timer, old)) {
      F3_MSG_1(TIMER_F3_SSID, F3_LVL_MED, "timer %x re-armed while paused", (uintptr_t)timer);
      g.paused_count--;
    }
    timer_list_remove(old);
    timer_record_free(old);
  }
  timer_active_struct *r = timer_record_take();
  // Record 0 gives handle 1, so the 0 in a zero-filled timer names no record.
  timer->handle = (int32_t)r->index + 1;
  timer->state = TIMER_STATE_SET;
  // The owner is the thread that arms the timer, not the one that defined it;
  // timer_clr_task_timers selects by this field.
  r->owner = vekt_thread_get_id();
  r->group = timer->group;
  r->slave_index = timer->slave_index;
  r->slave_flag = timer->slave_flag;
  // The record carries its own copy of the target, which is why timer_set_params must write its
  // changes to both places.
  r->kind = (uint8_t)timer->kind;
  r->signal = timer->signal;
  r->mask = timer->mask;
  r->data_cb = timer->data_cb;
  r->time_cb = timer->time_cb;
  r->data = timer->data;
  r->owner_word = timer->owner_word;
  r->caller_tag = timer->caller_tag;
  r->timer = timer;
  // timer_def accepts these two kinds, so this is where using them stops the system.
  if (r->kind & (TIMER_NOTIFY_RESERVED_2 | TIMER_NOTIFY_RESERVED_16)) ERR_FATAL(timer, r->kind, 0);
  // Drops bits left by an earlier expiry, so that a wait begun after arming is not satisfied by
  // the previous run.
  if ((r->kind & TIMER_NOTIFY_SIGNAL) && r->signal) vekt_signal_clear(r->signal, r->mask);
  return r;
}

// Puts an armed record on its group's list, or on the active list.
void place(timer_active_struct *r, timer_match_reason reason) {
  // A timer of a disabled group counts as armed but must not cause a wake-up, so it goes on the
  // group's list and the match is left alone.
  if (r->group && r->group->disabled) {
    timer_list_insert(r, r->group);
  } else {
    timer_list_insert(r, &g.active);
    timer_match_update(reason);
  }
}

uint64_t saturating_expiry(uint64_t start, uint64_t ticks) {
  // An expiry past the count's range never comes: it is parked at none
  // rather than wrapping into the past.
  uint64_t e = start + ticks;
  // The first test catches a wrapped sum: start 1000 plus 2^64 - 500 ticks gives 500, which is
  // below the start and becomes TIMER_NO_EXPIRY.
  return (e < start || e > TIMER_NO_EXPIRY) ? TIMER_NO_EXPIRY : e;
}

// Shared by timer_clr and timer_undef; the caller holds the lock. The ticks left are worked out
// before the record is freed, and are 0 if the expiry has already been reached.
timer_error_type clear_locked(timer_type *timer, uint64_t *left_ticks) {
  uint64_t now = timer_now();
  *left_ticks = 0;
  timer_active_struct *r = timer_record_of(timer);
  if (!r) return TIMER_ERR_NOT_ACTIVE;
  timer_error_type result = TIMER_OK;
  timer->last_expiry = 0;
  if (r->list) {
    *left_ticks = r->expiry > now ? r->expiry - now : 0;
    timer_list_remove(r);
    timer_record_free(r);
    timer->handle = -1;
    // The removed timer may have been the one the match was set for, so the match is worked out
    // again after the list has changed.
    timer_match_update(MATCH_CLEAR);
  } else if (paused(timer, r)) {
    timer_record_free(r);
    timer->handle = -1;
    g.paused_count--;
  } else {
    // A record that is neither linked nor paused is left alone: it is not freed and the handle
    // stays. The state word still becomes cleared.
    result = TIMER_ERR_NOT_ACTIVE;
  }
  timer->state = TIMER_STATE_CLEARED;
  TIMER_DEFAULT_IF_UNDEFINED("timer_clr", timer);
  return result;
}

}  // namespace

// ---- definition and arming ---------------------------------------------------

extern "C" timer_error_type timer_def(timer_type *timer, timer_group_type *group, uint32_t kind,
                                      void *object_or_callback, uint32_t mask_or_data) {
  if (!timer || !kind_accepted(kind)) return TIMER_ERR_INVALID;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  // A non-zero mask or data word needs an object, whatever the kind. A null object with 0 passes,
  // so a callback or signal can be supplied later through timer_set_params.
  if (mask_or_data != 0 && !object_or_callback) return TIMER_ERR_INVALID;
  timer_pool_prepare();
  timer_lists_prepare();
  group = timer_group_resolve(group);
  if (timer_active_struct *r = timer_record_of(timer)) {
    // A paused timer keeps its definition.
    if (paused(timer, r)) {
      F3_MSG_1(TIMER_F3_SSID, F3_LVL_HIGH, "timer_def: timer %x is paused, definition kept", (uintptr_t)timer);
      return TIMER_ERR_PAUSED;
    }
    // Redefinition is fatal only if record and timer agree on group, signal, mask and both
    // callbacks, and the walk below really finds the record on its list. Otherwise the new
    // definition goes ahead.
    if (r->list && r->group == timer->group && r->signal == timer->signal && r->mask == timer->mask &&
        r->data_cb == timer->data_cb && r->time_cb == timer->time_cb) {
      // An armed timer may not be redefined.
      if (timer_group_in_ring(r->list))
        F3_MSG_2(TIMER_F3_SSID, F3_LVL_ERROR, "timer_def: redefinition of armed timer %x, record %d",
                 (uintptr_t)timer, r->index);
      for (timer_active_struct *p = r->list->head; p; p = p->next)
        if (p == r) ERR_FATAL(timer, r->index, 0);
    }
  }
  timer->handle = -1;
  timer->group = group;
  // Every timer goes to the first slave whose threshold reaches 255 minus
  // the arming thread's priority; this system has slave 0 only.
  uint8_t level = (uint8_t)(255 - calling_priority());
  uint8_t slave = 0;
  // Keeps the choice in a ring: a thread of priority 200 is entered as level 55 with slave 0.
  g.ring_slave_choice.put({level, slave});
  timer->slave_index = slave;
  timer->slave_flag = 1;
  // Targets of an earlier definition are emptied before store_target runs, so changing from a
  // signal to a callback leaves no old signal behind.
  timer->signal = nullptr;
  timer->mask = 0;
  timer->data_cb = nullptr;
  timer->time_cb = nullptr;
  timer->data = 0;
  timer->kind = kind;
  timer->last_expiry = 0;
  timer->last_armed = 0;
  timer->state = TIMER_STATE_DEF;
  // A timer already tagged as the application's keeps its tag and owner word; any other content,
  // zero included, is marked as firmware.
  if (timer->caller_tag != TIMER_CALLER_APPLICATION) {
    timer->caller_tag = TIMER_CALLER_FIRMWARE;
    timer->owner_word = TIMER_OWNER_WORD;
  }
  store_target(timer, kind, object_or_callback, mask_or_data);
  return TIMER_OK;
}

// Unlike timer_def, a null timer is fatal here rather than an error code. The whole sequence from
// record to list runs under one hold of the lock, so no other locked call sees a half-filled
// record.
extern "C" timer_error_type timer_set(timer_type *timer, uint64_t time, uint64_t reload, timer_unit_type unit) {
  if (!timer) ERR_FATAL(0, 0, 0);
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_pool_prepare();
  timer_lists_prepare();
  TIMER_DEFAULT_IF_UNDEFINED("timer_set", timer);
  timer_active_struct *r = prepare_record(timer);
  // The values are kept both as passed and in ticks, so timer_get_duration can answer in the
  // original unit without converting back.
  r->time_passed = time;
  r->reload_passed = reload;
  r->time_ticks = timer_to_ticks(time, unit);
  r->reload_ticks = timer_to_ticks(reload, unit);
  r->unit = (uint8_t)unit;
  // The start is read with the lock held and the record ready, so time spent waiting for the lock
  // does not shorten the timer.
  r->start = timer_now();
  r->expiry = saturating_expiry(r->start, r->time_ticks);
  r->reload = r->reload_ticks;
  place(r, MATCH_ARM);
  // prepare_record set the handle and the lock has been held since, so -1 at this point means the
  // timer's state was broken on the way.
  if (timer->handle == -1) ERR_FATAL(timer, 0, 0);
  return TIMER_OK;
}

extern "C" timer_error_type timer_set32(timer_type *timer, uint32_t time, uint32_t reload, timer_unit_type unit) {
  // The cast widens before multiplying, as large 32-bit counts times 586 do not fit in 32 bits. A
  // time of 100 slow-clock ticks is armed as 58600 system ticks.
  if (unit == TIMER_UNIT_SCLK)
    return timer_set(timer, (uint64_t)time * TIMER_SCLK_TICKS, (uint64_t)reload * TIMER_SCLK_TICKS, TIMER_UNIT_TICK);
  return timer_set(timer, time, reload, unit);
}

extern "C" timer_error_type timer_set_absolute(timer_type *timer, uint64_t when) {
  if (!timer) ERR_FATAL(0, 0, 0);
  timer_lock_prepare();
  // Read before taking the lock, so that a target reached during the wait for the lock can be
  // recognised below.
  uint64_t t0 = timer_now();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_pool_prepare();
  timer_lists_prepare();
  TIMER_DEFAULT_IF_UNDEFINED("timer_set_absolute", timer);
  uint64_t now = timer_now();
  timer_active_struct *r = prepare_record(timer);
  // Differences from t0 keep the comparison right across a wrap of the count.
  if (when - t0 < now - t0) {
    // With t0 1000 and now 1010, a target of 1005 gives 5 < 10: it passed meanwhile and is due at
    // once. A target of 1500 gives 500 and stays, with 490 ticks to go.
    r->expiry = now;
  } else {
    r->expiry = when;
    r->time_passed = r->time_ticks = when - now;
  }
  r->start = now;
  r->unit = TIMER_UNIT_TICK;
  place(r, MATCH_ARM);
  if (timer->handle == -1) ERR_FATAL(timer, 0, 0);
  return TIMER_OK;
}

extern "C" timer_error_type timer_undef(timer_type *timer) {
  if (!timer) return TIMER_ERR_INVALID;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  uint64_t left;
  // Clearing must come before the memset, which wipes the handle that leads to the record. The
  // timer is wiped even if it was not armed; the caller then gets TIMER_ERR_NOT_ACTIVE.
  timer_error_type result = clear_locked(timer, &left);
  memset(timer, 0, sizeof *timer);
  timer->state = TIMER_STATE_UNDEF;
  return result;
}

// ---- stopping ----------------------------------------------------------------

extern "C" timer_error_type timer_clr(timer_type *timer, timer_unit_type unit, uint64_t *remaining_out) {
  if (!timer) return TIMER_ERR_INVALID;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  uint64_t left;
  timer_error_type result = clear_locked(timer, &left);
  if (remaining_out && result == TIMER_OK) {
    // A remainder that converts to 0 is raised to 1, so a success never looks like a timer that
    // was not armed.
    uint64_t v = timer_from_ticks(left, unit);
    *remaining_out = v ? v : 1;
  }
  return result;
}

extern "C" uint64_t timer_clr_64(timer_type *timer, timer_unit_type unit) {
  // Stays 0 when timer_clr fails, so 0 means nothing was cleared and any other value means a timer
  // was stopped.
  uint64_t remaining = 0;
  timer_clr(timer, unit, &remaining);
  return remaining;
}

extern "C" uint32_t timer_clr32(timer_type *timer, timer_unit_type unit) {
  // The division comes after the raise to at least 1, so here fewer than 586 ticks left also
  // return 0; 1172 ticks return 2.
  if (unit == TIMER_UNIT_SCLK) return (uint32_t)(timer_clr_64(timer, TIMER_UNIT_TICK) / TIMER_SCLK_TICKS);
  return (uint32_t)timer_clr_64(timer, unit);
}

extern "C" void timer_pause(timer_type *timer) {
  if (!timer) ERR_FATAL(0, 0, 0);
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  TIMER_DEFAULT_IF_UNDEFINED("timer_pause", timer);
  timer_active_struct *r = timer_record_of(timer);
  if (!r) return;
  if (r->list) {
    uint64_t now = timer_now();
    // While paused, the expiry field holds the ticks left instead of a time. Expiry 5000 paused at
    // 3000 stores 2000; resumed at 9000, it becomes 11000.
    r->expiry = r->expiry > now ? r->expiry - now : 0;
    timer_list_remove(r);
    timer_match_update(MATCH_PAUSE);
    // Counted only when the timer leaves a list, so pausing twice neither counts twice nor takes
    // the time off again.
    g.paused_count++;
  }
  timer->state = TIMER_STATE_PAUSED;
}

extern "C" void timer_resume(timer_type *timer) {
  if (!timer) ERR_FATAL(0, 0, 0);
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  TIMER_DEFAULT_IF_UNDEFINED("timer_resume", timer);
  timer_active_struct *r = timer_record_of(timer);
  if (!r) return;
  // For a timer still on a list the expiry is a time, not a remainder, and adding it to now would
  // be meaningless; only the state word changes then.
  if (!r->list) {
    r->expiry = saturating_expiry(timer_now(), r->expiry);
    // If the group was disabled during the pause, the timer lands on the group's list and waits
    // there.
    place(r, MATCH_RESUME);
    g.paused_count--;
  }
  timer->state = TIMER_STATE_RESUMED;
}

// ---- queries -----------------------------------------------------------------

extern "C" uint64_t timer_get_64(timer_type *timer, timer_unit_type unit) {
  if (!timer) return 0;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_active_struct *r = timer_record_of(timer);
  if (!r || !r->list) return 0;
  uint64_t now = timer_now();
  // A timer that is due but still linked reports 1, so 0 is left for one that is not armed or is
  // paused.
  uint64_t left = r->expiry > now ? r->expiry - now : 1;
  uint64_t v = timer_from_ticks(left, unit);
  return v ? v : 1;
}

extern "C" uint32_t timer_get32(timer_type *timer, timer_unit_type unit) {
  if (unit == TIMER_UNIT_SCLK) return (uint32_t)(timer_get_64(timer, TIMER_UNIT_TICK) / TIMER_SCLK_TICKS);
  return (uint32_t)timer_get_64(timer, unit);
}

extern "C" uint64_t timer_get_duration(timer_type *timer, timer_unit_type unit) {
  if (!timer) return 0;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_active_struct *r = timer_record_of(timer);
  if (!r) return 0;
  // Set with 1500 ms and asked in ms, it returns exactly 1500. A time given to timer_set32 in
  // slow-clock ticks was stored as system ticks, so unit 0 returns 58600 for 100.
  if (r->unit == (uint8_t)unit) return r->time_passed;
  return timer_from_ticks(r->time_ticks, unit);
}

extern "C" uint32_t timer_is_active(timer_type *timer) {
  if (!timer) return 0;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_active_struct *r = timer_record_of(timer);
  // Active means linked on some list, which includes timers held back in a disabled group but not
  // paused ones.
  return r && r->list ? 1 : 0;
}

extern "C" uint64_t timer_expires_at(timer_type *timer) {
  if (!timer) return 0;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_active_struct *r = timer_record_of(timer);
  // A paused record holds the ticks left, not a time.
  return r && r->list ? r->expiry : 0;
}

// The true ratio is 585.9375, so dividing by 586 gives a result about 0.01 percent low, besides
// rounding down.
extern "C" uint64_t timer_expires_at_sclk(timer_type *timer) { return timer_expires_at(timer) / TIMER_SCLK_TICKS; }

extern "C" uint64_t timer_get_start(timer_type *timer) {
  if (!timer) return 0;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  timer_active_struct *r = timer_record_of(timer);
  // There is no list test here: a paused timer still reports its start, and timer_resume does not
  // move it.
  return r ? r->start : 0;
}

extern "C" uint64_t timer_get_start_sclk(timer_type *timer) { return timer_get_start(timer) / TIMER_SCLK_TICKS; }

extern "C" uint64_t timer_ticks_to_match(void) {
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  uint64_t now = timer_now();
  // A match time already passed gives 0 instead of a wrapped, huge difference.
  return g.last_match > now ? g.last_match - now : 0;
}

extern "C" uint64_t timer_sclk_to_match(void) { return timer_ticks_to_match() / TIMER_SCLK_TICKS; }

// The three counts are read without the lock, so each can be out of date on return and they need
// not agree with one another.
extern "C" uint32_t timer_active_count(void) { return g.active_count; }
extern "C" uint32_t timer_paused_count(void) { return g.paused_count; }
extern "C" uint32_t timer_in_use_count(void) { return g.in_use_count; }

extern "C" timer_error_type timer_get_params(timer_type *timer, timer_params_type *out) {
  if (!timer || !out) return TIMER_ERR_INVALID;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  // Taken from the timer's definition, not from the armed record; the object is only the signal,
  // as callbacks have their own fields.
  out->object = timer->signal;
  out->mask = timer->mask;
  out->data_cb = timer->data_cb;
  out->time_cb = timer->time_cb;
  out->data = timer->data;
  out->kind = timer->kind;
  out->state = timer->state;
  return TIMER_OK;
}

extern "C" timer_error_type timer_set_params(timer_type *timer, uint32_t command, const timer_params_type *params) {
  if (!timer || !params || command != TIMER_SET_PARAMS_CMD) return TIMER_ERR_INVALID;
  if (params->kind & (TIMER_NOTIFY_SIGNAL | TIMER_NOTIFY_RESERVED_16)) return TIMER_ERR_INVALID;
  timer_lock_prepare();
  vekt_mutex_guard guard(&timer_state.lock);
  uint32_t kind = params->kind;
  // Bits are added, not replaced: a timer of kind 1 given kind 4 becomes 5 and keeps its signal
  // beside the new callback.
  timer->kind |= kind;
  if (kind & kSignalKinds) {
    timer->signal = static_cast<vekt_signal_t *>(params->object);
    timer->mask = params->mask;
  }
  if (kind & TIMER_NOTIFY_DATA_CB) {
    timer->data_cb = params->data_cb;
    timer->data = params->data;
  }
  if (kind & TIMER_NOTIFY_TIME_CB) {
    timer->time_cb = params->time_cb;
    timer->data = params->data;
  }
  // Kind 0 adds no bit, so the timer keeps its kind while its targets are emptied.
  if (kind == 0) {
    timer->signal = nullptr;
    timer->mask = 0;
    timer->data_cb = nullptr;
    timer->time_cb = nullptr;
    timer->data = 0;
  }
  // Brings an armed or paused timer's record into line, so the next expiry uses the new target.
  // Its times and its place on the list are not touched.
  if (timer_active_struct *r = timer_record_of(timer)) {
    r->kind = (uint8_t)timer->kind;
    r->signal = timer->signal;
    r->mask = timer->mask;
    r->data_cb = timer->data_cb;
    r->time_cb = timer->time_cb;
    r->data = timer->data;
  }
  return TIMER_OK;
}

// ---- sleeping ----------------------------------------------------------------

namespace {
// The data word carries the address of the sleeper's signal, so that signal must outlive the
// callback.
void sleep_wake(timer_cb_data_type data) {
  vekt_signal_set(reinterpret_cast<vekt_signal_t *>(data), kSleepSig);
}
}  // namespace

extern "C" void timer_sleep(uint64_t time, timer_unit_type unit, uint8_t non_deferrable) {
  vekt_signal_t wake;
  vekt_signal_init(&wake);
  // Must start zeroed, because timer_def looks up an existing record and reads the caller tag
  // before it writes either field.
  timer_type t{};
  // Only the exact value 1 selects the non-deferrable group; 2, for example, gives a deferrable
  // sleep.
  timer_def(&t, non_deferrable == 1 ? &timer_non_defer_group : &timer_default_group, TIMER_NOTIFY_DATA_CB,
            reinterpret_cast<void *>(sleep_wake), reinterpret_cast<timer_cb_data_type>(&wake));
  timer_set(&t, time, 0, unit);
  const timer_task_name name = timer_caller_name();
  F3_MSG_SPRINTF(TIMER_F3_SSID, F3_LVL_LOW, "TIMER_SLEEP: Entering timer_sleep, taskname = %s; timeout=%d; unit=%d",
                 name.text, (int)time, (int)unit);
  uint32_t got = vekt_signal_wait(&wake, kSleepSig, VEKT_SIGNAL_ANY);
  // A wait ended early (its thread's wait aborted, as a module's stop does)
  // must leave neither the timer on this stack armed nor its expiry on the
  // way to the slave: a timer still armed is cleared, one that expired has
  // posted its callback, which is awaited.
  if (!(got & kSleepSig) && timer_clr(&t, TIMER_UNIT_TICK, nullptr) != TIMER_OK)
    vekt_signal_wait(&wake, kSleepSig, VEKT_SIGNAL_ANY);
  vekt_signal_clear(&wake, kSleepSig);
  F3_MSG_SPRINTF(TIMER_F3_SSID, F3_LVL_LOW,
                 "TIMER_SLEEP: Exiting from timer_sleep, taskname = %s; timeout=%d; unit=%d", name.text, (int)time,
                 (int)unit);
  vekt_signal_destroy(&wake);
}
