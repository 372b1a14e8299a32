/* The singly linked list of the inter-processor links: elements are the
 * caller's records whose first word links to the next one; the list never
 * allocates or frees. */
#ifndef MPROC_LIST_H
#define MPROC_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void *first;
  void *last;
  uint32_t count;
} mproc_list;

/* Non-zero when the new element goes before the listed one. */
typedef int (*mproc_list_compare)(void *element, void *listed);

void mproc_list_init(mproc_list *list);
void mproc_list_append(mproc_list *list, void *element);
void mproc_list_insert_sorted(mproc_list *list, void *element, mproc_list_compare compare);
/* 0, or -1 when the element is not in the list. */
int mproc_list_remove(mproc_list *list, void *element);
void *mproc_list_first(const mproc_list *list);
void *mproc_list_next(const void *element);
uint32_t mproc_list_count(const mproc_list *list);
/* Appends every element of from to to, then empties from. */
void mproc_list_move_all(mproc_list *from, mproc_list *to);

#ifdef __cplusplus
}
#endif

#endif
