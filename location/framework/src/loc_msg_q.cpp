// The list and the blocking queue under every location message task.
#include "loc_msg_q.h"

#include "loc_os.h"

namespace {

struct list_node {
  void *data;
  loc_free_fn free_fn;
  list_node *prev, *next;
};

struct list_head {
  list_node *head, *tail;
};

struct msg_q {
  void *list;
  loc_os_mutex mutex;
  loc_os_cond cond;
  bool unblocked;
};

msq_q_err_type from_list(linked_list_err_type e) {
  switch (e) {
  case eLINKED_LIST_SUCCESS: return eMSG_Q_SUCCESS;
  case eLINKED_LIST_INVALID_PARAMETER: return eMSG_Q_INVALID_PARAMETER;
  case eLINKED_LIST_INVALID_HANDLE: return eMSG_Q_INVALID_HANDLE;
  case eLINKED_LIST_UNAVAILABLE_RESOURCE: return eMSG_Q_UNAVAILABLE_RESOURCE;
  case eLINKED_LIST_INSUFFICIENT_BUFFER: return eMSG_Q_INSUFFICIENT_BUFFER;
  default: return eMSG_Q_FAILURE_GENERAL;
  }
}

void unlink(list_head *l, list_node *n) {
  if (n->prev) n->prev->next = n->next;
  else l->head = n->next;
  if (n->next) n->next->prev = n->prev;
  else l->tail = n->prev;
}

}  // namespace

linked_list_err_type linked_list_init(void **list_data) {
  if (!list_data) return eLINKED_LIST_INVALID_PARAMETER;
  auto *l = static_cast<list_head *>(sys_malloc(sizeof(list_head)));
  if (!l) return eLINKED_LIST_FAILURE_GENERAL;
  l->head = l->tail = nullptr;
  *list_data = l;
  return eLINKED_LIST_SUCCESS;
}

linked_list_err_type linked_list_destroy(void **list_data) {
  if (!list_data || !*list_data) return eLINKED_LIST_INVALID_HANDLE;
  linked_list_flush(*list_data);
  sys_free(*list_data);
  *list_data = nullptr;
  return eLINKED_LIST_SUCCESS;
}

linked_list_err_type linked_list_add(void *list_data, void *data, loc_free_fn free_fn) {
  if (!list_data) return eLINKED_LIST_INVALID_HANDLE;
  if (!data) return eLINKED_LIST_INVALID_PARAMETER;
  auto *l = static_cast<list_head *>(list_data);
  auto *n = static_cast<list_node *>(sys_malloc(sizeof(list_node)));
  if (!n) return eLINKED_LIST_FAILURE_GENERAL;
  n->data = data;
  n->free_fn = free_fn;
  n->prev = nullptr;
  n->next = l->head;
  if (l->head) l->head->prev = n;
  else l->tail = n;
  l->head = n;
  return eLINKED_LIST_SUCCESS;
}

linked_list_err_type linked_list_remove(void *list_data, void **data) {
  if (!list_data) return eLINKED_LIST_INVALID_HANDLE;
  if (!data) return eLINKED_LIST_INVALID_PARAMETER;
  auto *l = static_cast<list_head *>(list_data);
  list_node *n = l->tail;
  if (!n) return eLINKED_LIST_UNAVAILABLE_RESOURCE;
  unlink(l, n);
  *data = n->data;
  sys_free(n);
  return eLINKED_LIST_SUCCESS;
}

int linked_list_empty(void *list_data) {
  return !list_data || static_cast<list_head *>(list_data)->head == nullptr;
}

linked_list_err_type linked_list_flush(void *list_data) {
  if (!list_data) return eLINKED_LIST_INVALID_HANDLE;
  auto *l = static_cast<list_head *>(list_data);
  while (list_node *n = l->tail) {
    unlink(l, n);
    if (n->free_fn) n->free_fn(n->data);
    sys_free(n);
  }
  return eLINKED_LIST_SUCCESS;
}

linked_list_err_type linked_list_search(void *list_data, void **data, bool (*equal)(void *, void *), void *key,
                                        bool dequeue) {
  if (!list_data) return eLINKED_LIST_INVALID_HANDLE;
  if (!data || !equal) return eLINKED_LIST_INVALID_PARAMETER;
  auto *l = static_cast<list_head *>(list_data);
  *data = nullptr;
  for (list_node *n = l->tail; n; n = n->prev) {
    if (!equal(n->data, key)) continue;
    *data = n->data;
    if (dequeue) {
      unlink(l, n);
      sys_free(n);
    }
    return eLINKED_LIST_SUCCESS;
  }
  return eLINKED_LIST_SUCCESS;
}

