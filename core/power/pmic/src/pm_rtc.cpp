// The PMIC RTC: the driver record per PMIC, the hardware functions on the
// seconds counter, time adjust and alarm registers, and the application
// layer's calendar, 12/24-hour display mode and alarm in calendar form.
#include "err.h"
#include "pm_internal.h"
#include "vekt.h"

namespace {

// Register table entries.
constexpr uint32_t kWData = 2, kAdjust = 6, kEnable = 7, kRData = 8, kAlarmCtl = 12, kAlarmData = 17, kAlarmMsb = 20;
// Five days of 86400 seconds. Counter value 0 therefore means 1980-01-06 00:00:00, while the
// calendar arithmetic counts its days from 1 January 1980.
constexpr uint32_t kEpochOffset = 432000;  // 1980-01-06 to 1980-01-01
// A 32-bit count of seconds spans about 136 years, so every date up to the end of 2100 fits
// without overflow.
constexpr uint16_t kBaseYear = 1980, kMaxYear = 2100;

// One slot per PMIC, filled once by pm_rtc_driver_init. The other fields mean something only while
// used is true, which is why the functions below reach a slot through driver().
struct rtc_driver {
  bool used;
  pm_slave_entry *slave;
  // Points into the property table and is not owned. Entry 0 is the base address; entry 1, the
  // stride, plays no part in addr().
  const uint16_t *regs;
  uint8_t count;
  // Setting, disarming and reading the alarm, and restarting the counter,
  // are each several bus transactions. The RTC service and a client reach
  // them from different threads; a disarm that came between an alarm's time
  // and its arming left the guard byte in an armed alarm.
  vekt_mutex_t lock;
};

// Until a client chooses 12 or 24 hours, time reads and writes are refused.
constexpr uint8_t kDisplayModeNotSet = 2;

struct rtc_app {
  bool initialised;
  uint8_t display_mode = kDisplayModeNotSet;
  // Set when pm_rtc_app_init finds the counter halted. Starting the counter later does not clear
  // it, so it keeps telling how the RTC was found at boot.
  uint8_t was_stopped;
};

rtc_driver g_drv[PM_MAX_PMICS];
rtc_app g_app;

// Days before each month, indexed from 0 for January. The 13th entry is the length of the year.
const uint16_t kLeapDays[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
const uint16_t kNormalDays[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// The range test comes first so that a bad index never reaches the array. Null covers both an
// index out of range and a PMIC without a registered RTC, and callers turn it into
// PM_ERR_FLAG_NOT_AVAILABLE.
rtc_driver *driver(uint32_t pmic) { return pmic < PM_MAX_PMICS && g_drv[pmic].used ? &g_drv[pmic] : nullptr; }
uint16_t addr(const rtc_driver *d, uint32_t entry) { return (uint16_t)(d->regs[0] + d->regs[entry]); }
uint32_t sid(const rtc_driver *d) { return d->slave->slave_id; }

// The Gregorian rule: 2100 is not a leap year, 2000 is.
bool leap(uint32_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
uint32_t year_days(uint32_t y) { return leap(y) ? 366 : 365; }

// Hands rc back unchanged, success included, so a caller can wrap its return value in it. The log
// receives the address of the name as a 32-bit number, not the text.
int hw_error(const char *fn, int rc) {
  if (rc) pm_log("ERROR: %s: error = %d", (uint32_t)(uintptr_t)fn, rc);
  return rc;
}

int app_error(const char *fn, int rc) {
  if (rc) pm_log("ERROR: %s: error=%d", (uint32_t)(uintptr_t)fn, rc);
  return rc;
}

// The first failure of a sequence whose steps all run.
int first_failure(int sofar, int step) { return sofar ? sofar : step; }

bool valid(const pm_rtc_julian *j, uint8_t mode) {
  // Month and day 0 have no calendar entry: they would index before the
  // month tables.
  if (j->year < kBaseYear || j->year > kMaxYear || j->month < 1 || j->month > 12 || j->day < 1 || j->day > 31 ||
      j->minute > 59 || j->second > 59)
    return false;
  // The 24-hour form is 0 to 23. The 12-hour form packs the half of the day into the number: 1 to
  // 12 are the morning hours and 21 to 32 the afternoon ones, each 20 above the clock hour.
  if (mode == PM_RTC_DISPLAY_24HR) return j->hour <= 23;
  if (mode == PM_RTC_DISPLAY_12HR) return (j->hour >= 1 && j->hour <= 12) || (j->hour >= 21 && j->hour <= 32);
  // An unset display mode ends here. This is what refuses an alarm write before a mode is chosen,
  // as pm_rtc_alarm_rw_cmd has no test of its own for it.
  return false;
}

// Midnight and noon are special because the clock shows 12 for both: 0 becomes 12 and 12 becomes
// 32. Hours 1 to 11 stay as they are, and 13 to 23 become 21 to 31, so 15 gives 23.
uint16_t to_12(uint16_t h) {
  if (h == 0) return 12;
  if (h == 12) return 32;
  if (h > 12) return (uint16_t)(h + 8);
  return h;
}

// The inverse of to_12 for hours that valid() accepts in 12-hour mode: 12 gives 0, 32 gives 12,
// and 23 gives 15.
uint16_t to_24(uint16_t h) {
  if (h == 12) return 0;
  if (h == 32) return 12;
  if (h >= 21 && h <= 31) return (uint16_t)(h - 8);
  return h;
}

}  // namespace

// Fills the slot for one PMIC and treats a missing register table or a zero RTC count as fatal.
// The slave pointer is stored, so the entry must outlive the slot.
void pm_rtc_driver_init(pm_slave_entry *slave, const pm_peripheral_info *, uint32_t pmic) {
  if (pmic >= PM_MAX_PMICS) ERR_FATAL_FILE("pm_rtc_driver", pmic, 0, 0);
  rtc_driver &d = g_drv[pmic];
  // Returning here also keeps a second call from initialising a lock that may already be in use.
  if (d.used) return;  // the alarm block is the same RTC's
  d.slave = slave;
  d.regs = static_cast<const uint16_t *>(pm_target_information_get_common_info(PM_PROP_RTC_REG));
  if (!d.regs) ERR_FATAL_FILE("pm_rtc_driver", PM_PROP_RTC_REG, 0, 0);
  d.count = (uint8_t)pm_target_information_read_peripheral_count(PM_PROP_RTC_NUM, pmic);
  if (!d.count) ERR_FATAL_FILE("pm_rtc_driver", PM_PROP_RTC_NUM, pmic, 0);
  vekt_pimutex_init(&d.lock);
  // Set last, because driver() hands the slot out as soon as this is true, and by then the
  // registers and the lock must be ready.
  d.used = true;
}

extern "C" int pm_rtc_present(uint32_t pmic) { return driver(pmic) != nullptr; }

// Stops the counter, loads the new value and starts it again, so the counter does not advance
// while its four bytes are being replaced. The lock keeps pm_dev_hal_rtc_get_time from seeing the
// halted moment in between.
extern "C" int pm_rtc_start(uint32_t pmic, const uint32_t *seconds) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  vekt_mutex_guard h(&d->lock);
  if (!seconds) {
    pm_log("ERROR: %s: error = %d, pmic=%d, time_ptr=0x%x", (uint32_t)(uintptr_t) "pm_rtc_start",
           PM_ERR_FLAG_INVALID_PARAMETER, pmic, 0u);
    return PM_ERR_FLAG_INVALID_PARAMETER;
  }
  // Every step runs, so the counter is left running whatever failed; the
  // first failure is the result, never an OR of unrelated codes.
  int rc = pm_comm_write_byte_mask(sid(d), addr(d, kEnable), 0x80, 0x00, 0);
  // Lowest byte first, the order in which the read functions put it together again: 432000 is
  // 0x00069780 and goes out as 80 97 06 00.
  uint8_t b[4] = {(uint8_t)*seconds, (uint8_t)(*seconds >> 8), (uint8_t)(*seconds >> 16), (uint8_t)(*seconds >> 24)};
  rc = first_failure(rc, pm_comm_write_byte_array(sid(d), addr(d, kWData), 4, b, 0));
  rc = first_failure(rc, pm_comm_write_byte_mask(sid(d), addr(d, kEnable), 0x80, 0x80, 0));
  return hw_error("pm_rtc_start", rc);
}

extern "C" int pm_rtc_stop(uint32_t pmic) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  return hw_error("pm_rtc_stop", pm_comm_write_byte_mask(sid(d), addr(d, kEnable), 0x80, 0x00, 0));
}

// A halted counter shows up twice, as *running = 0 and as the result PM_ERR_FLAG_RTC_HALTED, so a
// non-zero result is not necessarily a bus failure. It takes no lock, which lets
// pm_dev_hal_rtc_get_time call it while holding one. On a bus error *running is left untouched.
extern "C" int pm_rtc_get_status(uint32_t pmic, uint8_t *running) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (!running) return PM_ERR_FLAG_INVALID_PARAMETER;
  uint8_t en = 0;
  int rc = pm_comm_read_byte_mask(sid(d), addr(d, kEnable), 0x80, &en, 0);
  if (rc) return hw_error("pm_rtc_get_status", rc);
  *running = en ? 1 : 0;
  return en ? PM_ERR_FLAG_SUCCESS : PM_ERR_FLAG_RTC_HALTED;
}

