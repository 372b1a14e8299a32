/* The PWM driver: DAL device "PWM_0", whose channels each make a square
 * wave of a programmable period and high time from the crystal oscillator.
 * A client reserves a channel and gets an id that binds the channel to it
 * until released; loaded applications reach it through the zubo PWM calls. */
#ifndef PWM_H
#define PWM_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PWM_INTERFACE_VERSION DAL_VERSION(1, 0)
#define PWM_DEVICE_NAME "PWM_0"

#define PWM_OK 0
#define PWM_ERROR (-1)
#define PWM_ERROR_NOT_ON (-3)
#define PWM_ERROR_INVALID (-24)
#define PWM_ERROR_RANGE (-42)
#define PWM_ERROR_LOCKED (-43)

typedef struct {
  DalInterface base;
  int (*GetPWMId)(DalDeviceHandle *h, uint32_t channel, uint32_t *id);          /* 9 */
  int (*ReleasePWMId)(DalDeviceHandle *h, uint32_t id);                         /* 10 */
  int (*Enable)(DalDeviceHandle *h, uint32_t id, uint32_t on);                  /* 11 */
  int (*SetFrequency)(DalDeviceHandle *h, uint32_t id, uint32_t hz);            /* 12 */
  int (*SetDutyCycle)(DalDeviceHandle *h, uint32_t id, uint32_t percent);       /* 13 */
  int (*GetClockFrequency)(DalDeviceHandle *h, uint32_t id, uint32_t *hz);      /* 14 */
  int (*Slot15)(DalDeviceHandle *h);
  int (*Slot16)(DalDeviceHandle *h);
} PwmInterface;

int PWM_GetPWMId(DalDeviceHandle *h, uint32_t channel, uint32_t *id);
int PWM_ReleasePWMId(DalDeviceHandle *h, uint32_t id);
int PWM_Enable(DalDeviceHandle *h, uint32_t id, uint32_t on);
int PWM_SetFrequency(DalDeviceHandle *h, uint32_t id, uint32_t hz);
int PWM_SetDutyCycle(DalDeviceHandle *h, uint32_t id, uint32_t percent);
int PWM_GetClockFrequency(DalDeviceHandle *h, uint32_t id, uint32_t *hz);

/* ---- zubo PWM (kernel calls 0x104AB to 0x104DC) ---- */
#define ZUBO_PWM_ID_BASE 0x104ABu
#define ZUBO_PWM_ID_COUNT 50u
#define ZUBO_PWM_GET_ID 0x104ABu      /* (device index, channel, {id*}) */
#define ZUBO_PWM_RELEASE 0x104ACu     /* (id) */
#define ZUBO_PWM_ENABLE 0x104ADu      /* (id, on) */
#define ZUBO_PWM_SET_FREQ 0x104AEu    /* (id, Hz) */
#define ZUBO_PWM_SET_DUTY 0x104AFu    /* (id, percent) */
#define ZUBO_PWM_GET_CLOCK 0x104B0u   /* (id, Hz*) */
#define ZUBO_PWM_OK 0
#define ZUBO_PWM_ERR_NOT_READY (-1) /* the device is not attached, or the driver refused */
#define ZUBO_PWM_ERR_PARAM (-2)     /* a bad pointer, or an id that is not the caller's */

int32_t zubo_PWM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                         uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
/* Start-up entry "zubo_pwm" (group 0): the calls become usable and the
 * kernel-call range is registered. */
void zubo_pwm(void);
void zubo_pwm_deinit(void); /* test boots */
void pwm_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
