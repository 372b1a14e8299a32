// The RTC API: "/dev/rtc0" descriptors over the system time of the time
// services, which keep it across restarts with the PMIC's RTC.
#include "nimb_rtc.h"

#include "time_genoff.h"
#include "time_jul.h"
#include "vekt_intlock.h"

namespace {

constexpr int32_t kDescriptors = 8;
// 1980-01-06, where the time services' seconds start, in seconds since 1970.
constexpr uint32_t kEpochSince1970 = 315964800u;
// The year in which the seconds since 1970 of a u32 end.
constexpr uint16_t kLastYear = 2106;

bool g_open[kDescriptors];
int16_t g_zone;

bool is_open(int32_t fd) {
  vekt_int_lock_guard lock;
  return fd >= 0 && fd < kDescriptors && g_open[fd];
}

bool path_is_rtc(const char *path) {
  const char *want = NIMB_RTC_PATH;
  if (!path) return false;
  for (; *want; want++, path++)
    if (*path != *want) return false;
  return *path == 0;
}

void set_seconds(uint32_t since_1970) {
  time_julian_type j{};
  time_jul_from_secs(since_1970 - kEpochSince1970, &j);
  time_set_julian(&j);
}

}  // namespace

extern "C" int32_t nimb_rtc_open(const char *path, uint32_t) {
  if (!path_is_rtc(path)) return -1;
  vekt_int_lock_guard lock;
  for (int32_t fd = 0; fd < kDescriptors; fd++) {
    if (g_open[fd]) continue;
    g_open[fd] = true;
    return fd;
  }
  return -1;
}

extern "C" int32_t nimb_rtc_close(int32_t fd) {
  vekt_int_lock_guard lock;
  if (fd < 0 || fd >= kDescriptors || !g_open[fd]) return -1;
  g_open[fd] = false;
  return 0;
}

extern "C" int32_t nimb_rtc_ioctl(int32_t fd, uint32_t request, void *argument) {
  if (!is_open(fd) || !argument) return -1;
  switch (request) {
  case NIMB_RTC_GET_TIME: {
    time_julian_type j{};
    time_get_julian(&j);
    auto *t = static_cast<nimb_rtc_time *>(argument);
    *t = nimb_rtc_time{j.year,
                       static_cast<uint8_t>(j.month),
                       static_cast<uint8_t>(j.day),
                       static_cast<uint8_t>(j.hour),
                       static_cast<uint8_t>(j.minute),
                       static_cast<uint8_t>(j.second),
                       static_cast<uint8_t>(j.day_of_week),
                       g_zone,
                       0};
    return 0;
  }
  case NIMB_RTC_SET_TIME: {
    const auto *t = static_cast<const nimb_rtc_time *>(argument);
    if (t->year < 1980 || t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour > 23 ||
        t->minute > 59 || t->second > 59)
      return -1;
    // Past 2106 the seconds since 1970 that request 4 reads no longer fit,
    // and ten years on the count since 1980 wraps too: refused, not set to
    // a date that reads back as another.
    if (t->year > kLastYear) return -1;
    time_julian_type j{t->year, t->month, t->day, t->hour, t->minute, t->second, 0};
    const uint32_t secs = time_jul_to_secs(&j);
    if (secs >= 0u - 432000u) return -1;  // 1 to 5 January 1980 wrap: before the clock's start
    if (secs > UINT32_MAX - kEpochSince1970) return -1;
    time_jul_from_secs(secs, &j);  // the day of the week as the date gives it
    time_set_julian(&j);
    g_zone = t->zone;
    return 0;
  }
  case NIMB_RTC_GET_SECONDS: {
    const uint32_t secs = time_get_secs() + kEpochSince1970;
    *static_cast<uint32_t *>(argument) = secs;
    return 0;
  }
  case NIMB_RTC_SET_SECONDS: {
    const uint32_t secs = *static_cast<const uint32_t *>(argument);
    if (secs < kEpochSince1970) return -1;
    set_seconds(secs);
    return 0;
  }
  default: return -1;
  }
}

extern "C" void nimb_rtc_reset_state(void) {
  vekt_int_lock_guard lock;
  for (bool &o : g_open) o = false;
  g_zone = 0;
}
