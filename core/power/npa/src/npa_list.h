// The framework's singly linked lists of one data word per node, from the
// list-node pool. No locking of their own: the caller serialises.
#ifndef NPA_LIST_H
#define NPA_LIST_H

#include <stdint.h>

typedef struct npa_list_elem {
  struct npa_list_elem *next;
  void *data;
} npa_list_elem;

typedef struct {
  npa_list_elem *head;
  npa_list_elem *tail;
} npa_list;

void npa_list_init_pool(uint32_t initial_count, uint32_t grow_count);
void npa_list_push_front(npa_list *list, void *data);
void npa_list_push_back(npa_list *list, void *data);
void *npa_list_pop_front(npa_list *list); /* 0 for an empty list */
void npa_list_remove(npa_list *list, void *data);
void npa_list_apply(npa_list *list, void (*fn)(void *data));
void npa_list_apply2(npa_list *list, void (*fn)(void *data, void *arg), void *arg);
void npa_list_clear(npa_list *list);
void npa_list_clear_with(npa_list *list, void (*destructor)(void *data));

#endif
