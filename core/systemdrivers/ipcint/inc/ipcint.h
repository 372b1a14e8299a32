/* The IPC interrupt device (DAL device 0x2000099, interface 1.0): rings
 * another processor of the chip by writing one bit of this processor's
 * outgoing IPC register. Each (target processor, interrupt 0 to 3) pair
 * owns one bit. Calls answer 0, or -1 for a pair that has no bit. */
#ifndef IPCINT_H
#define IPCINT_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_IPCINT 0x2000099u
#define IPCINT_INTERFACE_VERSION 0x00010000u

/* Processor numbers this processor's IPC register reaches. */
#define IPCINT_PROC_APPS 4u /* this processor */
#define IPCINT_PROC_RPM 8u

typedef struct {
  DalInterface base;
  int (*Trigger)(DalDeviceHandle *h, uint32_t target, uint32_t interrupt);                           /* 9 */
  int (*TriggerBySource)(DalDeviceHandle *h, uint32_t source, uint32_t target, uint32_t interrupt);  /* 10 */
  int (*IsSupported)(DalDeviceHandle *h, uint32_t target, uint32_t interrupt);                       /* 11 */
  int (*IsSupportedBySource)(DalDeviceHandle *h, uint32_t source, uint32_t target, uint32_t interrupt); /* 12 */
} IPCIntInterface;

/* The calls through a handle of the device; a null handle or another
 * device's handle answers -1 without calling. */
int IPCInt_Trigger(DalDeviceHandle *h, uint32_t target, uint32_t interrupt);
/* A target equal to the source is refused; nothing is read back. */
int IPCInt_TriggerBySource(DalDeviceHandle *h, uint32_t source, uint32_t target, uint32_t interrupt);
int IPCInt_IsSupported(DalDeviceHandle *h, uint32_t target, uint32_t interrupt);
int IPCInt_IsSupportedBySource(DalDeviceHandle *h, uint32_t source, uint32_t target, uint32_t interrupt);

#ifdef __cplusplus
}
#endif

#endif
