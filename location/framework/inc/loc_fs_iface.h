// Whole files of the flash file system and the clock readings as the
// location stack uses them, without knowing the file system or the clocks.
#ifndef LOC_FS_IFACE_H
#define LOC_FS_IFACE_H

#include <stdint.h>

// The bytes read: 0 when the file cannot be opened or count exceeds
// capacity.
uint32_t LocFSIface_readFile(uint8_t *buffer, uint32_t capacity, uint32_t count, const char *path);
// The bytes written: 0 when the file cannot be opened. A new file gets
// mode 0660.
uint32_t LocFSIface_writeFile(const uint8_t *data, uint32_t count, const char *path, bool append);

// The system clock in ms; a reading below ten years is a clock not yet set.
int64_t loc_get_time_ms();
// loc_get_time_ms in seconds.
uint64_t loc_os_get_time_sec();
// Milliseconds since start-up.
uint64_t loc_os_get_time_of_day();
// 0, an existing directory included, or the file system's error.
int loc_os_mkdir(const char *path, uint16_t mode);
// No random bytes are given here: 0 in every case, so that callers take
// their own fallback.
uint32_t loc_os_get_random(uint8_t *buffer, uint32_t length, uint32_t capacity);

#endif
