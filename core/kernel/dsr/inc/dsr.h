/* Deferred service routines: work that interrupt handlers and callers that
 * must not block hand to a pool of worker threads. An object is made once
 * and enqueued as often as needed; its callback runs on a worker of its
 * kind, highest priority first. */
#ifndef DSR_H
#define DSR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Priorities: a higher value runs earlier. */
#define DSR_PRI_LOW 0u
#define DSR_PRI_MEDIUM 1u
#define DSR_PRI_HIGH 2u
#define DSR_PRI_COUNT 3u

/* Kinds: the interrupt-level set (four workers "DSR_ISR_%d", enqueued from
 * interrupt handlers or threads) and the task-level set (two workers
 * "DSR_WORKLOOP_%d", enqueued from threads only). */
#define DSR_CONTEXT_ISR 0u
#define DSR_CONTEXT_WORKLOOP 1u

typedef struct dsr_obj dsr_obj;

typedef void (*dsr_cb)(dsr_obj *object, void *context, void *argument);

struct dsr_obj {
  dsr_obj *next; /* in the pending list of its kind */
  dsr_cb callback;
  void *context;  /* given at creation */
  void *argument; /* given by the enqueue that queued it */
  uint8_t priority;
  uint8_t pending; /* 1 while in a pending list */
  uint8_t kind;
};

/* 1 and the new object from the system heap; 0 for a null out pointer or
 * callback, a priority of 3 or more, or no memory. The kind is stored as
 * given. */
int dsr_create(dsr_obj **object, dsr_cb callback, void *context, uint32_t priority, uint32_t kind);
/* 1 when queued and a worker signalled; 0 before dsr_init, for null, or when
 * the object is already pending (the pending call keeps its argument). */
int dsr_enqueue(dsr_obj *object, void *argument);
/* Unlinks a pending object and frees it; 0 for null, else 1. Not while its
 * callback may be running. */
int dsr_destroy(dsr_obj *object);
/* The start-up initialiser "dsr": creates both worker sets. */
void dsr_init(void);

#ifdef __cplusplus
}
#endif

#endif
