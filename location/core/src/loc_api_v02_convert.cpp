// The engine's indications turned into the adapter's records: positions,
// geofence breaches, satellite reports and NMEA, and the event mask asked for.
#include "loc_api_v02_internal.h"

#include <string.h>

#include "loc_log.h"

namespace ravel_core {
namespace {

// Each satellite system has its own id range, and its first id becomes bit 0 of its mask: 70 sets
// bit 5 of gloUsedMask, 303 sets bit 2 of galUsedMask. Ids outside the ranges are dropped. The
// shift is done in 64 bits because 336 reaches bit 35.
void used_bit(LocationExtended &e, uint16_t id) {
  if (id >= 1 && id <= 32) e.gpsUsedMask |= 1ull << (id - 1);
  else if (id >= 65 && id <= 96) e.gloUsedMask |= 1ull << (id - 65);
  else if (id >= 301 && id <= 336) e.galUsedMask |= 1ull << (id - 301);
  else if (id >= 201 && id <= 235) e.bdsUsedMask |= 1ull << (id - 201);
  else if (id >= 193 && id <= 197) e.qzssUsedMask |= 1ull << (id - 193);
}

}  // namespace

// Turns the adapters' event bits into the engine's. One bit may ask for several events: 0x8 gives
// satellite reports, NMEA, breaches, 0x100 and 0x1000. Bits not listed add nothing. The result
// isn't yet filtered by session; filterEventMask does that at registration.
uint64_t convertEventMask(uint32_t m) {
  uint64_t n = 0;
  if (m & 0x1) n |= loc_nexo::kEvtPosition;
  // The NMEA bit takes the satellite reports too: its GSV sentences are
  // made from them.
  if (m & (0x2 | 0x8)) n |= loc_nexo::kEvtSv;
  if (m & (0x4 | 0x8)) n |= loc_nexo::kEvtNmea;
  if (m & 0x20) n |= 0x8 | 0x10 | 0x20;
  if (m & 0x100) n |= 0x40;
  if (m & (0x1 | 0x8)) n |= 0x100;
  // A geofence client alone would otherwise never hear of its breaches.
  if (m & (0x2 | 0x8 | 0x2000)) n |= loc_nexo::kEvtGeofenceBreach;
  if (m & (0x1 | 0x4 | 0x8)) n |= 0x1000;
  if (m & 0x800) n |= loc_nexo::kEvtBatchFull;
  if (m & 0x1000) n |= 0x800;
  if (m & 0x80000) n |= 0x10000;
  return n;
}

// Returns true when there is something to report, which may be a failed session with an empty
// location; false drops the indication and leaves status unwritten. Both records are cleared
// first, so fields without a flag read as 0.
bool convertPositionReport(const uint8_t *ind, uint32_t len, Location &l, LocationExtended &e, uint32_t &status) {
  namespace p = loc_nexo::pos;
  memset(&l, 0, sizeof l);
  memset(&e, 0, sizeof e);
  l.size = sizeof l;
  e.size = sizeof e;
  if (!ind || len < loc_nexo::kPositionBytes) return false;
  const uint32_t session = get<uint32_t>(ind, p::kStatus);
  if (session == 2 || session == 3 || session == 8) {
    // Failed sessions pass their status on without looking at any position: 2 and 3 stay as they
    // are, and 8 becomes 4.
    status = session == 8 ? 4 : session;
    return true;
  }
  if (session != 0 && session != 1) {
    LOC_LOGW("position report with session status %u not reported", (unsigned)session);
    return false;
  }
  if (!ind[p::kLatValid] || !ind[p::kLonValid]) return false;
  const double lat = get<double>(ind, p::kLat), lon = get<double>(ind, p::kLon);
  // Written as negated range checks so that NaN, for which every comparison is false, is refused
  // too.
  if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0)) {
    LOC_LOGE("position report outside the globe refused");
    return false;
  }
  l.flags |= LOCATION_HAS_LAT_LONG_BIT;
  l.latitude = lat;
  l.longitude = lon;
  if (ind[p::kTimeValid]) l.timestamp = get<uint64_t>(ind, p::kTime);
  float v;
  if (ind[p::kAltValid] && finite_f(v = get<float>(ind, p::kAlt))) {
    l.flags |= LOCATION_HAS_ALTITUDE_BIT;
    l.altitude = v;
  }
  if (ind[p::kMslValid] && finite_f(v = get<float>(ind, p::kMsl))) {
    l.flags |= LOCATION_HAS_ALTITUDE_MSL_BIT;
    l.altitudeMeanSeaLevel = v;
    e.flags |= LOCATION_EXTENDED_HAS_ALTITUDE_MSL;
    e.altitudeMeanSeaLevel = v;
  }
  if (ind[p::kSpeedValid] && finite_f(v = get<float>(ind, p::kSpeed)) && v >= 0) {
    l.flags |= LOCATION_HAS_SPEED_BIT;
    l.speed = v;
  }
  if (ind[p::kHeadingValid] && finite_f(v = get<float>(ind, p::kHeading))) {
    l.flags |= LOCATION_HAS_BEARING_BIT;
    // Brings any finite heading to one turn: -90 becomes 270 and 725 becomes 5. fmodf keeps the
    // sign of its input, hence the 360 added to negative results.
    l.bearing = fmodf(v, 360.0f) < 0 ? fmodf(v, 360.0f) + 360.0f : fmodf(v, 360.0f);
  }
  float major = 0, minor = 0;
  const bool ellipse = ind[p::kEllipseValid] != 0;
  const bool hasMajor = ellipse && uncertainty(ind, p::kEllipseValid, p::kSemiMajor, major);
  const bool hasMinor = ellipse && uncertainty(ind, p::kEllipseValid, p::kSemiMinor, minor);
  // The engine's own horizontal uncertainty comes first. Without it the accuracy is worked out
  // from the ellipse, but only if both axes are usable: axes of 3 and 4 give 5.
  if (uncertainty(ind, p::kHuncValid, p::kHunc, v)) {
    l.flags |= LOCATION_HAS_ACCURACY_BIT;
    l.accuracy = v;
  } else if (hasMajor && hasMinor) {
    l.flags |= LOCATION_HAS_ACCURACY_BIT;
    l.accuracy = sqrtf(minor * minor + major * major);
  }
  if (uncertainty(ind, p::kVuncValid, p::kVunc, v)) {
    l.flags |= LOCATION_HAS_VERTICAL_ACCURACY_BIT;
    l.verticalAccuracy = e.vertUncertainty = v;
    e.flags |= LOCATION_EXTENDED_HAS_VERT_UNC;
  }
  if (uncertainty(ind, p::kSpeedUncValid, p::kSpeedUnc, v)) {
    l.flags |= LOCATION_HAS_SPEED_ACCURACY_BIT;
    l.speedAccuracy = e.speedUncertainty = v;
    e.flags |= LOCATION_EXTENDED_HAS_SPEED_UNC;
  }
  if (uncertainty(ind, p::kHeadingUncValid, p::kHeadingUnc, v)) {
    l.flags |= LOCATION_HAS_BEARING_ACCURACY_BIT;
    l.bearingAccuracy = e.bearingUncertainty = v;
    e.flags |= LOCATION_EXTENDED_HAS_BEARING_UNC;
  }
  if (ind[p::kDopValid]) {
    e.flags |= LOCATION_EXTENDED_HAS_DOP;
    e.pdop = get<float>(ind, p::kPdop);
    e.hdop = get<float>(ind, p::kHdop);
    e.vdop = get<float>(ind, p::kVdop);
  }
  if (hasMajor) {
    e.flags |= LOCATION_EXTENDED_HAS_SEMI_MAJOR;
    e.semiMajor = major;
  }
  if (hasMinor) {
    e.flags |= LOCATION_EXTENDED_HAS_SEMI_MINOR;
    e.semiMinor = minor;
  }
  if (ellipse && finite_f(v = get<float>(ind, p::kAzimuth))) {
    e.flags |= LOCATION_EXTENDED_HAS_AZIMUTH;
    e.azimuth = v;
  }
  const uint32_t used = ind[p::kUsedCount];
  if (ind[p::kUsedValid] && used) {
    e.flags |= LOCATION_EXTENDED_HAS_USED_SVS;
    // The count comes from the message, so the loop also stops at kMaxUsedSvs. Identifiers are 16
    // bits wide, hence the step of 2 bytes.
    for (uint32_t i = 0; i < used && i < loc_nexo::kMaxUsedSvs; i++) used_bit(e, get<uint16_t>(ind, p::kUsed + 2 * i));
  }
  if (ind[p::kTechValid]) {
    e.flags |= LOCATION_EXTENDED_HAS_TECH;
    // Only the low eight technology bits are passed on.
    e.techMask = get<uint32_t>(ind, p::kTech) & 0xff;
  }
  status = session == 1 ? 1 : 0;
  return true;
}

