// The NMEA generator's sentences: checksums, the satellite fields' limit,
// talkers, positions and the satellite sentences' split.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loc_api_v02.h"
#include "loc_nexo_v02.h"
#include "loc_nmea.h"

namespace {

// The generator calls this back for each sentence. Building the string from pointer and length
// copies the text, so the test may read it after the generator returns. ctx must be the vector
// that into() put in the sink.
void collect(void *ctx, const char *sentence, uint32_t length) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(sentence, length);
}
// The sink holds the address of out, not a copy, so out must outlive the generator call. Sentences
// are appended; a test that generates twice clears the vector in between.
loc_nmea_sink into(std::vector<std::string> &out) { return loc_nmea_sink{collect, &out}; }

// Starts at 1 because the checksum leaves out the "$". The caller must already have cut off the
// "*" and what follows.
uint8_t xor_of(const std::string &s) {
  uint8_t x = 0;
  for (size_t i = 1; i < s.size(); i++) x ^= (uint8_t)s[i];
  return x;
}

// Each sentence ends in the checksum of its text and CR LF.
void expect_checksums(const std::vector<std::string> &out) {
  for (const std::string &s : out) {
    // Guards the size() - 5 below, which would wrap around on a shorter string. A failed ASSERT
    // returns from this helper alone; the calling test goes on.
    ASSERT_GE(s.size(), 6u) << s;
    // The five characters cut off are "*", two hex digits, CR and LF, as in "*66\r\n".
    const std::string body = s.substr(0, s.size() - 5);
    char want[8];
    snprintf(want, sizeof want, "*%02X\r\n", xor_of(body));
    EXPECT_EQ(s.substr(s.size() - 5), want) << s;
    EXPECT_LE(s.size(), kNmeaSentenceMax);
  }
}

// A fix whose numbers are easy to follow into the sentences: 10 m/s is 19.44 knots or 36.00 km/h,
// and an altitude of 80 over a mean sea level altitude of 33 gives a geoid separation of 47.0.
Location fix(double lat, double lon) {
  Location l{};
  l.size = sizeof l;
  l.flags = LOCATION_HAS_LAT_LONG_BIT | LOCATION_HAS_SPEED_BIT | LOCATION_HAS_BEARING_BIT | LOCATION_HAS_ALTITUDE_BIT;
  l.latitude = lat;
  l.longitude = lon;
  l.speed = 10;
  l.bearing = 45.7f;
  l.altitude = 80;
  l.timestamp = 1767225723450ull;  // 2026-01-01 00:02:03.45 UTC
  return l;
}

// The comma-separated field `i` of a sentence (0 is the name), without the checksum.
std::string field(const std::string &s, int i) {
  // Without a "*", find gives npos and substr keeps the whole sentence.
  const std::string body = s.substr(0, s.find('*'));
  size_t at = 0;
  for (int k = 0; k < i; k++) {
    at = body.find(',', at);
    if (at == std::string::npos) return "<none>";
    at++;
  }
  // For the last field find gives npos; npos - at is still larger than what remains, and substr
  // cuts it to the end of the body.
  return body.substr(at, body.find(',', at) - at);
}

// Returns the first sentence that starts with prefix: rfind from position 0 compares at the start
// alone. The pointer goes into out and is void once out is changed.
const std::string *find(const std::vector<std::string> &out, const std::string &prefix) {
  for (const auto &s : out)
    if (s.rfind(prefix, 0) == 0) return &s;
  return nullptr;
}

TEST(LocNmea, TheChecksumIsTheXorAfterTheDollarInUpperCaseHex) {
  char s[64] = "$GPGGA,,,,,,0,,,,,,,,";
  const int n = loc_nmea_put_checksum(s, sizeof s);
  EXPECT_EQ(std::string(s), "$GPGGA,,,,,,0,,,,,,,,*66\r\n");
  EXPECT_EQ(n, (int)strlen(s));
  // The 21 characters and their NUL fill the array exactly, so the five of "*66\r\n" cannot fit.
  // The text must then stay as it was, with no partial checksum.
  char tight[22] = "$GPGGA,,,,,,0,,,,,,,,";
  EXPECT_EQ(loc_nmea_put_checksum(tight, sizeof tight), 0);  // no room: nothing appended
  EXPECT_EQ(std::string(tight), "$GPGGA,,,,,,0,,,,,,,,");
}

