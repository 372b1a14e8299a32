// The Spry settings with their ranges outside and inside test mode, the NV
// items' daily counters and boot time, and the user agent's fields.
#include <gtest/gtest.h>

#include <string>

#include "loc_test_env.h"
#include "spry_config.h"
#include "spry_user_agent.h"
#include "test_fs.h"

namespace {

using namespace ravel_spry;

const char *kConf = "/location/spry.conf";

TEST(SpryConfig, RangesApplyOutsideTestModeOnly) {
  loct::boot([] {
    const struct {
      std::string text;
      uint32_t interval, ntpRetry, spryRetry;
      uint32_t longRetry;
    } rows[] = {
        {"", 604800, 240, 300, 86400},
        {"SPRY_INTERVAL=100000\nNTP_RETRY_INTERVAL=10\nSPRY_RETRY_INTERVAL=29\n", 604800, 30, 30, 86400},
        {"SPRY_INTERVAL=172800\nNTP_RETRY_INTERVAL=30\n", 172800, 30, 300, 86400},
        {"SPRY_INTERVAL=604801\n", 604800, 240, 300, 86400},
        {"SPRY_TEST_ENABLED=1\nSPRY_INTERVAL=100000\nNTP_RETRY_INTERVAL=10\nSPRY_RETRY_LONG_INTERVAL=60\n", 100000, 10,
         300, 60},
        // The second table is not read outside test mode.
        {"SPRY_RETRY_LONG_INTERVAL=60\n", 604800, 240, 300, 86400},
    };
    for (const auto &r : rows) {
      loct::write_file(kConf, r.text);
      SpryConfig c(kConf);
      EXPECT_EQ(c.spryInterval(), r.interval) << r.text;
      EXPECT_EQ(c.ntpRetryInterval(), r.ntpRetry) << r.text;
      EXPECT_EQ(c.spryRetryInterval(), r.spryRetry) << r.text;
      EXPECT_EQ(c.retryLongInterval(), r.longRetry) << r.text;
    }
  });
}

TEST(SpryConfig, NtpServersAreDedupedAndTheFileDurationFollowsTheProfile) {
  loct::boot([] {
    loct::write_file(kConf, "NTP_SERVER=ntp.example\nCAPABILITIES=16\nSPRY_CA_PATH=/location/ca.bin\n");
    SpryConfig c(kConf);
    ASSERT_EQ(c.ntpServers().size(), 1u);
    EXPECT_EQ(c.ntpServers()[0], "ntp.example");
    EXPECT_TRUE(c.noPeriodicNtp());
    EXPECT_EQ(c.caPath(), "/location/ca.bin");
    c.setNtpServers({"a", "b", "a", "b"});
    EXPECT_EQ(c.ntpServers(), (std::vector<std::string>{"a", "b"}));
    c.setNtpServers({});
    EXPECT_EQ(c.ntpServers(), (std::vector<std::string>{kDefaultNtpServer}));
    const struct {
      const char *text;
      uint32_t hours;
    } profiles[] = {{"DEVICE_PROFILE_TYPE=4\n", 24}, {"DEVICE_PROFILE_TYPE=1\n", 168}, {"DEVICE_PROFILE_TYPE=3\n", 72},
                    {"DEVICE_PROFILE_TYPE=9\n", 72}, {"DEVICE_PROFILE_TYPE=4\nSPRY_FILE_DURATION_HOURS=168\n", 168}};
    for (const auto &p : profiles) {
      loct::write_file(kConf, p.text);
      EXPECT_EQ(SpryConfig(kConf).fileDurationHours(), p.hours) << p.text;
    }
  });
}

TEST(SpryNv, DailyCountersStartAgainOnANewDayAndMissingItemsReadTheirDefaults) {
  loct::boot([] {
    SpryNvItems nv;
    EXPECT_EQ(tfs::read_file(SPRY_NV_DB), "spry_db_opened=true\n");
    EXPECT_EQ(nv.lastSpryDownloadTime(), -1);
    EXPECT_EQ(nv.modemBootTime(), 4294967295ull);
    EXPECT_EQ(nv.integrityDownloadCount(), 0u);
    const int64_t day = 86400000, today = 20000 * day + 5;
    nv.incrementDailyCount("spry_request_rate", today - day);  // yesterday
    EXPECT_EQ(nv.dailyCount("spry_request_rate", today - day), 1u);
    EXPECT_EQ(nv.dailyCount("spry_request_rate", today), 0u);
    nv.incrementDailyCount("spry_request_rate", today);
    nv.incrementDailyCount("spry_request_rate", today + 1000);
    EXPECT_EQ(nv.dailyCount("spry_request_rate", today), 2u);
    nv.incrementIntegrityDownloadCount();
    nv.incrementIntegrityDownloadCount();
    EXPECT_EQ(nv.integrityDownloadCount(), 2u);
    nv.resetIntegrityDownloadCount();
    EXPECT_EQ(nv.integrityDownloadCount(), 0u);
    EXPECT_EQ(SpryNvItems::attemptKey("", 1), "spry_int_request_retry");
    EXPECT_EQ(SpryNvItems::attemptKey("http://s/x", 0), "http://s/x");
  });
  loct::boot([] {
    { SpryNvItems nv; }
    EXPECT_NE(tfs::read_file(SPRY_NV_DB).find("spry_db_opened=false\n"), std::string::npos);
  });
}

TEST(SpryUserAgent, FieldsAreEscapedTestSettingsApplyOnlyInTestModeAndVersionsGoOnce) {
  loct::boot([] {
    SpryNvItems nv;
    loct::write_file(kConf, "SPRY_UA_CARRIER=a/b c\n");
    SpryConfig plain(kConf);
    SpryUserAgent ua(&plain, &nv);
    std::string text, versions;
    ua.build(text, versions);
    EXPECT_EQ(text.find("a%2Fb"), std::string::npos) << "not outside test mode: " << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.rfind(kSpryImageVersions), text.size() - strlen(kSpryImageVersions)) << text;
    EXPECT_EQ(versions, kSpryImageVersions);
    ua.saveImageVersions(versions);
    ua.build(text, versions);
    EXPECT_EQ(versions, "-") << "sent once, then a dash";
    EXPECT_EQ(text.back(), '-');

    loct::write_file(kConf, "SPRY_TEST_ENABLED=1\nSPRY_UA_CARRIER=a/b c\nSPRY_UA_BRAND=x+y|z%\n");
    SpryConfig test(kConf);
    SpryUserAgent ua2(&test, &nv);
    ua2.build(text, versions);
    EXPECT_NE(text.find("/a%2Fb#c/KXX3/l"), std::string::npos) << text;
    EXPECT_NE(text.find("/x%2By%7Cz%25/"), std::string::npos) << text;
    EXPECT_EQ(SpryUserAgent::escape("/+|%q"), "%2F%2B%7C%25q");
  });
}

TEST(SpryUserAgent, TheModemBootTimeStaysAtTheFirstValueSeen) {
  loct::boot([] {
    SpryNvItems nv;
    SpryConfig c(kConf);
    { SpryUserAgent ua(&c, &nv); }
    const uint64_t first = nv.modemBootTime();
    EXPECT_NE(first, 4294967295ull) << "stored on first sight";
    EXPECT_EQ(c.modemBootTime(), first);
    nv.setModemBootTime(first + 1000000);  // lies in the future
    { SpryUserAgent ua(&c, &nv); }
    EXPECT_LT(nv.modemBootTime(), first + 1000000);
  });
}

}  // namespace
