// The list of property sources the system's directory is built from.
#ifndef DAL_PROPS_SYSTEM_H
#define DAL_PROPS_SYSTEM_H

#include "dalprop.h"

extern const DalPropDeviceSource *const g_dalprop_system_sources[];
extern const uint32_t g_dalprop_system_source_count;

#endif