msq_q_err_type msg_q_init(void **msg_q_data) {
  if (!msg_q_data) return eMSG_Q_INVALID_PARAMETER;
  auto *q = static_cast<msg_q *>(sys_malloc(sizeof(msg_q)));
  if (!q) return eMSG_Q_FAILURE_GENERAL;
  if (linked_list_init(&q->list) != eLINKED_LIST_SUCCESS) {
    sys_free(q);
    return eMSG_Q_FAILURE_GENERAL;
  }
  loc_os_mutex_init(&q->mutex);
  loc_os_cond_init(&q->cond);
  q->unblocked = false;
  *msg_q_data = q;
  return eMSG_Q_SUCCESS;
}

msq_q_err_type msg_q_destroy(void **msg_q_data) {
  if (!msg_q_data || !*msg_q_data) return eMSG_Q_INVALID_HANDLE;
  auto *q = static_cast<msg_q *>(*msg_q_data);
  linked_list_destroy(&q->list);
  loc_os_cond_destroy(&q->cond);
  loc_os_mutex_destroy(&q->mutex);
  sys_free(q);
  *msg_q_data = nullptr;
  return eMSG_Q_SUCCESS;
}

msq_q_err_type msg_q_snd(void *msg_q_data, void *msg, loc_free_fn free_fn) {
  if (!msg_q_data) return eMSG_Q_INVALID_HANDLE;
  if (!msg) return eMSG_Q_INVALID_PARAMETER;
  auto *q = static_cast<msg_q *>(msg_q_data);
  loc_os_lock_guard hold(&q->mutex);
  if (q->unblocked) return eMSG_Q_UNAVAILABLE_RESOURCE;
  msq_q_err_type rv = from_list(linked_list_add(q->list, msg, free_fn));
  if (rv == eMSG_Q_SUCCESS) loc_os_cond_signal(&q->cond);
  return rv;
}

msq_q_err_type msg_q_rcv(void *msg_q_data, void **msg) {
  if (!msg_q_data) return eMSG_Q_INVALID_HANDLE;
  if (!msg) return eMSG_Q_INVALID_PARAMETER;
  auto *q = static_cast<msg_q *>(msg_q_data);
  loc_os_lock_guard hold(&q->mutex);
  if (q->unblocked) return eMSG_Q_UNAVAILABLE_RESOURCE;
  while (linked_list_empty(q->list) && !q->unblocked) loc_os_cond_wait(&q->cond, &q->mutex);
  // Woken by the unblock with nothing queued: the task's loop ends.
  if (linked_list_empty(q->list)) return eMSG_Q_UNAVAILABLE_RESOURCE;
  return from_list(linked_list_remove(q->list, msg));
}

msq_q_err_type msg_q_flush(void *msg_q_data) {
  if (!msg_q_data) return eMSG_Q_INVALID_HANDLE;
  auto *q = static_cast<msg_q *>(msg_q_data);
  loc_os_lock_guard hold(&q->mutex);
  return from_list(linked_list_flush(q->list));
}

msq_q_err_type msg_q_unblock(void *msg_q_data) {
  if (!msg_q_data) return eMSG_Q_INVALID_HANDLE;
  auto *q = static_cast<msg_q *>(msg_q_data);
  loc_os_lock_guard hold(&q->mutex);
  if (q->unblocked) return eMSG_Q_UNAVAILABLE_RESOURCE;
  q->unblocked = true;
  loc_os_cond_broadcast(&q->cond);
  return eMSG_Q_SUCCESS;
}

const char *loc_get_msg_q_status(int status) {
  switch (status) {
  case eMSG_Q_SUCCESS: return "eMSG_Q_SUCCESS";
  case eMSG_Q_FAILURE_GENERAL: return "eMSG_Q_FAILURE_GENERAL";
  case eMSG_Q_INVALID_PARAMETER: return "eMSG_Q_INVALID_PARAMETER";
  case eMSG_Q_INVALID_HANDLE: return "eMSG_Q_INVALID_HANDLE";
  case eMSG_Q_UNAVAILABLE_RESOURCE: return "eMSG_Q_UNAVAILABLE_RESOURCE";
  case eMSG_Q_INSUFFICIENT_BUFFER: return "eMSG_Q_INSUFFICIENT_BUFFER";
  default: return "UNKNOWN";
  }
}
