/* The MPM wake-up interrupt controller: the application processor's view of
 * the 64 wake-up inputs the always-on MPM watches while the processor is
 * power-collapsed, kept in the virtual MPM registers in RPM message RAM, and
 * the replay of the inputs that fired into the interrupt controllers. */
#ifndef MPMINT_H
#define MPMINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPMINT_NUM_INTS 64u
#define MPMINT_INVALID_LINE 0xFFFFFFFFu
#define MPMINT_INVALID_GPIO 255u

/* A client's view of a trigger: detection, then polarity. */
#define MPMINT_DETECT_LEVEL 0u
#define MPMINT_DETECT_EDGE 1u
#define MPMINT_POLARITY_LOW 0u     /* level low, or falling edge */
#define MPMINT_POLARITY_HIGH 1u    /* level high, or rising edge */
#define MPMINT_POLARITY_BOTH 2u    /* edges only */

/* Wake-up trigger values as the registers hold them (three bits). */
#define MPMINT_TRIGGER_LEVEL_LOW 0u
#define MPMINT_TRIGGER_FALLING 1u
#define MPMINT_TRIGGER_RISING 2u
#define MPMINT_TRIGGER_DUAL 3u
#define MPMINT_TRIGGER_LEVEL_HIGH 4u

/* Start-up initialiser "mpmint" (group 0). */
void mpmint_init(void);

/* Interrupt-line side, for the interrupt controller, by wake-up number;
 * each does nothing for a number of 64 or more or an input that is not an
 * interrupt line. */
void mpmint_config_int(uint32_t wakeup, uint32_t detection, uint32_t polarity);
void mpmint_enable_int(uint32_t wakeup);
void mpmint_disable_int(uint32_t wakeup);

/* GPIO side, for the GPIO interrupt controller, by pin number. The
 * processor code is accepted and not used. */
void mpmint_config_gpio_wakeup(uint32_t pin, uint32_t detection, uint32_t polarity, uint32_t processor);
void mpmint_disable_gpio_wakeup(uint32_t pin);

/* Sleep side. */
void mpmint_set_wakeup_time(uint32_t low, uint32_t high);
void mpmint_trigger_pending(void);
uint32_t mpmint_get_vmpm_address(void);

typedef struct {
  uint32_t wakeup;
  uint32_t line;
} mpmint_irq_map;

/* Fills one entry per wake-up input that is an interrupt line; the number
 * written, or 0 when expected differs from the count mapped at start-up. */
uint32_t mpmint_map_interrupts_with_master(mpmint_irq_map *list, uint32_t expected);

typedef struct {
  uint32_t wakeup;
  uint32_t reserved;
  uint8_t trigger; /* MPMINT_TRIGGER_* */
  uint8_t enable;
  uint8_t pad[2];
} mpmint_config_info;

/* Programs a set of inputs at once and rings the RPM once. A count other
 * than the number of line inputs mapped at start-up, or an invalid number,
 * is a fatal error. */
void mpmint_setup_interrupts(const mpmint_config_info *list, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
