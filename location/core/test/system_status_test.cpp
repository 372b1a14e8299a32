// The system status: PQWM1 sentences parsed into the time and RF lists,
// repeats and other sentences refused, the lists kept to five, and the
// lock free for another thread afterwards.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "loc_nmea.h"
#include "system_status.h"

namespace {

using ravel_core::SystemStatus;
using ravel_core::SystemStatusReports;

// A PQWM1 sentence with `fields` fields after the name, field n holding
// base + n.
std::string pqwm1(uint32_t fields, uint32_t base) {
  std::string s = "$PQWM1";
  for (uint32_t n = 1; n <= fields; n++) s += "," + std::to_string(base + n);
  char buf[512];
  snprintf(buf, sizeof buf, "%s", s.c_str());
  loc_nmea_put_checksum(buf, sizeof buf);
  return buf;
}

struct StatusTest : ::testing::Test {
  SystemStatus *ss = nullptr;
  void SetUp() override { ss = SystemStatus::getInstance(this); }
  void TearDown() override { SystemStatus::destroyInstance(); }
};

TEST_F(StatusTest, ThirtyFieldsAreParsedAndTwentyNineStoreZeroItems) {
  ASSERT_NE(ss, nullptr);
  const std::string s = pqwm1(30, 1000);
  ASSERT_TRUE(ss->setNmeaString(s.c_str(), (uint32_t)s.size()));
  SystemStatusReports r;
  ss->getReport(r, true);
  ASSERT_EQ(r.mTimeAndClock.size(), 1u);
  EXPECT_EQ(r.mTimeAndClock[0].mGpsWeek, 1001u);
  EXPECT_EQ(r.mTimeAndClock[0].mLeapSeconds, 1023u);
  EXPECT_EQ(r.mRfAndParams[0].mPgaGain, 1009u);
  EXPECT_EQ(r.mRfAndParams[0].mRfField17, 1017u);
  EXPECT_EQ(r.mRfAndParams[0].mGalBpAmpQ, 1030u);
  const std::string shortOne = pqwm1(29, 2000);
  ASSERT_TRUE(ss->setNmeaString(shortOne.c_str(), (uint32_t)shortOne.size()));
  ss->getReport(r, true);
  EXPECT_EQ(r.mTimeAndClock[0].mGpsWeek, 0u);
  EXPECT_EQ(r.mRfAndParams[0].mPgaGain, 0u);
}

// The engine decides how many fields a sentence has: up to the sentence
// bound, every one is counted and the first thirty are read, however many
// follow.
TEST_F(StatusTest, ASentenceOfTwoThousandFieldsGivesItsFirstThirty) {
  std::string s = pqwm1(30, 1000);
  s.resize(s.rfind('*'));
  while (s.size() < 4000) s += ",7";
  s += "*00";
  ASSERT_TRUE(ss->setNmeaString(s.c_str(), (uint32_t)s.size()));
  SystemStatusReports r;
  ss->getReport(r, true);
  ASSERT_EQ(r.mTimeAndClock.size(), 1u);
  EXPECT_EQ(r.mTimeAndClock[0].mGpsWeek, 1001u);
  EXPECT_EQ(r.mRfAndParams[0].mGalBpAmpQ, 1030u);
}

TEST_F(StatusTest, RepeatsAndOtherSentencesChangeNothingAndTheListsKeepTheNewestFive) {
  const std::string s = pqwm1(30, 0);
  EXPECT_TRUE(ss->setNmeaString(s.c_str(), (uint32_t)s.size()));
  EXPECT_FALSE(ss->setNmeaString(s.c_str(), (uint32_t)s.size()));
  const char gga[] = "$GPGGA,,,,,,0,,,,,,,,*66\r\n";
  EXPECT_FALSE(ss->setNmeaString(gga, sizeof gga - 1));
  const std::string big = "$PQWM1," + std::string(4100, '1');
  EXPECT_FALSE(ss->setNmeaString(big.c_str(), (uint32_t)big.size()));
  SystemStatusReports r;
  ss->getReport(r, false);
  EXPECT_EQ(r.mTimeAndClock.size(), 1u);
  for (uint32_t i = 1; i <= 7; i++) {
    const std::string n = pqwm1(30, 100 * i);
    ASSERT_TRUE(ss->setNmeaString(n.c_str(), (uint32_t)n.size()));
  }
  // From another thread: the status lock was given back.
  std::thread([&] { ss->getReport(r, false); }).join();
  ASSERT_EQ(r.mTimeAndClock.size(), 5u);
  EXPECT_EQ(r.mTimeAndClock.front().mGpsWeek, 301u);
  EXPECT_EQ(r.mTimeAndClock.back().mGpsWeek, 701u);
  EXPECT_EQ(r.mRfAndParams.size(), 5u);
}

TEST(SystemStatus, WithoutAnOwnerNoInstanceIsMadeAndEmptyListsReportEmpty) {
  EXPECT_EQ(SystemStatus::getInstance(nullptr), nullptr);
  int owner = 0;
  SystemStatus *ss = SystemStatus::getInstance(&owner);
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(SystemStatus::getInstance(nullptr), ss);
  SystemStatusReports r;
  r.mTimeAndClock.resize(2);
  ss->getReport(r, true);
  EXPECT_TRUE(r.mTimeAndClock.empty());
  EXPECT_TRUE(r.mRfAndParams.empty());
  SystemStatus::destroyInstance();
}

}  // namespace
