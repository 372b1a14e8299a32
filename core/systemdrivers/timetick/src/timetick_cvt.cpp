// Tick and time-unit conversions of the system timer. Products are formed
// before the division; where a 64-bit product could overflow, quotient and
// remainder are scaled apart, which gives the same result wherever the
// plain product fits.
#include "timetick_cvt.h"

#include "timetick.h"

namespace {

// The Cortex-A7's divider gives 0 on a zero divisor; a frequency of 0 read
// from an unmapped frame must not trap.
uint64_t div0(uint64_t a, uint64_t b) { return b ? a / b : 0; }
uint64_t mod0(uint64_t a, uint64_t b) { return b ? a % b : a; }

uint64_t scale(uint64_t value, uint64_t mul, uint64_t div) {
  return div0(value, div) * mul + div0(mod0(value, div) * mul, div);
}

}  // namespace

namespace timetick_cvt {

bool to_ticks32(uint32_t f, uint32_t value, uint32_t unit, uint32_t *out) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: *out = value; return true;
  case TIMETICK_UNIT_USEC: *out = (uint32_t)div0((uint64_t)value * f, 1000000); return true;
  case TIMETICK_UNIT_MSEC: *out = (uint32_t)div0((uint64_t)value * f, 1000); return true;
  // These three wrap in 32 bits, as the callers expect of the 32-bit form.
  case TIMETICK_UNIT_SEC: *out = f * value; return true;
  case TIMETICK_UNIT_MIN: *out = f * value * 60u; return true;
  case TIMETICK_UNIT_HOUR: *out = f * value * 3600u; return true;
  default: *out = value; return false;
  }
}

bool from_ticks32(uint32_t f, uint32_t ticks, uint32_t unit, uint32_t *out) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: *out = ticks; return true;
  case TIMETICK_UNIT_USEC: {
    // A 100 us resolution: tenths of a millisecond, rounded, times 100.
    uint32_t tenths = ticks * 10u;
    *out = (uint32_t)div0((uint64_t)tenths * 1000u + f / 2, f) * 100u;
    return true;
  }
  case TIMETICK_UNIT_MSEC: *out = (uint32_t)div0((uint64_t)ticks * 1000u + f / 2, f); return true;
  case TIMETICK_UNIT_SEC: *out = (uint32_t)div0(ticks, f); return true;
  case TIMETICK_UNIT_MIN: *out = (uint32_t)div0(ticks, (uint64_t)f * 60u); return true;
  case TIMETICK_UNIT_HOUR: *out = (uint32_t)div0(ticks, (uint64_t)f * 3600u); return true;
  default: *out = ticks; return false;
  }
}

bool to_ticks64(uint32_t f, uint64_t value, uint32_t unit, uint64_t *out) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: *out = value; return true;
  case TIMETICK_UNIT_USEC: *out = scale(value, f, 1000000); return true;
  case TIMETICK_UNIT_MSEC: *out = scale(value, f, 1000); return true;
  case TIMETICK_UNIT_SEC: *out = value * f; return true;
  case TIMETICK_UNIT_MIN: *out = value * 60u * f; return true;
  case TIMETICK_UNIT_HOUR: *out = value * 3600u * f; return true;
  default: *out = value; return false;
  }
}

bool from_ticks64(uint32_t f, uint64_t ticks, uint32_t unit, uint64_t *out) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: *out = ticks; return true;
  case TIMETICK_UNIT_USEC: *out = scale(ticks, 1000000, f); return true;
  case TIMETICK_UNIT_MSEC: {
    // Whole seconds apart, so large counts round without overflowing.
    uint64_t q = ticks >= f ? div0(ticks, f) : 0;
    uint64_t r = ticks >= f ? mod0(ticks, f) : ticks;
    *out = q * 1000u + div0(r * 1000u + f / 2, f);
    return true;
  }
  case TIMETICK_UNIT_SEC: *out = div0(ticks, f); return true;
  case TIMETICK_UNIT_MIN: *out = div0(ticks, (uint64_t)f * 60u); return true;
  case TIMETICK_UNIT_HOUR: *out = div0(ticks, (uint64_t)f * 3600u); return true;
  default: *out = ticks; return false;
  }
}

bool to_usec(uint32_t f, uint32_t value, uint32_t unit, uint64_t *out) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: *out = div0((uint64_t)value * 1000000u, f); return true;
  case TIMETICK_UNIT_USEC: *out = value; return true;
  case TIMETICK_UNIT_MSEC: *out = (uint64_t)value * 1000u; return true;
  case TIMETICK_UNIT_SEC: *out = (uint64_t)value * 1000000u; return true;
  case TIMETICK_UNIT_MIN: *out = (uint64_t)value * 60000000u; return true;
  case TIMETICK_UNIT_HOUR: *out = (uint64_t)value * 3600000000u; return true;
  default: *out = value; return false;
  }
}

bool from_usec(uint32_t f, uint64_t us, uint32_t unit, uint32_t *out) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: *out = (uint32_t)scale(us, f, 1000000); return true;
  case TIMETICK_UNIT_USEC: *out = (uint32_t)us; return true;
  case TIMETICK_UNIT_MSEC: *out = (uint32_t)(us / 1000u); return true;
  case TIMETICK_UNIT_SEC: *out = (uint32_t)(us / 1000000u); return true;
  case TIMETICK_UNIT_MIN: *out = (uint32_t)(us / 60000000u); return true;
  case TIMETICK_UNIT_HOUR: *out = (uint32_t)(us / 3600000000ull); return true;
  default: *out = 0; return false;
  }
}

uint64_t ticks_to_us64(uint32_t f, uint64_t ticks) { return scale(ticks, 1000000, f); }

} // namespace timetick_cvt
