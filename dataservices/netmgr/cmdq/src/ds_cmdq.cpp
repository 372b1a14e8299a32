// ds_cmdq: the command list under the queue's mutex and the worker that
// drains it. The worker sleeps on bit 0x10 of the condition, which the
// enqueue that makes the list non-empty sets; it always looks at the list
// again after a wake, so a signal that comes before its wait is not lost.
#include "ds_cmdq.h"

#include <cstring>

#include "ds_log.h"
#include "ds_platform.h"

namespace {

constexpr char kDefaultThreadName[] = "ds_cmdq";

bool lock(ds_cmdq_info_t *q) {
  const int rc = ds_mutex_lock(&q->mutx);
  if (rc != VEKT_OK) DS_LOG("pthread_mutex_lock failed: (%d)%s", rc, ds_strerror(rc));
  return rc == VEKT_OK;
}

void unlock(ds_cmdq_info_t *q) {
  const int rc = ds_mutex_unlock(&q->mutx);
  if (rc != VEKT_OK) DS_LOG("pthread_mutex_unlock failed: (%d)%s", rc, ds_strerror(rc));
}

// The first command, with the mutex held.
ds_cmd_t *take_first(ds_cmdq_info_t *q) {
  const void *data = nullptr;
  ds_dll_el_t *node = ds_dll_deq(q->head, &q->tail, &data);
  if (!node) return nullptr;
  ds_dll_free_node(node);
  --q->nel;
  return static_cast<ds_cmd_t *>(const_cast<void *>(data));
}

void cmdthrd_loop(ds_cmdq_info_t *q) {
  while (q->running) {
    if (!lock(q)) return;
    ds_cmd_t *cmd = take_first(q);
    unlock(q);
    if (!cmd) {
      ds_cond_wait(&q->cond, DS_CMDQ_SIG_WORK);
      ds_cond_clear(&q->cond, DS_CMDQ_SIG_WORK);
      continue;  // the stop also wakes the worker: the loop's test sees it
    }
    if (!cmd->execute_f) {
      DS_LOG("ds_cmdthrd_main: NULL for cmd->execute_f");
      return;
    }
    cmd->execute_f(cmd, cmd->data);
    if (cmd->free_f) cmd->free_f(cmd, cmd->data);
  }
}

void *ds_cmdthrd_main(void *arg) {
  auto *q = static_cast<ds_cmdq_info_t *>(arg);
  if (!q) {
    DS_LOG("ds_cmdthrd_main: Bad Param cmdq NULL");
    return nullptr;
  }
  cmdthrd_loop(q);
  // The last touch of the queue: deinit waits for this before it frees it.
  ds_cond_signal(&q->cond, DS_CMDQ_SIG_EXITED);
  return nullptr;
}

int ds_cmdthrd_init(ds_cmdq_info_t *q, uint16_t priority, const char *name) {
  if (!q) {
    DS_LOG("ds_cmdthrd_init: Bad Param cmdq NULL");
    return -1;
  }
  vekt_thread_attr_t attr;
  int rc = ds_thread_attr_set(&attr, name ? name : kDefaultThreadName, priority, DS_CMDQ_STACK_SIZE);
  // Running before the worker exists: a stop that comes before the worker's
  // first look must not be undone by it.
  q->running = 1;
  if (rc == VEKT_OK) rc = vekt_thread_create(&q->thrd, &attr, ds_cmdthrd_main, q);
  if (rc != VEKT_OK) {
    q->running = 0;
    q->thrd = nullptr;
    DS_LOG("Cannot start cmdthrd: (%d)%s", rc, ds_strerror(rc));
    return -1;
  }
  return 0;
}

int ds_cmdthrd_deinit(ds_cmdq_info_t *q) {
  if (!q) {
    DS_LOG("ds_cmdthrd_deinit: Bad Param cmdq NULL");
    return -1;
  }
  q->running = 0;
  const int rc = ds_cond_signal(&q->cond, DS_CMDQ_SIG_WORK);
  if (rc != VEKT_OK) DS_LOG("pthread_cond_signal failed: (%d)%s", rc, ds_strerror(rc));
  return rc == VEKT_OK ? 0 : -1;
}

}  // namespace

