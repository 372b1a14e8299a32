// Pipes: queues of fixed-size messages over the kernel's message queue, with
// the record and the message buffer taken from the system heap.
#include "memheap.h"
#include "tx_api.h"
#include "vekt_internal.h"

namespace {

// Creation turns an attribute record into two heap blocks, a pipe record and its message buffer,
// and starts a kernel queue over them; the handle is the pointer to that record. The waiting and
// timed calls meet in send and receive, which pass the wait option to the kernel and fold its
// status into the layer's codes. Deletion gives both blocks back, so a handle is dead from then
// on.
CHAR kName[] = "vekt_pipe";
// The layer takes messages of up to 64 words; the kernel itself refuses
// more than 16.
constexpr uint32_t kMaxWords = 64;

int send(vekt_pipe_t pipe, const void *message, ULONG wait_option) {
  if (!pipe) return VEKT_ERR_INVALID;
  UINT st = tx_queue_send(&pipe->queue, const_cast<void *>(message), wait_option);
  if (st == TX_SUCCESS) return VEKT_OK;
  // A queue still full when the wait ends is a time-out; another kernel status, such as the queue
  // being deleted under a waiting sender, is a refusal.
  return st == TX_QUEUE_FULL ? VEKT_ERR_TIMEOUT : VEKT_ERR_REFUSED;
}

int receive(vekt_pipe_t pipe, void *message, ULONG wait_option) {
  if (!pipe) return VEKT_ERR_INVALID;
  UINT st = tx_queue_receive(&pipe->queue, message, wait_option);
  if (st == TX_SUCCESS) return VEKT_OK;
  return st == TX_QUEUE_EMPTY ? VEKT_ERR_TIMEOUT : VEKT_ERR_REFUSED;
}

}  // namespace

// Zeros make vekt_pipe_create refuse the attributes until an element size is set, since size 0
// gives 0 words.
extern "C" void vekt_pipe_attr_init(vekt_pipe_attr_t *attr) {
  attr->elements = 0;
  attr->element_size = 0;
}

extern "C" void vekt_pipe_attr_set_elements(vekt_pipe_attr_t *attr, uint32_t count) { attr->elements = count; }

extern "C" void vekt_pipe_attr_set_element_size(vekt_pipe_attr_t *attr, uint32_t bytes) {
  attr->element_size = bytes;
}

extern "C" int vekt_pipe_create(vekt_pipe_t *pipe, vekt_pipe_attr_t *attr) {
  if (!pipe || !attr) return VEKT_ERR_INVALID;
  // The kernel counts messages in whole words, so a size off the word is rounded down: 6 bytes
  // give 1 word, 3 bytes give 0 and are refused.
  uint32_t words = attr->element_size / 4;
  if (words == 0 || words > kMaxWords) return VEKT_ERR_INVALID;
  // Multiplied in 64 bits so that the check below sees the true size: 33554432 elements of 256
  // bytes are 2^33, which 32 bits would wrap to 0.
  uint64_t bytes = (uint64_t)attr->elements * attr->element_size;
  if (bytes > 0xFFFFFFFFull) return VEKT_ERR_NO_MEMORY;
  vekt_pipe_record *rec = static_cast<vekt_pipe_record *>(sys_malloc(sizeof *rec));
  if (!rec) return VEKT_ERR_NO_MEMORY;
  rec->queue = TX_QUEUE{};
  rec->buffer = sys_malloc((size_t)bytes);
  if (!rec->buffer) {
    sys_free(rec);
    return VEKT_ERR_NO_MEMORY;
  }
  // Sizes of 17 to 64 words pass the check above and are turned down here, so both blocks go back
  // to the heap and *pipe stays unwritten.
  if (tx_queue_create(&rec->queue, kName, words, rec->buffer, (ULONG)bytes) != TX_SUCCESS) {
    sys_free(rec->buffer);
    sys_free(rec);
    return VEKT_ERR_REFUSED;
  }
  *pipe = rec;
  return VEKT_OK;
}

extern "C" void vekt_pipe_delete(vekt_pipe_t pipe) {
  if (!pipe) return;
  // The queue goes first: the kernel must let go of the buffer and of any waiting threads before
  // the memory is freed.
  tx_queue_delete(&pipe->queue);
  sys_free(pipe->buffer);
  sys_free(pipe);
}

extern "C" int vekt_pipe_send(vekt_pipe_t pipe, const void *message) { return send(pipe, message, TX_WAIT_FOREVER); }

extern "C" int vekt_pipe_send_timed(vekt_pipe_t pipe, const void *message, uint64_t duration) {
  return send(pipe, message, vekt::wait_option(duration, false));
}

extern "C" int vekt_pipe_send_timed_ext(vekt_pipe_t pipe, const void *message, uint64_t duration) {
  return send(pipe, message, vekt::wait_option(duration, true));
}

// Calls the kernel directly instead of through send, so a full pipe is reported as
// VEKT_ERR_REFUSED and not as VEKT_ERR_TIMEOUT.
extern "C" int vekt_pipe_try_send(vekt_pipe_t pipe, const void *message) {
  if (!pipe) return VEKT_ERR_INVALID;
  return tx_queue_send(&pipe->queue, const_cast<void *>(message), TX_NO_WAIT) == TX_SUCCESS ? VEKT_OK
                                                                                              : VEKT_ERR_REFUSED;
}

extern "C" int vekt_pipe_receive(vekt_pipe_t pipe, void *message) {
  return receive(pipe, message, TX_WAIT_FOREVER);
}

extern "C" int vekt_pipe_receive_timed(vekt_pipe_t pipe, void *message, uint64_t duration) {
  return receive(pipe, message, vekt::wait_option(duration, false));
}

extern "C" int vekt_pipe_receive_timed_ext(vekt_pipe_t pipe, void *message, uint64_t duration) {
  return receive(pipe, message, vekt::wait_option(duration, true));
}

// Goes through receive, so an empty pipe is VEKT_ERR_TIMEOUT even though nothing was waited for.
extern "C" int vekt_pipe_try_receive(vekt_pipe_t pipe, void *message) { return receive(pipe, message, TX_NO_WAIT); }

extern "C" int vekt_pipe_flush(vekt_pipe_t pipe) {
  if (!pipe) return VEKT_ERR_INVALID;
  return tx_queue_flush(&pipe->queue) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}
