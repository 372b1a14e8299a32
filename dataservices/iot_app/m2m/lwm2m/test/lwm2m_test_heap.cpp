// The client's heap in test binaries whose tests run it both on a booted
// board and without one (codec tests, fuzz replays, fixtures built before
// the boot): while a kernel runs, the client's own system-heap wrappers;
// without one, the host's heap. A block goes back to the heap it came from.
#include <stdlib.h>

#include "lwm2m_core.h"
#include "tx_api.h"

extern "C" {

// The sanitizer's allocator, which every test build runs under, knows its
// own blocks.
int __sanitizer_get_ownership(const volatile void *p);

void *__real_lwm2m_malloc(size_t size);
void *__real_lwm2m_calloc(size_t count, size_t size);
void __real_lwm2m_free(void *p);

void *__wrap_lwm2m_malloc(size_t size) {
  return tx_thread_identify() != nullptr ? __real_lwm2m_malloc(size) : malloc(size ? size : 1);
}

void *__wrap_lwm2m_calloc(size_t count, size_t size) {
  if (tx_thread_identify() != nullptr) return __real_lwm2m_calloc(count, size);
  return count && size ? calloc(count, size) : calloc(1, 1);
}

void __wrap_lwm2m_free(void *p) {
  if (p == nullptr) return;
  if (__sanitizer_get_ownership(p)) free(p);
  else __real_lwm2m_free(p);
}
}
