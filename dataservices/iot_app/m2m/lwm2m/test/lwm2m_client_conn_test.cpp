// The client's own share of connections and SMS, without peers: server URI
// splitting, the WAP push parser on malformed lengths, the hourly SMS
// limits kept in their file, PSK credentials of a wrong length, the kept
// SMS of a transfer-route delivery at its length limit, and SMS commands
// checked against their sender and the server's trigger setting.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "lwm2m_client.h"
#include "lwm2m_client_conn.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "nimb_sms_nexo.h"
#include "test_fs.h"

extern "C" void nexo_wms_keep_event(const wms_event_report_ind *ind);

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

uint32_t g_now = 5000;
std::atomic<uint32_t> g_raised{0};

void reset() {
  lwm2m_services = lwm2m_core_services{};
  lwm2m_core_config_defaults();
  lwm2m_services.gettime = [] { return g_now; };
  lwm2m_services.signal = [](uint32_t bits) { g_raised |= bits; };
  g_now = 5000;
  g_raised = 0;
  lwm2m_sms_command_clear();
  memset(&iotapp_wms, 0, sizeof iotapp_wms);
}

void with_fs(const std::function<void()> &body) {
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    body();
  });
}

class ClientConn : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    lwm2m_sms_command_clear();
    lwm2m_services = lwm2m_core_services{};
  }
};

TEST_F(ClientConn, ServerUrisSplitIntoHostAndPort) {
  kt::run([&] {
    struct c {
      const char *uri;
      int rc;
      const char *host, *port;
    } cases[] = {
        {"coaps://[2001:db8::1]:5684", 0, "2001:db8::1", "5684"},
        {"coap://192.168.225.2:5683", 0, "192.168.225.2", "5683"},
        {"coap://lwm2m.example.com:5683/", 0, "lwm2m.example.com", "5683"},
        {"coaps://[2001:db8::1]", -1, "", ""},   // no port: the last colon is inside the literal
        {"coap://host", -1, "", ""},             // no port
        {"coap://host:", -1, "", ""},            // empty port
        {"coap://[::1:5683", -1, "", ""},        // unclosed bracket
        {"coap://[::1]x:5683", -1, "", ""},      // text between the bracket and the colon
        {"coap://host:56a3", -1, "", ""},        // a port that is not a number
        {"http://host:80", -1, "", ""},
        {"coap:/", -1, "", ""},
        {"coap://:5683", -1, "", ""},
    };
    for (const c &k : cases) {
      char host[64] = {}, port[8] = {};
      EXPECT_EQ(lwm2m_server_uri_split(k.uri, host, sizeof host, port, sizeof port), k.rc) << k.uri;
      if (k.rc == 0) {
        EXPECT_STREQ(host, k.host) << k.uri;
        EXPECT_STREQ(port, k.port) << k.uri;
      }
    }
    char small[4], port[8];
    EXPECT_EQ(lwm2m_server_uri_split("coap://toolong:1", small, sizeof small, port, sizeof port), -1)
        << "a host that does not fit is refused, not cut";
  });
}

// A WAP push: user-data header (length H first), transaction id, PDU type,
// headers of length L ending with the application id, then the CoAP request.
std::vector<uint8_t> push(const std::vector<uint8_t> &coap, uint8_t type = 6, uint8_t appId = 0x9A) {
  std::vector<uint8_t> d = {0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0};  // H = 6
  d.push_back(0x01);                                                   // transaction id
  d.push_back(type);
  d.push_back(0x02);  // L
  d.push_back(0xB0);
  d.push_back(appId);
  d.insert(d.end(), coap.begin(), coap.end());
  return d;
}

// A confirmable request with its path segments and payload.
std::vector<uint8_t> coap(uint8_t code, const std::vector<std::string> &path, const std::string &payload = "",
                          uint8_t version = 1) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(version << 6), code, 0x12, 0x34};
  uint16_t last = 0;
  for (const std::string &s : path) {
    m.push_back(static_cast<uint8_t>(((11 - last) << 4) | s.size()));
    last = 11;
    m.insert(m.end(), s.begin(), s.end());
  }
  if (!payload.empty()) {
    m.push_back(0xFF);
    m.insert(m.end(), payload.begin(), payload.end());
  }
  return m;
}

