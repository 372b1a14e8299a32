/* The client core's circular doubly linked lists with a head node: every
 * record starts with its links, so a link is also the record. */
#ifndef LWM2M_LIST_H
#define LWM2M_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Lwm2mList {
  struct Lwm2mList *prev;
  struct Lwm2mList *next;
} Lwm2mList;

static inline void lwm2m_list_init(Lwm2mList *head) { head->prev = head->next = head; }
static inline int lwm2m_list_empty(const Lwm2mList *head) { return head->next == head; }

static inline void lwm2m_list_insert_after(Lwm2mList *at, Lwm2mList *node) {
  node->prev = at;
  node->next = at->next;
  at->next->prev = node;
  at->next = node;
}

/* The head's prev is the last node: appending needs no walk. */
static inline void lwm2m_list_append(Lwm2mList *head, Lwm2mList *node) { lwm2m_list_insert_after(head->prev, node); }

static inline void lwm2m_list_remove(Lwm2mList *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = node;
}

#define LWM2M_LIST_FOR(type, var, head) \
  for (type *var = (type *)(void *)(head)->next; (Lwm2mList *)(void *)var != (head); \
       var = (type *)(void *)((Lwm2mList *)(void *)var)->next)

#ifdef __cplusplus
}
#endif

#endif
