// The geofence adapter through the API: ids, the collective responses,
// breaches for their owner only, and an engine restart.
#include <gtest/gtest.h>

#include "loc_api_fixture.h"

namespace {

using loca::all_callbacks;
using loca::client;
using loca::engine;
using loca::wait_for;

struct three {
  zubo_Geofence_Option o[3];
  zubo_Geofence_Info i[3];
  three() {
    for (int k = 0; k < 3; k++) {
      o[k] = zubo_Geofence_Option{16, 3, 0, 1000, 0};
      i[k] = zubo_Geofence_Info{32, 0, 48.0 + k, 11.0, 100.0 * (k + 1)};
    }
  }
};

std::vector<uint32_t> add(uint32_t c, uint32_t n) {
  three g;
  uint32_t *ids = nullptr;
  EXPECT_EQ(zubo_Loc_Add_Geofences(c, n, g.o, g.i, &ids), 0u);
  return ids ? std::vector<uint32_t>(ids, ids + n) : std::vector<uint32_t>{};
}

TEST(GeofenceAdapter, ThreeGeofencesGetThreeIdsAtOnceAndOneResponseInTheSameOrder) {
  loca::boot([] {
    uint32_t c = client(all_callbacks());
    std::vector<uint32_t> ids = add(c, 3);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    loca::record r = wait_for("collective");
    EXPECT_EQ(r.a, 3u);
    EXPECT_EQ(r.ids, ids);
    EXPECT_EQ(r.errs, (std::vector<uint8_t>{0, 0, 0}));
    // One never added: 5 for it alone.
    uint32_t gone[] = {ids[1], 9999};
    ASSERT_EQ(zubo_Loc_Remove_Geofences(c, 2, gone), 0u);
    loca::record rm = wait_for("collective", 2);
    EXPECT_EQ(rm.errs, (std::vector<uint8_t>{0, ZUBO_LOCATION_ERROR_ID_NOT_FOUND}));
    EXPECT_EQ(rm.ids, (std::vector<uint32_t>{ids[1], 9999}));
  });
}

TEST(GeofenceAdapter, ABreachReachesOnlyTheClientThatAddedItAndSurvivesAnEngineRestart) {
  loca::boot([] {
    uint32_t mine = client(all_callbacks());
    std::vector<uint32_t> ids = add(mine, 1);
    wait_for("collective");
    uint32_t other = client(all_callbacks());
    add(other, 1);
    wait_for("collective", 2);
    engine()->postBreach(100, loca::fix(48, 11), 1);
    loca::record b = wait_for("breach");
    EXPECT_EQ(b.a, 1u);
    EXPECT_EQ(b.breach.size, 104u);
    EXPECT_EQ(b.ids, ids);
    EXPECT_EQ(b.breach.timestamp, 1234u);
    engine()->onTask([] {});
    EXPECT_EQ(loca::count("breach"), 1u);
    // The engine restarts: the geofences get new engine ids (102, 103).
    engine()->onTask([] { engine()->handleEngineUpEvent(); });
    engine()->onTask([] {});
    engine()->postBreach(102, loca::fix(48, 11), 2);
    loca::record again = wait_for("breach", 2);
    EXPECT_EQ(again.ids, ids);
    EXPECT_EQ(again.b, 2u);
  });
}

TEST(GeofenceAdapter, ARefusedAddReportsTheEnginesResultPerGeofence) {
  loca::boot([] {
    uint32_t c = client(all_callbacks());
    engine()->result = 1;
    add(c, 2);
    EXPECT_EQ(wait_for("collective").errs, (std::vector<uint8_t>{1, 1}));
  });
}

}  // namespace