// Reads the counter until two reads in a row agree, at most 11 reads in all. A halted counter or a
// bus error returns its own code and leaves *seconds unchanged.
extern "C" int pm_dev_hal_rtc_get_time(uint32_t pmic, uint32_t *seconds) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (!seconds) return PM_ERR_FLAG_INVALID_PARAMETER;
  vekt_mutex_guard h(&d->lock);
  uint8_t running = 0;
  int rc = pm_rtc_get_status(pmic, &running);
  // The halted code passes through unchanged; pm_rtc_app_init relies on it to recognise a stopped
  // clock.
  if (rc) return rc;
  auto read = [&](uint32_t *out) {
    uint8_t b[4] = {};
    int r = pm_comm_read_byte_array(sid(d), addr(d, kRData), 4, b, 0);
    *out = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return r;
  };
  uint32_t prev = 0, cur = 0;
  rc = read(&prev);
  // The value spans four registers, so a read that overlaps a carry, such as 0x000000FF to
  // 0x00000100, could mix old and new bytes. Two equal reads rule such a mix out. An error from
  // the first read, before the loop, is kept by first_failure and reported in the first pass.
  for (int i = 0; i < 10; i++) {
    rc = first_failure(rc, read(&cur));
    if (rc) return hw_error("pm_dev_hal_rtc_get_time", rc);
    if (cur == prev) {
      *seconds = cur;
      return PM_ERR_FLAG_SUCCESS;
    }
    // Each read is compared with the one just before it, not with the first, so a tick costs one
    // more pass and does not spoil the rest.
    prev = cur;
  }
  *seconds = 0;
  return PM_ERR_FLAG_RTC_READ_UNSTABLE;
}

