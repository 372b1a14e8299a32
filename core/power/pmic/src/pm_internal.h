// What the PMIC driver's parts share: the log, the slave table, the target
// information and the drivers' creation and reset hooks.
#ifndef PM_INTERNAL_H
#define PM_INTERNAL_H

#include <stdint.h>

#include "pm.h"
#include "ulog.h"

struct pm_slave_entry {
  uint32_t slave_id;
  uint32_t pmic;
  uint8_t flags;
};

extern uint8_t pm_log_level;  // 0 silent; Info lines at 2 or more
ULogHandle pm_ulog(void);
template <typename... A>
void pm_log(const char *fmt, A... a) {
  ULogHandle l = pm_ulog();
  if (pm_log_level && l) ULogFront_Printf(l, sizeof...(A), fmt, static_cast<uint32_t>(a)...);
}

// Target information: property values by id, from the common or the
// model directory.
const void *pm_target_information_get_common_info(uint32_t id);
const void *pm_target_information_get_specific_info(uint32_t id);

int pm_get_peripheral_info(const pm_slave_entry *slave, pm_peripheral_info *info);
int pm_platform_no_scan(void);

// Driver creation by discovery: (slave entry, peripheral information, PMIC).
void pm_smps_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic);
void pm_ldo_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic);
void pm_clk_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic);
void pm_gpio_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic);
void pm_mpp_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic);
void pm_vbus_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic);
void pm_rtc_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic);
void pm_rtc_app_init(void);

// Property ids.
enum : uint32_t {
  PM_PROP_CLK_REG = 1, PM_PROP_SMPS_REG = 2, PM_PROP_LDO_REG = 3, PM_PROP_RANGE_6 = 6, PM_PROP_RANGE_7 = 7,
  PM_PROP_CLK_COUNT = 14, PM_PROP_CLK_MAP = 16, PM_PROP_GPIO_REG = 18, PM_PROP_MPP_REG = 19, PM_PROP_RTC_REG = 20,
  PM_PROP_RANGE_24 = 24, PM_PROP_VBUS_REG = 26, PM_PROP_RANGE_28 = 28, PM_PROP_RANGE_29 = 29,
  PM_PROP_PWRKEY = 23, PM_PROP_SMPS_NUM = 102, PM_PROP_LDO_NUM = 104, PM_PROP_GPIO_NUM = 107, PM_PROP_MPP_NUM = 108,
  PM_PROP_RTC_NUM = 110, PM_PROP_MPP_CFG = 121, PM_PROP_VBUS_NUM = 126,
};

struct pm_range {
  uint32_t min_uv, max_uv, step_uv;
};
struct pm_range_table {
  uint32_t count;
  pm_range ranges[2];
};
struct pm_pwrkey_cfg {
  uint32_t long_press_ms;
};
struct pm_counts {
  uint32_t per_pmic[PM_MAX_PMICS];
};

void pm_periph_reset_state(void);
void pm_rtc_reset_state(void);
void pm_pon_reset_state(void);

#endif
