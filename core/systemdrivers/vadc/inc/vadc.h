/* The PMIC's voltage ADC: DAL string device "DALDEVICEID_VADC". A read is one
 * conversion on the caller's thread, scaled to microvolts, a percentage of
 * full scale and the channel's physical unit. Clients reach it through the
 * ADC device (adc.h). */
#ifndef VADC_H
#define VADC_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VADC_DEVICE_NAME "DALDEVICEID_VADC"
#define VADC_INTERFACE_VERSION 0x00040001u

/* eStatus of a result. */
#define VADC_RESULT_VALID 0u
#define VADC_RESULT_FAILED 1u
#define VADC_RESULT_BAD_INDEX 2u

typedef struct {
  uint32_t eStatus;
  int32_t nPhysical;
  uint32_t uPercent;
  uint32_t uMicrovolts;
  uint32_t uCode;
} vadc_result;

typedef struct {
  int32_t x, y;
} vadc_point;

typedef struct {
  const vadc_point *points;
  uint32_t count;
} vadc_table;

/* Scaling methods. */
#define VADC_SCALE_MILLIVOLTS 0u
#define VADC_SCALE_PMIC_THERM 1u
#define VADC_SCALE_INVERSE 2u
#define VADC_SCALE_TABLE_MV 3u
#define VADC_SCALE_THERMISTOR 4u
#define VADC_SCALE_RESISTANCE 5u

typedef struct {
  const char *name;
  uint32_t amux;
  uint8_t settle;
  uint16_t avg;
  uint8_t conv_length;
  uint8_t cal_select;
  uint32_t scale_divisor, scale_multiplier;
  uint32_t scaling;
  uint32_t pull_up;
  const vadc_table *table;
} vadc_channel;

typedef struct {
  const char *name;
  const char *low, *med, *high;
  int32_t t1, t2, t3, t4;
} vadc_avg_channel;

typedef struct {
  const uint32_t *amux;
  uint32_t count;
  uint32_t gpio;
} vadc_gpio_group;

/* "VADC_BSP" */
typedef struct {
  const vadc_channel *channels;
  uint32_t num_channels;
  const vadc_avg_channel *avg_channels;
  const uint32_t *num_avg_channels;
  const vadc_gpio_group *gpio_groups;
  uint32_t num_gpio_groups;
  uint32_t full_scale_code;
  uint32_t ref_uv;
  uint32_t max_wait_us;
  uint32_t added_wait_us;
  uint32_t spmi_slave;
  uint32_t int_mode;
  uint32_t peripheral;
  uint32_t spmi_priority;
  uint8_t pmic_index;
  uint8_t use_interrupt;
} vadc_bsp;

typedef struct {
  DalInterface base;
  int (*GetChannel)(DalDeviceHandle *h, const char *name, uint32_t *index);  /* 9 */
  int (*GetNumChannels)(DalDeviceHandle *h, uint32_t *count);               /* 10 */
  int (*ReadChannel)(DalDeviceHandle *h, uint32_t index, vadc_result *out); /* 11 */
} VAdcInterface;

int VAdc_GetChannel(DalDeviceHandle *h, const char *name, uint32_t *index);
int VAdc_GetNumChannels(DalDeviceHandle *h, uint32_t *count);
int VAdc_ReadChannel(DalDeviceHandle *h, uint32_t index, vadc_result *out);

/* The conversions, for the driver and its tests. */
uint32_t vadc_expected_us(const vadc_channel *ch, uint8_t major, uint8_t minor);
int32_t vadc_interpolate(const vadc_table *t, int32_t x);
void vadc_scale(const vadc_bsp *bsp, const vadc_channel *ch, uint32_t code, vadc_result *out);
/* The last message the driver logged (its ring), for tests; null when none. */
const char *vadc_last_message(void);
uint32_t vadc_register_dumps(void);
void vadc_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
