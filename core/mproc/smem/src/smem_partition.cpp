// Partitions: the parts of the region each shared with one remote host,
// with uncached items growing up from the start and cached ones down from
// the end, all under hardware mutex 3 like the main heap.
#include <atomic>
#include <string.h>

#include "err.h"
#include "smem.h"
#include "smem_priv.h"

using namespace smem_layout;

namespace {

uint32_t page_down(uint32_t n) { return n & ~(kPage - 1); }
uint64_t page_up(uint64_t n) { return (n + kPage - 1) & ~(uint64_t)(kPage - 1); }

// The region is mapped one to one; what is kept is how far each end of a
// partition has been mapped, because the cached and the uncached ends must
// never share a page.
void map_up(smem_partition_info &p, uint32_t end) {
  uint64_t up = page_up(end);
  if (up > p.size) up = p.size;
  if (up > p.mapped_up) p.mapped_up = (uint32_t)up;
}

void map_down(smem_partition_info &p, uint32_t start) {
  uint32_t down = page_down(start);
  if (down < p.mapped_top) p.mapped_top = down;
}

volatile uint8_t *part_base(const smem_partition_info &p) {
  return reinterpret_cast<volatile uint8_t *>(const_cast<smem_layout::part_header *>(p.header));
}

bool main_heap_host(uint32_t host) { return host == SMEM_HOST_APPS || host == SMEM_HOST_ANY; }

// Lock 3 is held. The free offsets come from the shared header, which the
// remote also writes.
int32_t lookup_locked(smem_alloc_params *params) {
  uint32_t host = params->host;
  if (main_heap_host(host) || host >= SMEM_HOST_COUNT || g_smem.partitions[host].size == 0) {
    if (!main_heap_host(host) && host >= SMEM_HOST_COUNT) return SMEM_STATUS_INVALID_PARAM;
    uint32_t size = 0;
    void *item = smem_heap_find(params->item, &size);
    if (!item) return SMEM_STATUS_NOT_FOUND;
    params->buffer = item;
    params->size = size;
    params->flags &= ~SMEM_ALLOC_FLAG_MAIN_HEAP_MASK;
    return SMEM_STATUS_SUCCESS;
  }
  smem_partition_info &p = g_smem.partitions[host];
  p.free_uncached = p.header->free_uncached;
  p.free_cached = p.header->free_cached;
  if (!(p.free_uncached <= p.free_cached && p.free_cached <= p.size)) {
    smem_spin_unlock(SMEM_HEAP_LOCK);
    ERR_FATAL(p.free_uncached, p.free_cached, p.size);
  }
  map_up(p, p.free_uncached);
  map_down(p, p.free_cached);
  walk_hit hit{};
  switch (walk_partition(part_base(p), p.size, p.free_uncached, p.free_cached, p.cache_line, params->item, &hit)) {
  case walk_result::found:
    params->buffer = const_cast<uint8_t *>(part_base(p) + hit.data_offset);
    params->size = hit.size;
    if (hit.cached) {
      params->flags |= SMEM_ALLOC_FLAG_CACHED;
    } else {
      params->flags &= ~SMEM_ALLOC_FLAG_CACHED;
    }
    return SMEM_STATUS_SUCCESS;
  case walk_result::not_found: return SMEM_STATUS_NOT_FOUND;
  case walk_result::corrupt: break;
  }
  // A broken canary or an item larger than the room left: the other
  // processors go on once the lock is released.
  smem_spin_unlock(SMEM_HEAP_LOCK);
  ERR_FATAL(hit.bad_value, hit.bad_offset, host);
  return SMEM_STATUS_FAILURE;
}

void put_header(volatile uint8_t *at, uint16_t id, uint32_t size, uint16_t padding_data, uint16_t padding_hdr) {
  item_header h{kCanary, id, size, padding_data, padding_hdr, 0};
  uint8_t raw[sizeof h];
  memcpy(raw, &h, sizeof h);
  for (uint32_t i = 0; i < sizeof raw; i++) at[i] = raw[i];
}

}  // namespace

void smem_partition_init(void) {
  for (smem_partition_info &p : g_smem.partitions) p = smem_partition_info{};
  auto *table = reinterpret_cast<const volatile part_table_header *>(g_smem.base + g_smem.size - kPartTableSize);
  if (table->magic != kTocMagic) return;  // the main heap alone
  uint32_t count = table->entries;
  if (table->version != 1 || count > kPartEntriesMax) ERR_FATAL(table->version, count, 0);
  auto *entries = reinterpret_cast<const volatile part_table_entry *>(table + 1);
  for (uint32_t i = 0; i < count; i++) {
    const volatile part_table_entry &e = entries[i];
    uint32_t slot;
    if (e.host0 == kHostCommon && e.host1 == kHostCommon) {
      slot = 0;
    } else if (e.host0 == 0) {
      slot = e.host1;
    } else if (e.host1 == 0) {
      slot = e.host0;
    } else {
      continue;  // shared between two remote hosts
    }
    if (slot >= SMEM_HOST_COUNT || e.size == 0) continue;
    uint32_t offset = e.offset;
    if (offset == 0 || offset % kPage != 0 || offset >= g_smem.size - kPartTableSize) ERR_FATAL(offset, i, 0);
    auto *header = reinterpret_cast<volatile part_header *>(g_smem.base + offset);
    if (header->magic != kPartMagic || header->size % kPage != 0) ERR_FATAL(header->magic, header->size, i);
    uint32_t size = header->size;
    if (size == 0) continue;
    // A partition reaching past the table would let the walks leave the region.
    if ((uint64_t)offset + size > g_smem.size - kPartTableSize) ERR_FATAL(offset, size, i);
    g_smem.partitions[slot] = smem_partition_info{header, size, e.cache_line, sizeof(part_header), size,
                                                  kPage, size, 0, 0};
    // smem_init is still running: the lookup goes straight to the walk.
    smem_alloc_params probe{(uint16_t)slot, 0, 0, nullptr, 0};
    smem_spin_lock(SMEM_HEAP_LOCK);
    int32_t st = lookup_locked(&probe);
    smem_spin_unlock(SMEM_HEAP_LOCK);
    if (st != SMEM_STATUS_SUCCESS && st != SMEM_STATUS_NOT_FOUND) ERR_FATAL(st, slot, 0);
  }
}

