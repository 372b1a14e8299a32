// Built with a 64-bit time_t (the -m32 C library's own is 32 bits and ends
// in 2038), through timegm and gmtime_r only.
#include "calendar_reference.h"

#include <time.h>

static_assert(sizeof(time_t) == 8, "the reference needs dates past 2038");

std::vector<calendar_reference_day> calendar_reference_build() {
  tm epoch_tm{};
  epoch_tm.tm_year = 80;
  epoch_tm.tm_mon = 0;
  epoch_tm.tm_mday = 6;
  const time_t epoch = timegm(&epoch_tm);

  tm first{};
  first.tm_year = 80;
  first.tm_mday = 1;
  tm last{};
  last.tm_year = 200;
  last.tm_mon = 11;
  last.tm_mday = 31;
  const time_t begin = timegm(&first), end = timegm(&last);

  std::vector<calendar_reference_day> days;
  uint32_t n = 0;
  for (time_t midnight = begin; midnight <= end; midnight += 86400, n++) {
    // Each day moves the time of day on by 7919 seconds, modulo a day: day 0 falls at 00:00:13,
    // day 1 at 02:12:12.
    time_t t = midnight + (time_t)((n * 7919u + 13u) % 86400u);
    tm cal{};
    gmtime_r(&t, &cal);
    calendar_reference_day d;
    // Entries before the epoch are negative here; the first, -431987, becomes 4294535309.
    d.secs = (uint32_t)(int64_t)(t - epoch);
    d.year = (uint16_t)(cal.tm_year + 1900);
    d.month = (uint16_t)(cal.tm_mon + 1);
    d.day = (uint16_t)cal.tm_mday;
    d.hour = (uint16_t)cal.tm_hour;
    d.minute = (uint16_t)cal.tm_min;
    d.second = (uint16_t)cal.tm_sec;
    // tm_wday counts from Sunday as 0, so adding 6 modulo 7 turns Sunday into 6 and Monday into 0.
    d.day_of_week = (uint16_t)((cal.tm_wday + 6) % 7);
    days.push_back(d);
  }
  return days;
}
