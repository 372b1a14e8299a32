// The location client's position keeping: which fixes change the shared
// position and which resource paths the LwM2M client is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iotapp_location.h"

namespace {

// Holds the paths reported through the fake client in kClient, in call order, so comparing the
// whole vector checks which fields were reported, their order and that nothing extra came.
std::vector<std::string> g_paths;
uint32_t g_interval, g_signals, g_single_shots_done;

// The initialisers are positional, so their order has to follow the fields of the struct. Signal
// bits are ORed together, which hides repeats; finished single shots are counted instead.
const iotapp_location_lwm2m kClient = {
    [] { return g_interval; },
    [] { g_single_shots_done++; },
    [](uint32_t bits) { g_signals |= bits; },
    [](const char *path) { g_paths.push_back(path); },
};

// Altitude and accuracy are the same in each fix made here, so they cannot cause a report when two
// such fixes are compared.
zubo_Location fix(double lat, double lon, float speed = 0, float bearing = 0, uint64_t time = 1000) {
  zubo_Location l{};
  l.size = sizeof l;
  l.latitude = lat;
  l.longitude = lon;
  l.altitudeMeanSeaLevel = 20.5;
  l.accuracy = 3.5f;
  l.speed = speed;
  l.bearing = bearing;
  l.timestamp = time;
  return l;
}

class IotappLocation : public testing::Test {
 protected:
  void SetUp() override {
    iotapp_location_set_lwm2m(&kClient);
    g_interval = 1;
    // A known starting point for every case.
    zubo_Location base = fix(45.0, 7.0, 2.0f, 90.0f, 500);
    // The shared position outlives a test, so this write may itself report paths, depending on
    // what the last test left. The records are therefore cleared after it, not before.
    update_common_gps_data(&base);
    g_paths.clear();
    g_signals = g_single_shots_done = 0;
  }
  void TearDown() override { iotapp_location_set_lwm2m(nullptr); }
};

TEST_F(IotappLocation, EachFieldThatMovesPastItsStepIsReportedByItsPath) {
  struct row {
    zubo_Location l;
    std::vector<std::string> paths;
  };
  const std::vector<row> rows = {
      {fix(45.000005, 7.0, 2.0f, 90.0f, 500), {}},                    // below the step
      {fix(45.00002, 7.0, 2.0f, 90.0f, 500), {"/6/0/0"}},             // latitude
      {fix(45.00002, 7.00002, 2.0f, 90.0f, 500), {"/6/0/1"}},         // longitude
      {fix(45.00002, 7.00002, 2.0f, 91.0f, 500), {"/6/0/4"}},         // the bearing alone: velocity
      {fix(45.00002, 7.00002, 3.0f, 91.0f, 500), {"/6/0/6", "/6/0/4"}},  // speed: speed and velocity
      {fix(45.00002, 7.00002, 3.0f, 91.0f, 900), {"/6/0/5"}},         // timestamp
  };
  for (const row &r : rows) {
    g_paths.clear();
    update_common_gps_data(&r.l);
    EXPECT_EQ(g_paths, r.paths) << r.l.latitude << " " << r.l.bearing;
  }
  iotapp_gps_data d{};
  // Starts at -1 so that the 0 expected below proves the call wrote it.
  float bearing = 0, accuracy = -1;
  get_m2m_gps_data(&d, &bearing, &accuracy);
  EXPECT_DOUBLE_EQ(d.latitude, 45.00002);
  EXPECT_DOUBLE_EQ(d.longitude, 7.00002);
  EXPECT_DOUBLE_EQ(d.altitude, 20.5) << "the altitude above mean sea level";
  EXPECT_FLOAT_EQ(d.radius, 3.5f);
  EXPECT_EQ(d.timestamp, 900u);
  EXPECT_FLOAT_EQ(d.speed, 3.0f);
  EXPECT_FLOAT_EQ(bearing, 91.0f);
  EXPECT_FLOAT_EQ(accuracy, 0.0f);
  get_m2m_gps_data(nullptr, &bearing, nullptr);  // nothing to copy into: no crash, nothing written
}

TEST_F(IotappLocation, ALongObjectIntervalKeepsTrackingFixesOutButNotSingleShots) {
  g_interval = 10;
  iotapp_location_tracking_cb(fix(46.0, 8.0));
  EXPECT_TRUE(g_paths.empty());
  iotapp_gps_data d{};
  get_m2m_gps_data(&d, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(d.latitude, 45.0) << "unchanged by tracking";

  iotapp_location_single_shot_cb(fix(46.0, 8.0), ZUBO_LOCATION_ERROR_SUCCESS);
  get_m2m_gps_data(&d, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(d.latitude, 46.0);
  EXPECT_EQ(g_single_shots_done, 1u);
  EXPECT_EQ(g_signals, IOTAPP_LOCATION_SINGLE_SHOT_SIGNAL);

  // 3 is the largest interval that still lets tracking through; the 10 used above kept the same
  // kind of fix out.
  g_interval = 3;
  iotapp_location_tracking_cb(fix(47.0, 8.0));
  get_m2m_gps_data(&d, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(d.latitude, 47.0) << "three seconds or less: tracking updates";
}

TEST_F(IotappLocation, ASingleShotThatFailsMarksTheFailureExceptForNoBestPosition) {
  struct row {
    uint32_t err;
    uint8_t failed;
  };
  // The no-best-position error sits between two real failures, so its 0 shows that the mark left
  // by the time-out does not linger.
  for (const row &r : {row{ZUBO_LOCATION_ERROR_TIMEOUT, 1}, row{ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID, 0},
                       row{ZUBO_LOCATION_ERROR_GENERAL_FAILURE, 1}}) {
    g_signals = 0;
    // These coordinates differ from the base, so a failed shot that stored its fix would show in
    // the latitude check after the loop.
    iotapp_location_single_shot_cb(fix(50.0, 9.0), r.err);
    EXPECT_EQ(iotapp_location_single_shot_failed(), r.failed) << r.err;
    EXPECT_EQ(g_signals, IOTAPP_LOCATION_SINGLE_SHOT_SIGNAL) << r.err;
  }
  iotapp_gps_data d{};
  get_m2m_gps_data(&d, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(d.latitude, 45.0) << "a failed shot keeps the position";
  // The loop ended on a general failure, so the mark stands at 1 here and the 0 expected below is
  // a real change.
  zubo_Location best = fix(45.0, 7.0, 2.0f, 90.0f, 500);
  best.flags = ZUBO_LOCATION_BEST_AVAIL_POS_BIT;
  iotapp_location_single_shot_cb(best, ZUBO_LOCATION_ERROR_SUCCESS);
  EXPECT_EQ(iotapp_location_single_shot_failed(), 0) << "a best available position clears it";
}

}  // namespace
