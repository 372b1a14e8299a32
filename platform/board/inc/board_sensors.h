// The analogue inputs of the board: the PMIC's voltage ADC (peripheral 0x31
// of slave 0) with the voltages on its multiplexer inputs, and the chip's
// TSENS block with the die temperature at each of its five sensors. The
// control socket sets them ("adc CHANNEL MICROVOLTS", "temp SENSOR CELSIUS").
#ifndef BOARD_SENSORS_H
#define BOARD_SENSORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- voltage ADC ---------------------------------------------------------
 * A conversion starts when software writes bit 7 of 0x47 with the peripheral
 * enabled (bit 7 of 0x46), and is done at once: status 0x08 reads 1 and the
 * code (0x50 low byte, 0x51 high) is the input's voltage after its prescaler
 * (1/3 on VPH_PWR, 0x83) against 1.875 V at code 28900. */
#define BOARD_VADC_PERIPHERAL 0x31u
#define BOARD_VADC_REF_UV 1875000u
#define BOARD_VADC_FULL_SCALE 28900u

/* The voltage on an AMUX input, in microvolts, before its prescaler; -1 for
 * no such input. Inputs start at a module at rest at 25 degrees. */
int board_vadc_set_input(uint32_t amux, int64_t microvolts);
int64_t board_vadc_input(uint32_t amux);
/* The AMUX number of an input name ("vph_pwr", "xo_therm", "pa_therm" ...,
 * any case) or of a number, or -1. */
int board_vadc_amux_of(const char *name);
/* Test hooks: the next conversion of amux reads this raw code (once; -1
 * clears), and the next count conversions never complete. */
void board_vadc_force_code(uint32_t amux, int32_t code);
void board_vadc_stall_next(uint32_t count);
uint32_t board_vadc_conversions(void);

/* ---- TSENS ----------------------------------------------------------------
 * Registers in "MPM2_MPM" (0x004A0000): 0x9000 threshold block on/off,
 * 0x9004 + 4s thresholds (lower code 9..0, upper 19..10, lower mask 20,
 * upper mask 21), 0x9030 + 4s the sensor's code, 0x905C bit 0 ready. Fuse
 * words W0-W2 at 0x4258-0x4260 of "SECURITY_CONTROL" (0x000A0000), 0 (no
 * fuse calibration) unless a test sets them. A sensor's code follows its
 * temperature with the board's default calibration (code 480 at 30 degrees,
 * 12603/32768 degree a code). While the block is on, a sensor whose code is
 * at or beyond an unmasked threshold raises line 216 (rising edge). */
#define BOARD_TSENS_BASE 0x004A0000u
#define BOARD_TSENS_SIZE 0x00010000u
#define BOARD_SECURITY_CONTROL_BASE 0x000A0000u
#define BOARD_SECURITY_CONTROL_SIZE 0x00010000u
#define BOARD_TSENS_SENSORS 5u
#define BOARD_TSENS_IRQ 216u

int board_tsens_set_temp(uint32_t sensor, int32_t celsius); /* -1 for no such sensor */
int board_tsens_temp(uint32_t sensor, int32_t *celsius);
int board_tsens_set_code(uint32_t sensor, uint32_t code);  /* a raw 10-bit code */
void board_tsens_set_fuses(uint32_t w0, uint32_t w1, uint32_t w2);  /* from the next board_init */
uint32_t board_tsens_interrupts(void); /* raised since board_init */

#ifdef __cplusplus
}
#endif

#endif
