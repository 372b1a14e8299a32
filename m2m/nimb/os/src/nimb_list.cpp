// nimbList: the locked lists of the application layer's registries. Every
// operation runs under the list's recursive mutex, so callers may nest them
// (find, then getAt) under one nimbList_lock.
#include "nimb_list.h"

#include "tx_api.h"

namespace {

// The list's mutex for one operation; a list without one is the caller's
// to protect.
nimb_os_mtx_t mutex_of(const nimbList_record *l) { return l ? l->mutex : nullptr; }

bool matches(const nimbList_record *l, uintptr_t key, uintptr_t item) {
  return l->callbacks->compare ? l->callbacks->compare(key, item) == 0 : item == key;
}

int32_t count_of(const nimbList_record *l) {
  int32_t n = 0;
  for (nimbList_node *p = l->head; p; p = p->next) n++;
  return n;
}

nimbList_node *node_at(const nimbList_record *l, int32_t index) {
  if (index < 0) return nullptr;
  nimbList_node *p = l->head;
  for (int32_t i = 0; p && i < index; i++) p = p->next;
  return p;
}

int32_t find_locked(nimbList_record *l, uintptr_t key) {
  int32_t i = 0;
  for (nimbList_node *p = l->head; p; p = p->next, i++)
    if (matches(l, key, p->item)) return static_cast<int16_t>(i);
  l->last_error = NIMBLIST_ERR_NOT_FOUND;
  return -1;
}

void unlink(nimbList_record *l, nimbList_node *n) {
  if (n->prev) n->prev->next = n->next;
  else l->head = n->next;
  if (n->next) n->next->prev = n->prev;
  else l->tail = n->prev;
}

void free_item(nimbList_record *l, uintptr_t item) {
  if (!(l->flags & NIMBLIST_OWNS_ITEMS)) return;
  if (l->callbacks->free) l->callbacks->free(item);
  else nimb_os_free(reinterpret_cast<void *>(item));
}

int32_t insert_locked(nimbList_record *l, uintptr_t item, int32_t index) {
  auto *n = static_cast<nimbList_node *>(nimb_os_calloc(1, sizeof(nimbList_node)));
  if (!n) return -1;
  n->item = item;
  nimbList_node *at = l->head;
  int32_t i = 0;
  for (; at && i < index; i++) at = at->next;
  if (at && index >= 0) {
    n->next = at;
    n->prev = at->prev;
    if (at->prev) at->prev->next = n;
    else l->head = n;
    at->prev = n;
    l->last_error = NIMBLIST_ERR_NONE;
    return static_cast<int16_t>(index);
  }
  // Beyond the end: appended, and the index was not reached.
  n->prev = l->tail;
  if (l->tail) l->tail->next = n;
  else l->head = n;
  l->tail = n;
  if (index >= 0 && i == index) {
    l->last_error = NIMBLIST_ERR_NONE;
    return static_cast<int16_t>(index);
  }
  l->last_error = NIMBLIST_ERR_INDEX;
  return -1;
}

bool multi(const nimbList_record *l) { return (l->flags & NIMBLIST_MULTI_SELECT) != 0; }

}  // namespace

extern "C" nimbList_record *nimbList_create(uint32_t flags, nimbList_callbacks *callbacks) {
  auto *l = static_cast<nimbList_record *>(nimb_os_calloc(1, sizeof(nimbList_record)));
  if (!l) return nullptr;
  // The list keeps its own copy of the two words: a caller that swaps the
  // compare function for a search changes this list only, never another
  // list made from the same record.
  l->callbacks = static_cast<nimbList_callbacks *>(nimb_os_calloc(1, sizeof(nimbList_callbacks)));
  if (!l->callbacks) {
    nimb_os_free(l);
    return nullptr;
  }
  if (callbacks) *l->callbacks = *callbacks;
  l->flags = flags;
  if (!(flags & NIMBLIST_NO_LOCK)) {
    nimb_os_attr_t attr = nullptr;
    uint32_t r = nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, 4u, 0u,
                                         reinterpret_cast<uint32_t>("nimbList"), 1u);
    if (r == 0) r = nimb_os_mtx_init(&l->mutex, &attr);
    if (r != 0) {
      if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
      nimb_os_free(l->callbacks);
      nimb_os_free(l);
      return nullptr;
    }
  }
  return l;
}

extern "C" int32_t nimbList_lock(nimbList_record *list) {
  if (!list) return -3;
  if (!list->mutex) return -1;
  return nimb_os_mtx_get(list->mutex, TX_WAIT_FOREVER) == 0 ? 0 : -2;
}

extern "C" int32_t nimbList_unlock(nimbList_record *list) {
  if (!list) return -3;
  if (list->flags & NIMBLIST_NO_LOCK) return 0;
  if (!list->mutex) return -1;
  return nimb_os_mtx_put(list->mutex) == 0 ? 0 : -2;
}

extern "C" int32_t nimbList_count(nimbList_record *list) {
  if (!list) return 0;
  nimb_os_mtx_guard g(mutex_of(list));
  return count_of(list);
}

extern "C" int32_t nimbList_add(nimbList_record *list, uintptr_t item) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  if ((list->flags & NIMBLIST_UNIQUE) && find_locked(list, item) >= 0) {
    list->last_error = NIMBLIST_ERR_DUPLICATE;
    return -2;
  }
  if (!list->head) return insert_locked(list, item, 0);
  if (list->flags & NIMBLIST_SORTED) {
    int32_t i = 0;
    for (nimbList_node *p = list->head; p; p = p->next, i++) {
      bool before = list->callbacks->compare ? list->callbacks->compare(item, p->item) < 0 : p->item > item;
      if (before) return insert_locked(list, item, i);
    }
  }
  return insert_locked(list, item, count_of(list));
}

