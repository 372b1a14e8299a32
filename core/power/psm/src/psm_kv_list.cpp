// The general list the key-value reader keeps its lines in: nodes ordered by
// an insertion test, an optional lock taken by every operation, and a
// default release of each node's data.
#include <string.h>

#include "psm_internal.h"

namespace {
bool has(uint64_t options, uint64_t bits) { return (options & bits) != 0; }

// Takes the list's lock for the length of one operation when the list asks
// for it.
struct list_guard {
  psm_kv_list *list;
  explicit list_guard(psm_kv_list *l) : list(has(l->options, PSM_KV_LIST_OPT_LOCKED) ? l : nullptr) {
    if (list) psm_sync_lock_lock(&list->lock);
  }
  ~list_guard() {
    if (list) psm_sync_lock_unlock(&list->lock);
  }
  list_guard(const list_guard &) = delete;
  list_guard &operator=(const list_guard &) = delete;
};

// The caller holds the list's guard. With release 0 the data is left to whoever still has a
// pointer to it; otherwise free_data, or the list's own default when that is null, releases it.
void unlink_and_free(psm_kv_list *list, psm_kv_list_node *node, int release, psm_kv_list_free_fn free_data) {
  if (node->prev) node->prev->next = node->next;
  else list->head = node->next;
  if (node->next) node->next->prev = node->prev;
  else list->tail = node->prev;
  list->count--;
  psm_kv_list_free_fn f = free_data ? free_data : list->free_data;
  // The release function is handed the node, not the data, so it must run before the data pointer
  // is cleared and the node freed.
  if (release && f) f(node);
  node->data = nullptr;
  node->options = 0;
  psm_sync_lock_deinit(&node->lock);
  psm_os_free(node);
}
}  // namespace

psm_kv_list *psm_kv_list_create(psm_kv_list *storage, psm_kv_list_compare_fn compare, psm_kv_list_free_fn free_data,
                                uint64_t options) {
  psm_kv_list *list = storage;
  if (!list) {
    // A caller without storage of its own must ask for ALLOCATED, since psm_kv_list_destroy looks
    // at that option alone to decide whether to free the list.
    if (!has(options, PSM_KV_LIST_OPT_ALLOCATED)) return nullptr;
    list = static_cast<psm_kv_list *>(psm_os_malloc(sizeof(psm_kv_list)));
    if (!list) return nullptr;
  }
  memset(list, 0, sizeof *list);
  uint64_t lock_attr = 0;
  if (has(options, PSM_KV_LIST_OPT_COND)) psm_sync_lock_attr_set(&lock_attr, PSM_SYNC_ATTR_COND);
  psm_sync_lock_init(&list->lock, lock_attr);
  list->compare = compare;
  list->free_data = free_data;
  list->options = options;
  return list;
}

int psm_kv_list_insert(psm_kv_list *list, void *data, psm_kv_list_compare_fn compare, uint64_t node_options) {
  if (!list || !data) return PSM_KV_LIST_ERR;
  psm_kv_list_compare_fn test = compare ? compare : list->compare;
  if (!test) return PSM_KV_LIST_ERR;
  auto *node = static_cast<psm_kv_list_node *>(psm_os_malloc(sizeof(psm_kv_list_node)));
  if (!node) return PSM_KV_LIST_ERR;
  memset(node, 0, sizeof *node);
  psm_sync_lock_init(&node->lock, 0);
  node->options = node_options;
  node->data = data;
  // The node is complete before the lock is taken, so a failed allocation leaves the list
  // untouched and the lock covers just the linking.
  list_guard guard(list);
  // The new node goes before the first node for which the test is nonzero. A test that returns 1
  // puts it at the head; one that returns 0 throughout puts it at the tail.
  psm_kv_list_node *at = list->head;
  while (at && !test(node, at)) at = at->next;
  if (at) {
    node->next = at;
    node->prev = at->prev;
    if (at->prev) at->prev->next = node;
    else list->head = node;
    at->prev = node;
  } else {
    node->prev = list->tail;
    if (list->tail) list->tail->next = node;
    else list->head = node;
    list->tail = node;
  }
  list->count++;
  return 0;
}

psm_kv_list_node *psm_kv_list_find(psm_kv_list *list, psm_kv_list_match_fn match, const void *argument) {
  if (!list || !match) return nullptr;
  // The lock covers the search, not the caller's later use of the node, which must not be removed
  // meanwhile.
  list_guard guard(list);
  for (psm_kv_list_node *n = list->head; n; n = n->next)
    if (match(n, argument)) return n;
  return nullptr;
}

void psm_kv_list_remove(psm_kv_list *list, psm_kv_list_node *node, int release, psm_kv_list_free_fn free_data) {
  if (!list || !node) return;
  list_guard guard(list);
  unlink_and_free(list, node, release, free_data);
}

void psm_kv_list_destroy(psm_kv_list *list, psm_kv_list_free_fn free_data) {
  if (!list) return;
  {
    // The inner scope ends the guard first: its unlock needs the lock that is torn down below.
    list_guard guard(list);
    while (list->head) unlink_and_free(list, list->head, 1, free_data);
  }
  psm_sync_lock_deinit(&list->lock);
  if (has(list->options, PSM_KV_LIST_OPT_ALLOCATED)) psm_os_free(list);
}
