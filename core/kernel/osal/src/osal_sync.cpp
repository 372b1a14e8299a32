// osal's mutexes, critical sections, task signals, thread-local storage and
// zeroed allocation, one to one onto the vekt layer and the system heap.
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "osal.h"

// Wraps vekt's mutexes, signals and storage keys and the system heap in plain C calls that keep no
// state of their own. The mutex and signal calls test their pointers before they reach vekt, and
// the storage calls reduce vekt's status to 0 or 1. Signal bits stay set after a wait, so a waiter
// resets the bits it has handled before it waits again.
extern "C" int osal_init_mutex(vekt_mutex_t *mutex) {
  if (!mutex) return OSAL_NULL_PTR;
  vekt_pimutex_init(mutex);
  return OSAL_SUCCESS;
}

extern "C" int osal_delete_mutex(vekt_mutex_t *mutex) {
  if (!mutex) return OSAL_NULL_PTR;
  vekt_pimutex_destroy(mutex);
  return OSAL_SUCCESS;
}

extern "C" int osal_lock_mutex(vekt_mutex_t *mutex) {
  if (!mutex) return OSAL_NULL_PTR;
  vekt_pimutex_lock(mutex);
  return OSAL_SUCCESS;
}

extern "C" int osal_unlock_mutex(vekt_mutex_t *mutex) {
  if (!mutex) return OSAL_NULL_PTR;
  vekt_pimutex_unlock(mutex);
  return OSAL_SUCCESS;
}

extern "C" int osal_init_crit_sect(vekt_mutex_t *section) { return osal_init_mutex(section); }

extern "C" void osal_enter_crit_sect(vekt_mutex_t *section) {
  if (section) vekt_pimutex_lock(section);
}

extern "C" void osal_exit_crit_sect(vekt_mutex_t *section) {
  if (section) vekt_pimutex_unlock(section);
}

extern "C" int osal_set_sigs(osal_tcb_type *task, uint32_t bits, uint32_t *) {
  if (!task) return OSAL_NULL_PTR;
  vekt_signal_set(&task->signal, bits);
  return OSAL_SUCCESS;
}

extern "C" int osal_reset_sigs(osal_tcb_type *task, uint32_t bits, uint32_t *) {
  if (!task) return OSAL_NULL_PTR;
  vekt_signal_clear(&task->signal, bits);
  return OSAL_SUCCESS;
}

extern "C" int osal_get_sigs(osal_tcb_type *task, uint32_t *bits) {
  if (!task || !bits) return OSAL_NULL_PTR;
  *bits = vekt_signal_get(&task->signal);
  return OSAL_SUCCESS;
}

extern "C" uint32_t osal_wait(osal_tcb_type *task, uint32_t mask) {
  // 0 names no bit, so a caller can tell a null task from a wake-up.
  if (!task) return 0;
  return vekt_signal_wait(&task->signal, mask, VEKT_SIGNAL_ANY);
}

extern "C" int osal_wait_stop_sig(osal_tcb_type *task) {
  if (!task) return OSAL_NULL_PTR;
  vekt_signal_wait(&task->signal, OSAL_STOP_SIG, VEKT_SIGNAL_ANY);
  // The wait leaves the bit set; without this clear the next call would return at once instead of
  // waiting for a new stop request.
  vekt_signal_clear(&task->signal, OSAL_STOP_SIG);
  return OSAL_SUCCESS;
}

extern "C" int osal_ints_locked(void) { return vekt_irq_disabled(); }

extern "C" int osal_in_isr(void) { return vekt_isr_context(); }

extern "C" int osal_tls_create_key(int *key, void (*destructor)(void *)) {
  return vekt_tls_create_key(key, destructor) != VEKT_OK;
}

extern "C" int osal_tls_delete_key(int key) { return vekt_tls_delete_key(key) != VEKT_OK; }

extern "C" void *osal_tls_get(int key) { return vekt_tls_get_specific(key); }

extern "C" int osal_tls_set(int key, void *value) { return vekt_tls_set_specific(key, value) != VEKT_OK; }

extern "C" void osal_malloc_zeroed(size_t size, void **pointer) {
  if (!pointer) ERR_FATAL(size, 0, 0);
  // Passes the address this function returns to, so the heap is given the place that asked for the
  // block and not this wrapper.
  void *p = sys_malloc_with_caller(size, __builtin_return_address(0));
  if (!p) ERR_FATAL(size, pointer, 0);
  // The heap's block may hold old data, so it is cleared before the caller gets the pointer.
  memset(p, 0, size);
  *pointer = p;
}
