/* Core utilities' pools of equal elements: constant-time take and give back,
 * growing from an allocator by whole blocks when empty, never shrinking. */
#ifndef CORE_POOL_H
#define CORE_POOL_H

#include <stdint.h>

#include "core_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*CorePoolAllocator)(uint32_t bytes);

/* Every block the pool owns starts with this header. */
typedef struct CorePoolBlock {
  struct CorePoolBlock *next;
  uint32_t size;
} CorePoolBlock;

typedef struct {
  CorePoolBlock *blocks;
  uint32_t grow_bytes; /* 0: the pool never grows */
  uint32_t block_count;
  void *free_list;     /* free elements are chained through their first word */
  uint32_t element_size;
  uint32_t element_count; /* carved so far */
  CorePoolAllocator allocator;
  CoreMutex *lock;
} CorePool;

typedef struct {
  uint32_t element_size;
  uint32_t initial_count;
  uint32_t grow_count;
} CorePoolConfigType;

/* Clears the pool, sets the element size (at least 4) and creates its
 * mutex. With a non-zero byte count the block is carved at once and its size
 * becomes the grow size (a null block then is fatal). No allocator is set. */
void Core_PoolInit(CorePool *pool, uint32_t element_size, void *block, uint32_t bytes);
/* Core_PoolInit with count elements from the system heap (fatal when it is
 * exhausted), growing from the heap by the same amount. */
void Core_PoolAllocInit(CorePool *pool, uint32_t count, uint32_t element_size);
/* Later growth adds count elements at a time; 0 stops growth. */
void Core_PoolSetGrowCount(CorePool *pool, uint32_t count);
void Core_PoolSetAllocator(CorePool *pool, CorePoolAllocator allocator);
/* Core_PoolAllocInit with the initial count, then Core_PoolSetGrowCount with
 * the grow count. A null pool or configuration is fatal. */
void Core_PoolConfig(CorePool *pool, const CorePoolConfigType *config);
/* Null when the pool is empty and cannot grow. Memory is never given back. */
void *Core_PoolAlloc(CorePool *pool);
/* A null pool or element is fatal. */
void Core_PoolFree(CorePool *pool, void *element);

#ifdef __cplusplus
}
#endif

#endif
