// File-system utilities: the clock in milliseconds, calendar and DOS date
// conversions, and copies whose misuse is a fatal error.
#include "fs_util.h"

#include <string.h>

#include "err.h"
#include "time_genoff.h"

namespace {

// Four-year cycles start at 1980, itself a leap year, so the 366-day year comes first and 1461
// days close a cycle.
constexpr uint32_t kCycleStart[5] = {0, 366, 731, 1096, 1461};
constexpr uint16_t kLeapMonths[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
constexpr uint16_t kMonths[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr uint32_t kDowOffset[4] = {1, 3, 4, 5};
constexpr uint32_t k1980 = 315532800u;        // 1980-01-01 in seconds since 1970
constexpr uint32_t k2100Mar1 = 0xE205797Fu;  // seconds since 1980 of 2100-03-01, minus one

// Ranges are half-open: 10 bytes at 100 and a range starting at 110 only touch, which is no
// overlap.
bool overlap(const void *a, uint32_t an, const void *b, uint32_t bn) {
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  return x < y + bn && y < x + an;
}

}  // namespace

extern "C" {

// The time services' time of day, milliseconds since 1980-01-06; until
// they report one the seconds below stay at their floor, as the file system
// expects of an unset clock.
uint64_t fs_util_time_ms(void) { return time_get_ms_native(); }
uint64_t fs_util_unix_ms(void) { return fs_util_time_ms() + 315964800000ull; }

uint32_t fs_util_unix_seconds(void) {
  uint64_t s = fs_util_time_ms() / 1000;
  // 630720000 s is 7300 days after 1980-01-06, that is 2000-01-01; an earlier clock yields
  // 1980-01-06 exactly.
  if (s < 630720000u) s = 0;
  return (uint32_t)s + 315964800u;
}

void fs_util_to_julian(uint32_t secs, fs_julian *j) {
  memset(j, 0, sizeof *j);
  // Times before 1980 leave every field zero; fs_util_from_julian rejects such a record.
  if (secs < k1980) return;
  uint32_t t = secs - k1980;
  // Subtracts one day less than k1980, stepping over the February 29 that the cycle table gives
  // 2100: day 43889 becomes 43890, March 1.
  if (t > k2100Mar1) t = secs - 315446400u;  // 2100 is no leap year
  uint32_t m = t / 60;
  // 2103840 is the minutes in 1461 days.
  uint32_t cycles = m / 2103840;
  uint32_t day = (m / 1440) % 1461;
  uint32_t y = 0;
  while (y < 3 && day >= kCycleStart[y + 1]) y++;
  uint32_t yday = day - kCycleStart[y];
  const uint16_t *mt = y == 0 ? kLeapMonths : kMonths;
  uint32_t mon = 0;
  while (mon < 11 && yday >= mt[mon + 1]) mon++;
  j->year = (uint16_t)(1980 + 4 * cycles + y);
  j->month = (uint16_t)(mon + 1);
  j->day = (uint16_t)(yday - mt[mon] + 1);
  j->hour = (uint16_t)((m / 60) % 24);
  j->minute = (uint16_t)(m % 60);
  j->second = (uint16_t)(t % 60);
  // Monday is 0. A full cycle moves the weekday on by 1461 % 7 = 5, so 1984-01-01 gives 5 + 0 + 1
  // = 6, a Sunday.
  j->day_of_week = (uint16_t)((5 * cycles + yday + kDowOffset[y]) % 7);
}

int64_t fs_util_from_julian(const fs_julian *j) {
  // The month must be checked here because it indexes the month table below.
  if (!j || j->year < 1980 || j->month < 1 || j->month > 12) return -1;
  uint32_t years = j->year - 1980u;
  uint32_t y = years % 4;
  const uint16_t *mt = y == 0 ? kLeapMonths : kMonths;
  // For 2000-03-01: 5 * 1461 + 0 + 60 + 1 - 1 = 7365 days since 1980-01-01.
  uint64_t days = (uint64_t)(years / 4) * 1461 + kCycleStart[y] + mt[j->month - 1] + j->day - 1;
  uint64_t t = ((days * 24 + j->hour) * 60 + j->minute) * 60 + j->second;
  if (t > k2100Mar1) t += 86400;
  // Keeps the result below 0xFFFFFFFF, so the cast in fs_util_from_dos loses nothing.
  if (t >= 0xED3159FFu) return -1;
  return (int64_t)(t + k1980);
}

uint16_t fs_util_dos_date(uint32_t secs) {
  // 33 is 1 * 32 + 1, the DOS form of 1980-01-01.
  if (secs < k1980) return 33;
  fs_julian j;
  fs_util_to_julian(secs, &j);
  return (uint16_t)((j.year - 1980) * 512 + j.month * 32 + j.day);
}

uint32_t fs_util_from_dos(uint16_t dos_time, uint16_t dos_date) {
  fs_julian j{};
  j.year = (uint16_t)(1980 + (dos_date >> 9));
  j.month = (uint16_t)((dos_date >> 5) & 0xF);
  j.day = (uint16_t)(dos_date & 0x1F);
  j.hour = (uint16_t)(dos_time >> 11);
  j.minute = (uint16_t)((dos_time >> 5) & 0x3F);
  // DOS time counts seconds in steps of two.
  j.second = (uint16_t)((dos_time & 0x1F) * 2);
  int64_t s = fs_util_from_julian(&j);
  return s < 0 ? 0 : (uint32_t)s;
}

void fs_util_copy(void *dst, uint32_t dst_size, const void *src, uint32_t len) {
  if (!dst) ERR_FATAL(0, dst_size, len);
  if (!src) ERR_FATAL(1, dst_size, len);
  // Tests the whole destination, not just len bytes: with dst_size 16 and len 4, a source at dst +
  // 8 is fatal too.
  if (overlap(dst, dst_size, src, len)) ERR_FATAL(2, dst_size, len);
  if (dst_size < len) ERR_FATAL(3, dst_size, len);
  memcpy(dst, src, len);
}

void fs_util_move(void *dst, uint32_t dst_size, const void *src, uint32_t len) {
  if (!dst || !src) ERR_FATAL(0, dst_size, len);
  if (dst_size < len) ERR_FATAL(3, dst_size, len);
  memmove(dst, src, len);
}

int fs_util_copy_checked(void *dst, uint32_t dst_size, const void *src, uint32_t len) {
  // Nothing is written when a check fails.
  if (!dst || !src || dst_size < len || overlap(dst, dst_size, src, len)) return -3;
  memcpy(dst, src, len);
  return 0;
}

int fs_util_fill(void *buf, uint8_t value, uint32_t len) {
  // Unlike the copies, a zero length is an error here.
  if (!buf || !len) return -3;
  memset(buf, value, len);
  return 0;
}

int fs_util_compare(const char *a, const char *b, int *result) {
  if (!a || !b || !result) return -3;
  *result = strcmp(a, b);
  return 0;
}

}  // extern "C"
