// The client's SMS and data calls against the modem peer: an SMS from the
// scenario, by transfer route and stored by the modem, decoded into its
// command and acknowledged (the peer counts what is still owed); the
// service centre's address read and set; a data call brought up, a CoAP
// session through the gateway to the LwM2M server on the host's loopback,
// and, when the modem drops the call, the call brought up again on the
// client thread while the data-call thread reports, and the registration
// updated over the new session. A server named by host is resolved on each
// family's call through that call's DNS server, by the client and by the
// CoAP layer's identifier check.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "dns_namespace.h"
#include "f3_msg_sink.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "ssl_test_env.h"
#include "test_fs.h"
#include "ds_log_lines.h"
#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "lwm2m_client_conn.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_server_proc.h"
#include "lwm2m_service.h"
#include "coap_engine.h"
#include "vekt.h"
#include "zubo_coap.h"
#include "zubo_ssl.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

std::string hex(const std::vector<uint8_t> &b) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// An SMS-DELIVER from 15550001111 carrying 8-bit user data with a header:
// a WAP push whose body is a CoAP POST to path.
std::vector<uint8_t> sms(const std::vector<std::string> &path) {
  std::vector<uint8_t> coap = {0x40, 0x02, 0x12, 0x34};
  uint8_t last = 0;
  for (const std::string &s : path) {
    coap.push_back(static_cast<uint8_t>(((11 - last) << 4) | s.size()));
    last = 11;
    coap.insert(coap.end(), s.begin(), s.end());
  }
  std::vector<uint8_t> ud = {0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x01, 0x06, 0x02, 0xB0, 0x9A};
  ud.insert(ud.end(), coap.begin(), coap.end());
  std::vector<uint8_t> pdu = {0x00, 0x44, 11, 0x91, 0x51, 0x55, 0x00, 0x10, 0x11, 0xF1, 0x00, 0x04};
  for (int i = 0; i < 7; i++) pdu.push_back(0x11);
  pdu.push_back(static_cast<uint8_t>(ud.size()));
  pdu.insert(pdu.end(), ud.begin(), ud.end());
  return pdu;
}

std::atomic<uint32_t> g_bits{0};

// The client's log lines (its texts go out as one "%s" argument).
std::mutex g_log_m;
std::string g_log;
void no_send(const f3_msg_const *, uint32_t, uint32_t, const uint32_t *) {}
void no_var(const f3_msg_const *, uint32_t, va_list) {}
void no_log(const f3_msg_const_full *, uint32_t, uint32_t, uint32_t) {}
void take_text(const f3_msg_const_full *rec, va_list ap) {
  const char *fmt = rec->desc.text.str;
  if (fmt == nullptr || (rec->desc.text.hash & 3u) != 0) return;
  char t[512];
  vsnprintf(t, sizeof t, fmt, ap);
  std::lock_guard<std::mutex> l(g_log_m);
  g_log += t;
  if (g_log.empty() || g_log.back() != '\n') g_log += '\n';
}
void no_ext(const f3_msg_const_full *, uint32_t, const void *, uint32_t, const uint32_t *) {}
void no_ext_var(const f3_msg_const_full *, uint32_t, const void *, uint32_t, va_list) {}
const f3_msg_sink kSink = {no_send, no_var, no_log, take_text, no_ext, no_ext_var, nullptr};
std::string log_text() {
  std::lock_guard<std::mutex> l(g_log_m);
  return g_log;
}

void with_modem(const std::string &scenario, const std::function<void()> &body) {
  ds_log_lines::clear();
  g_bits = 0;
  lwm2m_services = lwm2m_core_services{};
  lwm2m_core_config_defaults();
  lwm2m_services.signal = [](uint32_t bits) { g_bits |= bits; };
  memset(&iotapp_wms, 0, sizeof iotapp_wms);
  {
    std::lock_guard<std::mutex> l(g_log_m);
    g_log.clear();
  }
  f3_msg_sink_set(&kSink);
  cpe::with_call_path({"hx300-lwm2m-conn-", scenario, ds_log_lines::tap, 0x3000}, [&] {
    iotapp_nexo_reset();
    iot_dss_reset();
    f3_msg_sink_set(&kSink);
    run_on_thread([] { iotapp_nexo_init_all(); }, "iotapp init");
    body();
    run_on_thread([] { iotapp_nexo_wms_release(); });
    iotapp_nexo_reset();
  });
  f3_msg_sink_set(nullptr);
  lwm2m_services = lwm2m_core_services{};
}

