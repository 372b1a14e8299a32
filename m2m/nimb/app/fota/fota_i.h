// Inside the firmware update: its trace line and its waits.
#ifndef FOTA_I_H
#define FOTA_I_H

#include <stdint.h>

#include "nimb_trace.h"

inline constexpr uint32_t kFotaTraceClass = 6;

// fota_sleep's wait, ended on time even while the processor sleeps: for
// the download tasks, whose next step nothing else would wake.
void fota_sleep_waking(uint32_t ms);
void fota_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fota_sleep(uint32_t ms);

#endif
