// The Spry time request's SNTP arithmetic and checks, its sample reuse, and
// the timers and info cache of the client.
#include <gtest/gtest.h>
#include <string.h>

#include "loc_test_env.h"
#include "spry_config.h"
#include "spry_time_request.h"
#include "spry_timer.h"
#include "tx_api.h"

namespace {

using namespace ravel_spry;

void put_ts(uint8_t *at, int64_t ms) {
  sntp::toTimestamp(ms / 1000, (ms % 1000) * 1000, at);
}

TEST(SpryTime, TimestampsRoundTripAndAReplyGivesTheOffsetAndHalfTheDelay) {
  const int64_t t1 = 1700000000123;
  uint8_t ts[8];
  put_ts(ts, t1);
  EXPECT_EQ(sntp::toMs(ts), t1);
  uint8_t req[sntp::kPacket];
  sntp::buildRequest(req, t1 / 1000, (t1 % 1000) * 1000);
  EXPECT_EQ(req[0], 0x23);
  uint8_t reply[sntp::kPacket];
  memset(reply, 0, sizeof reply);
  reply[0] = 0x24;  // version 4, server
  memcpy(reply + 24, req + 40, 8);
  put_ts(reply + 32, t1 + 1000);
  put_ts(reply + 40, t1 + 1000);
  SntpResult r;
  ASSERT_TRUE(sntp::evaluate(req, reply, sizeof reply, t1, t1 + 200, r));
  EXPECT_EQ(r.utcTimeMs, (uint64_t)(t1 + 1100));
  EXPECT_EQ(r.uncertaintyMs, 100u);
  EXPECT_EQ(r.referenceTimeMs, (uint64_t)(t1 + 200));
  // Mode 3 is only logged; a short reply or one to another request is refused.
  reply[0] = 0x23;
  EXPECT_TRUE(sntp::evaluate(req, reply, sizeof reply, t1, t1 + 200, r));
  EXPECT_FALSE(sntp::evaluate(req, reply, 40, t1, t1 + 200, r));
  reply[31] ^= 1;
  SntpResult kept = r;
  EXPECT_FALSE(sntp::evaluate(req, reply, sizeof reply, t1, t1 + 200, r));
  EXPECT_EQ(r.utcTimeMs, kept.utcTimeMs);
  // Seconds before 1970 give negative times.
  uint8_t old[8] = {0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(sntp::toMs(old), (1 - (int64_t)sntp::kUnixOffset) * 1000);
}

// NTP's seconds wrap on 2036-02-07 06:28:16 UTC: a reply from past it (or
// just before it, asked just after) is read in the era of the request (one
// near 2026 while the local clock is not yet set).
TEST(SpryTime, RepliesAcrossTheNtpEraWrapGiveTheirTimeInTheRequestsEra) {
  const int64_t wrapMs = (int64_t)((1ull << 32) - sntp::kUnixOffset) * 1000;
  const struct {
    int64_t t1, server;
  } rows[] = {
      {wrapMs + 5000, wrapMs + 6000},           // both past the wrap
      {wrapMs + 500, wrapMs - 500},             // the server a second behind, before it
      {wrapMs - 700, wrapMs + 300},             // the server ahead, past it
      {4102444800000, 4102444801000},           // 2100-01-01
      {5000, 2208988800000},                    // a clock not yet set, the server in 2040
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.t1);
    uint8_t req[sntp::kPacket];
    sntp::buildRequest(req, r.t1 / 1000, (r.t1 % 1000) * 1000);
    uint8_t reply[sntp::kPacket];
    memset(reply, 0, sizeof reply);
    reply[0] = 0x24;
    memcpy(reply + 24, req + 40, 8);
    put_ts(reply + 32, r.server);
    put_ts(reply + 40, r.server);
    SntpResult res;
    ASSERT_TRUE(sntp::evaluate(req, reply, sizeof reply, r.t1, r.t1 + 200, res));
    EXPECT_EQ(res.utcTimeMs, (uint64_t)(r.server + 100));
    EXPECT_EQ(res.referenceTimeMs, (uint64_t)(r.t1 + 200));
  }
}

TEST(SpryTime, WithoutAnExchangeNoSampleIsGiven) {
  loct::boot([] {
    SpryConfig c("/location/none.conf");
    ConcurrentSpryInfoCache cache;
    SpryTimeRequest t(&c, &cache, nullptr);
    EXPECT_EQ(t.secondsSinceLastDownload(), 0xFFFFFFFFu);
    SntpResult r;
    EXPECT_FALSE(t.download(r)) << "not connected: nothing to report";
    uint64_t time = 0, ref = 0;
    EXPECT_FALSE(t.getCachedTime(time, ref));
  });
}

uint32_t g_fired;
void fired(void *) { g_fired++; }

TEST(SpryTimer, ARestartTakesTheNewDurationAndAStopBeforeStartOnlyLogs) {
  loct::boot([] {
    g_fired = 0;
    SpryTimer t("spry test timer");
    t.stop();
    EXPECT_TRUE(loct::logged("spry timer [spry test timer] not started yet"));
    t.set(100, fired, nullptr);
    t.start();
    EXPECT_TRUE(t.isRunning());
    t.restart(1);
    tx_thread_sleep(150);  // 1.5 s of virtual time: past the new duration only
    EXPECT_EQ(g_fired, 1u);
    EXPECT_FALSE(t.isRunning());
  });
}

TEST(SpryInfoCache, LockStatusAndConnectionAreStoredWithoutAClient) {
  loct::boot([] {
    ConcurrentSpryInfoCache c;
    EXPECT_TRUE(c.isGpsEnabled());
    c.updateGpsLockStatus(true);
    EXPECT_FALSE(c.isGpsEnabled());
    c.updateConnectionStatus(true);
    EXPECT_TRUE(c.isConnected());
    c.updateConnectionStatus(false);
    EXPECT_FALSE(c.isConnected());
    EXPECT_FALSE(c.isSpryEnabled());
    c.setSpryEnabled(true);
    EXPECT_TRUE(c.isSpryEnabled());
    EXPECT_EQ(ConcurrentSpryInfoCache::getInstance(), ConcurrentSpryInfoCache::getInstance());
  });
}

// What one boot stored is gone at the next, as after a power-on.
TEST(SpryInfoCache, TheSharedCacheStartsEachBootWithItsDefaults) {
  loct::boot([] {
    ConcurrentSpryInfoCache *c = ConcurrentSpryInfoCache::getInstance();
    c->updateGpsLockStatus(true);
    c->updateConnectionStatus(true);
    c->setSpryEnabled(true);
  });
  loct::boot([] {
    ConcurrentSpryInfoCache *c = ConcurrentSpryInfoCache::getInstance();
    EXPECT_TRUE(c->isGpsEnabled());
    EXPECT_FALSE(c->isConnected());
    EXPECT_FALSE(c->isSpryEnabled());
    c->setSpryEnabled(true);
    EXPECT_TRUE(c->isSpryEnabled());
  });
}

}  // namespace
