// The records of the drivers the framework serves, which each driver defines
// and the image's driver list names.
#ifndef DAL_DRIVERS_H
#define DAL_DRIVERS_H

#include "dal.h"

extern const DalDriverInfo gpioint_driver_info;
extern const DalDriverInfo intctl_driver_info;
extern const DalDriverInfo ipcint_driver_info;
extern const DalDriverInfo timetick_driver_info;
extern const DalDriverInfo chipinfo_driver_info;
extern const DalDriverInfo hwio_driver_info;
extern const DalDriverInfo tlmm_driver_info;
extern const DalDriverInfo pwm_driver_info;
extern const DalDriverInfo spmi_driver_info;
extern const DalDriverInfo vadc_driver_info;
extern const DalDriverInfo tsens_driver_info;
extern const DalDriverInfo adc_driver_info;
extern const DalDriverInfo platforminfo_driver_info;
extern const DalDriverInfo flash_driver_info; /* core/storage/flash */
extern const DalDriverInfo uart_props_driver_info;
extern const DalDriverInfo busarb_props_driver_info;
extern const DalDriverInfo vcs_driver_info;
extern const DalDriverInfo clock_driver_info;
extern const DalDriverInfo chippower_driver_info; /* core/power/chippower */

/* True at the first use in this boot of a static record of a driver (its
 * shared client): the caller then takes it afresh. */
bool dal_first_use_this_boot(const void *record);

constexpr uint32_t dal_name_hash(const char *name) {
  uint32_t hash = 5381;
  for (; *name; ++name) hash = hash * 33u + (uint8_t)*name;
  return hash;
}

#endif
