// The NTP client through the data call's sockets against chronyd serving
// its local clock and against a fake server of the test's own for the
// replies it must refuse, both in the test link's namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "nimb_ntp.h"
#include "nimb_ntp_internal.h"
#include "zubo_socket.h"

namespace {

constexpr const char *kHost = "192.168.225.2";

using server = net_link::ns_process;

struct tmpdir : net_link::scratch_dir {
  tmpdir() : net_link::scratch_dir("ntp_test") {}
};

// The answers the callback got, on the client's task.
struct answers {
  std::atomic<int> count{0};
  int32_t result = 1;
  uint32_t size = 99;
  nimb_ntp_time_t time{};
  bool wait(int n) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (count.load() < n && std::chrono::steady_clock::now() < end) net_sleep_ms(20);
    return count.load() >= n;
  }
};

void on_answer(nimb_ntp_handle, int32_t result, uint32_t size, const nimb_ntp_time_t *t, void *user) {
  auto *a = static_cast<answers *>(user);
  a->result = result;
  a->size = size;
  if (t) a->time = *t;
  a->count++;
}

// The bare stack has no data call: the module's own address on the link
// stands for the context's.
bool bind_link_address(int32_t s, uint8_t, bool ipv6) {
  if (ipv6) return false;
  zubo_sockaddr_in a{};
  a.sin_family = ZUBO_AF_INET;
  a.sin_addr = net_test::ip("192.168.225.1");
  return zubo_bind(s, &a, sizeof a) == 0;
}

class NtpPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    saved_ = g_nimb_ntp_bind;
    g_nimb_ntp_bind = bind_link_address;
  }
  void TearDown() override {
    if (saved_) g_nimb_ntp_bind = saved_;
  }
  void run(const std::function<void(net_link::tap_link &)> &body) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    net_test::with_stack(
        [&] {
          link.attach();
          ASSERT_EQ(net_test::set_ecm5_addr(), 0);
          body(link);
          link.detach();
        },
        o);
  }
  std::unique_ptr<server> fake(net_link::tap_link &link, const tmpdir &d, const std::string &plan) {
    return std::make_unique<server>(
        link.ns(), d.file("fake.log"),
        std::vector<std::string>{"/usr/bin/python3", std::string(HX_NTP_TEST_DIR) + "/ntp_fake.py", kHost, "12300",
                                 plan});
  }
  nimb_ntp_binder saved_ = nullptr;
};

// One query and its answer.
struct client {
  answers a;
  nimb_ntp_handle h = nullptr;
  client() { EXPECT_EQ(nimb_ntp_init(&h, on_answer, &a), 1); }
  ~client() { EXPECT_EQ(nimb_ntp_deinit(h), 1); }
  int32_t query(uint32_t timeout, uint32_t port, const char *host = kHost) {
    const int before = a.count.load();
    nimb_ntp_query_param p{timeout, port, host};
    if (nimb_ntp_query(h, &p) != 1) return 1000;
    return a.wait(before + 1) ? a.result : 2000;
  }
};

TEST_F(NtpPeer, GetsTheTimeOfChronydServingItsLocalClock) {
  if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "no chronyd";
  tmpdir d;
  // Its own clock only: no sources, no step of any clock (-x), nothing of
  // the host's files.
  std::ofstream(d.file("chrony.conf")) << "local stratum 8\nallow\nport 12300\nbindaddress " << kHost
                                       << "\ncmdport 0\npidfile " << d.file("chronyd.pid") << "\ndriftfile "
                                       << d.file("drift") << "\n";
  run([&](net_link::tap_link &link) {
    server chronyd(link.ns(), d.file("chronyd.log"),
                   {"/usr/sbin/chronyd", "-x", "-d", "-f", d.file("chrony.conf")});
    ASSERT_TRUE(chronyd.says("chronyd version")) << chronyd.text();
    client c;
    const time_t before = time(nullptr);
    // chronyd answers once its local reference is in use; until then its
    // replies are unsynchronised and refused, and the query runs out.
    int32_t r = NIMB_NTP_ERR_TIMEOUT;
    for (int i = 0; i < 10 && r == NIMB_NTP_ERR_TIMEOUT; i++) r = c.query(1000, 12300);
    ASSERT_EQ(r, NIMB_NTP_OK) << chronyd.text();
    const time_t after = time(nullptr);
    EXPECT_EQ(c.a.size, 8u);
    EXPECT_GE(static_cast<time_t>(c.a.time.seconds), before - 1);
    EXPECT_LE(static_cast<time_t>(c.a.time.seconds), after + 1);
    EXPECT_LT(c.a.time.micro_seconds, 1000000u);
  });
}