TEST(ClientConnPeer, AnSmsFromTheModemIsDecodedAndAcknowledged) {
  with_modem("sms.incoming " + hex(sms({"1", "0", "8"})) + "\nsms.smsc 15550000000\n", [] {
    run_on_thread([] {
      EXPECT_EQ(iotapp_nexo_wms_send_ack(), -1) << "no client yet";
      ASSERT_EQ(iotapp_nexo_wms_init(), 0);
      EXPECT_GT(iotapp_nexo_wms_init(), 0) << "the existing client's handle";
      ASSERT_EQ(iotapp_nexo_wms_set_event_report(), 0);
    });
    ASSERT_TRUE(eventually([] { return (g_bits.load() & LWM2M_SIG_SMS) != 0; })) << ask("sms");
    EXPECT_NE(ask("sms").find("unacked 1"), std::string::npos) << ask("sms");
    run_on_thread([] { lwm2m_sms_wakeup_handle(); });
    ASSERT_TRUE(lwm2m_sms_cmd.valid);
    EXPECT_EQ(lwm2m_sms_cmd.uri.objectId, 1);
    EXPECT_EQ(lwm2m_sms_cmd.uri.resourceId, 8);
    EXPECT_STREQ(lwm2m_sms_sender, "15550001111");
    EXPECT_NE(ask("sms").find("unacked 0"), std::string::npos) << "acknowledged: " << ask("sms");
    lwm2m_sms_command_clear();

    // Stored by the modem: the client reads it raw.
    g_bits = 0;
    ASSERT_EQ(ask("scenario set sms.route store"), "OK");
    ASSERT_EQ(ask("scenario set sms.incoming " + hex(sms({"3", "0", "5"}))), "OK");
    ASSERT_TRUE(eventually([] { return (g_bits.load() & LWM2M_SIG_SMS) != 0; })) << ask("sms");
    run_on_thread([] { lwm2m_sms_wakeup_handle(); });
    ASSERT_TRUE(lwm2m_sms_cmd.valid);
    EXPECT_EQ(lwm2m_sms_cmd.uri.objectId, 3);
    EXPECT_EQ(lwm2m_sms_cmd.uri.resourceId, 5);
    lwm2m_sms_command_clear();

    // A message that is not a push: no command, and no stale one.
    g_bits = 0;
    std::vector<uint8_t> notPush = sms({"1", "0", "8"});
    notPush[12 + 7 + 1 + 8] = 0x07;
    ASSERT_EQ(ask("scenario set sms.incoming " + hex(notPush)), "OK");
    ASSERT_TRUE(eventually([] { return (g_bits.load() & LWM2M_SIG_SMS) != 0; }));
    run_on_thread([] { lwm2m_sms_wakeup_handle(); });
    EXPECT_FALSE(lwm2m_sms_cmd.valid);

    run_on_thread([] {
      char *smsc = iotapp_nexo_wms_get_smsc();
      ASSERT_NE(smsc, nullptr) << log_text();
      EXPECT_STREQ(smsc, "15550000000");
      free(smsc);
      EXPECT_EQ(iotapp_nexo_wms_set_smsc("123456789012345678901"), 0) << "21 characters" << log_text();
      EXPECT_EQ(iotapp_nexo_wms_set_smsc("1234567890123456789012"), -1) << "22 refused without a request";
      smsc = iotapp_nexo_wms_get_smsc();
      ASSERT_NE(smsc, nullptr);
      EXPECT_STREQ(smsc, "12345678901234567890") << "at most 20 digits come back";
      free(smsc);
    });
  });
}

// One registration server on the host's LwM2M server through the gateway.
struct one_server {
  lwm2m_context_t ctx{};
  lwm2m_fake::object *serverObject = nullptr;
  lwm2m_server_t server{};
  static uint16_t port;
  // The context is the test's own, so no close frees what the start and the
  // test hung on it; freed in the boot whose heap holds them.
  void free_apn_lists() {
    lwm2m_free_apn_list(ctx.apnConfigList);
    lwm2m_free_apn_list(ctx.factoryApnConfigList);
    ctx.apnConfigList = ctx.factoryApnConfigList = nullptr;
  }
  one_server() {
    static lwm2m_fake::object object1{1};
    if (object1.find(0) == nullptr) object1.add(0, {{0, lwm2m_fake::value::integer(101)}});
    serverObject = &object1;
    ctx.state = STATE_REGISTERING;
    server.shortID = 101;
    server.secObjInstID = 1;
    server.version = 1.0f;
    ctx.serverList = &server;
    lwm2m_services.get_server_uri = [](lwm2m_object_t *, uint16_t) {
      return lwm2m_strdup(("coap://10.0.2.2:" + std::to_string(port)).c_str());
    };
  }
};
uint16_t one_server::port;

