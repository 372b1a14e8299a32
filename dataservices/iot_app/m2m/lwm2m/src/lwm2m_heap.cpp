// The client's memory is the system heap's, so a peer that makes it ask for
// more than the module has gets a refusal it answers, as on the module.
#include <stdint.h>
#include <string.h>

#include "err.h"
#include "lwm2m_core.h"
#include "memheap.h"

namespace {

// A system-heap block's data follows its 12-byte header on a 16-byte block
// boundary, so it is only 4-aligned; the client's records (the values of the
// application interface) want 8. The client's block starts 4 bytes further
// on, at the next 16-byte boundary.
constexpr uintptr_t kShift = MEMHEAP_GRANULARITY - MEMHEAP_HEADER_BYTES;

void *take(uint64_t size, void *caller) {
  if (size == 0) size = 1;  // an empty buffer is still a buffer to the callers
  if (size > UINT32_MAX - kShift) return nullptr;
  auto *block = static_cast<uint8_t *>(sys_malloc_with_caller(static_cast<size_t>(size + kShift), caller));
  if (block == nullptr) return nullptr;
  if ((reinterpret_cast<uintptr_t>(block) + kShift) % MEMHEAP_GRANULARITY != 0) ERR_FATAL(block, size, 0);
  return block + kShift;
}

}  // namespace

extern "C" {

void *lwm2m_malloc(size_t size) { return take(size, __builtin_return_address(0)); }

void *lwm2m_calloc(size_t count, size_t size) {
  const uint64_t bytes = static_cast<uint64_t>(count) * size;
  void *p = take(bytes, __builtin_return_address(0));
  if (p != nullptr) memset(p, 0, bytes ? static_cast<size_t>(bytes) : 1);
  return p;
}

// The system heap notes a null free as a caller's slip; the client's callers
// free null on purpose.
void lwm2m_free(void *p) {
  if (p != nullptr) sys_free(static_cast<uint8_t *>(p) - kShift);
}
}