TEST(LocNmea, FourteenGpsSatellitesGiveTwelveFieldsAndAGgaOfTwelve) {
  LocationExtended e{};
  e.flags = LOCATION_EXTENDED_HAS_USED_SVS | LOCATION_EXTENDED_HAS_DOP | LOCATION_EXTENDED_HAS_ALTITUDE_MSL;
  // Bits 0 to 13 stand for satellites 1 to 14. GSA has twelve satellite fields, so 13 and 14 are
  // left out, and GGA's count is expected to agree with that list, not with the mask.
  e.gpsUsedMask = 0x3fff;
  e.pdop = 1.9f, e.hdop = 1.2f, e.vdop = 1.5f;
  e.altitudeMeanSeaLevel = 33;
  std::vector<std::string> out;
  // Latitude -33.5 is 33 degrees 30 minutes south, written 3330.0000,S. Longitude 7.05 is 7
  // degrees 3 minutes, written 00703.0000,E with the degrees padded to three digits.
  loc_nmea_generate_pos(fix(-33.5, 7.05), e, true, into(out));
  expect_checksums(out);
  const std::string *gsa = find(out, "$GPGSA,");
  ASSERT_NE(gsa, nullptr);
  EXPECT_EQ(gsa->substr(0, gsa->find('*')), "$GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.9,1.2,1.5,1");
  const std::string *gga = find(out, "$GPGGA,");
  ASSERT_NE(gga, nullptr);
  EXPECT_EQ(gga->substr(0, gga->find('*')), "$GPGGA,000203.45,3330.0000,S,00703.0000,E,1,12,1.2,33.0,M,47.0,M,,");
  const std::string *rmc = find(out, "$GPRMC,");
  ASSERT_NE(rmc, nullptr);
  EXPECT_EQ(rmc->substr(0, rmc->find('*')), "$GPRMC,000203.45,A,3330.0000,S,00703.0000,E,19.44,45.7,010126,,,A,V");
  EXPECT_NE(find(out, "$GPVTG,45.7,T,45.7,M,19.44,N,36.00,K,A"), nullptr);
}

// Satellites of two systems give the combined talker GN, those of Galileo alone give GA, and a fix
// that names no used satellites falls back to GP.
TEST(LocNmea, TalkersFollowTheSystemsUsed) {
  struct row {
    uint64_t gps, glo, gal;
    const char *talker;
  } rows[] = {{0x3, 0x1, 0, "GN"}, {0, 0, 0x7, "GA"}, {0, 0, 0, "GP"}};
  for (const row &r : rows) {
    LocationExtended e{};
    e.flags = LOCATION_EXTENDED_HAS_USED_SVS;
    e.gpsUsedMask = r.gps, e.gloUsedMask = r.glo, e.galUsedMask = r.gal;
    std::vector<std::string> out;
    loc_nmea_generate_pos(fix(1, 2), e, true, into(out));
    expect_checksums(out);
    for (const char *kind : {"VTG", "RMC", "GGA"})
      EXPECT_NE(find(out, std::string("$") + r.talker + kind), nullptr) << r.talker << kind;
  }
}

TEST(LocNmea, WithoutAFixOrATimeTheSentencesAreEmptyOrNone) {
  std::vector<std::string> out;
  loc_nmea_generate_pos(Location{}, LocationExtended{}, false, into(out));
  // Without a fix the reader still gets six sentences, with GGA last and its quality field 0.
  ASSERT_EQ(out.size(), 6u);
  expect_checksums(out);
  EXPECT_EQ(out[5], "$GPGGA,,,,,,0,,,,,,,,*66\r\n");
  out.clear();
  Location l = fix(1, 2);
  // A valid position with a zero timestamp gives no sentences at all, unlike the missing fix
  // above.
  l.timestamp = 0;
  loc_nmea_generate_pos(l, LocationExtended{}, true, into(out));
  EXPECT_TRUE(out.empty());
}