TEST_F(ClientConn, WakeupPushesAreParsedAndMalformedOnesGiveNoCommand) {
  kt::run([&] {
    std::vector<uint8_t> good = push(coap(COAP_POST, {"1", "0", "8"}, "args"));
    lwm2m_sms_wakeup_parse(good.data(), good.size());
    ASSERT_TRUE(lwm2m_sms_cmd.valid);
    EXPECT_EQ(lwm2m_sms_cmd.uri.objectId, 1);
    EXPECT_EQ(lwm2m_sms_cmd.uri.resourceId, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(lwm2m_sms_cmd.payload), lwm2m_sms_cmd.payloadLen), "args");
    std::vector<uint8_t> reset3 = push(coap(COAP_POST, {"3", "0", "5"}, "x"));
    lwm2m_sms_wakeup_parse(reset3.data(), reset3.size());
    ASSERT_TRUE(lwm2m_sms_cmd.valid);
    EXPECT_EQ(lwm2m_sms_cmd.payload, nullptr) << "only resource 8 keeps its payload";
    std::vector<uint8_t> otherApp = push(coap(COAP_POST, {"1", "0", "8"}), 6, 0x10);
    lwm2m_sms_wakeup_parse(otherApp.data(), otherApp.size());
    EXPECT_TRUE(lwm2m_sms_cmd.valid) << "another application id is only logged";

    std::vector<uint8_t> headerPastEnd = {0x30, 0x01, 0x02};
    std::vector<uint8_t> pushHeadersPastEnd = {0x00, 0x01, 0x06, 0x40, 0x9A};
    std::vector<uint8_t> noCoap = push({});
    struct c {
      const char *what;
      std::vector<uint8_t> data;
    } bad[] = {
        {"not a push", push(coap(COAP_POST, {"1", "0", "8"}), 7)},
        {"a GET", push(coap(COAP_GET, {"1", "0", "8"}))},
        {"CoAP version 2", push(coap(COAP_POST, {"1", "0", "8"}, "", 2))},
        {"a user-data header longer than the message", headerPastEnd},
        {"push headers longer than the message", pushHeadersPastEnd},
        {"no CoAP message", noCoap},
        {"a CoAP message of three bytes", push({0x40, 0x02, 0x12})},
        {"an empty message", {}},
    };
    for (const c &k : bad) {
      lwm2m_sms_wakeup_parse(good.data(), good.size());
      lwm2m_sms_wakeup_parse(k.data.data(), k.data.size());
      EXPECT_FALSE(lwm2m_sms_cmd.valid) << k.what;
      EXPECT_EQ(lwm2m_sms_cmd.payload, nullptr) << k.what;
    }
  });
}

TEST_F(ClientConn, HourlyLimitsRefuseWithinTheWindowAndRenewAfterIt) {
  with_fs([] {
    lwm2m_sms_limit_factory_reset = 1;
    lwm2m_sms_limit_reg_update = 2;
    EXPECT_EQ(lwm2m_sms_rate_check(0), 1) << "the file is made";
    EXPECT_EQ(lwm2m_sms_rate_check(0), 0) << "one per hour";
    EXPECT_EQ(lwm2m_sms_rate_check(1), 1) << "its record is absent from the new file";
    EXPECT_EQ(lwm2m_sms_rate_check(1), 1);
    EXPECT_EQ(lwm2m_sms_rate_check(1), 0);
    g_now += 3599;
    EXPECT_EQ(lwm2m_sms_rate_check(0), 0) << "the window's last second";
    g_now += 1;
    EXPECT_EQ(lwm2m_sms_rate_check(0), 1) << "a new window";
    EXPECT_EQ(lwm2m_sms_rate_check(1), 1);
    lwm2m_sms_limit_factory_reset = 0;
    g_now += 7200;
    EXPECT_EQ(lwm2m_sms_rate_check(0), 0) << "a limit of 0 never allows";
    efs_unlink("/datatx/lwm2m/sms_rate");
    EXPECT_EQ(lwm2m_sms_rate_check(0), 0) << "nor without the file";
    lwm2m_sms_limit_factory_reset = 1;
    lwm2m_sms_limit_reg_update = 1;
  });
}

TEST_F(ClientConn, PskCredentialsOfAWrongLengthAreRefused) {
  kt::run([&] {
    const std::string id129(129, 'i'), key65(65, 'k'), ok(16, 'k');
    struct c {
      const char *what;
      std::string identity, key;
    } cases[] = {
        {"an identity of 129 bytes", id129, ok},
        {"a key of 65 bytes", "dev", key65},
        {"an identity that ends its field", "dev|x", ok},
        {"an identity with a line end", "dev\nx", ok},
    };
    for (const c &k : cases) {
      lwm2m_security_credentials in{};
      in.securityMode = LWM2M_SEC_MODE_PSK;
      in.identity = reinterpret_cast<const uint8_t *>(k.identity.data());
      in.identityLen = k.identity.size();
      in.secretKey = reinterpret_cast<const uint8_t *>(k.key.data());
      in.secretKeyLen = k.key.size();
      EXPECT_EQ(lwm2m_ssl_security_store(&in, 101), -1) << k.what;
      EXPECT_STREQ(in.clientCredName, "") << k.what;
    }
    lwm2m_security_credentials other{};
    other.securityMode = 1;
    SSL_config cfg;
    lwm2m_cred_names names;
    EXPECT_EQ(lwm2m_ssl_configure(&other, &cfg, &names, 101), -1) << "raw public key mode is not supported";
  });
}

