// Inside the firmware update: its trace line and its waits.
#ifndef FOTA_I_H
#define FOTA_I_H

#include <stdint.h>

#include "nimb_fota.h"
#include "nimb_trace.h"

inline constexpr uint32_t kFotaTraceClass = 6;

void fota_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends on time even while the processor sleeps: the update's and the
// downloads' next steps have nothing else to wake them.
void fota_sleep(uint32_t ms);
const fota_update_env &fota_env();
// The first stage of an update run: the AT parser API initialised for the
// progress URCs, then up to five timer periods for its handle to show.
void fota_wait_for_at_parser();

#endif