// Takes the raw 7-bit register form. pmapp_rtc_set_time_adjust converts the application's value to
// it.
extern "C" int pm_rtc_set_time_adjust(uint32_t pmic, uint8_t value) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (value >= 128) {
    pm_log("ERROR: %s: error = %d, pmic=%d, time_adjust=0x%x", (uint32_t)(uintptr_t) "pm_rtc_set_time_adjust",
           PM_ERR_FLAG_INVALID_PARAMETER, pmic, value);
    return PM_ERR_FLAG_INVALID_PARAMETER;
  }
  // The mask limits the write to the low seven bits, so bit 7 of the register keeps its value.
  return hw_error("pm_rtc_set_time_adjust", pm_comm_write_byte_mask(sid(d), addr(d, kAdjust), 0x7F, value, 0));
}

extern "C" int pm_rtc_get_time_adjust(uint32_t pmic, uint8_t *value) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (!value) return PM_ERR_FLAG_INVALID_PARAMETER;
  return hw_error("pm_rtc_get_time_adjust", pm_comm_read_byte_mask(sid(d), addr(d, kAdjust), 0x7F, value, 0));
}

// Writes a guard byte, then the time, then the enable bit. Alarm numbers start at 0 here, while
// pm_rtc_alarm_rw_cmd calls the same alarm 1.
extern "C" int pm_rtc_alarm_set(uint32_t pmic, uint32_t alarm, const uint32_t *seconds) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (alarm != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (!seconds) return PM_ERR_FLAG_PARAMETER2;
  vekt_mutex_guard h(&d->lock);
  // A failed step is the result: an alarm whose time was not written must
  // not be reported as set.
  int rc = pm_comm_write_byte(sid(d), addr(d, kAlarmMsb), 0xFF, 0);
  uint8_t b[4] = {(uint8_t)*seconds, (uint8_t)(*seconds >> 8), (uint8_t)(*seconds >> 16), (uint8_t)(*seconds >> 24)};
  if (!rc) rc = pm_comm_write_byte_array(sid(d), addr(d, kAlarmData), 4, b, 0);
  // Arming comes last and only after both writes succeeded. Unlike pm_rtc_start, this sequence
  // stops at its first failure.
  if (!rc) rc = pm_comm_write_byte_mask(sid(d), addr(d, kAlarmCtl), 0x80, 0x80, 0);
  return hw_error("pm_rtc_alarm_set", rc);
}

