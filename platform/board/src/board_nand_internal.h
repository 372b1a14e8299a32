// Between the QPIC block's BAM engine and its NAND controller (board only).
#ifndef BOARD_NAND_INTERNAL_H
#define BOARD_NAND_INTERNAL_H

#include <stdint.h>

#include "board.h"

/* The controller's side, called by the engine with the lock held. A command
 * element returns false when the controller cannot take it yet (a program
 * waits for its data): the engine stops its walk there and retries. */
bool board_nandc_command(uint32_t reg, uint32_t cmd, uint32_t value);
/* Bytes of a write-pipe descriptor, into the controller's program buffer. */
void board_nandc_take_data(const uint8_t *data, uint32_t len);

/* The engine's side. */
void board_qpic_bam_reset(void);
extern const board_mmio_ops board_qpic_bam_ops;
/* Read data from the controller into the read pipe's descriptors (kept
 * until descriptors arrive). */
void board_qpic_bam_produce(const uint8_t *data, uint32_t len);

#endif
