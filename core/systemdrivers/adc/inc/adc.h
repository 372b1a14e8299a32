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

/* ---- zubo ADC and TSENS kernel calls (0x101F4-0x10225, 0x10226-0x10257) ----
 * A handle is an entry of the calling application's own table; each open is
 * an attach of the device of its own, released by its close. */
/* Statuses of both families (0 is success): */
#define ZUBO_ADC_ERROR (-1)              /* an id not served, a failed attach, a callback not the application's */
#define ZUBO_ADC_ERR_PARAM (-2)          /* a null argument or one outside the application's memory */
#define ZUBO_ADC_ERR_NOT_SUPPORTED (-8)  /* a request the device does not serve */
#define ZUBO_ADC_ERR_DEVICE (-190015)    /* ADC_ERROR_DEVICE */
#define ZUBO_ADC_ERR_CHANNEL (-190016)   /* ADC_ERROR_CHANNEL */
#define ZUBO_TSENS_ERR_UNCALIBRATED (-200016)
#define ZUBO_ADC_ID_BASE 0x101F4u
#define ZUBO_ADC_ID_COUNT 50u
#define ZUBO_ADC_OPEN 0x101F4u            /* (handle*) */
#define ZUBO_ADC_CLOSE 0x101F5u           /* (handle) */
#define ZUBO_ADC_GET_PROPERTIES 0x101F6u  /* (handle, name*, name size, adc_input_props*) */
#define ZUBO_ADC_READ 0x101F7u            /* (handle, adc_input_props*, adc_result*) */
/* (handle, record whose third word is a callback, three more, callback
 * data) and (handle, record, two more, callback data): the callback object
 * is made, the record left as it is, and the call answers -8 (-1 when the
 * callback is not the application's). */
#define ZUBO_ADC_CALLBACK_A 0x101FAu
#define ZUBO_ADC_CALLBACK_B 0x101FCu
#define ZUBO_TSENS_ID_BASE 0x10226u
#define ZUBO_TSENS_ID_COUNT 50u
#define ZUBO_TSENS_OPEN 0x10226u          /* (handle*) */
#define ZUBO_TSENS_NUM_SENSORS 0x10227u   /* (handle, count*) */
#define ZUBO_TSENS_GET_TEMP 0x10228u      /* (handle, sensor, degrees*) */
#define ZUBO_TSENS_CHECK_CAL 0x10229u     /* (handle, sensor) */
/* (handle, sensor, type, degrees, callback, context, callback data, event
 * buffer): type's low byte is 0 lower or 1 upper, degrees 0x7FFFFFFF
 * disarms; callback and callback data (or 0) lie in the application's
 * code, the 12-byte buffer in its memory. A crossing copies the
 * tsens_event into the buffer and calls callback(context, buffer) on the
 * application's callback thread; the threshold is then disarmed until it
 * is set again. -1 for a callback that is not the application's. */
#define ZUBO_TSENS_SET_THRESHOLD 0x1022Au
#define ZUBO_TSENS_ENABLE 0x1022Bu        /* (handle, 0 or 1) */
#define ZUBO_TSENS_CLOSE 0x1022Cu         /* (handle) */
int32_t zubo_adc_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                         uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
int32_t zubo_tsens_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                           uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
/* A stopped module's handles: their attaches go (and with them its TSENS
 * client blocks, armed thresholds and event buffers). */
void zubo_adc_module_stopped(const void *module);
void zubo_tsens_module_stopped(const void *module);
void zubo_adc_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
