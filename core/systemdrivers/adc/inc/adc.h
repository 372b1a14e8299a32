/* The ADC device: DAL device 0x2000067, the one entry point for analogue
 * reads. A channel's name gives its {device, channel} pair (input
 * properties), which a read then converts on the physical converter behind
 * it (here the PMIC's voltage ADC). */
#ifndef ADC_H
#define ADC_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_ADC 0x2000067u
#define ADC_INTERFACE_VERSION 0x00040001u

/* Read results. */
#define ADC_ERROR_DEVICE 1
#define ADC_ERROR_CHANNEL 2
#define ADC_ERROR_NULL 3

/* eStatus */
#define ADC_RESULT_INVALID 0u
#define ADC_RESULT_VALID 1u

typedef struct {
  uint32_t device_idx;
  uint32_t channel_idx;
} adc_input_props;

typedef struct {
  uint32_t eStatus;
  uint32_t token;
  uint32_t device_idx;
  uint32_t channel_idx;
  int32_t nPhysical;
  uint32_t uPercent;
  uint32_t uMicrovolts;
  uint32_t uCode;
} adc_result;

typedef struct {
  const char *name;
  uint32_t arg;
} adc_device_entry;

typedef struct {
  const char *name;
  uint32_t priority;
} adc_work_loop_entry;

/* "ADC_BSP" */
typedef struct {
  const adc_device_entry *devices;
  uint32_t num_devices;
  const adc_work_loop_entry *work_loops;
  uint32_t num_work_loops;
} adc_bsp;

typedef struct {
  DalInterface base;
  int (*GetInputProperties)(DalDeviceHandle *h, const char *name, uint32_t size, adc_input_props *out); /* 9 */
  int (*Read)(DalDeviceHandle *h, const adc_input_props *props, adc_result *out);                     /* 10 */
} AdcInterface;

int Adc_GetInputProperties(DalDeviceHandle *h, const char *name, uint32_t size, adc_input_props *out);
int Adc_Read(DalDeviceHandle *h, const adc_input_props *props, adc_result *out);

void adc_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
