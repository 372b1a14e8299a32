// The ordered list of the second list service: a doubly linked list kept in
// key order, with equal keys placed before or after by the list's mode.
#include <cstddef>

#include "err.h"
#include "list.h"
#include "queue_lock.h"

// Keeps caller-owned elements in a doubly linked list sorted by key, with a mode word that fixes
// the direction and the side on which equal keys go. Insert and merge share one placement rule and
// one linking helper, and removals share one unlinking helper; these helpers take no lock and rely
// on the public call holding the list's mutex. Calls on two lists lock the second list before the
// first. Null arguments are fatal and are caught before the lock they concern is taken.
static_assert(sizeof(list_ordered_link_type) == 12, "ordered link is next, previous, key");
// With 4-byte pointers, head, tail and count fill bytes 0 to 11, so mode sits at 12 and the mutex
// at 16.
static_assert(offsetof(list_ordered_type, mode) == 12 && offsetof(list_ordered_type, mutex) == 16,
              "ordered list record layout");

namespace {

using link = list_ordered_link_type;

constexpr uint32_t kAscBeforeEqual = LIST_PLACE_BEFORE_EQUAL | LIST_ORDER_ASCENDING;
constexpr uint32_t kDescBeforeEqual = LIST_PLACE_BEFORE_EQUAL | LIST_ORDER_DESCENDING;
constexpr uint32_t kAscAfterEqual = LIST_PLACE_AFTER_EQUAL | LIST_ORDER_ASCENDING;
constexpr uint32_t kDescAfterEqual = LIST_PLACE_AFTER_EQUAL | LIST_ORDER_DESCENDING;

// Returns its argument so that the check can stand inside the guard's initialiser, ahead of the
// lock.
list_ordered_type *checked(list_ordered_type *list) {
  if (list == nullptr) ERR_FATAL(0, 0, 0);
  return list;
}

link *as_link(void *element) {
  if (element == nullptr) ERR_FATAL(0, 0, 0);
  return static_cast<link *>(element);
}

bool valid_mode(uint32_t mode) {
  // Compares whole words, so a mode with both orders, such as 0x1003, or with no placement is
  // refused.
  return mode == kAscBeforeEqual || mode == kDescBeforeEqual || mode == kAscAfterEqual || mode == kDescAfterEqual;
}

// Whether a new key belongs in front of an element already holding existing.
bool goes_before(uint32_t mode, uint32_t existing, uint32_t key) {
  // Take ascending keys 10, 20, 30 and a new 20. Before-equal stops at the old 20, since 20 >= 20;
  // after-equal passes it and stops at 30, since 30 > 20.
  switch (mode) {
  case kAscBeforeEqual:
    return existing >= key;
  case kDescBeforeEqual:
    return existing <= key;
  case kAscAfterEqual:
    return existing > key;
  case kDescAfterEqual:
    return existing < key;
  default:
    return false;
  }
}

// Compares addresses and not keys, as several elements may share a key.
bool contains(list_ordered_type *list, link *target) {
  for (link *cur = list->head; cur != nullptr; cur = cur->next)
    if (cur == target) return true;
  return false;
}

// Links item in front of anchor, or at the tail when anchor is null.
void link_before(list_ordered_type *list, link *item, link *anchor) {
  item->next = anchor;
  // Read before anchor->prev is overwritten below. In an empty list both neighbours are null, so
  // item becomes head and tail.
  item->prev = anchor ? anchor->prev : list->tail;
  if (item->prev)
    item->prev->next = item;
  else
    list->head = item;
  if (anchor)
    anchor->prev = item;
  else
    list->tail = item;
  list->count++;
}

// item must be in this list. Its own next and prev keep their old values, so they mean nothing
// after removal.
void unlink(list_ordered_type *list, link *item) {
  if (item->prev)
    item->prev->next = item->next;
  else
    list->head = item->next;
  if (item->next)
    item->next->prev = item->prev;
  else
    list->tail = item->prev;
  list->count--;
}

}  // namespace

extern "C" void list_ordered_init(list_ordered_type *list, uint32_t order, uint32_t placement) {
  checked(list);
  if (vekt_pimutex_init(&list->mutex) != VEKT_OK) ERR_FATAL(list, 0, 0);
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
  // Stored without a check; a wrong pair shows when insert or merge answers 1.
  list->mode = order | placement;
}

extern "C" int list_ordered_insert(list_ordered_type *list, void *element, uint32_t key) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(list)->mutex);
  // Tested before the key is written, so a refused element stays unchanged.
  if (!valid_mode(list->mode)) return 1;
  item->key = key;
  // Walks to the first element the new key belongs in front of; if there is none, cur ends as null
  // and the element goes to the tail.
  link *cur = list->head;
  while (cur != nullptr && !goes_before(list->mode, cur->key, key)) cur = cur->next;
  link_before(list, item, cur);
  return 0;
}