// Signals without satellites get no group beside those with some (gpsd
// takes an empty group for a new sky); a report without any gives the
// empty group of every signal.
TEST(LocNmea, FiveGpsL1SatellitesGiveTwoSentencesAndNoEmptyGroups) {
  static GnssSvReport r{};
  r.size = sizeof r;
  r.count = 6;
  for (uint32_t i = 0; i < 5; i++) {
    r.svs[i].svId = (uint16_t)(i + 3);
    r.svs[i].constellation = 1;
    r.svs[i].signalType = 0x1;
    // Elevations run 10.5, 11.5, 12.5 and so on, and are expected as 11, 12, 13: halves go up.
    // Rounding halves to even would give 10, 12, 12. Azimuth 200.4 becomes 200 and C/N0 30.6
    // becomes 31.
    r.svs[i].elevation = 10.5f + i;
    r.svs[i].azimuth = 200.4f;
    // The fifth satellite has no signal strength, so its C/N0 field must be empty, not 00.
    r.svs[i].cN0 = i == 4 ? 0 : 30.6f;
  }
  // A GLONASS satellite under the GL talker is numbered from 1, so 70 is listed as 70 - 64 = 06.
  r.svs[5].svId = 70;
  r.svs[5].constellation = 3;
  r.svs[5].signalType = 0x10;
  std::vector<std::string> out;
  loc_nmea_generate_sv(r, into(out));
  expect_checksums(out);
  // Five GPS satellites need two messages, four and one, and the GLONASS satellite one more. Any
  // empty group would raise the total above three.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].substr(0, out[0].find('*')), "$GPGSV,2,1,05,03,11,200,31,04,12,200,31,05,13,200,31,06,14,200,31,1");
  EXPECT_EQ(out[1].substr(0, out[1].find('*')), "$GPGSV,2,2,05,07,15,200,,1");
  EXPECT_EQ(out[2].substr(0, out[2].find('*')), "$GLGSV,1,1,01,06,00,000,,1");
  // The entries in svs stay filled, so this also shows that count alone decides what is listed.
  r.count = 0;
  out.clear();
  loc_nmea_generate_sv(r, into(out));
  expect_checksums(out);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0].substr(0, out[0].find('*')), "$GPGSV,1,1,0,1");
  EXPECT_EQ(out[1].substr(0, out[1].find('*')), "$GPGSV,1,1,0,8");
}

// A reader matches GSA's used satellites with GSV's by the NMEA numbers:
// GLONASS satellites are 65 to 96 there (GSV's GL talker gives 01 to 32,
// which readers take as 65 to 96), the others as their GSV gives them.
TEST(LocNmea, GsaListsTheUsedSatellitesByTheirNmeaNumbers) {
  LocationExtended e{};
  e.flags = LOCATION_EXTENDED_HAS_USED_SVS;
  e.gpsUsedMask = 0x5;           // 1, 3
  e.gloUsedMask = 0x80000003ull;  // GLONASS 65, 66, 96
  e.galUsedMask = 0x2;           // Galileo 302: E02
  std::vector<std::string> out;
  loc_nmea_generate_pos(fix(1, 2), e, true, into(out));
  expect_checksums(out);
  // With several systems in use the GSA sentences share the prefix "$GNGSA,", so they are told
  // apart by the system id. It is field 18: the name is 0, two mode fields, twelve satellites and
  // three DOPs follow.
  auto gsa_of = [&](const char *system) -> std::string {
    for (const std::string &s : out)
      if (s.rfind("$GNGSA,", 0) == 0 && field(s, 18) == system) return s.substr(0, s.find('*'));
    return "<none>";
  };
  EXPECT_EQ(gsa_of("1"), "$GNGSA,A,2,01,03,,,,,,,,,,,,,,1");
  EXPECT_EQ(gsa_of("2"), "$GNGSA,A,2,65,66,96,,,,,,,,,,,,,2");
  EXPECT_EQ(gsa_of("3"), "$GNGSA,A,2,02,,,,,,,,,,,,,,,3");
}

