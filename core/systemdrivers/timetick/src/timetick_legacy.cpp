// The legacy sleep-clock count: ticks of the 32 kHz domain, each 586 counts
// of the 19.2 MHz timetick, and their unit conversions for older clients.
#include "err.h"
#include "memheap.h"
#include "timetick.h"
#include "timetick_internal.h"
#include "vekt.h"

namespace {

constexpr uint64_t kCountsPerSclk = 586;
constexpr uint64_t kCountsPerMs = 19200;
constexpr uint64_t kCountsPerSecond = 19200000;

DalDeviceHandle *g_timer;
vekt_mutex_t *g_lock; // 64 bytes from the heap

// Not guarded: the first call is expected from one thread at start-up.
void init_once() {
  // A failed attach leaves the handle null, so the next call tries again; until one succeeds the
  // count reads as 0.
  if (!g_timer && DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g_timer) != DAL_SUCCESS) g_timer = nullptr;
  if (!g_lock) {
    g_lock = static_cast<vekt_mutex_t *>(sys_malloc(sizeof(vekt_mutex_t)));
    if (!g_lock) ERR_FATAL_FILE("timetickLegacy", sizeof(vekt_mutex_t), 0, 0);
    vekt_pimutex_init(g_lock);
  }
}

uint64_t sclk_now() {
  init_once();
  uint64_t count = 0;
  if (g_timer) timetick_read_count64(g_timer, &count);
  return count / kCountsPerSclk;
}

} // namespace

extern "C" uint64_t timetick_get_sclk(void) { return sclk_now(); }
extern "C" uint64_t timetick_get_sclk64(void) { return sclk_now(); }

extern "C" uint32_t timetick_get_ms(void) {
  init_once();
  // The guard needs the mutex that init_once creates, so that call has to come first; the second
  // one, inside sclk_now, finds the lock in place.
  vekt_mutex_guard hold(g_lock);
  return (uint32_t)timetick_sclk_to_ms(sclk_now());
}

extern "C" uint32_t timetick_get_elapsed(uint32_t start, uint32_t unit) {
  // Subtracting in 32 bits keeps the distance right across a wrap: start 0xFFFFFFFF and a count of
  // 4 give 5 ticks. A span of 2^32 ticks, about 36 hours, starts again from 0.
  return timetick_cvt_from_sclk((uint32_t)sclk_now() - start, unit);
}

extern "C" uint32_t timetick_cvt_to_sclk(uint32_t value, uint32_t unit) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: return value;
  case TIMETICK_UNIT_USEC: return timetick_us_to_sclk(value);
  case TIMETICK_UNIT_MSEC: return timetick_ms_to_sclk(value);
  case TIMETICK_UNIT_SEC: return (uint32_t)((uint64_t)value * kCountsPerSecond / kCountsPerSclk);
  // Minutes and hours become seconds in 32 bits first, as the 32-bit form
  // always has.
  case TIMETICK_UNIT_MIN: return (uint32_t)((uint64_t)(value * 60u) * kCountsPerSecond / kCountsPerSclk);
  case TIMETICK_UNIT_HOUR: return (uint32_t)((uint64_t)(value * 3600u) * kCountsPerSecond / kCountsPerSclk);
  default: return value;
  }
}

extern "C" uint64_t timetick_cvt_to_sclk64(uint64_t value, uint32_t unit) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: return value;
  case TIMETICK_UNIT_USEC: return timetick_us_to_sclk64(value);
  case TIMETICK_UNIT_MSEC: return timetick_ms_to_sclk64(value);
  case TIMETICK_UNIT_SEC: return value * kCountsPerSecond / kCountsPerSclk;
  // Multiplying before dividing keeps the fraction of a tick: one minute is 1,965,870 ticks, where
  // 60 times the truncated 32,764 would give 1,965,840.
  case TIMETICK_UNIT_MIN: return value * 60u * kCountsPerSecond / kCountsPerSclk;
  case TIMETICK_UNIT_HOUR: return value * 3600u * kCountsPerSecond / kCountsPerSclk;
  default: return value;
  }
}

extern "C" uint32_t timetick_cvt_from_sclk(uint32_t ticks, uint32_t unit) {
  switch (unit) {
  case TIMETICK_UNIT_TICK: return ticks;
  // Tenths of a millisecond, rounded, times 100.
  case TIMETICK_UNIT_USEC: return (uint32_t)(timetick_sclk_to_ms((uint64_t)ticks * 10u) * 100u);
  case TIMETICK_UNIT_MSEC: return (uint32_t)timetick_sclk_to_ms(ticks);
  case TIMETICK_UNIT_SEC: return (uint32_t)((uint64_t)ticks * kCountsPerSclk / kCountsPerSecond);
  case TIMETICK_UNIT_MIN: return (uint32_t)((uint64_t)ticks * kCountsPerSclk / (60u * kCountsPerSecond));
  case TIMETICK_UNIT_HOUR: return (uint32_t)((uint64_t)ticks * kCountsPerSclk / (3600u * kCountsPerSecond));
  default: return ticks;
  }
}

// Rounded to the nearest millisecond: half a millisecond of counts rounds up.
extern "C" uint64_t timetick_sclk_to_ms(uint64_t ticks) {
  uint64_t counts = ticks * kCountsPerSclk;
  uint64_t ms = counts / kCountsPerMs;
  return counts % kCountsPerMs >= kCountsPerMs / 2 ? ms + 1 : ms;
}

extern "C" uint32_t timetick_sclk_to_ms32(uint32_t ticks) { return (uint32_t)timetick_sclk_to_ms(ticks); }

extern "C" uint32_t timetick_ms_to_sclk(uint32_t ms) { return (uint32_t)timetick_ms_to_sclk64(ms); }
extern "C" uint64_t timetick_ms_to_sclk64(uint64_t ms) { return ms * kCountsPerMs / kCountsPerSclk; }

extern "C" uint32_t timetick_us_to_sclk(uint32_t us) { return (uint32_t)timetick_us_to_sclk64(us); }
// 19.2 counts a microsecond over 586, both scaled by ten to stay in integers: 30 us give 5,760 /
// 5,860, which is 0 ticks.
extern "C" uint64_t timetick_us_to_sclk64(uint64_t us) { return us * 192u / 5860u; }

// Finer than the microsecond case of timetick_cvt_from_sclk: 33 ticks give 1,007 here and 1,000
// there.
extern "C" uint32_t timetick_sclk_to_us(uint32_t ticks) { return (uint32_t)((uint64_t)ticks * 5860u / 192u); }

void timetick_legacy_reset() {
  if (g_timer) DalDev_Detach(g_timer);
  g_timer = nullptr;
  if (g_lock) {
    // The mutex is destroyed while its memory is still allocated; clearing both pointers lets
    // init_once build them anew.
    vekt_pimutex_destroy(g_lock);
    sys_free(g_lock);
  }
  g_lock = nullptr;
}
