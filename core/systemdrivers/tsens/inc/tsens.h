/* The TSENS on-die temperature sensors: DAL device 0x20000AD. Codes are
 * converted to whole degrees with the fuse or board calibration; up to three
 * clients set lower and upper thresholds per sensor, the hardware is
 * programmed with the tightest of them, and a crossing calls the client back
 * on a deferred-service worker. */
#ifndef TSENS_H
#define TSENS_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_TSENS 0x20000ADu
#define TSENS_INTERFACE_VERSION 0x00030000u
#define TSENS_MAX_CLIENTS 3u
#define TSENS_MAX_SENSORS 32u
#define TSENS_NO_THRESHOLD 0x7FFFFFFF

/* Result codes. */
#define TSENS_SUCCESS 0
#define TSENS_ERROR_UNCALIBRATED 1
#define TSENS_ERROR_INVALID 3
#define TSENS_ERROR_SENSOR 4

#define TSENS_THRESHOLD_LOWER 0u
#define TSENS_THRESHOLD_UPPER 1u

typedef struct {
  uint8_t type;
  uint32_t sensor;
  int32_t temperature;
} tsens_event;

typedef struct {
  int32_t min, max;
} tsens_range;

typedef void (*tsens_callback)(void *context, tsens_event *event);

/* "TSENS_BSP" */
typedef struct {
  uint32_t num_sensors;
  uint32_t sensor_mask;
  uint32_t interrupt;
  uint32_t conv_time_us;
  const uint32_t *default_c1;
  const uint32_t *default_slope;
  int32_t t1, t2;
} tsens_bsp;

typedef struct {
  DalInterface base;
  int (*GetTemp)(DalDeviceHandle *h, uint32_t sensor, int32_t *degrees);                        /* 9 */
  int (*GetTempRange)(DalDeviceHandle *h, uint32_t sensor, tsens_range *range);                 /* 10 */
  int (*SetThreshold)(DalDeviceHandle *h, uint32_t sensor, uint32_t type, int32_t degrees, tsens_callback cb,
                      void *context);                                                           /* 11 */
  int (*SetEnableThresholds)(DalDeviceHandle *h, uint32_t enable);                              /* 12 */
  int (*GetNumSensors)(DalDeviceHandle *h, uint32_t *count);                                    /* 13 */
  int (*CheckCalibration)(DalDeviceHandle *h, uint32_t sensor);                                 /* 14 */
} TsensInterface;

int Tsens_GetTemp(DalDeviceHandle *h, uint32_t sensor, int32_t *degrees);
int Tsens_GetTempRange(DalDeviceHandle *h, uint32_t sensor, tsens_range *range);
int Tsens_SetThreshold(DalDeviceHandle *h, uint32_t sensor, uint32_t type, int32_t degrees, tsens_callback cb,
                       void *context);
int Tsens_SetEnableThresholds(DalDeviceHandle *h, uint32_t enable);
int Tsens_GetNumSensors(DalDeviceHandle *h, uint32_t *count);
int Tsens_CheckCalibration(DalDeviceHandle *h, uint32_t sensor);

/* For the application API: the client block of a handle (0 to 2, 3 when it
 * has none, -1 for a handle that is no TSENS client), and the buffer a
 * threshold's event is copied into before its callback (null: none). */
int tsens_client_index(DalDeviceHandle *h);
int tsens_set_event_buffer(DalDeviceHandle *h, uint32_t sensor, uint32_t type, tsens_event *buffer);

void tsens_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