// A breach is reported even when its position is missing or unusable: the result is then true with
// an empty location, whose flags stay 0. Only a null or short indication gives false.
bool convertGeofenceBreach(const uint8_t *ind, uint32_t len, uint32_t &id, Location &l, uint8_t &type) {
  namespace b = loc_nexo::breach;
  memset(&l, 0, sizeof l);
  l.size = sizeof l;
  if (!ind || len < loc_nexo::kBreachBytes) return false;
  id = get<uint32_t>(ind, b::kId);
  const uint8_t t = ind[b::kType];
  // The engine's 1 and 2 become 0 and 1; other values become 4, which is also what eventCb starts
  // with.
  type = t == 1 ? 0 : t == 2 ? 1 : 4;
  if (!ind[b::kPositionValid]) {
    LOC_LOGW("geofence breach %u without a position", (unsigned)id);
    return true;
  }
  double lat = get<double>(ind, b::kLat), lon = get<double>(ind, b::kLon);
  auto on_globe = [](double la, double lo) { return la >= -90.0 && la <= 90.0 && lo >= -180.0 && lo <= 180.0; };
  // Values that can't be degrees are taken as integer units and scaled: 8388608 becomes about 45.
  // Whatever is still off the globe after that, NaN included, is dropped by the second check.
  if (!on_globe(lat, lon)) {
    // The engine's integer units, 180/2^25 of a degree.
    lat *= 5.364418e-06;
    lon *= 5.364418e-06;
  }
  if (!on_globe(lat, lon)) {
    LOC_LOGE("geofence breach %u: position outside the globe dropped", (unsigned)id);
    return true;
  }
  l.flags = LOCATION_HAS_LAT_LONG_BIT | LOCATION_HAS_ALTITUDE_BIT;
  l.timestamp = get<uint64_t>(ind, b::kTime);
  l.latitude = lat;
  l.longitude = lon;
  float v = get<float>(ind, b::kAlt);
  l.altitude = finite_f(v) ? v : 0;
  if (ind[b::kSpeedValid] && finite_f(v = get<float>(ind, b::kSpeed)) && v >= 0) {
    l.flags |= LOCATION_HAS_SPEED_BIT;
    l.speed = v;
  }
  if (ind[b::kHeadingValid] && finite_f(v = get<float>(ind, b::kHeading))) {
    l.flags |= LOCATION_HAS_BEARING_BIT;
    l.bearing = v;
  }
  const float major = get<float>(ind, b::kUncMajor), minor = get<float>(ind, b::kUncMinor);
  const float acc = sqrtf(major * major + minor * minor);
  // One unusable axis makes the combined value NaN or infinite; the accuracy is then left out and
  // the rest of the fix is kept. Axes of 6 and 8 give 10.
  if (finite_f(acc)) {
    l.flags |= LOCATION_HAS_ACCURACY_BIT;
    l.accuracy = acc;
  }
  return true;
}

