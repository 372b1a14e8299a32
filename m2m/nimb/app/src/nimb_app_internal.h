// What the application manager's files share: the trace call with its
// test sink, and the ini layer's checked read.
#ifndef NIMB_APP_INTERNAL_H
#define NIMB_APP_INTERNAL_H

#include <stdint.h>

// The trace call of the application layer (levels 1 fatal to 5 debug).
void nimb_app_log(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Tests: every trace line goes to the sink (level, text); null restores F3.
typedef void (*nimb_app_log_sink)(uint32_t level, const char *text);
extern "C" void nimb_app_log_sink_set(nimb_app_log_sink sink);

// 1 read and parsed, 0 cannot be opened (or no list), -1 cannot be parsed.
int nimb_appIni_read_checked(void);
void nimb_appIni_reset_state(void);
// The backup identity of the application checked last at position 0.
struct nimb_app_last_checked {
  char path[256];
  uint32_t header_crc;
  uint32_t file_crc;
  uint32_t size;
};
nimb_app_last_checked *nimb_app_last_checked_record(void);
void nimb_app_check_reset_state(void);

#endif
