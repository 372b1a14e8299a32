// The APN connection profile object's writes end to end: the harness's
// LwM2M server writes /11 over a CoAP session through the modem peer's
// gateway, the receive task finds the modem profile through the WDS
// client, brings it in line on the command queue and answers the server
// afterwards with its token; a read of the enable flag follows the modem's
// profile; and a profile the modem cannot make is answered 4.00.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "call_path_env.h"
#include "coap_engine.h"
#include "ds_log_lines.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "hx_wait.h"
#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "lwm2m_app_probe.h"
#include "lwm2m_client.h"
#include "lwm2m_client_conn.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_server_proc.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "vekt.h"
#include "zubo_coap.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

std::string hex(const std::string &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The client: the server object and object 11 with instance 0, one server
// reached through the gateway.
struct client {
  lwm2m_context_t ctx{};
  lwm2m_server_t server{};
  lwm2m_object_t *apn = nullptr;
  static uint16_t port;
};
uint16_t client::port;
client g_c;

void start_thread(const char *name, void (*entry)()) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, 0x32);
  vekt_thread_attr_set_stack_size(&attr, 0x4000);
  vekt_thread_t t = nullptr;
  ASSERT_EQ(vekt_thread_create(&t, &attr, [](void *e) -> void * {
    reinterpret_cast<void (*)()>(e)();
    return nullptr;
  }, reinterpret_cast<void *>(entry)), VEKT_OK);
}

void post_registration(lwm2m_server_t *s, const std::string &query) {
  const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
  void *m = nullptr;
  ASSERT_EQ(zubo_Coap_Init_Message(id, &m, COAP_TYPE_CON, COAP_POST), 0);
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, "/rd", 0);
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_QUERY, query.c_str(), 0);
  uint32_t cf = LWM2M_CONTENT_LINK;
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_CONTENT_FORMAT, &cf, 0);
  const char links[] = "</1/0>,</11/0>";
  zubo_Coap_Set_Payload(id, m, links, sizeof links - 1);
  coap_send_params p{};
  p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(+[](uint32_t cid, void *rep, void *rsp) {
    if (rsp != nullptr) zubo_Coap_Free_Message(cid, rsp);
    auto *r = static_cast<coap_transaction_report *>(rep);
    zubo_Coap_Free_Message(cid, reinterpret_cast<void *>(static_cast<uintptr_t>(r->message)));
  }));
  ASSERT_EQ(zubo_Coap_Send_Message(id, m, &p), 0);
}

// The server's answer to its next command: "CODE HEX" of its RESULT line.
struct server_log {
  hx::lwm2m_server_proc &proc;
  size_t from = 0;
  std::string next_result() {
    std::string line;
    const auto step = [] {
      cpe::step_aside();
      usleep(1000);
    };
    if (!hx::wait_for("the server's next RESULT line", [&] { return !(line = proc.find("RESULT ", &from)).empty(); },
                      std::chrono::seconds(60), step))
      return "none";
    // RESULT TOKEN CODE CF HEX
    char token[64], code[16], cf[16], payload[512];
    if (sscanf(line.c_str(), "RESULT %63s %15s %15s %511s", token, code, cf, payload) != 4) return line;
    return std::string(code) + " " + payload;
  }
};

