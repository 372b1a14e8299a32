// Shared memory's local state as its files share it.
#ifndef SMEM_PRIV_H
#define SMEM_PRIV_H

#include <stdint.h>

#include "smem.h"
#include "smem_layout.h"

struct smem_partition_info {
  volatile smem_layout::part_header *header;  // null: no partition
  uint32_t size;
  uint32_t cache_line;
  uint32_t free_uncached;
  uint32_t free_cached;
  uint32_t mapped_up;   // bytes mapped upward from the start
  uint32_t mapped_top;  // lowest offset mapped from the top
  uint32_t uncached_count;
  uint32_t cached_count;
};

struct smem_state {
  uint32_t state;
  uint8_t *base;
  uint32_t size;
  volatile smem_layout::heap_state *heap;
  volatile smem_layout::toc_entry *toc;
  const volatile uint32_t *targ_info;
  smem_partition_info partitions[SMEM_HOST_COUNT];
};
extern smem_state g_smem;

// Lock 3 is held by the callers of these.
void *smem_heap_alloc(uint32_t id, uint32_t size);
void *smem_heap_find(uint32_t id, uint32_t *size);
// The partition table, read once by smem_init.
void smem_partition_init(void);

#endif
