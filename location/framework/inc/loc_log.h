// The location stack's log lines: F3 messages of subsystem id 19 whose text
// starts with the source file's base name and a colon. DEBUG_LEVEL in a
// configuration file sets how much goes out; errors always do.
#ifndef LOC_LOG_H
#define LOC_LOG_H

#include <stdint.h>

#define LOC_SSID 19u
#define LOC_LEVEL_ERROR 1u
#define LOC_LEVEL_WARN 2u
#define LOC_LEVEL_INFO 3u
#define LOC_LEVEL_DEBUG 4u
#define LOC_LEVEL_VERBOSE 5u

void loc_log(uint32_t level, const char *file, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The active log settings, set after every configuration read.
void loc_log_settings_set(uint32_t level, uint32_t timestamp);
uint32_t loc_log_level();

#define LOC_LOGE(...) loc_log(LOC_LEVEL_ERROR, __FILE_NAME__, __VA_ARGS__)
#define LOC_LOGW(...) loc_log(LOC_LEVEL_WARN, __FILE_NAME__, __VA_ARGS__)
#define LOC_LOGI(...) loc_log(LOC_LEVEL_INFO, __FILE_NAME__, __VA_ARGS__)
#define LOC_LOGD(...) loc_log(LOC_LEVEL_DEBUG, __FILE_NAME__, __VA_ARGS__)

#endif
