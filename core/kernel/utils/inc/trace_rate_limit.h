/* The trace data-rate limiter on the tracer's write path: at most a set
 * amount of trace data per millisecond window of the system timer. */
#ifndef TRACE_RATE_LIMIT_H
#define TRACE_RATE_LIMIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void trace_rate_limit_init(void);
void trace_rate_limit_set(uint32_t limit); /* 0 disables */
uint32_t trace_rate_limit_get(void);
int trace_rate_limit_active(void);
/* 1 when the write of amount must be dropped, else 0. */
int trace_rate_limit_check(uint32_t amount);

#ifdef __cplusplus
}
#endif

#endif
