/* The SMEM event log: a ring of 20-byte records in shared memory that every
 * processor writes, so one dump shows the events of the whole chip in one
 * time-stamped sequence. This processor only writes it. */
#ifndef SMEM_LOG_H
#define SMEM_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMEM_LOG_COUNT 2u
#define SMEM_LOG_ENTRIES 2000u
#define SMEM_LOG_ENTRY_SIZE 20u
#define SMEM_LOG_FIRST 0x80000000u  /* ORed into the identifier of a record's entry */
#define SMEM_LOG_SECOND 0x90000000u /* ... of the second entry of a two-entry record */

/* Start-up entry "smem_log": sets log 0 up. */
void smem_log_init(void);
void smem_log_event(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3);
void smem_log_event6(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4, uint32_t d5,
                     uint32_t d6);
/* With raw set the hardware lock is taken without the OS mutex or a change
 * of priority, for the error path. */
void smem_log_event6_raw(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4, uint32_t d5,
                         uint32_t d6, int raw);

#ifdef __cplusplus
}
#endif

#endif
