/* Shared memory: the region every processor of the chip sees, laid out by
 * the boot chain and the modem, with items found or allocated by number
 * under hardware mutex 3, from the shared heap or from a partition shared
 * with one remote processor. */
#ifndef SMEM_H
#define SMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMEM_ITEM_LIMIT 498u /* item ids are below this */
#define SMEM_SPINLOCK_COUNT 8u
#define SMEM_HEAP_LOCK 3u
#define SMEM_LOG_LOCK 2u
#define SMEM_HOST_APPS 0u
#define SMEM_HOST_MODEM 1u
#define SMEM_HOST_COUNT 7u   /* hosts 0 to 6 */
#define SMEM_HOST_ANY 0xFFFFu /* served like host 0 */

/* Item ids of this system. */
#define SMEM_VERSION_INFO 3u
#define SMEM_AARM_PARTITION_TABLE 9u
#define SMEM_SMEM_LOG_IDX 78u
#define SMEM_SMEM_LOG_EVENTS 79u
#define SMEM_SMSM_SHARED_STATE 85u
#define SMEM_SMD_VERSION 107u
#define SMEM_SMSM_VERSION 109u
#define SMEM_SMSM_CPU_INTR_MASK 333u
#define SMEM_DAL_GLBCTXT 404u
#define SMEM_SMEM_LOG_WRAP 417u
#define SMEM_SMSM_SIZE_INFO 419u
#define SMEM_SMP2P_BASE 427u /* + remote: ours towards it; + 8 x remote: its towards us */
#define SMEM_IMAGE_VERSION_TABLE 469u
#define SMEM_VERSION_WORDS 32u
#define SMEM_VERSION_THIS_PROC 8u /* this processor's word of a version item */
#define SMEM_IMAGE_VERSION_TABLE_SIZE 4096u

/* The request of the partition-aware calls. */
#define SMEM_ALLOC_FLAG_CACHED 0x80000000u
#define SMEM_ALLOC_FLAG_MAIN_HEAP_MASK 0xC0000000u /* cleared for items of the main heap */
typedef struct {
  uint16_t host;
  uint16_t item;
  uint32_t size;
  void *buffer; /* out */
  uint32_t flags;
} smem_alloc_params;

#define SMEM_STATUS_SUCCESS 0
#define SMEM_STATUS_FAILURE (-1)
#define SMEM_STATUS_INVALID_PARAM (-2)
#define SMEM_STATUS_OUT_OF_RESOURCES (-3)
#define SMEM_STATUS_NOT_FOUND (-4)
#define SMEM_STATUS_SIZE_MISMATCH (-6)

/* Start-up entry "smem"; the calls below run it themselves when needed. */
void smem_init(void);
/* The item, allocated from the shared heap when it does not exist yet; null
 * when it exists with another size or the heap has no room. Ids 0 to 8 are
 * the fixed items and must be asked with their own size. An id of 498 or
 * more is a fatal error. */
void *smem_alloc_item(uint32_t id, uint32_t size);
/* The item without allocating; its size goes to *size (0 when absent). */
void *smem_find_item(uint32_t id, uint32_t *size);
/* Partition-aware allocation and lookup (SMEM_STATUS_*). */
int32_t smem_alloc_ex(smem_alloc_params *params);
int32_t smem_get_addr_ex(smem_alloc_params *params);
/* The size of the partition shared with host (0 when none). */
uint32_t smem_partition_size(uint32_t host);
/* ORs version & mask into this processor's word of version item id (3 or 107
 * to 131); 1 when every processor's word agrees under the mask, else 0. */
uint32_t smem_version_set(uint32_t id, uint32_t version, uint32_t mask);

void *smem_get_virt_base(void);
uint32_t smem_get_base_addr(void); /* physical; all ones without the record */
uint32_t smem_get_size(void);      /* 0 without the record */
void *smem_targ_info_map(void);    /* the target-info record, null when absent */
uint32_t smem_get_host_limit(void);

/* Image version table (item 469): 0 done, 3 item missing, 4 item not 4096
 * bytes, 5 index 32 or more. The table's init gives 0, or 2 when the item
 * cannot be allocated. */
/* The slot of this processor's image: the modem reads its version there. */
#define SMEM_IMAGE_INDEX_APPS 0u
uint32_t smem_image_version_set(uint32_t index);
uint32_t smem_image_version_table_init(void);

/* Cache maintenance around FIFO copies: the region is mapped uncached. */
void smem_range_clean(void *addr, uint32_t length);
void smem_range_invalidate(void *addr, uint32_t length);

/* Hardware mutex n (below 8) for this processor's threads: one OS mutex
 * serialises them, and the holder runs at priority 0 until its last lock
 * goes. Unlocking a mutex this processor does not hold is a fatal error. */
void smem_spin_lock(uint32_t n);
void smem_spin_unlock(uint32_t n);
/* The register steps alone, for callers where the OS mutex cannot be
 * taken (the error path). */
void smem_spin_lock_raw(uint32_t n);
void smem_spin_unlock_raw(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
