// Range allocator over one physical pool or the virtual space: best fit by
// size class, blocks aligned to their class so that large blocks map with
// large pages.
#include <string.h>

#include "err.h"
#include "mem_internal.h"

using namespace memmap;

namespace {

uint32_t size_class(uint32_t size) {
  uint32_t c = 4u - static_cast<uint32_t>(__builtin_clz(size)) / 4u;
  return c > 4u ? 4u : c;
}

uint64_t range_end(const vekt_range *r) { return (uint64_t)r->start + r->size; }

void class_insert(vekt_range_pool *pool, vekt_range *r) {
  vekt_range **link = &pool->class_list[size_class(r->size)];
  vekt_range *prev = nullptr;
  while (*link && ((*link)->size < r->size || ((*link)->size == r->size && (*link)->start < r->start))) {
    prev = *link;
    link = &(*link)->size_next;
  }
  r->size_next = *link;
  r->size_prev = prev;
  if (*link) (*link)->size_prev = r;
  *link = r;
}

void class_remove(vekt_range_pool *pool, vekt_range *r) {
  if (r->size_prev)
    r->size_prev->size_next = r->size_next;
  else
    pool->class_list[size_class(r->size)] = r->size_next;
  if (r->size_next) r->size_next->size_prev = r->size_prev;
  r->size_next = r->size_prev = nullptr;
}

void addr_insert_after(vekt_range_pool *pool, vekt_range *at, vekt_range *r) {
  r->addr_prev = at;
  r->addr_next = at ? at->addr_next : pool->addr_list;
  if (r->addr_next) r->addr_next->addr_prev = r;
  if (at)
    at->addr_next = r;
  else
    pool->addr_list = r;
}

void addr_unlink(vekt_range_pool *pool, vekt_range *r) {
  if (r->addr_prev)
    r->addr_prev->addr_next = r->addr_next;
  else
    pool->addr_list = r->addr_next;
  if (r->addr_next) r->addr_next->addr_prev = r->addr_prev;
}

vekt_range *new_free_range(uint32_t start, uint32_t size) {
  auto *r = static_cast<vekt_range *>(store_alloc(store_id::range));
  r->start = start;
  r->size = size;
  return r;
}

// Takes [block, block + size) out of the free range r, which becomes the
// allocated block; what lies before and after stays free.
vekt_range *carve(vekt_range_pool *pool, vekt_range *r, uint32_t block, uint32_t size) {
  class_remove(pool, r);
  uint64_t end = range_end(r);
  if (block > r->start) {
    vekt_range *before = new_free_range(r->start, block - r->start);
    addr_insert_after(pool, r->addr_prev, before);
    class_insert(pool, before);
  }
  if ((uint64_t)block + size < end) {
    vekt_range *after = new_free_range(block + size, (uint32_t)(end - ((uint64_t)block + size)));
    addr_insert_after(pool, r, after);
    class_insert(pool, after);
  }
  r->start = block;
  r->size = size;
  r->allocated = 1;
  pool->tidy = 0;
  return r;
}

vekt_range *find_fit(vekt_range_pool *pool, uint32_t size) {
  for (uint32_t c = size_class(size); c < VEKT_RANGE_CLASSES; c++)
    for (vekt_range *r = pool->class_list[c]; r; r = r->size_next)
      if (r->size >= size) return r;
  return nullptr;
}

vekt_range *find_containing(vekt_range_pool *pool, uint32_t start, uint32_t size) {
  for (vekt_range *r = pool->addr_list; r; r = r->addr_next)
    if (!r->allocated && r->start <= start && (uint64_t)start + size <= range_end(r)) return r;
  return nullptr;
}

// Sizes are whole pages; 0 and sizes that round past 4 GB are refused.
bool page_size_of(uint32_t size, uint32_t *rounded) {
  if (size == 0 || size > 0xFFFFF000u) return false;
  *rounded = round_up_page(size);
  return true;
}

}  // namespace

extern "C" void vekt_range_pool_init(vekt_range_pool *pool, const char *name) {
  memset(pool, 0, sizeof *pool);
  strncpy(pool->name, name ? name : "", sizeof pool->name - 1);
}

