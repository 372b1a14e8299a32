/* The calendar: a date and time of day counted from 6 January 1980
 * 00:00:00, and the limits by which the real-time-clock driver checks one.
 * Valid years run from 1980 to 2100; 2100 is a common year. A null pointer
 * is a fatal error. */
#ifndef TIME_JUL_H
#define TIME_JUL_H

#include <stdint.h>

#include "qw.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t year;        /* 1980 and later */
  uint16_t month;       /* 1..12 */
  uint16_t day;         /* 1..31 */
  uint16_t hour;        /* 0..23 */
  uint16_t minute;      /* 0..59 */
  uint16_t second;      /* 0..59 */
  uint16_t day_of_week; /* 0 Monday .. 6 Sunday */
} time_julian_type;

/* Seconds from 1 January 1980 to the epoch (five days). */
#define TIME_JUL_EPOCH_OFFSET_SECS 432000u

void time_jul_from_secs(uint32_t secs, time_julian_type *out);
void time_jul_from_ms(const qword_type *ms, time_julian_type *out);
/* Month 13 stands for 1 January of the next year. Dates before the epoch
 * wrap: 1980-01-01 answers 2^32 - 432000. */
uint32_t time_jul_to_secs(const time_julian_type *rec);

/* The calendar parameter record. Its limit values mean what the PMIC
 * real-time-clock driver that reads them makes of them. */
#define TIME_JUL_PARAM_VALUES 14u
#define TIME_JUL_PARAM_VERSION 2u
#define TIME_JUL_PARAM_UNBUILT 0u
#define TIME_JUL_PARAM_BUILT 1u

typedef struct {
  uint8_t state;   /* TIME_JUL_PARAM_BUILT once built */
  uint8_t version; /* 2 */
  uint8_t rtc_status_34; /* 1 when the RTC status query answered 34 while building */
  /* 1980, 2100, 12, 6, 31, 23, 32, 1, 12, 21, 59, 59, 1980, 1461 */
  uint16_t values[TIME_JUL_PARAM_VALUES];
  uint16_t *leap_month_starts;   /* 13 entries */
  uint16_t *common_month_starts; /* 13 entries */
  uint16_t *year_starts;         /* 5 entries */
  uint32_t epoch_offset_secs;    /* 432000 */
} time_jul_param_type;

/* Builds the record on the first call and answers its address; while the
 * tables cannot be had from the system heap the state stays
 * TIME_JUL_PARAM_UNBUILT. */
const time_jul_param_type *time_jul_param_init(void);
/* A new run of the kernel: the record's copies lay in the heap of the run
 * before, which went with it; the next init builds it again. */
void time_jul_param_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