extern "C" void *list_ordered_get_head(list_ordered_type *list) {
  queue_lock_guard guard(&checked(list)->mutex);
  link *item = list->head;
  if (item) unlink(list, item);
  return item;
}

extern "C" void *list_ordered_get_tail(list_ordered_type *list) {
  queue_lock_guard guard(&checked(list)->mutex);
  link *item = list->tail;
  if (item) unlink(list, item);
  return item;
}

extern "C" int32_t list_ordered_count(list_ordered_type *list) {
  queue_lock_guard guard(&checked(list)->mutex);
  return list->count;
}

extern "C" void *list_ordered_peek_head(list_ordered_type *list) {
  queue_lock_guard guard(&checked(list)->mutex);
  return list->head;
}

extern "C" void *list_ordered_peek_tail(list_ordered_type *list) {
  queue_lock_guard guard(&checked(list)->mutex);
  return list->tail;
}

extern "C" void *list_ordered_next(list_ordered_type *list, void *element) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(list)->mutex);
  // Membership is not checked, so element must still be in the list; a removed one would give a
  // stale neighbour.
  return item->next;
}

extern "C" void *list_ordered_prev(list_ordered_type *list, void *element) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(list)->mutex);
  return item->prev;
}

extern "C" void list_ordered_delete(list_ordered_type *list, void *element) {
  link *item = as_link(element);
  queue_lock_guard guard(&checked(list)->mutex);
  // Unlinking a foreign element would rewrite another list's neighbours and lower this count,
  // hence the search first.
  if (contains(list, item)) unlink(list, item);
}

extern "C" void *list_ordered_search(list_ordered_type *list, list_compare_func_type compare, void *parameter) {
  if (compare == nullptr) ERR_FATAL(list, 0, 0);
  queue_lock_guard guard(&checked(list)->mutex);
  // compare runs with the mutex held, so a slow one holds up other users of the list.
  for (link *cur = list->head; cur != nullptr; cur = cur->next)
    if (compare(cur, parameter)) return cur;
  return nullptr;
}

extern "C" void list_ordered_append(list_ordered_type *list, list_ordered_type *second) {
  checked(list);
  queue_lock_guard second_guard(&checked(second)->mutex);
  if (second->head == nullptr) return;
  queue_lock_guard guard(&list->mutex);
  // Joins the two chains without comparing keys, so the result is in order only if second's keys
  // belong after the list's tail.
  second->head->prev = list->tail;
  if (list->tail)
    list->tail->next = second->head;
  else
    list->head = second->head;
  list->tail = second->tail;
  list->count += second->count;
  second->head = nullptr;
  second->tail = nullptr;
  second->count = 0;
}

extern "C" void list_ordered_split(list_ordered_type *list, void *element, list_ordered_type *second) {
  link *item = as_link(element);
  checked(list);
  queue_lock_guard second_guard(&checked(second)->mutex);
  queue_lock_guard guard(&list->mutex);
  if (!contains(list, item)) ERR_FATAL(list, item, list->count);
  int32_t kept = 0;
  // Counts the elements in front of item while the links are still whole. Splitting four elements
  // at the third gives kept 2 and leaves 2 for second.
  for (link *cur = list->head; cur != item; cur = cur->next) kept++;
  second->head = item;
  second->tail = list->tail;
  second->count = list->count - kept;
  // item->prev is needed here and just below, so it is cleared only afterwards. When item is the
  // head it is null, and the list ends up empty.
  list->tail = item->prev;
  if (item->prev)
    item->prev->next = nullptr;
  else
    list->head = nullptr;
  item->prev = nullptr;
  list->count = kept;
}

extern "C" int list_ordered_merge(list_ordered_type *list, list_ordered_type *second) {
  checked(list);
  queue_lock_guard second_guard(&checked(second)->mutex);
  queue_lock_guard guard(&list->mutex);
  // Both lists must be sorted by the same rule, or the single forward pass below would misplace
  // elements.
  if (list->mode != second->mode || !valid_mode(list->mode)) return 1;
  // One pass: second is already in order, so the insertion point only moves
  // forward, and equal keys from second keep their own relative order.
  link *cur = list->head;
  while (link *item = second->head) {
    // Taken before link_before overwrites item->next, which is the only way to the rest of second.
    second->head = item->next;
    while (cur != nullptr && !goes_before(list->mode, cur->key, item->key)) cur = cur->next;
    // Ascending with after-equal, 10, 30 merged with 20, 30 gives 10, 20, 30, 30: 20 goes before
    // the list's 30, then second's 30 passes it and lands at the tail.
    link_before(list, item, cur);
  }
  // The loop has already left head null and link_before has raised the list's count, so only these
  // two fields remain to be reset.
  second->tail = nullptr;
  second->count = 0;
  return 0;
}