// The module with its WDS client against the modem peer, a data call and a
// session to the LwM2M server, the image's wiring of object 11's
// neighbours and the receive task that serves the server's requests.
void with_registered_client(const std::string &scenario, hx::lwm2m_server_proc &lwm2m,
                            const std::function<void()> &body) {
  ds_log_lines::clear();
  lwm2m_services = lwm2m_core_services{};
  lwm2m_core_config_defaults();
  lwm2m_service_config_defaults();
  cpe::with_call_path({"hx300-lwm2m-apn-", scenario, ds_log_lines::tap, 0x3000}, [&] {
    iotapp_nexo_reset();
    iot_dss_reset();
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    run_on_thread([] { iotapp_nexo_init_all(); }, "iotapp init");
    lwm2m_neighbours = lwm2m_service_neighbours{};
    lwm2m_client_wire();
    lwm2m_client_conn_set_security_lookup(nullptr);
    lwm2m_client_conn_set_security_persist(nullptr);
    lwm2m_neighbours.queue_command = lwm2m_queue_command;

    static lwm2m_fake::object object1{1};
    if (object1.find(0) == nullptr) object1.add(0, {{0, lwm2m_fake::value::integer(101)}});
    g_c = client{};
    g_c.server.shortID = 101;
    g_c.server.secObjInstID = 1;
    g_c.server.version = 1.0f;
    g_c.ctx.state = STATE_READY;
    g_c.ctx.serverList = &g_c.server;
    g_c.ctx.factoryApnConfigList = lwm2m_fake::factory_apn();
    g_c.apn = apn_conn_create_object();
    ASSERT_NE(g_c.apn, nullptr);
    object1.rec.next = g_c.apn;
    g_c.ctx.objectList = &object1.rec;
    lwm2m_client_context = &g_c.ctx;
    lwm2m_client.context = &g_c.ctx;
    run_on_thread([] { ASSERT_EQ(g_c.apn->createFunc(0, 0, nullptr, g_c.apn, 1), COAP_201_CREATED); }, "LWM2M");

    coap_engine_reset();
    start_thread("coap", [] {
      for (;;) coap_task_pass();
    });
    lwm2m_pkt_task_init();
    start_thread("lwm2m_cmdq_task", [] { lwm2m_rx_task_entry(0); });
    lwm2m_services.get_server_uri = [](lwm2m_object_t *, uint16_t) {
      return lwm2m_strdup(("coap://10.0.2.2:" + std::to_string(client::port)).c_str());
    };
    int started = -2;
    run_on_thread([&] { started = lwm2m_start_data_calls(&g_c.ctx, 1, nullptr, 1); }, "LWM2M");
    ASSERT_EQ(started, 0) << ask("netsvc");
    run_on_thread([] { g_c.server.sessionH = static_cast<uint32_t>(lwm2m_coap_connect(&g_c.server, &g_c.ctx)); },
                  "LWM2M");
    ASSERT_EQ(g_c.server.sessionH, 1u);
    run_on_thread([] { post_registration(&g_c.server, "ep=hx300-apn&lt=300&lwm2m=1.0&b=U"); }, "LWM2M");
    ASSERT_TRUE(eventually([&] { return !lwm2m.find("REGISTER hx300-apn").empty(); })) << ask("gateway");
    g_c.server.status = STATE_REGISTERED;

    body();

    run_on_thread([] {
      if (g_c.server.coapSession != nullptr)
        zubo_Coap_Destroy_Session(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_c.server.coapSession)));
      g_c.server.coapSession = nullptr;
      lwm2m_stop_data_calls(&g_c.ctx, 3, nullptr, 0);
      // The context is the test's own, so no close frees what the start
      // and the test hung on it.
      lwm2m_free_apn_list(g_c.ctx.apnConfigList);
      lwm2m_free_apn_list(g_c.ctx.factoryApnConfigList);
      g_c.ctx.apnConfigList = g_c.ctx.factoryApnConfigList = nullptr;
      apn_conn_free_all(g_c.apn);
      lwm2m_free(g_c.apn);
      g_c.apn = nullptr;
    }, "LWM2M");
    lwm2m_client_context = nullptr;
    lwm2m_client.context = nullptr;
    lwm2m_neighbours = lwm2m_service_neighbours{};
    iotapp_nexo_reset();
  });
  lwm2m_services = lwm2m_core_services{};
}

// The requests the modem's WDS service has served so far.
unsigned long wds_served() {
  const std::string s = ask("netsvc");
  const size_t at = s.find("wds ");
  return at == std::string::npos ? 0 : strtoul(s.c_str() + at + 4, nullptr, 10);
}

void find_profile(uint8_t pdn, const char *apn, int *result, uint8_t *index, uint8_t *type) {
  run_on_thread([&] { *result = iotapp_nexo_wds_find_apn_profile(pdn, apn, index, type); });
}

