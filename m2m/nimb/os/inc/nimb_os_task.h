/* nimb tasks: kernel threads in records of the application layer, which
 * keep the task's last error. The request-support tasks are nimb tasks. */
#ifndef NIMB_OS_TASK_H
#define NIMB_OS_TASK_H

#include <stdint.h>

#include "tx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nimb_task_record {
  TX_THREAD thread;
  uint32_t last_error_source;
  uint32_t last_error_value;
  void *stack;
  struct nimb_task_record *next; /* the live tasks */
} nimb_task_record;

/* Stack and record from the nimb memory pool; the thread starts at once.
 * 0, 16 without memory, or the kernel's status. */
uint32_t nimb_os_task_create(nimb_task_record **task, const char *name, void (*entry)(ULONG), ULONG argument,
                             uint32_t stack_size, uint32_t priority, uint32_t threshold);
/* Terminates and deletes the task, frees its stack and record. */
uint32_t nimb_os_task_delete(nimb_task_record *task);
/* The nimb task that holds a kernel thread; null for other threads. */
nimb_task_record *nimb_os_task_of(TX_THREAD *thread);
nimb_task_record *nimb_os_taskGetCurrent(void);
/* 0; 254 when the caller is not a nimb task. */
uint32_t nimb_os_set_last_error(uint32_t source, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
