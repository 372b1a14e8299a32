// The time services' second start-up step: the platform's hooks (the PMIC
// RTC and the item files, as the image registered them), the time bases,
// the shutdown writer and the heap statistics.
#include "time_genoff.h"

namespace {
// Before the image registers the platform every hook is missing: the RTC's
// step fails (base 0 starts from 1980) and the item files answer -1.
const time_platform_ops kNoPlatform = {};
const time_platform_ops *g_platform = &kNoPlatform;

// A 24-hour calendar record of a real date and time: 1 valid.
int check_julian(uint32_t, const time_julian_type *j) {
  static const uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!j || j->year < 1980 || j->month < 1 || j->month > 12 || j->day < 1 || j->day > kDays[j->month - 1] ||
      j->hour > 23 || j->minute > 59 || j->second > 59)
    return 0;
  return 1;
}

}  // namespace

extern "C" void time_platform_ops_set(const time_platform_ops *ops) { g_platform = ops ? ops : &kNoPlatform; }

extern "C" const time_platform_ops *time_platform(void) { return g_platform; }

extern "C" void time_genoff_init_bases(void);
extern "C" void time_genoff_start_extras(void);

extern "C" void time_init_conf(void) {
  time_genoff_reset_state();
  const time_genoff_hooks hooks = {
      .set_display_mode = g_platform->set_rtc_display_mode,
      .unused = nullptr,
      .rtc_rw = g_platform->rtc_rw,
      .check_julian = check_julian,
      .file_get = g_platform->file_get,
      .file_put = g_platform->file_put,
  };
  time_genoff_set_hooks(&hooks);
  time_genoff_init_bases();
  time_genoff_start_extras();
}
