/* The RPM's side of the G-Link link in its message RAM: the RPM publishes the
 * table of contents and its two FIFOs, answers the version negotiation,
 * opens "rpm_requests" when the processor opens it, keeps the state each
 * request message leaves per set, resource and key, and acknowledges every
 * message in order through its FIFO and interrupt line 200. It hears the
 * processor only through the FIFO and the IPC register (bit 0). The test
 * controls below take the machine lock themselves. */
#ifndef BOARD_RPM_H
#define BOARD_RPM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the RPM puts its FIFOs in the message RAM (offsets from its base). */
#define BOARD_RPM_TOC_OFFSET 0x2F00u
#define BOARD_RPM_FIFO_SIZE 0x400u
#define BOARD_RPM_TX_FIFO_OFFSET 0x400u /* the processor's transmit FIFO */
#define BOARD_RPM_RX_FIFO_OFFSET 0x810u /* the RPM's transmit FIFO */
#define BOARD_RPM_IPC_BIT 0u            /* processor 8, interrupt 0 */
#define BOARD_RPM_GLINK_IRQ 200u        /* "rpm_ipc[4]" */

/* The guard word the RPM requires in an "abrt" request to resource "misc" 0. */
#define BOARD_RPM_ABORT_GUARD 0xA5B0127Du

/* 1 once the version is agreed; 1 while "rpm_requests" is open both ways. */
int board_rpm_link_up(void);
int board_rpm_channel_open(void);

/* The value the RPM holds for (set, resource type, id, key): its length
 * (copied up to size bytes into out), or -1 when none is held. From outside
 * the process the board's control socket reads it ("rpm SET TYPE ID KEY"). */
int board_rpm_value(uint32_t set, uint32_t type, uint32_t id, uint32_t key, void *out, uint32_t size);
/* A 32-bit value, or def when none is held. */
uint32_t board_rpm_value32(uint32_t set, uint32_t type, uint32_t id, uint32_t key, uint32_t def);

/* Request messages received, and those for one resource in one set. */
uint32_t board_rpm_message_count(void);
uint32_t board_rpm_resource_messages(uint32_t set, uint32_t type, uint32_t id);
uint32_t board_rpm_last_msg_id(void);
/* Abort requests with the right guard word. */
uint32_t board_rpm_abort_count(void);
/* A hibernation ("time", 8 bytes, to resource "hibr" 0 in the active set)
 * ends the run with status 0; the ticks it asked for stay readable after
 * the run (0 when none came). */
uint64_t board_rpm_hibernation_ticks(void);

/* Acknowledgements: sent at once by default. A delay sends each that much
 * board time after its message; holding keeps them until release, which
 * sends them in order, or in reverse order when asked (the RPM may answer in
 * any order); dropping discards the next n. release returns how many went. */
void board_rpm_set_ack_delay(uint64_t counts);
void board_rpm_hold_acks(int hold);
uint32_t board_rpm_release_acks(int reverse);
void board_rpm_drop_acks(uint32_t n);
/* The RPM's reads of the processor's FIFO: while held, what the processor
 * writes stays in the FIFO, which fills; a release reads everything at once.
 * A release after a delay happens that much board time later, so a writer
 * that keeps retrying meets it. */
void board_rpm_hold_reads(int hold);
void board_rpm_release_reads_after(uint64_t counts);
/* Sends one raw packet to the processor on "rpm_requests" (an
 * acknowledgement or error message of the test's own). 0, or -1 when the
 * channel is not open or the FIFO has no room. */
int board_rpm_send(const void *bytes, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
