/* ds_cmdq: a FIFO of command objects with one worker thread that executes
 * them in order. Any thread enqueues; commands run outside the queue's
 * mutex, one at a time. */
#ifndef DS_CMDQ_H
#define DS_CMDQ_H

#include <stdint.h>

#include "ds_list.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS_CMDQ_SIG_WORK 0x10u
#define DS_CMDQ_SIG_EXITED 0x20u /* the worker has left its loop */
#define DS_CMDQ_STACK_SIZE 8192u

struct ds_cmd_s;
typedef void (*ds_cmd_fn)(struct ds_cmd_s *cmd, void *data);

/* The head of every command object; the rest belongs to its user. */
typedef struct ds_cmd_s {
  ds_cmd_fn execute_f;
  ds_cmd_fn free_f; /* or null: the queue does not free the command */
  void *data;
} ds_cmd_t;

typedef struct {
  ds_dll_el_t *head;
  ds_dll_el_t *tail;
  int32_t nel;
  int32_t max_nel; /* a warning threshold, not a limit */
  vekt_thread_t thrd;
  vekt_signal_t cond;
  vekt_mutex_t mutx;
  uint8_t running;
} ds_cmdq_info_t;

int ds_cmdq_init(ds_cmdq_info_t *cmdq, int32_t max_nel, uint16_t priority, const char *thread_name);
int ds_cmdq_enq(ds_cmdq_info_t *cmdq, ds_cmd_t *cmd);
ds_cmd_t *ds_cmdq_deq(ds_cmdq_info_t *cmdq);
int ds_cmdq_flush(ds_cmdq_info_t *cmdq);
int ds_cmdq_join_thread(ds_cmdq_info_t *cmdq);
int ds_cmdq_deinit(ds_cmdq_info_t *cmdq);

#ifdef __cplusplus
}
#endif

#endif