extern "C" int32_t smem_get_addr_ex(smem_alloc_params *params) {
  if (!params) return SMEM_STATUS_INVALID_PARAM;
  smem_init();
  if (params->item >= SMEM_ITEM_LIMIT) return SMEM_STATUS_INVALID_PARAM;
  smem_spin_lock(SMEM_HEAP_LOCK);
  int32_t st = lookup_locked(params);
  smem_spin_unlock(SMEM_HEAP_LOCK);
  return st;
}

extern "C" uint32_t smem_partition_size(uint32_t host) {
  smem_init();
  return host < SMEM_HOST_COUNT ? g_smem.partitions[host].size : 0;
}

extern "C" int32_t smem_alloc_ex(smem_alloc_params *params) {
  if (!params) return SMEM_STATUS_INVALID_PARAM;
  smem_init();
  uint32_t host = params->host, size = params->size;
  if ((host >= SMEM_HOST_COUNT && host != SMEM_HOST_ANY) || params->item >= SMEM_ITEM_LIMIT || size == 0 ||
      size > g_smem.size)
    return SMEM_STATUS_INVALID_PARAM;
  bool partitioned = !main_heap_host(host) && g_smem.partitions[host].size != 0;
  bool cached = partitioned && (params->flags & SMEM_ALLOC_FLAG_CACHED);
  uint32_t rounded = round8(size);
  uint32_t data = rounded, block = rounded + (uint32_t)sizeof(item_header), padding_hdr = 0;
  if (cached) {
    uint32_t line = g_smem.partitions[host].cache_line ? g_smem.partitions[host].cache_line : 1;
    data = (size + line - 1) / line * line;
    padding_hdr = cached_header_padding(line);
    block = data + (uint32_t)sizeof(item_header) + padding_hdr;
  }
  smem_spin_lock(SMEM_HEAP_LOCK);
  smem_alloc_params found = *params;
  int32_t st = lookup_locked(&found);
  if (st == SMEM_STATUS_SUCCESS) {
    smem_spin_unlock(SMEM_HEAP_LOCK);
    if (found.size != rounded) return SMEM_STATUS_SIZE_MISMATCH;
    *params = found;
    return SMEM_STATUS_SUCCESS;
  }
  if (!partitioned) {
    void *item = smem_heap_alloc(params->item, size);
    smem_spin_unlock(SMEM_HEAP_LOCK);
    if (!item) return SMEM_STATUS_FAILURE;
    params->buffer = item;
    params->size = rounded;
    params->flags &= ~SMEM_ALLOC_FLAG_MAIN_HEAP_MASK;
    return SMEM_STATUS_SUCCESS;
  }
  smem_partition_info &p = g_smem.partitions[host];
  volatile uint8_t *base = part_base(p);
  if (cached) {
    if (p.free_cached < p.mapped_up || block > p.free_cached - p.mapped_up) {
      smem_spin_unlock(SMEM_HEAP_LOCK);
      return SMEM_STATUS_OUT_OF_RESOURCES;
    }
    uint32_t bottom = p.free_cached - block;
    map_down(p, bottom);
    uint32_t header_at = p.free_cached - padding_hdr - (uint32_t)sizeof(item_header);
    put_header(base + header_at, params->item, data, (uint16_t)(data - size), (uint16_t)padding_hdr);
    p.free_cached = bottom;
    p.header->free_cached = bottom;
    p.cached_count++;
    params->buffer = const_cast<uint8_t *>(base + header_at - data);
    params->flags |= SMEM_ALLOC_FLAG_CACHED;
  } else {
    if (p.mapped_top < p.free_uncached || block > p.mapped_top - p.free_uncached) {
      smem_spin_unlock(SMEM_HEAP_LOCK);
      return SMEM_STATUS_OUT_OF_RESOURCES;
    }
    uint32_t at = p.free_uncached;
    map_up(p, at + block);
    put_header(base + at, params->item, data, (uint16_t)(data - size), 0);
    p.free_uncached = at + block;
    p.header->free_uncached = at + block;
    p.uncached_count++;
    params->buffer = const_cast<uint8_t *>(base + at + sizeof(item_header));
    params->flags &= ~SMEM_ALLOC_FLAG_CACHED;
  }
  params->size = rounded;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  smem_spin_unlock(SMEM_HEAP_LOCK);
  return SMEM_STATUS_SUCCESS;
}
