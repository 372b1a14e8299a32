// nimb tasks: the thread record of the application layer's own tasks, found
// from the kernel thread for the task selectors and the last error.
#include "nimb_os_task.h"

#include <string.h>

#include "nimb_os.h"

namespace {

nimb_task_record *g_tasks;  // changed only with interrupts masked
ULONG g_run = ~0ul;

// A new kernel run starts with no task: records of a previous run's pool
// are gone.
void forget_previous_run() {
  if (tx_port_first_in_run(&g_run)) g_tasks = nullptr;
}

}  // namespace

extern "C" uint32_t nimb_os_task_create(nimb_task_record **task, const char *name, void (*entry)(ULONG),
                                        ULONG argument, uint32_t stack_size, uint32_t priority,
                                        uint32_t threshold) {
  if (!task || !entry) return NIMB_OS_RESULT_NULL;
  *task = nullptr;
  auto *t = static_cast<nimb_task_record *>(nimb_os_calloc(1, sizeof(nimb_task_record)));
  if (!t) return NIMB_OS_RESULT_NO_MEMORY;
  t->stack = nimb_os_malloc(stack_size);
  if (!t->stack) {
    nimb_os_free(t);
    return NIMB_OS_RESULT_NO_MEMORY;
  }
  {
    UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    forget_previous_run();
    t->next = g_tasks;
    g_tasks = t;
    tx_interrupt_control(posture);
  }
  UINT status = tx_thread_create(&t->thread, const_cast<CHAR *>(name), entry, argument, t->stack, stack_size,
                                 priority, threshold, TX_NO_TIME_SLICE, TX_AUTO_START);
  if (status != TX_SUCCESS) {
    UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    for (nimb_task_record **p = &g_tasks; *p; p = &(*p)->next)
      if (*p == t) {
        *p = t->next;
        break;
      }
    tx_interrupt_control(posture);
    nimb_os_free(t->stack);
    nimb_os_free(t);
    return status;
  }
  *task = t;
  return 0;
}

extern "C" uint32_t nimb_os_task_delete(nimb_task_record *task) {
  if (!task) return NIMB_OS_RESULT_NULL;
  tx_thread_terminate(&task->thread);
  UINT status = tx_thread_delete(&task->thread);
  if (status != TX_SUCCESS) return status;
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  for (nimb_task_record **p = &g_tasks; *p; p = &(*p)->next)
    if (*p == task) {
      *p = task->next;
      break;
    }
  tx_interrupt_control(posture);
  nimb_os_free(task->stack);
  nimb_os_free(task);
  return 0;
}

extern "C" nimb_task_record *nimb_os_task_of(TX_THREAD *thread) {
  if (!thread) return nullptr;
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  forget_previous_run();
  nimb_task_record *found = nullptr;
  for (nimb_task_record *t = g_tasks; t; t = t->next)
    if (&t->thread == thread) {
      found = t;
      break;
    }
  tx_interrupt_control(posture);
  return found;
}

extern "C" nimb_task_record *nimb_os_taskGetCurrent(void) { return nimb_os_task_of(tx_thread_identify()); }

extern "C" uint32_t nimb_os_set_last_error(uint32_t source, uint32_t value) {
  nimb_task_record *t = nimb_os_taskGetCurrent();
  if (!t) return NIMB_OS_RESULT_WRONG_KIND;
  t->last_error_source = source;
  t->last_error_value = value;
  return 0;
}
