// The fused location adapter through the API: the time-based multiplex,
// distance and batching sessions, single shots and their timeouts, and the
// best available position, against the stand-in engine.
#include <gtest/gtest.h>

#include "loc_api_fixture.h"
#include "loc_platform.h"
#include "spry_adapter.h"

namespace {

using loca::all_callbacks;
using loca::client;
using loca::engine;
using loca::wait_for;

std::vector<std::string> engine_calls_from(size_t from) {
  return std::vector<std::string>(engine()->calls.begin() + (long)from, engine()->calls.end());
}

TEST(FlpAdapter, TheEngineRunsAtTheSmallestIntervalAndFallsBackWhenItStops) {
  loca::boot([] {
    uint32_t a = client(all_callbacks()), b = client(all_callbacks());
    zubo_Location_Options slow{12, 5000, 0}, fast{12, 1000, 0};
    uint32_t s5 = 0, s1 = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &slow, &s5), 0u);
    wait_for("response", 1);
    size_t mark = engine()->calls.size();
    ASSERT_EQ(zubo_Loc_Start_Tracking(b, &fast, &s1), 0u);
    EXPECT_NE(s1, s5);
    wait_for("response", 2);
    ASSERT_EQ(zubo_Loc_Stop_Tracking(b, s1), 0u);
    wait_for("response", 3);
    ASSERT_EQ(zubo_Loc_Stop_Tracking(a, s5), 0u);
    loca::record r = wait_for("response", 4);
    EXPECT_EQ(r.a, 0u);
    EXPECT_EQ(r.b, s5);
    EXPECT_EQ(engine_calls_from(mark - 1),
              (std::vector<std::string>{"startTracking 5000", "startTracking 1000", "startTracking 5000", "stopFix"}));
    // A session nobody holds any more.
    ASSERT_EQ(zubo_Loc_Stop_Tracking(a, s5), 0u);
    EXPECT_EQ(wait_for("response", 5).a, ZUBO_LOCATION_ERROR_ID_NOT_FOUND);
  });
}

TEST(FlpAdapter, FixesReachOnlyClientsWithATrackingSession) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    client(all_callbacks());  // no session: gets nothing
    zubo_Location_Options o{12, 1000, 0};
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &o, &s), 0u);
    wait_for("response");
    engine()->postPosition(loca::fix(52.52, 13.405, 7), 2);  // a failed fix: only metadata
    engine()->postPosition(loca::fix(52.52, 13.405, 7), 0);
    loca::record t = wait_for("tracking");
    EXPECT_EQ(t.location.size, 72u);
    EXPECT_DOUBLE_EQ(t.location.latitude, 52.52);
    EXPECT_FLOAT_EQ(t.location.accuracy, 7);
    engine()->onTask([] {});
    EXPECT_EQ(loca::count("tracking"), 1u);
    // Metadata: the failed fix, then the first good fix once.
    engine()->postPosition(loca::fix(52.52, 13.405, 7), 0);
    engine()->onTask([] {});
    ASSERT_EQ(loca::count("meta"), 2u);
    EXPECT_EQ(wait_for("meta", 1).meta.engineStatus, 10u);
    EXPECT_EQ(wait_for("meta", 2).meta.engineStatus, 8u);
  });
}

TEST(FlpAdapter, DistanceSessionsAndUpdatesMoveBetweenTheTwoKinds) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    zubo_Location_Options near{12, 1000, 50};
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &near, &s), 0u);
    wait_for("response", 1);
    zubo_Location_Options timed{12, 2000, 0};
    ASSERT_EQ(zubo_Loc_Update_Tracking_Options(a, s, &timed), 0u);
    EXPECT_EQ(wait_for("response", 2).a, 0u);
    ASSERT_EQ(zubo_Loc_Stop_Tracking(a, s), 0u);
    wait_for("response", 3);
    std::string id = std::to_string(s);
    EXPECT_EQ(engine_calls_from(engine()->calls.size() - 4),
              (std::vector<std::string>{"startDistanceTracking " + id + " 50", "stopDistanceTracking " + id,
                                        "startTracking 2000", "stopFix"}));
  });
}

