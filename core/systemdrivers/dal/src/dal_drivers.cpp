// The system's driver list and the name table of the drivers found by name.
// Drivers join them as their subsystems are built.
#include "dal_drivers.h"

static const DalDriverInfo *const kDrivers[] = {
    &intctl_driver_info,
    &timetick_driver_info,
};

const DalDriverList dal_system_driver_list = {sizeof kDrivers / sizeof kDrivers[0], kDrivers};

static const DalNameRecord kNames[] = {
    {"SystemTimer", dal_name_hash("SystemTimer"), 0, &timetick_driver_info, 0, nullptr},
};

const DalNameTable dal_system_name_table = {sizeof kNames / sizeof kNames[0], kNames};
