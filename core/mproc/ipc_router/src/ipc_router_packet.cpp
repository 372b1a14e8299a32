// Packets of the router: chains of buffers, each one block holding its
// header and data area (or wrapping memory someone else owns), so that a
// header goes in front of a payload without copying it.
#include <string.h>

#include <atomic>

#include "ipc_router_os.h"
#include "ipc_router_xport.h"

namespace {

// Atomic because buffers are freed on several threads with no common lock.
std::atomic<uint32_t> g_corruptions{0};

// One block holds the record, the headroom and the data area. Headroom 16 and size 100 give a
// capacity of 116 with data starting 16 bytes in; used stays 0 from the zeroed allocation.
ipc_router_packet *buffer_new(uint32_t headroom, uint32_t size) {
  if (size > 0x7FFFFFFFu - headroom - sizeof(ipc_router_packet)) return nullptr;
  auto *b = static_cast<ipc_router_packet *>(ipc_router_os_calloc(sizeof(ipc_router_packet) + headroom + size));
  if (!b) return nullptr;
  b->start = reinterpret_cast<uint8_t *>(b + 1);
  b->capacity = headroom + size;
  b->data = b->start + headroom;
  b->guard = IPC_ROUTER_PACKET_GUARD;
  return b;
}

void buffer_free(ipc_router_packet *b) {
  // A broken guard word is counted for the dump; the buffer is still
  // freed, since nothing better can be done with it.
  if (b->guard != IPC_ROUTER_PACKET_GUARD) g_corruptions++;
  // Wrapped memory goes back by its original start, not by data, which pulls may have moved. The
  // record itself is a separate block.
  if (b->release) b->release(b->start, b->cookie);
  ipc_router_os_free(b);
}

// Wrapped memory with a release function reports no room, so appending never writes into it.
// Otherwise capacity 116 with data 16 in and 40 used leaves 60.
uint32_t tailroom(const ipc_router_packet *b) {
  return b->release ? 0 : b->capacity - (uint32_t)(b->data - b->start) - b->used;
}

}  // namespace

ipc_router_packet *ipc_router_packet_new(uint32_t headroom, uint32_t size) { return buffer_new(headroom, size); }

void ipc_router_packet_free(ipc_router_packet *packet) {
  while (packet) {
    ipc_router_packet *next = packet->next;
    buffer_free(packet);
    packet = next;
  }
}

uint32_t ipc_router_packet_corruptions(void) { return g_corruptions.load(); }

// Wraps the memory without copying. On null the release function has not been called and the
// memory is still the caller's.
ipc_router_packet *ipc_router_packet_attach(void *data, uint32_t length, void (*release)(void *data, void *cookie),
                                            void *cookie) {
  auto *b = static_cast<ipc_router_packet *>(ipc_router_os_calloc(sizeof(ipc_router_packet)));
  if (!b) return nullptr;
  b->start = b->data = static_cast<uint8_t *>(data);
  b->capacity = b->used = length;
  b->release = release;
  b->cookie = cookie;
  b->guard = IPC_ROUTER_PACKET_GUARD;
  return b;
}

int ipc_router_packet_push(ipc_router_packet **packet, const void *data, uint32_t length) {
  if (!packet || !*packet || (!data && length)) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_packet *first = *packet;
  // Headroom is used when it suffices: with 32 bytes free, pushing 20 moves data back by 20 and
  // leaves 12. Otherwise a new buffer goes in front and the caller's pointer changes.
  if (!first->release && (uint32_t)(first->data - first->start) >= length) {
    first->data -= length;
    first->used += length;
    if (length) memcpy(first->data, data, length);
    return 0;
  }
  ipc_router_packet *b = buffer_new(0, length);
  // Nothing has been changed yet, so the caller still has the packet whole.
  if (!b) return IPC_ROUTER_STATUS_NO_MEM;
  if (length) memcpy(b->data, data, length);
  b->used = length;
  b->next = first;
  *packet = b;
  return 0;
}

int ipc_router_packet_append(ipc_router_packet **packet, const void *data, uint32_t length) {
  if (!packet || (!data && length)) return IPC_ROUTER_STATUS_INVALID_PARAM;
  if (!*packet) {
    *packet = buffer_new(IPC_ROUTER_HEADROOM, length);
    if (!*packet) return IPC_ROUTER_STATUS_NO_MEM;
  }
  ipc_router_packet *last = *packet;
  while (last->next) last = last->next;
  const uint8_t *src = static_cast<const uint8_t *>(data);
  uint32_t room = tailroom(last);
  // Fills the last buffer first: with room for 10, an append of 25 puts 10 there and 15 in a new
  // buffer.
  uint32_t n = room < length ? room : length;
  if (n) memcpy(last->data + last->used, src, n);
  last->used += n;
  if (n == length) return 0;
  ipc_router_packet *b = buffer_new(0, length - n);
  // The n bytes copied above remain in the packet, so after a failure its length may have grown.
  if (!b) return IPC_ROUTER_STATUS_NO_MEM;
  memcpy(b->data, src + n, length - n);
  b->used = length - n;
  last->next = b;
  return 0;
}

