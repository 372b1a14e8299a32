// State notification: a state word and its previous value on a named record;
// comparison waiters are woken when their comparison holds after a change.
#include "err.h"
#include "rcevt_internal.h"

namespace {

void guard_expired(ULONG record) { ERR_FATAL(record, 0, 0); }

uint32_t read_word(rcevt_record *rec, uint32_t rcevt_record::*word) {
  if (!rec) return 0;
  vekt_pimutex_lock(&rec->lock);
  uint32_t v = rec->*word;
  vekt_pimutex_unlock(&rec->lock);
  return v;
}

uint32_t swap_word(rcevt_record *rec, uint32_t rcevt_record::*word, uint32_t value) {
  if (!rec) return 0;
  vekt_pimutex_lock(&rec->lock);
  uint32_t old = rec->*word;
  rec->*word = value;
  vekt_pimutex_unlock(&rec->lock);
  return old;
}

int32_t state_of(rcesn_handle r) { return static_cast<int32_t>(r->state); }
int32_t prev_of(rcesn_handle r) { return static_cast<int32_t>(r->prev_state); }

} // namespace

rcesn_handle rcesn_create_name(const char *name) { return rcevt_find_or_create(name); }
rcesn_handle rcesn_search_name(const char *name) { return rcevt_find(name); }
uint32_t rcesn_exists_name(const char *name) { return rcevt_find(name) ? 1 : 0; }

uint32_t rcesn_getstate_handle(rcesn_handle record) { return read_word(record, &rcevt_record::state); }
uint32_t rcesn_getstate_name(const char *name) { return rcesn_getstate_handle(rcevt_find_or_create(name)); }
uint32_t rcesn_getprevstate_handle(rcesn_handle record) { return read_word(record, &rcevt_record::prev_state); }
uint32_t rcesn_getprevstate_name(const char *name) { return rcesn_getprevstate_handle(rcevt_find_or_create(name)); }

uint32_t rcesn_setstate_handle(rcesn_handle record, uint32_t value) {
  return swap_word(record, &rcevt_record::state, value);
}

uint32_t rcesn_setprevstate_handle(rcesn_handle record, uint32_t value) {
  return swap_word(record, &rcevt_record::prev_state, value);
}

rcesn_handle rcesn_register_name(const char *name, uint32_t kind, const rcesn_sigex_t *waiter) {
  if (kind != RCESN_SIGEX_TYPE_SIGNAL || !waiter || !waiter->signal || !waiter->compare) return nullptr;
  rcevt_record *rec = rcevt_find_or_create(name);
  if (!rec) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  rcevt_waiter *w = rcevt_sig_register_locked(rec, kWaiterCompare, waiter->signal, waiter->mask, waiter->compare, 1);
  vekt_pimutex_unlock(&rec->lock);
  return w ? rec : nullptr;
}

rcesn_handle rcesn_unregister_name(const char *name, uint32_t kind, const rcesn_sigex_t *waiter) {
  if (kind != RCESN_SIGEX_TYPE_SIGNAL || !waiter) return nullptr;
  rcevt_record *rec = rcevt_find(name);
  if (!rec) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  bool removed = rcevt_sig_unregister_locked(rec, kWaiterCompare, waiter->signal);
  vekt_pimutex_unlock(&rec->lock);
  return removed ? rec : nullptr;
}

rcesn_handle rcesn_signal_name_timed(const char *name, uint32_t state, uint32_t *limit_ms) {
  rcevt_record *rec = rcevt_find_or_create(name);
  if (!rec) return nullptr;
  uint32_t limit = limit_ms ? *limit_ms : RCESN_DEFAULT_LIMIT_MS;
  vekt_pimutex_lock(&rec->lock);
  // A comparison that does not come back in time stops the system.
  rcevt_guard_start(rec, limit, guard_expired);
  rec->prev_state = rec->state;
  rec->state = state;
  for (rcevt_waiter *w = rec->waiters; w; w = w->next)
    if (w->kind == kWaiterCompare && w->u.sig.compare(rec) == 1) vekt_signal_set(w->u.sig.signal, w->u.sig.mask);
  uint32_t left = rcevt_guard_stop(rec, limit);
  if (limit_ms) *limit_ms = left;
  vekt_pimutex_unlock(&rec->lock);
  return rec;
}

rcesn_handle rcesn_signal_handle(rcesn_handle record, uint32_t state) {
  if (!record) return nullptr;
  return rcesn_signal_name_timed(record->name, state, nullptr);
}

rcesn_handle rcesn_signal_name(const char *name, uint32_t state) {
  return rcesn_signal_name_timed(name, state, nullptr);
}

rcesn_handle rcesn_wait_name(const char *name, uint32_t kind, const rcesn_sigex_t *waiter) {
  if (kind != RCESN_SIGEX_TYPE_SIGNAL || !waiter || !waiter->signal || !waiter->compare) return nullptr;
  rcevt_record *rec = rcevt_find_or_create(name);
  if (!rec) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  rcevt_guard_start(rec, RCESN_DEFAULT_LIMIT_MS, guard_expired);
  bool holds = waiter->compare(rec) == 1;
  if (!holds) rcevt_sig_register_locked(rec, kWaiterCompare, waiter->signal, waiter->mask, waiter->compare, 1);
  rcevt_guard_stop(rec, RCESN_DEFAULT_LIMIT_MS);
  vekt_pimutex_unlock(&rec->lock);
  if (!holds) {
    vekt_signal_wait(waiter->signal, waiter->mask, VEKT_SIGNAL_ANY);
    vekt_signal_clear(waiter->signal, waiter->mask);
  }
  return rec;
}

uint32_t rcesn_compare_lt_zero(rcesn_handle r) { return r && state_of(r) < 0; }
uint32_t rcesn_compare_eq_zero(rcesn_handle r) { return r && state_of(r) == 0; }
uint32_t rcesn_compare_ne_zero(rcesn_handle r) { return r && state_of(r) != 0; }
uint32_t rcesn_compare_gt_zero(rcesn_handle r) { return r && state_of(r) > 0; }
uint32_t rcesn_compare_lt_prev(rcesn_handle r) { return r && state_of(r) < prev_of(r); }
uint32_t rcesn_compare_eq_prev(rcesn_handle r) { return r && state_of(r) == prev_of(r); }
uint32_t rcesn_compare_ne_prev(rcesn_handle r) { return r && state_of(r) != prev_of(r); }
uint32_t rcesn_compare_gt_prev(rcesn_handle r) { return r && state_of(r) > prev_of(r); }
uint32_t rcesn_compare_odd(rcesn_handle r) { return r && (r->state & 1u) != 0; }
uint32_t rcesn_compare_even(rcesn_handle r) { return r && (r->state & 1u) == 0; }
