/* A fixed-block pool over a caller's memory, for the page-table code: blocks
 * of one power-of-two size, aligned to it, on a free list threaded through
 * their first words. */
#ifndef BLOCK_POOL_H
#define BLOCK_POOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void *base;
  void *free_list; /* each free block's first word links to the next */
  uint32_t total_size;
  uint32_t block_size;
} block_pool_type;

/* Fatal unless the block size is a power of two (and holds the link word),
 * the total size a multiple of it and the base aligned to it. */
void block_pool_init(block_pool_type *pool, void *base, uint32_t total_size, uint32_t block_size);
void *block_pool_alloc(block_pool_type *pool); /* null when empty */
/* Fatal for a block that is not one of the pool's. */
void block_pool_free(block_pool_type *pool, void *block);

#ifdef __cplusplus
}
#endif

#endif