TEST(FlpAdapter, BatchesGoToBatchingClientsAndUnknownSessionsAreRefused) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    zubo_Location_Options o{12, 1000, 0};
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Batching(a, &o, &s), 0u);
    EXPECT_EQ(wait_for("response").a, 0u);
    ASSERT_EQ(zubo_Loc_Get_Batched_Locations(a, s, 5), 0u);
    EXPECT_EQ(wait_for("response", 2).a, 0u);
    EXPECT_EQ(engine()->calls.back(), "getBatchedLocations 5");
    engine()->postLocations({loca::fix(1, 2), loca::fix(3, 4)});
    loca::record b = wait_for("batching");
    EXPECT_EQ(b.a, 2u);
    EXPECT_DOUBLE_EQ(b.location.latitude, 1);
    ASSERT_EQ(zubo_Loc_Stop_Batching(a, s + 100), 0u);
    EXPECT_EQ(wait_for("response", 3).a, ZUBO_LOCATION_ERROR_ID_NOT_FOUND);
    ASSERT_EQ(zubo_Loc_Stop_Batching(a, s), 0u);
    EXPECT_EQ(wait_for("response", 4).a, 0u);
  });
}

TEST(FlpAdapter, ALoneSingleShotTimesOutAtTheThirdFiringOfItsTimer) {
  loca::boot([] {
    loct::write_file("/location/location.conf", "SINGLESHOT_TIMEOUT = 12000\n");
    uint32_t a = client(all_callbacks());
    uint32_t s = 0;
    ULONG t0 = tx_time_get();
    ASSERT_EQ(zubo_Loc_Get_Single_Shot(a, 0, &s), 0u);
    EXPECT_EQ(wait_for("response").a, 0u);
    EXPECT_EQ(engine()->calls.back(), "startSingleShot 12000");
    loca::record r = wait_for("singleshot");
    ULONG waited_ms = (tx_time_get() - t0) * 10;
    EXPECT_EQ(r.a, ZUBO_LOCATION_ERROR_TIMEOUT);
    EXPECT_EQ(r.location.flags, 0u);
    EXPECT_GE(waited_ms, 15000u);
    EXPECT_LT(waited_ms, 20000u);
  });
}

TEST(FlpAdapter, AGoodFixAnswersThePendingSingleShotAndHoldsTrackingMeanwhile) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    zubo_Location_Options o{12, 1000, 0};
    uint32_t track = 0, shot = 0;
    ASSERT_EQ(zubo_Loc_Get_Single_Shot(a, 0, &shot), 0u);
    wait_for("response", 1);
    size_t mark = engine()->calls.size();
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &o, &track), 0u);
    wait_for("response", 2);
    EXPECT_EQ(engine()->calls.size(), mark);  // the single shot keeps the engine
    engine()->postPosition(loca::fix(1, 2), 0);
    loca::record r = wait_for("singleshot");
    EXPECT_EQ(r.a, 0u);
    engine()->onTask([] {});
    EXPECT_EQ(engine()->calls.back(), "startTracking 1000");  // tracking resumes
  });
}

TEST(FlpAdapter, ALowPowerSingleShotIsAnsweredByAGoodZeroPowerFixAtOnce) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    engine()->zppResult = 0;
    engine()->zpp = loca::fix(10, 20, 500);
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Get_Single_Shot(a, 1, &s), 0u);
    loca::record r = wait_for("singleshot");
    EXPECT_EQ(r.a, 0u);
    EXPECT_FLOAT_EQ(r.location.accuracy, 500);
    // Too coarse for the threshold of 1000: the engine is asked for a WWAN fix.
    engine()->zpp = loca::fix(10, 20, 1500);
    ASSERT_EQ(zubo_Loc_Get_Single_Shot(a, 1, &s), 0u);
    wait_for("response", 2);
    EXPECT_EQ(engine()->calls.back(), "getBestAvailablePosition");
    EXPECT_EQ(loca::count("singleshot"), 1u);
  });
}

TEST(FlpAdapter, BestAvailablePositionMarksItsFixAndPassesResultTwelveOn) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    engine()->zppResult = LOCATION_ERROR_BEST_AVAIL_POS_INVALID;
    engine()->zpp = loca::fix(10, 20, 900);
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Get_Best_Available_Position(a, &s), 0u);
    EXPECT_EQ(wait_for("response").a, ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID);
    loca::record r = wait_for("singleshot");
    EXPECT_EQ(r.a, ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID);
    EXPECT_EQ(r.location.flags & ZUBO_LOCATION_BEST_AVAIL_POS_BIT, ZUBO_LOCATION_BEST_AVAIL_POS_BIT);
    // Another failure delivers nothing.
    engine()->zppResult = 1;
    ASSERT_EQ(zubo_Loc_Get_Best_Available_Position(a, &s), 0u);
    wait_for("response", 2);
    EXPECT_EQ(loca::count("singleshot"), 1u);
  });
}

