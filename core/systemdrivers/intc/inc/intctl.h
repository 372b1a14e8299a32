/* The interrupt controller device (DAL device 0x2000004): connects service
 * routines to the processor's interrupt lines. */
#ifndef INTCTL_H
#define INTCTL_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTCTL_LINES 282u
#define INTCTL_INVALID_LINE 0x7FFFFFFFu

/* Trigger values: the distributor knows level or edge; polarity matters
 * only for the wake-up controller. */
#define INTCTL_TRIGGER_LEVEL_HIGH 2u
#define INTCTL_TRIGGER_LEVEL_LOW 3u
#define INTCTL_TRIGGER_RISING 4u
#define INTCTL_TRIGGER_FALLING 5u

typedef void (*intctl_isr)(void *context);

typedef struct {
  DalInterface base;
  int (*RegisterIsr)(DalDeviceHandle *h, uint32_t line, intctl_isr isr, void *context, uint32_t config);
  int (*DeregisterIsr)(DalDeviceHandle *h, uint32_t line);
  int (*InterruptDone)(DalDeviceHandle *h, uint32_t line);
  int (*Enable)(DalDeviceHandle *h, uint32_t line);
  int (*Disable)(DalDeviceHandle *h, uint32_t line);
  int (*Trigger)(DalDeviceHandle *h, uint32_t line);
  int (*Clear)(DalDeviceHandle *h, uint32_t line);
  int (*Status)(DalDeviceHandle *h, uint32_t line);
} IntCtlInterface;

/* Registers a routine for a line with a trigger type (the configuration
 * word's low bits; its priority byte left 0 keeps the stored priority). */
int intctl_register_isr(DalDeviceHandle *h, uint32_t line, intctl_isr isr, void *context, uint32_t trigger);

/* The kernel's IRQ entry hands the acknowledged line here. */
void intctl_dispatch(uint32_t line);

#ifdef __cplusplus
}
#endif

#endif
