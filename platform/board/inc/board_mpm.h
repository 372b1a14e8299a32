/* The RPM's message RAM at 0x60000 with the virtual MPM registers at 0x601C0,
 * and the RPM's side of them: when the application processor rings the RPM
 * (IPC register bit 1) the RPM takes the block's enable and trigger words as
 * the configuration of the always-on MPM; an input that fires while the
 * processor sleeps is latched in the block's status words for the enabled
 * inputs of that configuration. */
#ifndef BOARD_MPM_H
#define BOARD_MPM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_RPM_MSG_RAM_BASE 0x00060000u
#define BOARD_RPM_MSG_RAM_SIZE 0x00003000u

/* The virtual MPM registers: 64-bit fields of two little-endian words each,
 * bit n for wake-up input n. */
#define BOARD_VMPM_BASE (BOARD_RPM_MSG_RAM_BASE + 0x1C0u)
#define BOARD_VMPM_WAKEUP_TIME 0x00u
#define BOARD_VMPM_ENABLE 0x08u
#define BOARD_VMPM_DETECT 0x10u   /* trigger bit 0 */
#define BOARD_VMPM_DETECT1 0x18u  /* trigger bit 1 */
#define BOARD_VMPM_POLARITY 0x20u /* trigger bit 2 */
#define BOARD_VMPM_STATUS 0x28u
#define BOARD_VMPM_INPUTS 64u

/* The IPC register bit that rings the RPM about the MPM (processor 8,
 * interrupt 1). */
#define BOARD_MPM_IPC_BIT 1u
/* The RPM's wake-up interrupt to the application processor ("rpm_ipc[5]"). */
#define BOARD_MPM_RPM_WAKEUP_IRQ 201u

/* Test controls; each takes the machine lock itself. */
/* Rings seen since board_init. */
uint32_t board_mpm_ring_count(void);
/* The enable mask and the 3-bit trigger of input n as the RPM read them at
 * the last ring (0 before the first). */
uint64_t board_mpm_rpm_enable(void);
uint32_t board_mpm_rpm_trigger(uint32_t input);
/* Input n fired during sleep: latched in the status words when the RPM's
 * configuration enables it (returns 1), else ignored (returns 0; -1 for an
 * input of 64 or more). With wake set, the RPM then raises its wake-up
 * interrupt to the processor. */
int board_mpm_fire(uint32_t input, int wake);

#ifdef __cplusplus
}
#endif

#endif
