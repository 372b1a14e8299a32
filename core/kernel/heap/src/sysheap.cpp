// The system heap behind malloc and free of the whole image: one binned heap
// over the heap area the boot path records, set up on first use, with a
// debug record {caller, thread, size, pointer} for every live block.
#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "memheap_internal.h"
#include "osal.h"
#include "tx_api.h"
#include "vekt.h"
#include "vekt_boot.h"

namespace {

constexpr uint16_t kFreeKey = 0xCCCC;
constexpr uint16_t kAllocKey = 0xAAAA;
using memheap::debug_record;
using memheap::g_allocations;
using memheap::g_debug;
using memheap::g_record_stack;
using memheap::g_record_top;
constexpr uint32_t kRecords = memheap::kDebugRecords;

sysheap_oom_record_type g_oom;

// The heap record and its mutex lie in the heap area itself, in front of
// the heap memory: they are new whenever the board's RAM is, as on a chip
// reset. The heap index survives in the image's own data and is reused.
using memheap::g_sysheap;
int g_heap_index = -1;
uint32_t g_generation;

void oom_recorder(mem_heap_type *heap, size_t size) {
  uint32_t n = g_oom.failures++;
  if (n < SYSHEAP_OOM_SNAPSHOTS) {
    sysheap_oom_snapshot_type &s = g_oom.snapshots[n];
    s.heap = heap;
    s.size = (uint32_t)size;
    memheap_get_stats(heap, &s.stats);
    memset(s.largest_free, 0, sizeof s.largest_free);
    memheap_largest_free_blocks(heap, SYSHEAP_OOM_FREE_RUNS, s.largest_free);
  }
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "sys_malloc: %d bytes refused, failure %d", size, g_oom.failures);
}

void sysheap_init(mem_heap_type *heap, void *memory, uint32_t size) {
  if (!memory || size == 0) ERR_FATAL(heap, memory, size);
  memset(heap, 0, sizeof *heap);
  uintptr_t start = reinterpret_cast<uintptr_t>(memory);
  uintptr_t area = (start + MEMHEAP_GRANULARITY - 1) & ~(uintptr_t)(MEMHEAP_GRANULARITY - 1);
  if (area + MEMHEAP_GRANULARITY > start + size) ERR_FATAL(heap, memory, size);
  uint32_t area_bytes = (uint32_t)((start + size - area) & ~(uintptr_t)(MEMHEAP_GRANULARITY - 1));

  if (g_heap_index >= 0 && memheap::index_in_use((uint16_t)g_heap_index)) heap->heap_index = (uint16_t)g_heap_index;
  else heap->heap_index = memheap::take_index();
  g_heap_index = heap->heap_index;
  heap->magic = memheap::g_magic_table[heap->heap_index] = memheap::kMagic;
  heap->free_key = kFreeKey;
  heap->alloc_key = kAllocKey;
  heap->flags = MEMHEAP_FLAG_BINNED;
  heap->start_align = (uint32_t)(area - start);
  memheap::layout(heap, reinterpret_cast<void *>(area), area_bytes);
  heap->fail_fn = oom_recorder;

  vekt_mutex_t *mutex = reinterpret_cast<vekt_mutex_t *>(reinterpret_cast<uint8_t *>(heap) - MEMHEAP_MUTEX_BYTES);
  memset(mutex, 0, sizeof *mutex);
  if (osal_init_mutex(mutex) != OSAL_SUCCESS) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "system heap: lock not made");
  heap->lock_object = mutex;
  memheap_use_default_lock(heap);

  memset(&g_debug, 0, sizeof g_debug);
  for (uint32_t i = 0; i < kRecords; i++) g_record_stack[i] = (uint16_t)i;
  g_record_top = 0;
  g_allocations = 0;
  memset(&g_oom, 0, sizeof g_oom);
}

void setup() {
  vekt_heap_area_t area;
  if (vekt_heap_area_get(&area) != 0) ERR_FATAL(0, 0, 0);
  uintptr_t start = reinterpret_cast<uintptr_t>(area.start);
  uintptr_t end = reinterpret_cast<uintptr_t>(area.end);
  if (!start || end <= start) ERR_FATAL(start, end, 0);
  memset(area.start, 0, end - start);
  uintptr_t mutex = (start + MEMHEAP_GRANULARITY - 1) & ~(uintptr_t)(MEMHEAP_GRANULARITY - 1);
  uintptr_t record = mutex + MEMHEAP_MUTEX_BYTES;
  uintptr_t memory = record + sizeof(mem_heap_type);
  if (memory >= end) ERR_FATAL(start, end, 0);
  mem_heap_type *heap = reinterpret_cast<mem_heap_type *>(record);
  sysheap_init(heap, reinterpret_cast<void *>(memory), (uint32_t)(end - memory));
  g_sysheap = heap;
  g_generation++;
}

