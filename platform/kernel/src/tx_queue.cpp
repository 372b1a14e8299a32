// Message queues of 1 to 16 words in a caller-given ring. A waiting
// receiver gets a message directly; a waiting sender's message enters the
// ring as soon as a receive makes room.
#include <string.h>

#include "tx_internal.h"

namespace txk {
// Each queue pairs a ring of fixed-size messages with one suspension list, which holds receivers
// while the ring is empty and senders while it is full. A send tries a waiting receiver, then the
// ring, then blocks; a receive empties a slot, lets the first waiting sender fill it, or blocks. A
// blocked thread leaves the address of its message or buffer in its own thread record, so whoever
// wakes it has already done its copy.
TX_QUEUE *created_queues;
}
using namespace txk;

namespace {

// Sender waits are marked so that a front send keeps its place when it enters.
constexpr ULONG kFrontSend = 1;

bool queue_valid(TX_QUEUE *q) { return q && q->tx_queue_id == kQueueId; }

// Callers check for free storage first; nothing here does. Enqueued and available storage move in
// opposite directions, so their sum stays equal to the capacity.
void ring_put_back(TX_QUEUE *q, const ULONG *msg) {
  memcpy(q->tx_queue_write, msg, q->tx_queue_message_size * sizeof(ULONG));
  q->tx_queue_write += q->tx_queue_message_size;
  // The end lies a whole number of messages from the start, so the pointer lands exactly on it:
  // with three 4-word messages, the write offset goes 0, 4, 8, then 12, which becomes 0.
  if (q->tx_queue_write >= q->tx_queue_end) q->tx_queue_write = q->tx_queue_start;
  q->tx_queue_enqueued++;
  q->tx_queue_available_storage--;
}

void ring_put_front(TX_QUEUE *q, const ULONG *msg) {
  // The read pointer marks the oldest message, so a front send steps back from it. At the start it
  // must wrap first: with three 4-word messages, offset 0 becomes 12, then 8.
  if (q->tx_queue_read == q->tx_queue_start) q->tx_queue_read = q->tx_queue_end;
  q->tx_queue_read -= q->tx_queue_message_size;
  memcpy(q->tx_queue_read, msg, q->tx_queue_message_size * sizeof(ULONG));
  q->tx_queue_enqueued++;
  q->tx_queue_available_storage--;
}

void ring_get(TX_QUEUE *q, ULONG *msg) {
  memcpy(msg, q->tx_queue_read, q->tx_queue_message_size * sizeof(ULONG));
  q->tx_queue_read += q->tx_queue_message_size;
  if (q->tx_queue_read >= q->tx_queue_end) q->tx_queue_read = q->tx_queue_start;
  q->tx_queue_enqueued--;
  q->tx_queue_available_storage++;
}

void enter_waiting_sender(TX_QUEUE *q, TX_THREAD *w) {
  // The message is still in the sender's own buffer, which must stay unchanged until its send
  // returns.
  const ULONG *msg = static_cast<const ULONG *>(w->tx_thread_additional_suspend_info);
  if (w->tx_thread_suspend_option & kFrontSend) ring_put_front(q, msg);
  else ring_put_back(q, msg);
  wake(w, TX_SUCCESS);
}

UINT send(TX_QUEUE *q, VOID *source_ptr, ULONG wait_option, bool front) {
  service s;
  if (!queue_valid(q)) return TX_QUEUE_ERROR;
  if (!source_ptr) return TX_PTR_ERROR;
  const ULONG *msg = static_cast<const ULONG *>(source_ptr);
  // Receivers wait only on an empty queue, so the message goes straight to one.
  if (q->tx_queue_enqueued == 0 && q->tx_queue_suspension_list) {
    TX_THREAD *r = q->tx_queue_suspension_list;
    // The ring and its counters stay untouched, and front makes no difference as there is nothing
    // to overtake.
    memcpy(r->tx_thread_additional_suspend_info, msg, q->tx_queue_message_size * sizeof(ULONG));
    wake(r, TX_SUCCESS);
    return TX_SUCCESS;
  }
  if (q->tx_queue_available_storage) {
    if (front) ring_put_front(q, msg);
    else ring_put_back(q, msg);
    return TX_SUCCESS;
  }
  // Tested before can_block, so an interrupt handler that does not wait gets the full status
  // rather than a caller error.
  if (no_wait(wait_option)) return TX_QUEUE_FULL;
  if (!can_block()) return TX_CALLER_ERROR;
  TX_THREAD *self = k.current;
  self->tx_thread_additional_suspend_info = source_ptr;
  self->tx_thread_suspend_option = front ? kFrontSend : 0;
  // Returns the status the waker stored: success once the message is taken, or TX_DELETED if the
  // queue goes away.
  return block_current(TX_QUEUE_SUSP, &q->tx_queue_suspension_list, &q->tx_queue_suspended_count, q, wait_option,
                       TX_QUEUE_FULL, nullptr);
}

}  // namespace