// The fake's valid reply: 1767323045 s and a half second since 1970.
TEST_F(NtpPeer, ConvertsTheTransmitTimestampAndTakesPortZeroAs123) {
  tmpdir d;
  run([&](net_link::tap_link &link) {
    auto srv = std::make_unique<server>(
        link.ns(), d.file("fake.log"),
        std::vector<std::string>{"/usr/bin/python3", std::string(HX_NTP_TEST_DIR) + "/ntp_fake.py", kHost, "123",
                                 "good"});
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    client c;
    ASSERT_EQ(c.query(1000, 0), NIMB_NTP_OK) << srv->text();
    EXPECT_EQ(c.a.time.seconds, 1767323045u);
    EXPECT_EQ(c.a.time.micro_seconds, 500000u);
    EXPECT_EQ(srv->count("REQ "), 1u);
    EXPECT_NE(srv->text().find("REQ 1 48"), std::string::npos);
  });
}

// Each refused reply only uses up the attempt's wait; a valid reply after
// them on the same attempt is the answer.
TEST_F(NtpPeer, RefusedRepliesAreIgnoredAndTheValidOneAfterThemCounts) {
  tmpdir d;
  run([&](net_link::tap_link &link) {
    auto srv = fake(link, d, "short,elsewhere,origin,stratum0,stratum16,long49,leap3,good");
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    client c;
    ASSERT_EQ(c.query(1000, 12300), NIMB_NTP_OK) << srv->text();
    EXPECT_EQ(c.a.time.seconds, 1767323045u);
    EXPECT_EQ(srv->count("REQ "), 1u);
  });
}

// Nothing but refused replies (or none): three requests, the waits
// doubling from the time-out, then -8.
TEST_F(NtpPeer, NoValidReplyRetriesThreeTimesWithDoublingWaits) {
  const char *plans[] = {"none", "short", "elsewhere", "origin", "stratum0", "stratum16", "long49"};
  for (const char *plan : plans) {
    SCOPED_TRACE(plan);
    tmpdir d;
    run([&](net_link::tap_link &link) {
      auto srv = fake(link, d, plan);
      ASSERT_TRUE(srv->says("READY")) << srv->text();
      client c;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(c.query(1000, 12300), NIMB_NTP_ERR_TIMEOUT) << srv->text();
      const auto spent = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(c.a.size, 0u);
      EXPECT_EQ(srv->count("REQ "), 3u) << srv->text();
      // 1000 + 2000 + 4000 ms at the least.
      EXPECT_GE(spent, std::chrono::milliseconds(7000));
    });
  }
}

TEST_F(NtpPeer, TheApiRefusesWhatIsNotItsClient) {
  run([&](net_link::tap_link &) {
    answers a;
    nimb_ntp_handle h = nullptr, other = nullptr;
    EXPECT_EQ(nimb_ntp_init(nullptr, on_answer, &a), -1);
    ASSERT_EQ(nimb_ntp_init(&h, on_answer, &a), 1);
    EXPECT_EQ(nimb_ntp_init(&other, on_answer, &a), 0);
    EXPECT_EQ(other, nullptr);
    char v[9];
    EXPECT_EQ(nimb_ntp_get_version(h, v), 1);
    EXPECT_STREQ(v, "NTP.00.9");
    EXPECT_EQ(nimb_ntp_get_version(h, nullptr), -1);
    nimb_ntp_handle fake_handle = reinterpret_cast<nimb_ntp_handle>(&a);
    EXPECT_EQ(nimb_ntp_set_cid(fake_handle, 2), -1);
    nimb_ntp_query_param p{1000, 0, kHost};
    EXPECT_EQ(nimb_ntp_query(fake_handle, &p), -1);
    EXPECT_EQ(nimb_ntp_deinit(fake_handle), -1);
    // A time-out under 1000 ms fails before anything is sent.
    p.timeout = 500;
    ASSERT_EQ(nimb_ntp_query(h, &p), 1);
    ASSERT_TRUE(a.wait(1));
    EXPECT_EQ(a.result, NIMB_NTP_ERR_FAIL);
    EXPECT_EQ(nimb_ntp_deinit(h), 1);
    // The slot is free again.
    ASSERT_EQ(nimb_ntp_init(&h, on_answer, &a), 1);
    EXPECT_EQ(nimb_ntp_deinit(h), 1);
  });
}

}  // namespace
