// The location engine against the modem peer's location service: an
// adapter registered through the shared context opens the engine, a
// tracking session gets the scenario track's points at the interval asked,
// a single shot one fix, a changed track changes the fixes, and geofences
// are breached as the track crosses them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board_modem.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "loc_api_v02.h"
#include "location_api.h"
#include "modem_client.h"
#include "modem_wait.h"
#include "mproc_test_env.h"
#include "nexo_fw.h"
#include "xport_smem.h"

namespace {

using modem_wait::eventually;

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

class Recorder : public ravel_core::RavelAdapterBase {
public:
  std::mutex m;
  std::vector<Location> fixes;
  std::vector<uint32_t> statuses;
  std::vector<uint32_t> svCounts;
  uint32_t ups = 0, downs = 0;
  std::vector<std::pair<uint32_t, uint8_t>> breaches;  // engine geofence id, type
  explicit Recorder(ravel_core::ContextBase *c) : RavelAdapterBase(0x1 | 0x2, c, 0, 0) {}
  bool reportPosition(const Location &l, const LocationExtended &, uint32_t status) override {
    std::lock_guard<std::mutex> g(m);
    fixes.push_back(l);
    statuses.push_back(status);
    return false;
  }
  bool reportGeofenceBreach(uint32_t id, const Location &l, uint8_t type, uint64_t) override {
    std::lock_guard<std::mutex> g(m);
    breaches.emplace_back(id, type);
    fixes.push_back(l);
    return true;
  }
  std::vector<std::pair<uint32_t, uint8_t>> breachList() {
    std::lock_guard<std::mutex> g(m);
    return breaches;
  }
  std::vector<std::vector<Location>> batches;
  bool reportLocations(const Location *ls, uint32_t n) override {
    std::lock_guard<std::mutex> g(m);
    batches.emplace_back(ls, ls + n);
    return true;
  }
  std::vector<std::vector<Location>> batchList() {
    std::lock_guard<std::mutex> g(m);
    return batches;
  }
  std::vector<std::pair<Location, uint8_t>> wwan;  // location, failed flag
  bool reportWwanZppFix(const Location &l, uint8_t failed, uint32_t) override {
    std::lock_guard<std::mutex> g(m);
    wwan.emplace_back(l, failed);
    return true;
  }
  std::vector<std::pair<Location, uint8_t>> wwanList() {
    std::lock_guard<std::mutex> g(m);
    return wwan;
  }
  bool reportSv(const GnssSvReport &r) override {
    std::lock_guard<std::mutex> g(m);
    svCounts.push_back(r.count);
    return true;
  }
  void handleEngineUpEvent() override {
    std::lock_guard<std::mutex> g(m);
    ups++;
  }
  void handleEngineDownEvent() override {
    std::lock_guard<std::mutex> g(m);
    downs++;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return fixes.size();
  }
  Location at(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return fixes.at(i);
  }
  uint32_t upCount() {
    std::lock_guard<std::mutex> g(m);
    return ups;
  }
};

const char kTrack[] =
    "0:51.5:-0.12:30:1.5:90:5:8;1:51.5001:-0.1199:31:1.6:91:6:9;2:51.5002:-0.1198:32:1.7:92:7:10;"
    "3:51.5003:-0.1197:33:1.8:93:8:11";
constexpr uint64_t kStart = 1767225600000ull;

void with_engine(const std::function<void(Recorder &, ravel_core::RavelApiV02 &)> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-locengine-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << "gnss.track " << kTrack << "\ngnss.time " << kStart << "\n";
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc(
      [&] {
        glink_init();
        xport_smem_init();
        ipc_router_init();
        nexo_fw_init();
        location_reset_state();
        ravel_core::loc_api_v02_register();
        ravel_core::ContextBase *ctx = ravel_core::LocDualContext::getLocFgContext("LocHalWorker");
        ASSERT_NE(ctx, nullptr);
        auto *api = dynamic_cast<ravel_core::RavelApiV02 *>(ctx->getLocApi());
        ASSERT_NE(api, nullptr);
        auto *rec = new Recorder(ctx);
        ASSERT_TRUE(eventually([&] { return rec->upCount() == 1; }));
        body(*rec, *api);
        api->stopFix();
        // The shared context lives as long as the firmware; the adapter
        // leaves the engine's table before it goes.
        delete rec;
        // The client goes with the processor's links.
        api->close();
      },
      BOARD_CLOCK_REAL);
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

TEST(LocEnginePeer, ATrackingSessionFollowsTheTrackAtItsIntervalAndStops) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    EXPECT_FALSE(api.inSession());
    LocationOptions o{16, 1000, 0, 0};
    ASSERT_EQ(api.startTracking(o, 1), 0u);
    EXPECT_TRUE(api.inSession());
    ASSERT_TRUE(eventually([&] { return rec.count() >= 3; })) << ask("loc");
    const double lats[] = {51.5, 51.5001, 51.5002};
    for (size_t i = 0; i < 3; i++) {
      Location l = rec.at(i);
      SCOPED_TRACE(i);
      EXPECT_EQ(l.flags & 0x1f, 0x1f);
      EXPECT_DOUBLE_EQ(l.latitude, lats[i]);
      EXPECT_EQ(l.timestamp, kStart + 1000 * i);
      EXPECT_FLOAT_EQ(l.accuracy, 5.0f + i);
      EXPECT_FLOAT_EQ(l.speed, 1.5f + 0.1f * i);
      EXPECT_FLOAT_EQ(l.bearing, 90.0f + i);
    }
    {
      std::lock_guard<std::mutex> g(rec.m);
      ASSERT_GE(rec.svCounts.size(), 2u);
      EXPECT_EQ(rec.svCounts[0], 8u);
      EXPECT_EQ(rec.svCounts[1], 9u);
    }
    ASSERT_EQ(api.stopFix(), 0u);
    EXPECT_FALSE(api.inSession());
    EXPECT_NE(ask("loc").find("starts 1 "), std::string::npos);
    EXPECT_NE(ask("loc").find("active 0"), std::string::npos);
  });
}

