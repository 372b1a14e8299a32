// The heap's lock pairs: its mutex through osal, with or without tolerance
// for interrupt context, or no locking at all.
#include "board.h"
#include "err.h"
#include "memheap_internal.h"
#include "osal.h"
#include "vekt.h"

namespace {

vekt_mutex_t *mutex_of(mem_heap_type *heap) { return static_cast<vekt_mutex_t *>(heap->lock_object); }

}  // namespace

void memheap::default_lock(mem_heap_type *heap) {
  if (osal_lock_mutex(mutex_of(heap)) != 0) ERR_FATAL(tx_thread_identify(), heap, 0);
}

void memheap::default_unlock(mem_heap_type *heap) {
  if (osal_unlock_mutex(mutex_of(heap)) != 0) ERR_FATAL(tx_thread_identify(), heap, 0);
}

namespace {

using memheap::default_lock;
using memheap::default_unlock;

// An interrupt handler cannot take a mutex, but while it runs no thread
// does: the heap is safe to use unless the handler interrupted an operation
// on it, which shows as the mutex being held.
void isr_lock(mem_heap_type *heap) {
  if (!vekt_isr_context()) {
    default_lock(heap);
    return;
  }
  vekt_mutex_t *m = mutex_of(heap);
  TX_THREAD *owner = nullptr;
  if (!m || tx_mutex_info_get(&m->u.kernel, nullptr, nullptr, &owner, nullptr, nullptr, nullptr) != TX_SUCCESS ||
      owner)
    ERR_FATAL(owner, heap, 0);
}

void isr_unlock(mem_heap_type *heap) {
  if (!vekt_isr_context()) default_unlock(heap);
}

void no_lock(mem_heap_type *) {}

int install(mem_heap_type *heap, mem_heap_lock_fn lock_fn, mem_heap_lock_fn unlock_fn) {
  if (!heap) return 0;
  heap->lock_fn = lock_fn;
  heap->unlock_fn = unlock_fn;
  return 1;
}

}  // namespace

extern "C" int memheap_use_default_lock(mem_heap_type *heap) { return install(heap, default_lock, default_unlock); }
extern "C" int memheap_install_lock(mem_heap_type *heap) { return install(heap, isr_lock, isr_unlock); }
extern "C" int memheap_use_no_lock(mem_heap_type *heap) { return install(heap, no_lock, no_lock); }
extern "C" int memheap_remove_lock(mem_heap_type *heap) { return install(heap, nullptr, nullptr); }