// The engine's task, as the image's start-up runs it.
void start_coap() {
  coap_engine_reset();
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "coap");
  vekt_thread_attr_set_priority(&attr, 0x32);
  vekt_thread_attr_set_stack_size(&attr, 0x4000);
  vekt_thread_t t = nullptr;
  ASSERT_EQ(vekt_thread_create(&t, &attr, [](void *) -> void * {
    for (;;) coap_task_pass();
    return nullptr;
  }, nullptr), VEKT_OK);
}

std::vector<std::string> g_updates;

void post(lwm2m_server_t *s, const std::string &path, const std::string &query) {
  const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
  void *m = nullptr;
  ASSERT_EQ(zubo_Coap_Init_Message(id, &m, COAP_TYPE_CON, COAP_POST), 0);
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, path.c_str(), 0);
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_QUERY, query.c_str(), 0);
  uint32_t cf = LWM2M_CONTENT_LINK;
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_CONTENT_FORMAT, &cf, 0);
  const char links[] = "</1/0>,</3/0>";
  zubo_Coap_Set_Payload(id, m, links, sizeof links - 1);
  coap_send_params p{};
  p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(+[](uint32_t cid, void *rep, void *rsp) {
    if (rsp != nullptr) zubo_Coap_Free_Message(cid, rsp);
    auto *r = static_cast<coap_transaction_report *>(rep);
    zubo_Coap_Free_Message(cid, reinterpret_cast<void *>(static_cast<uintptr_t>(r->message)));
  }));
  ASSERT_EQ(zubo_Coap_Send_Message(id, m, &p), 0);
}

TEST(ClientConnPeer, ACallComesUpCarriesTheSessionAndComesBackWhenTheModemDropsIt) {
  one_server::port = static_cast<uint16_t>(25683 + (getpid() % 500) * 2);
  hx::lwm2m_server_proc lwm2m(one_server::port, "secret-key");
  with_modem("", [&] {
    static one_server c;
    c = one_server();
    c.ctx.factoryApnConfigList = lwm2m_fake::factory_apn();
    c.ctx.serverList = &c.server;
    c.ctx.objectList = &c.serverObject->rec;
    lwm2m_client_conn_install();
    start_coap();
    lwm2m_services.get_server_uri = [](lwm2m_object_t *, uint16_t) {
      return lwm2m_strdup(("coap://10.0.2.2:" + std::to_string(one_server::port)).c_str());
    };
    lwm2m_services.signal = [](uint32_t bits) { g_bits |= bits; };
    g_updates.clear();
    lwm2m_services.update_registration = [](lwm2m_context_t *, uint16_t id, int) {
      g_updates.push_back(std::to_string(id));
      return 0;
    };
    int started = -2;
    run_on_thread([&] { started = lwm2m_start_data_calls(&c.ctx, 1, nullptr, 1); }, "LWM2M");
    ASSERT_EQ(started, 0) << ask("netsvc");
    EXPECT_NE(c.ctx.apnConfigList->ipv4Handle, 0u);
    run_on_thread([] { c.server.sessionH = static_cast<uint32_t>(lwm2m_coap_connect(&c.server, &c.ctx)); }, "LWM2M");
    ASSERT_EQ(c.server.sessionH, 1u) << log_text();
    run_on_thread([] { post(&c.server, "/rd", "ep=hx300-conn&lt=300&lwm2m=1.0&b=U"); }, "LWM2M");
    ASSERT_TRUE(eventually([&] { return !lwm2m.find("REGISTER hx300-conn").empty(); })) << ask("gateway");
    c.server.status = STATE_REGISTERED;

    // The modem drops the call: the data-call thread reports it, the
    // client thread brings it up again and owes the server an update.
    g_bits = 0;
    ASSERT_EQ(ask("netsvc wds status 1"), "OK");
    ASSERT_TRUE(eventually([] { return (g_bits.load() & LWM2M_DC_SIG_V4_DOWN) != 0; })) << ask("netsvc");
    run_on_thread([] { lwm2m_dc_events_handle(&c.ctx, g_bits.exchange(0)); }, "LWM2M");
    EXPECT_EQ(g_updates, std::vector<std::string>{"101"}) << "the registration resumes";
    ASSERT_NE(c.server.coapSession, nullptr);
    run_on_thread([] { post(&c.server, "/rd", "ep=hx300-again&lt=300&lwm2m=1.0&b=U"); }, "LWM2M");
    ASSERT_TRUE(eventually([&] { return !lwm2m.find("REGISTER hx300-again").empty(); })) << ask("gateway");

    run_on_thread([] {
      if (c.server.coapSession != nullptr)
        zubo_Coap_Destroy_Session(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.server.coapSession)));
      c.server.coapSession = nullptr;
      lwm2m_stop_data_calls(&c.ctx, 3, nullptr, 0);
    }, "LWM2M");
    EXPECT_EQ(c.ctx.apnConfigList->ipv4Handle, 0u);
    c.free_apn_lists();
  });
}

