// Priority-inheritance mutexes, recursive for their owner, over the kernel's
// mutex. Locking where the lock could never be granted is fatal.
#include <string.h>

#include "board.h"
#include "err.h"
#include "tx_api.h"
#include "vekt_internal.h"

static_assert(sizeof(vekt_mutex_t) == 64, "a vekt mutex is a 16-word record");
static_assert(sizeof(TX_MUTEX) <= sizeof(vekt_mutex_t), "the kernel mutex fits the caller's record");

namespace {

CHAR kName[] = "vekt_pimutex";

// With interrupts masked the owner could never run to let go, so the lock
// is only tried; in an interrupt handler there is no thread to own it.
// Returns 1 when the context has decided (status stored), 0 to go on.
// The context is asked once: every lock of the heap, the pools and NPA
// passes here.
// A thread identified is in no interrupt (identify answers none there), so
// the interrupt question is asked only when no thread is.
int decide_by_context(vekt_mutex_t *mutex, int *status) {
  const bool thread = tx_thread_identify() != nullptr;
  const bool isr = !thread && tx_port_in_interrupt();
  const bool init = !isr && !thread;
  if (!init && (board_cpsr_read() & BOARD_CPSR_I)) {
    UINT st = tx_mutex_get(&mutex->u.kernel, TX_NO_WAIT);
    if (st != TX_SUCCESS) ERR_FATAL(mutex, st, 0);
    *status = VEKT_OK;
    return 1;
  }
  if (isr) ERR_FATAL(mutex, 0, 0);
  if (init) {
    *status = VEKT_OK;
    return 1;
  }
  return 0;
}

int lock_timed(vekt_mutex_t *mutex, uint64_t duration, bool deferrable) {
  if (!mutex) return VEKT_ERR_INVALID;
  int status;
  if (decide_by_context(mutex, &status)) return status;
  UINT st = tx_mutex_get(&mutex->u.kernel, vekt::wait_option(duration, deferrable));
  if (st == TX_SUCCESS) return VEKT_OK;
  return st == TX_NOT_AVAILABLE ? VEKT_ERR_TIMEOUT : VEKT_ERR_REFUSED;
}

}  // namespace

extern "C" int vekt_pimutex_init(vekt_mutex_t *mutex) {
  return (int)tx_mutex_create(mutex ? &mutex->u.kernel : nullptr, kName, TX_INHERIT);
}

extern "C" int vekt_pimutex_lock(vekt_mutex_t *mutex) {
  if (!mutex) ERR_FATAL(0, 0, 0);
  int status;
  if (decide_by_context(mutex, &status)) return status;
  return (int)tx_mutex_get(&mutex->u.kernel, TX_WAIT_FOREVER);
}

extern "C" int vekt_pimutex_lock_timed(vekt_mutex_t *mutex, uint64_t duration) {
  return lock_timed(mutex, duration, false);
}

extern "C" int vekt_pimutex_lock_timed_ext(vekt_mutex_t *mutex, uint64_t duration) {
  return lock_timed(mutex, duration, true);
}

extern "C" int vekt_pimutex_try_lock(vekt_mutex_t *mutex) {
  if (!mutex) return VEKT_ERR_INVALID;
  if (vekt::init_context()) return VEKT_OK;
  return tx_mutex_get(&mutex->u.kernel, TX_NO_WAIT) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_pimutex_unlock(vekt_mutex_t *mutex) {
  // Mirrors the lock, which the initialisation context skips.
  if (mutex && vekt::init_context()) return VEKT_OK;
  return (int)tx_mutex_put(mutex ? &mutex->u.kernel : nullptr);
}

extern "C" void vekt_pimutex_destroy(vekt_mutex_t *mutex) {
  if (!mutex) return;
  tx_mutex_delete(&mutex->u.kernel);
  memset(mutex, 0, sizeof *mutex);
}
