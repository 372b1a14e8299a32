// Clocks, calendar time and directories for the location stack.
#include "efs.h"
#include "fs_osal.h"
#include "loc_log.h"
#include "loc_os.h"
#include "loc_platform.h"
#include "qw.h"
#include "time_genoff.h"

namespace {
// Ten years of the system clock: below it the time of day was never set.
constexpr int64_t kTimeSetMs = 315360000;
}  // namespace

int64_t loc_get_time_ms() {
  qword_type q{};
  time_get_ms(&q);
  const int64_t ms = (int64_t)(((uint64_t)q.high << 32) | q.low);
  if (ms >= 0 && ms < kTimeSetMs) LOC_LOGD("system clock not set yet: %lld ms", (long long)ms);
  return ms;
}

int64_t loc_os_get_time_sec() { return loc_get_time_ms() / 1000; }

bool loc_os_time_is_set() { return loc_get_time_ms() > kTimeSetMs; }

uint64_t loc_os_get_time_of_day() { return loc_os_time_ms(); }

int loc_os_get_timeval(loc_timeval *out) {
  if (!out) return -1;
  const int64_t ms = loc_get_time_ms();
  out->tv_sec = ms / 1000;
  out->tv_usec = (ms % 1000) * 1000;
  return 0;
}

int loc_os_get_julian_time(time_julian_type *out) {
  if (!out) return -1;
  const int64_t secs = loc_os_get_time_sec();
  time_jul_from_secs((uint32_t)secs, out);
  LOC_LOGD("julian time now: secs: 0x%x%x y %u m %u d %u h %u m %u s %u", (unsigned)((uint64_t)secs >> 32),
           (unsigned)secs, out->year, out->month, out->day, out->hour, out->minute, out->second);
  return 0;
}

int loc_os_mkdir(const char *path, uint16_t mode) {
  if (!path) return -1;
  if (efs_mkdir(path, mode) == 0 || efs_errno == EFS_EEXIST) return 0;
  LOC_LOGE("mkdir %s failed, efs_errno %d", path, (int)efs_errno);
  return efs_errno;
}

uint32_t loc_os_get_random(uint8_t *, uint32_t length, uint32_t capacity) {
  LOC_LOGD("no random source: %u of %u bytes asked", (unsigned)length, (unsigned)capacity);
  return 0;
}