TEST(Lwm2mApnProfilePeer, AServersApnWriteIsBroughtIntoTheModemsProfileAndAnsweredAfterwards) {
  client::port = static_cast<uint16_t>(29683 + (getpid() % 500) * 2);
  hx::lwm2m_server_proc lwm2m(client::port, "secret-key");
  with_registered_client("wds.profiles 1,internet,0 2,iot.example,3\n", lwm2m, [&] {
    server_log log{lwm2m};
    // No APN written yet: the PDN type alone is answered at once and asks
    // the modem nothing.
    const unsigned long before = wds_served();
    lwm2m.send("write hx300-apn /11/0/24 0 " + hex("1"));
    EXPECT_EQ(log.next_result(), "2.04 -");
    EXPECT_EQ(wds_served(), before);

    // An IPv4 write of the dual-stack profile's APN: that profile is
    // changed (its PDN code kept), none is made.
    lwm2m.send("write hx300-apn /11/0/1 0 " + hex("iot.example"));
    EXPECT_EQ(log.next_result(), "2.04 -") << ask("netsvc");
    int found = -9;
    uint8_t index = 0, type = 0;
    find_profile(3, "iot.example", &found, &index, &type);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(type, 3) << "still dual-stack";

    // An APN the modem has no profile for: one is made.
    lwm2m.send("write hx300-apn /11/0/1 0 " + hex("m2m.new"));
    EXPECT_EQ(log.next_result(), "2.04 -");
    find_profile(0, "m2m.new", &found, &index, &type);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(index, 3) << "the modem's next profile";
    EXPECT_EQ(type, 0);

    // Disabling: answered first, then the modem's profile is disabled; a
    // read of the flag follows the modem's profile, also when it changes
    // behind the object's back.
    lwm2m.send("write hx300-apn /11/0/3 0 " + hex("0"));
    EXPECT_EQ(log.next_result(), "2.04 -");
    EXPECT_TRUE(eventually([] {
      int d = -9;
      run_on_thread([&] { d = iotapp_nexo_wds_apn_profile_disabled(0, "m2m.new"); });
      return d == 1;
    }));
    lwm2m.send("read hx300-apn /11/0/3 0");
    EXPECT_EQ(log.next_result(), "2.05 " + hex("0"));
    run_on_thread([] {
      iotapp_apn_profile_request q{};
      strcpy(q.apn, "m2m.new");
      q.enable = 1;
      q.profile_index = 3;
      ASSERT_EQ(iotapp_nexo_wds_modify_apn_profile(&q), 0);
    });
    lwm2m.send("read hx300-apn /11/0/3 0");
    EXPECT_EQ(log.next_result(), "2.05 " + hex("1"));

    // A modem whose answers are broken: the search fails, the write is
    // refused at once, and a read of the flag keeps what the object knows.
    ASSERT_EQ(ask("scenario set wds.apn.malformed 1"), "OK");
    lwm2m.send("write hx300-apn /11/0/1 0 " + hex("other.apn"));
    EXPECT_EQ(log.next_result(), "4.00 -");
    lwm2m.send("read hx300-apn /11/0/1 0");
    EXPECT_EQ(log.next_result(), "2.05 " + hex("m2m.new")) << "the refused write left nothing";
    lwm2m.send("read hx300-apn /11/0/3 0");
    EXPECT_EQ(log.next_result(), "2.05 " + hex("1"));
    ASSERT_EQ(ask("scenario set wds.apn.malformed 0"), "OK");
  });
}

// Every profile the modem can hold is taken: an APN it has no profile for
// cannot be made, the server hears 4.00 once the modem refused, no such
// profile appears and the instance keeps the APN it had.
TEST(Lwm2mApnProfilePeer, AProfileTheModemCannotMakeIsAnswered400) {
  client::port = static_cast<uint16_t>(31683 + (getpid() % 500) * 2);
  hx::lwm2m_server_proc lwm2m(client::port, "secret-key");
  std::string profiles = "wds.profiles";
  for (int i = 1; i <= 24; i++) profiles += " " + std::to_string(i) + ",apn" + std::to_string(i) + ",0";
  with_registered_client(profiles + "\n", lwm2m, [&] {
    server_log log{lwm2m};
    lwm2m.send("write hx300-apn /11/0/24 0 " + hex("1"));
    EXPECT_EQ(log.next_result(), "2.04 -");
    lwm2m.send("write hx300-apn /11/0/1 0 " + hex("apn3"));
    EXPECT_EQ(log.next_result(), "2.04 -");
    lwm2m.send("write hx300-apn /11/0/1 0 " + hex("gone.apn"));
    EXPECT_EQ(log.next_result(), "4.00 -") << ask("netsvc");
    // The refused write is undone: the instance keeps the APN it had.
    lwm2m.send("read hx300-apn /11/0/1 0");
    EXPECT_EQ(log.next_result(), "2.05 " + hex("apn3"));
    int found = -9;
    uint8_t index = 0, type = 0;
    find_profile(0, "gone.apn", &found, &index, &type);
    EXPECT_EQ(found, 2) << "the modem has no such profile";
    // One it has is still brought in line (an IPv4 profile for the IPv4
    // instance).
    lwm2m.send("write hx300-apn /11/0/1 0 " + hex("apn7"));
    EXPECT_EQ(log.next_result(), "2.04 -");
    // A request behind the server's acknowledgement of that answer: the
    // answer's transaction has ended before the session goes.
    lwm2m.send("read hx300-apn /11/0/1 0");
    EXPECT_EQ(log.next_result(), "2.05 " + hex("apn7"));
  });
}

