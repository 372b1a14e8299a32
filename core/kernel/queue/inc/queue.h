/* The general linked queue: a locked FIFO of caller-owned records, each of
 * which starts with a queue_link_type word. The queue allocates nothing. */
#ifndef QUEUE_H
#define QUEUE_H

#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first word of every record that can be queued: the next record, or
 * the queue itself after the last one; null while not queued. */
typedef struct queue_link_struct {
  struct queue_link_struct *next_ptr;
} queue_link_type;

typedef struct {
  queue_link_type *head; /* the queue itself when empty */
  queue_link_type *tail; /* the queue itself when empty */
  int32_t count;
  uint32_t reserved;
  vekt_mutex_t lock;
} queue_type;

/* compare(element, parameter): nonzero for the element sought. */
typedef int (*queue_compare_func_type)(void *element, void *parameter);

/* Interrupt handlers may not use a queue: every call takes its mutex, for
 * the call's own duration only. */
queue_type *queue_init(queue_type *queue);
void queue_destroy(queue_type *queue);
queue_link_type *queue_link(void *element, queue_link_type *link);
void queue_put(queue_type *queue, void *element);
void *queue_get(queue_type *queue);
void *queue_last_get(queue_type *queue);
int32_t queue_cnt(queue_type *queue);
void *queue_check(queue_type *queue);
void *queue_last_check(queue_type *queue);
void *queue_next(queue_type *queue, void *element);
/* before must be an element of the queue; use queue_put to add at the end. */
void queue_insert(queue_type *queue, void *element, void *before);
void queue_delete(queue_type *queue, void *element);
int queue_delete_ext(queue_type *queue, void *element);
void queue_append(queue_type *destination, queue_type *source);
/* Not atomic: the lock is taken once per step of the walk. */
void *queue_linear_search(queue_type *queue, queue_compare_func_type compare, void *parameter);

#ifdef __cplusplus
}
#endif

#endif
