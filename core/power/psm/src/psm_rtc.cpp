// The PSM components' view of the PMIC RTC: wall time in seconds and the
// wake-up alarm (alarm 1), over the RTC application layer.
#include "psm_internal.h"

int psm_rtc_enable_rtc(void) {
  if (pm_reset_rtc_alarm(1) != PM_ERR_FLAG_SUCCESS) PSM_LOG_ERR("Failed to enable RTC alarm functionality");
  int rc = pm_set_rtc_display_mode(1);
  if (rc != PM_ERR_FLAG_SUCCESS) PSM_LOG_ERR("Failed to enable RTC alarm functionality");
  return rc;
}

int psm_rtc_get_time(uint32_t *seconds) {
  pm_rtc_julian j{};
  int rc = pm_rtc_rw_cmd(1, &j);
  if (rc == PM_ERR_FLAG_SUCCESS && seconds) *seconds = pm_rtc_app_julian_to_secs(&j);
  return rc;
}

int psm_rtc_set_alarm(uint32_t seconds) {
  uint32_t now = 0;
  if (psm_rtc_get_time(&now) != PM_ERR_FLAG_SUCCESS) now = 0;
  pm_rtc_julian j{};
  pm_rtc_app_rtc_secs_to_julian(now + seconds, &j);
  return pm_rtc_alarm_rw_cmd(0, 1, &j);
}
