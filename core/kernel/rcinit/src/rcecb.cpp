// Callback lists: zero-, one- and two-argument callbacks on a named record,
// run together under a one-shot limit whose expiry stops the system.
#include "err.h"
#include "rcevt_internal.h"

namespace {

bool same(const rcevt_waiter *w, uint8_t kind, const rcevt_waiter &want) {
  if (w->kind != kind) return false;
  switch (kind) {
  case kWaiterCallback0:
    return w->u.cb0.fn == want.u.cb0.fn;
  case kWaiterCallback1:
    return w->u.cb1.fn == want.u.cb1.fn && w->u.cb1.arg == want.u.cb1.arg;
  case kWaiterCallback2:
    return w->u.cb2.fn == want.u.cb2.fn && w->u.cb2.arg1 == want.u.cb2.arg1 && w->u.cb2.arg2 == want.u.cb2.arg2;
  default:
    return false;
  }
}

rcecb_handle add(const char *name, uint8_t kind, const rcevt_waiter &want) {
  rcevt_record *rec = rcevt_find_or_create(name);
  if (!rec) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  bool present = false;
  for (rcevt_waiter *w = rec->waiters; w && !present; w = w->next) present = same(w, kind, want);
  if (!present) {
    rcevt_waiter *w = rcevt_waiter_alloc();
    w->kind = kind;
    w->u = want.u;
    w->next = rec->waiters;
    rec->waiters = w;
  }
  vekt_pimutex_unlock(&rec->lock);
  return rec;
}

rcecb_handle remove(const char *name, uint8_t kind, const rcevt_waiter &want) {
  rcevt_record *rec = rcevt_find(name);
  if (!rec) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  rcevt_waiter *hit = nullptr;
  for (rcevt_waiter *w = rec->waiters; w && !hit; w = w->next)
    if (same(w, kind, want)) hit = w;
  if (hit) {
    rcevt_waiter_unlink(rec, hit);
    rcevt_waiter_free(hit);
  }
  vekt_pimutex_unlock(&rec->lock);
  return hit ? rec : nullptr;
}

void limit_expired(ULONG record) { ERR_FATAL(record, 0, 0); }

// The lock stays held while the callbacks run, which is why a callback must
// not touch its own list.
rcecb_handle run(rcevt_record *rec, uint32_t *limit_ms) {
  if (!rec) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  uint32_t limit = limit_ms ? *limit_ms : 0;
  if (limit_ms) rcevt_guard_start(rec, limit, limit_expired);
  uint32_t called = 0;
  for (rcevt_waiter *w = rec->waiters, *next; w; w = next) {
    next = w->next;
    switch (w->kind) {
    case kWaiterCallback0:
      w->u.cb0.fn();
      ++called;
      break;
    case kWaiterCallback1:
      w->u.cb1.fn(w->u.cb1.arg);
      ++called;
      break;
    case kWaiterCallback2:
      w->u.cb2.fn(w->u.cb2.arg1, w->u.cb2.arg2);
      ++called;
      break;
    default:
      break;
    }
  }
  if (limit_ms) *limit_ms = rcevt_guard_stop(rec, limit);
  vekt_pimutex_unlock(&rec->lock);
  return called ? rec : nullptr;
}

} // namespace

rcecb_handle rcecb_register_name(const char *name, rcecb_fn function) {
  if (!function) return nullptr;
  rcevt_waiter want{};
  want.u.cb0.fn = function;
  return add(name, kWaiterCallback0, want);
}

rcecb_handle rcecb_register_parm_name(const char *name, rcecb_parm_fn function, void *argument) {
  if (!function) return nullptr;
  rcevt_waiter want{};
  want.u.cb1 = {function, argument};
  return add(name, kWaiterCallback1, want);
}

rcecb_handle rcecb_register_parm2_name(const char *name, rcecb_parm2_fn function, void *argument1, void *argument2) {
  if (!function) return nullptr;
  rcevt_waiter want{};
  want.u.cb2 = {function, argument1, argument2};
  return add(name, kWaiterCallback2, want);
}

rcecb_handle rcecb_unregister_name(const char *name, rcecb_fn function) {
  rcevt_waiter want{};
  want.u.cb0.fn = function;
  return remove(name, kWaiterCallback0, want);
}

rcecb_handle rcecb_unregister_parm_name(const char *name, rcecb_parm_fn function, void *argument) {
  rcevt_waiter want{};
  want.u.cb1 = {function, argument};
  return remove(name, kWaiterCallback1, want);
}

rcecb_handle rcecb_unregister_parm2_name(const char *name, rcecb_parm2_fn function, void *argument1,
                                         void *argument2) {
  rcevt_waiter want{};
  want.u.cb2 = {function, argument1, argument2};
  return remove(name, kWaiterCallback2, want);
}

uint32_t rcecb_getcontexts_name(const char *name) {
  rcevt_record *rec = rcevt_find(name);
  if (!rec) return 0;
  uint32_t n = 0;
  vekt_pimutex_lock(&rec->lock);
  for (rcevt_waiter *w = rec->waiters; w; w = w->next)
    if (w->kind == kWaiterCallback0) ++n;
  vekt_pimutex_unlock(&rec->lock);
  return n;
}

uint32_t rcecb_count_callbacks(const char *name) {
  rcevt_record *rec = rcevt_find(name);
  if (!rec) return 0;
  uint32_t n = 0;
  vekt_pimutex_lock(&rec->lock);
  for (rcevt_waiter *w = rec->waiters; w; w = w->next)
    if (w->kind == kWaiterCallback0 || w->kind == kWaiterCallback1 || w->kind == kWaiterCallback2) ++n;
  vekt_pimutex_unlock(&rec->lock);
  return n;
}

uint32_t rcecb_search_name(const char *name, rcecb_fn function) {
  rcevt_record *rec = rcevt_find(name);
  if (!rec || !function) return 0;
  vekt_pimutex_lock(&rec->lock);
  uint32_t found = 0;
  for (rcevt_waiter *w = rec->waiters; w && !found; w = w->next)
    found = (w->kind == kWaiterCallback0 && w->u.cb0.fn == function) ? 1 : 0;
  vekt_pimutex_unlock(&rec->lock);
  return found;
}

rcecb_handle rcecb_signal_name(const char *name) {
  uint32_t limit = RCECB_DEFAULT_LIMIT_MS;
  return run(rcevt_find_or_create(name), &limit);
}

rcecb_handle rcecb_signal_name_timed(const char *name, uint32_t *limit_ms) {
  uint32_t limit = RCECB_DEFAULT_LIMIT_MS;
  return run(rcevt_find_or_create(name), limit_ms ? limit_ms : &limit);
}

rcecb_handle rcecb_signal_handle(rcecb_handle record) {
  uint32_t limit = RCECB_DEFAULT_LIMIT_MS;
  return run(record, &limit);
}

rcecb_handle rcecb_signal_name_nolimit(const char *name) { return run(rcevt_find(name), nullptr); }
