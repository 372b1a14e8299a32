// What the heap's files share: header checks, block navigation, the locked
// operations behind both the heap API and the system heap, and the system
// heap's debug-record hooks.
#ifndef MEMHEAP_INTERNAL_H
#define MEMHEAP_INTERNAL_H

#include "board.h"
#include "memheap.h"
#include "tx_api.h"
#include "vekt.h"

namespace memheap {

constexpr uint32_t kMagic = 0xABCDDCBAu;
constexpr uint8_t kFree = 0x01;
constexpr uint8_t kLast = 0x10;
constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

static_assert(sizeof(void *) == 4, "block link words hold pointers: the image is ILP32");
static_assert(sizeof(mem_block_header_type) == MEMHEAP_HEADER_BYTES);
static_assert(offsetof(mem_block_header_type, slack) == 2 && offsetof(mem_block_header_type, flags) == 3 &&
              offsetof(mem_block_header_type, size) == 4 && offsetof(mem_block_header_type, link) == 8);
static_assert(sizeof(mem_heap_bin_type) == 16);
static_assert(offsetof(mem_heap_type, bins) == 52 && offsetof(mem_heap_type, flags) == 564 &&
              offsetof(mem_heap_type, free_key) == 568 && offsetof(mem_heap_type, heap_index) == 572 &&
              offsetof(mem_heap_type, start_align) == 576 && sizeof(mem_heap_type) == 580);

extern uint32_t g_magic_table[MEMHEAP_MAX_HEAPS];

inline bool is_free(const mem_block_header_type *b) { return (b->flags & 0x0F) == kFree; }
inline bool is_last(const mem_block_header_type *b) { return (b->flags & 0xF0) == kLast; }
inline bool is_binned(const mem_heap_type *h) { return (h->flags & MEMHEAP_FLAG_BINNED) != 0; }
inline uint8_t *area_end(const mem_heap_type *h) {
  return reinterpret_cast<uint8_t *>(h->first_block) + h->total_bytes;
}
inline mem_block_header_type *after(const mem_block_header_type *b) {
  return reinterpret_cast<mem_block_header_type *>(reinterpret_cast<uintptr_t>(b) + b->size);
}
inline mem_block_header_type *header_of(const void *ptr) {
  return reinterpret_cast<mem_block_header_type *>(reinterpret_cast<uintptr_t>(ptr) - MEMHEAP_HEADER_BYTES);
}
inline void *data_of(mem_block_header_type *b) { return reinterpret_cast<uint8_t *>(b) + MEMHEAP_HEADER_BYTES; }

// Check words: 16-bit XORs of the header's halves and the heap's key. An
// allocated block's link word belongs to its owner, so it stays outside.
// The allocator writes a header's first word (check word, slack, flags) in
// one store and reads it back in one load: a load that spans several
// smaller stores waits for all of them to reach the cache. For the same
// reason the XOR is formed in the high half of 32-bit words: a 16-bit
// value the compiler spills comes back as a 32-bit load of a 16-bit store,
// which waits too, and a high half is never narrowed to a 16-bit register.
inline uint32_t fold_high(uint32_t x) { return x ^ (x << 16); }  // high half: the two halves' XOR
inline uint32_t first_word(const mem_block_header_type *b) { return *reinterpret_cast<const uint32_t *>(b); }
inline void put_first_word(mem_block_header_type *b, uint32_t check, uint32_t slack, uint32_t flags) {
  *reinterpret_cast<uint32_t *>(b) = check | slack << 16 | flags << 24;
}
// From the high half of the first word (slack, flags), as 0 to 0xFFFF.
inline uint32_t free_check_of(const mem_heap_type *h, uint32_t high, uint32_t size, uint32_t link) {
  return (high ^ fold_high(size) ^ fold_high(link) ^ (uint32_t)h->free_key << 16) >> 16;
}
inline uint32_t alloc_check_of(const mem_heap_type *h, uint32_t high, uint32_t size) {
  return (high ^ fold_high(size) ^ (uint32_t)h->alloc_key << 16) >> 16;
}
inline uint32_t free_check(const mem_heap_type *h, uint32_t slack, uint32_t flags, uint32_t size, uint32_t link) {
  return free_check_of(h, slack << 16 | flags << 24, size, link);
}
inline uint32_t alloc_check(const mem_heap_type *h, uint32_t slack, uint32_t flags, uint32_t size) {
  return alloc_check_of(h, slack << 16 | flags << 24, size);
}
inline uint32_t check_word(const mem_heap_type *h, const mem_block_header_type *b) {
  uint32_t high = first_word(b) & 0xFFFF0000u;
  if (((high >> 24) & 0x0F) == kFree) return free_check_of(h, high, b->size, b->link);
  return alloc_check_of(h, high, b->size);
}
inline void set_check(const mem_heap_type *h, mem_block_header_type *b) {
  uint32_t w = first_word(b);
  put_first_word(b, check_word(h, b), (w >> 16) & 0xFFu, w >> 24);
}
inline bool check_ok(const mem_heap_type *h, const mem_block_header_type *b) {
  return (first_word(b) & 0xFFFFu) == check_word(h, b);
}

// Fatal unless the heap is set up.
void verify_heap(const mem_heap_type *h);
inline bool heap_ready(const mem_heap_type *h) {
  return h && h->heap_index < MEMHEAP_MAX_HEAPS && h->magic != 0 && h->magic == g_magic_table[h->heap_index];
}

inline void lock(mem_heap_type *h) {
  if (h->lock_fn) h->lock_fn(h);
}
inline void unlock(mem_heap_type *h) {
  if (h->unlock_fn) h->unlock_fn(h);
}

// The default pair (memheap_lock.cpp): the heap's mutex through osal.
void default_lock(mem_heap_type *h);
void default_unlock(mem_heap_type *h);

// The lock around one allocation, free or resize. The calling thread is
// asked once, for the lock and for the records the operation keeps. With
// the default pair on a kernel thread that takes interrupts, the heap's
// mutex is taken as osal and vekt would take it there (the thread waits for
// it; osal reports success whatever the wait gave), in one step rather than
// through their layers. A thread that is named is neither an interrupt
// handler nor the initialisation context; every other case, and a thread
// with interrupts masked, goes through the installed pair.
struct op_lock {
  TX_THREAD *self;  // the calling thread, null where tx_thread_identify names none
  vekt_mutex_t *direct;  // the mutex taken in one step, or null
};
inline void lock_op(mem_heap_type *h, op_lock &held) {
  held.self = tx_thread_identify();
  held.direct = nullptr;
  vekt_mutex_t *m = static_cast<vekt_mutex_t *>(h->lock_object);
  if (held.self && m && h->lock_fn == default_lock && h->unlock_fn == default_unlock &&
      !(board_cpsr_read() & BOARD_CPSR_I)) {
    (void)tx_mutex_get(&m->u.kernel, TX_WAIT_FOREVER);
    held.direct = m;
    return;
  }
  lock(h);
}
inline void unlock_op(mem_heap_type *h, const op_lock &held) {
  if (held.direct) (void)tx_mutex_put(&held.direct->u.kernel);
  else unlock(h);
}

// Heap indices and the common layout of a fresh heap.
uint16_t take_index();
bool index_in_use(uint16_t index);
void layout(mem_heap_type *h, void *area, uint32_t area_bytes);

// The operations, with the caller word that the block keeps.
// verified: the caller has just checked the heap (ready_heap does).
void *malloc_at(mem_heap_type *h, size_t size, void *caller, bool verified = false);
void *calloc_at(mem_heap_type *h, size_t count, size_t size, void *caller);
void *realloc_at(mem_heap_type *h, void *ptr, size_t size, void *caller);
void free_at(mem_heap_type *h, void *ptr, void *caller);
// A free of a null pointer: only the calling thread is remembered.
void note_null_free(TX_THREAD *self);

// The system heap's debug records (sysheap.cpp): a record {caller,
// thread, size, pointer} for every live block, taken and given back on
// every allocation and free, so kept where both reach them inline.
constexpr uint32_t kDebugRecords = 16384;
// The first allocations come before there are threads to name.
constexpr uint32_t kThreadFromAllocation = 16;
struct debug_record {
  uint32_t seen;
  void *caller;
  TX_THREAD *thread;
  uint32_t size;
  void *pointer;
};
struct debug_table {
  uint32_t blocks_without_record;
  uint32_t records_without_block; /* leaks */
  uint32_t largest_free_run;
  uint32_t last_index;
  debug_record records[kDebugRecords];
};
extern mem_heap_type *g_sysheap;
extern debug_table g_debug;
extern uint16_t g_record_stack[kDebugRecords]; /* indices not in use live at [g_record_top, kDebugRecords) */
extern uint32_t g_record_top;
extern uint32_t g_allocations;

inline bool sysheap_is(const mem_heap_type *h) { return h == g_sysheap; }

inline uint32_t sysheap_record_take(void *ptr, uint32_t size, void *caller, TX_THREAD *self) {
  g_allocations++;
  if (g_record_top >= kDebugRecords) return kNoRecord;
  uint32_t index = g_record_stack[g_record_top++];
  TX_THREAD *thread = g_allocations >= kThreadFromAllocation ? self : nullptr;
  g_debug.records[index] = debug_record{0, caller, thread, size, ptr};
  g_debug.last_index = index;
  return index;
}

inline void sysheap_record_release(uint32_t index, const void *ptr) {
  if (index >= kDebugRecords || g_debug.records[index].pointer != ptr) return;
  // Field by field: the compiler makes a string store of a whole-record
  // clear, which costs more than the rest of a free.
  debug_record &r = g_debug.records[index];
  r.seen = 0;
  r.caller = nullptr;
  r.thread = nullptr;
  r.size = 0;
  r.pointer = nullptr;
  g_record_stack[--g_record_top] = (uint16_t)index;
}

void sysheap_record_refresh(uint32_t index, const void *ptr, uint32_t size, void *caller, TX_THREAD *self);

}  // namespace memheap

#endif
