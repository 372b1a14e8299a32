/* The time query behind zubo_Time_Get and the application timer family's
 * time kernel call: the time of day in one of four formats, written to a
 * caller's 16-byte buffer. */
#ifndef ZUBO_TIME_H
#define ZUBO_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_TIME_FORMAT_TIMESTAMP 16u /* qword_type time stamp, 8 bytes */
#define ZUBO_TIME_FORMAT_MS 17u        /* uint64_t milliseconds */
#define ZUBO_TIME_FORMAT_SECS 18u      /* uint32_t seconds */
#define ZUBO_TIME_FORMAT_JULIAN 19u    /* time_julian_type, 14 bytes */
#define ZUBO_TIME_BUFFER_SIZE 16u

/* 0; -2 for a null buffer or a format outside 16..19 (nothing written);
 * -1 when the copy into an application's memory fails. Caller tag
 * 0x0E3E3E31 (an application's call, on its thread) has the destination
 * checked against the calling module's memory; other tags write the
 * firmware's own buffer. Only the format's own bytes are written. */
int32_t zubo_time_get_body(uint32_t format, void *buffer, uint32_t caller_tag);

#ifdef __cplusplus
}
#endif

#endif
