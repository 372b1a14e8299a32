// The NMEA generator. Every sentence is formatted into 200 bytes; one that
// does not fit ends the report's sentences, those already made stay.
#include "loc_nmea.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include "loc_log.h"
#include "loc_platform.h"

namespace {

struct loc_nmea_sv_meta {
  const char *talker;
  uint8_t constellation;
  uint32_t usedMask;
  uint32_t count;
  uint32_t offset;
  uint32_t signalId;
  uint32_t systemId;
};

uint32_t signal_id(uint32_t bit) {
  switch (bit) {
  case 0x1:
  case 0x10:
  case 0x80:
  case 0x200:
  case 0x2000: return 1;
  case 0x100:
  case 0x400: return 2;
  case 0x20:
  case 0x800: return 3;
  case 0x1000: return 4;
  case 0x4:
  case 0x8000: return 6;
  case 0x40: return 7;
  case 0x8:
  case 0x10000: return 8;
  default: return 0;
  }
}

// The first signal of each constellation stands in for an unknown one.
uint32_t first_signal(uint8_t c) {
  switch (c) {
  case 1: return 0x1;
  case 3: return 0x10;
  case 6: return 0x40;
  case 5: return 0x200;
  case 4: return 0x2000;
  default: return 0;
  }
}

bool meta_for(uint8_t c, uint32_t signal, loc_nmea_sv_meta &m) {
  m = loc_nmea_sv_meta{};
  m.constellation = c;
  m.signalId = signal_id(signal);
  switch (c) {
  case 1: m.talker = "GP", m.offset = 0, m.systemId = 1; return true;
  case 3: m.talker = "GL", m.offset = 64, m.systemId = 2; return true;
  case 6: m.talker = "GA", m.offset = 300, m.systemId = 3; return true;
  case 5: m.talker = "PQ", m.offset = 200, m.systemId = 4; return true;
  case 4: m.talker = "PQ", m.offset = 192, m.systemId = 5; return true;
  default: LOC_LOGE("NMEA Error unknow constellation type: %d", (int)c); return false;
  }
}

// Appends to a sentence; false once the buffer would be full.
struct builder {
  char buf[kNmeaSentenceMax];
  int len = 0;
  bool ok = true;
  builder() { buf[0] = '\0'; }
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof buf - len) {
      ok = false;
      return;
    }
    len += n;
  }
  bool finish(const loc_nmea_sink &out) {
    const int n = ok ? loc_nmea_put_checksum(buf, sizeof buf) : 0;
    if (n > 0) {
      out.put(out.ctx, buf, (uint32_t)n);
      LOC_LOGD("NMEA sentence %s", buf);
      return true;
    }
    LOC_LOGE("NMEA Error in string formatting");
    return false;
  }
};

// ddmm.mmmm / dddmm.mmmm with the hemisphere letters.
void put_position(builder &b, const Location &l) {
  const double lat = fabs(l.latitude), lon = fabs(l.longitude);
  const int latDeg = (int)lat, lonDeg = (int)lon;
  double latMin = (lat - latDeg) * 60.0, lonMin = (lon - lonDeg) * 60.0;
  if (latMin >= 59.99995) latMin = 59.9999;
  if (lonMin >= 59.99995) lonMin = 59.9999;
  b.add("%02d%07.4f,%c,%03d%07.4f,%c,", latDeg, latMin, l.latitude > 0 ? 'N' : 'S', lonDeg, lonMin,
        l.longitude >= 0 ? 'E' : 'W');
}

char mode_char(const Location &l, const LocationExtended &e) {
  if (!(l.flags & LOCATION_HAS_LAT_LONG_BIT)) return 'N';
  if ((e.flags & LOCATION_EXTENDED_HAS_NAV_SOLUTION) && (e.navSolutionMask & 0x1)) return 'D';
  if ((e.flags & LOCATION_EXTENDED_HAS_TECH) && e.techMask == 8) return 'E';
  return 'A';
}

int round_half(float v) { return (int)(v + 0.5f); }

// A UTC calendar date and time of day, computed on 64-bit seconds so that no
// fix time wraps (a 32-bit time_t ends in January 2038).
struct utc_fields {
  int64_t year;
  int month, day, hour, minute, second;
};

utc_fields utc_of(uint64_t secs) {
  utc_fields u{};
  const int64_t days = (int64_t)(secs / 86400);
  const uint32_t sod = (uint32_t)(secs % 86400);
  u.hour = (int)(sod / 3600);
  u.minute = (int)(sod / 60 % 60);
  u.second = (int)(sod % 60);
  // Days since 1970-01-01 to the proleptic Gregorian date, counted in
  // 400-year eras that start on 1 March.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  u.day = (int)(doy - (153 * mp + 2) / 5 + 1);
  u.month = (int)(mp < 10 ? mp + 3 : mp - 9);
  u.year = yoe + era * 400 + (u.month <= 2);
  return u;
}

// An angle in degrees to one decimal, in 0 to 359.9: 359.96 is 0.0, not 360.0.
double course_of(float deg) {
  double d = round((double)deg * 10.0) / 10.0;
  if (d >= 360.0) d -= 360.0;
  if (d < 0) d += 360.0;
  return d;
}

