// Mutexes: recursive for the owner, with optional priority inheritance.
// An owner's effective priority is the better of its own and that of the
// best waiter on every inheriting mutex it still holds.
#include <string.h>

#include "tx_internal.h"

namespace txk {

TX_MUTEX *created_mutexes;

namespace {

bool mutex_valid(TX_MUTEX *m) { return m && m->tx_mutex_id == kMutexId; }

void owned_link(TX_THREAD *t, TX_MUTEX *m) {
  m->tx_mutex_owned_previous = nullptr;
  m->tx_mutex_owned_next = t->tx_thread_owned_mutex_list;
  if (t->tx_thread_owned_mutex_list) t->tx_thread_owned_mutex_list->tx_mutex_owned_previous = m;
  t->tx_thread_owned_mutex_list = m;
  t->tx_thread_owned_mutex_count++;
}

void owned_unlink(TX_THREAD *t, TX_MUTEX *m) {
  if (m->tx_mutex_owned_previous) m->tx_mutex_owned_previous->tx_mutex_owned_next = m->tx_mutex_owned_next;
  else t->tx_thread_owned_mutex_list = m->tx_mutex_owned_next;
  if (m->tx_mutex_owned_next) m->tx_mutex_owned_next->tx_mutex_owned_previous = m->tx_mutex_owned_previous;
  m->tx_mutex_owned_next = m->tx_mutex_owned_previous = nullptr;
  t->tx_thread_owned_mutex_count--;
}

void take(TX_MUTEX *m, TX_THREAD *t) {
  m->tx_mutex_owner = t;
  m->tx_mutex_ownership_count = 1;
  owned_link(t, m);
}

// The effective priority a thread is owed: its own, or the best of the
// waiters on the inheriting mutexes it holds.
UINT owed_priority(TX_THREAD *t) {
  UINT p = t->tx_thread_user_priority;
  for (TX_MUTEX *m = t->tx_thread_owned_mutex_list; m; m = m->tx_mutex_owned_next) {
    if (!m->tx_mutex_inherit) continue;
    TX_THREAD *w = susp_highest(m->tx_mutex_suspension_list);
    if (w && w->tx_thread_priority < p) p = w->tx_thread_priority;
  }
  return p;
}

// Gives a free mutex to its best waiter (first come among equals for an
// inheriting mutex, first come otherwise).
void hand_over(TX_MUTEX *m) {
  if (!m->tx_mutex_suspension_list) return;
  TX_THREAD *w = m->tx_mutex_inherit ? susp_highest(m->tx_mutex_suspension_list) : m->tx_mutex_suspension_list;
  if (!w) return;
  wake(w, TX_SUCCESS);
  take(m, w);
  priority_chain_update(w);
}

void release(TX_MUTEX *m) {
  TX_THREAD *owner = m->tx_mutex_owner;
  owned_unlink(owner, m);
  m->tx_mutex_owner = nullptr;
  m->tx_mutex_ownership_count = 0;
  // An owner at its own priority has nothing to give back.
  if (owner->tx_thread_priority != owner->tx_thread_user_priority) priority_chain_update(owner);
  hand_over(m);
}

// A waiter timed out, was aborted or terminated: what it lent the owner
// (and the owner's own owners) goes back.
void waiter_left(TX_THREAD *, VOID *control_block) {
  TX_MUTEX *m = static_cast<TX_MUTEX *>(control_block);
  if (mutex_valid(m) && m->tx_mutex_owner) priority_chain_update(m->tx_mutex_owner);
}

}  // namespace

void priority_chain_update(TX_THREAD *t) {
  // A chain longer than the number of priorities is a cycle (a deadlock):
  // it is walked no further.
  for (int depth = 0; t && depth < (int)TX_MAX_PRIORITIES; depth++) {
    UINT before = t->tx_thread_priority;
    set_effective_priority(t, owed_priority(t));
    t->tx_thread_preempt_threshold = t->tx_thread_user_preempt_threshold < t->tx_thread_priority
                                         ? t->tx_thread_user_preempt_threshold
                                         : t->tx_thread_priority;
    if (t->tx_thread_priority == before || t->tx_thread_state != TX_MUTEX_SUSP) return;
    TX_MUTEX *next = static_cast<TX_MUTEX *>(t->tx_thread_suspend_control_block);
    if (!mutex_valid(next) || !next->tx_mutex_inherit) return;
    t = next->tx_mutex_owner;
  }
}

void mutex_release_all(TX_THREAD *t) {
  while (TX_MUTEX *m = t->tx_thread_owned_mutex_list) release(m);
}

}  // namespace txk

using namespace txk;

