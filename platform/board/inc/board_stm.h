// The trace subsystem of the application processor: the System Trace
// Macrocell with its stimulus ports, one trace funnel, the trace memory
// controllers (ETB, ETR), the replicator and the trace system registers.
// Stimulus writes become MIPI STPv2 packets, which reach the ETB through the
// funnel's STM port and are stored in CoreSight formatter frames.
#ifndef BOARD_STM_H
#define BOARD_STM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_QDSS_SYSREG_BASE 0x06001000u
#define BOARD_STM_BASE 0x06002000u
#define BOARD_FUNNEL_BASE 0x06021000u
#define BOARD_REPLICATOR_BASE 0x06046000u
#define BOARD_ETB_BASE 0x06047000u
#define BOARD_ETR_BASE 0x06048000u
#define BOARD_TRACE_BLOCK_SIZE 0x1000u

/* Cross-trigger interfaces: the application processor's and the trace
 * subsystem's. */
#define BOARD_CTI_APPS_BASE 0x06010000u
#define BOARD_CTI_KELP_BASE 0x06011000u

/* Hardware-event selection registers: a CoreSight block (software lock) and
 * a plain register page. */
#define BOARD_HWEVENT_CS_BASE 0x06050000u
#define BOARD_HWEVENT_MUX_BASE 0x06051000u

/* The trace packet aggregator "kelp" and its generators "kelp" and "vsense". */
#define BOARD_TPDA_KELP_BASE 0x06004000u
#define BOARD_TPDM_KELP_BASE 0x06006000u
#define BOARD_TPDM_VSENSE_BASE 0x06007000u

/* The stimulus area: 256 bytes a port. */
#define BOARD_STM_SP_BASE 0x06080000u
#define BOARD_STM_SP_PORTS 512u
#define BOARD_STM_SP_PORT_SIZE 256u

/* The master id the STM gives writes of the application processor. */
#define BOARD_STM_MASTER_APPS 0x20u
/* The funnel port the STM's trace enters. */
#define BOARD_FUNNEL_PORT_STM 7u
/* The ETB's RAM, in 32-bit words. */
#define BOARD_ETB_RAM_WORDS 0x2000u

/* Authentication status of every block: non-secure non-invasive debug
 * implemented and enabled (bits 2-3), as on a development part. A test
 * clears it to model a production part (takes the lock). */
void board_stm_set_debug_allowed(int allowed);

/* Test view (takes the lock): bytes that entered the ETB since reset,
 * including what its circular RAM has already overwritten. */
uint32_t board_etb_bytes_in(void);
/* Frames the ETR could not hand to the trace BAM on the USB path because
 * the pipe held more than it may (a host that stopped reading); takes the
 * lock. */
uint32_t board_etr_usb_frames_dropped(void);

#ifdef __cplusplus
}
#endif

#endif
