// The system's driver list: every driver the image offers through the framework.
#ifndef DAL_DRIVERS_H
#define DAL_DRIVERS_H

#include "dal.h"

extern const DalDriverList dal_system_driver_list;
extern const DalDriverInfo intctl_driver_info;

#endif