// From the modem's position report to the sentences: every fix time keeps
// its date and time of day, past 2038 and up to the year 9999.
TEST(LocNmea, FixTimesFromTheReportKeepTheirDateAndTimeOfDayPast2038) {
  namespace ln = loc_nexo;
  // RMC's date is ddmmyy, so 2100 shows as 00 and 9999 as 99. The two rows of 2100 lie twelve
  // hours apart, from noon on 28 February to midnight on 1 March; a false leap day would give
  // 290200 for the second.
  struct row {
    uint64_t ms;
    const char *time, *date;
  } rows[] = {
      {2147483647000ull, "031407.00", "190138"},  // the last second of a 32-bit time_t
      {2147483648000ull, "031408.00", "190138"},
      {4107499200990ull, "120000.99", "280200"},  // 2100 is no leap year
      {4107542400000ull, "000000.00", "010300"},
      {253402300799500ull, "235959.50", "311299"},  // 9999-12-31
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.ms);
    // The vector starts zeroed, so the validity bytes not set below stay 0 and the report carries
    // just latitude, longitude and time.
    std::vector<uint8_t> ind(ln::kPositionBytes);
    ind[ln::pos::kLatValid] = ind[ln::pos::kLonValid] = ind[ln::pos::kTimeValid] = 1;
    ln::put<double>(ind.data(), ln::pos::kLat, 48.5);
    ln::put<double>(ind.data(), ln::pos::kLon, 9.25);
    ln::put<uint64_t>(ind.data(), ln::pos::kTime, r.ms);
    Location l{};
    LocationExtended e{};
    uint32_t status = 9;
    ASSERT_TRUE(ravel_core::convertPositionReport(ind.data(), ind.size(), l, e, status));
    std::vector<std::string> out;
    loc_nmea_generate_pos(l, e, true, into(out));
    // The report names no used satellites, hence the GP talker.
    const std::string *rmc = find(out, "$GPRMC,"), *gga = find(out, "$GPGGA,");
    ASSERT_NE(rmc, nullptr);
    ASSERT_NE(gga, nullptr);
    EXPECT_EQ(field(*rmc, 1), r.time) << *rmc;
    EXPECT_EQ(field(*rmc, 2), "A") << *rmc;
    EXPECT_EQ(field(*rmc, 9), r.date) << *rmc;
    EXPECT_EQ(field(*gga, 1), r.time) << *gga;
  }
}

// Speed, course, altitude and DOPs keep their decimals, rounded, not cut.
TEST(LocNmea, NumbersAreRoundedToTheDecimalsTheSentencesCarry) {
  // In the second row course 359.96 rounds to 360.0 and must wrap to 0.0. Its geoid separation is
  // -1.04 + 3.26 = 2.22, written 2.2; subtracting the rounded altitudes would give 2.3.
  struct row {
    float speed, bearing, msl, pdop, hdop, vdop;
    double altitude;
    const char *knots, *kmh, *course, *alt, *geoid, *gsaDops, *ggaHdop;
  } rows[] = {
      {10, 270.5f, 12.5f, 1.96f, 0.94f, 1.56f, 80, "19.44", "36.00", "270.5", "12.5", "67.5", "2.0,0.9,1.6", "0.9"},
      {0.3f, 359.96f, -3.26f, 9.9f, 9.9f, 9.9f, -1.04, "0.58", "1.08", "0.0", "-3.3", "2.2", "9.9,9.9,9.9", "9.9"},
      {0, 0.04f, 0, 0.5f, 0.5f, 0.5f, 0, "0.00", "0.00", "0.0", "0.0", "0.0", "0.5,0.5,0.5", "0.5"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.knots);
    Location l = fix(1, 2);
    l.speed = r.speed, l.bearing = r.bearing, l.altitude = r.altitude;
    LocationExtended e{};
    e.flags = LOCATION_EXTENDED_HAS_USED_SVS | LOCATION_EXTENDED_HAS_DOP | LOCATION_EXTENDED_HAS_ALTITUDE_MSL;
    // Four GPS satellites and no others keep the talker at GP, which the lookups below rely on.
    e.gpsUsedMask = 0xf;
    e.altitudeMeanSeaLevel = r.msl, e.pdop = r.pdop, e.hdop = r.hdop, e.vdop = r.vdop;
    std::vector<std::string> out;
    loc_nmea_generate_pos(l, e, true, into(out));
    expect_checksums(out);
    const std::string *rmc = find(out, "$GPRMC,"), *gga = find(out, "$GPGGA,"), *vtg = find(out, "$GPVTG,"),
                      *gsa = find(out, "$GPGSA,");
    // The pointers are used unchecked from here on, so a missing sentence has to end the test.
    ASSERT_TRUE(rmc && gga && vtg && gsa);
    EXPECT_EQ(field(*rmc, 7), r.knots) << *rmc;
    EXPECT_EQ(field(*rmc, 8), r.course) << *rmc;
    EXPECT_EQ(field(*vtg, 1), r.course) << *vtg;
    EXPECT_EQ(field(*vtg, 5), r.knots) << *vtg;
    EXPECT_EQ(field(*vtg, 7), r.kmh) << *vtg;
    EXPECT_EQ(field(*gga, 8), r.ggaHdop) << *gga;
    EXPECT_EQ(field(*gga, 9), r.alt) << *gga;
    EXPECT_EQ(field(*gga, 11), r.geoid) << *gga;
    EXPECT_EQ(field(*gsa, 15) + "," + field(*gsa, 16) + "," + field(*gsa, 17), r.gsaDops) << *gsa;
  }
}