TEST(LocEnginePeer, ASingleShotGivesOneFixAndAChangedTrackChangesTheFixes) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    SingleShotOptions s{12, 0, 0, 30000};
    ASSERT_EQ(api.startSingleShot(s, 2), 0u);
    ASSERT_TRUE(eventually([&] { return ask("loc").find("active 0") != std::string::npos && rec.count() == 1; }))
        << ask("loc");
    EXPECT_DOUBLE_EQ(rec.at(0).latitude, 51.5);
    ASSERT_EQ(api.stopFix(), 0u);
    EXPECT_EQ(ask("scenario set gnss.track 0:-33.9:151.2:5:0:0:3:6").rfind("OK", 0), 0u);
    LocationOptions o{16, 500, 0, 0};
    ASSERT_EQ(api.startTracking(o, 0), 0u);
    ASSERT_TRUE(eventually([&] { return rec.count() >= 3; })) << ask("loc");
    EXPECT_DOUBLE_EQ(rec.at(1).latitude, -33.9);
    EXPECT_DOUBLE_EQ(rec.at(2).longitude, 151.2);
    EXPECT_EQ(rec.at(2).timestamp - rec.at(1).timestamp, 500u);
  });
}

TEST(LocEnginePeer, AServiceRestartReopensTheEngineWithItsMaskAndTellsTheAdapters) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    const uint32_t mask = api.openMask();
    EXPECT_EQ(mask, 0x3u);
    api.errorCb(nullptr, kLocClientServiceRestart);
    // Down, up from the callback, then up again once the engine reopened.
    ASSERT_TRUE(eventually([&] { return rec.upCount() == 3; }));
    {
      std::lock_guard<std::mutex> g(rec.m);
      EXPECT_EQ(rec.downs, 1u);
    }
    EXPECT_EQ(api.openMask(), mask);
    LocationOptions o{16, 1000, 0, 0};
    ASSERT_EQ(api.startTracking(o, 1), 0u);
    ASSERT_TRUE(eventually([&] { return rec.count() >= 1; })) << ask("loc");
  });
}

