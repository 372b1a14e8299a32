// The rate limiter's steps that depend on the system timer, with the timer's
// frequency and count passed in: what trace_rate_limit_init does after the
// timer attaches, and the window decision of trace_rate_limit_check.
#ifndef TRACE_RATE_LIMIT_WINDOW_H
#define TRACE_RATE_LIMIT_WINDOW_H

#include <stdint.h>

// Sets a one-millisecond window of timer counts starting at now and enables
// the limiter; a frequency below 1 kHz cannot give a window and leaves it
// disabled.
void trace_rate_limit_enable(uint32_t frequency, uint64_t now);
// The decision for a write of amount at timer count now.
int trace_rate_limit_check_at(uint32_t amount, uint64_t now);

#endif
