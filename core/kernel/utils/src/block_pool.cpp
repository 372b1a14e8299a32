// Fixed-block pool: a free list threaded through the free blocks themselves.
#include "block_pool.h"

#include "err.h"

static_assert(sizeof(block_pool_type) == 16, "block pool record layout");

namespace {

void *&link_of(void *block) { return *static_cast<void **>(block); }

}  // namespace

extern "C" void block_pool_init(block_pool_type *pool, void *base, uint32_t total_size, uint32_t block_size) {
  if (pool == nullptr) ERR_FATAL(0, 0, 0);
  // A block smaller than a pointer cannot hold its free-list link without
  // writing into its neighbour.
  if (block_size < sizeof(void *) || (block_size & (block_size - 1)) != 0) ERR_FATAL(block_size, 0, 0);
  if (total_size % block_size != 0) ERR_FATAL(total_size, block_size, 0);
  uintptr_t start = reinterpret_cast<uintptr_t>(base);
  if (start % block_size != 0) ERR_FATAL(start, block_size, 0);

  pool->base = base;
  pool->total_size = total_size;
  pool->block_size = block_size;
  pool->free_list = nullptr;
  // Pushed in address order, so the lowest block ends up last.
  for (uint32_t offset = 0; offset < total_size; offset += block_size) {
    void *block = reinterpret_cast<void *>(start + offset);
    link_of(block) = pool->free_list;
    pool->free_list = block;
  }
}

extern "C" void *block_pool_alloc(block_pool_type *pool) {
  if (pool == nullptr) ERR_FATAL(0, 0, 0);
  void *block = pool->free_list;
  if (block != nullptr) pool->free_list = link_of(block);
  return block;
}

extern "C" void block_pool_free(block_pool_type *pool, void *block) {
  if (pool == nullptr) ERR_FATAL(0, 0, 0);
  uintptr_t at = reinterpret_cast<uintptr_t>(block);
  uintptr_t start = reinterpret_cast<uintptr_t>(pool->base);
  if (at % pool->block_size != 0) ERR_FATAL(at, pool->block_size, 0);
  if (at < start || at - start >= pool->total_size) ERR_FATAL(at, start, pool->total_size);
  link_of(block) = pool->free_list;
  pool->free_list = block;
}