// The track walks north-east by about 13 m a second. Fence A lies on its
// last point: entered once. Fence B lies on its first: entered at the first
// look, left a second on. Fence C lies far away: never breached.
TEST(LocEnginePeer, GeofencesAreEnteredAndLeftAsTheTrackCrossesThemAndRemovedOnce) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    GeofenceOption both{16, 0x3, 0, 1000, 0};
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(api.addGeofence(a, 11, both, GeofenceInfo{32, 0, 51.5003, -0.1197, 12}, 2), 0u);
    ASSERT_EQ(api.addGeofence(b, 12, both, GeofenceInfo{32, 0, 51.5, -0.12, 12}, 2), 0u);
    ASSERT_EQ(api.addGeofence(c, 13, both, GeofenceInfo{32, 0, 48.85, 2.35, 500}, 2), 0u);
    EXPECT_NE(a, b);
    // Refused by the service: a radius of 0 or a centre off the globe.
    uint32_t bad = 77;
    EXPECT_EQ(api.addGeofence(bad, 14, both, GeofenceInfo{32, 0, 51.5, -0.12, 0}, 2), 1u);
    EXPECT_EQ(api.addGeofence(bad, 15, both, GeofenceInfo{32, 0, 91.0, -0.12, 10}, 2), 1u);
    EXPECT_EQ(bad, 77u);
    ASSERT_TRUE(eventually([&] { return rec.breachList().size() >= 3; })) << ask("loc");
    const auto got = rec.breachList();
    using breach = std::pair<uint32_t, uint8_t>;
    const std::vector<breach> want = {{b, 0}, {b, 1}, {a, 0}}, first(got.begin(), got.begin() + 3);
    EXPECT_EQ(first, want);
    const Location entered = rec.at(2);
    EXPECT_EQ(entered.flags & 0x13, 0x13u);
    EXPECT_DOUBLE_EQ(entered.latitude, 51.5003);
    EXPECT_EQ(api.removeGeofence(a, 16), 0u);
    EXPECT_EQ(api.removeGeofence(a, 17), 1u);
    EXPECT_NE(ask("loc").find("geofences 2 "), std::string::npos) << ask("loc");
    EXPECT_EQ(api.removeGeofence(b, 18), 0u);
    EXPECT_EQ(api.removeGeofence(c, 19), 0u);
  });
}

// Batching on the engine's message task, as the fused location adapter
// runs it: a batch of 3 is full after three intervals, is read at the full
// event in the track's order; one of 12 is read in fives.
TEST(LocEnginePeer, ABatchFillsFromTheTrackIsReadWhenFullAndIsReleased) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    auto on_task = [&](const std::function<void()> &f) {
      struct run : LocMsg {
        std::function<void()> f;
        std::atomic<bool> *done;
        void proc() const override {
          f();
          *done = true;
        }
      };
      std::atomic<bool> done{false};
      auto *m = new run();
      m->f = f;
      m->done = &done;
      api.sendMsg(m);
      // The message writes done, and f works in the test's frame.
      ASSERT_TRUE(eventually("the message to run", [&] { return done.load(); }, 120, hx::after_failure::wait));
    };
    // Without an engine batch size nothing is asked.
    on_task([&] { api.getBatchedLocations(5); });
    ASSERT_EQ(rec.batchList().size(), 1u);
    EXPECT_TRUE(rec.batchList()[0].empty());
    uint32_t started = 1, updated = 1;
    on_task([&] {
      updated = api.updateEvtMask(0x800, false);
      api.setBatchSize(3);
      started = api.startBatching(21, LocationOptions{16, 1000, 0xFFFFFFFFu, 0}, 1, 0, 0);
    });
    ASSERT_EQ(updated, 0u);
    ASSERT_EQ(started, 0u);
    EXPECT_EQ(api.engineBatchSize(), 3u);
    ASSERT_TRUE(eventually([&] { return rec.batchList().size() >= 2; })) << ask("loc");
    const std::vector<Location> full = rec.batchList()[1];
    ASSERT_EQ(full.size(), 3u);
    const double lats[] = {51.5, 51.5001, 51.5002};
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_DOUBLE_EQ(full[i].latitude, lats[i]);
      EXPECT_EQ(full[i].timestamp, kStart + 1000 * i);
      EXPECT_EQ(full[i].flags & 0x1f, 0x1fu);
    }
    uint32_t stopped = 1, released = 1, again = 0;
    on_task([&] {
      stopped = api.stopBatching(21);
      released = api.releaseBatching();
      again = api.releaseBatching();
    });
    EXPECT_EQ(stopped, 0u);
    EXPECT_EQ(released, 0u);
    EXPECT_EQ(again, 1u);
    EXPECT_EQ(api.engineBatchSize(), 0u);
    // Twelve fixes come in three reads (5, 5 and 2), oldest first.
    on_task([&] {
      api.setBatchSize(12);
      started = api.startBatching(22, LocationOptions{16, 100, 0xFFFFFFFFu, 0}, 1, 0, 0);
    });
    ASSERT_EQ(started, 0u);
    ASSERT_TRUE(eventually([&] { return rec.batchList().size() >= 3; })) << ask("loc");
    const std::vector<Location> twelve = rec.batchList()[2];
    ASSERT_EQ(twelve.size(), 12u);
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(twelve[i].timestamp, kStart + 100 * i) << i;
    on_task([&] { stopped = api.stopBatching(22); });
    EXPECT_EQ(stopped, 0u);
  });
}

