// The time services' second start-up step: the platform's hooks (the PMIC
// RTC and the item files), the time bases, the shutdown writer and the
// heap statistics.
#include "efs.h"
#include "fs_lib.h"
#include "pm.h"
#include "time_genoff.h"

namespace {
int rtc_rw(uint32_t command, time_julian_type *j) {
  static_assert(sizeof(pm_rtc_julian) == sizeof(time_julian_type));
  return pm_rtc_rw_cmd(command, reinterpret_cast<pm_rtc_julian *>(j));
}

// A 24-hour calendar record of a real date and time: 1 valid.
int check_julian(uint32_t, const time_julian_type *j) {
  static const uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!j || j->year < 1980 || j->month < 1 || j->month > 12 || j->day < 1 || j->day > kDays[j->month - 1] ||
      j->hour > 23 || j->minute > 59 || j->second > 59)
    return 0;
  return 1;
}

int file_get(const char *path, void *data, uint32_t length) { return efs_get(path, data, length); }
int file_put(const char *path, const void *data, uint32_t length, int oflag, int mode) {
  return efs_put(path, data, length, oflag | EFS_O_AUTODIR, (uint16_t)mode);
}

const time_genoff_hooks kHooks = {
    .set_display_mode = pm_set_rtc_display_mode,
    .unused = nullptr,
    .rtc_rw = rtc_rw,
    .check_julian = check_julian,
    .file_get = file_get,
    .file_put = file_put,
};
}  // namespace

extern "C" void time_genoff_init_bases(void);
extern "C" void time_genoff_start_extras(void);

extern "C" void time_init_conf(void) {
  time_genoff_reset_state();
  time_genoff_set_hooks(&kHooks);
  time_genoff_init_bases();
  time_genoff_start_extras();
}
