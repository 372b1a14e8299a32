// The WWAN positioning cycle end to end: the modem peer's engine asks for
// WWAN data, the client brings its data call up, takes the scenario's cells
// and observations from the modem, posts the upload over HTTPS through the
// peer's gateway to a python3 server on the host's loopback that decodes
// the protocol on its own, and the server's answer reaches the modem as
// the cells' positions. A reject blacklists the device; an answer cut
// short and a busy server end their cycles with the failure status.
#include <gtest/gtest.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "efs.h"
#include "f3_msg_sink.h"
#include "loc_log.h"
#include "loc_api_v02.h"
#include "loc_platform.h"
#include "location_api.h"
#include "orvik_wwan_client.h"
#include "orvik_wwan_data_request.h"
#include "ravel_pcid.h"
#include "shark_ssl.h"
#include "ssl_cert_store.h"
#include "ssl_test_env.h"
#include "test_fs.h"
#include "time_genoff.h"
#include "time_svc.h"
#include "tls_peer.h"
#include "tx_api.h"

namespace {

using cpe::ask;
using cpe::eventually;
using namespace ravel_orvikwwan;

// The cells the modem sees and what it measured, in the engine's
// numbering (5 becomes 7 on the wire); the server knows three positions.
const char kScenario[] =
    "wwan.cells 1:262:1:4660:100;1:262:1:4660:101;5:262:2:77:9000\n"
    "wwan.obs 1:262:1:4660:100:51.5:-0.12:150:35;1:262:1:4660:101:-33.5:151.21:300:40\n"
    "wwan.modem_sw HX300.MPSS.7.1\n";
const char kPositions[] =
    R"({"1:262:1:4660:100": [51.501, -0.121, 1000, 30], "1:262:1:4660:101": [51.502, -0.122, 100, 31],)"
    R"( "7:262:2:77:9000": [48.85, 2.35, 10, 40]})";

extern "C" void time_genoff_init_bases(void);

// The time of day as the network gives it: the server's certificate has
// its dates checked, and the blacklist is a time of day.
int rtc_unreadable(uint32_t command, time_julian_type *) { return command == 0 ? 0 : 9; }
const time_genoff_hooks kNoRtc = {.set_display_mode = nullptr, .unused = nullptr, .rtc_rw = rtc_unreadable,
                                  .check_julian = nullptr, .file_get = nullptr, .file_put = nullptr};
void set_time_of_day() {
  time_genoff_reset_state();
  time_genoff_set_hooks(&kNoRtc);
  time_genoff_init_bases();
  const int64_t since_1980_ms = (static_cast<int64_t>(::time(nullptr)) - 315964800) * 1000;
  time_genoff_remote_set(1, since_1980_ms - static_cast<int64_t>(time_get_uptime_ms()));
}

// The location log lines, kept for a failure's message.
std::mutex g_log_lock;
std::string g_log;
void on_sprintf(const f3_msg_const_full *rec, va_list args) {
  if (rec->desc.ssid != LOC_SSID) return;
  va_list copy;
  va_copy(copy, args);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  std::lock_guard<std::mutex> g(g_log_lock);
  if (text) g_log += std::string(text) + "\n";
}
void no_send(const f3_msg_const *, uint32_t, uint32_t, const uint32_t *) {}
void no_var(const f3_msg_const *, uint32_t, va_list) {}
void no_log(const f3_msg_const_full *, uint32_t, uint32_t, uint32_t) {}
void no_ext(const f3_msg_const_full *, uint32_t, const void *, uint32_t, const uint32_t *) {}
void no_ext_var(const f3_msg_const_full *, uint32_t, const void *, uint32_t, va_list) {}
const f3_msg_sink kSink = {
    .send = no_send,
    .send_var = no_var,
    .send_log = no_log,
    .send_sprintf = on_sprintf,
    .send_ext = no_ext,
    .send_ext_var = no_ext_var,
    .wants_sprintf = nullptr,
};
std::string ds_lines() {
  std::lock_guard<std::mutex> g(ds_log_lines::the().m);
  std::string out;
  for (const auto &l : ds_log_lines::the().lines) out += l + "\n";
  return out;
}
std::string logs() {
  std::lock_guard<std::mutex> g(g_log_lock);
  return g_log;
}

// The CA list file as the store keeps CA lists (the TLS engine's form).
std::string ca_list_file(const std::string &pem) {
  SharkSslCAListBuilder *b = SharkSslCAListBuilder_constructor();
  uint8_t *list = nullptr;
  size_t length = 0;
  std::string out;
  if (b && SharkSslCAListBuilder_add(b, reinterpret_cast<const uint8_t *>(pem.data()), pem.size()) == 0 &&
      SharkSslCAListBuilder_list(b, &list, &length) == 0 && list)
    out.assign(reinterpret_cast<const char *>(list), length);
  if (list) sharkssl_free(list);
  if (b) SharkSslCAListBuilder_destructor(b);
  return out;
}

// The "last" part of "loc orvik": status, count, then the cells.
struct injection {
  int status = 99;
  std::vector<std::string> cells;
};
injection last_injection() {
  const std::string a = ask("loc orvik");
  injection r;
  const size_t at = a.find(" last ");
  if (at == std::string::npos) return r;
  std::istringstream s(a.substr(at + 6));
  uint32_t n = 0;
  s >> r.status >> n;
  std::string c;
  while (s >> c) r.cells.push_back(c);
  return r;
}
uint32_t injections() {
  const std::string a = ask("loc orvik");
  const size_t at = a.find("injections ");
  return at == std::string::npos ? 0 : (uint32_t)atoi(a.c_str() + at + 11);
}
uint32_t uploads(tls_test::peer &srv) {
  const std::string t = srv.text();
  uint32_t n = 0;
  for (size_t at = t.find("UPLOAD "); at != std::string::npos; at = t.find("UPLOAD ", at + 1)) n++;
  return n;
}
std::string last_upload(tls_test::peer &srv) {
  const std::string t = srv.text();
  const size_t at = t.rfind("UPLOAD ");
  return at == std::string::npos ? "" : t.substr(at + 7, t.find('\n', at) - at - 7);
}

// A blocking data-call step either waited for its event with the given
// time-out or, when the event came first, ended without waiting.
bool waited_or_done(const std::string &event, int seconds, const std::string &done) {
  const std::string l = logs();
  const std::string wait = "Blocking for " + event + " event or ";
  const size_t at = l.find(wait);
  if (at == std::string::npos) return l.find(done) != std::string::npos;
  const std::string bound = std::to_string(seconds) + " sec timeout";
  return l.compare(at + wait.size(), bound.size(), bound) == 0;
}

// One cycle: the engine's request, then the next injection.
bool cycle(uint32_t before) {
  if (!eventually([] { return ask("loc orvik request") == "OK"; }, 60)) return false;
  return eventually([&] { return injections() > before; }, 180);
}

uint64_t nv_number(const char *item) {
  char v[32] = {};
  if (LocDBIface_read(ORVIK_WWAN_NV_FILE, item, v, sizeof v) != 0) return 0;
  return strtoull(v, nullptr, 10);
}

TEST(OrvikWwanPeer, TheScenarioCellsGoUpAndTheirPositionsComeBackToTheModem) {
  tls_test::temp_dir dir;
  // RSA: the client offers TLS_RSA_WITH_AES_128_CBC_SHA only. The name is
  // the address the module reaches the host's loopback by.
  ASSERT_TRUE(tls_test::sh(dir.path,
                           "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=OrvikCA"
                           " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=10.0.2.2"
                           " && printf 'subjectAltName=DNS:10.0.2.2\\n' > srv.cnf && openssl x509 -req -in srv.csr"
                           " -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile srv.cnf"));
  std::ofstream(dir.file("positions.json")) << kPositions;
  const uint16_t port = tls_test::free_port(1);
  tls_test::peer srv("python3 -u " HX_ORVIK_SERVER " " + std::to_string(port) + " " + dir.file("srv.crt") + " " +
                     dir.file("srv.key") + " " + dir.file("positions.json"));
  ASSERT_TRUE(srv.wait_for("listening")) << srv.text();
  const std::string caList = ca_list_file(tls_test::read_file(dir.file("ca.crt")));
  ASSERT_FALSE(caList.empty());

  ds_log_lines::clear();
  cpe::with_call_path({"hx300-orvik-", kScenario, ds_log_lines::tap}, [&] {
    f3_msg_sink_set(&kSink);
    set_time_of_day();
    loc_log_settings_set(LOC_LEVEL_VERBOSE, 0);
    tfs::boot();
    ssl_km_register(&ssl_test::kTestKm);
    // The store needs the file system, which the call path boots without.
    ASSERT_EQ(ssl_init(), 0);
    efs_mkdir("/location", 0755);
    efs_mkdir("/datatx", 0755);
    ASSERT_TRUE(ssl_test::fs_write("/location/location.conf",
                                   "ORVIKWWAN_INTERVAL=30\nORVIK_URL=https://10.0.2.2:" + std::to_string(port) + "\n"));
    ASSERT_TRUE(ssl_test::fs_write(ORVIK_CA_LIST_FILE, caList));
    location_reset_state();
    ravel_core::loc_api_v02_register();
    auto *adapter = new OrvikWwanRavelAdapter();
    ASSERT_NE(adapter, nullptr);
    ravel_core::RavelApiBase *engine = ravel_core::LocDualContext::getLocFgContext("LocHalWorker")->getLocApi();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(eventually([] { return logs().find("supported feature") != std::string::npos; }));
    // The switch: the modem's code, then on or off.
    EXPECT_EQ(engine->enableOrvikWwan(), 0u);
    EXPECT_NE(ask("loc orvik").find("enabled 1 "), std::string::npos) << ask("loc orvik");
    EXPECT_EQ(engine->disableOrvikWwan(), 0u);
    EXPECT_NE(ask("loc orvik").find("enabled 0 "), std::string::npos) << ask("loc orvik");
    EXPECT_EQ(engine->enableOrvikWwan(), 0u);

    // The upload, as the server read it.
    ASSERT_TRUE(cycle(0)) << ask("loc orvik") << srv.text() << ask("gateway") << logs();
    // The call waits the configured interval to come up, a second to go;
    // a network event that came before the wait leaves no wait to log.
    EXPECT_TRUE(waited_or_done("NET_IS_CONN", 30, "startDataCallBlocking() complete.")) << logs();
    EXPECT_TRUE(waited_or_done("NO_NET", 1, "stopDataCallBlocking() complete.")) << logs();
    const std::string up = last_upload(srv);
    EXPECT_EQ(up.find("error"), std::string::npos) << up;
    EXPECT_NE(up.find("\"path\": \"/uds/v4?orvikclientv4\""), std::string::npos) << up;
    EXPECT_NE(up.find("\"content_type\": \"application/octet-stream\""), std::string::npos) << up;
    EXPECT_NE(up.find("\"user_agent\": \"Tervo/1.00 \""), std::string::npos) << up;
    EXPECT_NE(up.find("\"header\": 4"), std::string::npos) << up;
    EXPECT_NE(up.find("\"pcid\": " + std::to_string(ravel_pcid::getPcid()) + ","), std::string::npos) << up;
    EXPECT_NE(up.find("\"sw\": \"HX300.MPSS.7.1\", \"major\": 1, \"minor\": 0"), std::string::npos) << up;
    EXPECT_NE(up.find("\"request_mask\": 25"), std::string::npos) << "several cells, several observations: " << up;
    EXPECT_NE(up.find("\"cells\": [[1, 262, 1, 4660, 100], [1, 262, 1, 4660, 101], [7, 262, 2, 77, 9000]]"),
              std::string::npos)
        << up;
    // Observations: quantised positions, codes for the radius and altitude,
    // the time in whole seconds, the modem's two values with their offset.
    EXPECT_NE(up.find("\"cell\": [1, 262, 1, 4660, 100], \"mask\": 13, \"lat\": 51.49999"), std::string::npos) << up;
    EXPECT_NE(up.find("\"hunc\": 40, \"alt\": 535, \"week\": 2400, \"tow\": 345600, \"source\": [0, 0, 0, 0, 0, 1], "
                      "\"v16\": 28795, \"v32\": 16909060}"),
              std::string::npos)
        << up;
    EXPECT_NE(up.find("\"cell\": [1, 262, 1, 4660, 101], \"mask\": 13, \"lat\": -33.49999"), std::string::npos) << up;
    EXPECT_NE(up.find("\"hunc\": 52, \"alt\": 540, \"week\": 2400, \"tow\": 345601, \"source\": [0, 0, 0, 0, 0, 1], \"v16\": 28794, \"v32\": 16909061}"),
              std::string::npos)
        << up;

    // The positions, as the modem was given them, with the server's
    // controls (30 minutes between requests).
    EXPECT_NE(ask("loc orvik").find(" min_time 1800 "), std::string::npos) << ask("loc orvik");
    injection in = last_injection();
    EXPECT_EQ(in.status, 0) << ask("loc orvik") << srv.text() << ds_lines();
    ASSERT_EQ(in.cells.size(), 3u) << ask("loc orvik");
    const struct {
      const char *ids;
      double lat, lon, radius;
    } want[] = {{"1:262:1:4660:100", 51.501, -0.121, 1025.9}, {"1:262:1:4660:101", 51.502, -0.122, 106.3},
                {"5:262:2:77:9000", 48.85, 2.35, 10.9}};
    for (uint32_t i = 0; i < 3; i++) {
      SCOPED_TRACE(in.cells[i]);
      unsigned t, a, b, c, d;
      double lat, lon, radius;
      ASSERT_EQ(sscanf(in.cells[i].c_str(), "%u:%u:%u:%u:%u:%lf:%lf:%lf", &t, &a, &b, &c, &d, &lat, &lon, &radius), 8);
      char ids[64];
      snprintf(ids, sizeof ids, "%u:%u:%u:%u:%u", t, a, b, c, d);
      EXPECT_EQ(std::string(ids), want[i].ids);
      EXPECT_NEAR(lat, want[i].lat, 2e-5);
      EXPECT_NEAR(lon, want[i].lon, 3e-5);
      EXPECT_NEAR(radius, want[i].radius, 1.0);
    }

    // A reject with cause 3: a record without cells, and thirty days of
    // silence that the next request keeps without reaching the server.
    srv.say("mode reject 3\n");
    ASSERT_TRUE(srv.wait_for("MODE reject 3"));
    const int64_t before = loc_os_get_time_sec();
    ASSERT_TRUE(cycle(1)) << srv.text() << ask("loc orvik") << logs();
    in = last_injection();
    EXPECT_EQ(in.status, 0);
    EXPECT_TRUE(in.cells.empty());
    const uint64_t until = nv_number("blacklisttime");
    EXPECT_GE(until, (uint64_t)before + 2592000);
    EXPECT_LE(until, (uint64_t)loc_os_get_time_sec() + 2592000);
    ASSERT_TRUE(cycle(2)) << ask("loc orvik") << logs();
    EXPECT_EQ(last_injection().status, ORVIKWWAN_DOWNLOAD_BLACKLISTED);
    EXPECT_EQ(uploads(srv), 2u) << "blacklisted: the server is not asked";

    // An answer cut short, then a busy server: each cycle ends with the
    // bad-answer status, the busy one storing when to ask again.
    ASSERT_EQ(LocDBIface_write(ORVIK_WWAN_NV_FILE, "blacklisttime", "0"), 0);
    srv.say("mode truncate\n");
    ASSERT_TRUE(srv.wait_for("MODE truncate"));
    ASSERT_TRUE(cycle(3)) << ask("loc orvik") << logs();
    EXPECT_EQ(last_injection().status, ORVIKWWAN_DOWNLOAD_BAD_RESPONSE) << ask("loc orvik");
    EXPECT_EQ(uploads(srv), 3u);
    srv.say("mode busy 120\n");
    ASSERT_TRUE(srv.wait_for("MODE busy 120"));
    const int64_t busyAt = loc_os_get_time_sec();
    ASSERT_TRUE(cycle(4)) << ask("loc orvik") << logs();
    EXPECT_EQ(last_injection().status, ORVIKWWAN_DOWNLOAD_BAD_RESPONSE);
    EXPECT_GE(nv_number("retryaftertime"), (uint64_t)busyAt + 120);
    // The last cycle took its data call down again.
    EXPECT_EQ(OrvikWwanClient::getInstance(adapter)->dataCallState(), 2);

    TX_SEMAPHORE done{};
    tx_semaphore_create(&done, const_cast<char *>("cleanup"), 0);
    adapter->cleanUpCommand([](void *d) { tx_semaphore_put(static_cast<TX_SEMAPHORE *>(d)); }, &done);
    // The command puts this frame's semaphore: waited for behind a failed check too.
    ASSERT_TRUE(eventually("the clean-up", [&] { return tx_semaphore_get(&done, TX_NO_WAIT) == TX_SUCCESS; }, 120,
                           hx::after_failure::wait));
    tx_semaphore_delete(&done);
    ravel_core::RavelAdapterBase::retire(adapter);
    ravel_core::ContextBase *ctx = ravel_core::LocDualContext::getLocFgContext("LocHalWorker");
    if (ctx && ctx->getLocApi()) ctx->getLocApi()->close();
    ssl_km_register(nullptr);
    f3_msg_sink_set(nullptr);
    time_genoff_reset_state();
  });
}

}  // namespace
