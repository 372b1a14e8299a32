// Calendar conversion between seconds since the epoch and a date with time
// of day. The count works in four-year cycles that start with a leap year;
// 2100, the one valid year of that pattern that is not a leap year, is
// handled by giving the cycles a phantom 29 February 2100.
#include "time_jul.h"

#include "err.h"
#include "time_jul_tables.h"

namespace {

using namespace time_jul;

// Days from 1 January 1980 to 1 March 2100: in the calendar, and in the
// count of cycles that still holds 29 February 2100.
constexpr uint32_t kMarch2100 = 30 * kCycleDays + 59;
constexpr uint32_t kMarch2100InCycles = kMarch2100 + 1;

}  // namespace

extern "C" void time_jul_from_secs(uint32_t secs, time_julian_type *out) {
  if (!out) ERR_FATAL(0, 0, 0);
  // As a 32-bit count: the five days before the epoch are the top of the range.
  uint32_t v = secs + TIME_JUL_EPOCH_OFFSET_SECS;
  out->second = (uint16_t)(v % 60);
  v /= 60;
  out->minute = (uint16_t)(v % 60);
  v /= 60;
  out->hour = (uint16_t)(v % 24);
  uint32_t days = v / 24;

  // 1 January 1980 was a Tuesday.
  out->day_of_week = (uint16_t)((days + 1) % 7);

  uint32_t cycle_days = days >= kMarch2100 ? days + 1 : days;
  uint32_t q = cycle_days / kCycleDays, r = cycle_days % kCycleDays;
  uint32_t y = 0;
  while (y < 3 && kYearStarts[y + 1] <= r) y++;
  out->year = (uint16_t)(1980 + 4 * q + y);
  uint32_t d = r - kYearStarts[y];

  const uint16_t *starts = y == 0 ? kLeapMonthStarts : kCommonMonthStarts;
  uint32_t m = 0;
  while (m < 11 && starts[m + 1] <= d) m++;
  out->month = (uint16_t)(m + 1);
  out->day = (uint16_t)(d - starts[m] + 1);
}

extern "C" void time_jul_from_ms(const qword_type *ms, time_julian_type *out) {
  if (!ms || !out) ERR_FATAL(0, 0, 0);
  uint64_t v = (uint64_t)ms->high << 32 | ms->low;
  time_jul_from_secs((uint32_t)(v / 1000), out);
}

extern "C" uint32_t time_jul_to_secs(const time_julian_type *rec) {
  if (!rec) ERR_FATAL(0, 0, 0);
  int32_t days = (rec->year - 1980) / 4 * (int32_t)kCycleDays;
  if (rec->month >= 1 && rec->month <= 13) {
    uint32_t in_cycle = rec->year % 4;
    const uint16_t *starts = kLeapMonthStarts;
    if (in_cycle != 0) {
      days += kYearStarts[in_cycle];
      starts = kCommonMonthStarts;
    }
    days += starts[rec->month - 1];
  }
  days += rec->day - 1;
  if (days >= (int32_t)kMarch2100InCycles) days--;
  int64_t secs = rec->second + 60 * (rec->minute + 60 * (rec->hour + 24 * (int64_t)days));
  return (uint32_t)(secs - TIME_JUL_EPOCH_OFFSET_SECS);
}
