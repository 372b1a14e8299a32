// The calendar parameter record: the limits the PMIC real-time-clock driver
// checks a date against, with its own copies of the calendar tables.
#include <string.h>

#include <initializer_list>

#include "memheap.h"
#include "time_genoff.h"
#include "time_jul.h"
#include "time_jul_tables.h"

namespace {

using namespace time_jul;

constexpr uint16_t kValues[TIME_JUL_PARAM_VALUES] = {1980, 2100, 12, 6, 31, 23, 32, 1, 12, 21, 59, 59, 1980, 1461};

time_jul_param_type g_param;

template <size_t N>
uint16_t *copy_of(const uint16_t (&table)[N]) {
  auto *copy = static_cast<uint16_t *>(sys_malloc(sizeof table));
  if (copy) memcpy(copy, table, sizeof table);
  return copy;
}

}  // namespace

extern "C" void time_jul_param_reset_state(void) { g_param = time_jul_param_type{}; }

extern "C" const time_jul_param_type *time_jul_param_init(void) {
  if (g_param.state == TIME_JUL_PARAM_BUILT) return &g_param;
  uint16_t *leap = copy_of(kLeapMonthStarts);
  uint16_t *common = copy_of(kCommonMonthStarts);
  uint16_t *years = copy_of(kYearStarts);
  // The heap calls may have let another caller build the record meanwhile;
  // the check and the publication below have no preemption point between them.
  if (g_param.state == TIME_JUL_PARAM_BUILT || !leap || !common || !years) {
    for (uint16_t *copy : {years, common, leap})
      if (copy) sys_free(copy);
    return &g_param;
  }
  g_param.version = TIME_JUL_PARAM_VERSION;
  // The PMIC real-time clock's status query: 34 when its counter is stopped
  // (before the PMIC's start-up, or before the image registers the RTC,
  // there is no RTC to ask, and the flag is 0).
  uint8_t running = 0;
  const time_platform_ops *platform = time_platform();
  g_param.rtc_status_34 =
      platform->rtc_status && platform->rtc_status(&running) == TIME_GENOFF_RTC_HALTED ? 1 : 0;
  memcpy(g_param.values, kValues, sizeof kValues);
  g_param.leap_month_starts = leap;
  g_param.common_month_starts = common;
  g_param.year_starts = years;
  g_param.epoch_offset_secs = TIME_JUL_EPOCH_OFFSET_SECS;
  g_param.state = TIME_JUL_PARAM_BUILT;
  return &g_param;
}
