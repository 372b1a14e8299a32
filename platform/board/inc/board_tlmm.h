// The chip's top-level pin multiplexer (TLMM) block: per pin its
// configuration and in/out words and its GPIO interrupt registers, the
// direct-connect routing, and the hardware revision register.
#ifndef BOARD_TLMM_H
#define BOARD_TLMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_TLMM_BASE 0x01000000u
#define BOARD_TLMM_SIZE 0x00400000u
#define BOARD_TLMM_PINS 63u

/* Pin n's registers sit in a 4 KiB block at base + n x 0x1000. */
#define BOARD_TLMM_PIN_STRIDE 0x1000u

/* Configuration word: pull in bits 1:0, function in 5:2, drive in 8:6,
 * output enable in bit 9. Other bits read 0. */
#define BOARD_TLMM_CFG_OFFSET 0x0u
#define BOARD_TLMM_CFG_PULL_MASK 0x003u
#define BOARD_TLMM_CFG_FUNC_SHIFT 2u
#define BOARD_TLMM_CFG_FUNC_MASK 0x03Cu
#define BOARD_TLMM_CFG_DRIVE_SHIFT 6u
#define BOARD_TLMM_CFG_DRIVE_MASK 0x1C0u
#define BOARD_TLMM_CFG_OE 0x200u
#define BOARD_TLMM_CFG_WRITABLE 0x3FFu

/* In/out word: bit 0 the pad's level (read only), bit 1 the output value.
 * While the output enable is set the pad follows the output value; else it
 * follows the level applied from outside (board_tlmm_set_input). */
#define BOARD_TLMM_IN_OUT_OFFSET 0x4u
#define BOARD_TLMM_IN_OUT_IN 0x1u
#define BOARD_TLMM_IN_OUT_OUT 0x2u

/* Interrupt configuration word. Detection: 0 level (polarity set = active
 * high, clear = active low), 1 rising edge, 2 falling edge, 3 both edges;
 * the polarity bit only matters for level detection. The status latches on
 * a detected event while enable or raw-status enable is set. */
#define BOARD_TLMM_INTR_CFG_OFFSET 0x8u
#define BOARD_TLMM_INTR_ENABLE 0x001u
#define BOARD_TLMM_INTR_POL_HIGH 0x002u
#define BOARD_TLMM_INTR_DET_SHIFT 2u
#define BOARD_TLMM_INTR_DET_MASK 0x00Cu
#define BOARD_TLMM_INTR_DET_LEVEL 0u
#define BOARD_TLMM_INTR_DET_RISING 1u
#define BOARD_TLMM_INTR_DET_FALLING 2u
#define BOARD_TLMM_INTR_DET_BOTH 3u
#define BOARD_TLMM_INTR_RAW_STATUS_EN 0x010u
#define BOARD_TLMM_INTR_TARGET_SHIFT 5u
#define BOARD_TLMM_INTR_TARGET_MASK 0x0E0u
#define BOARD_TLMM_INTR_DIR_CONN_EN 0x100u
#define BOARD_TLMM_INTR_CFG_WRITABLE 0x1FFu

/* Interrupt status word: 1 while latched. Writing 0 clears it (a level
 * pin whose level is still active latches again at once); writing 1 sets
 * it, as a software trigger. */
#define BOARD_TLMM_INTR_STATUS_OFFSET 0xCu

/* The target code of this (the applications) processor. A pin whose status
 * is latched, whose enable bit is set, whose target is this processor and
 * which is not direct-connected holds the summary line high (level). */
#define BOARD_TLMM_TARGET_APPS 4u
#define BOARD_TLMM_SUMMARY_IRQ 240u

/* Direct-connect configuration word of index i (0..7): the pin in bits
 * 5:0, polarity in bit 8. Index i drives line 248 - i with the pin's level
 * (polarity set) or its inverse (polarity clear), for every pin whose
 * interrupt configuration has the direct-connect enable set. The line's
 * own trigger setting in the interrupt controller decides level or edge. */
#define BOARD_TLMM_DIR_CONN_OFFSET 0x102000u
#define BOARD_TLMM_DIR_CONN_COUNT 8u
#define BOARD_TLMM_DIR_CONN_PIN_MASK 0x3Fu
#define BOARD_TLMM_DIR_CONN_POL_HIGH 0x100u
#define BOARD_TLMM_DIR_CONN_IRQ(i) (248u - (i))

/* Hardware revision register: version id in bits 31:28, part number in
 * bits 27:12. Read only to the processor. */
#define BOARD_TLMM_HW_REVISION_OFFSET 0x110010u
#define BOARD_TLMM_HW_REVISION_DEFAULT 0x10107000u /* version id 1, part 0x107 */

/* Test controls and the control socket's ("gpio PIN [0|1]"); each takes
 * the machine lock itself. Pins at or past BOARD_TLMM_PINS are ignored and read 0. */
void board_tlmm_set_input(uint32_t pin, int level); /* the level applied from outside */
uint32_t board_tlmm_pin_config(uint32_t pin);       /* the configuration word */
int board_tlmm_pin_output(uint32_t pin);            /* the output value bit */
int board_tlmm_pin_level(uint32_t pin);             /* the pad as bit 0 reads it */
uint32_t board_tlmm_pin_intr_config(uint32_t pin);
uint32_t board_tlmm_pin_intr_status(uint32_t pin);
void board_tlmm_set_hw_revision(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