// The satellites a GSV group can give: its message count is one digit and
// each message has four satellites.
constexpr uint32_t kGsvMessagesMax = 9;
constexpr uint32_t kGsvSatellitesMax = kGsvMessagesMax * 4;

}  // namespace

int loc_nmea_put_checksum(char *s, int size) {
  if (!s || size <= 0) {
    LOC_LOGE("NMEA Error invalid arguments.");
    return 0;
  }
  uint8_t sum = 0;
  int len = 0;
  const char *p = s;
  if (*p == '$') p++;
  for (; *p; p++) sum ^= (uint8_t)*p;
  len = (int)strlen(s);
  int n = snprintf(s + len, size - len, "*%02X\r\n", sum);
  if (n < 0 || n >= size - len) {
    s[len] = '\0';
    return 0;
  }
  return len + n;
}

void loc_nmea_generate_pos(const Location &l, const LocationExtended &e, bool fix, const loc_nmea_sink &out,
                           bool timeOverride) {
  if (!fix) {
    static const char *const kEmpty[] = {"$GPGSA,A,1,,,,,,,,,,,,,,,", "$GNGSA,A,1,,,,,,,,,,,,,,,",
                                         "$PQGSA,A,1,,,,,,,,,,,,,,,", "$GPVTG,,T,,M,,N,,K,N",
                                         "$GPRMC,,V,,,,,,,,,,N,V",    "$GPGGA,,,,,,0,,,,,,,,"};
    for (const char *t : kEmpty) {
      builder b;
      b.add("%s", t);
      if (!b.finish(out)) return;
    }
    return;
  }
  utc_fields t{};
  if (l.timestamp) {
    t = utc_of(l.timestamp / 1000);
  } else if (timeOverride) {
    // No fix time: the system clock's calendar time.
    time_julian_type j{};
    loc_os_get_julian_time(&j);
    t = utc_fields{j.year, j.month, j.day, j.hour, j.minute, j.second};
  } else {
    LOC_LOGE("Valid time unavailable for NMEA generation.");
    return;
  }
  const int hundredths = (int)((l.timestamp % 1000) / 10);
  const bool used = (e.flags & LOCATION_EXTENDED_HAS_USED_SVS) != 0;
  struct gsa_row {
    uint8_t c;
    uint32_t mask;
    bool combined;
  } rows[] = {{1, used ? (uint32_t)e.gpsUsedMask : 0, true},
              {3, used ? (uint32_t)e.gloUsedMask : 0, true},
              {6, used ? (uint32_t)e.galUsedMask : 0, true},
              {4, used ? (uint32_t)e.qzssUsedMask : 0, false},
              {5, used ? (uint32_t)e.bdsUsedMask : 0, false}};
  int nonZero = 0;
  for (const gsa_row &r : rows) nonZero += r.mask != 0;
  const char *talker = "GP";
  uint32_t usedTotal = 0;
  const bool dop = (e.flags & LOCATION_EXTENDED_HAS_DOP) != 0;
  for (const gsa_row &r : rows) {
    loc_nmea_sv_meta m;
    if (!meta_for(r.c, first_signal(r.c), m)) continue;
    if (r.combined && nonZero > 1) m.talker = "GN";
    // GSA numbers GLONASS satellites 65 to 96, as readers match them with
    // GSV's (whose GL talker gives 01 to 32 for them); the others from 1.
    const uint32_t first = r.c == 3 ? 65 : 1;
    uint32_t ids[32], n = 0;
    for (uint32_t bit = 0; bit < 32; bit++)
      if (r.mask & (1u << bit)) ids[n++] = bit + first;
    usedTotal += n;
    if (n == 0 && r.c != 1) continue;
    builder b;
    b.add("$%sGSA,A,%c,", m.talker, n == 0 ? '1' : n < 4 ? '2' : '3');
    for (uint32_t i = 0; i < 12; i++) {
      if (i < n) b.add("%02d,", (int)ids[i]);
      else b.add(",");
    }
    if (dop) b.add("%.1f,%.1f,%.1f,", (double)e.pdop, (double)e.hdop, (double)e.vdop);
    else b.add(",,,");
    b.add("%d", (int)m.systemId);
    if (!b.finish(out)) return;
    if (r.combined && n) talker = m.talker;
  }
  const char mode = mode_char(l, e);
  const bool hasPos = (l.flags & LOCATION_HAS_LAT_LONG_BIT) != 0;
  const bool hasSpeed = (l.flags & LOCATION_HAS_SPEED_BIT) != 0, hasBearing = (l.flags & LOCATION_HAS_BEARING_BIT) != 0;
  {
    builder b;
    if (hasBearing) b.add("$%sVTG,%.1f,T,%.1f,M,", talker, course_of(l.bearing), course_of(l.bearing));
    else b.add("$%sVTG,,T,,M,", talker);
    if (hasSpeed) b.add("%.2f,N,%.2f,K,", l.speed * 1.9438444, l.speed * 3.6);
    else b.add(",N,,K,");
    b.add("%c", mode);
    if (!b.finish(out)) return;
  }
  {
    builder b;
    b.add("$%sRMC,%02d%02d%02d.%02d,A,", talker, t.hour, t.minute, t.second, hundredths);
    if (hasPos) put_position(b, l);
    else b.add(",,,,");
    if (hasSpeed) b.add("%.2f,", l.speed * 1.9438444);
    else b.add(",");
    if (hasBearing) b.add("%.1f,", course_of(l.bearing));
    else b.add(",");
    b.add("%2.2d%2.2d%2.2d,", t.day, t.month, (int)(t.year % 100));
    if (e.flags & LOCATION_EXTENDED_HAS_MAG_DEV)
      b.add("%.1f,%c,", fabs((double)e.magneticDeviation), e.magneticDeviation >= 0 ? 'E' : 'W');
    else b.add(",,");
    b.add("%c,%c", mode, 'V');
    if (!b.finish(out)) return;
  }
  {
    builder b;
    b.add("$%sGGA,%02d%02d%02d.%02d,", talker, t.hour, t.minute, t.second, hundredths);
    if (hasPos) put_position(b, l);
    else b.add(",,,,");
    char q = '1';
    if (!hasPos) q = '0';
    else if ((e.flags & LOCATION_EXTENDED_HAS_NAV_SOLUTION) && (e.navSolutionMask & 0x1)) q = '2';
    else if ((e.flags & LOCATION_EXTENDED_HAS_TECH) && e.techMask == 8) q = '6';
    const int svs = usedTotal > 12 ? 12 : (int)usedTotal;
    if (dop) b.add("%c,%02d,%.1f,", q, svs, (double)e.hdop);
    else b.add("%c,%02d,,", q, svs);
    const bool msl = (e.flags & LOCATION_EXTENDED_HAS_ALTITUDE_MSL) != 0;
    if (msl) b.add("%.1f,M,", (double)e.altitudeMeanSeaLevel);
    else b.add(",,");
    if (msl && (l.flags & LOCATION_HAS_ALTITUDE_BIT)) b.add("%.1f,M,,", l.altitude - e.altitudeMeanSeaLevel);
    else b.add(",,,");
    b.finish(out);
  }
}

