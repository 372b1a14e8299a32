/* The processor's generic interrupt controller (GIC version 2) as register
 * blocks at 0x0B000000, the register front end of the board's interrupt
 * controller (board_irq_*), and the outgoing IPC register at 0x0B011008
 * through which the processor rings the other processors of the chip. */
#ifndef BOARD_GIC_H
#define BOARD_GIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_GIC_BASE 0x0B000000u
#define BOARD_GIC_DIST_BASE (BOARD_GIC_BASE + 0x0000u)
#define BOARD_GIC_CPU_BASE (BOARD_GIC_BASE + 0x2000u)
/* The blocks at +0x1000 and +0x4000 (virtual interface control and virtual
 * CPU interface) are not modelled: they read 0 and ignore writes. */
#define BOARD_GIC_SIZE 0x5000u
#define BOARD_GIC_SGI_LINES 16u

/* Distributor registers, from BOARD_GIC_DIST_BASE. One bit per line in the
 * enable, pending, active and group registers (32 lines a word); one byte
 * per line in the priority and target registers (byte access allowed);
 * two bits per line in the configuration registers (bit 1 of the pair:
 * edge; the words of lines 0 to 15 read 0xAAAAAAAA and ignore writes). */
#define BOARD_GICD_CTLR 0x000u       /* bit 0 group 0 enable, bit 1 group 1 */
#define BOARD_GICD_TYPER 0x004u      /* bits 4..0: groups of 32 lines, less one */
#define BOARD_GICD_IIDR 0x008u
#define BOARD_GICD_IGROUPR 0x080u
#define BOARD_GICD_ISENABLER 0x100u
#define BOARD_GICD_ICENABLER 0x180u
#define BOARD_GICD_ISPENDR 0x200u
#define BOARD_GICD_ICPENDR 0x280u
#define BOARD_GICD_ISACTIVER 0x300u
#define BOARD_GICD_ICACTIVER 0x380u
#define BOARD_GICD_IPRIORITYR 0x400u
#define BOARD_GICD_ITARGETSR 0x800u
#define BOARD_GICD_ICFGR 0xC00u
#define BOARD_GICD_SGIR 0xF00u /* bits 25..24 filter (2: this processor), 23..16 targets, 3..0 line */

/* CPU-interface registers, from BOARD_GIC_CPU_BASE. */
#define BOARD_GICC_CTLR 0x00u  /* bit 0 group 0 enable, bit 1 group 1 */
#define BOARD_GICC_PMR 0x04u   /* lines whose priority is not below it are held back */
#define BOARD_GICC_BPR 0x08u
#define BOARD_GICC_IAR 0x0Cu   /* acknowledge: the line taken, or 1023 */
#define BOARD_GICC_EOIR 0x10u  /* end of interrupt: the line in bits 9..0 */
#define BOARD_GICC_RPR 0x14u
#define BOARD_GICC_HPPIR 0x18u /* the highest-priority pending line, or 1023 */
#define BOARD_GICC_IIDR 0xFCu

/* ---- outgoing IPC register ---------------------------------------------- */

#define BOARD_IPC_BLOCK_BASE 0x0B011000u
#define BOARD_IPC_BLOCK_SIZE 0x1000u
#define BOARD_IPC_REG 0x0B011008u /* write-only: each set bit rings one (processor, interrupt) */

/* Called for every write of the IPC register with the value written, with
 * the machine lock held, on the writing thread. Each peer model (the RPM, the
 * modem, ...) adds its own listener from its init and picks out its bits;
 * board_init clears the list before the models add theirs again. Adding the
 * same (fn, ctx) twice keeps one; removing an absent one does nothing. */
typedef void (*board_ipc_listener)(void *ctx, uint32_t value);
void board_ipc_add_listener(board_ipc_listener fn, void *ctx);
void board_ipc_remove_listener(board_ipc_listener fn, void *ctx);

/* What the firmware wrote since board_init (these take the lock). */
uint32_t board_ipc_last_value(void);
uint32_t board_ipc_write_count(void);
uint32_t board_ipc_bit_count(uint32_t bit); /* writes with that bit set */

#ifdef __cplusplus
}
#endif

#endif