TEST_F(ClientConn, ATransferRouteMessageIsKeptUpTo255Bytes) {
  kt::run([&] {
    wms_event_report_ind ind{};
    ind.transaction_valid = 1;
    ind.transaction = 9;
    ind.format_valid = 1;
    ind.format = 1;
    ind.data_valid = 1;
    ind.data_len = 255;
    memset(ind.data, 0xA5, sizeof ind.data);
    nexo_wms_keep_event(&ind);
    EXPECT_EQ(iotapp_wms.present, 1);
    EXPECT_EQ(iotapp_wms.dataLen, 255);
    EXPECT_EQ(iotapp_wms.transactionId, 9u);
    EXPECT_EQ(g_raised.load() & LWM2M_SIG_SMS, LWM2M_SIG_SMS);
    memset(&iotapp_wms, 0, sizeof iotapp_wms);
    g_raised = 0;
    ind.data_len = 256;
    nexo_wms_keep_event(&ind);
    EXPECT_EQ(iotapp_wms.present, 0) << "dropped";
    EXPECT_EQ(g_raised.load(), 0u) << "and not signalled";
    EXPECT_EQ(iotapp_nexo_wms_send_ack(), -1) << "no client yet";
    EXPECT_EQ(iotapp_nexo_wms_set_smsc("1234567890123456789012"), -1) << "22 characters";
    EXPECT_EQ(iotapp_nexo_wms_set_smsc(""), -1);
  });
}

// Security and server objects of two servers, 101 (SMS number 15550001111)
// and 102, and the parsed command of an SMS from sender.
struct sms_client {
  object security{0}, server{1};
  lwm2m_context_t *ctx = nullptr;
  lwm2m_server_t s101{}, s102{};
  int user = 0;
  sms_client() {
    security.add(0, {{1, value::boolean(false)}, {9, value::text("+15550001111")}, {10, value::integer(101)}});
    security.add(1, {{1, value::boolean(false)}, {9, value::text("15559990000")}, {10, value::integer(102)}});
    server.add(0, {{0, value::integer(101)}, {21, value::boolean(false)}});
    server.add(1, {{0, value::integer(102)}, {21, value::boolean(true)}});
    ctx = lwm2m_init(&user);
    lwm2m_add_object(ctx, &security.rec);
    lwm2m_add_object(ctx, &server.rec);
    s101.shortID = 101;
    s101.version = 1.1f;
    s101.next = &s102;
    s102.shortID = 102;
    s102.version = 1.1f;
    ctx->serverList = &s101;
  }
  ~sms_client() {
    ctx->serverList = nullptr;
    ctx->objectList = nullptr;
    lwm2m_close(ctx);
  }
  int send(const char *sender, const std::vector<std::string> &path) {
    snprintf(lwm2m_sms_sender, sizeof lwm2m_sms_sender, "%s", sender);
    std::vector<uint8_t> d = push(coap(COAP_POST, path, "p"));
    lwm2m_sms_wakeup_parse(d.data(), d.size());
    return lwm2m_sms_command_handle(ctx);
  }
};

TEST_F(ClientConn, CommandsNeedAKnownSenderAndTheServersTrigger) {
  with_fs([] {
    sms_client c;
    EXPECT_EQ(c.send("15550001111", {"1", "0", "8"}), 0) << "trigger off on a 1.1 server";
    EXPECT_TRUE(c.server.calls.empty() || c.server.calls.back().rfind("exec", 0) != 0);
    c.s101.version = 1.0f;
    EXPECT_EQ(c.send("15550001111", {"1", "0", "8"}), 1) << "a 1.0 server has no trigger setting";
    EXPECT_EQ(c.server.calls.back(), "exec 0/8 p");
    EXPECT_TRUE(c.s101.updateFlags & LWM2M_UPDATE_REGISTRATION);
    c.server.calls.clear();
    EXPECT_EQ(c.send("15551234567", {"1", "1", "8"}), 0) << "a number no security instance names";
    EXPECT_TRUE(c.server.calls.empty() || c.server.calls.back().rfind("exec", 0) != 0);
    EXPECT_EQ(c.send("15559990000", {"1", "7", "8"}), 0) << "no such server instance";
    EXPECT_EQ(c.send("15559990000", {"1", "1", "8"}), 0) << "the hour's one update was spent";
    g_now += 3600;
    EXPECT_EQ(c.send("15559990000", {"1", "1", "8"}), 1);
    lwm2m_sms_factory_reset_requested = 0;
    EXPECT_EQ(c.send("15559990000", {"3", "0", "5"}), 0) << "a factory reset does not wake the client";
    EXPECT_EQ(lwm2m_sms_factory_reset_requested, 1);
    lwm2m_sms_factory_reset_requested = 0;
    EXPECT_EQ(c.send("15559990000", {"3", "0", "5"}), 0);
    EXPECT_EQ(lwm2m_sms_factory_reset_requested, 0) << "the second within the hour is refused";
  });
}

