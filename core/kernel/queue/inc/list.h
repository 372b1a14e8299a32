/* The second list service: a null-terminated queue and a key-ordered doubly
 * linked list, each record with its own mutex. Elements are caller-owned and
 * start with the list's link record. Positional arguments (before, after,
 * the split point) must be elements of the list: anything else is fatal. */
#ifndef LIST_H
#define LIST_H

#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*list_compare_func_type)(void *element, void *parameter);

/* Null-terminated queue: the last element's next is null; empty is head and
 * tail null. */
typedef struct list_queue_link_struct {
  struct list_queue_link_struct *next;
} list_queue_link_type;

typedef struct {
  list_queue_link_type *head;
  list_queue_link_type *tail;
  int32_t count;
  uint32_t reserved;
  vekt_mutex_t mutex;
} list_queue_type;

void list_queue_init(list_queue_type *queue);
void list_queue_put(list_queue_type *queue, void *element);
/* The element keeps its stale next pointer. */
void *list_queue_get(list_queue_type *queue);
void *list_queue_check_head(list_queue_type *queue);
void *list_queue_check_tail(list_queue_type *queue);
void *list_queue_next(list_queue_type *queue, void *element);
/* Null when element is the head or not in the queue. */
void *list_queue_find_predecessor(list_queue_type *queue, void *element);
void list_queue_insert_before(list_queue_type *queue, void *element, void *before);
void list_queue_insert_after(list_queue_type *queue, void *element, void *after);
/* An element not in the queue is left alone. */
void list_queue_delete(list_queue_type *queue, void *element);
void *list_queue_search(list_queue_type *queue, list_compare_func_type compare, void *parameter);
void list_queue_append(list_queue_type *queue, list_queue_type *second);
/* element and everything behind it become second (whose earlier contents
 * are dropped); queue ends at element's predecessor. */
void list_queue_split(list_queue_type *queue, void *element, list_queue_type *second);

/* Ordered list. The mode word is an order or'ed with a placement. */
#define LIST_ORDER_ASCENDING 0x1u
#define LIST_ORDER_DESCENDING 0x2u
#define LIST_PLACE_BEFORE_EQUAL 0x1000u
#define LIST_PLACE_AFTER_EQUAL 0x2000u

typedef struct list_ordered_link_struct {
  struct list_ordered_link_struct *next;
  struct list_ordered_link_struct *prev;
  uint32_t key;
} list_ordered_link_type;

typedef struct {
  list_ordered_link_type *head;
  list_ordered_link_type *tail;
  int32_t count;
  uint32_t mode;
  vekt_mutex_t mutex;
} list_ordered_type;

void list_ordered_init(list_ordered_type *list, uint32_t order, uint32_t placement);
/* 0 when placed; 1, with nothing inserted, when the list's mode is not one
 * of the four order and placement pairs. */
int list_ordered_insert(list_ordered_type *list, void *element, uint32_t key);
void *list_ordered_get_head(list_ordered_type *list);
void *list_ordered_get_tail(list_ordered_type *list);
int32_t list_ordered_count(list_ordered_type *list);
void *list_ordered_peek_head(list_ordered_type *list);
void *list_ordered_peek_tail(list_ordered_type *list);
void *list_ordered_next(list_ordered_type *list, void *element);
void *list_ordered_prev(list_ordered_type *list, void *element);
/* An element not in the list is left alone. */
void list_ordered_delete(list_ordered_type *list, void *element);
void *list_ordered_search(list_ordered_type *list, list_compare_func_type compare, void *parameter);
void list_ordered_append(list_ordered_type *list, list_ordered_type *second);
void list_ordered_split(list_ordered_type *list, void *element, list_ordered_type *second);
/* Merges second into list in key order and empties it: 0, or 1 (nothing
 * moved) when the two modes differ or are not a valid pair. */
int list_ordered_merge(list_ordered_type *list, list_ordered_type *second);

#ifdef __cplusplus
}
#endif

#endif
