// Deferred-service objects: creation, the priority-ordered pending lists and
// the choice of the worker to wake.
#include <cstddef>

#include "dsr_internal.h"
#include "err.h"
#include "memheap.h"
#include "vekt_intlock.h"

static_assert(offsetof(dsr_obj, callback) == 4 && offsetof(dsr_obj, context) == 8 &&
                  offsetof(dsr_obj, argument) == 12 && offsetof(dsr_obj, priority) == 16 &&
                  offsetof(dsr_obj, pending) == 17 && offsetof(dsr_obj, kind) == 18,
              "dsr_obj layout");
static_assert(sizeof(dsr_obj) == 20, "dsr_obj layout");

dsr_state_type dsr_state;

dsr_list_guard::dsr_list_guard(uint8_t kind) : kind_(kind) {
  switch (kind) {
  case DSR_CONTEXT_ISR:
    posture_ = vekt_int_lock();
    break;
  case DSR_CONTEXT_WORKLOOP:
    if (vekt_pimutex_lock(&dsr_state.workloop_lock) != VEKT_OK) ERR_FATAL(kind, 0, 0);
    break;
  default:
    ERR_FATAL(kind, 0, 0);
  }
}

dsr_list_guard::~dsr_list_guard() {
  if (kind_ == DSR_CONTEXT_ISR)
    vekt_int_unlock(posture_);
  else
    vekt_pimutex_unlock(&dsr_state.workloop_lock);
}

namespace {

// Behind every object of at least its priority, ahead of the first lower one.
void insert(dsr_kind_state &ks, dsr_obj *object) {
  dsr_obj **link = &ks.head;
  while (*link != nullptr && (*link)->priority >= object->priority) link = &(*link)->next;
  object->next = *link;
  *link = object;
}

// An idle worker when there is one, lowest index first; with all busy, the
// group takes turns, so the queued work is picked up by whichever finishes.
dsr_worker *choose_worker(dsr_kind_state &ks) {
  dsr_worker_group *group = ks.group;
  for (uint32_t i = 0; i < ks.worker_count; i++) {
    if (!group->workers[i].busy) {
      group->last_signalled = i;
      return &group->workers[i];
    }
  }
  dsr_worker *worker = &group->workers[group->last_signalled];
  group->last_signalled = (group->last_signalled + 1) % ks.worker_count;
  return worker;
}

}  // namespace

extern "C" int dsr_create(dsr_obj **object, dsr_cb callback, void *context, uint32_t priority, uint32_t kind) {
  if (object == nullptr || callback == nullptr || priority >= DSR_PRI_COUNT) return 0;
  auto *created = static_cast<dsr_obj *>(sys_malloc(sizeof(dsr_obj)));
  if (created == nullptr) return 0;
  *created = dsr_obj{nullptr, callback, context, nullptr, static_cast<uint8_t>(priority), 0,
                     static_cast<uint8_t>(kind)};
  *object = created;
  return 1;
}

extern "C" int dsr_enqueue(dsr_obj *object, void *argument) {
  if (object == nullptr || !dsr_state.initialised) return 0;
  dsr_worker *worker;
  dsr_kind_state *ks;
  {
    dsr_list_guard guard(object->kind);
    if (object->pending) return 0;
    ks = &dsr_state.kinds[object->kind];
    object->argument = argument;
    object->pending = 1;
    insert(*ks, object);
    worker = choose_worker(*ks);
  }
  if (vekt_signal_set(&ks->group->signal, 1u << worker->index) != VEKT_OK) ERR_FATAL(object, worker->index, 0);
  return 1;
}

extern "C" int dsr_destroy(dsr_obj *object) {
  if (object == nullptr) return 0;
  if (object->kind >= kDsrKinds) ERR_FATAL(object, object->kind, 0);
  // Before the workers exist nothing can be pending, and the task-level
  // list's mutex is not made yet.
  if (dsr_state.initialised) {
    dsr_list_guard guard(object->kind);
    if (object->pending) {
      dsr_obj **link = &dsr_state.kinds[object->kind].head;
      while (*link != nullptr && *link != object) link = &(*link)->next;
      if (*link == nullptr) ERR_FATAL(object, object->kind, 0);
      *link = object->next;
      object->next = nullptr;
      object->pending = 0;
    }
  }
  sys_free(object);
  return 1;
}

void dsr_reset() { dsr_state = dsr_state_type{}; }
