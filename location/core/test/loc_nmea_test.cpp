// The NMEA generator's sentences: checksums, the satellite fields' limit,
// talkers, positions and the satellite sentences' split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loc_nmea.h"

namespace {

uint8_t xor_of(const std::string &s) {
  uint8_t x = 0;
  for (size_t i = 1; i < s.size(); i++) x ^= (uint8_t)s[i];
  return x;
}

// Each sentence ends in the checksum of its text and CR LF.
void expect_checksums(const std::vector<std::string> &out) {
  for (const std::string &s : out) {
    ASSERT_GE(s.size(), 6u) << s;
    const std::string body = s.substr(0, s.size() - 5);
    char want[8];
    snprintf(want, sizeof want, "*%02X\r\n", xor_of(body));
    EXPECT_EQ(s.substr(s.size() - 5), want) << s;
    EXPECT_LE(s.size(), kNmeaSentenceMax);
  }
}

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
  char tight[22] = "$GPGGA,,,,,,0,,,,,,,,";
  EXPECT_EQ(loc_nmea_put_checksum(tight, sizeof tight), 0);  // no room: nothing appended
  EXPECT_EQ(std::string(tight), "$GPGGA,,,,,,0,,,,,,,,");
}

TEST(LocNmea, FourteenGpsSatellitesGiveTwelveFieldsAndAGgaOfTwelve) {
  LocationExtended e{};
  e.flags = LOCATION_EXTENDED_HAS_USED_SVS | LOCATION_EXTENDED_HAS_DOP | LOCATION_EXTENDED_HAS_ALTITUDE_MSL;
  e.gpsUsedMask = 0x3fff;
  e.pdop = 1.9f, e.hdop = 1.2f, e.vdop = 1.5f;
  e.altitudeMeanSeaLevel = 33;
  std::vector<std::string> out;
  loc_nmea_generate_pos(fix(-33.5, 7.05), e, true, out);
  expect_checksums(out);
  const std::string *gsa = find(out, "$GPGSA,");
  ASSERT_NE(gsa, nullptr);
  EXPECT_EQ(gsa->substr(0, gsa->find('*')), "$GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1,1,1,1");
  const std::string *gga = find(out, "$GPGGA,");
  ASSERT_NE(gga, nullptr);
  EXPECT_EQ(gga->substr(0, gga->find('*')), "$GPGGA,000203.45,3330.0000,S,00703.0000,E,1,12,1,33,M,47,M,,");
  const std::string *rmc = find(out, "$GPRMC,");
  ASSERT_NE(rmc, nullptr);
  EXPECT_EQ(rmc->substr(0, rmc->find('*')), "$GPRMC,000203.45,A,3330.0000,S,00703.0000,E,19,45,010126,,,A,V");
  EXPECT_NE(find(out, "$GPVTG,45,T,45,M,19,N,36,K,A"), nullptr);
}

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
    loc_nmea_generate_pos(fix(1, 2), e, true, out);
    expect_checksums(out);
    for (const char *kind : {"VTG", "RMC", "GGA"})
      EXPECT_NE(find(out, std::string("$") + r.talker + kind), nullptr) << r.talker << kind;
  }
}

TEST(LocNmea, WithoutAFixOrATimeTheSentencesAreEmptyOrNone) {
  std::vector<std::string> out;
  loc_nmea_generate_pos(Location{}, LocationExtended{}, false, out);
  ASSERT_EQ(out.size(), 6u);
  expect_checksums(out);
  EXPECT_EQ(out[5], "$GPGGA,,,,,,0,,,,,,,,*66\r\n");
  out.clear();
  Location l = fix(1, 2);
  l.timestamp = 0;
  loc_nmea_generate_pos(l, LocationExtended{}, true, out);
  EXPECT_TRUE(out.empty());
}

TEST(LocNmea, FiveGpsL1SatellitesGiveTwoSentencesAndTheOtherSignalsEmptyOnes) {
  static GnssSvReport r{};
  r.size = sizeof r;
  r.count = 6;
  for (uint32_t i = 0; i < 5; i++) {
    r.svs[i].svId = (uint16_t)(i + 3);
    r.svs[i].constellation = 1;
    r.svs[i].signalType = 0x1;
    r.svs[i].elevation = 10.5f + i;
    r.svs[i].azimuth = 200.4f;
    r.svs[i].cN0 = i == 4 ? 0 : 30.6f;
  }
  r.svs[5].svId = 70;
  r.svs[5].constellation = 3;
  r.svs[5].signalType = 0x10;
  std::vector<std::string> out;
  loc_nmea_generate_sv(r, out);
  expect_checksums(out);
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(out[0].substr(0, out[0].find('*')), "$GPGSV,2,1,05,03,11,200,31,04,12,200,31,05,13,200,31,06,14,200,31,1");
  EXPECT_EQ(out[1].substr(0, out[1].find('*')), "$GPGSV,2,2,05,07,15,200,,1");
  EXPECT_EQ(out[2].substr(0, out[2].find('*')), "$GPGSV,1,1,0,8");
  EXPECT_EQ(out[3].substr(0, out[3].find('*')), "$GLGSV,1,1,01,06,00,000,,1");
}

}  // namespace
