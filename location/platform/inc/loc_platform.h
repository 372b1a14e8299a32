// The location stack's view of the platform: small key-and-value databases
// in text files, whole-file access on the flash file system, and clocks.
// Nothing here keeps state between calls; each database file has one owner
// class, which keeps its writes from overlapping.
#ifndef LOC_PLATFORM_H
#define LOC_PLATFORM_H

#include <stdint.h>

#include "time_jul.h"

// One entry a line: key "=" value "\n". The first matching line wins.
// 0 and the value text (NUL-terminated, cut to capacity), or -1.
int LocDBIface_read(const char *file, const char *key, char *value, uint32_t capacity);
// 0 or -1. An existing entry keeps its place among the other lines.
int LocDBIface_write(const char *file, const char *key, const char *value);
// The start of the line whose key is exactly key, or null.
const char *LocDBIface_searchKey(const char *buffer, uint32_t length, const char *key);

// Size in bytes, or -1.
int32_t LocFSIface_getFileSize(const char *path);
// The bytes read, or 0 when the file cannot be opened or count exceeds
// capacity.
uint32_t LocFSIface_readFile(void *buffer, uint32_t capacity, uint32_t count, const char *path);
// The bytes written, or 0 when the file cannot be opened.
uint32_t LocFSIface_writeFile(const void *data, uint32_t count, const char *path, bool append);
int LocFSIface_deleteFile(const char *path);

struct loc_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

// The system clock (time of day) in milliseconds.
int64_t loc_get_time_ms();
int64_t loc_os_get_time_sec();
// True once the clock reads past ten years after its epoch.
bool loc_os_time_is_set();
// Milliseconds since start-up.
uint64_t loc_os_get_time_of_day();
int loc_os_get_timeval(loc_timeval *out);
int loc_os_get_julian_time(time_julian_type *out);
// 0, also for a directory that exists already; else the file system's error.
int loc_os_mkdir(const char *path, uint16_t mode);
// Delivers no random bytes (0): callers keep their own fallback.
uint32_t loc_os_get_random(uint8_t *buffer, uint32_t length, uint32_t capacity);

#endif
