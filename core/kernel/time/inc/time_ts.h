/* The 64-bit time stamp: bits 63..16 count 1.25 ms units since 6 January
 * 1980 00:00:00, bits 15..0 count 1/49152 of a unit (one system tick of the
 * 19.2 MHz count is 256/125 of those). The conversions work in place on a
 * quad word unless they answer a value; a null pointer is a fatal error. */
#ifndef TIME_TS_H
#define TIME_TS_H

#include <stdint.h>

#include "qw.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_TS_SUBUNITS 49152u
/* The largest slow-clock count whose ticks still fit the tick arithmetic. */
#define TIME_TS_MAX_SCLK 0x6FD60FBA1A36ull

void time_ts_to_ms(qword_type *ts);
uint32_t time_ts_to_secs(const qword_type *ts);
void time_ms_to_ts(qword_type *ms);
void time_ts_add_ticks(qword_type *ts, uint64_t ticks);
void time_ts_add_ms(qword_type *ts, uint64_t ms);
/* A count above TIME_TS_MAX_SCLK is a fatal error. */
void time_ts_add_sclk(qword_type *ts, uint64_t sclk);

#ifdef __cplusplus
}
#endif

#endif