// A secured server: the credentials a bootstrap server would have written,
// stored in the TLS store and used for a DTLS PSK session; a server whose
// key differs refuses the handshake, the connection fails and leaves no
// session, and a later attempt with the right key connects.
lwm2m_security_credentials g_cred;
std::string g_key;

TEST(ClientConnPeer, ASecuredServerIsReachedOverDtlsWithThePreSharedKeyAndARefusedHandshakeFails) {
  one_server::port = static_cast<uint16_t>(27683 + (getpid() % 500) * 2);
  hx::lwm2m_server_proc lwm2m(one_server::port, "secret-key", "node-1");
  ssl_km_register(&ssl_test::kTestKm);
  with_modem("", [&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    // The stack's TLS start found no file system in this boot: again, now.
    ssl_store_reset();
    ASSERT_EQ(ssl_init(), 0);
    static one_server c;
    c = one_server();
    c.ctx.factoryApnConfigList = lwm2m_fake::factory_apn();
    c.ctx.serverList = &c.server;
    c.ctx.objectList = &c.serverObject->rec;
    lwm2m_client_conn_install();
    start_coap();
    lwm2m_services.get_server_uri = [](lwm2m_object_t *, uint16_t) {
      return lwm2m_strdup(("coaps://10.0.2.2:" + std::to_string(one_server::port + 1)).c_str());
    };
    lwm2m_client_conn_set_security_lookup([](uint16_t) { return &g_cred; });
    // The instance is told the name the credentials were stored under.
    static std::vector<std::string> persisted;
    persisted.clear();
    lwm2m_client_conn_set_security_persist([](const lwm2m_security_credentials *view) {
      persisted.push_back(view->clientCredName);
      return 0;
    });
    static const char kIdentity[] = "node-1";
    g_cred = lwm2m_security_credentials{};
    g_cred.securityMode = LWM2M_SEC_MODE_PSK;
    g_cred.origin = LWM2M_CRED_FROM_NETWORK;
    g_cred.identity = reinterpret_cast<const uint8_t *>(kIdentity);
    g_cred.identityLen = sizeof kIdentity - 1;
    g_key = "wrong-key!";
    g_cred.secretKey = reinterpret_cast<const uint8_t *>(g_key.data());
    g_cred.secretKeyLen = g_key.size();
    int started = -2;
    run_on_thread([&] { started = lwm2m_start_data_calls(&c.ctx, 1, nullptr, 1); }, "LWM2M");
    ASSERT_EQ(started, 0) << ask("netsvc");
    run_on_thread([] { c.server.sessionH = static_cast<uint32_t>(lwm2m_coap_connect(&c.server, &c.ctx)); }, "LWM2M");
    EXPECT_EQ(c.server.sessionH, 0u) << "the server refuses the handshake";
    EXPECT_EQ(c.server.coapSession, nullptr) << "and no session is left";
    EXPECT_STREQ(g_cred.clientCredName, "101_psk.bin");
    EXPECT_EQ(persisted, std::vector<std::string>{"101_psk.bin"});
    EXPECT_EQ(log_text().find("wrong-key"), std::string::npos) << "the key is never logged";
    EXPECT_EQ(log_text().find(hex(std::vector<uint8_t>(g_key.begin(), g_key.end()))), std::string::npos);

    // The server's key written again (a new bootstrap): stored again, and
    // the handshake goes through.
    g_key = "secret-key";
    g_cred.secretKey = reinterpret_cast<const uint8_t *>(g_key.data());
    g_cred.secretKeyLen = g_key.size();
    g_cred.clientCredName[0] = '\0';
    run_on_thread([] { c.server.sessionH = static_cast<uint32_t>(lwm2m_coap_connect(&c.server, &c.ctx)); }, "LWM2M");
    ASSERT_EQ(c.server.sessionH, 1u) << log_text();
    EXPECT_EQ(persisted.size(), 2u) << "stored and persisted again";
    run_on_thread([] { post(&c.server, "/rd", "ep=hx300-dtls&lt=300&lwm2m=1.0&b=U"); }, "LWM2M");
    ASSERT_TRUE(eventually([&] { return !lwm2m.find("REGISTER hx300-dtls").empty(); })) << ask("gateway");

    // A factory reset takes what the network sent.
    c.server.secObjInstID = 1;
    run_on_thread([] { lwm2m_purge_credentials(&c.ctx); }, "LWM2M");
    EXPECT_NE(Is_SSL_cert_file_exist("101_psk", SSL_CERT_KIND_PSK_TABLE), 0);
    run_on_thread([] {
      if (c.server.coapSession != nullptr)
        zubo_Coap_Destroy_Session(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.server.coapSession)));
      c.server.coapSession = nullptr;
      lwm2m_stop_data_calls(&c.ctx, 3, nullptr, 0);
    }, "LWM2M");
    c.free_apn_lists();
    lwm2m_client_conn_set_security_lookup(nullptr);
    lwm2m_client_conn_set_security_persist(nullptr);
  });
  ssl_km_register(nullptr);
}

