// Bounded walks of what the other processors wrote into shared memory.
#include "smem_layout.h"

#include <string.h>

namespace smem_layout {

namespace {

item_header header_at(const volatile uint8_t *part, uint32_t offset) {
  item_header h;
  uint8_t raw[sizeof h];
  for (uint32_t i = 0; i < sizeof raw; i++) raw[i] = part[offset + i];
  memcpy(&h, raw, sizeof h);
  return h;
}

walk_result corrupt(walk_hit *hit, uint32_t offset, uint32_t value) {
  hit->bad_offset = offset;
  hit->bad_value = value;
  return walk_result::corrupt;
}

}  // namespace

walk_result walk_partition(const volatile uint8_t *part, uint32_t size, uint32_t free_uncached, uint32_t free_cached,
                           uint32_t cache_line, uint16_t id, walk_hit *hit) {
  constexpr uint32_t kHdr = sizeof(item_header);
  constexpr uint32_t kPartHdr = sizeof(part_header);
  if (size < kPartHdr || free_uncached > free_cached || free_cached > size) return corrupt(hit, 0, size);
  uint64_t budget = size - kPartHdr;
  // Uncached items grow upward behind the partition header.
  for (uint32_t at = kPartHdr; at < free_uncached;) {
    if ((uint64_t)at + kHdr > free_uncached) return corrupt(hit, at, 0);
    item_header h = header_at(part, at);
    if (h.canary != kCanary) return corrupt(hit, at, h.canary);
    uint64_t span = (uint64_t)h.size + kHdr;
    if (span > budget || (uint64_t)at + span > free_uncached) return corrupt(hit, at, h.size);
    budget -= span;
    if (h.id == id) {
      *hit = walk_hit{at, at + kHdr, round8(h.size >= h.padding_data ? h.size - h.padding_data : 0), false, 0, 0};
      return walk_result::found;
    }
    at += (uint32_t)span;
  }
  // Cached blocks grow downward from the end, each header at its block's top.
  uint32_t padding = cached_header_padding(cache_line);
  for (uint64_t top = size; top >= (uint64_t)free_cached + padding + kHdr;) {
    uint32_t at = (uint32_t)(top - padding - kHdr);
    item_header h = header_at(part, at);
    if (h.canary != kCanary) return corrupt(hit, at, h.canary);
    uint64_t span = (uint64_t)h.size + padding + kHdr;
    if (span > budget || span > top - free_cached) return corrupt(hit, at, h.size);
    budget -= span;
    if (h.id == id) {
      *hit = walk_hit{at, at - h.size, round8(h.size >= h.padding_data ? h.size - h.padding_data : 0), true, 0, 0};
      return walk_result::found;
    }
    top -= span;
  }
  return walk_result::not_found;
}

bool toc_entry_in_region(uint32_t offset, uint32_t size, uint32_t region_size) {
  return offset < region_size && (uint64_t)offset + size < region_size;
}

}  // namespace smem_layout
