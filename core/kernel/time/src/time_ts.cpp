// Time stamp conversions: 1.25 ms units with a 1/49152 fraction, the unit
// in which the system clock's ticks (256/125 sub-units each) add up exactly.
#include "time_ts.h"

#include "err.h"

namespace {

uint64_t get(const qword_type *qw) { return (uint64_t)qw->high << 32 | qw->low; }

void put(qword_type *qw, uint64_t v) {
  qw->low = (uint32_t)v;
  qw->high = (uint32_t)(v >> 32);
}

constexpr uint64_t kSubunitMask = 0xFFFF;

}  // namespace

extern "C" void time_ts_to_ms(qword_type *ts) {
  if (!ts) ERR_FATAL(0, 0, 0);
  uint64_t v = get(ts);
  // Quarter milliseconds: five a unit, and about one per 9831 sub-units;
  // the + 2 rounds to the nearest millisecond.
  put(ts, ((v >> 16) * 5 + (v & kSubunitMask) / 9831 + 2) / 4);
}

extern "C" uint32_t time_ts_to_secs(const qword_type *ts) {
  if (!ts) ERR_FATAL(0, 0, 0);
  // 32 units are 40 ms, 25 of those a second.
  return (uint32_t)((get(ts) >> 21) / 25);
}

extern "C" void time_ms_to_ts(qword_type *ms) {
  if (!ms) ERR_FATAL(0, 0, 0);
  put(ms, (get(ms) * 4 / 5) << 16);
}

extern "C" void time_ts_add_ticks(qword_type *ts, uint64_t ticks) {
  if (!ts) ERR_FATAL(0, 0, 0);
  uint64_t v = get(ts);
  uint64_t s = (v & kSubunitMask) + (ticks << 8) / 125;
  uint64_t q = s / TIME_TS_SUBUNITS;
  put(ts, (((v >> 16) + q) << 16) | (s - q * TIME_TS_SUBUNITS));
}

extern "C" void time_ts_add_ms(qword_type *ts, uint64_t ms) { time_ts_add_ticks(ts, ms * 19200); }

extern "C" void time_ts_add_sclk(qword_type *ts, uint64_t sclk) {
  // Beyond this the ticks shifted by 8 no longer fit 64 bits.
  if (sclk > TIME_TS_MAX_SCLK) ERR_FATAL((uint32_t)(sclk >> 32), (uint32_t)sclk, 0);
  time_ts_add_ticks(ts, sclk * 586);
}
