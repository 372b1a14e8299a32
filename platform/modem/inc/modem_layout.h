/* Shared memory as the modem's boot leaves it (the heap, the table of
 * contents, the version words, the partition it shares with the
 * application processor, the flash partition table in item 9), and what
 * its watchdog leaves behind when it goes down. The modem peer calls these
 * at its start; the board calls them when it runs without the peer (tests
 * of the firmware alone) or when the peer died. */
#ifndef MODEM_LAYOUT_H
#define MODEM_LAYOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The partition shared by the application processor and the modem. */
#define MODEM_PARTITION_OFFSET 0x001C0000u
#define MODEM_PARTITION_SIZE 0x00020000u
#define MODEM_PARTITION_CACHE_LINE 32u
#define MODEM_VERSION_WORD 9u /* the modem's word of a version item */
#define MODEM_SMSM_HOSTS 5u
#define MODEM_SMSM_ENTRIES 8u

/* The region seen by one processor, its hardware mutex registers and the id
 * it takes them with. */
typedef struct {
  uint8_t *base;
  uint32_t size;
  volatile uint32_t *mutexes;
  uint32_t mutex_id;
} modem_smem;

/* 1 when the region was laid out already (a restart of the modem). */
int modem_smem_laid_out(const modem_smem *m);
/* Lays a zeroed region out as at the modem's first boot. */
void modem_smem_layout(const modem_smem *m);

void modem_smem_lock(const modem_smem *m, uint32_t n);
void modem_smem_unlock(const modem_smem *m, uint32_t n);
/* An item of the main heap, allocated when absent (the modem's own calls,
 * under mutex 3); null when it exists with another size or there is no
 * room. */
void *modem_smem_alloc(const modem_smem *m, uint32_t id, uint32_t size);
void *modem_smem_find(const modem_smem *m, uint32_t id, uint32_t *size);
/* An uncached item of the partition shared with the application processor,
 * allocated when absent. */
void *modem_smem_part_alloc(const modem_smem *m, uint16_t id, uint32_t size);
void *modem_smem_part_find(const modem_smem *m, uint16_t id, uint32_t *size);

/* What the modem's watchdog bite leaves: the reset bit in its SMSM word.
 * Returns 1 when the word exists. */
int modem_smem_mark_reset(const modem_smem *m);

#ifdef __cplusplus
}
#endif

#endif
