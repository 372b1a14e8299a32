// Registration against the libcoap3 LwM2M server of tests/harness, over the
// CoAP engine and the IP stack's test link, in the link's namespace: two
// servers, each with its own lifetime, register with the objects' payload;
// the one whose lifetime runs out first is updated on the client's clock, an
// update is sent on demand, with a new lifetime, and both are deregistered;
// a third server that never answers is retried on the client's clock until
// its registration fails.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "coap_engine.h"
#include "efs.h"
#include "f3_msg_sink.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_ns_client.h"
#include "lwm2m_ns_peer.h"
#include "lwm2m_registration.h"
#include "lwm2m_service.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "ssl_test_env.h"
#include "zubo_coap.h"
#include "zubo_socket.h"

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

std::atomic<uint32_t> g_now{1000};
constexpr uint16_t kSilentPort = 5687;
lwm2m_context_t *g_ctx;
object *g_security;

void receive(uint32_t cid, void *message, uint32_t) { zubo_Coap_Free_Message(cid, message); }

int connect_server(lwm2m_server_t *s, lwm2m_context_t *) {
  lwm2m_fake::instance *i = g_security->find(s->secObjInstID);
  if (i == nullptr) return 0;
  const std::string &uri = i->res->at(0).s;
  const uint16_t port = static_cast<uint16_t>(atoi(uri.c_str() + uri.rfind(':') + 1));
  // The server that never answers gives up after its first wait.
  return lwm2m_ns_connect(s, port, receive, port == kSilentPort ? 0 : 4);
}

std::mutex g_lock;
std::deque<std::function<void()>> g_work;

void on_client(const std::function<void()> &fn) {
  std::atomic<bool> done{false};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_work.push_back([&] {
      fn();
      done = true;
    });
  }
  wait_out([&] { return done.load(); }, "the call on the client thread");
}

std::atomic<bool> g_stop;
void *task_entry_lwm2m(void *) {
  while (!g_stop) {
    for (;;) {
      std::function<void()> w;
      {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_work.empty()) break;
        w = std::move(g_work.front());
        g_work.pop_front();
      }
      w();
    }
    uint32_t timeout = 5;
    lwm2m_step(g_ctx, &timeout);
    net_sleep_ms(50);
  }
  g_stop = false;
  return nullptr;
}

// Holds the client thread after it sent server 102's update until the
// CoAP thread has taken the answer.
lwm2m_server_t *g_s2;
std::atomic<bool> g_held;
void no_send(const f3_msg_const *, uint32_t, uint32_t, const uint32_t *) {}
void no_var(const f3_msg_const *, uint32_t, va_list) {}
void no_log(const f3_msg_const_full *, uint32_t, uint32_t, uint32_t) {}
void hold_after_update(const f3_msg_const_full *, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  if (text == nullptr || g_held || strstr(text, "Sent \"registration update\" for SSID[102]") == nullptr) return;
  wait_for([] { return g_s2->status == STATE_REGISTERED; });
  g_held = true;
}
void no_ext(const f3_msg_const_full *, uint32_t, const void *, uint32_t, const uint32_t *) {}
void no_ext_var(const f3_msg_const_full *, uint32_t, const void *, uint32_t, va_list) {}
const f3_msg_sink kHoldSink = {no_send, no_var, no_log, hold_after_update, no_ext, no_ext_var, nullptr};

using Lwm2mRegistrationPeer = lwm2m_ns_test;

