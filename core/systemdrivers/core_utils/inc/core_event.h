/* Core event notifications: callbacks registered per event number at one of
 * three priority levels, all called by one notify, priority 0 first. */
#ifndef CORE_EVENT_H
#define CORE_EVENT_H

#include <stdint.h>

#include "core_pool.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_EVENT_PRIORITIES 3u

typedef void (*CoreEventCallback)(uint32_t event, void *payload, void *argument);

typedef struct CoreEventNode {
  CoreEventCallback callback;
  void *argument;
  struct CoreEventNode *next;
  struct CoreEventNode *prev;
} CoreEventNode;

typedef struct {
  uint32_t highest_event;  /* event count - 1 */
  CoreEventNode **heads;   /* [event * 3 + priority] */
  void *pool_memory;       /* the nodes' first block */
  CorePool pool;
  vekt_mutex_t lock;       /* held while callbacks run */
} CoreEventNotification;

/* The object, or null when the count is 0 or memory runs out. A null object
 * is fatal. */
CoreEventNotification *Core_EventNotificationCreate(CoreEventNotification *object, uint32_t event_count);
/* 1 when added; 0 when the same callback and argument are already there, or
 * for a null object or callback, a priority of 3 or more, or an event above
 * the highest. */
int Core_EventRegister(CoreEventNotification *object, uint32_t event, CoreEventCallback callback, uint32_t priority,
                       void *argument);
/* 1 when removed, 0 otherwise. */
int Core_EventDeregister(CoreEventNotification *object, uint32_t event, CoreEventCallback callback,
                         uint32_t priority, void *argument);
/* Calls every callback of the event, priority 0 first and within a priority
 * the most recent registration first; returns how many were called. A
 * callback must not register or deregister on the same object. A null object
 * is fatal. */
uint32_t Core_EventNotify(CoreEventNotification *object, uint32_t event, void *payload);

#ifdef __cplusplus
}
#endif

#endif