// One number of the peer's "loc" line, the word before it given.
uint64_t loc_number(const std::string &word) {
  const std::string line = ask("loc");
  const size_t at = line.find(" " + word + " ");
  return at == std::string::npos ? ~0ull : strtoull(line.c_str() + at + word.size() + 2, nullptr, 10);
}

// The track's legs are 13.098 m each, 26.196 m after two. A session of 26
// m reports the third point, not the second; one of 27 m the fourth, and
// counts afresh after it; one of 40 m never reports.
TEST(LocEnginePeer, ADistanceSessionReportsOnceTheTrackMovedItsDistanceAndNotBefore) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    EXPECT_FALSE(api.distanceTracking());
    ASSERT_EQ(api.startDistanceTracking(3, LocationOptions{16, 1000, 26, 0}), 0u);
    ASSERT_EQ(api.startDistanceTracking(4, LocationOptions{16, 0, 27, 0}), 0u);
    ASSERT_EQ(api.startDistanceTracking(5, LocationOptions{16, 500, 40, 0}), 0u);
    EXPECT_TRUE(api.distanceTracking());
    // Every session has looked at the whole track.
    ASSERT_TRUE(eventually([&] { return loc_number("dlooks") == 9; })) << ask("loc");
    EXPECT_EQ(loc_number("dreports"), 2u);
    ASSERT_TRUE(eventually([&] { return rec.count() == 2; })) << ask("loc");
    const double lats[] = {51.5002, 51.5003};
    for (size_t i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      const Location l = rec.at(i);
      EXPECT_DOUBLE_EQ(l.latitude, lats[i]);
      EXPECT_EQ(l.timestamp, kStart + 2000 + 1000 * i);
      EXPECT_EQ(l.flags & 0x1f, 0x1f);
      EXPECT_FLOAT_EQ(l.accuracy, 7.0f + i);
    }
    {
      std::lock_guard<std::mutex> g(rec.m);
      EXPECT_EQ(rec.statuses, (std::vector<uint32_t>{0, 0}));
    }
    EXPECT_EQ(api.stopDistanceTracking(4), 0u);
    EXPECT_EQ(api.stopDistanceTracking(4), 1u) << "stopped once";
    EXPECT_EQ(api.stopDistanceTracking(3), 0u);
    EXPECT_EQ(api.stopDistanceTracking(5), 0u);
    EXPECT_FALSE(api.distanceTracking());
    EXPECT_EQ(loc_number("distance"), 0u);
  });
}

