// osal's tasks: a table of up to 30 {thread, task record} entries through
// which a thread finds its own record.
#include <stdio.h>

#include "f3_msg.h"
#include "osal.h"
#include "osal_internal.h"
#include "tx_api.h"

namespace {

// Keeps the table that maps a vekt thread to its task record, filled when a thread is created or
// registered and emptied on deletion. Changes to the table are made under one mutex, while a
// thread's search for its own record takes no lock. Creation prepares the record, then creates the
// thread and enters it with preemption held off, so the new thread can find itself from its first
// instruction. The same state holds the critical section that the timer calls borrow.
struct task_entry {
  vekt_thread_t thread;
  osal_tcb_type *task; /* null: the entry is free */
};

struct osal_state {
  task_entry tasks[OSAL_MAX_TASKS];
  uint32_t count;
  bool set_up;
  vekt_mutex_t mutex;     /* guards the table */
  vekt_mutex_t crit_sect; /* guards timer arming and clearing */
} g_osal;

// The caller holds the table mutex until it has filled the entry; otherwise two callers could be
// given the same one.
task_entry *free_entry() {
  for (task_entry &e : g_osal.tasks)
    if (!e.task) return &e;
  return nullptr;
}

// Holds off the other threads of this processor while a new thread is
// created and entered in the table, so that it first runs as a complete task.
struct no_preemption {
  TX_THREAD *self = tx_thread_identify();
  UINT old = 0;
  // Threshold 0 is the highest in ThreadX, so no other thread can preempt this one. Outside a
  // thread self is null, held stays false and the destructor restores nothing.
  bool held = self && tx_thread_preemption_change(self, 0, &old) == TX_SUCCESS;
  ~no_preemption() {
    UINT ignored;
    if (held) tx_thread_preemption_change(self, old, &ignored);
  }
};

}  // namespace

extern "C" void osal_init(void) {
  // Repeated calls do nothing, which keeps mutexes already in use from being initialised again.
  if (g_osal.set_up) return;
  g_osal.set_up = true;
  osal_init_mutex(&g_osal.mutex);
  osal_init_crit_sect(&g_osal.crit_sect);
}

vekt_mutex_t *osal_crit_sect() {
  // Sets the layer up on demand, so a timer can be armed before the first task is created.
  osal_init();
  return &g_osal.crit_sect;
}

extern "C" int osal_create_thread(osal_tcb_type *task, const osal_thread_attr_type *attr) {
  if (!task || !attr) return OSAL_NULL_PTR;
  if (g_osal.count >= OSAL_MAX_TASKS) {
    printf(" osal_create_thread() failed since we reached maximum thread count \n");
    return OSAL_FAILURE;
  }
  vekt_signal_init(&task->signal);
  osal_init();
  vekt_thread_attr_t va;
  vekt_thread_attr_init(&va);
  // The thread gets 8 bytes less than asked: a stack_size of 1032 gives 1024. A size below 8 would
  // wrap round to a huge value.
  vekt_thread_attr_set_stack_size(&va, attr->stack_size - 8);
  vekt_thread_attr_set_priority(&va, attr->priority);
  if (attr->name) vekt_thread_attr_set_name(&va, attr->name);

  // The task's mutex and its stop bit exist before the thread first runs.
  osal_init_mutex(&task->mutex);
  vekt_signal_set(&task->signal, OSAL_STOP_SIG);

  int result = OSAL_SUCCESS;
  osal_lock_mutex(&g_osal.mutex);
  {
    // The scope ends before the table mutex is released, and a more urgent new thread may run
    // right there. It can still call osal_thread_self, which does not take that mutex.
    no_preemption hold;
    task_entry *e = free_entry();
    vekt_thread_t thread = nullptr;
    if (!e) {
      result = OSAL_NULL_PTR;
    } else if (vekt_thread_create(&thread, &va, attr->entry, attr->arg) != VEKT_OK) {
      result = OSAL_FAILURE;
    } else {
      task->thread = thread;
      *e = task_entry{thread, task};
      g_osal.count++;
    }
  }
  osal_unlock_mutex(&g_osal.mutex);
  // On failure no entry was written and count is unchanged, so only the record's mutex and signal
  // have to be undone.
  if (result != OSAL_SUCCESS) {
    osal_delete_mutex(&task->mutex);
    vekt_signal_destroy(&task->signal);
  }
  return result;
}

// Registers a thread that already exists. Unlike osal_create_thread, it sets no stop bit and
// leaves the record's mutex untouched.
extern "C" int osal_create_sig(vekt_thread_t thread, osal_tcb_type *task) {
  if (!task) return OSAL_NULL_PTR;
  vekt_signal_init(&task->signal);
  osal_init();
  task->thread = thread;
  osal_lock_mutex(&g_osal.mutex);
  if (task_entry *e = free_entry()) {
    *e = task_entry{thread, task};
    g_osal.count++;
  }
  osal_unlock_mutex(&g_osal.mutex);
  return OSAL_SUCCESS;
}

extern "C" int osal_delete_thread(osal_tcb_type *task) {
  if (!task) return OSAL_NULL_PTR;
  int result = OSAL_FAILURE;
  osal_lock_mutex(&g_osal.mutex);
  for (task_entry &e : g_osal.tasks) {
    // Entries are matched by thread handle; a null task marks a free entry, whose null handle must
    // not count as a match.
    if (!e.task || e.thread != task->thread) continue;
    vekt_signal_destroy(&task->signal);
    osal_delete_mutex(&task->mutex);
    e = task_entry{};
    g_osal.count--;
    result = OSAL_SUCCESS;
    break;
  }
  osal_unlock_mutex(&g_osal.mutex);
  return result;
}

// Answers null for a thread without an entry, so callers that may run on a foreign thread must
// test the result.
extern "C" osal_tcb_type *osal_thread_self(void) {
  vekt_thread_t self = vekt_thread_get_id();
  if (!self) return nullptr;
  for (const task_entry &e : g_osal.tasks)
    if (e.task && e.thread == self) return e.task;
  return nullptr;
}

extern "C" int osal_thread_join(osal_tcb_type *task, int *result) {
  if (!task) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "osal_thread_join: null task");
    return OSAL_NULL_PTR;
  }
  int status = 0;
  int r = vekt_thread_join(task->thread, &status);
  if (result) *result = r;
  return r;
}

extern "C" void osal_thread_exit(void) { vekt_thread_exit(); }

extern "C" void osal_thread_set_name(const char *) {}

extern "C" int osal_get_thread_priority(void) { return vekt_thread_get_priority(vekt_thread_get_id()); }

extern "C" int osal_thread_set_priority(uint32_t priority) {
  vekt_thread_t self = vekt_thread_get_id();
  int previous = vekt_thread_get_priority(self);
  // vekt takes 16 bits, so higher bits are dropped: 0x10028 sets priority 40.
  vekt_thread_set_priority(self, (uint16_t)priority);
  return previous;
}