void loc_nmea_generate_sv(const GnssSvReport &r, const loc_nmea_sink &out) {
  struct pair {
    uint8_t c;
    uint32_t signal;
  };
  static const pair kPairs[] = {{1, 0x1},     {1, 0x8},      {3, 0x10},   {3, 0x20},   {6, 0x40},
                                {6, 0x80},    {4, 0x2000},   {4, 0x10000}, {5, 0x200}, {5, 0x1000}};
  const uint32_t n = r.count < GNSS_SV_MAX ? r.count : GNSS_SV_MAX - 1;
  auto signal_of = [](const GnssSvEntry &s) {
    // The second signal of each pair is told apart; all others are the first.
    static const uint32_t kSeconds[] = {0x8, 0x20, 0x80, 0x10000, 0x1000};
    for (uint32_t x : kSeconds)
      if (s.signalType == x) return x;
    return first_signal(s.constellation);
  };
  // Empty groups only for a report without any satellite of the pairs: a
  // reader (gpsd) takes each empty group beside full ones for a new sky and
  // then reports none, or one without the satellites used.
  uint32_t listed = 0;
  for (uint32_t i = 0; i < n; i++)
    for (const pair &p : kPairs)
      if (r.svs[i].constellation == p.c && signal_of(r.svs[i]) == p.signal) {
        listed++;
        break;
      }
  for (const pair &p : kPairs) {
    loc_nmea_sv_meta m;
    if (!meta_for(p.c, p.signal, m)) continue;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++)
      if (r.svs[i].constellation == p.c && signal_of(r.svs[i]) == p.signal) count++;
    if (count == 0 && listed) continue;
    if (count > kGsvSatellitesMax) {
      LOC_LOGW("GSV %s signal %d: %u satellites in view, the first %u given", m.talker, (int)m.signalId,
               (unsigned)count, (unsigned)kGsvSatellitesMax);
      count = kGsvSatellitesMax;
    }
    if (count == 0) {
      builder b;
      b.add("$%sGSV,1,1,0,%d", m.talker, (int)m.signalId);
      if (!b.finish(out)) return;
      continue;
    }
    const uint32_t sentences = (count + 3) / 4;
    uint32_t at = 0;
    for (uint32_t s = 1; s <= sentences; s++) {
      builder b;
      b.add("$%sGSV,%d,%d,%02d", m.talker, (int)sentences, (int)s, (int)count);
      for (uint32_t k = 0; k < 4 && at < n && (s - 1) * 4 + k < count; at++) {
        const GnssSvEntry &e = r.svs[at];
        if (e.constellation != p.c || signal_of(e) != p.signal) continue;
        b.add(",%02d,%02d,%03d,", (int)e.svId - (int)m.offset, round_half(e.elevation), round_half(e.azimuth));
        if (e.cN0 > 0) b.add("%02d", round_half(e.cN0));
        k++;
      }
      b.add(",%d", (int)m.signalId);
      if (!b.finish(out)) return;
    }
  }
}
