// The WWAN positioning client without a network: its settings and items,
// the header and address helpers, and the cycle's ends that need no server
// (blacklist, a refused data call, a request during a cycle, the modem's
// cells missing), each seen as the record the engine is given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "loc_platform.h"
#include "loc_test_env.h"
#include "orvik_wwan_client.h"
#include "orvik_wwan_data_request.h"
#include "test_fs.h"
#include "tx_api.h"
#include "zubo_httpc.h"

namespace {

using namespace ravel_orvikwwan;

// Records the injections; the lists answer as told.
class WwanEngine : public ravel_core::RavelApiBase {
public:
  std::vector<OrvikWwanDownloadData> injected;
  uint32_t cellsResult = 0, obsResult = 0, cellQueries = 0;
  // Counts injections, and can run ahead of the waiter: when a record is already there, wait()
  // returns without taking a count. That is why wait() checks the vector's size again after each
  // get.
  TX_SEMAPHORE got{};
  WwanEngine(const MsgTask *t, ravel_core::ContextBase *c) : RavelApiBase(t, 0, c) {
    tx_semaphore_create(&got, const_cast<char *>("injected"), 0);
  }
  uint32_t injectOrvikWwanData(const OrvikWwanDownloadData *d) override {
    // The record is copied, so a test can read it after this call has returned. It is stored
    // before the semaphore is put, so a woken waiter finds it in the vector.
    injected.push_back(*d);
    tx_semaphore_put(&got);
    return 0;
  }
  uint32_t getOrvikWwanCellIdList(OrvikWwanCellIdList &l) override {
    cellQueries++;
    memset(&l, 0, sizeof l);
    l.count = 1;
    l.cells[0] = OrvikWwanCellId{1, 262, 1, 0x1234, 0x5678};
    // The list is filled even when the result reports failure, so a client that ignored the result
    // would go on with a plausible cell.
    return cellsResult;
  }
  uint32_t getOrvikWwanBsObsList(OrvikWwanBsObsList &l) override {
    memset(&l, 0, sizeof l);
    return obsResult;
  }
  // The n-th injection, waited for.
  const OrvikWwanDownloadData &wait(size_t n) {
    while (injected.size() < n) tx_semaphore_get(&got, TX_WAIT_FOREVER);
    // The reference points into the vector, and the next injection may move its storage. Read what
    // you need from it before sending another request.
    return injected[n - 1];
  }
};

// The engine of the latest boot, set when the adapter's engine is made. It is not deleted here,
// and each boot replaces the pointer.
WwanEngine *g_engine;

ravel_core::RavelApiBase *make_engine(const MsgTask *t, uint32_t, ravel_core::ContextBase *c) {
  g_engine = new WwanEngine(t, c);
  return g_engine;
}

// Runs f on the adapter's task and waits for it.
struct OnTask : LocMsg {
  void (*f)(void *);
  void *arg;
  TX_SEMAPHORE *done;
  void proc() const override {
    f(arg);
    tx_semaphore_put(done);
  }
};
// Blocks until fn has run, so call it from the test's thread: on the adapter's own task it would
// wait for a message that task can't reach. An ASSERT that fails inside fn leaves only fn; the
// semaphore is still put and the test goes on.
template <typename F> void on_task(OrvikWwanRavelAdapter *a, F fn) {
  TX_SEMAPHORE done{};
  tx_semaphore_create(&done, const_cast<char *>("ontask"), 0);
  auto *m = new OnTask();
  // The message takes a plain function pointer, which can't capture, so the callable is reached
  // through this static. There is one for each callable type, and it points into this stack frame,
  // which stays valid because the function waits below before it returns.
  static F *held;
  held = &fn;
  m->f = [](void *) { (*held)(); };
  m->done = &done;
  a->sendMsg(m);
  tx_semaphore_get(&done, TX_WAIT_FOREVER);
  tx_semaphore_delete(&done);
}

// Runs body against a new adapter on a booted kernel. The maker is installed and the settings file
// written before the adapter is built, so both are in place whenever it first needs them. Should
// an ASSERT end body early, the clean-up still runs.
void boot(const std::function<void(OrvikWwanRavelAdapter *)> &body, const std::string &conf = "ORVIKWWAN_INTERVAL=1\n") {
  ravel_core::setLocApiMaker(make_engine);
  loct::boot([&] {
    loct::write_file("/location/location.conf", conf);
    auto *a = new OrvikWwanRavelAdapter();
    ASSERT_NE(a, nullptr);
    body(a);
    TX_SEMAPHORE done{};
    tx_semaphore_create(&done, const_cast<char *>("cleanup"), 0);
    // Clean-up is done by the adapter and reported through the callback, so the adapter is retired
    // only after the semaphore has been put.
    a->cleanUpCommand([](void *d) { tx_semaphore_put(static_cast<TX_SEMAPHORE *>(d)); }, &done);
    tx_semaphore_get(&done, TX_WAIT_FOREVER);
    tx_semaphore_delete(&done);
    ravel_core::RavelAdapterBase::retire(a);
    // The engine lives as long as the firmware: its host memory goes here.
    if (g_engine) std::vector<OrvikWwanDownloadData>().swap(g_engine->injected);
  });
  // The maker is global; resetting it keeps later tests in the same program from getting this
  // engine.
  ravel_core::setLocApiMaker(nullptr);
}

// Only queues the request and returns at once; the outcome shows up later as an injection, so
// tests follow it with g_engine->wait().
void request(OrvikWwanRavelAdapter *a) {
  auto *r = static_cast<OrvikWwanDataServiceRequest *>(calloc(1, sizeof(OrvikWwanDataServiceRequest)));
  a->sendMsg(new ravel_core::MsgReportOrvikWwanDataService(g_engine, r));
}

// A missing interval gives the default of 10, but one that is present and malformed gives 0: both
// 1a and a number too large for 32 bits do so. In the last row the key with a space before its
// equals sign doesn't match, so 8 is read and not 7.
TEST(OrvikWwanConfig, SettingsReadAsNumbersWithTheirDefaults) {
  const struct {
    const char *conf;
    uint32_t interval;
    const char *url;
  } rows[] = {
      {"", 10, ORVIK_WWAN_DEFAULT_URL},
      {"ORVIKWWAN_INTERVAL=25\nORVIK_URL=https://10.0.2.2:8443\n", 25, "https://10.0.2.2:8443"},
      {"ORVIKWWAN_INTERVAL=1a\n", 0, ORVIK_WWAN_DEFAULT_URL},
      {"ORVIKWWAN_INTERVAL=12345678901234567890\n", 0, ORVIK_WWAN_DEFAULT_URL},
      {"ORVIKWWAN_INTERVAL = 7\nORVIKWWAN_INTERVAL=8\n", 8, ORVIK_WWAN_DEFAULT_URL},  // the key exactly
  };
  loct::boot([&] {
    for (const auto &r : rows) {
      loct::write_file("/location/location.conf", r.conf);
      OrvikWwanConfig c("/location/location.conf");
      EXPECT_EQ(c.interval(), r.interval) << r.conf;
      EXPECT_EQ(c.url(), r.url) << r.conf;
    }
  });
}

TEST(OrvikWwanNvItems, ItemsKeepTheirPlaceAndTheBlacklistReadsAsATime) {
  loct::boot([] {
    auto *nv = new OrvikWwanNvItems();
    EXPECT_EQ(nv->getBlackListTime(), kOrvikNoBlackList) << "no item";
    nv->setRetryNumber(3);
    nv->setRetryAfterTime(120);
    nv->setRetryNumber(0);
    // The setter takes a duration in seconds (2592000 is 30 days) and the getter returns a point
    // in time. Reading the clock before and after brackets the result even if a second passes in
    // between.
    const int64_t now = loc_os_get_time_sec();
    nv->setBlackListTime(2592000);
    const uint64_t until = nv->getBlackListTime();
    EXPECT_GE(until, (uint64_t)now + 2592000);
    EXPECT_LE(until, (uint64_t)loc_os_get_time_sec() + 2592000);
    EXPECT_EQ(nv->readItem("retrynumber"), "0");
    // A damaged item reads as 0, which is not the value for a missing item. As a time long past,
    // it doesn't hold the client back.
    nv->saveItem("blacklisttime", "12ab");
    EXPECT_EQ(nv->getBlackListTime(), 0u) << "not plain digits: a time in the past";
    delete nv;
    const std::string db = tfs::read_file(ORVIK_WWAN_NV_FILE);
    // retrynumber was written again after retryaftertime was added, yet it must keep its earlier
    // line and not move to the end. The comparison stops at the last equals sign because the value
    // after it depends on the clock.
    EXPECT_EQ(db.find("spry_db_opened=false\nretrynumber=0\nretryaftertime="), 0u) << "each line in its place: " << db;
    EXPECT_EQ(db.find("spry_db_opened", 1), std::string::npos) << "one line: " << db;
  });
}

// The value needs a space after the colon, so 120 directly behind it is not found. A negative
// number is accepted, and the last header line counts even without the blank line that ends a
// header. After that blank line the text is body and must not match.
TEST(OrvikWwanDataRequest, RetryAfterIsFoundInAnyCaseBeforeTheBody) {
  const struct {
    const char *header;
    bool found;
    int32_t value;
  } rows[] = {
      {"HTTP/1.1 503 x\r\nRetry-After: 120\r\n\r\n", true, 120},
      {"HTTP/1.1 503 x\r\nretry-after:   7\r\n\r\n", true, 7},
      {"HTTP/1.1 503 x\r\nRETRY-AFTER: -3\r\n", true, -3},
      {"HTTP/1.1 503 x\r\nRetry-After:120\r\n\r\n", false, 0},
      {"HTTP/1.1 503 x\r\nRetry-After: \r\n\r\n", false, 0},
      {"HTTP/1.1 503 x\r\n\r\nRetry-After: 9\r\n", false, 0},
      {"HTTP/1.1 503 x\r\nRetry-After", false, 0},
  };
  for (const auto &r : rows) {
    int32_t v = 0;
    EXPECT_EQ(orvikHeaderValue(r.header, (uint32_t)strlen(r.header), "Retry-After:", v), r.found) << r.header;
    if (r.found) {
      EXPECT_EQ(v, r.value) << r.header;
    }
  }
}

// The port is 443 unless the address names one, even for http. A path is dropped, and a port of 0
// or above 65535, or an empty host, is refused.
TEST(OrvikWwanDataRequest, TheHostIsTheUrlPastItsScheme) {
  const struct {
    const char *url;
    bool ok;
    const char *host;
    uint16_t port;
  } rows[] = {
      {"https://wwan.example", true, "wwan.example", 443},
      {"http://10.0.2.2", true, "10.0.2.2", 443},
      {"wwan.example", true, "wwan.example", 443},
      {"https://10.0.2.2:8443/x", true, "10.0.2.2", 8443},
      {"https://h:0", false, "", 0},
      {"https://h:99999", false, "", 0},
      {"https://", false, "", 0},
  };
  for (const auto &r : rows) {
    OrvikText host;
    uint16_t port = 0;
    EXPECT_EQ(orvikSplitUrl(r.url, host, port), r.ok) << r.url;
    if (r.ok) {
      EXPECT_EQ(host, r.host) << r.url;
      EXPECT_EQ(port, r.port) << r.url;
    }
  }
}

TEST(OrvikWwanClient, AFutureBlacklistEndsTheCycleAtOnceAndAPastOneLetsItRun) {
  boot([](OrvikWwanRavelAdapter *a) {
    // The item is an absolute time and is written after the adapter exists, so the client has to
    // look at the file when a cycle starts. The second write replaces it with a time one second
    // past.
    loct::write_file(ORVIK_WWAN_NV_FILE,
                     "blacklisttime=" + std::to_string(loc_os_get_time_sec() + 3600) + "\n");
    request(a);
    EXPECT_EQ(g_engine->wait(1).downloadStatus, ORVIKWWAN_DOWNLOAD_BLACKLISTED);
    EXPECT_FALSE(loct::logged("starting data call")) << "no data call while blacklisted";
    loct::write_file(ORVIK_WWAN_NV_FILE, "blacklisttime=" + std::to_string(loc_os_get_time_sec() - 1) + "\n");
    request(a);
    const OrvikWwanDownloadData &d = g_engine->wait(2);
    EXPECT_EQ(d.downloadStatus, ORVIKWWAN_DOWNLOAD_DATA_CALL_FAILED) << "the cycle ran to the data call";
    EXPECT_EQ(d.numCells, 0u);
    EXPECT_TRUE(loct::logged("FAILURE in starting data call"));
  });
}

TEST(OrvikWwanClient, ARequestDuringACycleIsIgnoredAndTheNextOneRunsAgain) {
  boot([](OrvikWwanRavelAdapter *a) {
    request(a);
    request(a);  // queued behind the first cycle's start, before its end
    EXPECT_EQ(g_engine->wait(1).downloadStatus, ORVIKWWAN_DOWNLOAD_DATA_CALL_FAILED);
    // An empty task used as a barrier: it is queued behind both requests, so once it returns the
    // second one has been handled and the counts below aren't taken too early.
    on_task(a, [] {});
    EXPECT_EQ(loct::count_logged("Spry-t session running so ignoring current request"), 1u);
    EXPECT_EQ(g_engine->injected.size(), 1u);
    request(a);
    EXPECT_EQ(g_engine->wait(2).downloadStatus, ORVIKWWAN_DOWNLOAD_DATA_CALL_FAILED) << "idle again";
    EXPECT_EQ(loct::count_logged("Spry-t session started"), 2u);
  });
}

TEST(OrvikWwanClient, MissingCellsEndWithStatusTwoAndAnUnreachableServerWithSix) {
  boot([](OrvikWwanRavelAdapter *a) {
    OrvikWwanDataServiceRequest req{};
    g_engine->cellsResult = 1;
    on_task(a, [&] {
      a->reportOrvikWwanDataService(req);  // stores the request; its cycle ends at the data call
    });
    // The first cycle's record must be in before the steps are run by hand, or it could be taken
    // for the second injection.
    g_engine->wait(1);
    // The steps after the data call, run as the cycle would run them.
    on_task(a, [&] {
      OrvikWwanClient *c = OrvikWwanClient::getInstance(a);
      ASSERT_TRUE(c->initOrvikWwanClient());
      // Marking a cycle as running comes before the report, so the report finds one under way and
      // doesn't start another that would inject a record of its own.
      c->setCycleState(1);
      a->reportOrvikWwanDataService(req);  // stored anew after the injection
      c->sendMsgOrvikWwanUploadRequest();
    });
    const OrvikWwanDownloadData &d = g_engine->wait(2);
    EXPECT_EQ(d.downloadStatus, ORVIKWWAN_DOWNLOAD_CELLS_FAILED);
    EXPECT_EQ(d.numCells, 0u);
    g_engine->cellsResult = 0;
    // Failing to get observations is not fatal, unlike failing to get cells: the client logs it
    // and goes on with the upload, which then ends at the server that can't be reached.
    g_engine->obsResult = 1;
    on_task(a, [&] {
      OrvikWwanClient *c = OrvikWwanClient::getInstance(a);
      ASSERT_TRUE(c->initOrvikWwanClient());
      c->setCycleState(1);
      a->reportOrvikWwanDataService(req);
      c->sendMsgOrvikWwanUploadRequest();
    });
    EXPECT_EQ(g_engine->wait(3).downloadStatus, ORVIKWWAN_DOWNLOAD_HTTP_FAILED) << "no server to reach";
    EXPECT_TRUE(loct::logged("FAILED TO get BsObs list from the Modem "));
  });
}

// A busy server's answer whose body comes in more than one delivery (a
// chunked page, say): the header is given with the first of them only,
// and its Retry-After still sets when to ask again.
TEST(OrvikWwanDataRequest, ABusyAnswersRetryAfterIsTakenFromTheDeliveryCarryingItsHeader) {
  boot([](OrvikWwanRavelAdapter *a) {
    static const char header[] = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nTransfer-Encoding: chunked\r\n\r\n";
    static const char page[] = "busy";
    // Taken before the callbacks run, so the stored time can't be earlier than this plus 120
    // seconds, however long the exchange takes.
    const uint64_t before = (uint64_t)loc_os_get_time_sec();
    on_task(a, [&] {
      OrvikWwanClient *c = OrvikWwanClient::getInstance(a);
      ASSERT_TRUE(c->initOrvikWwanClient());
      c->setCycleState(1);  // the upload's exchange is under way
      OrvikHttpContext h{};
      h.client = c;
      httpc_response first{4, 503, page, header, (uint32_t)strlen(header)};
      OrvikWwanDataRequest::http_client_cb(&h, HTTPC_RX_MORE_DATA, &first);
      // The closing delivery has no body and a null header. The wait time must have been kept from
      // the first delivery, since nothing here can supply it.
      httpc_response last{0, 503, nullptr, nullptr, 0};
      OrvikWwanDataRequest::http_client_cb(&h, HTTPC_RX_FINISHED, &last);
      // The context is a local of this test, so the body that the callbacks gathered in it is
      // freed here, after the last one has used it.
      sys_free(h.body);
    });
    EXPECT_EQ(g_engine->wait(1).downloadStatus, ORVIKWWAN_DOWNLOAD_BAD_RESPONSE);
    const OrvikText until = OrvikWwanNvItems().readItem("retryaftertime");
    // The item holds the point in time at which to ask again, not the 120 from the header. The
    // clock may have moved on since it was first read, hence at least and not equal.
    EXPECT_GE(strtoull(until.c_str(), nullptr, 10), before + 120) << until.c_str();
  });
}

}  // namespace
