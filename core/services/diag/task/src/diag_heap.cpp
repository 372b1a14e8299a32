// The diagnostic service's three private heaps. After a failure each heap
// remembers its two largest free blocks, so that requests that cannot fit
// fail at once instead of walking a fragmented heap again.
#include "diag_internal.h"
#include "err.h"
#include "memheap.h"

namespace {

constexpr uint32_t kRequestHeapBytes = 1024;
constexpr uint32_t kRspHeapBytes = 16384;
constexpr uint32_t kEventHeapBytes = 16384;

struct fast_fail_record {
  bool valid;
  uint32_t chunk;
  uint32_t largest[2]; // block sizes, headers included
};

struct diag_heap {
  mem_heap_type heap;
  fast_fail_record ff;
};

alignas(16) uint8_t g_request_mem[kRequestHeapBytes];
alignas(16) uint8_t g_rsp_mem[kRspHeapBytes];
alignas(16) uint8_t g_event_mem[kEventHeapBytes];
diag_heap g_heaps[DIAG_HEAPS];

// Whether the recorded blocks may hold n bytes; the block chosen is taken
// as used so that the next check sees what is left.
bool may_fit(fast_fail_record &ff, uint32_t n) {
  uint32_t need = (n + MEMHEAP_HEADER_BYTES + ff.chunk - 1) / ff.chunk * ff.chunk;
  int best = -1;
  for (int i = 0; i < 2; i++)
    if (ff.largest[i] >= need && (best < 0 || ff.largest[i] < ff.largest[best])) best = i;
  if (best < 0) return false;
  ff.largest[best] -= need;
  return true;
}

void *heap_alloc(diag_heap_id id, uint32_t size) {
  diag_heap &h = g_heaps[id];
  if (h.heap.magic == 0) return nullptr;
  if (h.ff.valid && !may_fit(h.ff, size)) return nullptr;
  void *block = memheap_malloc(&h.heap, size);
  if (block) {
    h.ff.valid = false;
    return block;
  }
  uint32_t sizes[2] = {0, 0};
  memheap_largest_free_blocks(&h.heap, 2, sizes);
  for (int i = 0; i < 2; i++) h.ff.largest[i] = sizes[i] ? sizes[i] + MEMHEAP_HEADER_BYTES : 0;
  h.ff.valid = true;
  return nullptr;
}

void heap_free(diag_heap_id id, void *block) {
  if (!block) return;
  g_heaps[id].ff.valid = false;
  memheap_free(&g_heaps[id].heap, block);
}

} // namespace

void diag_heaps_init() {
  struct {
    uint8_t *memory;
    uint32_t size;
  } const areas[DIAG_HEAPS] = {
      {g_request_mem, kRequestHeapBytes}, {g_rsp_mem, kRspHeapBytes}, {g_event_mem, kEventHeapBytes}};
  for (uint32_t i = 0; i < DIAG_HEAPS; i++) {
    g_heaps[i] = diag_heap{};
    memheap_init(&g_heaps[i].heap, areas[i].memory, areas[i].size, nullptr);
    g_heaps[i].ff.chunk = memheap_granularity(&g_heaps[i].heap);
  }
  // Events are reported from interrupt handlers too.
  if (!memheap_install_lock(&g_heaps[DIAG_HEAP_EVENT].heap)) ERR_FATAL(0, 0, 0);
}

extern "C" void *diag_request_malloc(uint32_t size) { return heap_alloc(DIAG_HEAP_REQUEST, size); }
extern "C" void diag_request_free(void *block) { heap_free(DIAG_HEAP_REQUEST, block); }
extern "C" void *diag_rsp_malloc(uint32_t size) { return heap_alloc(DIAG_HEAP_RSP, size); }
extern "C" void diag_rsp_free(void *block) { heap_free(DIAG_HEAP_RSP, block); }
extern "C" void *diag_event_malloc(uint32_t size) { return heap_alloc(DIAG_HEAP_EVENT, size); }
extern "C" void diag_event_free(void *block) { heap_free(DIAG_HEAP_EVENT, block); }
