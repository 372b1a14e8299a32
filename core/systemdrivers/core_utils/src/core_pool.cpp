// Pools of equal elements carved from blocks; frequent users (multi-log
// links, NPA and sleep records) take and return elements without the heap.
#include "core_pool.h"

#include <string.h>

#include "err.h"
#include "memheap.h"

// Memory enters a pool in whole blocks: carve puts a header at the front of each and threads the
// rest onto a free list whose links live inside the free elements. Core_PoolAlloc pops that list
// and, when it is empty, may ask the allocator for one more block; Core_PoolFree pushes the
// element back, and blocks are not returned. Those two take the pool's lock, but the set-up
// functions do not, so set-up must be finished before the pool is shared.
static_assert(sizeof(CorePool) == 32, "the pool record is eight words");
static_assert(sizeof(CorePoolBlock) == 8, "a block gives up two words to its header");
static_assert(sizeof(CorePoolConfigType) == 12, "the configuration is three words");

#define POOL_FATAL(p1, p2, p3) ERR_FATAL_FILE("CorePool.c", p1, p2, p3)

namespace {

// A free element holds the link to the next one, so it needs room for a four-byte pointer.
constexpr uint32_t kMinElement = 4;

uint32_t element_bytes(uint32_t size) { return size < kMinElement ? kMinElement : size; }

// Elements of odd sizes may sit off a word boundary, so the link word is
// copied rather than stored through a pointer.
void *link_of(void *element) {
  void *next;
  memcpy(&next, element, sizeof next);
  return next;
}

void set_link(void *element, void *next) { memcpy(element, &next, sizeof next); }

void *heap_allocator(uint32_t bytes) { return sys_malloc(bytes); }

// Called with the pool's lock held, or before the pool is shared.
void carve(CorePool *pool, void *memory, uint32_t bytes) {
  if (bytes < sizeof(CorePoolBlock)) POOL_FATAL(pool, bytes, 0);
  auto *block = static_cast<CorePoolBlock *>(memory);
  block->next = pool->blocks;
  block->size = bytes;
  pool->blocks = block;
  pool->block_count++;
  uint8_t *p = static_cast<uint8_t *>(memory) + sizeof(CorePoolBlock);
  uint32_t left = bytes - sizeof(CorePoolBlock);
  // With 49 bytes and 12-byte elements, 41 remain after the header: three elements fit and 5 bytes
  // stay unused. Pushing in rising address order makes the highest element come out first.
  while (left >= pool->element_size) {
    set_link(p, pool->free_list);
    pool->free_list = p;
    pool->element_count++;
    p += pool->element_size;
    left -= pool->element_size;
  }
}

// Zero elements means no block at all, not a bare header; three of 2 bytes need 3 * 4 + 8 = 20.
uint32_t block_bytes(uint32_t count, uint32_t element_size) {
  return count ? count * element_bytes(element_size) + sizeof(CorePoolBlock) : 0;
}

void *pop(CorePool *pool) {
  void *e = pool->free_list;
  if (e) pool->free_list = link_of(e);
  return e;
}

}  // namespace

extern "C" void Core_PoolInit(CorePool *pool, uint32_t element_size, void *block, uint32_t bytes) {
  if (!pool) POOL_FATAL(0, element_size, bytes);
  memset(pool, 0, sizeof *pool);
  pool->element_size = element_bytes(element_size);
  pool->lock = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
  if (bytes == 0) return;
  if (!block) POOL_FATAL(pool, bytes, 0);
  // Growth repeats the first block's size until a grow count replaces it.
  pool->grow_bytes = bytes;
  carve(pool, block, bytes);
}

extern "C" void Core_PoolAllocInit(CorePool *pool, uint32_t count, uint32_t element_size) {
  uint32_t bytes = block_bytes(count, element_size);
  void *block = nullptr;
  if (bytes) {
    block = heap_allocator(bytes);
    if (!block) POOL_FATAL(pool, bytes, 0);
  }
  Core_PoolInit(pool, element_size, block, bytes);
  // Must follow Core_PoolInit, which clears the whole record.
  pool->allocator = heap_allocator;
}

extern "C" void Core_PoolSetGrowCount(CorePool *pool, uint32_t count) {
  if (!pool) POOL_FATAL(0, count, 0);
  pool->grow_bytes = block_bytes(count, pool->element_size);
}

extern "C" void Core_PoolSetAllocator(CorePool *pool, CorePoolAllocator allocator) {
  if (!pool) POOL_FATAL(0, 0, 0);
  pool->allocator = allocator;
}

extern "C" void Core_PoolConfig(CorePool *pool, const CorePoolConfigType *config) {
  if (!pool || !config) POOL_FATAL(pool, config, 0);
  Core_PoolAllocInit(pool, config->initial_count, config->element_size);
  // For {32, 2, 3} the first block takes 72 bytes and later ones 104.
  Core_PoolSetGrowCount(pool, config->grow_count);
}

extern "C" void *Core_PoolAlloc(CorePool *pool) {
  if (!pool) POOL_FATAL(0, 0, 0);
  Core_MutexLock(pool->lock);
  void *e = pop(pool);
  if (!e && pool->allocator && pool->grow_bytes) {
    // Runs with the lock held, so other users of the pool wait for the allocator.
    void *block = pool->allocator(pool->grow_bytes);
    if (block) {
      carve(pool, block, pool->grow_bytes);
      e = pop(pool);
    }
  }
  Core_MutexUnlock(pool->lock);
  return e;
}

extern "C" void Core_PoolFree(CorePool *pool, void *element) {
  if (!pool || !element) POOL_FATAL(pool, element, 0);
  Core_MutexLock(pool->lock);
  // The link overwrites the element's first bytes, so the caller must be done with its contents.
  set_link(element, pool->free_list);
  pool->free_list = element;
  Core_MutexUnlock(pool->lock);
}
