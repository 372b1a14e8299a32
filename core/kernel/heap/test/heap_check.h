// A heap's whole shape checked from outside the allocator: every header's
// check word and marks, every free block's footer, the figures of the heap
// record, and for binned heaps every bin's members, order, bounds and next
// non-empty index, all computed here from the block layout alone.
#ifndef HEAP_CHECK_H
#define HEAP_CHECK_H

#include <set>
#include <sstream>
#include <string>

#include "memheap.h"

namespace heap_check {

// Upper bound of each size class; the last class holds everything larger.
inline uint32_t class_of(uint32_t size) {
  static const uint32_t limit[31] = {16,   32,   48,   80,   96,    128,   144,   192,   224,   256,   288,
                                     336,  384,  512,  592,  768,   1024,  1536,  2048,  3072,  4096,  6144,
                                     8192, 12288, 16384, 24576, 32768, 49152, 65536, 98304, 131072};
  uint32_t bin = 0;
  while (bin < 31 && limit[bin] < size) bin++;
  return bin;
}

// The halves at offsets 2, 4, 6 (and 8, 10 for a free block) with the key.
inline uint16_t check_word(const mem_heap_type *h, const mem_block_header_type *b) {
  const uint16_t *half = reinterpret_cast<const uint16_t *>(b);
  bool free_block = (b->flags & 0x0F) == 1;
  uint16_t w = (uint16_t)(half[1] ^ half[2] ^ half[3]);
  if (free_block) w = (uint16_t)(w ^ half[4] ^ half[5] ^ h->free_key);
  else w = (uint16_t)(w ^ h->alloc_key);
  return w;
}

// The first fault found, or an empty string when the heap is sound.
inline std::string fault(const mem_heap_type *h) {
  std::ostringstream out;
  const uint8_t *area = reinterpret_cast<const uint8_t *>(h->first_block);
  const uint8_t *end = area + h->total_bytes;
  std::set<const void *> free_blocks, starts;
  uint32_t blocks = 0, used = 0, alloc_bytes = 0;
  for (const uint8_t *p = area;;) {
    auto *b = reinterpret_cast<const mem_block_header_type *>(p);
    uint32_t at = (uint32_t)(p - area);
    if (b->size < 16 || b->size % 16 || b->size > (uint32_t)(end - p)) return out << "size at " << at, out.str();
    if ((b->flags & 0x0F) > 1 || (b->flags >> 4) > 1) return out << "flags at " << at, out.str();
    bool last = (b->flags & 0xF0) == 0x10, free_block = (b->flags & 0x0F) == 1;
    if (last != (p + b->size == end)) return out << "last mark at " << at, out.str();
    if (b->check != check_word(h, b)) return out << "check word at " << at, out.str();
    blocks++;
    starts.insert(b);
    if (free_block) {
      if (b->slack) return out << "slack of free block at " << at, out.str();
      if (!last) {
        const uint32_t *footer = reinterpret_cast<const uint32_t *>(p + b->size) - 2;
        if (footer[1] != b->size || (b->size > 16 && footer[0] != h->magic)) return out << "footer at " << at, out.str();
      }
      free_blocks.insert(b);
    } else {
      if (b->slack > 15) return out << "slack at " << at, out.str();
      used += b->size - 12 - b->slack;
      alloc_bytes += b->size;
    }
    if (last) break;
    p += b->size;
  }
  if (blocks != h->block_count) return out << "block count " << h->block_count << " for " << blocks, out.str();
  if (used != h->used_bytes) return out << "used bytes " << h->used_bytes << " for " << used, out.str();
  if (alloc_bytes != h->alloc_block_bytes) return out << "allocated block bytes", out.str();
  if (h->peak_used_bytes < h->used_bytes) return out << "peak", out.str();
  if (!starts.count(h->rover)) return out << "rover off a block", out.str();
  if (!(h->flags & MEMHEAP_FLAG_BINNED)) return "";

  uint32_t members = 0;
  for (uint32_t i = 0; i < MEMHEAP_BINS; i++) {
    const mem_heap_bin_type &bin = h->bins[i];
    const mem_block_header_type *prev = nullptr;
    uint32_t n = 0;
    for (const mem_block_header_type *b = bin.first; b; prev = b, b = reinterpret_cast<const mem_block_header_type *>(b->link)) {
      if (!free_blocks.count(b)) return out << "bin " << i << " holds a block that is not free", out.str();
      if (class_of(b->size) != i) return out << "block of " << b->size << " in bin " << i, out.str();
      if (prev && prev->size > b->size) return out << "bin " << i << " out of order", out.str();
      if (++n > bin.count) return out << "bin " << i << " longer than its count", out.str();
    }
    if (n != bin.count) return out << "bin " << i << " count " << bin.count << " for " << n, out.str();
    if (bin.last != prev) return out << "bin " << i << " last", out.str();
    members += n;
    uint32_t want = i;
    while (want < MEMHEAP_BINS - 1 && h->bins[want].count == 0) want++;
    if (bin.next_nonempty != want)
      return out << "bin " << i << " names " << bin.next_nonempty << " for " << want, out.str();
  }
  if (members != free_blocks.size()) return out << "free blocks outside the bins", out.str();
  return "";
}

}  // namespace heap_check

#endif