extern "C" UINT tx_mutex_create(TX_MUTEX *mutex_ptr, CHAR *name_ptr, UINT inherit) {
  if (!mutex_ptr) return TX_MUTEX_ERROR;
  if (inherit > TX_INHERIT) return TX_INHERIT_ERROR;
  service s;
  if (in_isr()) return TX_CALLER_ERROR;
  if (mutex_valid(mutex_ptr) && created_in_run(created_mutexes, mutex_ptr, &TX_MUTEX::tx_mutex_created_next))
    return TX_MUTEX_ERROR;
  memset(mutex_ptr, 0, sizeof *mutex_ptr);
  mutex_ptr->tx_mutex_id = kMutexId;
  mutex_ptr->tx_mutex_name = name_ptr;
  mutex_ptr->tx_mutex_inherit = inherit;
  created_link(created_mutexes, mutex_ptr, &TX_MUTEX::tx_mutex_created_next, &TX_MUTEX::tx_mutex_created_previous);
  return TX_SUCCESS;
}

extern "C" UINT tx_mutex_delete(TX_MUTEX *mutex_ptr) {
  service s;
  // A record not on this run's created list (one kept from an earlier run)
  // still reads as a mutex, but its list links point at what lay beside it
  // then: unlinking through them would write into whatever lies there now.
  if (!mutex_valid(mutex_ptr) ||
      !created_in_run(created_mutexes, mutex_ptr, &TX_MUTEX::tx_mutex_created_next))
    return TX_MUTEX_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  TX_THREAD *owner = mutex_ptr->tx_mutex_owner;
  if (owner) {
    owned_unlink(owner, mutex_ptr);
    mutex_ptr->tx_mutex_owner = nullptr;
  }
  wake_all(&mutex_ptr->tx_mutex_suspension_list, &mutex_ptr->tx_mutex_suspended_count, TX_DELETED);
  if (owner) priority_chain_update(owner);
  created_unlink(created_mutexes, mutex_ptr, &TX_MUTEX::tx_mutex_created_next, &TX_MUTEX::tx_mutex_created_previous);
  mutex_ptr->tx_mutex_id = 0;
  return TX_SUCCESS;
}

extern "C" UINT tx_mutex_get(TX_MUTEX *mutex_ptr, ULONG wait_option) {
  service s;
  if (!mutex_valid(mutex_ptr)) return TX_MUTEX_ERROR;
  TX_THREAD *self = k.current;
  if (in_isr() || !self) return TX_CALLER_ERROR;
  if (!mutex_ptr->tx_mutex_owner) {
    take(mutex_ptr, self);
    return TX_SUCCESS;
  }
  if (mutex_ptr->tx_mutex_owner == self) {
    mutex_ptr->tx_mutex_ownership_count++;
    return TX_SUCCESS;
  }
  if (no_wait(wait_option)) return TX_NOT_AVAILABLE;
  if (!can_block()) return TX_CALLER_ERROR;
  wait_begin(TX_MUTEX_SUSP, &mutex_ptr->tx_mutex_suspension_list, &mutex_ptr->tx_mutex_suspended_count, mutex_ptr,
             wait_option, TX_NOT_AVAILABLE, waiter_left);
  if (mutex_ptr->tx_mutex_inherit) priority_chain_update(mutex_ptr->tx_mutex_owner);
  return wait_finish();
}

extern "C" UINT tx_mutex_put(TX_MUTEX *mutex_ptr) {
  service s;
  if (!mutex_valid(mutex_ptr)) return TX_MUTEX_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  if (!mutex_ptr->tx_mutex_owner || mutex_ptr->tx_mutex_owner != k.current) return TX_NOT_OWNED;
  if (--mutex_ptr->tx_mutex_ownership_count == 0) release(mutex_ptr);
  return TX_SUCCESS;
}

extern "C" UINT tx_mutex_info_get(TX_MUTEX *mutex_ptr, CHAR **name, ULONG *count, TX_THREAD **owner,
                                  TX_THREAD **first_suspended, ULONG *suspended_count, TX_MUTEX **next_mutex) {
  service s;
  if (!mutex_valid(mutex_ptr)) return TX_MUTEX_ERROR;
  if (name) *name = mutex_ptr->tx_mutex_name;
  if (count) *count = mutex_ptr->tx_mutex_ownership_count;
  if (owner) *owner = mutex_ptr->tx_mutex_owner;
  if (first_suspended) *first_suspended = mutex_ptr->tx_mutex_suspension_list;
  if (suspended_count) *suspended_count = mutex_ptr->tx_mutex_suspended_count;
  if (next_mutex) *next_mutex = mutex_ptr->tx_mutex_created_next;
  return TX_SUCCESS;
}

extern "C" UINT tx_mutex_prioritize(TX_MUTEX *mutex_ptr) {
  service s;
  if (!mutex_valid(mutex_ptr)) return TX_MUTEX_ERROR;
  susp_move_to_front(&mutex_ptr->tx_mutex_suspension_list, susp_highest(mutex_ptr->tx_mutex_suspension_list));
  return TX_SUCCESS;
}