uint32_t ipc_router_packet_length(const ipc_router_packet *packet) {
  uint32_t n = 0;
  for (; packet; packet = packet->next) n += packet->used;
  return n;
}

// Looks at the first buffer only; null may also mean that the n bytes are spread over several, not
// that the packet is short.
const uint8_t *ipc_router_packet_peek(const ipc_router_packet *packet, uint32_t n) {
  return packet && packet->used >= n ? packet->data : nullptr;
}

// Buffers of 40, 40 and 40 trimmed to 50 become 40 and 10, and the third is freed. A length beyond
// the packet's changes nothing.
void ipc_router_packet_trim(ipc_router_packet *packet, uint32_t length) {
  for (; packet; packet = packet->next) {
    if (packet->used >= length) {
      packet->used = length;
      ipc_router_packet_free(packet->next);
      packet->next = nullptr;
      return;
    }
    length -= packet->used;
  }
}

// Takes bytes off the front and returns how many there were; a null dst just discards them. In the
// router's own buffers the space passed over becomes headroom for a later push.
uint32_t ipc_router_packet_pull(ipc_router_packet **packet, void *dst, uint32_t length) {
  uint32_t done = 0;
  uint8_t *out = static_cast<uint8_t *>(dst);
  while (packet && *packet && done < length) {
    ipc_router_packet *b = *packet;
    uint32_t n = b->used < length - done ? b->used : length - done;
    if (out && n) memcpy(out + done, b->data, n);
    b->data += n;
    b->used -= n;
    done += n;
    // An emptied first buffer goes, unless it is the only one.
    if (b->used == 0 && b->next) {
      *packet = b->next;
      buffer_free(b);
    } else if (n == 0) {
      // The last buffer is empty and stays as the packet; without this the loop would spin when
      // less is there than was asked for.
      break;
    }
  }
  return done;
}

// Flattens the chain into one buffer with new headroom, so the copy shares no memory with the
// source.
ipc_router_packet *ipc_router_packet_dup(const ipc_router_packet *packet) {
  uint32_t n = ipc_router_packet_length(packet);
  ipc_router_packet *copy = buffer_new(IPC_ROUTER_HEADROOM, n);
  if (!copy) return nullptr;
  for (; packet; packet = packet->next) {
    if (packet->used) memcpy(copy->data + copy->used, packet->data, packet->used);
    copy->used += packet->used;
  }
  return copy;
}

void ipc_router_packet_queue_init(ipc_router_packet_queue *queue) {
  queue->mutex = ipc_router_os_mutex_create();
  queue->count = 0;
  queue->head = queue->tail = nullptr;
}

void ipc_router_packet_queue_put(ipc_router_packet_queue *queue, ipc_router_packet *packet) {
  ipc_router_os_mutex_lock(queue->mutex);
  // queue_link is separate from next, so a packet of several buffers is one element. It also means
  // that a packet can be in one queue at a time.
  packet->queue_link = nullptr;
  if (queue->tail) queue->tail->queue_link = packet;
  else queue->head = packet;
  queue->tail = packet;
  queue->count++;
  ipc_router_os_mutex_unlock(queue->mutex);
}

ipc_router_packet *ipc_router_packet_queue_get(ipc_router_packet_queue *queue) {
  ipc_router_os_mutex_lock(queue->mutex);
  ipc_router_packet *p = queue->head;
  if (p) {
    queue->head = p->queue_link;
    // Otherwise the next put would link its packet behind one that has already left.
    if (!queue->head) queue->tail = nullptr;
    queue->count--;
    p->queue_link = nullptr;
  }
  ipc_router_os_mutex_unlock(queue->mutex);
  return p;
}

// Each get takes the lock for itself, so release functions run with the queue unlocked.
void ipc_router_packet_queue_flush(ipc_router_packet_queue *queue) {
  while (ipc_router_packet *p = ipc_router_packet_queue_get(queue)) ipc_router_packet_free(p);
}

// No other thread may still use the queue, as its mutex is destroyed here.
void ipc_router_packet_queue_deinit(ipc_router_packet_queue *queue) {
  ipc_router_packet_queue_flush(queue);
  ipc_router_os_mutex_destroy(queue->mutex);
  queue->mutex = nullptr;
}
