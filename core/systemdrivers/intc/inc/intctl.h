/* The interrupt controller device (DAL device 0x2000004, interface 1.2):
 * connects service routines to the lines of the processor's generic
 * interrupt controller, with their priority, trigger and wake-up mapping.
 * Every call that names a line refuses 0x7FFFFFFF, and any line not below
 * the line count, with -1. */
#ifndef INTCTL_H
#define INTCTL_H

#include <stdint.h>

#include "dal.h"
#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTCTL_INTERFACE_VERSION 0x00010002u
#define INTCTL_LINES 282u
#define INTCTL_INVALID_LINE 0x7FFFFFFFu
#define INTCTL_DEFAULT_PRIORITY 160u

/* Trigger values: the distributor knows level or edge; polarity matters
 * only for the wake-up controller. */
#define INTCTL_TRIGGER_LEVEL_HIGH 2u
#define INTCTL_TRIGGER_LEVEL_LOW 3u
#define INTCTL_TRIGGER_RISING 4u
#define INTCTL_TRIGGER_FALLING 5u

/* Registration configuration word: bits 31..24 the priority (0 keeps the
 * stored one), bits 2..0 the trigger (0 keeps the stored one). */
#define INTCTL_CONFIG(priority, trigger) ((((uint32_t)(priority)) << 24) | ((uint32_t)(trigger) & 7u))

typedef void (*intctl_isr)(void *context);

/* The device's "INTERRUPT_CONFIG_DATA" structure property. */
typedef struct {
  uint32_t line; /* INTCTL_INVALID_LINE ends the list */
  uint8_t priority;
  uint8_t pad[3];
  const char *name;
} IntCtlNamedLine;

typedef struct {
  uint32_t base; /* physical base of the controller */
  uint32_t distributor_offset;
  uint32_t cpu_offset;
  uint32_t third_offset;
  uint32_t fourth_offset;
} IntCtlHwDesc;

typedef struct {
  uint32_t two_groups; /* 1: group 1 as well, with fast-interrupt signalling */
  uint32_t line_count;
  const IntCtlNamedLine *lines;
  const IntCtlHwDesc *hw;
} IntCtlConfigData;

/* Slots 9 to 27. */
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
  int (*Reserved17)(DalDeviceHandle *h);
  int (*SetTrigger)(DalDeviceHandle *h, uint32_t line, uint32_t trigger);
  int (*IsPending)(DalDeviceHandle *h, uint32_t line, uint32_t *pending);
  int (*IsEnabled)(DalDeviceHandle *h, uint32_t line, uint32_t *enabled);
  int (*MapWakeupInterrupt)(DalDeviceHandle *h, uint32_t line, uint32_t wakeup);
  int (*IsAnyPending)(DalDeviceHandle *h, uint32_t *pending);
  int (*Save)(DalDeviceHandle *h, uint32_t kind);
  int (*Restore)(DalDeviceHandle *h, uint32_t kind);
  int (*GetTrigger)(DalDeviceHandle *h, uint32_t line, uint32_t *trigger);
  int (*GetInterruptId)(DalDeviceHandle *h, const char *name, uint32_t *line);
  int (*LogState)(DalDeviceHandle *h, ULogHandle log);
} IntCtlInterface;

/* The calls through a handle of the device: a null handle or another
 * device's handle answers -1 without calling. */
int IntCtl_RegisterIsr(DalDeviceHandle *h, uint32_t line, intctl_isr isr, void *context, uint32_t config);
int IntCtl_DeregisterIsr(DalDeviceHandle *h, uint32_t line);
int IntCtl_InterruptDone(DalDeviceHandle *h, uint32_t line);
int IntCtl_Enable(DalDeviceHandle *h, uint32_t line);
int IntCtl_Disable(DalDeviceHandle *h, uint32_t line);
int IntCtl_Trigger(DalDeviceHandle *h, uint32_t line); /* lines 0 to 15 as software interrupts */
int IntCtl_Clear(DalDeviceHandle *h, uint32_t line);
int IntCtl_Status(DalDeviceHandle *h, uint32_t line); /* 0 when pending, else -1 */
int IntCtl_SetTrigger(DalDeviceHandle *h, uint32_t line, uint32_t trigger);
int IntCtl_IsPending(DalDeviceHandle *h, uint32_t line, uint32_t *pending); /* pending and enabled */
int IntCtl_IsEnabled(DalDeviceHandle *h, uint32_t line, uint32_t *enabled);
int IntCtl_MapWakeupInterrupt(DalDeviceHandle *h, uint32_t line, uint32_t wakeup);
int IntCtl_IsAnyPending(DalDeviceHandle *h, uint32_t *pending);
int IntCtl_Save(DalDeviceHandle *h, uint32_t kind);
int IntCtl_Restore(DalDeviceHandle *h, uint32_t kind);
int IntCtl_GetTrigger(DalDeviceHandle *h, uint32_t line, uint32_t *trigger);
int IntCtl_GetInterruptId(DalDeviceHandle *h, const char *name, uint32_t *line);
int IntCtl_LogState(DalDeviceHandle *h, ULogHandle log);

#ifdef __cplusplus
}
#endif

#endif
