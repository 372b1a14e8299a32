// The location stack's databases, files and clocks: the line rules of the
// database format, rewrites that keep every other line byte for byte, and
// the file layer's limits, and the data call's start when the network-up
// comes before the start call returns.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "efs.h"
#include "loc_net_iface.h"
#include "loc_platform.h"
#include "loc_test_env.h"
#include "netmgr_service.h"
#include "test_fs.h"
#include "tx_api.h"

namespace {

const char *kDb = "/location/test.db";

std::string get(const char *key) {
  char v[64] = "untouched";
  return LocDBIface_read(kDb, key, v, sizeof v) == 0 ? std::string(v) : std::string("<none>");
}

TEST(LocDb, ReadsTakeTheFirstExactKeyAndNeedTheLineFeed) {
  loct::boot([] {
    const struct {
      const char *file, *key, *want;
    } rows[] = {
        {"KA=1\nKB=2\n", "KB", "2"},
        {"KA=1\nKB=2", "KB", "<none>"},       // the last line has no line feed
        {"KA =1\n", "KA", "<none>"},          // the key text is "KA "
        {"  \r\n\tKA=1\n", "KA", "1"},        // blanks before a key are skipped
        {"KA=  7 \r\n", "KA", "7"},           // the value is trimmed
        {"KA=1\nKA=2\n", "KA", "1"},          // the first line wins
        {"KAB=1\nKA=2\n", "KA", "2"},         // same length, same bytes
        {"noequals\nKA=3\n", "KA", "3"},      // a line without "=" is skipped
        {"", "KA", "<none>"},
    };
    for (const auto &r : rows) {
      loct::write_file(kDb, r.file);
      EXPECT_EQ(get(r.key), r.want) << r.file;
    }
    loct::write_file(kDb, "KA=1\n");
    char v[8];
    EXPECT_EQ(LocDBIface_read(kDb, "K=A", v, sizeof v), -1);
    EXPECT_EQ(LocDBIface_read("/location/missing.db", "KA", v, sizeof v), -1);
  });
}

TEST(LocDb, WritesReplaceInPlaceAppendNewKeysAndRefuseBadText) {
  loct::boot([] {
    loct::write_file(kDb, "KA=1\n# note\nKB=2\n");
    EXPECT_EQ(LocDBIface_write(kDb, "KA", "5"), 0);
    EXPECT_EQ(tfs::read_file(kDb), "KA=5\n# note\nKB=2\n");
    EXPECT_EQ(LocDBIface_write(kDb, "KB", "22"), 0);
    EXPECT_EQ(tfs::read_file(kDb), "KA=5\n# note\nKB=22\n");
    EXPECT_EQ(LocDBIface_write(kDb, "KC", "3"), 0);
    EXPECT_EQ(tfs::read_file(kDb), "KA=5\n# note\nKB=22\nKC=3\n");
    EXPECT_EQ(LocDBIface_write(kDb, "  KD \t", " 7 "), 0);
    EXPECT_EQ(get("KD"), "7");
    const std::string before = tfs::read_file(kDb);
    for (const auto &kv : {std::pair{"K=E", "1"}, {"KE", "a\nb"}, {"", "1"}, {"KE", "  "}, {"KE", "x=y"}})
      EXPECT_EQ(LocDBIface_write(kDb, kv.first, kv.second), -1) << kv.first << " " << kv.second;
    EXPECT_EQ(tfs::read_file(kDb), before);
    // A new database starts with its first entry.
    EXPECT_EQ(LocDBIface_write("/location/new.db", "K", "v"), 0);
    EXPECT_EQ(tfs::read_file("/location/new.db"), "K=v\n");
  });
}

// A rewrite goes through a second file renamed over the first: what a cut
// write left of that second file is replaced, never read as the database.
TEST(LocDb, ARewriteReplacesALeftoverOfAnEarlierCutRewrite) {
  loct::boot([] {
    loct::write_file(kDb, "KA=1\nKB=2\n");
    loct::write_file(std::string(kDb) + ".new", "KA=");
    EXPECT_EQ(LocDBIface_write(kDb, "KA", "9"), 0);
    EXPECT_EQ(tfs::read_file(kDb), "KA=9\nKB=2\n");
    efs_stat_type st{};
    EXPECT_NE(efs_stat((std::string(kDb) + ".new").c_str(), &st), 0) << "the second file is gone";
  });
}

TEST(LocFs, ReadsAreBoundedByTheCallersBufferAndWritesAppendOrReplace) {
  loct::boot([] {
    ASSERT_EQ(loc_os_mkdir("/location", 0660), 0);
    const char *f = "/location/f.bin";
    EXPECT_EQ(LocFSIface_getFileSize(f), -1);
    EXPECT_EQ(LocFSIface_writeFile("abcdef", 6, f, false), 6u);
    EXPECT_EQ(LocFSIface_writeFile("gh", 2, f, true), 2u);
    EXPECT_EQ(LocFSIface_getFileSize(f), 8);
    char b[8] = {};
    EXPECT_EQ(LocFSIface_readFile(b, 4, 5, f), 0u) << "count past capacity";
    EXPECT_EQ(LocFSIface_readFile(b, 8, 8, f), 8u);
    EXPECT_EQ(std::string(b, 8), "abcdefgh");
    EXPECT_EQ(LocFSIface_writeFile("xy", 2, f, false), 2u);
    EXPECT_EQ(tfs::read_file(f), "xy") << "a write without append replaces the whole file";
    EXPECT_EQ(LocFSIface_deleteFile(f), 0);
    EXPECT_EQ(LocFSIface_readFile(b, 8, 1, f), 0u);
  });
}

TEST(LocOs, TheClockIsUnsetAtStartAndDirectoriesThatExistAreFine) {
  loct::boot([] {
    EXPECT_FALSE(loc_os_time_is_set());
    loc_timeval tv{};
    EXPECT_EQ(loc_os_get_timeval(&tv), 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_EQ(loc_os_get_timeval(nullptr), -1);
    time_julian_type j{};
    EXPECT_EQ(loc_os_get_julian_time(&j), 0);
    EXPECT_GE(j.year, 1980);
    EXPECT_EQ(loc_os_mkdir("/location", 0660), 0);
    EXPECT_EQ(loc_os_mkdir("/location", 0660), 0) << "one that exists";
    EXPECT_NE(loc_os_mkdir("/nope/d", 0660), 0);
    uint8_t r[4];
    EXPECT_EQ(loc_os_get_random(r, 4, 4), 0u);
  });
}

// A call manager whose start hands the network-up to the handle's client
// before it returns, as the data services' thread does when the modem
// answers first.
netmgr_link_info g_link;
netmgr_link_info *cm_create(netmgr_store *, int) { return &g_link; }
int cm_start(netmgr_link_info *l, netmgr_store *s, int32_t, int) {
  l->call_flag[NETMGR_IDX_V4] = 1;
  s->client->event_cb(s->handle, s->client->user_data, DSS_EVT_NET_IS_CONN, nullptr, 0);
  return 0;
}
int cm_stop(netmgr_link_info *, netmgr_store *, int) { return 0; }
int cm_release(netmgr_link_info *l) {
  memset(l->call_flag, 0, sizeof l->call_flag);
  return 0;
}
void cm_free(netmgr_link_info *) {}
const netmgr_call_mgr_ops kEagerCallMgr = {cm_create, cm_start, cm_stop, cm_release, cm_free};
uint32_t g_next_handle;
uint32_t next_handle() { return ++g_next_handle; }

// A call manager whose modem never answers a start.
int cm_start_unanswered(netmgr_link_info *, netmgr_store *, int32_t, int) { return 0; }
const netmgr_call_mgr_ops kUnansweredCallMgr = {cm_create, cm_start_unanswered, cm_stop, cm_release, cm_free};

// A boot ends while a blocking start waits for a network that never came,
// as at a power-off; the next boot's blocking start is held up by nothing
// of it.
TEST(LocNetIface, ABlockingStartCutShortByABootsEndLeavesTheNextBootsStartFree) {
  loct::boot([] {
    g_link = netmgr_link_info{};
    ASSERT_EQ(netmgr_ctx_init(&kUnansweredCallMgr), 0);
    g_netmgr_ctx.random_u32 = next_handle;
    loc_os_thread t = nullptr;
    ASSERT_EQ(loc_os_thread_create(&t, nullptr,
                                   [](void *) -> void * {
                                     LocNetIface iface(nullptr, nullptr);
                                     iface.startDataCallBlocking(3600);
                                     return nullptr;
                                   },
                                   nullptr),
              LOC_OS_OK);
    // The body outranks the thread: it runs while the body sleeps.
    while (!loct::logged("Blocking for NET_IS_CONN event or 3600 sec timeout")) loct::settle();
  });
  loct::boot([] {
    g_link = netmgr_link_info{};
    ASSERT_EQ(netmgr_ctx_init(&kEagerCallMgr), 0);
    g_netmgr_ctx.random_u32 = next_handle;
    static TX_SEMAPHORE done;
    static int result;
    result = -2;
    ASSERT_EQ(tx_semaphore_create(&done, const_cast<char *>("done"), 0), TX_SUCCESS);
    loc_os_thread t = nullptr;
    ASSERT_EQ(loc_os_thread_create(&t, nullptr,
                                   [](void *) -> void * {
                                     LocNetIface iface(nullptr, nullptr);
                                     result = iface.startDataCallBlocking(5);
                                     iface.stopDataCall(true);
                                     tx_semaphore_put(&done);
                                     return nullptr;
                                   },
                                   nullptr),
              LOC_OS_OK);
    // Ten seconds of the kernel's clock (10 ms a tick): twice the start's own bound.
    ASSERT_EQ(tx_semaphore_get(&done, 1000), TX_SUCCESS) << "the start is held up";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(loc_os_thread_join(t), LOC_OS_OK);
    loc_os_thread_release(t);
    tx_semaphore_delete(&done);
  });
}

TEST(LocNetIface, ANetworkUpBeforeTheStartCallReturnsLeavesNoStartPending) {
  loct::boot([] {
    g_link = netmgr_link_info{};
    ASSERT_EQ(netmgr_ctx_init(&kEagerCallMgr), 0);
    g_netmgr_ctx.random_u32 = next_handle;
    int ups = 0;
    LocNetIface iface([](int connected, void *arg) { *static_cast<int *>(arg) += connected; }, &ups);
    ASSERT_EQ(iface.startDataCall(), 0);
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(iface.stopDataCall(false), 0) << "refused: the start is still taken as pending";
  });
}

}  // namespace
