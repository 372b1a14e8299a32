// ds_list: nodes from the system heap unless the caller brings its own.
#include "ds_list.h"

#include <cstring>

#include "ds_log.h"
#include "memheap.h"

namespace {

ds_dll_node *new_node(ds_dll_node *node, const void *data) {
  node = ds_dll_init(node);
  if (node) node->data = data;
  return node;
}

ds_dll_node *head_of(ds_dll_node *node) {
  while (node->prev) node = node->prev;
  return node;
}

void link_after(ds_dll_node *at, ds_dll_node *node) {
  node->prev = at;
  node->next = at->next;
  if (at->next) at->next->prev = node;
  at->next = node;
}

// Unlinks a node of a list whose tail pointer must be consistent: a tail
// with a successor means the list is broken, and nothing is touched.
ds_dll_node *unlink(ds_dll_node **tail, ds_dll_node *node, const char *who) {
  if (!tail || !*tail || (*tail)->next) return nullptr;
  if (node == *tail && node->next) {
    DS_LOG("%s: already tail! node->next:[0x%x]", who, (unsigned)(uintptr_t)node->next);
    return nullptr;
  }
  if (node == *tail) *tail = node->prev;
  node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
  node->next = node->prev = nullptr;
  return node;
}

}  // namespace

extern "C" ds_dll_node *ds_dll_init(ds_dll_node *node) {
  if (!node) node = static_cast<ds_dll_node *>(sys_malloc(sizeof *node));
  if (node) memset(node, 0, sizeof *node);
  return node;
}

extern "C" ds_dll_node *ds_dll_enq(ds_dll_node *head, ds_dll_node *node, const void *data) {
  if (!head) return nullptr;
  ds_dll_node *last = head;
  while (last->next) last = last->next;
  node = new_node(node, data);
  if (node) link_after(last, node);
  return node;
}

extern "C" ds_dll_node *ds_dll_insert(ds_dll_node *head, ds_dll_node *node, const void *data, uint32_t position) {
  if (!head) return nullptr;
  ds_dll_node *at = head;
  for (uint32_t i = 0; i < position && at->next; ++i) at = at->next;
  node = new_node(node, data);
  if (node) link_after(at, node);
  return node;
}

extern "C" ds_dll_node *ds_dll_deq(ds_dll_node *node, ds_dll_node **tail, const void **data) {
  if (!node) return nullptr;
  ds_dll_node *head = head_of(node);
  ds_dll_node *first = head->next;
  if (!first) return nullptr;
  head->next = first->next;
  if (first->next) first->next->prev = head;
  if (!head->next && tail) *tail = head;
  if (data) *data = first->data;
  first->data = nullptr;
  first->next = first->prev = nullptr;
  return first;
}

extern "C" ds_dll_node *ds_dll_search(ds_dll_node *head, const void *key, ds_dll_comp_f comp) {
  if (!head) {
    DS_LOG("ds_dll_search: Bad Param head NULL");
    return nullptr;
  }
  if (!comp) return nullptr;
  for (ds_dll_node *n = head->next; n; n = n->next)
    if (comp(key, n->data) == 0) return n;
  return nullptr;
}

extern "C" ds_dll_node *ds_dll_delete(ds_dll_node *head, ds_dll_node **tail, const void *key, ds_dll_comp_f comp) {
  if (!head || !comp) return nullptr;
  for (ds_dll_node *n = head->next; n; n = n->next)
    if (comp(key, n->data) == 0) return unlink(tail, n, "ds_dll_delete");
  return nullptr;
}

extern "C" ds_dll_node *ds_dll_delete_node(ds_dll_node *head, ds_dll_node **tail, ds_dll_node *node) {
  if (!head || !node || node == head) return nullptr;
  for (ds_dll_node *n = head->next; n; n = n->next)
    if (n == node) return unlink(tail, n, "ds_dll_delete_node");
  return nullptr;
}

extern "C" ds_dll_node *ds_dll_next(ds_dll_node *node, const void **data) {
  if (!node) {
    DS_LOG("ds_dll_next: Bad Param node NULL");
    return nullptr;
  }
  ds_dll_node *next = node->next;
  if (data) *data = next ? next->data : nullptr;
  return next;
}

extern "C" const void *ds_dll_data(ds_dll_node *node) {
  if (!node) {
    DS_LOG("ds_dll_data: Bad Param node NULL");
    return nullptr;
  }
  return node->data;
}

extern "C" void ds_dll_free_node(ds_dll_node *node) { sys_free(node); }

extern "C" void ds_dll_destroy(ds_dll_node *node) {
  while (node) {
    ds_dll_node *next = node->next;
    if (node->data) sys_free(const_cast<void *>(node->data));
    sys_free(node);
    node = next;
  }
}
