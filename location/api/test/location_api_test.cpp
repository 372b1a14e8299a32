// The front end: the location switch in its configuration, and adapters
// made with the first client that needs them and gone with the last.
#include <gtest/gtest.h>

#include <algorithm>

#include "loc_api_fixture.h"
#include "location_api.h"

namespace {

using loca::all_callbacks;

TEST(LocationApi, DisabledInTheConfigurationEveryClientIsRefusedUntilTheFileSaysOtherwise) {
  loca::boot([] {
    loct::write_file("/location/location.conf", "LOCATION_ENABLED = 0\n");
    zubo_Location_Callbacks cbs = all_callbacks();
    uint32_t id = 0;
    EXPECT_EQ(zubo_Loc_Init(&id, &cbs), ZUBO_LOCATION_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(zubo_Loc_Init(&id, &cbs), ZUBO_LOCATION_ERROR_NOT_SUPPORTED);
    loct::write_file("/location/location.conf", "LOCATION_ENABLED = 1\nBATCH_SIZE = 12\n");
    EXPECT_EQ(zubo_Loc_Init(&id, &cbs), ZUBO_LOCATION_ERROR_SUCCESS);
    ASSERT_NE(loc_front_end_settings(), nullptr);
    EXPECT_EQ(loc_front_end_settings()->batchSize, 12);
    EXPECT_EQ(loc_front_end_settings()->singleshotTimeout, 60000);
    // Without a control record location counts as enabled.
    EXPECT_EQ(loc_control_get_state(0), 1u);
  });
}

TEST(LocationApi, AdaptersComeWithTheFirstClientThatNeedsThemAndGoWithTheLast) {
  loca::boot([] {
    zubo_Location_Callbacks mandatory =
        all_callbacks({"tracking", "batching", "breach", "singleshot", "gnss", "meta", "nmea"});
    uint32_t bare = 0;
    ASSERT_EQ(zubo_Loc_Init(&bare, &mandatory), 0u);
    EXPECT_EQ(loca::engine(), nullptr);  // no adapter: no context, no engine
    uint32_t c = loca::client(all_callbacks());
    ASSERT_NE(loca::engine(), nullptr);
    loca::engine()->onTask([] {});
    auto &calls = loca::engine()->calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setBatchSize 40"), 1);
    zubo_Location_Options o{12, 1000, 0};
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(c, &o, &s), 0u);
    loca::wait_for("response");
    EXPECT_EQ(zubo_Loc_Deinit(c), 0u);
    loca::engine()->onTask([] {});
    EXPECT_EQ(calls.back(), "stopFix");  // the departing client's session
    EXPECT_EQ(zubo_Loc_Deinit(bare), 0u);
    // The last one went: both adapters were shut down and deleted; a new
    // client makes them again.
    size_t before = calls.size();
    uint32_t again = loca::client(all_callbacks());
    loca::engine()->onTask([] {});
    EXPECT_EQ(std::count(calls.begin() + (long)before, calls.end(), "setBatchSize 40"), 1);
    ASSERT_EQ(zubo_Loc_Start_Tracking(again, &o, &s), 0u);
    loca::wait_for("response", 2);
    EXPECT_EQ(calls.back(), "startTracking 1000");
  });
}

TEST(LocationApi, StartGetGnssDataIsAOneSecondTrackingSession) {
  loca::boot([] {
    uint32_t c = loca::client(all_callbacks());
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Get_Gnss_Data(c, &s), 0u);
    EXPECT_EQ(loca::wait_for("response").b, s);
    EXPECT_EQ(loca::engine()->calls.back(), "startTracking 1000");
    ASSERT_EQ(zubo_Loc_Stop_Get_Gnss_Data(c, s), 0u);
    loca::wait_for("response", 2);
    EXPECT_EQ(loca::engine()->calls.back(), "stopFix");
  });
}

}  // namespace

namespace {

uint32_t g_control_responses, g_control_last;
void on_control(LocationAPI *, uint32_t err, uint32_t) {
  g_control_last = err;
  g_control_responses++;
}

TEST(LocationApi, TheControlClientSwitchesWwanAndItsAnswersComeThroughItsCallback) {
  loca::boot([] {
    g_control_responses = 0;
    EXPECT_EQ(loc_control_get_state(1), 1u);  // no control record yet
    LocationControlAPI *control = LocationControlAPI::createInstance(LocationControlCallbacks{8, on_control});
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(LocationControlAPI::createInstance(LocationControlCallbacks{8, on_control}), nullptr);  // one only
    EXPECT_EQ(loc_control_get_state(0), 1u);
    EXPECT_EQ(loc_control_get_state(1), 0u);
    control->enable();
    EXPECT_EQ(loc_control_get_state(1), 1u);
    loca::engine()->onTask([] {});
    // The GNSS enable the adapter got when it was made ran before the
    // control callbacks arrived: only the WWAN enable is answered.
    EXPECT_EQ(g_control_responses, 1u);
    EXPECT_EQ(g_control_last, 0u);
    control->disable();
    EXPECT_EQ(loc_control_get_state(1), 0u);
    LocationControlAPI::destroy(control);
    EXPECT_EQ(loc_control_get_state(1), 1u);
  });
}

}  // namespace

namespace {

// The last client goes before the message task has run anything: the
// engine-up that the adapters' first open posts lands behind their
// clean-up, and must find them still there (the sanitizer checks).
TEST(LocationApi, ALastClientGoneAtOnceLeavesNoMessageForADeletedAdapter) {
  loca::boot([] {
    uint32_t c = loca::client(all_callbacks());
    EXPECT_EQ(zubo_Loc_Deinit(c), 0u);
    uint32_t again = loca::client(all_callbacks());
    zubo_Location_Options o{12, 1000, 0};
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(again, &o, &s), 0u);
    EXPECT_EQ(loca::wait_for("response").b, s);
    EXPECT_EQ(loca::engine()->calls.back(), "startTracking 1000");
  });
}

}  // namespace
