// A hold of a Core mutex for the hot paths (a log message, an NPA request).
// An RTOS-kind mutex taken by a kernel thread with interrupts enabled is
// its kernel mutex, taken as the RTOS layer takes it there (the thread
// waits for it) but in one step, not through the operations table and that
// layer. Every other case (the lockless mode, other kinds, interrupt
// handlers, start-up, masked interrupts) goes through Core_MutexLock, and
// the release mirrors the way the lock was taken.
#ifndef CORE_MUTEX_DIRECT_H
#define CORE_MUTEX_DIRECT_H

#include "board.h"
#include "core_mutex.h"
#include "tx_api.h"
#include "vekt.h"

// The operations of CORE_MUTEX_KIND_OS: their impl is a vekt_mutex_t.
extern "C" const CoreMutexVtable core_mutex_os_ops;

struct CoreMutexHold {
  TX_MUTEX *direct;  // the kernel mutex taken in one step, or null
};

inline CoreMutexHold core_mutex_hold(CoreMutex *m) {
  if (coremutex_lockless_mode) return {nullptr};
  if (m->ops == &core_mutex_os_ops && tx_thread_identify() && !(board_cpsr_read() & BOARD_CPSR_I)) {
    TX_MUTEX *k = &static_cast<vekt_mutex_t *>(m->impl)->u.kernel;
    (void)tx_mutex_get(k, TX_WAIT_FOREVER);
    return {k};
  }
  m->ops->lock(m->impl);
  return {nullptr};
}

// The lockless mode is asked again, as Core_MutexUnlock asks it.
inline void core_mutex_release(CoreMutex *m, CoreMutexHold held) {
  if (coremutex_lockless_mode) return;
  if (held.direct) (void)tx_mutex_put(held.direct);
  else m->ops->unlock(m->impl);
}

#endif
