/* nimbList: a doubly linked list of opaque words with its own recursive
 * mutex, optional ownership of the items, uniqueness, sorted insertion
 * through a compare callback and a selection flag per item. The application
 * layer keeps its registries in it. */
#ifndef NIMB_LIST_H
#define NIMB_LIST_H

#include <stdint.h>

#include "nimb_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NIMBLIST_OWNS_ITEMS 1u
#define NIMBLIST_SORTED 2u
#define NIMBLIST_MULTI_SELECT 4u
#define NIMBLIST_UNIQUE 8u
#define NIMBLIST_NO_LOCK 16u

#define NIMBLIST_ERR_NONE 0u
#define NIMBLIST_ERR_INDEX 1u
#define NIMBLIST_ERR_NOT_FOUND 2u
#define NIMBLIST_ERR_DUPLICATE 3u

/* compare(key, item): 0 for a match, negative when key sorts before item. */
typedef int32_t (*nimbList_compare_fn)(uintptr_t key, uintptr_t item);
typedef void (*nimbList_free_fn)(uintptr_t item);
typedef struct {
  nimbList_compare_fn compare;
  nimbList_free_fn free;
} nimbList_callbacks;

typedef struct nimbList_node {
  struct nimbList_node *next;
  struct nimbList_node *prev;
  uintptr_t item;
  uint32_t selected;
} nimbList_node;

typedef struct nimbList_record {
  nimbList_node *head;
  nimbList_node *tail;
  uint32_t flags;
  nimbList_callbacks *callbacks;
  nimb_os_mtx_t mutex;
  uint32_t last_error;
} nimbList_record;

nimbList_record *nimbList_create(uint32_t flags, nimbList_callbacks *callbacks);
int32_t nimbList_lock(nimbList_record *list);
int32_t nimbList_unlock(nimbList_record *list);
int32_t nimbList_count(nimbList_record *list);
int32_t nimbList_add(nimbList_record *list, uintptr_t item);
int32_t nimbList_insertAt(nimbList_record *list, uintptr_t item, int32_t index);
int32_t nimbList_find(nimbList_record *list, uintptr_t key);
uintptr_t nimbList_getAt(nimbList_record *list, int32_t index);
int32_t nimbList_findItem(nimbList_record *list, uintptr_t key, uintptr_t *item);
int32_t nimbList_removeAt(nimbList_record *list, int32_t index);
uintptr_t nimbList_unlinkAt(nimbList_record *list, int32_t index);
int32_t nimbList_clear(nimbList_record *list);
int32_t nimbList_destroy(nimbList_record **list);
int32_t nimbList_destroyIfEmpty(nimbList_record **list);
int32_t nimbList_countSelected(nimbList_record *list);
int32_t nimbList_firstSelected(nimbList_record *list);
int32_t nimbList_getSelected(nimbList_record *list, uint16_t *indexes, int32_t max);
int32_t nimbList_select(nimbList_record *list, int32_t index);
int32_t nimbList_setSelection(nimbList_record *list, const uint16_t *indexes, int32_t count, uint32_t value);
int32_t nimbList_getCallbacks(nimbList_record *list, nimbList_callbacks *out);
int32_t nimbList_setCallbacks(nimbList_record *list, const nimbList_callbacks *in);
uint32_t nimbList_lastError(nimbList_record *list);

#ifdef __cplusplus
}
#endif

#endif
