// The system's driver list: every driver the image offers through the framework.
#ifndef DAL_DRIVERS_H
#define DAL_DRIVERS_H

#include "dal.h"

extern const DalDriverList dal_system_driver_list;
extern const DalNameTable dal_system_name_table;

extern const DalDriverInfo intctl_driver_info;
extern const DalDriverInfo timetick_driver_info;

constexpr uint32_t dal_name_hash(const char *name) {
  uint32_t hash = 5381;
  for (; *name; ++name) hash = hash * 33u + (uint8_t)*name;
  return hash;
}

#endif
