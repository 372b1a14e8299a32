/* The chip power device ("DalChipPower", DAL device 0x2000144): powers the
 * chip off or resets it, after calling the callbacks registered with it.
 * Neither operation returns: the power goes, or the error path takes over. */
#ifndef CHIPPOWER_H
#define CHIPPOWER_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_CHIPPOWER 0x2000144u

/* A callback gets (argument, 0 for power-off or 1 for reset, 0, 0). */
typedef void (*DalChipPower_Callback)(void *argument, uint32_t reset, uint32_t a3, uint32_t a4);

int DalChipPower_PowerOff(DalDeviceHandle *h);
int DalChipPower_Reset(DalDeviceHandle *h);
int DalChipPower_RegisterCallback(DalDeviceHandle *h, DalChipPower_Callback callback, void *argument);

/* How long the power-off waits, kicking the watchdog, for the power to go
 * before it takes the error path: 1 s, far beyond the time the power hold
 * needs to drop. */
#define CHIPPOWER_KICKS_BEFORE_FATAL 1000u
#define CHIPPOWER_KICK_INTERVAL_US 1000u

void chippower_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
