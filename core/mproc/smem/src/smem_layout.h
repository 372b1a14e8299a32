// The shared structures of the region as the other processors write them,
// and the checks of what this processor reads back from them. The checks are
// pure functions over the bytes, so that a corrupt remote can only make them
// answer "corrupt", never make them read outside what they were given.
#ifndef SMEM_LAYOUT_H
#define SMEM_LAYOUT_H

#include <stdint.h>

namespace smem_layout {

constexpr uint32_t kTargInfoOffset = 0x3D000;
constexpr uint32_t kTargInfoMagic = 0x49494953;
constexpr uint32_t kHeapStateOffset = 192;
constexpr uint32_t kTocOffset = 208;
constexpr uint32_t kTocEntries = 512;
constexpr uint32_t kFixedEnd = 8648;  // end of fixed item 8
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPartTableSize = 4096;  // the last bytes of the region
constexpr uint32_t kTocMagic = 0x434F5424;  // "$TOC"
constexpr uint32_t kPartMagic = 0x54525024; // "$PRT"
constexpr uint32_t kPartEntriesMax = 7;
constexpr uint16_t kCanary = 0xA5A5;
constexpr uint16_t kHostCommon = 0xFFFE;
constexpr uint32_t kExtBase = 0x60000;
constexpr uint32_t kExtSize = 12288;

struct heap_state {
  uint32_t initialised;
  uint32_t free_offset;
  uint32_t remaining;
  uint32_t reserved;
};
struct toc_entry {
  uint32_t allocated;
  uint32_t offset;
  uint32_t size;
  uint32_t region;  // bits above bit 1 set: the extended region
};
struct part_table_header {
  uint32_t magic;
  uint32_t version;
  uint32_t entries;
  uint32_t reserved[5];
};
struct part_table_entry {
  uint32_t offset;
  uint32_t size;
  uint32_t flags;
  uint16_t host0;
  uint16_t host1;
  uint32_t cache_line;
  uint32_t reserved[7];
};
struct part_header {
  uint32_t magic;
  uint16_t host0;
  uint16_t host1;
  uint32_t size;
  uint32_t free_uncached;
  uint32_t free_cached;
  uint32_t reserved[3];
};
struct item_header {
  uint16_t canary;
  uint16_t id;
  uint32_t size;  // data area including data padding
  uint16_t padding_data;
  uint16_t padding_hdr;
  uint32_t reserved;
};
static_assert(sizeof(heap_state) == 16 && sizeof(toc_entry) == 16);
static_assert(sizeof(part_table_header) == 32 && sizeof(part_table_entry) == 48);
static_assert(sizeof(part_header) == 32 && sizeof(item_header) == 16);

constexpr uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
// Header padding of cached blocks: the cache line rounded up to cover a
// header, minus the header.
constexpr uint32_t cached_header_padding(uint32_t cache_line) {
  uint32_t line = cache_line ? cache_line : 1;
  return (uint32_t)((sizeof(item_header) + line - 1) / line * line - sizeof(item_header));
}

// What a walk of a partition's items found.
enum class walk_result { found, not_found, corrupt };
struct walk_hit {
  uint32_t header_offset;  // from the partition start
  uint32_t data_offset;
  uint32_t size;           // the data size the caller sees (padding removed, rounded to 8)
  bool cached;
  // When corrupt: the offset of the bad header and what was found there.
  uint32_t bad_offset;
  uint32_t bad_value;
};

// Looks item id up in the partition at part (size bytes), with the free
// offsets the shared header gave, which the caller has checked to satisfy
// free_uncached <= free_cached <= size. Reads only inside [0, size).
walk_result walk_partition(const volatile uint8_t *part, uint32_t size, uint32_t free_uncached, uint32_t free_cached,
                           uint32_t cache_line, uint16_t id, walk_hit *hit);

// A main-region table-of-contents entry is usable when it lies inside the
// region and ends strictly before the region's end.
bool toc_entry_in_region(uint32_t offset, uint32_t size, uint32_t region_size);

}  // namespace smem_layout

#endif
