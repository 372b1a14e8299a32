// Conversions between 19.2 MHz ticks and time units at a given frequency.
// Each answers false for an invalid unit, with the value passed through
// (0 from from_usec).
#ifndef TIMETICK_CVT_H
#define TIMETICK_CVT_H

#include <stdint.h>

namespace timetick_cvt {
bool to_ticks32(uint32_t f, uint32_t value, uint32_t unit, uint32_t *out);
bool from_ticks32(uint32_t f, uint32_t ticks, uint32_t unit, uint32_t *out);
bool to_ticks64(uint32_t f, uint64_t value, uint32_t unit, uint64_t *out);
bool from_ticks64(uint32_t f, uint64_t ticks, uint32_t unit, uint64_t *out);
bool to_usec(uint32_t f, uint32_t value, uint32_t unit, uint64_t *out);
bool from_usec(uint32_t f, uint64_t us, uint32_t unit, uint32_t *out);
uint64_t ticks_to_us64(uint32_t f, uint64_t ticks);
} // namespace timetick_cvt

#endif