// The zero-power position is the engine's last fix with that fix's time
// (so its age), answered at once; the best available position brings the
// same fix later as a report. Before any fix neither has a position.
TEST(LocEnginePeer, TheZeroPowerAndBestAvailablePositionsAreTheLastFixWithItsTime) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    Location none{};
    EXPECT_EQ(api.getWwanZppFix(none), 12u);
    EXPECT_EQ(none.flags, 0);
    EXPECT_EQ(api.getBestAvailablePosition(), 0u);
    ASSERT_TRUE(eventually([&] { return rec.wwanList().size() == 1; })) << ask("loc");
    EXPECT_EQ(rec.wwanList()[0].second, 1u) << "no position: failed";

    ASSERT_EQ(api.startTracking(LocationOptions{16, 1000, 0, 0}, 1), 0u);
    ASSERT_TRUE(eventually([&] { return rec.count() >= 2; })) << ask("loc");
    ASSERT_EQ(api.stopFix(), 0u);
    // Every fix the peer sent has arrived: the last one is the newest.
    ASSERT_TRUE(eventually([&] { return rec.count() == loc_number("reports"); })) << ask("loc");
    const Location last = rec.at(rec.count() - 1);
    Location zpp{};
    ASSERT_EQ(api.getWwanZppFix(zpp), 0u);
    EXPECT_EQ(zpp.timestamp, last.timestamp);
    EXPECT_DOUBLE_EQ(zpp.latitude, last.latitude);
    EXPECT_DOUBLE_EQ(zpp.longitude, last.longitude);
    EXPECT_FLOAT_EQ(zpp.accuracy, last.accuracy);
    EXPECT_EQ(zpp.flags, 0x11f);
    EXPECT_EQ(api.getBestAvailablePosition(), 0u);
    ASSERT_TRUE(eventually([&] { return rec.wwanList().size() == 2; })) << ask("loc");
    const auto best = rec.wwanList()[1];
    EXPECT_EQ(best.second, 0u);
    EXPECT_EQ(best.first.timestamp, last.timestamp);
    EXPECT_DOUBLE_EQ(best.first.latitude, last.latitude);
    EXPECT_EQ(best.first.flags, 0x13);
    EXPECT_EQ(loc_number("zpp"), 2u);
    EXPECT_EQ(loc_number("best"), 2u);
  });
}

// The energy since this start counts its fixes; since the first start it
// adds what the earlier ones used, past 32 bits.
TEST(LocEnginePeer, TheEnergyQueryGivesThisStartsFixesOnTopOfTheEarlierStarts) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    ASSERT_EQ(ask("scenario set gnss.energy 123456789012").rfind("OK", 0), 0u);
    LocationMetaData md{};
    md.size = 99;
    ASSERT_EQ(api.getGnssEnergyConsumed(md), 0u);
    EXPECT_EQ(md.size, 0u);
    EXPECT_EQ(md.flags, 0xcu);
    EXPECT_EQ(md.energySinceLastBoot, 0u);
    EXPECT_EQ(md.energySinceFirstBoot, 123456789012ull);
    ASSERT_EQ(api.startSingleShot(SingleShotOptions{12, 0, 0, 30000}, 2), 0u);
    ASSERT_TRUE(eventually([&] { return ask("loc").find("active 0") != std::string::npos && rec.count() == 1; }))
        << ask("loc");
    ASSERT_EQ(api.getGnssEnergyConsumed(md), 0u);
    EXPECT_EQ(md.energySinceLastBoot, 1000u);
    EXPECT_EQ(md.energySinceFirstBoot, 123456790012ull);
  });
}

// What the engine's Spry asks bring to an adapter of the Spry event bit.
class SpryRecorder : public ravel_core::RavelAdapterBase {
public:
  std::mutex m;
  std::vector<std::string> servers;
  uint32_t dataAsks = 0, timeAsks = 0;
  explicit SpryRecorder(ravel_core::ContextBase *c) : RavelAdapterBase(0x20, c, 0, 0) {}
  bool onReceiveSpryServers(const char *a, const char *b, const char *c) override {
    std::lock_guard<std::mutex> g(m);
    servers = {a, b, c};
    return true;
  }
  bool onEngineRequestSpryData() override {
    std::lock_guard<std::mutex> g(m);
    dataAsks++;
    return true;
  }
  bool onEngineRequestTime() override {
    std::lock_guard<std::mutex> g(m);
    timeAsks++;
    return true;
  }
  uint32_t asks() {
    std::lock_guard<std::mutex> g(m);
    return dataAsks * 100 + timeAsks;
  }
};