extern "C" UINT tx_queue_create(TX_QUEUE *queue_ptr, CHAR *name_ptr, UINT message_size, VOID *queue_start,
                                ULONG queue_size) {
  if (!queue_ptr) return TX_QUEUE_ERROR;
  if (!queue_start) return TX_PTR_ERROR;
  if (message_size < 1 || message_size > TX_QUEUE_MAX_WORDS) return TX_SIZE_ERROR;
  // Rounds down to whole messages: with 4-byte words, 100 bytes hold eight 3-word messages and the
  // last 4 bytes stay unused.
  ULONG capacity = queue_size / (message_size * sizeof(ULONG));
  if (capacity == 0) return TX_SIZE_ERROR;
  service s;
  if (in_isr()) return TX_CALLER_ERROR;
  // A matching id alone does not refuse the creation; the created list is consulted too.
  if (queue_valid(queue_ptr) && created_in_run(created_queues, queue_ptr, &TX_QUEUE::tx_queue_created_next))
    return TX_QUEUE_ERROR;
  memset(queue_ptr, 0, sizeof *queue_ptr);
  queue_ptr->tx_queue_id = kQueueId;
  queue_ptr->tx_queue_name = name_ptr;
  queue_ptr->tx_queue_message_size = message_size;
  queue_ptr->tx_queue_capacity = capacity;
  queue_ptr->tx_queue_available_storage = capacity;
  queue_ptr->tx_queue_start = static_cast<ULONG *>(queue_start);
  queue_ptr->tx_queue_end = queue_ptr->tx_queue_start + capacity * message_size;
  queue_ptr->tx_queue_read = queue_ptr->tx_queue_write = queue_ptr->tx_queue_start;
  created_link(created_queues, queue_ptr, &TX_QUEUE::tx_queue_created_next, &TX_QUEUE::tx_queue_created_previous);
  return TX_SUCCESS;
}

extern "C" UINT tx_queue_delete(TX_QUEUE *queue_ptr) {
  service s;
  if (!queue_valid(queue_ptr)) return TX_QUEUE_ERROR;
  if (in_isr()) return TX_CALLER_ERROR;
  // Waiting senders' messages are dropped, not put in the ring.
  wake_all(&queue_ptr->tx_queue_suspension_list, &queue_ptr->tx_queue_suspended_count, TX_DELETED);
  created_unlink(created_queues, queue_ptr, &TX_QUEUE::tx_queue_created_next, &TX_QUEUE::tx_queue_created_previous);
  queue_ptr->tx_queue_id = 0;
  return TX_SUCCESS;
}

