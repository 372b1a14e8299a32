/* Shared memory: the region every processor of the chip sees, laid out by
 * the boot chain, with items found or allocated by number under hardware
 * mutex 3. */
#ifndef SMEM_H
#define SMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMEM_ITEM_LIMIT 498u /* item ids are below this */
#define SMEM_DAL_GLBCTXT 404u
#define SMEM_SPINLOCK_COUNT 8u
#define SMEM_HEAP_LOCK 3u

/* Start-up entry "smem"; the calls below run it themselves when needed. */
void smem_init(void);
/* The item, allocated from the shared heap when it does not exist yet; null
 * when it exists with another size or the heap has no room. Ids 0 to 8 are
 * the fixed items and must be asked with their own size. An id of 498 or
 * more is a fatal error. */
void *smem_alloc_item(uint32_t id, uint32_t size);

/* Hardware mutex n (below 8) for this processor's threads: one OS mutex
 * serialises them, and the holder runs at priority 0 until its last lock
 * goes. Unlocking a mutex this processor does not hold is a fatal error. */
void smem_spin_lock(uint32_t n);
void smem_spin_unlock(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
