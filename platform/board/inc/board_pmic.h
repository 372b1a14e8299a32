// The SPMI arbiter (PMIC_ARB) and the PMIC behind it: its peripherals'
// registers, the battery-backed RTC with its alarm, the power-on block with
// the power key, and the peripherals' interrupts through the arbiter.
#ifndef BOARD_PMIC_H
#define BOARD_PMIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The arbiter's register block and its interrupt line. */
#define BOARD_SPMI_BASE 0x02000000u
#define BOARD_SPMI_SIZE 0x01C00000u
#define BOARD_SPMI_IRQ 222u
#define BOARD_SPMI_CHANNELS 128u

/* The PMIC answers on slave ids 0 and 1. Its peripherals (high byte of a
 * register address) on slave 0: the revision block 0x01 (type 0x51, model
 * 36), power-on 0x08 (type 1, subtype 1), SMPS 0x14 and 0x17 (type 3),
 * LDO 0x40 to 0x46 (type 4), RTC 0x60 and its alarm 0x61 (type 7) and GPIO
 * 0xC0 to 0xC3 (type 16). Every other register reads 0. */
#define BOARD_PMIC_MODEL 36u

/* The RTC and alarm registers survive the board in <state>/pmic_rtc, a
 * text file of "seconds", "running", "alarm" and "alarm_armed" lines, as
 * the battery keeps them; the counter counts board time while the board
 * runs. The file is written when software changes them and when the board
 * shuts down, never by a board that left them alone. */
#define BOARD_PMIC_RTC_FILE "pmic_rtc"

/* The power hold (bit 0 of 0x004AB000 in the MPM2 block): software writing
 * it low powers the chip off. The run ends (exit status 0, "board: power
 * hold released: the chip is off"), and the RTC file notes "powered_off 1".
 * The next board on that state sleeps through to an armed alarm ahead: its
 * RTC starts at the alarm's second and its power-on reason (0x808) reads
 * BOARD_PMIC_PON_RTC_ALARM. */
#define BOARD_POWER_HOLD 0x004AB000u
/* What the power hold's drop does is the PMIC's power-hold reset control
 * (slave 0, 0x85A; the type in its low four bits): a warm (1) or hard (7)
 * reset restarts the chip instead (board_chip_reset, "PMIC power-hold
 * reset"); every other type, the shutdown (4) among them, powers it off. */
#define BOARD_PMIC_PS_HOLD_RESET_CTL 0x085Au
#define BOARD_PMIC_RESET_WARM 0x1u
#define BOARD_PMIC_RESET_HARD 0x7u
#define BOARD_PMIC_PON_RTC_ALARM 0x04u

/* ---- test and control hooks (each takes the machine lock) ---------------- */

/* The power key: pressed or released. Its level is bit 0 of the power-on
 * block's real-time interrupt status. Held through its S1 and S2 times
 * (0x840, 0x841) while its reset is armed (bit 7 of 0x843), it resets the
 * chip (board_chip_reset, "PMIC key reset"). The board's control socket
 * presses and releases it ("key press", "key release"). */
void board_pmic_power_key(int pressed);

/* A chip whose power stays when the power hold drops (a fault to test the
 * firmware's way out): ignore non-zero until cleared. */
void board_pmic_power_hold_ignore(int ignore);

/* The power-on reason byte (register 0x808) boards report from now on (the
 * default 0x01, powered on by the key); applies at the next board_init. */
void board_pmic_set_power_on_reason(uint8_t reason);

/* The level applied to a PMIC GPIO configured as an input (0 to 3). */
void board_pmic_gpio_set_input(uint32_t gpio, int level);
/* Whether a PMIC GPIO's interrupt is latched and enabled: software has not
 * taken it yet. */
int board_pmic_gpio_interrupt_pending(uint32_t gpio);

/* One PMIC register as the chip holds it (slave, 16-bit address). */
uint8_t board_pmic_peek(uint32_t slave, uint32_t address);

/* The RTC as the chip holds it. */
typedef struct {
  uint32_t seconds;
  int running;
  uint32_t alarm;
  int alarm_armed;
  uint32_t alarms_fired; /* since board_init */
} board_pmic_rtc_state;
void board_pmic_rtc_get(board_pmic_rtc_state *out);

/* A regulator as the RPM left it: the RPM applies the "swen" (enable) and
 * "uv" (set point) keys of active-set requests of "smpa" id 1-2 (SMPS 0x14,
 * 0x17) and "ldoa" id 1-7 (LDO 0x40-0x46) to their registers; the SMPS set
 * point goes to the step of its range, an LDO's is kept in mV and held to
 * its limit. Returns 0, or -1 for no such regulator. */
typedef struct {
  int enabled;
  uint32_t uv;
} board_pmic_regulator_state;
int board_pmic_regulator(int ldo, uint32_t id, board_pmic_regulator_state *out);

/* The directory of the RTC file from now on, in place of --state (null:
 * --state again); read at the next board_init. */
void board_pmic_use_dir(const char *dir);

/* Fault injection on the arbiter: the next count commands end with the
 * status given (0: the command never completes; bit 1, 2 or 3: done with
 * that error), and with bus_error the bus status register reads 1 meanwhile. */
void board_spmi_fail_next(uint32_t count, uint32_t status, int bus_error);
/* As board_spmi_fail_next, after skip commands have completed normally. */
void board_spmi_fail_after(uint32_t skip, uint32_t count, uint32_t status);
/* Commands the arbiter has executed since board_init (failed ones too). */
uint32_t board_spmi_commands(void);

#ifdef __cplusplus
}
#endif

#endif
