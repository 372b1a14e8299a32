// The system's driver list. Drivers join it as their subsystems are built.
#include "dal_drivers.h"

static const DalDriverInfo *const kDrivers[] = {
    &intctl_driver_info,
};

const DalDriverList dal_system_driver_list = {sizeof kDrivers / sizeof kDrivers[0], kDrivers};
