// The Spry client's scheduling on the virtual clock, against a stand-in
// engine that answers the configuration report and records the statuses:
// a week of board time, the integrity schedule, the throttles at their
// boundaries and the engine's refused request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loc_platform.h"
#include "loc_test_env.h"
#include "ravel_core.h"
#include "spry_adapter.h"
#include "spry_client.h"
#include "time_genoff.h"
#include "tx_api.h"

namespace {

using namespace ravel_spry;

struct status_at {
  uint8_t status;
  uint64_t ms;
};

class Engine : public ravel_core::RavelApiBase {
public:
  std::vector<status_at> statuses;
  uint32_t configAsks = 0;
  uint16_t absAge = 100;
  Engine(const MsgTask *t, ravel_core::ContextBase *c) : RavelApiBase(t, 0, c) {}
  uint32_t open(uint32_t) override {
    if (!mOpened) {
      mOpened = true;
      handleEngineUpEvent();
    }
    return 0;
  }
  uint32_t requestSpryConfigInfo(uint32_t, uint32_t source) override {
    configAsks++;
    const char *ntp[3] = {"", "", ""};
    const char *spry[3] = {"http://127.0.0.1/spry3.bin", "", ""};
    onReceiveSpryConfigInfo(0, source, 0x1 | 0x4, absAge, 0, 0, 0, ntp, spry);
    return 0;
  }
  uint32_t injections = 0, injectResult = 0, backoffAsks = 0;
  uint32_t injectSpryData(const char *, uint32_t) override {
    injections++;
    return injectResult;
  }
  uint32_t getBackoffTime(LocationMetaData &md) override {
    backoffAsks++;
    md = LocationMetaData{};
    return 0;
  }
  void reportEngineStatus(const LocationMetaData *md) override {
    statuses.push_back({md->engineStatus, loc_os_get_time_of_day()});
  }

private:
  bool mOpened = false;
};

Engine *g_engine;
ravel_core::RavelApiBase *make_engine(const MsgTask *t, uint32_t, ravel_core::ContextBase *c) {
  return g_engine = new Engine(t, c);
}

// Boots with the stand-in engine and the entry point; body gets the client
// the first adapter started.
void with_client(const std::string &conf, const std::function<void(SpryClient &)> &body) {
  g_engine = nullptr;
  ravel_core::setLocApiMaker(make_engine);
  spry_entry_register();
  loct::boot([&] {
    loct::write_file("/location/location.conf", conf);
    ravel_core::ContextBase *ctx = ravel_core::LocDualContext::getLocFgContext("LocHalWorker");
    auto *first = new ravel_core::RavelAdapterBase(0, ctx, 0, 0);
    for (int i = 0; i < 100 && !SpryApis::client(); i++) tx_thread_sleep(1);
    ASSERT_NE(SpryApis::client(), nullptr);
    body(*SpryApis::client());
    ravel_core::RavelAdapterBase::retire(first);
    // As the orderly shutdown does: the client goes on its message task.
    EXPECT_TRUE(ravel_core::LocDualContext::shutdownLocFgContext(3000));
    for (int i = 0; i < 300 && SpryApis::client(); i++) tx_thread_sleep(1);
    EXPECT_EQ(SpryApis::client(), nullptr);
    // The stand-in lives in board memory: its host memory goes here.
    std::vector<status_at>().swap(g_engine->statuses);
  });
  ravel_core::setSpryEntry(nullptr);
  ravel_core::setLocApiMaker(nullptr);
}

void sleep_secs(uint64_t secs) {
  // A day at a time: the virtual clock runs to each timer in between.
  while (secs) {
    const uint64_t step = secs < 86400 ? secs : 86400;
    tx_thread_sleep((ULONG)(step * 100));
    secs -= step;
  }
}

std::vector<uint64_t> times_of(uint8_t status) {
  std::vector<uint64_t> out;
  for (const auto &s : g_engine->statuses)
    if (s.status == status) out.push_back(s.ms);
  return out;
}

// The engine's report of 100 hours of age arms the Spry timer with the 68
// hours left of the week; then every download fails (no data call here):
// the attempt and its 11 retries come SPRY_RETRY_INTERVAL apart, and the
// retry after the cap is refused: nothing more for the rest of the week.
TEST(SpryClient, AWeekOfBoardTimeFollowsTheEnginesAgeAndTheRetrySchedule) {
  with_client("SPRY_MP_ONLY=0\nSPRY_TEST_ENABLED=1\nSPRY_THROTTLE_ENABLED=0\nCAPABILITIES=16\n", [](SpryClient &c) {
    const uint64_t start = loc_os_get_time_of_day();
    ConcurrentSpryInfoCache::getInstance()->updateGpsLockStatus(false);
    sleep_secs(10);
    EXPECT_EQ(g_engine->configAsks, 1u);
    EXPECT_TRUE(c.spryTimer().isRunning());
    EXPECT_TRUE(times_of(SPRY_STATUS_DATA_FAILED).empty());
    sleep_secs(7 * 86400);
    const std::vector<uint64_t> failed = times_of(SPRY_STATUS_DATA_FAILED);
    ASSERT_EQ(failed.size(), 12u);
    const uint64_t first = failed[0] - start;
    EXPECT_GE(first, 244800u * 1000);
    EXPECT_LT(first, 244800u * 1000 + 120000) << "68 hours after the report";
    for (size_t i = 1; i < 12; i++) {
      const uint64_t gap = failed[i] - failed[i - 1];
      EXPECT_GE(gap, 300000u) << i;
      EXPECT_LT(gap, 300000u + 120000) << i;
    }
    EXPECT_FALSE(c.retryTimer().isRunning());
    EXPECT_EQ(c.spryState(), SPRY_REQ_IDLE);
    EXPECT_TRUE(times_of(SPRY_STATUS_DATA_DOWNLOADED).empty());
  });
}

// The integrity schedule's table, by file duration, days since the Spry
// download and integrity downloads since; the board's calendar is set to a
// day of 2027 first.
// The time services set the bases up at start-up; this board skips that.
extern "C" void time_genoff_init_bases(void);

TEST(SpryClient, TheIntegrityScheduleFollowsTheFileDuration) {
  struct row {
    uint32_t hours;
    int64_t spryAgoSecs;
    uint32_t count;
    int64_t intAgoSecs;  // 0: none
    int32_t want;
  } rows[] = {
      {168, 4 * 86400, 0, 0, 0},                  // due now
      {168, 1 * 86400, 0, 0, 2 * 86400},          // three days after the file
      {168, 4 * 86400, 1, 86400, 86400},          // two days after the last one
      {168, 4 * 86400, 2, 3 * 86400, -1},         // the week's two are done
      {72, 1 * 86400, 1, 0, -1},
      {24, 3600, 0, 0, -1},                       // a day's file has none
      {168, 7 * 86400, 0, 0, -1},                 // the file expired
  };
  with_client("", [&](SpryClient &) {
    time_genoff_init_bases();
    time_julian_type j{};
    j.year = 2027;
    j.month = 1;
    j.day = 10;
    j.hour = 12;
    time_set_julian(&j);
    ASSERT_TRUE(loc_os_time_is_set());
    for (const row &r : rows) {
      loct::write_file("/location/location.conf", "SPRY_TEST_ENABLED=1\nSPRY_INTEGRITY_DOWNLOAD_ENABLED=1\n"
                                                  "SPRY_FILE_DURATION_HOURS=" + std::to_string(r.hours) + "\n");
      auto *c = new SpryClient();
      const int64_t now = loc_os_get_time_sec();
      c->nvItems().setLastSpryDownloadTime(now - r.spryAgoSecs);
      c->nvItems().setLastIntegrityDownloadTime(r.intAgoSecs ? now - r.intAgoSecs : -1);
      c->nvItems().resetIntegrityDownloadCount();
      for (uint32_t i = 0; i < r.count; i++) c->nvItems().incrementIntegrityDownloadCount();
      const int32_t got = c->getMinTimeToNextSpryIntDload();
      // A second may pass between the stored times and the check.
      if (r.want > 0) EXPECT_NEAR(got, r.want, 2) << r.hours << " h, " << r.spryAgoSecs;
      else EXPECT_EQ(got, r.want) << r.hours << " h, " << r.spryAgoSecs;
      delete c;
    }
  });
}

// Two attempts a server and six a type per day; without a valid clock the
// daily rate check refuses, and a refused engine request is answered false
// with engine status 5 and changes no state.
TEST(SpryClient, TheThrottlesHoldAtTheirBoundariesAndRefuseTheEnginesRequest) {
  with_client("", [](SpryClient &c) {
    const int64_t now = loc_get_time_ms();
    SpryNvItems &nv = c.nvItems();
    const std::string server = "http://127.0.0.1/spry3_72h.bin";
    nv.incrementDailyCount(server.c_str(), now);
    EXPECT_TRUE(c.checkRetryThrottle(server.c_str(), 0));
    nv.incrementDailyCount(server.c_str(), now);
    EXPECT_FALSE(c.checkRetryThrottle(server.c_str(), 0));
    for (int i = 0; i < 5; i++) nv.incrementDailyCount("spry_request_retry", now);
    EXPECT_TRUE(c.checkRetryThrottle("", 0));
    nv.incrementDailyCount("spry_request_retry", now);
    EXPECT_FALSE(c.checkRetryThrottle("", 0));
    EXPECT_TRUE(c.checkRetryThrottle("", 1)) << "the integrity total is its own";

    ASSERT_FALSE(loc_os_time_is_set());
    EXPECT_FALSE(c.checkRequestRate(true, 0));
    EXPECT_FALSE(c.adapter().onEngineRequestSpryData());
    for (int i = 0; i < 50 && times_of(SPRY_STATUS_RATE_REFUSED).empty(); i++) tx_thread_sleep(1);
    EXPECT_EQ(times_of(SPRY_STATUS_RATE_REFUSED).size(), 1u);
    EXPECT_EQ(c.spryState(), SPRY_REQ_IDLE);
  });
}

// An integrity file the engine refuses is downloaded afresh once; when the
// fresh one is refused too, no further download follows.
TEST(SpryClient, AFailedIntegrityInjectionTriggersExactlyOneFreshDownload) {
  with_client("SPRY_TEST_ENABLED=1\nSPRY_THROTTLE_ENABLED=0\nSPRY_INTEGRITY_DOWNLOAD_ENABLED=1\n", [](SpryClient &c) {
    g_engine->injectResult = 1;
    StringBuffer one, two;
    ASSERT_EQ(one.append("integrity one", 13), 1);
    ASSERT_EQ(two.append("integrity two", 13), 1);
    c.processIntegrityResult(SPRY_DOWNLOAD_SUCCESS, one);
    for (int i = 0; i < 500 && g_engine->injections < 1; i++) tx_thread_sleep(1);
    loct::settle();
    EXPECT_EQ(g_engine->injections, 1u);
    EXPECT_EQ(g_engine->backoffAsks, 1u) << "one fresh request";
    EXPECT_EQ(c.integrityReinjected(), 1u);
    c.processIntegrityResult(SPRY_DOWNLOAD_SUCCESS, two);
    for (int i = 0; i < 500 && g_engine->injections < 2; i++) tx_thread_sleep(1);
    loct::settle();
    EXPECT_EQ(g_engine->injections, 2u);
    EXPECT_EQ(g_engine->backoffAsks, 1u) << "no second one";
    EXPECT_EQ(c.integrityReinjected(), 0u);
  });
}

// With the calendar set, one successful download a day: the next on the
// same day is refused, the engine's request on the next day proceeds.
TEST(SpryClient, OneSuccessfulDownloadADayAndTheNextDayRequestProceeds) {
  with_client("", [](SpryClient &c) {
    time_genoff_init_bases();
    time_julian_type j{};
    j.year = 2027;
    j.month = 1;
    j.day = 10;
    j.hour = 23;
    j.minute = 59;
    time_set_julian(&j);
    ASSERT_TRUE(loc_os_time_is_set());
    EXPECT_TRUE(c.checkRequestRate(true, 0));
    c.nvItems().incrementDailyCount("spry_request_rate", loc_get_time_ms());
    EXPECT_FALSE(c.checkRequestRate(true, 0));
    EXPECT_FALSE(c.checkRequestRate(false, 0));
    j.day = 11;  // the board's calendar is set, not run, here: the next day
    j.hour = 0;
    j.minute = 1;
    time_set_julian(&j);
    EXPECT_TRUE(c.checkRequestRate(true, 0));
    EXPECT_TRUE(c.adapter().onEngineRequestSpryData());
    EXPECT_EQ(c.spryState(), SPRY_REQ_IN_PROGRESS);
  });
}

// A second start of the entry point makes no second client, and a
// configuration report keeps only the URLs that are there.
TEST(SpryClient, ASecondStartMakesNoSecondClientAndAReportKeepsTheGivenUrls) {
  with_client("", [](SpryClient &c) {
    SpryApis::init();
    EXPECT_EQ(SpryApis::client(), &c);
    const char *ntp[3] = {nullptr, "", "ntp.example"};
    const char *spry[3] = {nullptr, "", "http://127.0.0.1/spry3.bin"};
    EXPECT_TRUE(c.adapter().onReceiveSpryConfigInfo(3, 0, 0x4 | 0x8, 0, 0, 0, 0, ntp, spry));
    ASSERT_EQ(c.config().spryServers().size(), 1u);
    EXPECT_EQ(c.config().spryServers()[0], "http://127.0.0.1/spry3.bin");
    EXPECT_EQ(c.config().ntpServers()[0], "ntp.example");
  });
}

}  // namespace