extern "C" int ds_cmdq_init(ds_cmdq_info_t *cmdq, int32_t max_nel, uint16_t priority, const char *thread_name) {
  if (!cmdq) {
    DS_LOG("ds_cmdq_init: Bad Param cmdq NULL\n");
    return -1;
  }
  memset(cmdq, 0, sizeof *cmdq);
  cmdq->head = ds_dll_init(nullptr);
  if (!cmdq->head) {
    DS_LOG("Failed to allocate memory for cmdq\n");
    return -1;
  }
  cmdq->tail = cmdq->head;
  cmdq->max_nel = max_nel;
  int rc = ds_mutex_init(&cmdq->mutx);
  if (rc != VEKT_OK) {
    DS_LOG("pthread_mutex_init failed: (%d)%s", rc, ds_strerror(rc));
    goto free_head;
  }
  rc = ds_cond_init(&cmdq->cond);
  if (rc != VEKT_OK) {
    DS_LOG("pthread_cond_init failed: (%d)%s", rc, ds_strerror(rc));
    goto destroy_mutex;
  }
  if (ds_cmdthrd_init(cmdq, priority, thread_name) != 0) goto destroy_cond;
  return 0;

destroy_cond:
  ds_cond_destroy(&cmdq->cond);
destroy_mutex:
  ds_mutex_destroy(&cmdq->mutx);
free_head:
  ds_dll_free_node(cmdq->head);
  memset(cmdq, 0, sizeof *cmdq);
  return -1;
}

extern "C" int ds_cmdq_enq(ds_cmdq_info_t *cmdq, ds_cmd_t *cmd) {
  if (!cmdq || !cmd) return -1;
  if (!cmd->execute_f) {
    DS_LOG("ds_cmdq_enq: Bad Param cmd->execute_f NULL");
    return -1;
  }
  if (!cmdq->head || !lock(cmdq)) return -1;
  if (cmdq->nel > cmdq->max_nel)
    DS_LOG("Command queue exceeds configured maximum! %d > %d\n", (int)cmdq->nel, (int)cmdq->max_nel);
  if (!ds_dll_enq(cmdq->head, nullptr, cmd)) {
    unlock(cmdq);
    DS_LOG("Failed to insert into cmdq\n");
    return -1;
  }
  const bool first = ++cmdq->nel == 1;
  unlock(cmdq);
  if (first) {
    const int rc = ds_cond_signal(&cmdq->cond, DS_CMDQ_SIG_WORK);
    if (rc != VEKT_OK) DS_LOG("pthread_cond_signal failed: (%d)%s", rc, ds_strerror(rc));
  }
  return 0;
}

extern "C" ds_cmd_t *ds_cmdq_deq(ds_cmdq_info_t *cmdq) {
  if (!cmdq) {
    DS_LOG("ds_cmdq_deq: Bad Param cmdq NULL");
    return nullptr;
  }
  if (!cmdq->head || !lock(cmdq)) return nullptr;
  ds_cmd_t *cmd = take_first(cmdq);
  unlock(cmdq);
  return cmd;
}

extern "C" int ds_cmdq_flush(ds_cmdq_info_t *cmdq) {
  if (!cmdq) {
    DS_LOG("ds_cmdq_flush Bad Param cmdq NULL\n");
    return -1;
  }
  if (!cmdq->head || !lock(cmdq)) return -1;
  while (ds_cmd_t *cmd = take_first(cmdq))
    if (cmd->free_f) cmd->free_f(cmd, cmd->data);
  unlock(cmdq);
  return 0;
}

extern "C" int ds_cmdq_join_thread(ds_cmdq_info_t *cmdq) {
  if (!cmdq) {
    DS_LOG("ds_cmdq_join_thread: Bad Param cmdq NULL\n");
    return -1;
  }
  if (!cmdq->thrd) {
    DS_LOG("Command thread not initialized\n");
    return -1;
  }
  return 0;
}

extern "C" int ds_cmdq_deinit(ds_cmdq_info_t *cmdq) {
  if (!cmdq) {
    DS_LOG("ds_cmdthrd_deinit: Bad Param cmdq NULL");
    return -1;
  }
  if (!cmdq->head) return -1;
  // The worker cannot wait for its own end, and would touch the queue after
  // this call freed it.
  if (cmdq->thrd && cmdq->thrd == ds_thread_self()) return -1;
  ds_cmdthrd_deinit(cmdq);
  // The queue's mutex and condition go below: the worker must have left
  // its loop before that, not merely been told to.
  if (ds_cmdq_join_thread(cmdq) == 0) ds_cond_wait(&cmdq->cond, DS_CMDQ_SIG_EXITED);
  ds_cmdq_flush(cmdq);
  ds_mutex_destroy(&cmdq->mutx);
  ds_cond_destroy(&cmdq->cond);
  ds_dll_free_node(cmdq->head);
  memset(cmdq, 0, sizeof *cmdq);
  return 0;
}
