// The engine's conversions of the modem's indications: what is reported,
// refused or dropped, and the masks and frequencies they carry.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "loc_api_v02.h"
#include "loc_nexo_v02.h"

namespace {

namespace ln = loc_nexo;
using ravel_core::convertNmea;
using ravel_core::convertPositionReport;
using ravel_core::convertSvReport;

// Feeds hand-built byte records to the engine's converters and checks the values, flags and
// refusals that come out. The builders position and svs return a full-size, valid record written
// at the loc_nexo offsets; each test then spoils or adds single fields, so a failure points at the
// field it changed. Most values sit beside a validity byte, and both must be written for the value
// to count. Tables of cases cover the limits, and the later tests build their own records for
// breaches, session-less positions and distance positions.
std::vector<uint8_t> position(double lat, double lon, uint32_t status = 0) {
  std::vector<uint8_t> r(ln::kPositionBytes);
  ln::put<uint32_t>(r.data(), ln::pos::kStatus, status);
  r[ln::pos::kLatValid] = r[ln::pos::kLonValid] = 1;
  ln::put<double>(r.data(), ln::pos::kLat, lat);
  ln::put<double>(r.data(), ln::pos::kLon, lon);
  r[ln::pos::kHuncValid] = 1;
  ln::put<float>(r.data(), ln::pos::kHunc, 7.5f);
  r[ln::pos::kTimeValid] = 1;
  // The trailing 123 would expose a conversion that rounds the time to whole seconds.
  ln::put<uint64_t>(r.data(), ln::pos::kTime, 1767225600123ull);
  return r;
}

// The session value is written into the record as its status; status is what the converter should
// answer, and it is not checked when reported is false.
struct pos_case {
  const char *name;
  double lat, lon;
  uint32_t session;
  bool reported;
  uint32_t status;
};

TEST(LocEngineConvert, PositionReportsAreReportedRefusedOrMappedByStatusAndRange) {
  // The limits themselves are valid: 90 and 180 are reported, while 90.0001 and -180.5 are not.
  // Session status 8 comes out as 4, whereas the unknown 5 is refused even with good coordinates.
  const pos_case cases[] = {
      {"success", 51.5, -0.12, 0, true, 0},       {"in progress", 51.5, -0.12, 1, true, 1},
      {"north pole", 90.0, 180.0, 0, true, 0},    {"past the pole", 90.0001, 0, 0, false, 0},
      {"past the date line", 0, -180.5, 0, false, 0}, {"not a number", NAN, 0, 0, false, 0},
      {"timed out", 0, 0, 2, true, 2},            {"status 8", 0, 0, 8, true, 4},
      {"unknown status", 51.5, -0.12, 5, false, 0}};
  for (const pos_case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = position(c.lat, c.lon, c.session);
    Location l;
    LocationExtended e;
    // No row expects 99, so a converter that reports without setting the status is caught.
    uint32_t status = 99;
    ASSERT_EQ(convertPositionReport(r.data(), r.size(), l, e, status), c.reported);
    if (!c.reported) continue;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(l.size, sizeof(Location));
    if (c.session >= 2) {
      // The record still carries a valid accuracy and time, so zero flags show that they were
      // dropped on purpose.
      EXPECT_EQ(l.flags, 0);  // a failed session reports an empty location
      continue;
    }
    EXPECT_EQ(l.flags, LOCATION_HAS_LAT_LONG_BIT | LOCATION_HAS_ACCURACY_BIT);
    EXPECT_EQ(l.latitude, c.lat);
    EXPECT_EQ(l.longitude, c.lon);
    EXPECT_EQ(l.timestamp, 1767225600123ull);
    EXPECT_FLOAT_EQ(l.accuracy, 7.5f);
  }
}

TEST(LocEngineConvert, AMissingLongitudeOrAShortPayloadReportsNothing) {
  auto r = position(51.5, -0.12);
  r[ln::pos::kLonValid] = 0;
  Location l;
  LocationExtended e;
  uint32_t status = 0;
  EXPECT_FALSE(convertPositionReport(r.data(), r.size(), l, e, status));
  r = position(51.5, -0.12);
  // One byte less than the full record is enough for a refusal.
  EXPECT_FALSE(convertPositionReport(r.data(), r.size() - 1, l, e, status));
  EXPECT_FALSE(convertPositionReport(nullptr, ln::kPositionBytes, l, e, status));
}

TEST(LocEngineConvert, NegativeUncertaintiesAreDroppedAndTheEllipseStandsInForTheCircle) {
  auto r = position(10, 20);
  // The validity byte stays set, so the negative value itself is what has to be rejected.
  ln::put<float>(r.data(), ln::pos::kHunc, -1.0f);
  r[ln::pos::kVuncValid] = 1;
  ln::put<float>(r.data(), ln::pos::kVunc, -3.0f);
  Location l;
  LocationExtended e;
  uint32_t status = 0;
  ASSERT_TRUE(convertPositionReport(r.data(), r.size(), l, e, status));
  EXPECT_EQ(l.flags & (LOCATION_HAS_ACCURACY_BIT | LOCATION_HAS_VERTICAL_ACCURACY_BIT), 0);
  // The circle is still -1, so the accuracy can only come from the ellipse: the square root of 4
  // squared plus 3 squared is 5.
  r[ln::pos::kEllipseValid] = 1;
  ln::put<float>(r.data(), ln::pos::kSemiMajor, 4.0f);
  ln::put<float>(r.data(), ln::pos::kSemiMinor, 3.0f);
  ASSERT_TRUE(convertPositionReport(r.data(), r.size(), l, e, status));
  EXPECT_FLOAT_EQ(l.accuracy, 5.0f);
  EXPECT_EQ(e.flags & (LOCATION_EXTENDED_HAS_SEMI_MAJOR | LOCATION_EXTENDED_HAS_SEMI_MINOR),
            LOCATION_EXTENDED_HAS_SEMI_MAJOR | LOCATION_EXTENDED_HAS_SEMI_MINOR);
}

TEST(LocEngineConvert, UsedSatellitesSetOneBitEachInTheirSystemsMask) {
  auto r = position(10, 20);
  // Each system numbers its satellites from its own base: 32 sets bit 31, 336 sets bit 35 (336 -
  // 301), 65 and 201 set bit 0 and 197 sets bit 4 (197 - 193). Since whole masks are compared, 400
  // is shown to set nothing in any of the five.
  const uint16_t used[] = {32, 336, 65, 201, 197, 400};
  r[ln::pos::kUsedValid] = 1;
  r[ln::pos::kUsedCount] = sizeof used / sizeof used[0];
  for (size_t i = 0; i < sizeof used / sizeof used[0]; i++) ln::put<uint16_t>(r.data(), ln::pos::kUsed + 2 * i, used[i]);
  Location l;
  LocationExtended e;
  uint32_t status = 0;
  ASSERT_TRUE(convertPositionReport(r.data(), r.size(), l, e, status));
  EXPECT_TRUE(e.flags & LOCATION_EXTENDED_HAS_USED_SVS);
  EXPECT_EQ(e.gpsUsedMask, 1ull << 31);
  EXPECT_EQ(e.galUsedMask, 1ull << 35);
  EXPECT_EQ(e.gloUsedMask, 1ull);
  EXPECT_EQ(e.bdsUsedMask, 1ull);
  EXPECT_EQ(e.qzssUsedMask, 1ull << 4);
  // A count past the record's room reads no further than the record.
  r[ln::pos::kUsedCount] = 255;
  // The vector holds exactly one record, so reading all 255 claimed ids would run off its end,
  // which a memory checker can show.
  ASSERT_TRUE(convertPositionReport(r.data(), r.size(), l, e, status));
}

// The count field takes n as given, but entries are written only while they fit, so a record can
// claim more satellites than it holds. Ids start at 1, systems cycle through 0 to 8 and signals
// through bits 0 to 19.
std::vector<uint8_t> svs(uint32_t n) {
  std::vector<uint8_t> r(ln::kSvBytes);
  r[ln::sv::kValid] = 1;
  ln::put<uint16_t>(r.data(), ln::sv::kCount, (uint16_t)n);
  for (uint32_t i = 0; i < n && i < ln::kSvWireMax; i++) {
    uint8_t *e = r.data() + ln::sv::kEntries + i * ln::kSvEntryBytes;
    ln::put<uint16_t>(e, ln::sv::kId, (uint16_t)(i + 1));
    e[ln::sv::kSystem] = (uint8_t)(i % 9);
    ln::put<uint64_t>(e, ln::sv::kSignal, 1ull << (i % 20));
  }
  return r;
}

TEST(LocEngineConvert, SatelliteReportsOf79AreDeliveredAndOf80Refused) {
  static GnssSvReport rep;
  auto r = svs(79);
  ASSERT_TRUE(convertSvReport(r.data(), r.size(), rep));
  EXPECT_EQ(rep.count, 79u);
  // Indexed by the engine's system number, as the first nine entries carry systems 0 to 8. Two
  // pairs share a result: 4 and 6 give 5, 0 and 8 give 0.
  const uint8_t kSystems[] = {0, 1, 6, 2, 5, 3, 5, 4, 0};
  for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(rep.svs[i].constellation, kSystems[i]) << i;
  EXPECT_EQ(rep.svs[18].signalType, 0u);  // 1 << 18 is outside the table
  // Entry 17 carries 1 << 17, which is 0x20000, the highest signal bit shown to be accepted.
  EXPECT_EQ(rep.svs[17].signalType, 0x20000u);
  r = svs(80);
  // One satellite too many refuses the whole report; it is not cut to 79.
  EXPECT_FALSE(convertSvReport(r.data(), r.size(), rep));
  r = svs(3);
  r[ln::sv::kValid] = 0;
  EXPECT_FALSE(convertSvReport(r.data(), r.size(), rep));
}

TEST(LocEngineConvert, GlonassChannelsShiftTheirFrequencyOnlyFrom1To14) {
  uint32_t bit = 0;
  EXPECT_FLOAT_EQ(ravel_core::signalFrequency(0x10, 0, &bit), 1602000000.f);
  EXPECT_EQ(bit, 0x10u);
  // The shift is the channel minus 8 steps: channel 1 lies 7 steps of 562500 below the base, at
  // 1598062500, and channel 14 lies 6 steps above. Channels 0 and 15 leave the base as it is.
  EXPECT_FLOAT_EQ(ravel_core::signalFrequency(0x10, 1, &bit), 1602000000.f - 7 * 562500.f);
  EXPECT_FLOAT_EQ(ravel_core::signalFrequency(0x20, 14, &bit), 1246000000.f + 6 * 437500.f);
  EXPECT_FLOAT_EQ(ravel_core::signalFrequency(0x10, 15, &bit), 1602000000.f);
  // Two signal bits at once name no single frequency. The earlier call left 0x10 in bit, so the 0
  // below proves that it was overwritten.
  EXPECT_EQ(ravel_core::signalFrequency(0x3, 0, &bit), 0.f);
  EXPECT_EQ(bit, 0u);
}

TEST(LocEngineConvert, NmeaSentencesAreCutToTheirTextsLimitAndEmptyOnesDropped) {
  std::vector<uint8_t> r(ln::kNmeaBytes);
  // Fills one byte past the text's limit, so no terminator lies within it and the length has to
  // come from the limit.
  memset(r.data() + ln::kNmeaBasic, 'A', 250 < ln::kNmeaBasicMax + 1 ? 250 : ln::kNmeaBasicMax + 1);
  const char *s = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(convertNmea(r.data(), r.size(), s, n));
  EXPECT_EQ(n, 200u);
  r[0] = 1;  // the expanded text, empty
  // The basic text is still full of 'A', so the refusal shows that an empty expanded text does not
  // fall back to it.
  EXPECT_FALSE(convertNmea(r.data(), r.size(), s, n));
  memset(r.data() + ln::kNmeaExpanded, 'B', ln::kNmeaExpandedMax + 1);
  ASSERT_TRUE(convertNmea(r.data(), r.size(), s, n));
  EXPECT_EQ(n, ln::kNmeaExpandedMax);
  EXPECT_EQ(s[0], 'B');
}

TEST(LocEngineConvert, AdapterMasksRegisterTheirEvents) {
  // The fused adapter's NMEA bit 0x8 takes the satellite reports its GSV
  // sentences come from.
  EXPECT_EQ(ravel_core::convertEventMask(0x180d), 0x1u | 0x2 | 0x4 | 0x100 | 0x200 | 0x1000 | 0x400 | 0x800);
  // The geofence adapter's own bits register the breaches: alone, it would
  // otherwise never hear of one.
  EXPECT_EQ(ravel_core::convertEventMask(0x42000), 0x200u);
  // Together with the line above this isolates the source: 0x42000 is 0x40000 plus 0x2000, and
  // since 0x40000 alone registers nothing, 0x200 comes from 0x2000.
  EXPECT_EQ(ravel_core::convertEventMask(0x40000), 0u);
  // A single adapter bit can register several events: 0x38 is 0x20, 0x10 and 0x8.
  EXPECT_EQ(ravel_core::convertEventMask(0x20), 0x38u);
  EXPECT_EQ(ravel_core::convertEventMask(0x80000), 0x10000u);
}

// A breach's position in degrees, or in the engine's units of 180/2^25
// degree when degrees would lie off the globe; still off the globe, the
// breach comes without a position. Types 1 and 2 are entering and leaving.
TEST(LocEngineConvert, GeofenceBreachesMapTheirTypeAndReadPositionsInDegreesOrEngineUnits) {
  struct row {
    const char *name;
    double lat, lon;
    uint8_t engineType, type;
    bool hasPosition;
    double wantLat;
  } rows[] = {
      {"degrees", 51.5, -0.12, 1, 0, true, 51.5},
      {"engine units", 51.5 / 5.364418e-06, -0.12 / 5.364418e-06, 2, 1, true, 51.5},
      {"off the globe in both", 1e12, 0, 3, 4, false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> b(ln::kBreachBytes);
    ln::put<uint32_t>(b.data(), ln::breach::kId, 9);
    b[ln::breach::kType] = r.engineType;
    b[ln::breach::kPositionValid] = 1;
    ln::put<double>(b.data(), ln::breach::kLat, r.lat);
    ln::put<double>(b.data(), ln::breach::kLon, r.lon);
    ln::put<float>(b.data(), ln::breach::kUncMajor, 3.0f);
    ln::put<float>(b.data(), ln::breach::kUncMinor, 4.0f);
    uint32_t id = 0;
    // No row expects 0xff, so a type left unset would show.
    uint8_t type = 0xff;
    Location l;
    ASSERT_TRUE(ravel_core::convertGeofenceBreach(b.data(), ln::kBreachBytes, id, l, type));
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ((l.flags & LOCATION_HAS_LAT_LONG_BIT) != 0, r.hasPosition);
    if (!r.hasPosition) continue;
    // The table's rounded unit differs from 180/2^25 by about 6 parts in 10^9, or some 3e-7 degree
    // at 51.5, so an exact match cannot be asked for.
    EXPECT_NEAR(l.latitude, r.wantLat, 1e-6);
    EXPECT_FLOAT_EQ(l.accuracy, 5.0f);
  }
  uint32_t id = 0;
  uint8_t type = 0;
  Location l;
  EXPECT_FALSE(ravel_core::convertGeofenceBreach(nullptr, ln::kBreachBytes, id, l, type));
}

// The answer of the zero-power (0x38) and best available (0x42)
// positions: what each reports for a full position, a missing or unusable
// accuracy, a failed status.
TEST(LocEngineConvert, PositionsWithoutASessionNeedLatitudeLongitudeAndAccuracy) {
  namespace b = ln::best_pos;
  // One record goes through both converters, whose result codes differ: status 2 gives 1 from the
  // zero-power one and 11 from the other, while a missing accuracy gives 12 and 1.
  struct row {
    const char *name;
    uint32_t status;
    double lat;
    bool hunc;
    float acc;
    uint32_t zpp;   // result of the zero-power position
    uint8_t best;   // report status of the best available one
  } rows[] = {
      {"full", 0, 51.5, true, 12.5f, 0, 0},
      {"no accuracy", 0, 51.5, false, 0, 12, 1},
      {"negative accuracy", 0, 51.5, true, -1.0f, 12, 1},
      {"past the pole", 0, 90.5, true, 12.5f, 12, 1},
      {"status 2", 2, 51.5, true, 12.5f, 1, 11},
      {"status 3", 3, 51.5, true, 12.5f, 1, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> ind(ln::kBestPositionIndBytes);
    ln::put<uint32_t>(ind.data(), b::kStatus, r.status);
    ind[b::kLatValid] = ind[b::kLonValid] = 1;
    ln::put<double>(ind.data(), b::kLat, r.lat);
    ln::put<double>(ind.data(), b::kLon, -0.12);
    ind[b::kHuncValid] = r.hunc;
    ln::put<float>(ind.data(), b::kHunc, r.acc);
    ind[b::kTimeValid] = 1;
    ln::put<uint64_t>(ind.data(), b::kTime, 1767225600123ull);
    ind[b::kAltValid] = ind[b::kMslValid] = ind[b::kVuncValid] = ind[b::kSpeedValid] = 1;
    ln::put<float>(ind.data(), b::kAlt, 30.0f);
    ln::put<float>(ind.data(), b::kMsl, 28.0f);
    ln::put<float>(ind.data(), b::kVunc, 4.0f);
    ln::put<float>(ind.data(), b::kSpeed, 1.5f);
    Location z, w;
    EXPECT_EQ(ravel_core::convertZppFix(ind.data(), ind.size(), z), r.zpp);
    EXPECT_EQ(ravel_core::convertBestAvailablePosition(ind.data(), ind.size(), w), r.best);
    // The size is set even when the conversion fails.
    EXPECT_EQ(z.size, sizeof(Location));
    EXPECT_EQ(w.size, sizeof(Location));
    if (r.zpp == 0) {
      EXPECT_EQ(z.flags, 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x100);
      EXPECT_FLOAT_EQ(z.accuracy, 12.5f);
      EXPECT_DOUBLE_EQ(z.altitudeMeanSeaLevel, 28.0);
    } else {
      EXPECT_EQ(z.flags, 0);
    }
    // A zero-power position without one of the three keeps its time.
    EXPECT_EQ(z.timestamp, r.zpp == 1 ? 0u : 1767225600123ull);
    if (r.best == 0) {
      // The same record also supplied speed and height above mean sea level, but the best
      // available position leaves out 0x4 and 0x100, which the zero-power one sets.
      EXPECT_EQ(w.flags, 0x1 | 0x2 | 0x10 | 0x20);
      EXPECT_EQ(w.timestamp, 1767225600123ull);
    } else {
      EXPECT_EQ(w.flags, 0);
    }
  }
  Location l;
  EXPECT_EQ(ravel_core::convertZppFix(nullptr, ln::kBestPositionIndBytes, l), 1u);
  EXPECT_EQ(ravel_core::convertBestAvailablePosition(nullptr, ln::kBestPositionIndBytes, l), 1u);
}

TEST(LocEngineConvert, ADistancePositionTakesItsEllipseAsAccuracyAndStaysOnTheGlobe) {
  namespace d = ln::dist_pos;
  std::vector<uint8_t> ind(ln::kDistancePositionBytes);
  ln::put<uint64_t>(ind.data(), d::kTime, 1767225602000ull);
  ln::put<double>(ind.data(), d::kLat, 51.5002);
  ln::put<double>(ind.data(), d::kLon, -0.1198);
  // The sign disappears in the squares: -3 and 4 still give 5. A position report's negative
  // circle, by contrast, is dropped.
  ln::put<float>(ind.data(), d::kUncMajor, -3.0f);
  ln::put<float>(ind.data(), d::kUncMinor, 4.0f);
  ind[d::kSpeedValid] = 1;
  ln::put<float>(ind.data(), d::kSpeed, 1.7f);
  Location l;
  ASSERT_TRUE(ravel_core::convertDistancePosition(ind.data(), ind.size(), l));
  EXPECT_EQ(l.flags, 0x1 | 0x4 | 0x10);
  EXPECT_FLOAT_EQ(l.accuracy, 5.0f);
  EXPECT_EQ(l.timestamp, 1767225602000ull);
  ln::put<float>(ind.data(), d::kUncMajor, INFINITY);
  // A bad accuracy costs only the accuracy; the position is still delivered.
  ASSERT_TRUE(ravel_core::convertDistancePosition(ind.data(), ind.size(), l));
  EXPECT_EQ(l.flags & 0x10, 0) << "no accuracy rather than an infinite one";
  ln::put<double>(ind.data(), d::kLon, 180.5);
  // A longitude off the globe refuses the whole position, whereas a breach would still be reported
  // without one.
  EXPECT_FALSE(ravel_core::convertDistancePosition(ind.data(), ind.size(), l));
  EXPECT_FALSE(ravel_core::convertDistancePosition(ind.data(), ind.size() - 1, l));
}

}  // namespace
