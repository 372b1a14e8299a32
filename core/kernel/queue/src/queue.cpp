// The general linked queue. The queue record doubles as the end marker: the
// last element links back to it, and an empty queue's head and tail are it.
#include "queue.h"

#include <cstddef>

#include "err.h"
#include "queue_lock.h"

static_assert(sizeof(queue_link_type) == 4, "queue link is one word");
static_assert(offsetof(queue_type, head) == 0 && offsetof(queue_type, tail) == 4 &&
                  offsetof(queue_type, count) == 8 && offsetof(queue_type, reserved) == 12 &&
                  offsetof(queue_type, lock) == 16,
              "queue record layout");
static_assert(sizeof(queue_type) == 16 + sizeof(vekt_mutex_t), "queue record layout");

namespace {

queue_link_type *end_of(queue_type *queue) { return reinterpret_cast<queue_link_type *>(queue); }

queue_link_type *as_link(void *element) {
  if (element == nullptr) ERR_FATAL(0, 0, 0);
  return static_cast<queue_link_type *>(element);
}

queue_type *checked(queue_type *queue) {
  if (queue == nullptr) ERR_FATAL(0, 0, 0);
  return queue;
}

// The element in front of target, or the end marker when target is the
// head; null when target is not within count steps of the head.
queue_link_type *find_predecessor(queue_type *queue, queue_link_type *target) {
  queue_link_type *prev = end_of(queue);
  queue_link_type *cur = queue->head;
  for (int32_t n = 0; n < queue->count; n++) {
    if (cur == target) return prev;
    prev = cur;
    cur = cur->next_ptr;
  }
  return nullptr;
}

void unlink_after(queue_type *queue, queue_link_type *prev, queue_link_type *element) {
  if (prev == end_of(queue))
    queue->head = element->next_ptr;
  else
    prev->next_ptr = element->next_ptr;
  if (queue->tail == element) queue->tail = prev;
  queue->count--;
  element->next_ptr = nullptr;
}

}  // namespace

extern "C" queue_type *queue_init(queue_type *queue) {
  checked(queue);
  queue->head = end_of(queue);
  queue->tail = end_of(queue);
  queue->count = 0;
  if (vekt_pimutex_init(&queue->lock) != VEKT_OK) ERR_FATAL(queue, 0, 0);
  return queue;
}

extern "C" void queue_destroy(queue_type *queue) {
  checked(queue);
  {
    queue_lock_guard guard(&queue->lock);
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
  }
  vekt_pimutex_destroy(&queue->lock);
}

extern "C" queue_link_type *queue_link(void *element, queue_link_type *link) {
  as_link(element);
  if (link == nullptr) ERR_FATAL(element, 0, 0);
  link->next_ptr = nullptr;
  return link;
}

extern "C" void queue_put(queue_type *queue, void *element) {
  queue_link_type *link = as_link(element);
  queue_lock_guard guard(&checked(queue)->lock);
  link->next_ptr = end_of(queue);
  if (queue->count == 0)
    queue->head = link;
  else
    queue->tail->next_ptr = link;
  queue->tail = link;
  queue->count++;
}

extern "C" void *queue_get(queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->lock);
  if (queue->count <= 0) return nullptr;
  queue_link_type *item = queue->head;
  queue->head = item->next_ptr;
  if (queue->head == end_of(queue)) queue->tail = end_of(queue);
  queue->count--;
  item->next_ptr = nullptr;
  return item;
}

extern "C" void *queue_last_get(queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->lock);
  if (queue->count <= 0) return nullptr;
  queue_link_type *item = queue->tail;
  queue_link_type *prev = find_predecessor(queue, item);
  if (prev == nullptr) ERR_FATAL(queue, item, queue->count);
  unlink_after(queue, prev, item);
  return item;
}

extern "C" int32_t queue_cnt(queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->lock);
  return queue->count;
}

extern "C" void *queue_check(queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->lock);
  return queue->count > 0 ? queue->head : nullptr;
}

extern "C" void *queue_last_check(queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->lock);
  return queue->count > 0 ? queue->tail : nullptr;
}

extern "C" void *queue_next(queue_type *queue, void *element) {
  queue_link_type *link = as_link(element);
  queue_lock_guard guard(&checked(queue)->lock);
  queue_link_type *next = link->next_ptr;
  return next == end_of(queue) ? nullptr : next;
}

extern "C" void queue_insert(queue_type *queue, void *element, void *before) {
  queue_link_type *link = as_link(element);
  queue_link_type *before_link = as_link(before);
  queue_lock_guard guard(&checked(queue)->lock);
  // Walk to before's predecessor. Running off a broken chain, or coming
  // round to the end marker (before is not queued here), must not corrupt
  // the queue or spin for ever.
  queue_link_type *prev = end_of(queue);
  queue_link_type *cur = queue->head;
  while (cur != before_link) {
    if (cur == nullptr || cur == end_of(queue)) ERR_FATAL(queue, before, cur);
    prev = cur;
    cur = cur->next_ptr;
  }
  link->next_ptr = before_link;
  if (prev == end_of(queue))
    queue->head = link;
  else
    prev->next_ptr = link;
  queue->count++;
}

extern "C" int queue_delete_ext(queue_type *queue, void *element) {
  queue_link_type *link = as_link(element);
  queue_lock_guard guard(&checked(queue)->lock);
  queue_link_type *prev = find_predecessor(queue, link);
  if (prev == nullptr) return 0;
  unlink_after(queue, prev, link);
  return 1;
}

extern "C" void queue_delete(queue_type *queue, void *element) { (void)queue_delete_ext(queue, element); }

extern "C" void queue_append(queue_type *destination, queue_type *source) {
  checked(destination);
  queue_lock_guard source_guard(&checked(source)->lock);
  if (source->count <= 0) return;
  queue_lock_guard destination_guard(&destination->lock);
  source->tail->next_ptr = end_of(destination);
  if (destination->count == 0)
    destination->head = source->head;
  else
    destination->tail->next_ptr = source->head;
  destination->tail = source->tail;
  destination->count += source->count;
  source->head = end_of(source);
  source->tail = end_of(source);
  source->count = 0;
}

extern "C" void *queue_linear_search(queue_type *queue, queue_compare_func_type compare, void *parameter) {
  if (compare == nullptr) ERR_FATAL(queue, 0, 0);
  for (void *item = queue_check(queue); item != nullptr; item = queue_next(queue, item))
    if (compare(item, parameter)) return item;
  return nullptr;
}
