// Between the SPMI arbiter model and the PMIC model behind it.
#ifndef BOARD_PMIC_INTERNAL_H
#define BOARD_PMIC_INTERNAL_H

#include <stdint.h>

extern "C" {

/* The PMIC's side of the bus (lock held). */
uint8_t board_pmic_read_locked(uint32_t slave, uint32_t address);
void board_pmic_write_locked(uint32_t slave, uint32_t address, uint8_t value);
/* The chip's power hold (PS_HOLD) went low: the run ends as a power-off. */
void board_pmic_power_hold_released_locked(void);
/* The (slave, peripheral) pairs the PMIC answers, in channel order. */
uint32_t board_pmic_peripherals(uint16_t *pairs, uint32_t max); /* slave << 8 | peripheral */

/* The RPM's side: a key of an active-set request of an "smpa" or "ldoa"
 * resource, as the RPM applies it to the regulator it names (lock held). */
void board_pmic_rpm_regulator_locked(int ldo, uint32_t id, uint32_t key, uint32_t value);

/* A peripheral modelled in a file of its own (the voltage ADC): the PMIC
 * keeps its identification and interrupt blocks and hands every other
 * register to its operations (lock held). Attached before the arbiter model
 * maps its channels; the peripheral takes the next channel. */
struct board_pmic_periph_ops {
  uint8_t (*read)(uint8_t offset);
  void (*write)(uint8_t offset, uint8_t value);
};
void board_pmic_attach_locked(uint8_t number, uint8_t type, uint8_t subtype, const board_pmic_periph_ops *ops);

/* The arbiter's side: a peripheral latched interrupt bits that are enabled
 * (lock held). */
void board_spmi_peripheral_interrupt_locked(uint32_t slave, uint32_t peripheral, uint8_t bits);
}

#endif