// Looks up the carrier frequency in Hz for a single signal bit. t must equal a row's bit exactly,
// so a mask with two bits set matches nothing and gives 0, with *signal also 0. signal may be
// null.
float signalFrequency(uint64_t t, uint32_t n, uint32_t *signal) {
  struct row {
    uint32_t bit;
    float hz;
  };
  static const row kRows[] = {{0x1, 1575420000.f},    {0x2, 1575420000.f},    {0x4, 1227600000.f},
                              {0x8, 1176450000.f},    {0x10, 1602000000.f},   {0x20, 1246000000.f},
                              {0x40, 1575420000.f},   {0x80, 1176450000.f},   {0x100, 1207140000.f},
                              {0x200, 1561098000.f},  {0x400, 1575420000.f},  {0x800, 1207140000.f},
                              {0x1000, 1176450000.f}, {0x2000, 1575420000.f}, {0x4000, 1575420000.f},
                              {0x8000, 1227600000.f}, {0x10000, 1176450000.f}, {0x20000, 1575420000.f}};
  if (signal) *signal = 0;
  for (const row &r : kRows) {
    if (t != r.bit) continue;
    if (signal) *signal = r.bit;
    float hz = r.hz;
    // Rows 0x10 and 0x20 have a frequency for each channel, with n = 8 at the centre: n = 1 in row
    // 0x10 is 7 steps of 562500 Hz lower, about 1598.06 MHz. n is made a float before 8 is taken
    // off, as the unsigned subtraction would wrap for channels below 8. Other values of n give the
    // row's own frequency.
    if (n >= 1 && n <= 14) {
      if (r.bit == 0x10) hz = 1602000000.f + ((float)n - 8) * 562500.f;
      if (r.bit == 0x20) hz = 1246000000.f + ((float)n - 8) * 437500.f;
    }
    return hz;
  }
  LOC_LOGD("Unsupported signalType 0x%x%x", (unsigned)(t >> 32), (unsigned)t);
  return 0;
}