// An application's set of an APN is the module's own write: the modem's
// profile is made before the set returns (no server waits for an answer),
// the application and the core's get value read the new name back, and
// what only servers may read stays refused.
TEST(Lwm2mApnProfilePeer, AnApplicationsApnSetReachesTheModemBeforeItReturnsAndReadsBack) {
  client::port = static_cast<uint16_t>(33683 + (getpid() % 500) * 2);
  hx::lwm2m_server_proc lwm2m(client::port, "secret-key");
  with_registered_client("wds.profiles 1,internet,0\n", lwm2m, [&] {
    lwm2m_probe::application app;
    EXPECT_EQ(app.set_text(11, 24, "1"), 0) << "IPv4";
    EXPECT_EQ(app.set_text(11, 1, "m2m.app"), 0) << ask("netsvc");
    int found = -9;
    uint8_t index = 0, type = 0;
    find_profile(0, "m2m.app", &found, &index, &type);
    EXPECT_EQ(found, 0) << "made by the time the set returned";
    EXPECT_EQ(app.get_text(11, 1), "m2m.app");
    EXPECT_EQ(lwm2m_probe::core_get(11, 1, lwm2m_probe::kResourcePath), "m2m.app");
    EXPECT_EQ(lwm2m_probe::core_get(11, 24, lwm2m_probe::kResourcePath), "1");
    EXPECT_EQ(lwm2m_probe::core_get(11, 1, LWM2M_URI_FLAG_OBJECT_ID), "code -1") << "the object as a whole is not given";
    EXPECT_EQ(app.set_text(11, 13, "5"), -1) << "bytes sent are the call's";
    // A profile the modem cannot make leaves the instance as it was.
    ASSERT_EQ(ask("scenario set wds.apn.malformed 1"), "OK");
    EXPECT_EQ(app.set_text(11, 1, "other.apn"), -1);
    ASSERT_EQ(ask("scenario set wds.apn.malformed 0"), "OK");
    EXPECT_EQ(app.get_text(11, 1), "m2m.app");
  });
}

// A carrier's new class 6 or class 7 APN name reaches the APN connection
// profile instance that the class's APN record links to, and the modem's
// profile with it; class 7 does not take the class 6 name.
TEST(Lwm2mApnProfilePeer, AClassApnNameReachesTheProfileItsRecordLinksTo) {
  client::port = static_cast<uint16_t>(35683 + (getpid() % 500) * 2);
  hx::lwm2m_server_proc lwm2m(client::port, "secret-key");
  with_registered_client("wds.profiles 1,internet,0\n", lwm2m, [&] {
    run_on_thread([] { ASSERT_EQ(g_c.apn->createFunc(1, 0, nullptr, g_c.apn, 1), COAP_201_CREATED); }, "LWM2M");
    static carrier_apn_cfg six, seven;
    six = carrier_apn_cfg{};
    six.apnClass = 6;
    six.apnLink = 11u << 16 | 0;
    seven = six;
    seven.apnClass = 7;
    seven.apnLink = 11u << 16 | 1;
    six.next = &seven;
    static lwm2m_context_t carrier;
    carrier = lwm2m_context_t{};
    carrier.apnConfigList = &six;
    snprintf(conn_m_class_apn_name[1], sizeof conn_m_class_apn_name[1], "%s", "class6.example");
    snprintf(conn_m_class_apn_name[2], sizeof conn_m_class_apn_name[2], "%s", "class7.example");
    lwm2m_probe::application app;
    const std::string before = app.get_text(11, 1, 0);
    run_on_thread([] { lwm2m_apn_change_handle(&carrier, LWM2M_APN_SIG_CLASS7); }, "LWM2M");
    EXPECT_EQ(app.get_text(11, 1, 1), "class7.example");
    EXPECT_EQ(app.get_text(11, 1, 0), before) << "the class 6 instance keeps its name";
    run_on_thread([] { lwm2m_apn_change_handle(&carrier, LWM2M_APN_SIG_CLASS6); }, "LWM2M");
    EXPECT_EQ(app.get_text(11, 1, 0), "class6.example");
    EXPECT_EQ(app.get_text(11, 1, 1), "class7.example");
    int found = -9;
    uint8_t index = 0, type = 0;
    find_profile(4, "class6.example", &found, &index, &type);
    EXPECT_EQ(found, 0) << "the modem has the class 6 profile (non-IP, the instance's PDN type)";
    find_profile(4, "class7.example", &found, &index, &type);
    EXPECT_EQ(found, 0) << "and the class 7 one";
    conn_m_class_apn_name[1][0] = conn_m_class_apn_name[2][0] = '\0';
  });
}

}  // namespace
