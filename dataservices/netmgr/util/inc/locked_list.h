/* A small doubly linked list whose record carries its own lock and whose
 * nodes carry a data pointer; an order function places new nodes and a free
 * function disposes of node data. */
#ifndef LOCKED_LIST_H
#define LOCKED_LIST_H

#include <stddef.h>
#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t low;
  uint32_t high;
} flag_pair;

void flag_pair_set(flag_pair *pair, uint32_t low, uint32_t high);
int flag_pair_test(uint32_t low, uint32_t high, uint32_t mask_low, uint32_t mask_high, int any);

/* List lock options (low word). */
#define LIST_LOCK_OPT_EVENT 0x1u

typedef struct {
  vekt_mutex_t mutex;
  vekt_signal_t event; /* bit 0; only with LIST_LOCK_OPT_EVENT */
  flag_pair options;
} list_lock;

/* List options (low word). */
#define LOCKED_LIST_OPT_ALLOCATED 0x1u
#define LOCKED_LIST_OPT_LOCKED 0x4u
#define LOCKED_LIST_OPT_EVENT 0x8u

#define LOCKED_LIST_ERR 5

struct locked_list;
struct locked_list_node;
typedef int (*locked_list_order_fn)(struct locked_list_node *new_node, struct locked_list_node *existing);
typedef void (*locked_list_free_fn)(struct locked_list_node *node, struct locked_list *list, uint32_t flag,
                                    void *arg);
typedef int (*locked_list_pred_fn)(struct locked_list_node *node, void *arg);

typedef struct locked_list_node {
  list_lock lock;
  uint32_t option1;
  uint32_t option2;
  void *data;
  struct locked_list_node *prev;
  struct locked_list_node *next;
} locked_list_node;

typedef struct locked_list {
  char name[128];
  list_lock lock;
  locked_list_node *head;
  locked_list_node *tail;
  locked_list_order_fn order;
  locked_list_free_fn free_fn;
  flag_pair options;
  uint32_t count;
} locked_list;

locked_list *locked_list_create(locked_list *list, locked_list_order_fn order, locked_list_free_fn free_fn,
                                uint32_t options_low, uint32_t options_high);
int locked_list_insert(locked_list *list, void *data, locked_list_order_fn order, uint32_t option1, uint32_t option2);
locked_list_node *locked_list_find(locked_list *list, locked_list_pred_fn pred, void *arg);
void locked_list_remove_node(locked_list *list, locked_list_node *node, int free_requested, locked_list_free_fn free_fn);
void locked_list_destroy(locked_list *list, locked_list_free_fn free_fn);

int list_lock_init(list_lock *lock, uint32_t options_low, uint32_t options_high);
void list_lock_destroy(list_lock *lock);
int list_lock_acquire(list_lock *lock);
int list_lock_release(list_lock *lock);
int list_lock_signal(list_lock *lock);
int list_lock_wait(list_lock *lock, uint32_t milliseconds);
int list_lock_timed_wait(list_lock *lock, uint32_t milliseconds);

void *zalloc_bytes(size_t size);
void free_and_clear(void **pointer);

#ifdef __cplusplus
}
#endif

#endif
