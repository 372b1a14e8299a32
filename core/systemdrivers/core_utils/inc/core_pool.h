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

/* Takes the first block from the system heap. A null pool or configuration,
 * or an exhausted heap, is a fatal error. */
void Core_PoolConfig(CorePool *pool, const CorePoolConfigType *config);
/* Null when the pool is empty and cannot grow. */
void *Core_PoolAlloc(CorePool *pool);
void Core_PoolFree(CorePool *pool, void *element);

#ifdef __cplusplus
}
#endif

#endif
