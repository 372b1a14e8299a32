// Walking a heap's blocks: the iterator behind the statistics, the largest
// free runs and the list of allocations.
#include <string.h>

#include "err.h"
#include "memheap_internal.h"

using namespace memheap;

extern "C" void memheap_block_iter_init(memheap_block_iter_type *iter, mem_heap_type *heap) {
  verify_heap(heap);
  iter->heap = heap;
  memheap_block_iter_reset(iter);
}

// Restarting takes no lock and makes no check; a caller who walks a live heap holds its lock for
// the whole walk, as the functions below do.
extern "C" void memheap_block_iter_reset(memheap_block_iter_type *iter) {
  iter->next = iter->heap->first_block;
  iter->last = nullptr;
}

// Hands out a copy of the header, so merging changes nothing in the heap; iter->last keeps the
// address of the real block, which is the first of a merged run.
extern "C" int memheap_block_iter_next(memheap_block_iter_type *iter, mem_block_header_type *header, int merge) {
  const mem_heap_type *h = iter->heap;
  mem_block_header_type *b = iter->next;
  if (!b) return 0;
  // A bad size would send the walk out of the area or round in place.
  auto check = [h](const mem_block_header_type *blk) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(blk);
    // The bounds come first because the size may only be read once the whole header is known to
    // lie in the area.
    if (p < reinterpret_cast<const uint8_t *>(h->first_block) || p + MEMHEAP_HEADER_BYTES > area_end(h))
      ERR_FATAL(h, blk, 0);
    if (blk->size == 0 || (blk->size & (MEMHEAP_GRANULARITY - 1)) != 0 || blk->size > (uint32_t)(area_end(h) - p))
      ERR_FATAL(h, blk, blk->size);
  };
  check(b);
  *header = *b;
  iter->last = b;
  mem_block_header_type *end = b;
  if (merge && is_free(b)) {
    // Free blocks of 48 and 32 bytes in a row come out as one of 80, whose inner header then
    // counts as free space.
    while (!is_last(end)) {
      mem_block_header_type *next = after(end);
      check(next);
      if (!is_free(next)) break;
      end = next;
      header->size += end->size;
    }
    // The low half, the free mark, comes from the first block; the high half, the last mark, comes
    // from the block that ends the run.
    header->flags = (uint8_t)((header->flags & 0x0F) | (end->flags & 0xF0));
  }
  iter->next = is_last(end) ? nullptr : after(end);
  return 1;
}

extern "C" void memheap_get_stats(mem_heap_type *heap, memheap_stats_type *stats) {
  verify_heap(heap);
  memheap_stats_type s{};
  lock(heap);
  memheap_block_iter_type it;
  memheap_block_iter_init(&it, heap);
  mem_block_header_type b;
  while (memheap_block_iter_next(&it, &b, 1)) {
    s.total_bytes += b.size;
    s.blocks++;
    s.header_bytes += MEMHEAP_HEADER_BYTES;
    if (is_free(&b)) {
      uint32_t usable = b.size - MEMHEAP_HEADER_BYTES;
      s.free_bytes += usable;
      if (usable > s.largest_free_block) s.largest_free_block = usable;
    } else {
      s.allocated_blocks++;
      s.used_bytes += b.size - MEMHEAP_HEADER_BYTES - b.slack;
      s.slack_bytes += b.slack;
    }
  }
  // Merged runs count once, so the walk may find fewer blocks than the heap records but not more.
  // The comparison needs the lock, since both sides must describe the same moment.
  bool agrees = s.used_bytes == heap->used_bytes && s.total_bytes == heap->total_bytes && s.blocks != 0 &&
                s.blocks <= heap->block_count;
  unlock(heap);
  if (!agrees) ERR_FATAL(heap, s.used_bytes, s.blocks);
  if (stats) *stats = s;
}

// The caller's array takes part in the search: it must start zeroed, or stale larger values stay
// in it. The results come out in no particular order.
extern "C" void memheap_largest_free_blocks(mem_heap_type *heap, uint32_t count, uint32_t *sizes) {
  verify_heap(heap);
  if (!sizes || count == 0) ERR_FATAL(heap, sizes, count);
  lock(heap);
  memheap_block_iter_type it;
  memheap_block_iter_init(&it, heap);
  mem_block_header_type b;
  while (memheap_block_iter_next(&it, &b, 1)) {
    if (!is_free(&b)) continue;
    uint32_t usable = b.size - MEMHEAP_HEADER_BYTES;
    uint32_t smallest = 0;
    for (uint32_t i = 1; i < count; i++)
      if (sizes[i] < sizes[smallest]) smallest = i;
    if (usable > sizes[smallest]) sizes[smallest] = usable;
  }
  unlock(heap);
}

extern "C" uint32_t memheap_list_allocations(mem_heap_type *heap, memheap_alloc_record_type *records,
                                             uint32_t count) {
  verify_heap(heap);
  if (!records) return 0;
  uint32_t n = 0;
  lock(heap);
  memheap_block_iter_type it;
  memheap_block_iter_init(&it, heap);
  mem_block_header_type b;
  // The count is tested first, so a full array ends the walk before another block is fetched.
  while (n < count && memheap_block_iter_next(&it, &b, 0)) {
    if (is_free(&b)) continue;
    records[n++] = memheap_alloc_record_type{it.last, b.size - MEMHEAP_HEADER_BYTES - b.slack, b.link};
  }
  unlock(heap);
  return n;
}
