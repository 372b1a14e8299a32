// The links' list: the next pointer is the element's first word.
#include "mproc_list.h"

#include <string.h>

namespace {

void *link_of(const void *element) {
  void *next;
  memcpy(&next, element, sizeof next);
  return next;
}

void set_link(void *element, void *next) { memcpy(element, &next, sizeof next); }

}  // namespace

extern "C" void mproc_list_init(mproc_list *list) { *list = mproc_list{nullptr, nullptr, 0}; }

extern "C" void mproc_list_append(mproc_list *list, void *element) {
  set_link(element, nullptr);
  if (list->last) {
    set_link(list->last, element);
  } else {
    list->first = element;
  }
  list->last = element;
  list->count++;
}

extern "C" void mproc_list_insert_sorted(mproc_list *list, void *element, mproc_list_compare compare) {
  void *prev = nullptr;
  for (void *at = list->first; at; prev = at, at = link_of(at)) {
    if (compare(element, at)) {
      set_link(element, at);
      if (prev) {
        set_link(prev, element);
      } else {
        list->first = element;
      }
      list->count++;
      return;
    }
  }
  mproc_list_append(list, element);
}

extern "C" int mproc_list_remove(mproc_list *list, void *element) {
  void *prev = nullptr;
  for (void *at = list->first; at; prev = at, at = link_of(at)) {
    if (at != element) continue;
    void *next = link_of(at);
    if (prev) {
      set_link(prev, next);
    } else {
      list->first = next;
    }
    if (list->last == element) list->last = prev;
    list->count--;
    return 0;
  }
  return -1;
}

extern "C" void *mproc_list_first(const mproc_list *list) { return list->first; }
extern "C" void *mproc_list_next(const void *element) { return link_of(element); }
extern "C" uint32_t mproc_list_count(const mproc_list *list) { return list->count; }

extern "C" void mproc_list_move_all(mproc_list *from, mproc_list *to) {
  if (!from->first) return;
  if (to->last) {
    set_link(to->last, from->first);
  } else {
    to->first = from->first;
  }
  to->last = from->last;
  to->count += from->count;
  mproc_list_init(from);
}