extern "C" int32_t nimbList_insertAt(nimbList_record *list, uintptr_t item, int32_t index) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  return insert_locked(list, item, index);
}

extern "C" int32_t nimbList_find(nimbList_record *list, uintptr_t key) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  return find_locked(list, key);
}

extern "C" uintptr_t nimbList_getAt(nimbList_record *list, int32_t index) {
  if (!list) return 0;
  nimb_os_mtx_guard g(mutex_of(list));
  nimbList_node *n = node_at(list, index);
  if (!n) {
    list->last_error = NIMBLIST_ERR_INDEX;
    return 0;
  }
  return n->item;
}

extern "C" int32_t nimbList_findItem(nimbList_record *list, uintptr_t key, uintptr_t *item) {
  if (!list || !item) return -1;
  nimb_os_mtx_guard g(mutex_of(list));
  int32_t i = find_locked(list, key);
  if (i < 0) return 0;
  *item = node_at(list, i)->item;
  return 1;
}

extern "C" int32_t nimbList_removeAt(nimbList_record *list, int32_t index) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  nimbList_node *n = node_at(list, index);
  if (!n) {
    list->last_error = NIMBLIST_ERR_INDEX;
    return -1;
  }
  unlink(list, n);
  uintptr_t item = n->item;
  nimb_os_free(n);
  free_item(list, item);
  list->last_error = NIMBLIST_ERR_NONE;
  return count_of(list);
}

extern "C" uintptr_t nimbList_unlinkAt(nimbList_record *list, int32_t index) {
  if (!list) return 0;
  nimb_os_mtx_guard g(mutex_of(list));
  nimbList_node *n = node_at(list, index);
  if (!n) {
    list->last_error = NIMBLIST_ERR_INDEX;
    return 0;
  }
  unlink(list, n);
  uintptr_t item = n->item;
  nimb_os_free(n);
  list->last_error = NIMBLIST_ERR_NONE;
  return item;
}

extern "C" int32_t nimbList_clear(nimbList_record *list) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  while (list->head) nimbList_removeAt(list, 0);
  return 0;
}

extern "C" int32_t nimbList_destroy(nimbList_record **list) {
  if (!list) return -3;
  if (!*list) return -2;
  nimbList_record *l = *list;
  nimbList_clear(l);
  if (l->mutex) nimb_os_mtx_deinit(l->mutex);
  nimb_os_free(l->callbacks);
  nimb_os_free(l);
  *list = nullptr;
  return 0;
}

extern "C" int32_t nimbList_destroyIfEmpty(nimbList_record **list) {
  if (!list) return -3;
  if (!*list) return -2;
  if (nimbList_count(*list) != 0) return -1;
  return nimbList_destroy(list);
}

extern "C" int32_t nimbList_countSelected(nimbList_record *list) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  int32_t n = 0;
  for (nimbList_node *p = list->head; p; p = p->next)
    if (p->selected) n++;
  return n;
}

extern "C" int32_t nimbList_firstSelected(nimbList_record *list) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  if (!multi(list)) {
    int32_t i = 0;
    for (nimbList_node *p = list->head; p; p = p->next, i++)
      if (p->selected) return i;
  }
  list->last_error = NIMBLIST_ERR_INDEX;
  return -1;
}

extern "C" int32_t nimbList_getSelected(nimbList_record *list, uint16_t *indexes, int32_t max) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  if (!multi(list) || !indexes) {
    list->last_error = NIMBLIST_ERR_INDEX;
    return -1;
  }
  int32_t n = 0, i = 0;
  for (nimbList_node *p = list->head; p && n < max; p = p->next, i++)
    if (p->selected) indexes[n++] = static_cast<uint16_t>(i);
  return n;
}

extern "C" int32_t nimbList_select(nimbList_record *list, int32_t index) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  if (multi(list)) {
    list->last_error = NIMBLIST_ERR_INDEX;
    return -1;
  }
  if (index >= 0 && !node_at(list, index)) return -3;
  for (nimbList_node *p = list->head; p; p = p->next) p->selected = 0;
  if (index >= 0) node_at(list, index)->selected = 1;
  return 0;
}

extern "C" int32_t nimbList_setSelection(nimbList_record *list, const uint16_t *indexes, int32_t count,
                                         uint32_t value) {
  if (!list) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  if (!multi(list)) {
    list->last_error = NIMBLIST_ERR_INDEX;
    return -1;
  }
  int32_t set = 0;
  if (count == -1) {
    for (nimbList_node *p = list->head; p; p = p->next, set++) p->selected = value;
    return set;
  }
  if (!indexes) return 0;
  for (int32_t i = 0; i < count; i++) {
    nimbList_node *n = node_at(list, indexes[i]);
    if (!n) continue;
    n->selected = value;
    set++;
  }
  return set;
}

extern "C" int32_t nimbList_getCallbacks(nimbList_record *list, nimbList_callbacks *out) {
  if (!list || !out) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  *out = *list->callbacks;
  return 0;
}

extern "C" int32_t nimbList_setCallbacks(nimbList_record *list, const nimbList_callbacks *in) {
  if (!list || !in) return -5;
  nimb_os_mtx_guard g(mutex_of(list));
  *list->callbacks = *in;
  return 0;
}

extern "C" uint32_t nimbList_lastError(nimbList_record *list) { return list ? list->last_error : 0; }