// Disarms first, then puts the guard byte back. The second write runs even if the first failed, so
// an alarm that could not be disarmed is still moved far into the future.
extern "C" int pm_rtc_alarm_disable(uint32_t pmic, uint32_t alarm) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (alarm != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  vekt_mutex_guard h(&d->lock);
  int rc = pm_comm_write_byte_mask(sid(d), addr(d, kAlarmCtl), 0x80, 0x00, 0);
  rc = first_failure(rc, pm_comm_write_byte(sid(d), addr(d, kAlarmMsb), 0xFF, 0));
  return hw_error("pm_rtc_alarm_disable", rc);
}

// Returns the stored time whether or not the alarm is armed. After pm_rtc_alarm_disable the top
// byte reads 0xFF, so ask pm_rtc_alarm_get_status before relying on the value. *seconds changes
// only on success.
extern "C" int pm_rtc_alarm_get(uint32_t pmic, uint32_t alarm, uint32_t *seconds) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (alarm != 0) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (!seconds) return PM_ERR_FLAG_PARAMETER2;
  vekt_mutex_guard h(&d->lock);
  uint8_t b[4] = {};
  int rc = pm_comm_read_byte_array(sid(d), addr(d, kAlarmData), 4, b, 0);
  if (!rc) *seconds = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  return hw_error("pm_rtc_alarm_get", rc);
}

