// Condition variables over a counting semaphore. The caller's preemption
// threshold is held at 0 from the unlock to the start of the wait, so no
// signal can fall between them.
#include "tx_api.h"
#include "vekt_internal.h"

namespace {

// ThreadX keeps the name pointer instead of copying the text, so the array needs static storage.
CHAR kName[] = "csem";

// Exactly 1 marks a live condition, so storage given to vekt_cond_init must not already hold 1
// there, or it is refused as initialised.
bool valid(const vekt_cond_t *cond) { return cond && cond->valid == 1; }

// Holds off every other thread of this processor until restored.
struct no_preemption {
  TX_THREAD *self = tx_thread_identify();
  UINT old = 0;
  // Members initialise in declaration order, so self and old are ready here. Outside a thread self
  // is null and nothing is changed.
  bool held = self && tx_thread_preemption_change(self, 0, &old) == TX_SUCCESS;
  ~no_preemption() {
    UINT ignored;
    // Restoring only after a successful change matters: otherwise old is still 0 and would be
    // written as the threshold.
    if (held) tx_thread_preemption_change(self, old, &ignored);
  }
};

// A failed query counts as no waiters, so signal then does nothing and broadcast returns
// VEKT_ERR_INVALID.
ULONG waiters(vekt_cond_t *cond) {
  ULONG n = 0;
  if (tx_semaphore_info_get(&cond->sem, nullptr, nullptr, nullptr, &n, nullptr) != TX_SUCCESS) return 0;
  return n;
}

int wait(vekt_cond_t *cond, vekt_mutex_t *mutex, ULONG wait_option) {
  if (!valid(cond) || !mutex) return VEKT_ERR_INVALID;
  UINT status;
  {
    // The inner scope ends the hold once the semaphore call returns, before the mutex is taken
    // again.
    no_preemption hold;
    vekt_pimutex_unlock(mutex);
    status = tx_semaphore_get(&cond->sem, wait_option);
  }
  if (status != TX_SUCCESS) return VEKT_ERR_REFUSED;
  // Moves the most urgent of the remaining waiters to the front for the next put.
  if (tx_semaphore_prioritize(&cond->sem) != TX_SUCCESS) return VEKT_ERR_REFUSED;
  vekt_pimutex_lock(mutex);
  return VEKT_OK;
}

}  // namespace

extern "C" int vekt_cond_init(vekt_cond_t *cond) {
  if (!cond || cond->valid == 1) return VEKT_ERR_INVALID;
  cond->valid = 1;
  return tx_semaphore_create(&cond->sem, kName, 0) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_cond_destroy(vekt_cond_t *cond) {
  if (!valid(cond)) return VEKT_ERR_INVALID;
  // Cleared before the delete, so new calls are turned away first. Threads still waiting are woken
  // by the delete with an error status, and their wait returns VEKT_ERR_REFUSED.
  cond->valid = 0;
  return tx_semaphore_delete(&cond->sem) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_cond_signal(vekt_cond_t *cond) {
  if (!valid(cond)) return VEKT_ERR_INVALID;
  // A put without a waiter would stay in the count and let a later wait pass at once.
  if (waiters(cond) == 0) return VEKT_OK;
  if (tx_semaphore_prioritize(&cond->sem) != TX_SUCCESS || tx_semaphore_put(&cond->sem) != TX_SUCCESS)
    return VEKT_ERR_REFUSED;
  return VEKT_OK;
}

extern "C" int vekt_cond_broadcast(vekt_cond_t *cond) {
  if (!valid(cond)) return VEKT_ERR_INVALID;
  ULONG n = waiters(cond);
  if (n == 0) return VEKT_ERR_INVALID;
  if (tx_semaphore_prioritize(&cond->sem) != TX_SUCCESS) return VEKT_ERR_REFUSED;
  // Woken threads cannot run until all n puts are done. Otherwise one could wait again and take a
  // put meant for a thread counted above.
  no_preemption hold;
  for (ULONG i = 0; i < n; i++)
    if (tx_semaphore_put(&cond->sem) != TX_SUCCESS) return VEKT_ERR_REFUSED;
  return VEKT_OK;
}

extern "C" int vekt_cond_wait(vekt_cond_t *cond, vekt_mutex_t *mutex) { return wait(cond, mutex, TX_WAIT_FOREVER); }

extern "C" int vekt_cond_wait_timed(vekt_cond_t *cond, vekt_mutex_t *mutex, uint32_t duration) {
  // A 32-bit count at 19.2 MHz reaches just under 224 seconds; all ones means forever.
  return wait(cond, mutex, vekt::wait_option32(duration, false));
}

extern "C" int vekt_cond_wait_timed_ext(vekt_cond_t *cond, vekt_mutex_t *mutex, uint32_t duration) {
  // The true argument asks for a deferrable wait, the sole difference from vekt_cond_wait_timed.
  return wait(cond, mutex, vekt::wait_option32(duration, true));
}
