// The system heap short of memory, for the tests of its users' shortage
// paths: what it holds now, and a hold on all of it but a budget.
#ifndef SYSHEAP_SQUEEZE_H
#define SYSHEAP_SQUEEZE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "memheap.h"

namespace sysheap_test {

inline uint32_t heap_used() {
  if (!sysheap_get()) sys_free(sys_malloc(1));  // the heap is set up on first use
  return sysheap_get()->used_bytes;
}

// The heap with room for no more than budget bytes (one free block of
// that size) while it lives.
struct squeeze {
  std::vector<void *> held;
  explicit squeeze(size_t budget) {
    void *room = budget ? sys_malloc(budget) : nullptr;
    for (size_t n = size_t{1} << 26; n >= 1; n /= 2)
      while (void *p = sys_malloc(n)) held.push_back(p);
    sys_free(room);
  }
  ~squeeze() {
    for (auto it = held.rbegin(); it != held.rend(); ++it) sys_free(*it);
  }
};

}  // namespace sysheap_test

#endif