// A server named by host, on a dual-stack APN: each family's call resolves
// it through that call's own DNS server. The gateway forwards the calls' DNS
// queries to the host's resolver, so the test runs itself again inside a
// network namespace of its own whose resolver is a dnsmasq on that
// namespace's loopback, both families. Nothing leaves it.
constexpr const char *kDnsInner = "HX_LWM2M_DNS_INNER";

void resolve_on_each_call() {
  with_modem("", [] {
    static one_server c;
    c = one_server();
    c.ctx.factoryApnConfigList = lwm2m_fake::factory_apn();
    c.ctx.factoryApnConfigList->ipFamily = 4;
    c.ctx.serverList = &c.server;
    c.ctx.objectList = &c.serverObject->rec;
    lwm2m_client_conn_install();
    int started = -2;
    run_on_thread([&] { started = lwm2m_start_data_calls(&c.ctx, 1, nullptr, 1); }, "LWM2M");
    ASSERT_EQ(started, 0) << ask("netsvc");
    ASSERT_NE(c.ctx.apnConfigList->ipv4Handle, 0u);
    ASSERT_NE(c.ctx.apnConfigList->ipv6Handle, 0u);
    // The CoAP layer's check of a certificate's identifier asks the same
    // call's servers.
    uint8_t identifier[SSL_DI_IDENTIFIER_LEN] = {1};
    snprintf(reinterpret_cast<char *>(identifier + 1), sizeof identifier - 1, "coaps://lwm2m.example:5684");
    const struct {
      uint16_t family;
      uint32_t handle;
      const char *address;
    } kCases[] = {{2, c.ctx.apnConfigList->ipv4Handle, "10.0.2.77"}, {3, c.ctx.apnConfigList->ipv6Handle, "2001:db8::77"}};
    for (const auto &k : kCases) {
      char address[48] = {};
      uint16_t family = k.family;
      int rc = -2, checked = -2;
      iot_dss_entry *e = lwm2m_call_entry(k.handle);
      ASSERT_NE(e, nullptr) << "family " << k.family;
      const uint32_t call = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(iot_dss_get_handle(e)));
      run_on_thread([&] {
        rc = lwm2m_resolve_host(c.ctx.apnConfigList, &c.server, "lwm2m.example", address, &family);
        checked = coap_resolve_identifier(identifier, call, k.family);
      }, "LWM2M");
      EXPECT_EQ(rc, 0) << "family " << k.family << "\n" << log_text();
      EXPECT_STREQ(address, k.address) << "family " << k.family;
      EXPECT_EQ(family, k.family);
      EXPECT_EQ(checked, 0) << "family " << k.family << "\n" << log_text();
    }
    run_on_thread([] { lwm2m_stop_data_calls(&c.ctx, 3, nullptr, 0); }, "LWM2M");
    c.free_apn_lists();
  });
}

TEST(ClientConnPeer, AServerNamedByHostResolvesOnEachFamilysCallThroughItsDnsServer) {
  if (getenv(kDnsInner)) {
    resolve_on_each_call();
    return;
  }
  if (const std::string why = cpe::dns_namespace::missing(); !why.empty()) GTEST_SKIP() << why;
  cpe::dns_namespace n("hxlwdns", "--host-record=lwm2m.example,10.0.2.77,2001:db8::77", true);
  ASSERT_TRUE(n.start()) << n.log();
  std::string out;
  EXPECT_EQ(n.run_this_test_inside(kDnsInner, &out), 0) << out;
  const std::string log = n.log();
  EXPECT_NE(log.find("query[A] lwm2m.example"), std::string::npos) << log;
  EXPECT_NE(log.find("query[AAAA] lwm2m.example"), std::string::npos) << log;
}

}  // namespace