// A primary call that goes down is the device object's error code 7; a
// secondary one is not.
TEST_F(ClientConn, APrimaryCallGoingDownWritesTheDeviceErrorCode) {
  kt::run([&] {
    object sec{0}, srv{1}, acl{2}, dev{3};
    dev.add(0, {});
    int owner = 0;
    lwm2m_context_t *ctx = lwm2m_init(&owner);
    lwm2m_object_t *objs[] = {&sec.rec, &srv.rec, &acl.rec, &dev.rec};
    EXPECT_EQ(lwm2m_configure(ctx, nullptr, 4, objs), COAP_NO_ERROR);
    for (uint32_t sig : {LWM2M_DC_SIG_V4S_DOWN, LWM2M_DC_SIG_V6S_DOWN, LWM2M_DC_SIG_V4_DOWN, LWM2M_DC_SIG_V6_DOWN}) {
      dev.calls.clear();
      dev.find(0)->res->erase(11);
      lwm2m_dc_events_handle(ctx, sig);
      const bool primary = sig == LWM2M_DC_SIG_V4_DOWN || sig == LWM2M_DC_SIG_V6_DOWN;
      EXPECT_EQ(dev.calls, primary ? std::vector<std::string>{"write 0"} : std::vector<std::string>{}) << sig;
      EXPECT_EQ(dev.find(0)->res->count(11), primary ? 1u : 0u) << sig;
    }
    lwm2m_close(ctx);
  });
}

// Without network service the start waits on the client thread's bits: an
// attach request is served and the wait goes on; a restart or factory reset
// ends the start and stays set for the event loop.
TEST_F(ClientConn, AStartWithoutServiceWaitsForTheClientsBitsAndLeavesARestartSet) {
  struct wait_case {
    uint32_t first, then;
    int attaches;
  };
  const wait_case cases[] = {
      {LWM2M_SIG_RESTART, 0, 0},
      {LWM2M_SIG_FACTORY_RESET, 0, 0},
      {LWM2M_SIG_ATTACH, LWM2M_SIG_RESTART, 1},
  };
  with_fs([&] {
    static std::atomic<int> attaches, rc;
    static std::atomic<bool> done;
    lwm2m_client_neighbours = lwm2m_client_neighbour_table{};
    lwm2m_client_neighbours.service_available = [] { return 0; };
    lwm2m_client_neighbours.nas_attach = [](int item) {
      EXPECT_EQ(item, 46);
      attaches++;
      return 0;
    };
    vekt_signal_init(&lwm2m_client_signals);
    for (const wait_case &c : cases) {
      SCOPED_TRACE(c.first);
      vekt_signal_clear(&lwm2m_client_signals, ~0u);
      attaches = 0;
      done = false;
      kt::thread client;
      client.create("LWM2M", kt::kMainPriority + 1, [] {
        lwm2m_context_t ctx{};
        rc = lwm2m_start_data_calls(&ctx, 1, nullptr, 1);
        done = true;
      });
      auto blocked = [&] { return kt::state_of(&client.tcb) == TX_EVENT_FLAG; };
      while (!blocked() && !done) tx_thread_sleep(1);
      ASSERT_FALSE(done) << "the start went on without service";
      lwm2m_client_signal(c.first);
      if (c.then != 0) {
        while (!blocked() && !done) tx_thread_sleep(1);
        ASSERT_FALSE(done) << "an attach ends nothing";
        lwm2m_client_signal(c.then);
      }
      while (!done) tx_thread_sleep(1);
      const uint32_t end = c.then != 0 ? c.then : c.first;
      EXPECT_EQ(rc.load(), -1);
      EXPECT_EQ(attaches.load(), c.attaches);
      EXPECT_EQ(vekt_signal_get(&lwm2m_client_signals) & (end | LWM2M_SIG_ATTACH), end) << "put back for the loop";
      tx_thread_delete(&client.tcb);
    }
    lwm2m_client_neighbours = lwm2m_client_neighbour_table{};
  });
}

}  // namespace