// Start-up ranges come from compiled-in tables. Where one overlaps a range
// already held, the two are joined so that no address is handed out twice.
extern "C" void vekt_range_pool_add(vekt_range_pool *pool, uint32_t start, uint32_t size) {
  if (size == 0 || ((start | size) & (kSmallPage - 1)) || (uint64_t)start + size > 0x100000000ull)
    ERR_FATAL(start, size, 0);
  mem_lock_guard guard(region_mutex());
  uint64_t lo = start, hi = (uint64_t)start + size;
  vekt_range *at = nullptr;
  for (vekt_range *r = pool->addr_list; r;) {
    vekt_range *next = r->addr_next;
    if (r->start < hi && lo < range_end(r)) {
      if (r->allocated) ERR_FATAL(start, size, r->start);
      lo = lo < r->start ? lo : r->start;
      hi = hi > range_end(r) ? hi : range_end(r);
      class_remove(pool, r);
      addr_unlink(pool, r);
      store_free(store_id::range, r);
    } else if (range_end(r) <= lo) {
      at = r;
    }
    r = next;
  }
  vekt_range *r = new_free_range((uint32_t)lo, (uint32_t)(hi - lo));
  addr_insert_after(pool, at, r);
  class_insert(pool, r);
  pool->tidy = 0;
}

extern "C" vekt_range *vekt_range_alloc(vekt_range_pool *pool, uint32_t size) {
  if (!pool || !page_size_of(size, &size)) return nullptr;
  mem_lock_guard guard(region_mutex());
  vekt_range *r = find_fit(pool, size);
  if (!r) {
    vekt_range_defragment(pool);
    r = find_fit(pool, size);
  }
  if (!r) return nullptr;
  uint64_t align = 1ull << (4u * size_class(size) + 12u);
  uint64_t aligned = ((uint64_t)r->start + align - 1) & ~(align - 1);
  // When the class alignment leaves too little room the block takes the top
  // of the range, unaligned, so that the range's own start stays free.
  uint64_t block = aligned + size <= range_end(r) ? aligned : range_end(r) - size;
  return carve(pool, r, (uint32_t)block, size);
}

extern "C" vekt_range *vekt_range_alloc_at(vekt_range_pool *pool, uint32_t size, uint32_t start) {
  if (!pool || (start & (kSmallPage - 1)) || !page_size_of(size, &size)) return nullptr;
  if ((uint64_t)start + size > 0x100000000ull) return nullptr;
  mem_lock_guard guard(region_mutex());
  vekt_range *r = find_containing(pool, start, size);
  if (!r) {
    vekt_range_defragment(pool);
    r = find_containing(pool, start, size);
  }
  return r ? carve(pool, r, start, size) : nullptr;
}

extern "C" void vekt_range_free(vekt_range_pool *pool, vekt_range *r) {
  mem_lock_guard guard(region_mutex());
  if (!pool || !r || !r->allocated) ERR_FATAL(pool, r, r ? r->start : 0);
  r->allocated = 0;
  vekt_range *prev = r->addr_prev;
  if (prev && !prev->allocated && range_end(prev) == r->start) {
    class_remove(pool, prev);
    r->start = prev->start;
    r->size += prev->size;
    addr_unlink(pool, prev);
    store_free(store_id::range, prev);
  }
  vekt_range *next = r->addr_next;
  if (next && !next->allocated && range_end(r) == next->start) {
    class_remove(pool, next);
    r->size += next->size;
    addr_unlink(pool, next);
    store_free(store_id::range, next);
  }
  class_insert(pool, r);
  pool->tidy = 0;
}

// The address list is kept in address order, so the free ranges are walked
// in that order and contiguous ones joined.
extern "C" void vekt_range_defragment(vekt_range_pool *pool) {
  mem_lock_guard guard(region_mutex());
  if (!pool || pool->tidy) return;
  for (vekt_range *&head : pool->class_list) head = nullptr;
  for (vekt_range *r = pool->addr_list; r; r = r->addr_next) {
    if (r->allocated) continue;
    while (r->addr_next && !r->addr_next->allocated && range_end(r) == r->addr_next->start) {
      vekt_range *next = r->addr_next;
      r->size += next->size;
      addr_unlink(pool, next);
      store_free(store_id::range, next);
    }
    r->size_next = r->size_prev = nullptr;
    class_insert(pool, r);
  }
  pool->tidy = 1;
}