bool convertSvReport(const uint8_t *ind, uint32_t len, GnssSvReport &r) {
  namespace s = loc_nexo::sv;
  if (!ind || len < loc_nexo::kSvBytes) {
    LOC_LOGE("Empty SV info reported");
    return false;
  }
  const uint32_t n = get<uint16_t>(ind, s::kCount);
  // A report with too many satellites is refused whole, not cut short, and r is left as it was.
  // This check is what keeps the index into r.svs in range below. A valid list of 0 satellites
  // passes and gives an empty report.
  if (!ind[s::kValid] || n >= GNSS_SV_MAX) {
    LOC_LOGE("Invalid SV info indication reported SVList_Valid = %d SVList_Len = %d", (int)ind[s::kValid], (int)n);
    return false;
  }
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  r.count = n;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *w = ind + s::kEntries + i * loc_nexo::kSvEntryBytes;
    GnssSvEntry &e = r.svs[i];
    e.size = sizeof e;
    e.svId = get<uint16_t>(w, s::kId);
    // Renumbers the engine's systems to the adapter's constellations; 4 and 6 both become 5. A
    // satellite of an unknown system stays in the list with constellation 0, so r.count still
    // matches the entries.
    switch (w[s::kSystem]) {
    case 1: e.constellation = 1; break;
    case 2: e.constellation = 6; break;
    case 3: e.constellation = 2; break;
    case 4:
    case 6: e.constellation = 5; break;
    case 5: e.constellation = 3; break;
    case 7: e.constellation = 4; break;
    default: LOC_LOGD("Unsupported System type  = %d", (int)w[s::kSystem]); e.constellation = 0;
    }
    e.cN0 = get<float>(w, s::kCn0);
    e.elevation = get<float>(w, s::kElevation);
    e.azimuth = get<float>(w, s::kAzimuth);
    e.options = w[s::kFlags];
    const uint64_t signal = get<uint64_t>(w, s::kSignal);
    // Passes 0 as the channel, so the signals with channels get their centre frequency. An unknown
    // signal leaves both signalType and the frequency at 0, and the satellite is still reported.
    e.carrierFrequency = signalFrequency(signal, 0, &e.signalType);
    if (!e.signalType) LOC_LOGD("signalType 0x%x%x", (unsigned)(signal >> 32), (unsigned)signal);
  }
  return true;
}

// Gives back a pointer into ind, not a copy, so the sentence is good only as long as the
// indication; MsgReportNmea makes the lasting copy.
bool convertNmea(const uint8_t *ind, uint32_t len, const char *&sentence, uint32_t &length) {
  if (!ind || len < loc_nexo::kNmeaBytes) return false;
  // A nonzero first byte selects the expanded text field, otherwise the basic one. The offset here
  // and the limit below must be chosen by the same test, or strnlen could run past the end of the
  // field.
  const char *text = reinterpret_cast<const char *>(ind + (ind[0] ? loc_nexo::kNmeaExpanded : loc_nexo::kNmeaBasic));
  const uint32_t max = ind[0] ? loc_nexo::kNmeaExpandedMax : loc_nexo::kNmeaBasicMax;
  length = (uint32_t)strnlen(text, max);
  sentence = text;
  // An empty sentence counts as nothing to report.
  return length != 0;
}

}  // namespace ravel_core
