/* The flash file system's handle on the system timer device. */
#ifndef EFS_TIMETICK_H
#define EFS_TIMETICK_H

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Attaches "SystemTimer" for the file system; every failure is reported as
 * an F3 message of subsystem 9 and leaves the handle null. */
void efs_timetick_attach(void);
DalDeviceHandle *efs_timetick_handle(void);

#ifdef __cplusplus
}
#endif

#endif
