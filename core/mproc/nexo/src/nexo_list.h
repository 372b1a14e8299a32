// The doubly linked lists of NEXO's records: the links are the record's own
// fields, named by the list, so one record sits in several lists at once.
#ifndef NEXO_LIST_H
#define NEXO_LIST_H

#include <stdint.h>

template <typename T, T *T::*Prev, T *T::*Next>
struct nexo_list {
  T *head = nullptr;
  T *tail = nullptr;
  uint32_t count = 0;

  void append(T *e) {
    e->*Prev = tail;
    e->*Next = nullptr;
    if (tail) tail->*Next = e;
    else head = e;
    tail = e;
    count++;
  }
  void push_front(T *e) {
    e->*Prev = nullptr;
    e->*Next = head;
    if (head) head->*Prev = e;
    else tail = e;
    head = e;
    count++;
  }
  void remove(T *e) {
    if (e->*Prev) (e->*Prev)->*Next = e->*Next;
    else head = e->*Next;
    if (e->*Next) (e->*Next)->*Prev = e->*Prev;
    else tail = e->*Prev;
    e->*Prev = e->*Next = nullptr;
    count--;
  }
  T *pop() {
    T *e = head;
    if (e) remove(e);
    return e;
  }
};

#endif
