// Core work queues: each posted value rides on one worker's deferred call to
// the deferred-service work loop, where the queue's handler gets it. Workers
// are added ten at a time when all are busy and retire one by one after
// deliveries while more than the floor of ten stand idle.
#include "core_workqueue.h"

#include <string.h>

#include "core_workqueue_internal.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "vekt.h"
#include "vekt_intlock.h"

static_assert(sizeof(CoreWorker) == 20, "a worker is five words");
static_assert(sizeof(CoreWorkQueue) == 28, "a queue is seven words");

#define WQ_FATAL(p1, p2, p3) ERR_FATAL_FILE("CoreObjectQueue.c", p1, p2, p3)

namespace {

struct posted_item {
  CoreWorker *worker;
  void *value;
};
static_assert(sizeof(posted_item) == 8, "a posted item is two words");

// One queue lock for the worker lists and counts of every queue, and one
// handler lock, held across each handler call, so that the handlers of all
// queues run one at a time and a queue's items run in posting order even
// when several work-loop threads pick them up.
vekt_mutex_t g_queue_lock;
vekt_mutex_t g_handler_lock;
bool g_locks_made;

constexpr uint32_t kDsrPriority = DSR_PRI_MEDIUM;
constexpr uint32_t kDsrKind = DSR_CONTEXT_WORKLOOP;

void make_locks() {
  // Nothing in mutex creation can block or wake another thread, so masking
  // interrupts keeps a second creator out.
  uint32_t posture = vekt_int_lock();
  if (!g_locks_made) {
    if (vekt_pimutex_init(&g_queue_lock) != VEKT_OK || vekt_pimutex_init(&g_handler_lock) != VEKT_OK)
      WQ_FATAL(0, 0, 0);
    g_locks_made = true;
  }
  vekt_int_unlock(posture);
}

void lock(vekt_mutex_t *m) {
  if (vekt_pimutex_lock(m) != VEKT_OK) WQ_FATAL(m, 0, 0);
}

void unlock(vekt_mutex_t *m) { vekt_pimutex_unlock(m); }

void deliver(dsr_obj *, void *, void *argument);

// Links n new workers at the head (or the tail) of the queue; returns how
// many were added. Called with the queue lock held, or before the queue is
// shared.
uint32_t add_workers(CoreWorkQueue *q, uint32_t n, bool at_tail) {
  CoreWorker *first = nullptr;
  CoreWorker *last = nullptr;
  uint32_t added = 0;
  for (; added < n; added++) {
    auto *w = static_cast<CoreWorker *>(sys_calloc(1, sizeof(CoreWorker)));
    if (!w) WQ_FATAL(q, added, 0);
    w->queue = q;
    if (!dsr_create(&w->dsr, deliver, w, kDsrPriority, kDsrKind)) {
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_FATAL, "FATAL:OS:%d:0x%X: dsr_create failed.", added, (uintptr_t)q);
      // Without a single new worker a post could never find a free one.
      if (added == 0) WQ_FATAL(q, 0, 0);
      sys_free(w);
      break;
    }
    w->prev = last;
    if (last)
      last->next = w;
    else
      first = w;
    last = w;
  }
  if (!first) return 0;
  if (at_tail || !q->head) {
    first->prev = q->tail;
    if (q->tail)
      q->tail->next = first;
    else
      q->head = first;
    q->tail = last;
  } else {
    last->next = q->head;
    q->head->prev = last;
    q->head = first;
  }
  q->workers_added += added;
  q->workers_current += added;
  q->workers_free += added;
  return added;
}

CoreWorker *first_free(CoreWorkQueue *q) {
  for (CoreWorker *w = q->head; w; w = w->next)
    if (!w->busy) return w;
  return nullptr;
}

void unlink(CoreWorkQueue *q, CoreWorker *w) {
  if (w->prev)
    w->prev->next = w->next;
  else
    q->head = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else
    q->tail = w->prev;
  w->next = w->prev = nullptr;
}

// The worker's deferred call, on a work-loop thread.
void deliver(dsr_obj *, void *, void *argument) {
  auto *item = static_cast<posted_item *>(argument);
  if (!item) WQ_FATAL(0, 0, 0);
  CoreWorker *w = item->worker;
  CoreWorkQueue *q = w ? w->queue : nullptr;
  if (!q) WQ_FATAL(item, w, 0);
  if (!q->handler) WQ_FATAL(item, q, 0);

  lock(&g_handler_lock);
  int rc = q->handler(item->value);
  if (rc != 0) WQ_FATAL(q, item->value, rc);

  lock(&g_queue_lock);
  if (q->workers_current > CORE_WORKQUEUE_WORKERS && q->workers_free >= CORE_WORKQUEUE_WORKERS) {
    unlink(q, w);
    q->workers_current--;
    q->workers_retired++;
    unlock(&g_queue_lock);
    // Safe inside its own callback: the work loop does not touch an object
    // again once its callback has been called.
    if (!dsr_destroy(w->dsr)) WQ_FATAL(q, w, 0);
    sys_free(w);
  } else {
    w->busy = 0;
    q->workers_free++;
    unlock(&g_queue_lock);
  }

  sys_free(item->value);
  sys_free(item);
  unlock(&g_handler_lock);
}

}  // namespace

void core_workqueue_reset() {
  memset(&g_queue_lock, 0, sizeof g_queue_lock);
  memset(&g_handler_lock, 0, sizeof g_handler_lock);
  g_locks_made = false;
}

extern "C" int Core_WorkQueueCreate(CoreWorkQueue **queue, CoreWorkQueueHandler handler) {
  if (!queue) WQ_FATAL(0, handler, 0);
  make_locks();
  auto *q = static_cast<CoreWorkQueue *>(sys_calloc(1, sizeof(CoreWorkQueue)));
  if (!q) WQ_FATAL(queue, 0, 0);
  add_workers(q, CORE_WORKQUEUE_WORKERS, false);
  q->handler = handler;
  *queue = q;
  return 0;
}

extern "C" int Core_NotifyPost(CoreWorkQueue *queue, void *value) {
  if (!queue) WQ_FATAL(0, value, 0);
  // The item below and the value come from the system heap and the queue
  // lock is an RTOS mutex: none of them is there for an interrupt handler.
  if (vekt_isr_context()) WQ_FATAL(queue, value, 0);
  auto *item = static_cast<posted_item *>(sys_malloc(sizeof(posted_item)));
  if (!item) WQ_FATAL(queue, value, 0);

  lock(&g_queue_lock);
  CoreWorker *w = first_free(queue);
  if (!w) {
    add_workers(queue, CORE_WORKQUEUE_WORKERS, false);
    w = first_free(queue);
    if (!w) WQ_FATAL(queue, queue->workers_current, 0);
  }
  w->busy = 1;
  queue->workers_free--;
  unlock(&g_queue_lock);

  *item = posted_item{w, value};
  if (dsr_enqueue(w->dsr, item)) return 0;

  // Not queued: the worker goes back to the free ones, and the value, never
  // accepted, stays with the caller.
  lock(&g_queue_lock);
  w->busy = 0;
  queue->workers_free++;
  unlock(&g_queue_lock);
  sys_free(item);
  return -1;
}
