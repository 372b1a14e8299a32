// What the heap's files share: header checks, block navigation, the locked
// operations behind both the heap API and the system heap, and the system
// heap's debug-record hooks.
#ifndef MEMHEAP_INTERNAL_H
#define MEMHEAP_INTERNAL_H

#include "memheap.h"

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
uint16_t check_word(const mem_heap_type *h, const mem_block_header_type *b);
inline void set_check(const mem_heap_type *h, mem_block_header_type *b) { b->check = check_word(h, b); }
inline bool check_ok(const mem_heap_type *h, const mem_block_header_type *b) { return b->check == check_word(h, b); }

// Fatal unless the heap is set up.
void verify_heap(const mem_heap_type *h);
bool heap_ready(const mem_heap_type *h);

inline void lock(mem_heap_type *h) {
  if (h->lock_fn) h->lock_fn(h);
}
inline void unlock(mem_heap_type *h) {
  if (h->unlock_fn) h->unlock_fn(h);
}

// Heap indices and the common layout of a fresh heap.
uint16_t take_index();
bool index_in_use(uint16_t index);
void layout(mem_heap_type *h, void *area, uint32_t area_bytes);

// The operations, with the caller word that the block keeps.
void *malloc_at(mem_heap_type *h, size_t size, void *caller);
void *calloc_at(mem_heap_type *h, size_t count, size_t size, void *caller);
void *realloc_at(mem_heap_type *h, void *ptr, size_t size, void *caller);
void free_at(mem_heap_type *h, void *ptr, void *caller);
// A free of a null pointer: only the calling thread is remembered.
void note_null_free();

// The system heap's debug records (sysheap.cpp).
bool sysheap_is(const mem_heap_type *h);
uint32_t sysheap_record_take(void *ptr, uint32_t size, void *caller);
void sysheap_record_release(uint32_t index, const void *ptr);
void sysheap_record_refresh(uint32_t index, const void *ptr, uint32_t size, void *caller);

}  // namespace memheap

#endif
