/* DSM item utilities of the USB adaptation layers: copies between flat
 * buffers and item chains, chains and items with the small/large pool
 * fall-back, the flow-control levels of three pools and one 2 KB scratch
 * buffer. */
#ifndef HSU_AL_DSM_UTILS_H
#define HSU_AL_DSM_UTILS_H

#include <stdint.h>

#include "dsm_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_DSM_SCRATCH_SIZE 2048u
#define HSU_AL_DSM_FEW_LEVEL 14
#define HSU_AL_DSM_MANY_LEVEL 15

void hsu_al_dsm_utils_init(void);
uint32_t hsu_al_dsm_utils_chain_capacity(const dsm_item_type *chain);
dsm_item_type *hsu_al_dsm_utils_alloc_chain(dsm_pool_id pool, uint32_t length);
/* 1, or 0 for a null argument, a zero length or one above the capacity. */
int hsu_al_dsm_utils_buf_to_chain(const void *buffer, uint32_t length, dsm_item_type *chain);
/* The bytes copied; 0 for a zero length or one above the buffer. */
uint32_t hsu_al_dsm_utils_chain_to_buf(const dsm_item_type *chain, uint32_t length, void *buffer, uint32_t size);
dsm_item_type *hsu_al_dsm_utils_new_item(dsm_pool_id pool, uint32_t length, uint32_t allow_fallback,
                                         const char *file, uint32_t line);
void hsu_al_dsm_utils_compact_chain(dsm_item_type **chain, uint32_t threshold);
void hsu_al_dsm_utils_flow_register(dsm_pool_id pool);
void hsu_al_dsm_utils_flow_unregister(dsm_pool_id pool);
int hsu_al_dsm_utils_pool_is_few(dsm_pool_id pool);
/* The routine the many-items level queues (the serial layer's resume). */
void hsu_al_dsm_utils_resume_hook_set(void (*resume)(uint32_t pool));
void *hsu_al_dsm_utils_scratch_alloc(void);
void hsu_al_dsm_utils_scratch_free(void *buffer);
void hsu_al_dsm_utils_reset(void);

#ifdef __cplusplus
}
#endif

#endif
