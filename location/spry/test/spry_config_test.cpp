// The Spry settings with their ranges outside and inside test mode, the NV
// items' daily counters and boot time, and the user agent's fields.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "kernel_fixture.h"
#include "loc_test_env.h"
#include "spry_config.h"
#include "spry_user_agent.h"
#include "test_fs.h"
#include "tx_api.h"

// The file system's opens are wrapped at link time: an armed thread's
// second open of a rewrite's new image (its first piece written) hands the
// processor to a waiting thread of higher priority, as a task woken there
// would take it.
extern "C" int __real_efs_open(const char *path, int flags, ...);

namespace {
TX_THREAD *g_open_armed;
int g_new_opens;
TX_SEMAPHORE g_cut_in;
}  // namespace

extern "C" int __wrap_efs_open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = va_arg(ap, int);
  va_end(ap);
  const size_t n = strlen(path);
  if (g_open_armed && tx_thread_identify() == g_open_armed && n > 4 && strcmp(path + n - 4, ".new") == 0 &&
      ++g_new_opens == 2) {
    g_open_armed = nullptr;
    tx_semaphore_put(&g_cut_in);
  }
  return __real_efs_open(path, flags, mode);
}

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
    SpryServerList given;
    for (const char *s : {"a", "b", "a"}) given.push(s);
    c.setNtpServers(given);
    ASSERT_EQ(c.ntpServers().size(), 2u);
    EXPECT_EQ(c.ntpServers()[0], "a");
    EXPECT_EQ(c.ntpServers()[1], "b");
    c.setNtpServers(SpryServerList{});
    ASSERT_EQ(c.ntpServers().size(), 1u);
    EXPECT_EQ(c.ntpServers()[0], kDefaultNtpServer);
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
    EXPECT_STREQ(SpryNvItems::attemptKey("", 1), "spry_int_request_retry");
    EXPECT_STREQ(SpryNvItems::attemptKey("http://s/x", 0), "http://s/x");
  });
  loct::boot([] {
    { SpryNvItems nv; }
    EXPECT_NE(tfs::read_file(SPRY_NV_DB).find("spry_db_opened=false\n"), std::string::npos);
  });
}

// Two tasks save items at once: the second comes while the first is
// half-way through rewriting the database. Both items are kept, and every
// other one too.
TEST(SpryNv, ItemsSavedFromTwoTasksAtOnceAreAllKept) {
  loct::boot([] {
    SpryNvItems nv;
    nv.setModemBootTime(5);
    nv.setLastSpryDownloadTime(100);
    nv.setLastIntegrityDownloadTime(200);
    nv.resetIntegrityDownloadCount();
    ASSERT_EQ(tx_semaphore_create(&g_cut_in, kt::name("cut_in"), 0), (UINT)TX_SUCCESS);
    TX_SEMAPHORE done;
    ASSERT_EQ(tx_semaphore_create(&done, kt::name("done"), 0), (UINT)TX_SUCCESS);
    kt::thread second, first;
    ASSERT_EQ(second.create("second", 20, [&] {
      tx_semaphore_get(&g_cut_in, TX_WAIT_FOREVER);
      nv.setLastIntegrityDownloadTime(222);
      tx_semaphore_put(&done);
    }), (UINT)TX_SUCCESS);
    ASSERT_EQ(first.create("first", 25, [&] {
      g_new_opens = 0;
      g_open_armed = tx_thread_identify();
      nv.setLastSpryDownloadTime(111);
      tx_semaphore_put(&done);
    }), (UINT)TX_SUCCESS);
    for (int i = 0; i < 2; i++) ASSERT_EQ(tx_semaphore_get(&done, 100 * 100), (UINT)TX_SUCCESS);
    EXPECT_EQ(g_open_armed, nullptr) << "the second task never cut in";
    g_open_armed = nullptr;
    EXPECT_EQ(nv.lastSpryDownloadTime(), 111);
    EXPECT_EQ(nv.lastIntegrityDownloadTime(), 222);
    EXPECT_EQ(nv.modemBootTime(), 5u);
    EXPECT_EQ(tfs::read_file(SPRY_NV_DB), "spry_db_opened=true\nspry_modem_boot_time=5\nsprydownloadtime=111\n"
                                          "spryintdownloadtime=222\nspry_int_dload_count=0\n");
    for (kt::thread *t : {&first, &second}) {
      tx_thread_terminate(&t->tcb);
      tx_thread_delete(&t->tcb);
    }
    tx_semaphore_delete(&done);
    tx_semaphore_delete(&g_cut_in);
  });
}

// An integrity file's URL is a server's with "spry3int.bin" in place of
// its file name: a server URL that fills the engine's field still gets its
// daily counters.
TEST(SpryNvItems, TheLongestDownloadUrlKeepsItsDailyCount) {
  loct::boot([] {
    SpryNvItems nv;
    const int64_t now = 20000 * 86400000ll + 5;
    const std::string url = "http://s/" + std::string(kSpryDownloadUrlBytes - 9, 'u');
    nv.incrementDailyCount(url.c_str(), now);
    nv.incrementDailyCount(url.c_str(), now);
    EXPECT_EQ(nv.dailyCount(url.c_str(), now), 2u);
  });
}

void build(SpryUserAgent &ua, std::string &text, std::string &versions) {
  SpryAgentText t;
  SpryField v;
  ua.build(t, v);
  text = t.c_str();
  versions = v.c_str();
}

TEST(SpryUserAgent, FieldsAreEscapedTestSettingsApplyOnlyInTestModeAndVersionsGoOnce) {
  loct::boot([] {
    SpryNvItems nv;
    loct::write_file(kConf, "SPRY_UA_CARRIER=a/b c\n");
    SpryConfig plain(kConf);
    SpryUserAgent ua(&plain, &nv);
    std::string text, versions;
    build(ua, text, versions);
    EXPECT_EQ(text.find("a%2Fb"), std::string::npos) << "not outside test mode: " << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.rfind(kSpryImageVersions), text.size() - strlen(kSpryImageVersions)) << text;
    EXPECT_EQ(versions, kSpryImageVersions);
    ua.saveImageVersions(versions.c_str());
    build(ua, text, versions);
    EXPECT_EQ(versions, "-") << "sent once, then a dash";
    EXPECT_EQ(text.back(), '-');

    loct::write_file(kConf, "SPRY_TEST_ENABLED=1\nSPRY_UA_CARRIER=a/b c\nSPRY_UA_BRAND=x+y|z%\n");
    SpryConfig test(kConf);
    SpryUserAgent ua2(&test, &nv);
    build(ua2, text, versions);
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
