/* Core work queues: values posted by any thread are handed, one at a time and
 * in posting order, to the queue's handler on the deferred-service work loop.
 * Each queue keeps a self-sizing set of workers, one deferred call each. */
#ifndef CORE_WORKQUEUE_H
#define CORE_WORKQUEUE_H

#include <stdint.h>

#include "dsr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with each posted value; anything but 0 is a fatal error. */
typedef int (*CoreWorkQueueHandler)(void *value);

typedef struct CoreWorkQueue CoreWorkQueue;

typedef struct CoreWorker {
  struct CoreWorker *next;
  struct CoreWorker *prev;
  CoreWorkQueue *queue;
  dsr_obj *dsr;  /* its deferred call */
  uint8_t busy;  /* an item is queued to it or running */
} CoreWorker;

struct CoreWorkQueue {
  CoreWorker *head;
  CoreWorker *tail;
  uint32_t workers_added;   /* ever */
  uint32_t workers_current;
  uint32_t workers_free;
  uint32_t workers_retired;
  CoreWorkQueueHandler handler;
};

/* The floor of ready workers, and the step by which a queue grows. */
#define CORE_WORKQUEUE_WORKERS 10u

/* Makes a queue with 10 workers and stores it in *queue; returns 0. Running
 * out of memory or deferred calls is fatal. */
int Core_WorkQueueCreate(CoreWorkQueue **queue, CoreWorkQueueHandler handler);

/* 0 when queued: the value (from the system heap, or null) then belongs to
 * the queue, which frees it after the handler has run. -1 when the deferred
 * call could not be queued: the value stays the caller's. Thread context
 * only: the item comes from the system heap and the queue lock is an RTOS
 * mutex, so a post from an interrupt handler is fatal. */
int Core_NotifyPost(CoreWorkQueue *queue, void *value);

#ifdef __cplusplus
}
#endif

#endif
