/* ds_list: the data services' doubly linked list. A list is a head node
 * whose next is the first element and whose prev is null; callers keep a
 * tail pointer (the last node, or the head of an empty list). No lock:
 * callers serialise. */
#ifndef DS_LIST_H
#define DS_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ds_dll_node {
  struct ds_dll_node *next;
  struct ds_dll_node *prev;
  const void *data;
} ds_dll_node;
typedef ds_dll_node ds_dll_el_t;

/* 0 when key and data match. */
typedef long (*ds_dll_comp_f)(const void *key, const void *data);

ds_dll_node *ds_dll_init(ds_dll_node *node);
ds_dll_node *ds_dll_enq(ds_dll_node *head, ds_dll_node *node, const void *data);
ds_dll_node *ds_dll_insert(ds_dll_node *head, ds_dll_node *node, const void *data, uint32_t position);
ds_dll_node *ds_dll_deq(ds_dll_node *node, ds_dll_node **tail, const void **data);
ds_dll_node *ds_dll_delete(ds_dll_node *head, ds_dll_node **tail, const void *key, ds_dll_comp_f comp);
ds_dll_node *ds_dll_delete_node(ds_dll_node *head, ds_dll_node **tail, ds_dll_node *node);
ds_dll_node *ds_dll_search(ds_dll_node *head, const void *key, ds_dll_comp_f comp);
ds_dll_node *ds_dll_next(ds_dll_node *node, const void **data);
const void *ds_dll_data(ds_dll_node *node);
void ds_dll_free_node(ds_dll_node *node);
/* Frees every node from this one on, with each non-null data. */
void ds_dll_destroy(ds_dll_node *node);

#ifdef __cplusplus
}
#endif

#endif
