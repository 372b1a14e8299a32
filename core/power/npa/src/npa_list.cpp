// The framework's one-word lists: bookkeeping for listeners and for the
// remote resources' deferred requests.
#include "npa_list.h"

#include "core_pool.h"
#include "err.h"

namespace {

// Keeps singly linked lists with head and tail pointers, so a push at either end takes constant
// time. The nodes of all lists come from this one pool, which npa_list_init_pool must configure
// before the first push. Between calls, head and tail are either both null or both set.
CorePool g_list_pool;

npa_list_elem *new_elem(void *data) {
  auto *e = static_cast<npa_list_elem *>(Core_PoolAlloc(&g_list_pool));
  if (!e) ERR_FATAL(0, 0, 0);
  e->next = nullptr;
  e->data = data;
  return e;
}

}  // namespace

void npa_list_init_pool(uint32_t initial_count, uint32_t grow_count) {
  const CorePoolConfigType cfg = {sizeof(npa_list_elem), initial_count, grow_count};
  Core_PoolConfig(&g_list_pool, &cfg);
}

void npa_list_push_front(npa_list *list, void *data) {
  npa_list_elem *e = new_elem(data);
  e->next = list->head;
  list->head = e;
  if (!list->tail) list->tail = e;
}

void npa_list_push_back(npa_list *list, void *data) {
  npa_list_elem *e = new_elem(data);
  if (list->tail) list->tail->next = e;
  else list->head = e;
  list->tail = e;
}

void *npa_list_pop_front(npa_list *list) {
  npa_list_elem *e = list->head;
  if (!e) return nullptr;
  list->head = e->next;
  // Without this, the next push_back would link its node onto the freed one.
  if (!list->head) list->tail = nullptr;
  void *data = e->data;
  Core_PoolFree(&g_list_pool, e);
  return data;
}

// Takes out every node that holds this word, not just the first: from A, B, A, removing A leaves B
// as both head and tail.
void npa_list_remove(npa_list *list, void *data) {
  npa_list_elem *prev = nullptr;
  for (npa_list_elem *e = list->head; e;) {
    npa_list_elem *next = e->next;
    if (e->data == data) {
      if (prev) prev->next = next;
      else list->head = next;
      if (list->tail == e) list->tail = prev;
      Core_PoolFree(&g_list_pool, e);
    } else {
      prev = e;
    }
    e = next;
  }
}

// fn must not remove the node it is called for, since the walk reads that node's next afterwards.
void npa_list_apply(npa_list *list, void (*fn)(void *data)) {
  for (npa_list_elem *e = list->head; e; e = e->next) fn(e->data);
}

void npa_list_apply2(npa_list *list, void (*fn)(void *data, void *arg), void *arg) {
  for (npa_list_elem *e = list->head; e; e = e->next) fn(e->data, arg);
}

void npa_list_clear_with(npa_list *list, void (*destructor)(void *data)) {
  while (list->head) {
    if (destructor) destructor(list->head->data);
    npa_list_pop_front(list);
  }
}

void npa_list_clear(npa_list *list) { npa_list_clear_with(list, nullptr); }
