// The calendar's constant tables, shared by the conversions and the
// parameter record that hands copies of them to the real-time-clock driver.
#ifndef TIME_JUL_TABLES_H
#define TIME_JUL_TABLES_H

#include <stdint.h>

namespace time_jul {

constexpr uint32_t kCycleDays = 1461;

// Year starts of a four-year cycle that begins with a leap year.
constexpr uint16_t kYearStarts[5] = {0, 366, 731, 1096, 1461};
constexpr uint16_t kCommonMonthStarts[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr uint16_t kLeapMonthStarts[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};

}  // namespace time_jul

#endif