// A GSV group's message count is one digit: at most 9 messages of four
// satellites, and the count field says what the group lists.
TEST(LocNmea, AGsvGroupGivesAtMostNineMessagesAndThirtySixSatellites) {
  // 35 satellites fill eight messages and put three in the ninth; 36 fill nine exactly. From 37 on
  // the rest is dropped, and the count field must say 36.
  struct row {
    uint32_t inView, messages, listed;
  } rows[] = {{35, 9, 35}, {36, 9, 36}, {37, 9, 36}, {200, 9, 36}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.inView);
    static GnssSvReport rep{};
    // The static's initialiser runs once, so without this reset a row would start from the values
    // of the row before.
    rep = GnssSvReport{};
    rep.size = sizeof rep;
    rep.count = r.inView;  // the report holds at most 79
    // The loop goes by the array's size, not by inView: 200 would run past the end. Filling all
    // slots also means that a count cut to fit still covers real satellites.
    for (uint32_t i = 0; i < GNSS_SV_MAX; i++) {
      rep.svs[i].svId = (uint16_t)(i + 1);
      rep.svs[i].constellation = 1;
      rep.svs[i].signalType = 0x1;
      rep.svs[i].elevation = 45;
      rep.svs[i].cN0 = 40;
    }
    std::vector<std::string> out;
    loc_nmea_generate_sv(rep, into(out));
    expect_checksums(out);
    uint32_t messages = 0, listed = 0;
    for (const std::string &s : out) {
      // Skips other talkers and any empty GPS group, whose count field is "0", so that messages
      // numbers just the group under test.
      if (s.rfind("$GPGSV,", 0) != 0 || field(s, 3) == "0") continue;
      messages++;
      EXPECT_EQ(field(s, 1), std::to_string(r.messages)) << s;
      // Messages must arrive in order: the sentence's own number has to equal how many were seen
      // so far.
      EXPECT_EQ(field(s, 2), std::to_string(messages)) << s;
      EXPECT_EQ(field(s, 3), std::to_string(r.listed)) << s;
      // id, elevation, azimuth and C/N0 for each satellite, then the signal id
      const size_t fields = (size_t)std::count(s.begin(), s.begin() + (long)s.find('*'), ',') + 1;
      // Five fields belong to no satellite: name, message total, message number, satellite count
      // and signal id. A full message has 21 fields, (21 - 5) / 4 = 4; the last one for 35
      // satellites has 17, which gives 3.
      listed += (uint32_t)(fields - 5) / 4;
    }
    EXPECT_EQ(messages, r.messages);
    EXPECT_EQ(listed, r.listed);
  }
}

}  // namespace
