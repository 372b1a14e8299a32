/* The battery and its external charger on I2C (address 0x12): the level in
 * percent from the battery voltage, the charge state and four status
 * values from the charger's registers, and their kernel calls. */
#ifndef BATT_H
#define BATT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver results. */
#define BATT_OK 0
#define BATT_ERR_READ 5
#define BATT_ERR_TRANSFER 6
#define BATT_ERR_NOT_SUPPORTED 23
#define BATT_ERR_ADC_CHANNEL 28
#define BATT_ERR_ADC_DEVICE 53
#define BATT_ERR_ADC_READ 133
#define BATT_ERR_NULL 115
#define BATT_ERR_NOT_AVAILABLE 134

int batt_level_get(uint8_t *out);        /* 0 to 100 % */
int batt_charge_state_get(uint8_t *out); /* 0 to 3, register 0x39 */
int batt_status_a_get(uint8_t *out);     /* 0 to 2, register 0x38 */
int batt_status_b_get(uint8_t *out);     /* always 0 */
int batt_status_c_get(uint8_t *out);     /* 0 or 1, register 0x3D */
int batt_status_d_get(uint8_t *out);     /* 0 to 3, register 0x3E and VBUS */
/* The last voltage (mV) and level the level query stored. */
uint32_t batt_last_voltage_mv(void);

/* ---- kernel calls 0x10457 to 0x1045C: (uint8_t *out) ---- */
#define ZUBO_BATT_ID_BASE 0x10457u
#define ZUBO_BATT_ID_COUNT 6u
#define ZUBO_BATT_LEVEL 0x10457u
#define ZUBO_BATT_CHARGE_STATE 0x10458u
#define ZUBO_BATT_STATUS_A 0x10459u
#define ZUBO_BATT_STATUS_B 0x1045Au
#define ZUBO_BATT_STATUS_C 0x1045Bu
#define ZUBO_BATT_STATUS_D 0x1045Cu
#define ZUBO_BATT_ERR (-1)
#define ZUBO_BATT_ERR_PARAM (-2)
#define ZUBO_BATT_ERR_NOT_SUPPORTED (-8)
#define ZUBO_BATT_ERR_NOT_AVAILABLE (-210001)
int32_t zubo_BATT_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                          uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);

/* The VBUS state the VBUS detection last read (0 or 1). */
void batt_vbus_note(uint8_t present);

void batt_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