TEST_F(Lwm2mRegistrationPeer, ServersRegisterWithTheirLifetimesAreUpdatedRetriedAndDeregistered) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  ssl_test::with_tls_stack(
      [&] {
        link.attach();
        ASSERT_EQ(net_test::set_ecm5_addr(), 0);
        coap_engine_reset();
        lwm2m_peer srv1(link, "lwm2m-r1", 5683, false), srv2(link, "lwm2m-r2", 5685, false);
        ASSERT_TRUE(srv1.proc->says("READY") && srv2.proc->says("READY"));

        lwm2m_services = lwm2m_core_services{};
        lwm2m_core_config_defaults();
        lwm2m_service_config_defaults();
        lwm2m_psm_feature = 0;
        lwm2m_config.PER_REGSTATUS_FEAT = 0;
        efs_mkdir("/datatx", 0755);
        efs_mkdir("/datatx/lwm2m", 0755);
        efs_unlink(LWM2M_VERSION_FILE);
        lwm2m_reset_flags(0);
        lwm2m_services.get_imei = [] { return lwm2m_strdup("356938035643809"); };
        lwm2m_services.get_msisdn = [] { return lwm2m_strdup("491701234567"); };
        lwm2m_services.gettime = [] { return g_now.load(); };
        // The data calls are up at once: every server's entry has its address.
        lwm2m_services.start_data_calls = [](lwm2m_context_t *ctx, int) {
          if (ctx->apnConfigList == nullptr)
            for (lwm2m_server_t *x = ctx->serverList; x != nullptr; x = x->next) {
              carrier_apn_cfg *e = lwm2m_new_apn_entry(x->shortID, 0);
              e->next = ctx->apnConfigList;
              ctx->apnConfigList = e;
            }
          for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next) {
            c->transport = 2;
            c->ipv4Handle = 1;
          }
          return 0;
        };
        lwm2m_services.server_ip_text = [](uint32_t, uint32_t) { return lwm2m_strdup("192.168.225.1"); };
        lwm2m_services.connect_server = connect_server;
        lwm2m_service_install();
        lwm2m_registration_install();

        object security{0}, server{1}, acl{2}, device{3};
        g_security = &security;
        security.add(0, lwm2m_fake::security(std::string("coap://") + kLinux + ":5683", false, 101));
        security.add(1, lwm2m_fake::security(std::string("coap://") + kLinux + ":5685", false, 102));
        server.add(0, lwm2m_fake::server(101, 300));
        server.add(1, lwm2m_fake::server(102, 40, "UQ"));
        security.add(2, lwm2m_fake::security(std::string("coap://") + kLinux + ":" + std::to_string(kSilentPort), false, 103));
        server.add(2, lwm2m_fake::server(103, 300));
        lwm2m_config.REG_RETRY_TIMEOUT = 2;
        lwm2m_config.REG_RETRY_EXPONENT = 2;
        lwm2m_config.REG_RETRY_MAXTIMEOUT = 4;
        device.add(0, {{0, value::text("maker")}});
        int user = 0;
        g_ctx = lwm2m_init(&user);
        lwm2m_client_context = g_ctx;
        lwm2m_object_t *objs[] = {&security.rec, &server.rec, &acl.rec, &device.rec};
        ASSERT_EQ(lwm2m_configure(g_ctx, nullptr, 4, objs), COAP_NO_ERROR);
        start_thread("coap", 0x32, task_entry_coap);
        g_stop = false;
        start_thread("LWM2M", 180, task_entry_lwm2m);

        // Each registers with its own lifetime and the objects' payload.
        auto states = [&] {
          std::string t = std::string(lwm2m_state_name(g_ctx->state)) + " ep=" +
                          (g_ctx->endpointName ? g_ctx->endpointName : "none");
          for (lwm2m_server_t *x = g_ctx->serverList; x; x = x->next)
            t += " " + std::to_string(x->shortID) + ":" + lwm2m_status_name(x->status) + "/" + std::to_string(x->sessionH);
          for (carrier_apn_cfg *c = g_ctx->apnConfigList; c; c = c->next)
            t += " apn" + std::to_string(c->short_server_id) + ":" + std::to_string(c->transport) + "/" + std::to_string(c->ipv4Handle);
          return t;
        };
        const std::string links = "</>;rt=\"oma.lwm2m\",</1/0>,</1/1>,</1/2>,</2>,</3/0>";
        EXPECT_EQ(srv1.await("REGISTER", 1), "REGISTER urn:imei:356938035643809 rd/1 300 " + links);
        EXPECT_EQ(srv2.await("REGISTER", 1), "REGISTER urn:imei:356938035643809 rd/1 40 " + links);
        ASSERT_TRUE(wait_for([&] { return g_ctx->state == STATE_READY; })) << lwm2m_state_name(g_ctx->state);
        lwm2m_server_t *s1 = lwm2m_find_server(g_ctx->serverList, 101), *s2 = lwm2m_find_server(g_ctx->serverList, 102);
        ASSERT_TRUE(wait_for([&] { return s1->status == STATE_REGISTERED && s2->status == STATE_REGISTERED; }));
        EXPECT_STREQ(s1->location, "/rd/1");
        EXPECT_EQ(hex(s1->location), "2f72642f31");
        float v = 0;
        EXPECT_EQ(registration_read_version(101, &v), 0);
        EXPECT_EQ(v, 1.0f) << "the accepted version is kept";

        // A server that does not answer: retried after 2 and 4 seconds of the
        // client's clock, then failed until the next cycle.
        lwm2m_server_t *s3 = lwm2m_find_server(g_ctx->serverList, 103);
        ASSERT_TRUE(wait_for([&] { return s3->status == STATE_REG_RETRY_SCHEDULED; })) << states();
        EXPECT_EQ(s3->retryTimeout, 2u);
        g_now += 2;
        ASSERT_TRUE(wait_for([&] { return s3->status == STATE_REG_RETRY_SCHEDULED && s3->retryTimeout == 4; }))
            << states();
        g_now += 4;
        ASSERT_TRUE(wait_for([&] { return s3->status == STATE_REG_FAILED; })) << states();
        EXPECT_EQ(s3->nextRegCycle, g_now + lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE);

        // 4 seconds before the 40-second lifetime ends: an update for that
        // server only. Its answer is taken on the CoAP thread before the
        // send returns (the sink holds the client thread there), as a quick
        // server's may: the answered update leaves no update marked as out,
        // and the next lifetime's update goes too.
        g_s2 = s2;
        g_held = false;
        f3_msg_sink_set(&kHoldSink);
        g_now = s2->registration + 36;
        EXPECT_TRUE(srv2.holds("UPDATE rd/1 -", 1)) << srv2.proc->text();
        ASSERT_TRUE(wait_for([&] { return s2->status == STATE_REGISTERED && s2->registration == g_now; }));
        ASSERT_TRUE(wait_for([] { return g_held.load(); }));
        f3_msg_sink_set(nullptr);
        EXPECT_EQ(s2->updateSent, 0) << "the update was answered";
        EXPECT_EQ(srv1.lines("UPDATE").size(), 0u);
        g_now = s2->registration + 36;
        EXPECT_TRUE(srv2.holds("UPDATE rd/1 -", 2)) << srv2.proc->text();
        ASSERT_TRUE(wait_for([&] { return s2->status == STATE_REGISTERED && s2->registration == g_now; }));

        // On demand, and with a new lifetime.
        on_client([&] { EXPECT_EQ(lwm2m_update_registration(g_ctx, 101, 0), 0); });
        EXPECT_TRUE(srv1.holds("UPDATE rd/1 -", 1)) << srv1.proc->text();
        ASSERT_TRUE(wait_for([&] { return s1->status == STATE_REGISTERED; }));
        on_client([&] {
          s1->lifetime = 900;
          s1->updateFlags |= LWM2M_UPDATE_REGISTRATION | LWM2M_UPDATE_LIFETIME;
        });
        EXPECT_TRUE(srv1.holds("UPDATE rd/1 lt=900", 1)) << srv1.proc->text();
        ASSERT_TRUE(wait_for([&] { return s1->status == STATE_REGISTERED; }));
        EXPECT_EQ(srv1.lines("REGISTER").size(), 1u) << "no second registration";
        EXPECT_EQ(srv2.lines("REGISTER").size(), 1u);

        // Deregistered as the client shuts down: its steps end first, since
        // the next step registers a deregistered server again, and a test
        // thread held up by a loaded machine saw only the new registration.
        g_stop = true;
        ASSERT_TRUE(wait_out([] { return !g_stop; }, "the client thread's stop"));
        registration_deregister_all(g_ctx);
        EXPECT_EQ(srv1.await("DEREGISTER", 1), "DEREGISTER rd/1");
        EXPECT_EQ(srv2.await("DEREGISTER", 1), "DEREGISTER rd/1");
        // The servers' answers come back through the CoAP thread.
        EXPECT_TRUE(wait_for([&] { return s1->status == STATE_DEREGISTERED && s2->status == STATE_DEREGISTERED; }))
            << states();
        EXPECT_EQ(s3->status, STATE_REG_FAILED) << "nothing to deregister";
        lwm2m_client_context = nullptr;
        lwm2m_close(g_ctx);
        g_ctx = nullptr;
        lwm2m_services = lwm2m_core_services{};
        link.detach();
      },
      o);
}

}  // namespace
