// The worker threads of both sets: created by the start-up initialiser
// "dsr", each waits for its own bit and then drains its kind's list.
#include <stdio.h>

#include "dsr_internal.h"
#include "err.h"
#include "memheap.h"
#include "rcinit.h"

namespace {

// Takes one object at a time, so that workers of one kind woken together
// share the list; what the callback needs is read while the list is held,
// because a new enqueue may change the argument once the object is no
// longer pending.
void drain(dsr_worker *self) {
  dsr_kind_state &ks = dsr_state.kinds[self->kind];
  for (;;) {
    dsr_obj *object;
    dsr_cb callback;
    void *context;
    void *argument;
    {
      dsr_list_guard guard(self->kind);
      object = ks.head;
      if (object == nullptr) return;
      ks.head = object->next;
      object->next = nullptr;
      object->pending = 0;
      callback = object->callback;
      context = object->context;
      argument = object->argument;
    }
    callback(object, context, argument);
  }
}

void create_workers(uint8_t kind) {
  dsr_kind_state &ks = dsr_state.kinds[kind];
  ks.worker_count = kind == DSR_CONTEXT_ISR ? kDsrIsrWorkers : kDsrWorkloopWorkers;
  ks.head = nullptr;

  auto *group = static_cast<dsr_worker_group *>(sys_calloc(1, sizeof(dsr_worker_group)));
  if (group == nullptr) ERR_FATAL(kind, 0, 0);
  group->workers = static_cast<dsr_worker *>(sys_calloc(ks.worker_count, sizeof(dsr_worker)));
  if (group->workers == nullptr) ERR_FATAL(kind, ks.worker_count, 0);
  if (vekt_signal_init(&group->signal) != VEKT_OK) ERR_FATAL(kind, 0, 0);
  group->last_signalled = 0;
  ks.group = group;

  for (uint32_t i = 0; i < ks.worker_count; i++) {
    dsr_worker &w = group->workers[i];
    w.busy = 0;
    w.index = static_cast<uint8_t>(i);
    w.kind = kind;
    vekt_thread_attr_init(&w.attr);
    char name[VEKT_THREAD_NAME_LEN];
    snprintf(name, sizeof name, kind == DSR_CONTEXT_ISR ? "DSR_ISR_%d" : "DSR_WORKLOOP_%d", static_cast<int>(i));
    vekt_thread_attr_set_name(&w.attr, name);
    // The table's entries are lower case; its lookups ignore case.
    vekt_thread_attr_set_priority(&w.attr, static_cast<uint16_t>(rcinit_lookup_prio(name)));
    vekt_thread_attr_set_stack_size(&w.attr, rcinit_lookup_stksz(name));
    int rc = vekt_thread_create(&w.thread, &w.attr, dsr_worker_main, &w);
    if (rc != VEKT_OK) ERR_FATAL(kind, i, rc);
  }

  if (kind == DSR_CONTEXT_WORKLOOP && vekt_pimutex_init(&dsr_state.workloop_lock) != VEKT_OK) ERR_FATAL(kind, 0, 0);
}

}  // namespace

void *dsr_worker_main(void *argument) {
  auto *self = static_cast<dsr_worker *>(argument);
  vekt_signal_t *signal = &dsr_state.kinds[self->kind].group->signal;
  for (;;) {
    self->busy = 0;
    vekt_signal_wait(signal, 1u << self->index, VEKT_SIGNAL_ALL | VEKT_SIGNAL_CLEAR);
    self->busy = 1;
    drain(self);
  }
  return nullptr;
}

extern "C" void dsr_init(void) {
  create_workers(DSR_CONTEXT_ISR);
  create_workers(DSR_CONTEXT_WORKLOOP);
  dsr_state.initialised = true;
}
