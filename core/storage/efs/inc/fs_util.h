/* File-system utilities: time and calendar conversions, DOS dates and
 * checked copies. */
#ifndef FS_UTIL_H
#define FS_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t year, month, day, hour, minute, second, day_of_week; /* 0 = Monday */
} fs_julian;

uint64_t fs_util_time_ms(void);
uint64_t fs_util_unix_ms(void);
uint32_t fs_util_unix_seconds(void);
void fs_util_to_julian(uint32_t unix_seconds, fs_julian *out);
/* The result is 64 bits wide while fs_util_to_julian takes 32, so a value has to be range-checked
   before it is passed back there. */
int64_t fs_util_from_julian(const fs_julian *j);
uint16_t fs_util_dos_date(uint32_t unix_seconds);
/* The time comes before the date; both are uint16_t, so swapped arguments still compile. */
uint32_t fs_util_from_dos(uint16_t dos_time, uint16_t dos_date);

void fs_util_copy(void *dst, uint32_t dst_size, const void *src, uint32_t len);
void fs_util_move(void *dst, uint32_t dst_size, const void *src, uint32_t len);
int fs_util_copy_checked(void *dst, uint32_t dst_size, const void *src, uint32_t len);
int fs_util_fill(void *buf, uint8_t value, uint32_t len);
/* The order of the two strings goes out through result; the return value is separate from it. */
int fs_util_compare(const char *a, const char *b, int *result);

#ifdef __cplusplus
}
#endif

#endif
