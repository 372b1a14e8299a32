// The null-terminated queue of the second list service: a singly linked
// FIFO whose last element links to null.
#include <cstddef>

#include "err.h"
#include "list.h"
#include "queue_lock.h"

static_assert(offsetof(list_queue_type, count) == 8 && offsetof(list_queue_type, mutex) == 16,
              "list queue record layout");

namespace {

using link = list_queue_link_type;

list_queue_type *checked(list_queue_type *queue) {
  if (queue == nullptr) ERR_FATAL(0, 0, 0);
  return queue;
}

link *as_link(void *element) {
  if (element == nullptr) ERR_FATAL(0, 0, 0);
  return static_cast<link *>(element);
}

bool contains(list_queue_type *queue, link *target) {
  for (link *cur = queue->head; cur != nullptr; cur = cur->next)
    if (cur == target) return true;
  return false;
}

link *predecessor(list_queue_type *queue, link *target) {
  for (link *cur = queue->head; cur != nullptr; cur = cur->next)
    if (cur->next == target) return cur;
  return nullptr;
}

// Positional arguments that are not in the queue would splice foreign
// elements into it and leave the count wrong.
void require_member(list_queue_type *queue, link *target) {
  if (!contains(queue, target)) ERR_FATAL(queue, target, queue->count);
}

}  // namespace

extern "C" void list_queue_init(list_queue_type *queue) {
  checked(queue);
  if (vekt_pimutex_init(&queue->mutex) != VEKT_OK) ERR_FATAL(queue, 0, 0);
  queue->head = nullptr;
  queue->tail = nullptr;
  queue->count = 0;
}

extern "C" void list_queue_put(list_queue_type *queue, void *element) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(queue)->mutex);
  item->next = nullptr;
  if (queue->tail == nullptr)
    queue->head = item;
  else
    queue->tail->next = item;
  queue->tail = item;
  queue->count++;
}

extern "C" void *list_queue_get(list_queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->mutex);
  link *item = queue->head;
  if (item == nullptr) return nullptr;
  queue->head = item->next;
  if (queue->head == nullptr) queue->tail = nullptr;
  queue->count--;
  return item;
}

extern "C" void *list_queue_check_head(list_queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->mutex);
  return queue->head;
}

extern "C" void *list_queue_check_tail(list_queue_type *queue) {
  queue_lock_guard guard(&checked(queue)->mutex);
  return queue->tail;
}

extern "C" void *list_queue_next(list_queue_type *queue, void *element) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(queue)->mutex);
  return item->next;
}

extern "C" void *list_queue_find_predecessor(list_queue_type *queue, void *element) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(queue)->mutex);
  return predecessor(queue, item);
}

extern "C" void list_queue_insert_before(list_queue_type *queue, void *element, void *before) {
  link *item = as_link(element);
  link *anchor = as_link(before);
  queue_lock_guard guard(&checked(queue)->mutex);
  require_member(queue, anchor);
  item->next = anchor;
  if (queue->head == anchor)
    queue->head = item;
  else
    predecessor(queue, anchor)->next = item;
  queue->count++;
}

extern "C" void list_queue_insert_after(list_queue_type *queue, void *element, void *after) {
  link *item = as_link(element);
  link *anchor = as_link(after);
  queue_lock_guard guard(&checked(queue)->mutex);
  require_member(queue, anchor);
  item->next = anchor->next;
  anchor->next = item;
  if (queue->tail == anchor) queue->tail = item;
  queue->count++;
}

extern "C" void list_queue_delete(list_queue_type *queue, void *element) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(queue)->mutex);
  if (!contains(queue, item)) return;
  link *prev = predecessor(queue, item);
  if (prev == nullptr)
    queue->head = item->next;
  else
    prev->next = item->next;
  if (queue->tail == item) queue->tail = prev;
  queue->count--;
}

extern "C" void *list_queue_search(list_queue_type *queue, list_compare_func_type compare, void *parameter) {
  if (compare == nullptr) ERR_FATAL(queue, 0, 0);
  queue_lock_guard guard(&checked(queue)->mutex);
  for (link *cur = queue->head; cur != nullptr; cur = cur->next)
    if (compare(cur, parameter)) return cur;
  return nullptr;
}

extern "C" void list_queue_append(list_queue_type *queue, list_queue_type *second) {
  checked(queue);
  queue_lock_guard second_guard(&checked(second)->mutex);
  if (second->head == nullptr) return;
  queue_lock_guard guard(&queue->mutex);
  if (queue->tail == nullptr)
    queue->head = second->head;
  else
    queue->tail->next = second->head;
  queue->tail = second->tail;
  queue->count += second->count;
  second->head = nullptr;
  second->tail = nullptr;
  second->count = 0;
}

extern "C" void list_queue_split(list_queue_type *queue, void *element, list_queue_type *second) {
  link *item = as_link(element);
  checked(queue);
  // The second list's lock first, as in append.
  queue_lock_guard second_guard(&checked(second)->mutex);
  queue_lock_guard guard(&queue->mutex);
  require_member(queue, item);
  int32_t kept = 0;
  link *prev = nullptr;
  for (link *cur = queue->head; cur != item; cur = cur->next) {
    prev = cur;
    kept++;
  }
  second->head = item;
  second->tail = queue->tail;
  second->count = queue->count - kept;
  if (prev == nullptr)
    queue->head = nullptr;
  else
    prev->next = nullptr;
  queue->tail = prev;
  queue->count = kept;
}
