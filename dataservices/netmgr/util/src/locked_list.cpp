// The locked list container and its lock object, on the vekt mutex and
// signal set and the system heap.
#include "locked_list.h"

#include <cstring>

#include "memheap.h"

extern "C" void flag_pair_set(flag_pair *pair, uint32_t low, uint32_t high) {
  if (!pair) return;
  pair->low |= low;
  pair->high |= high;
}

extern "C" int flag_pair_test(uint32_t low, uint32_t high, uint32_t mask_low, uint32_t mask_high, int any) {
  if (any) return ((low & mask_low) | (high & mask_high)) != 0;
  return (low & mask_low) == mask_low && (high & mask_high) == mask_high;
}

extern "C" void *zalloc_bytes(size_t size) {
  if (size == 0) return nullptr;
  void *p = sys_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

extern "C" void free_and_clear(void **pointer) {
  if (!pointer) return;
  sys_free(*pointer);
  *pointer = nullptr;
}

// ---- the lock object ----------------------------------------------------------

extern "C" int list_lock_init(list_lock *lock, uint32_t options_low, uint32_t options_high) {
  if (!lock) return -1;
  lock->options = {options_low, options_high};
  if (vekt_pimutex_init(&lock->mutex) != VEKT_OK) return -1;
  if ((options_low & LIST_LOCK_OPT_EVENT) && vekt_signal_init(&lock->event) != VEKT_OK) {
    vekt_pimutex_destroy(&lock->mutex);
    return -1;
  }
  return 0;
}

extern "C" void list_lock_destroy(list_lock *lock) {
  if (!lock) return;
  if (lock->options.low & LIST_LOCK_OPT_EVENT) vekt_signal_destroy(&lock->event);
  vekt_pimutex_destroy(&lock->mutex);
  lock->options = {0, 0};
}

extern "C" int list_lock_acquire(list_lock *lock) { return lock ? vekt_pimutex_lock(&lock->mutex) : -1; }
extern "C" int list_lock_release(list_lock *lock) { return lock ? vekt_pimutex_unlock(&lock->mutex) : -1; }

extern "C" int list_lock_signal(list_lock *lock) {
  if (!lock || !(lock->options.low & LIST_LOCK_OPT_EVENT)) return -1;
  return vekt_signal_set(&lock->event, 0x1);
}

extern "C" int list_lock_timed_wait(list_lock *lock, uint32_t milliseconds) {
  if (!lock || !(lock->options.low & LIST_LOCK_OPT_EVENT)) return -1;
  // The mutex is let go for the wait so that the signaller can take it.
  vekt_pimutex_unlock(&lock->mutex);
  uint32_t bits = 0;
  const int rc = vekt_signal_wait_timed(&lock->event, 0x1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits,
                                        (uint64_t)milliseconds * VEKT_COUNTS_PER_MS);
  vekt_pimutex_lock(&lock->mutex);
  return rc;
}

extern "C" int list_lock_wait(list_lock *lock, uint32_t milliseconds) {
  if (!lock || !(lock->options.low & LIST_LOCK_OPT_EVENT)) return -1;
  if (milliseconds) return list_lock_timed_wait(lock, milliseconds);
  vekt_signal_wait(&lock->event, 0x1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  return 0;
}

// ---- the list -------------------------------------------------------------------

namespace {

bool is_locked(const locked_list *list) { return list->options.low & LOCKED_LIST_OPT_LOCKED; }

struct list_guard {
  locked_list *list;
  explicit list_guard(locked_list *l) : list(is_locked(l) ? l : nullptr) {
    if (list) list_lock_acquire(&list->lock);
  }
  ~list_guard() {
    if (list) list_lock_release(&list->lock);
  }
};

void unlink(locked_list *list, locked_list_node *node) {
  if (node->prev) node->prev->next = node->next;
  else list->head = node->next;
  if (node->next) node->next->prev = node->prev;
  else list->tail = node->prev;
  node->prev = node->next = nullptr;
  --list->count;
}

}  // namespace

extern "C" locked_list *locked_list_create(locked_list *list, locked_list_order_fn order, locked_list_free_fn free_fn,
                                           uint32_t options_low, uint32_t options_high) {
  bool allocated = false;
  if (!list) {
    if (!(options_low & LOCKED_LIST_OPT_ALLOCATED)) return nullptr;
    list = static_cast<locked_list *>(zalloc_bytes(sizeof *list));
    if (!list) return nullptr;
    allocated = true;
  }
  memset(list, 0, sizeof *list);
  if (list_lock_init(&list->lock, (options_low & LOCKED_LIST_OPT_EVENT) ? LIST_LOCK_OPT_EVENT : 0, 0) != 0) {
    if (allocated) sys_free(list);
    return nullptr;
  }
  list->order = order;
  list->free_fn = free_fn;
  // Only a record this call allocated is freed by destroy: the bit on a
  // caller's record would free memory the heap never gave.
  if (!allocated) options_low &= ~LOCKED_LIST_OPT_ALLOCATED;
  flag_pair_set(&list->options, options_low, options_high);
  return list;
}

extern "C" int locked_list_insert(locked_list *list, void *data, locked_list_order_fn order, uint32_t option1,
                                  uint32_t option2) {
  if (!list || !data) return LOCKED_LIST_ERR;
  if (!order) order = list->order;
  if (!order) return LOCKED_LIST_ERR;
  list_guard guard(list);
  auto *node = static_cast<locked_list_node *>(zalloc_bytes(sizeof(locked_list_node)));
  if (!node) return LOCKED_LIST_ERR;
  if (list_lock_init(&node->lock, 0, 0) != 0) {
    sys_free(node);
    return LOCKED_LIST_ERR;
  }
  node->data = data;
  node->option1 = option1;
  node->option2 = option2;
  locked_list_node *at = list->head;
  while (at && !order(node, at)) at = at->next;
  if (at) {  // before at
    node->next = at;
    node->prev = at->prev;
    if (at->prev) at->prev->next = node;
    else list->head = node;
    at->prev = node;
  } else {  // at the tail, or the first node
    node->prev = list->tail;
    if (list->tail) list->tail->next = node;
    else list->head = node;
    list->tail = node;
  }
  ++list->count;
  return 0;
}

extern "C" locked_list_node *locked_list_find(locked_list *list, locked_list_pred_fn pred, void *arg) {
  if (!list || !pred) return nullptr;
  list_guard guard(list);
  for (locked_list_node *n = list->head; n; n = n->next)
    if (pred(n, arg)) return n;
  return nullptr;
}

extern "C" void locked_list_remove_node(locked_list *list, locked_list_node *node, int free_requested,
                                        locked_list_free_fn free_fn) {
  if (!list || !node) return;
  unlink(list, node);
  if (free_requested) {
    if (!free_fn) free_fn = list->free_fn;
    if (free_fn) free_fn(node, list, 1, nullptr);
  }
  node->data = nullptr;
  node->option1 = node->option2 = 0;
  list_lock_destroy(&node->lock);
  sys_free(node);
}

extern "C" void locked_list_destroy(locked_list *list, locked_list_free_fn free_fn) {
  if (!list) return;
  {
    list_guard guard(list);
    while (list->head) locked_list_remove_node(list, list->head, 1, free_fn);
  }
  list_lock_destroy(&list->lock);
  if (list->options.low & LOCKED_LIST_OPT_ALLOCATED) sys_free(list);
}
