/* The modem processor as the board sees it: the file that backs shared
 * memory and the hardware mutexes, and the interrupt wire between the
 * board's modem link model and the modem peer process. */
#ifndef MODEM_LINK_H
#define MODEM_LINK_H

#include <stdint.h>

#include "board_tcsr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The modem's files live in "<state>/modem". The backing file "smem": the
 * shared-memory region, then one page that holds the hardware mutex
 * registers (one word each, the owner's id in the low byte), which both
 * processors see. */
#define MODEM_STATE_SUBDIR "modem"
#define MODEM_SMEM_FILE "smem"
#define MODEM_MUTEX_PAGE_OFFSET BOARD_SMEM_SIZE
#define MODEM_SMEM_FILE_SIZE (BOARD_SMEM_SIZE + 0x1000u + 0x40000u) /* then the data engine's rings (modem_a2.h) */
/* The control socket of the modem peer, beside it. */
#define MODEM_CONTROL_SOCKET "control.sock"
// The scenario the peer reads at start, beside its control socket.
#define MODEM_SCENARIO_FILE "scenario"
/* The value the modem writes to take a hardware mutex (host 1). */
#define MODEM_MUTEX_ID 2u

/* The interrupt wire, a stream socket of 32-bit words. Board to peer: the
 * bits of the application processor's IPC register that ring the modem
 * (target 2: bits 12 to 15). Peer to board: the number of the application
 * processor's interrupt line the modem raises, MODEM_LINK_READY once its
 * side of shared memory is laid out, or a quiet word (below). */
#define MODEM_LINK_READY 0xFFFFFFFFu
/* Peer to board: the peer has taken the first SEQ words the board sent on
 * this wire (counted modulo 2^24), done the work they ring for, and sent
 * the rings that work produced before this word. Work it keeps back on
 * purpose (an answer held by its scenario, its own timers) does not delay
 * the word. The board's virtual clock stands still from a word it sends
 * until the peer reports it taken, so the modem works in no board time. */
#define MODEM_LINK_QUIET 0x51000000u
#define MODEM_LINK_QUIET_TAG_MASK 0xFF000000u
#define MODEM_LINK_QUIET_SEQ_MASK 0x00FFFFFFu
#define MODEM_IPC_BITS 0x0000F000u
#define MODEM_IPC_GLINK_BIT 12u /* also SMD's ring (target 2, interrupt 0) */
#define MODEM_IPC_SMSM_BIT 13u
#define MODEM_IPC_SMP2P_BIT 14u
#define MODEM_IPC_GLINK_SMEM_BIT 15u /* G-Link's shared-memory transport (interrupt 3) */
#define MODEM_IRQ_SMD 57u   /* the modem's SMD interrupt on this processor */
#define MODEM_IRQ_SMSM 58u  /* the modem's SMSM interrupt on this processor */
#define MODEM_IRQ_SMP2P 59u /* the modem's SMP2P interrupt on this processor */
#define MODEM_IRQ_GLINK 60u /* the modem's G-Link interrupt on this processor */

#ifdef __cplusplus
}
#endif

#endif