extern "C" int pm_rtc_alarm_get_status(uint32_t pmic, uint8_t *armed) {
  rtc_driver *d = driver(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (!armed) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  uint8_t v = 0;
  int rc = pm_comm_read_byte_mask(sid(d), addr(d, kAlarmCtl), 0x80, &v, 0);
  if (!rc) *armed = v ? 1 : 0;
  return hw_error("pm_rtc_alarm_get_status", rc);
}

// ---- application layer ----

extern "C" void pm_rtc_app_rtc_secs_to_julian(uint32_t seconds, pm_rtc_julian *j) {
  uint32_t t = seconds + kEpochOffset;  // wraps as the conversion back does
  j->second = (uint16_t)(t % 60);
  t /= 60;
  j->minute = (uint16_t)(t % 60);
  t /= 60;
  j->hour = (uint16_t)(t % 24);
  // Whole years are taken off until the rest falls within one year. Counter value 0 becomes 432000
  // seconds, or 5 days; that is less than 366, so the year stays 1980 and the day comes out as 5 -
  // 0 + 1 = 6 January.
  uint32_t days = (uint32_t)(t / 24), year = kBaseYear;
  while (days >= year_days(year)) days -= year_days(year++);
  const uint16_t *table = leap(year) ? kLeapDays : kNormalDays;
  // Finds the last month that starts on or before the day. Day 60 of a leap year passes 31 and 60
  // but not 91, so month is 2 and the date is 1 March. The limit of 11 keeps the index within the
  // table.
  uint32_t month = 0;
  while (month < 11 && table[month + 1] <= days) month++;
  j->year = (uint16_t)year;
  j->month = (uint16_t)(month + 1);
  j->day = (uint16_t)(days - table[month] + 1);
  // The weekday is not computed; readers of the record get 0 here.
  j->day_of_week = 0;
}

extern "C" uint32_t pm_rtc_app_julian_to_secs(const pm_rtc_julian *j) {
  uint32_t days = 0;
  for (uint32_t y = kBaseYear; y < j->year; y++) days += year_days(y);
  // This function can be called without valid() having run, so a month outside 1 to 12 counts as
  // January instead of indexing outside the tables.
  uint32_t month = j->month >= 1 && j->month <= 12 ? j->month : 1;
  days += (leap(j->year) ? kLeapDays : kNormalDays)[month - 1];
  // The day is 1-based, hence the - 1. 1980-01-06 00:00:00 gives 5 days, or 432000 seconds, and
  // the offset below brings it to 0.
  uint32_t total = (((days + j->day - 1) * 24 + j->hour) * 60 + j->minute) * 60 + j->second;
  return total - kEpochOffset;  // 1980-01-01 to 01-05 wrap below 0, as the counter does
}

// Changes only how hours are presented. Counter and alarm hold plain seconds, so neither needs
// rewriting when the mode changes.
extern "C" int pm_set_rtc_display_mode(uint8_t mode) {
  if (!g_app.initialised) return app_error("pm_set_rtc_display_mode", PM_ERR_FLAG_NOT_AVAILABLE);
  if (mode > PM_RTC_DISPLAY_24HR) return app_error("pm_set_rtc_display_mode", PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  g_app.display_mode = mode;
  return PM_ERR_FLAG_SUCCESS;
}

extern "C" int pm_get_rtc_display_mode(uint8_t *mode) {
  if (!g_app.initialised) return app_error("pm_get_rtc_display_mode", PM_ERR_FLAG_NOT_AVAILABLE);
  if (!mode) return app_error("pm_get_rtc_display_mode", PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  if (g_app.display_mode == kDisplayModeNotSet)
    return app_error("pm_get_rtc_display_mode", PM_ERR_FLAG_DISPLAY_MODE_NOT_SET);
  *mode = g_app.display_mode;
  return PM_ERR_FLAG_SUCCESS;
}

// These four bind PMIC 0, and for the alarm its index 0, so that calendar_rw can serve clock and
// alarm through the same two function pointer types.
static int read_time(uint32_t *s) { return pm_dev_hal_rtc_get_time(0, s); }
static int write_time(const uint32_t *s) { return pm_rtc_start(0, s); }
static int read_alarm(uint32_t *s) { return pm_rtc_alarm_get(0, 0, s); }
static int write_alarm(const uint32_t *s) { return pm_rtc_alarm_set(0, 0, s); }

// A read or write of a calendar record through the seconds counter or the
// alarm, in the display mode's hour form.
static int calendar_rw(const char *fn, uint32_t command, pm_rtc_julian *j, int invalid, int (*read)(uint32_t *),
                int (*write)(const uint32_t *)) {
  uint32_t s = 0;
  // Command 1 reads and 0 writes; both callers have already refused anything above 1. The invalid
  // argument lets each caller report a bad record under the number of its own parameter.
  if (command == 1) {
    int rc = read(&s);
    if (rc) return app_error(fn, rc);
    pm_rtc_app_rtc_secs_to_julian(s, j);
    if (g_app.display_mode == PM_RTC_DISPLAY_12HR) j->hour = to_12(j->hour);
    return PM_ERR_FLAG_SUCCESS;
  }
  if (!valid(j, g_app.display_mode)) return app_error(fn, invalid);
  // The record is converted in place, so after a 12-hour write the caller's hour is in 24-hour
  // form: 23 has become 15.
  if (g_app.display_mode == PM_RTC_DISPLAY_12HR) j->hour = to_24(j->hour);
  s = pm_rtc_app_julian_to_secs(j);
  return app_error(fn, write(&s));
}

extern "C" int pm_rtc_rw_cmd(uint32_t command, pm_rtc_julian *j) {
  const char *fn = "pm_rtc_rw_cmd";
  if (!g_app.initialised) return app_error(fn, PM_ERR_FLAG_NOT_AVAILABLE);
  if (command >= 2) return app_error(fn, PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  if (!j) return app_error(fn, PM_ERR_FLAG_PARAMETER2);
  if (g_app.display_mode == kDisplayModeNotSet) return app_error(fn, PM_ERR_FLAG_DISPLAY_MODE_NOT_SET);
  return calendar_rw(fn, command, j, PM_ERR_FLAG_PARAMETER2, read_time, write_time);
}

// Has no separate test for an unset display mode. A read then returns hours from 0 to 23, and a
// write is refused by valid() with PM_ERR_FLAG_PARAMETER3.
extern "C" int pm_rtc_alarm_rw_cmd(uint32_t command, uint32_t alarm, pm_rtc_julian *j) {
  const char *fn = "pm_rtc_alarm_rw_cmd";
  if (!g_app.initialised) return app_error(fn, PM_ERR_FLAG_NOT_AVAILABLE);
  if (command >= 2) return app_error(fn, PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  if (alarm != 1) return app_error(fn, PM_ERR_FLAG_PARAMETER2);
  if (!j) return app_error(fn, PM_ERR_FLAG_PARAMETER3);
  return calendar_rw(fn, command, j, PM_ERR_FLAG_PARAMETER3, read_alarm, write_alarm);
}

extern "C" int pmapp_rtc_set_time_adjust(uint8_t value) {
  if (!g_app.initialised) return app_error("pmapp_rtc_set_time_adjust", PM_ERR_FLAG_NOT_AVAILABLE);
  if (value >= 128) return app_error("pmapp_rtc_set_time_adjust", PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  // Maps 0 to 63 onto 64 to 127, and 64 to 127 downwards onto 64 to 1. For example 5 becomes 69
  // and 100 becomes 28. Both 0 and 64 land on 64, so a written 64 reads back as 0.
  uint8_t reg = value < 64 ? (uint8_t)(value + 64) : (uint8_t)(128 - value);
  return app_error("pmapp_rtc_set_time_adjust", pm_rtc_set_time_adjust(0, reg));
}

extern "C" int pmapp_rtc_get_time_adjust(uint8_t *value) {
  if (!g_app.initialised) return app_error("pmapp_rtc_get_time_adjust", PM_ERR_FLAG_NOT_AVAILABLE);
  if (!value) return app_error("pmapp_rtc_get_time_adjust", PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  uint8_t reg = 0;
  int rc = pm_rtc_get_time_adjust(0, &reg);
  if (rc) return app_error("pmapp_rtc_get_time_adjust", rc);
  // The setter never writes 0, and the formula below would turn it into 128, outside the accepted
  // range. Raising it to 1 gives 127, the nearest valid value.
  if (reg == 0) reg = 1;
  if (reg > 127) reg = 127;
  *value = reg < 64 ? (uint8_t)(128 - reg) : (uint8_t)(reg - 64);
  return PM_ERR_FLAG_SUCCESS;
}

// Bit 0 selects the one alarm. An empty mask succeeds without touching the hardware.
extern "C" int pm_reset_rtc_alarm(uint32_t mask) {
  if (!g_app.initialised) return app_error("pm_reset_rtc_alarm", PM_ERR_FLAG_NOT_AVAILABLE);
  if (mask > 1) return app_error("pm_reset_rtc_alarm", PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  if (!(mask & 1)) return PM_ERR_FLAG_SUCCESS;
  // The alarm is disarmed on every PMIC that has the alarm registers, this
  // one too: a reset that left it armed must not answer success.
  return app_error("pm_reset_rtc_alarm", pm_rtc_alarm_disable(0, 0));
}

extern "C" uint8_t pm_rtc_get_boot_flag(void) { return g_app.was_stopped; }

extern "C" int pm_rtc_alarm_enabled(uint8_t *armed) {
  if (!g_app.initialised) return app_error("pm_rtc_alarm_enabled", PM_ERR_FLAG_NOT_AVAILABLE);
  if (!armed) return app_error("pm_rtc_alarm_enabled", PM_ERR_FLAG_NULL_POINTER);
  return app_error("pm_rtc_alarm_enabled", pm_rtc_alarm_get_status(0, armed));
}

// Run this after pm_rtc_driver_init for PMIC 0. Without a driver the read returns
// PM_ERR_FLAG_NOT_AVAILABLE and the boot flag stays 0 whatever state the counter is in.
void pm_rtc_app_init(void) {
  g_app.display_mode = kDisplayModeNotSet;
  uint32_t s = 0;
  // Only the halted code sets the flag; bus errors and unstable reads leave it alone. The counter
  // is not started here.
  if (pm_dev_hal_rtc_get_time(0, &s) == PM_ERR_FLAG_RTC_HALTED) g_app.was_stopped = 1;
  g_app.initialised = true;
}

// Destroys only locks that were initialised, then clears each slot so that pm_rtc_driver_init can
// fill it again.
void pm_rtc_reset_state(void) {
  for (rtc_driver &d : g_drv) {
    if (d.used) vekt_pimutex_destroy(&d.lock);
    d = rtc_driver{};
  }
  g_app = rtc_app{};
}
