// A blocking FIFO of (data, free function) entries over a doubly linked
// list: any thread sends, one receiver waits while it is empty, and an
// unblocked queue refuses both from then on.
#ifndef LOC_MSG_Q_H
#define LOC_MSG_Q_H

#include <stdint.h>

enum linked_list_err_type {
  eLINKED_LIST_SUCCESS = 0,
  eLINKED_LIST_FAILURE_GENERAL = -1,
  eLINKED_LIST_INVALID_PARAMETER = -2,
  eLINKED_LIST_INVALID_HANDLE = -3,
  eLINKED_LIST_UNAVAILABLE_RESOURCE = -4,
  eLINKED_LIST_INSUFFICIENT_BUFFER = -5,
};

enum msq_q_err_type {
  eMSG_Q_SUCCESS = 0,
  eMSG_Q_FAILURE_GENERAL = -1,
  eMSG_Q_INVALID_PARAMETER = -2,
  eMSG_Q_INVALID_HANDLE = -3,
  eMSG_Q_UNAVAILABLE_RESOURCE = -4,
  eMSG_Q_INSUFFICIENT_BUFFER = -5,
};

typedef void (*loc_free_fn)(void *data);

// The list: nodes enter at the head and leave at the tail.
linked_list_err_type linked_list_init(void **list_data);
linked_list_err_type linked_list_destroy(void **list_data);
linked_list_err_type linked_list_add(void *list_data, void *data, loc_free_fn free_fn);
linked_list_err_type linked_list_remove(void *list_data, void **data);
int linked_list_empty(void *list_data);
linked_list_err_type linked_list_flush(void *list_data);
// Finds the first entry (from the oldest) for which equal(data, key) is
// true; with dequeue set the entry leaves the list.
linked_list_err_type linked_list_search(void *list_data, void **data, bool (*equal)(void *data, void *key),
                                        void *key, bool dequeue);

msq_q_err_type msg_q_init(void **msg_q_data);
msq_q_err_type msg_q_destroy(void **msg_q_data);
msq_q_err_type msg_q_snd(void *msg_q_data, void *msg, loc_free_fn free_fn);
msq_q_err_type msg_q_rcv(void *msg_q_data, void **msg);
msq_q_err_type msg_q_flush(void *msg_q_data);
msq_q_err_type msg_q_unblock(void *msg_q_data);
const char *loc_get_msg_q_status(int status);

#endif
