// A calendar table from the host C library, independent of the firmware's
// own conversion: one entry a day from 1980-01-01 to 2100-12-31.
#ifndef CALENDAR_REFERENCE_H
#define CALENDAR_REFERENCE_H

#include <stdint.h>

#include <vector>

struct calendar_reference_day {
  uint32_t secs; /* since 1980-01-06 00:00:00, wrapping below it as a u32 */
  uint16_t year, month, day, hour, minute, second;
  uint16_t day_of_week; /* 0 Monday .. 6 Sunday */
};

// Each day at a different time of day, so that every field varies.
std::vector<calendar_reference_day> calendar_reference_build();

#endif