TEST(FlpAdapter, CancellingTheSingleShotRestartsTrackingAndAnUnknownIdGivesFive) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    zubo_Location_Options o{12, 3000, 0};
    uint32_t track = 0, shot = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &o, &track), 0u);
    ASSERT_EQ(zubo_Loc_Get_Single_Shot(a, 0, &shot), 0u);
    ASSERT_EQ(zubo_Loc_Cancel_Single_Shot(a, shot), 0u);
    EXPECT_EQ(wait_for("response", 3).a, 0u);
    EXPECT_EQ(engine()->calls.back(), "startTracking 3000");
    ASSERT_EQ(zubo_Loc_Cancel_Single_Shot(a, shot), 0u);
    EXPECT_EQ(wait_for("response", 4).a, ZUBO_LOCATION_ERROR_ID_NOT_FOUND);
  });
}

TEST(FlpAdapter, BackoffTimeArrivesAsMetadata) {
  loca::boot([] {
    uint32_t a = client(all_callbacks());
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Get_Meta_Data(a, &s), 0u);
    loca::record m = wait_for("meta");
    EXPECT_EQ(m.meta.size, 20u);
    EXPECT_EQ(m.meta.flags, 1u);
    EXPECT_EQ(m.meta.backoffTime, 30000u);
    EXPECT_EQ(wait_for("response").b, s);
  });
}

}  // namespace

namespace {

TEST(FlpAdapter, PositionAndSatelliteSentencesReachNmeaClientsWhileASessionRuns) {
  loca::boot([] {
    uint32_t a = loca::client(loca::all_callbacks());
    // Without a session no sentence is made.
    loca::engine()->postPosition(loca::fix(52.52, 13.405, 7), 0);
    loca::engine()->onTask([] {});
    EXPECT_EQ(loca::count("nmea"), 0u);
    zubo_Location_Options o{12, 1000, 0};
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &o, &s), 0u);
    loca::wait_for("response");
    loca::engine()->postPosition(loca::fix(52.52, 13.405, 7), 0);
    loca::engine()->onTask([] {});
    // GSA, VTG, RMC and GGA, each alone, from a final fix.
    ASSERT_EQ(loca::count("nmea"), 4u);
    for (uint32_t i = 1; i <= 4; i++) EXPECT_EQ(loca::wait_for("nmea", i).b, 1u);
    static GnssSvReport rep{};
    rep.size = sizeof rep;
    loca::engine()->onTask([] { loca::engine()->reportSv(rep); });
    // An empty GSV for each of the ten system and signal pairs.
    ASSERT_EQ(loca::count("nmea"), 14u);
    EXPECT_EQ(loca::wait_for("nmea", 14).b, 3u);
  });
}

}  // namespace

namespace {

// While an integrity download is due (throttles off: always), a start is
// answered only once the pending timer has run out; after
// SPRY_INT_DL_RETRY_LIMIT delays a start runs at once.
TEST(FlpAdapter, AStartWaitsForTheDueIntegrityDownloadUpToTheRetryLimit) {
  ravel_spry::spry_entry_register();
  loca::boot([] {
    loct::write_file("/location/location.conf",
                     "SPRY_INT_DL_WAIT_TIME=5\nSPRY_INT_DL_RETRY_LIMIT=1\nSPRY_TEST_ENABLED=1\n"
                     "SPRY_THROTTLE_ENABLED=0\n");
    uint32_t a = client(all_callbacks());
    zubo_Location_Options o{12, 1000, 0};
    uint32_t id = 0;
    const uint64_t asked = loc_os_get_time_of_day();
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &o, &id), 0u);
    EXPECT_EQ(wait_for("response", 1).a, 0u);
    EXPECT_GE(loc_os_get_time_of_day() - asked, 5000u) << "held for the wait time";
    EXPECT_EQ(engine()->calls.back(), "startTracking 1000");
    const uint64_t again = loc_os_get_time_of_day();
    uint32_t id2 = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(a, &o, &id2), 0u);
    EXPECT_EQ(wait_for("response", 2).a, 0u);
    EXPECT_LT(loc_os_get_time_of_day() - again, 5000u) << "the limit reached";
    // As the orderly shutdown does: the assistance-data client goes.
    EXPECT_TRUE(ravel_core::LocDualContext::shutdownLocFgContext(3000));
    for (int i = 0; i < 300 && ravel_spry::SpryApis::client(); i++) tx_thread_sleep(1);
    EXPECT_EQ(ravel_spry::SpryApis::client(), nullptr);
  });
  ravel_core::setSpryEntry(nullptr);
}

}  // namespace