extern "C" UINT tx_queue_flush(TX_QUEUE *queue_ptr) {
  service s;
  if (!queue_valid(queue_ptr)) return TX_QUEUE_ERROR;
  // Waiters on a queue that holds messages are senders; on an empty one, receivers.
  bool senders_wait = queue_ptr->tx_queue_enqueued > 0;
  queue_ptr->tx_queue_enqueued = 0;
  queue_ptr->tx_queue_available_storage = queue_ptr->tx_queue_capacity;
  queue_ptr->tx_queue_read = queue_ptr->tx_queue_write = queue_ptr->tx_queue_start;
  // With a capacity of 2 and three waiting senders, two messages enter and the third sender keeps
  // waiting. Waiting receivers must be skipped, since their saved address is a destination, not a
  // message.
  while (senders_wait && queue_ptr->tx_queue_available_storage) {
    TX_THREAD *w = queue_ptr->tx_queue_suspension_list;
    if (!w) break;
    enter_waiting_sender(queue_ptr, w);
  }
  return TX_SUCCESS;
}

extern "C" UINT tx_queue_send(TX_QUEUE *queue_ptr, VOID *source_ptr, ULONG wait_option) {
  return send(queue_ptr, source_ptr, wait_option, false);
}

extern "C" UINT tx_queue_front_send(TX_QUEUE *queue_ptr, VOID *source_ptr, ULONG wait_option) {
  return send(queue_ptr, source_ptr, wait_option, true);
}

extern "C" UINT tx_queue_receive(TX_QUEUE *queue_ptr, VOID *destination_ptr, ULONG wait_option) {
  service s;
  if (!queue_valid(queue_ptr)) return TX_QUEUE_ERROR;
  if (!destination_ptr) return TX_PTR_ERROR;
  if (queue_ptr->tx_queue_enqueued) {
    // The oldest message leaves first, because the waiting sender needs the slot this frees.
    ring_get(queue_ptr, static_cast<ULONG *>(destination_ptr));
    // Room made: the first waiting sender's message goes in.
    if (TX_THREAD *w = queue_ptr->tx_queue_suspension_list) enter_waiting_sender(queue_ptr, w);
    return TX_SUCCESS;
  }
  if (no_wait(wait_option)) return TX_QUEUE_EMPTY;
  if (!can_block()) return TX_CALLER_ERROR;
  TX_THREAD *self = k.current;
  self->tx_thread_additional_suspend_info = destination_ptr;
  return block_current(TX_QUEUE_SUSP, &queue_ptr->tx_queue_suspension_list, &queue_ptr->tx_queue_suspended_count,
                       queue_ptr, wait_option, TX_QUEUE_EMPTY, nullptr);
}

extern "C" UINT tx_queue_info_get(TX_QUEUE *queue_ptr, CHAR **name, ULONG *enqueued, ULONG *available_storage,
                                  TX_THREAD **first_suspended, ULONG *suspended_count, TX_QUEUE **next_queue) {
  service s;
  if (!queue_valid(queue_ptr)) return TX_QUEUE_ERROR;
  if (name) *name = queue_ptr->tx_queue_name;
  if (enqueued) *enqueued = queue_ptr->tx_queue_enqueued;
  if (available_storage) *available_storage = queue_ptr->tx_queue_available_storage;
  if (first_suspended) *first_suspended = queue_ptr->tx_queue_suspension_list;
  if (suspended_count) *suspended_count = queue_ptr->tx_queue_suspended_count;
  if (next_queue) *next_queue = queue_ptr->tx_queue_created_next;
  return TX_SUCCESS;
}

extern "C" UINT tx_queue_prioritize(TX_QUEUE *queue_ptr) {
  service s;
  if (!queue_valid(queue_ptr)) return TX_QUEUE_ERROR;
  // Among equal priorities the longest-placed waiter wins, and an empty list is left alone. Only
  // the front changes; the others keep their order.
  susp_move_to_front(&queue_ptr->tx_queue_suspension_list, susp_highest(queue_ptr->tx_queue_suspension_list));
  return TX_SUCCESS;
}