// The first allocation sets the heap up; interrupts stay masked meanwhile so
// that no thread can start a second set-up at a kernel call inside it.
mem_heap_type *ready_heap() {
  if (memheap::heap_ready(g_sysheap)) return g_sysheap;
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  if (!memheap::heap_ready(g_sysheap)) setup();
  tx_interrupt_control(posture);
  return g_sysheap;
}

}  // namespace

namespace memheap {

mem_heap_type *g_sysheap;
debug_table g_debug;
uint16_t g_record_stack[kDebugRecords];
uint32_t g_record_top;
uint32_t g_allocations;

void sysheap_record_refresh(uint32_t index, const void *ptr, uint32_t size, void *caller, TX_THREAD *self) {
  if (index >= kRecords || g_debug.records[index].pointer != ptr) return;
  debug_record &r = g_debug.records[index];
  r.caller = caller;
  r.size = size;
  r.thread = self;
}

}  // namespace memheap

using namespace memheap;

extern "C" void *sys_malloc_with_caller(size_t size, void *caller) {
  return malloc_at(ready_heap(), size, caller, true);
}

extern "C" void *sys_malloc(size_t size) { return malloc_at(ready_heap(), size, __builtin_return_address(0), true); }

extern "C" void *sys_calloc(size_t count, size_t size) {
  return calloc_at(ready_heap(), count, size, __builtin_return_address(0));
}

extern "C" void *sys_realloc(void *ptr, size_t size) {
  return realloc_at(ready_heap(), ptr, size, __builtin_return_address(0));
}

extern "C" void sys_free(void *ptr) {
  // free(NULL) is harmless even before the heap exists.
  if (!ptr) {
    note_null_free(tx_thread_identify());
    return;
  }
  free_at(g_sysheap, ptr, __builtin_return_address(0));
}

extern "C" mem_heap_type *sysheap_get(void) { return heap_ready(g_sysheap) ? g_sysheap : nullptr; }

extern "C" uint32_t sysheap_generation(void) { return g_generation; }

extern "C" const sysheap_oom_record_type *sysheap_oom_record(void) { return &g_oom; }

extern "C" void sysheap_debug_check(void) {
  mem_heap_type *h = g_sysheap;
  if (!heap_ready(h)) return;  // never set up: no blocks, no records
  lock(h);
  // Used records move to the front. Each block names its record by index,
  // so a moved record's block is told its new index (the link word lies
  // outside the allocated check word).
  uint32_t used = 0;
  for (uint32_t i = 0; i < kRecords; i++) {
    debug_record &r = g_debug.records[i];
    if (!r.pointer) continue;
    if (i != used) {
      g_debug.records[used] = r;
      r = debug_record{};
      header_of(g_debug.records[used].pointer)->link = used;
    }
    g_debug.records[used].seen = 0;
    used++;
  }
  for (uint32_t i = used; i < kRecords; i++) g_record_stack[i] = (uint16_t)i;
  g_record_top = used;
  g_debug.last_index = used ? used - 1 : 0;

  uint8_t *end = area_end(h);
  uint32_t run = 0, largest = 0, without_record = 0;
  for (mem_block_header_type *b = h->first_block;; b = after(b)) {
    uint8_t *p = reinterpret_cast<uint8_t *>(b);
    if (p < reinterpret_cast<uint8_t *>(h->first_block) || p + MEMHEAP_HEADER_BYTES > end) ERR_FATAL(h, b, 0);
    if ((b->flags & 0x0F) > 1 || (b->flags >> 4) > 1) ERR_FATAL(h, b, b->flags);
    if (b->size < MEMHEAP_HEADER_BYTES || b->slack >= 16 || b->size > (uint32_t)(end - p)) ERR_FATAL(h, b, b->size);
    if (is_last(b) != (p + b->size == end)) ERR_FATAL(h, b, b->flags);
    if (is_free(b)) {
      run += b->size - MEMHEAP_HEADER_BYTES;
    } else {
      if (run > largest) largest = run;
      run = 0;
      if (b->link < used && g_debug.records[b->link].pointer == data_of(b)) g_debug.records[b->link].seen = 1;
      else without_record++;
    }
    if (is_last(b)) break;
  }
  if (run > largest) largest = run;
  unlock(h);

  uint32_t leaks = 0;
  for (uint32_t i = 0; i < used; i++)
    if (!g_debug.records[i].seen) leaks++;
  g_debug.blocks_without_record = without_record;
  g_debug.records_without_block = leaks;
  g_debug.largest_free_run = largest;
  if (leaks) ERR_FATAL(leaks, without_record, largest);
}
