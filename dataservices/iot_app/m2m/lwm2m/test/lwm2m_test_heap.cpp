// The client's heap in test binaries whose tests run it both on a booted
// board and without one (codec tests, fuzz replays, fixtures built before
// the boot): while a kernel runs, the client's own system-heap wrappers;
// without one, the host's heap. A block goes back to the heap it came from.
#include <stdlib.h>

#include "lwm2m_core.h"
#include "memheap.h"
#include "tx_api.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HX_TEST_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HX_TEST_HEAP_ASAN 1
#endif

#ifdef HX_TEST_HEAP_ASAN
// The sanitizer's allocator, which the test builds run under, knows its own
// blocks.
extern "C" int __sanitizer_get_ownership(const volatile void *p);
#endif

namespace {

bool from_host(const void *p) {
#ifdef HX_TEST_HEAP_ASAN
  return __sanitizer_get_ownership(p) != 0;
#else
  // Without the sanitizer: a block of the system heap lies in its block
  // area, which is only there to look at while a board runs.
  if (tx_thread_identify() == nullptr) return true;
  const mem_heap_type *h = sysheap_get();
  if (h == nullptr || h->first_block == nullptr) return true;
  const auto *lo = reinterpret_cast<const uint8_t *>(h->first_block);
  const auto *at = static_cast<const uint8_t *>(p);
  return at < lo || at >= lo + h->total_bytes;
#endif
}

}  // namespace

extern "C" {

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
  if (from_host(p)) free(p);
  else __real_lwm2m_free(p);
}
}
