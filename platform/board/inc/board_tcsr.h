// The chip's CORE_TOP_CSR block (hardware mutexes, the shared-memory
// target-info register, the chip version register) and the shared-memory
// region that the boot chain lays out and that register describes.
#ifndef BOARD_TCSR_H
#define BOARD_TCSR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_CORE_TOP_CSR_BASE 0x01900000u
#define BOARD_CORE_TOP_CSR_SIZE 0x00100000u

/* Hardware mutex n at 0x5000 + n x 0x1000: a processor writes its id to take
 * a free mutex, the low byte reads the owner (0 when free), and a write of 0
 * by the owner frees it. This processor's id is 1. */
#define BOARD_TCSR_MUTEX_OFFSET 0x5000u
#define BOARD_TCSR_MUTEX_STRIDE 0x1000u
#define BOARD_TCSR_MUTEX_COUNT 32u
#define BOARD_TCSR_APPS_PROC_ID 1u

/* Physical address of the 16-byte shared-memory target-info record
 * {0x49494953, region size, region base, 0}. */
#define BOARD_TCSR_SMEM_TARG_INFO_OFFSET 0x3D000u
#define BOARD_SMEM_TARG_INFO_MAGIC 0x49494953u

/* The download-mode cookie, a secure register the boot loader reads after a
 * reset (0x10: enter download mode). Only the secure world reaches it: this
 * processor's own accesses read 0 and are dropped; the chip reset carries
 * it into the dump as "dload_cookie.bin". */
#define BOARD_TCSR_DLOAD_COOKIE_OFFSET 0x3D100u

/* The chip version register: chip key in the high half, version below. */
#define BOARD_TCSR_SOC_HW_VERSION_OFFSET 0x4D000u
#define BOARD_TCSR_SOC_HW_VERSION_DEFAULT 0x20130100u

/* Shared memory: the nine fixed items, the heap state {1, free offset,
 * remaining bytes, 0}, the table of contents, and the partition table in the
 * last 4 KB, as the modem lays them out (board_modem.h). */
#define BOARD_SMEM_BASE 0x87C00000u
#define BOARD_SMEM_SIZE 0x00200000u
#define BOARD_SMEM_TARG_INFO_ADDR 0x87BFF000u
#define BOARD_SMEM_FIXED_END 8648u     /* end of fixed item 8 */
#define BOARD_SMEM_HEAP_STATE_OFFSET 192u
#define BOARD_SMEM_TOC_OFFSET 208u

/* Test controls; each takes the machine lock itself. */
void board_tcsr_set_chip_version(uint32_t value);
/* Makes another processor hold mutex n (owner id != 0), or frees it (0),
 * whoever holds it. */
void board_tcsr_mutex_force(uint32_t n, uint32_t owner);
uint32_t board_tcsr_mutex_owner(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