uint64_t fnv1a(const std::string &b) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string hex16(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

// The service takes the file in parts of 1024 bytes and reports it
// injected whole (its size and hash); one byte over a part is a second
// part; time and the version check are taken; the engine's asks for data
// (with its server list) and for time reach the Spry adapter.
TEST(LocEnginePeer, SpryDataTimeAndTheEnginesAsksCrossTheLocationService) {
  with_engine([](Recorder &, ravel_core::RavelApiV02 &api) {
    std::string file(70001, 0);
    for (size_t i = 0; i < file.size(); i++) file[i] = (char)((i * 131 + 7) % 251);
    ASSERT_EQ(api.injectSpryData(file.data(), (uint32_t)file.size()), 0u);
    EXPECT_NE(ask("loc").find("spry 1 bytes 70001 hash " + hex16(fnv1a(file))), std::string::npos) << ask("loc");
    ASSERT_EQ(api.injectSpryData(file.data(), 1025), 0u);
    EXPECT_NE(ask("loc").find("spry 2 bytes 1025 hash " + hex16(fnv1a(file.substr(0, 1025)))), std::string::npos)
        << ask("loc");
    EXPECT_EQ(api.injectSpryData(file.data(), 0), 2u);
    EXPECT_EQ(api.setSpryVersionCheck(4), 2u);
    EXPECT_EQ(api.setSpryVersionCheck(3), 0u);
    EXPECT_EQ(api.injectTime(1767225600000ull, 0, 20), 0u);
    EXPECT_NE(ask("loc").find("times 1 "), std::string::npos) << ask("loc");
    EXPECT_NE(ask("loc").find("version 3"), std::string::npos) << ask("loc");
    LocationMetaData md{};
    EXPECT_EQ(api.getBackoffTime(md), 0u);
    EXPECT_EQ(md.flags, 0u) << "no back-off in the scenario";

    ravel_core::ContextBase *ctx = ravel_core::LocDualContext::getLocFgContext("LocHalWorker");
    auto *spry = new SpryRecorder(ctx);
    ASSERT_TRUE(eventually([&] { return ask("loc spry-request http://a/spry3.bin http://b/spry3.bin") == "OK"; }));
    ASSERT_TRUE(eventually([&] { return spry->asks() == 100; })) << ask("loc");
    {
      std::lock_guard<std::mutex> g(spry->m);
      EXPECT_EQ(spry->servers, (std::vector<std::string>{"http://a/spry3.bin", "http://b/spry3.bin", ""}));
    }
    EXPECT_EQ(ask("loc time-request"), "OK");
    ASSERT_TRUE(eventually([&] { return spry->asks() == 101; })) << ask("loc");
    delete spry;
  });
}

// Last of this file: the shared engine stays shut for the process.
TEST(LocEnginePeer, TheShutdownClosesTheEngineOnItsTaskAndNoOpenComesAfter) {
  with_engine([](Recorder &rec, ravel_core::RavelApiV02 &api) {
    LocationOptions o{16, 1000, 0, 0};
    ASSERT_EQ(api.startTracking(o, 1), 0u);
    ASSERT_TRUE(eventually([&] { return rec.count() >= 1; })) << ask("loc");
    EXPECT_TRUE(ravel_core::LocDualContext::shutdownLocFgContext(3000));
    EXPECT_TRUE(api.isShutDown());
    EXPECT_EQ(api.openMask(), 0u);
    EXPECT_FALSE(api.inSession());
    // A service restart's reopen, or a late adapter's, opens no client.
    EXPECT_EQ(api.open(0x1), 101u);
    EXPECT_EQ(api.openMask(), 0u);
    EXPECT_EQ(api.startTracking(o, 1), 1u);
  });
}

}  // namespace
