// The BAM DMA engines: per pipe a descriptor ring in RAM that the engine
// walks when software writes the pipe's event register, moving data between
// RAM and the peripheral attached to the pipe, with the interrupt status,
// the execution-environment registers and the test bus a core dump reads.
#ifndef BOARD_BAM_H
#define BOARD_BAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The BLSP BAM that the serial cores use; the boot chain leaves it enabled
 * (another processor owns its start-up). */
#define BOARD_BAM_BLSP1_BASE 0x07884000u
#define BOARD_BAM_BLSP1_SIZE 0x0002B000u
#define BOARD_BAM_BLSP1_IRQ 270u
#define BOARD_BAM_BLSP1_PIPES 24u
#define BOARD_BAM_REVISION_DEFAULT 0x13u
/* The modem data engine's BAM, whose pipes 4 and 5 carry BAM-DMUX. */
#define BOARD_BAM_A2_BASE 0x04044000u
#define BOARD_BAM_A2_SIZE 0x00019000u
#define BOARD_BAM_A2_IRQ 61u
#define BOARD_BAM_A2_PIPES 6u
/* The trace block's BAM, which the ETR feeds on the USB trace path. */
#define BOARD_BAM_TRACE_BASE 0x06064000u
#define BOARD_BAM_TRACE_SIZE 0x00015000u
#define BOARD_BAM_TRACE_IRQ 199u
#define BOARD_BAM_TRACE_PIPES 2u
/* The USB core's BAM: pipe n is the data side of the device BAM manager's
 * endpoint n (board_usb.cpp attaches them). */
#define BOARD_BAM_USB_BASE 0x01B04000u
#define BOARD_BAM_USB_SIZE 0x00015000u
#define BOARD_BAM_USB_IRQ 175u
#define BOARD_BAM_USB_PIPES 4u

/* Pipe interrupt status bits the model raises: a descriptor with INT done
 * (bit 0), one with EOT done (bit 5). */
#define BOARD_BAM_P_DESC_DONE 0x01u
#define BOARD_BAM_P_EOT 0x20u

/* What sits behind a pipe. A consumer pipe hands each data descriptor's
 * bytes to consume and each command element of a CMD descriptor to command;
 * a producer pipe is fed by board_bam_produce_locked, and room (optional)
 * hears when software gives it descriptors. Called lock held. */
typedef struct {
  void (*consume)(void *ctx, const uint8_t *data, uint32_t len, int eot);
  void (*command)(void *ctx, uint32_t reg, uint32_t value, uint32_t mask);
  void (*room)(void *ctx);
} board_bam_port;

/* Model side, lock held. */
int board_bam_port_attach(uint32_t bam_base, uint32_t pipe, const board_bam_port *port, void *ctx);
/* Bytes from the peripheral into a producer pipe's descriptors; eot ends
 * the transfer in the descriptor it lands in. Bytes beyond the descriptors
 * given wait for more. */
void board_bam_produce_locked(uint32_t bam_base, uint32_t pipe, const uint8_t *data, uint32_t len, int eot);
/* A held consumer pipe takes no further descriptor; releasing it walks on. */
void board_bam_hold_locked(uint32_t bam_base, uint32_t pipe, int hold);
/* Producer bytes that wait for descriptors (or, BAM-to-BAM, for the peer to
 * free its ring). */
uint32_t board_bam_pending_locked(uint32_t bam_base, uint32_t pipe);

/* The modem link hands over the data engine's rings towards a modem peer
 * (modem_a2.h) and how to tell the peer of new transfers; lock held. */
void board_bam_a2_link(void *area, void (*notify)(void));
/* The peer left transfers for this processor, or took some; lock held. */
void board_bam_a2_from_modem_locked(void);

/* Test controls; each takes the machine lock itself. */
/* Bytes consumed by a pipe with nothing attached, oldest first (at most max;
 * the total is returned), and forgets them. */
uint32_t board_bam_sink_take(uint32_t bam_base, uint32_t pipe, uint8_t *out, uint32_t max);
void board_bam_produce(uint32_t bam_base, uint32_t pipe, const uint8_t *data, uint32_t len, int eot);
/* A held consumer pipe leaves its descriptors outstanding until released. */
void board_bam_hold(uint32_t bam_base, uint32_t pipe, int hold);
/* Raises pipe interrupt status bits as the engine would on an error. */
void board_bam_raise(uint32_t bam_base, uint32_t pipe, uint32_t status_bits);
/* Raises BAM-level interrupt status bits with the bus-error registers. */
void board_bam_raise_bam(uint32_t bam_base, uint32_t status_bits, uint32_t err_addr, uint32_t err_data);
void board_bam_set_revision(uint32_t bam_base, uint32_t revision);

#ifdef __cplusplus
}
#endif

#endif
