// The LwM2M application interface against the libcoap3 LwM2M server of
// tests/harness, in the test link's namespace: an application registered
// through the API creates an object of its own, which the client's
// registration offers; the server reads, writes and observes its resource
// and the application's callback sees exactly those requests, answered
// with the API's messages (a response, a notification, a confirmable
// notification whose acknowledgement comes back); server parameters are
// read and changed, a wake-up of a sleeping client updates its
// registration, and the application's de-registration takes its object out
// of the next registration update. The client thread runs the core as the
// core's own peer test does (registration and the receive path are the
// client application's, which is not built: here they are the test's own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "coap_engine.h"
#include "efs.h"
#include "hx_module.h"
#include "lwm2m_app.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_ns_client.h"
#include "lwm2m_ns_peer.h"
#include "lwm2m_service.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "ssl_test_env.h"
#include "tx_api.h"
#include "txm_module.h"
#include "zubo_coap.h"
#include "zubo_socket.h"

namespace {

using lwm2m_fake::object;


// ---- the client's other share, as the test's own over the engine ----

struct client_env {
  object security{0}, server{1}, acl{2}, device{3};
  lwm2m_context_t *ctx = nullptr;
  int user = 0;
  static client_env *self;
};
client_env *client_env::self;

void receive(uint32_t cid, void *message, uint32_t);

int connect_server(lwm2m_server_t *s, lwm2m_context_t *) { return lwm2m_ns_connect(s, 5683, receive); }

std::mutex g_rx_lock;
std::deque<std::pair<uint32_t, void *>> g_rx;

void receive(uint32_t cid, void *message, uint32_t) {
  std::lock_guard<std::mutex> hold(g_rx_lock);
  g_rx.emplace_back(cid, message);
}

// A request on the client thread: its handler's code goes back in a
// piggybacked answer, or an empty acknowledgement when the application
// answers separately.
void handle(uint32_t cid, void *message) {
  auto *m = static_cast<coap_packet *>(message);
  lwm2m_context_t *ctx = client_env::self->ctx;
  void *session = reinterpret_cast<void *>(static_cast<uintptr_t>(cid));
  if (m->code < COAP_GET || m->code > COAP_DELETE) {
    zubo_Coap_Free_Message(cid, message);
    return;
  }
  void *rsp = nullptr;
  zubo_Coap_Init_Message(cid, &rsp, COAP_TYPE_ACK, 0);
  auto *r = static_cast<coap_packet *>(rsp);
  r->mid = m->mid;
  lwm2m_uri_t uri;
  uint8_t code = lwm2m_decode_uri(ctx->altPath, m->uri_path, &uri);
  lwm2m_server_t *srv = utils_findServer(ctx, session);
  if (code == COAP_NO_ERROR)
    code = srv == nullptr ? COAP_404_NOT_FOUND
           : lwm2m_is_standard_object(uri.objectId) ? dm_handleRequest(ctx, &uri, srv, m, r)
                                                     : dm_handleExtObjRequest(ctx, &uri, srv, m, r);
  if (code != COAP_IGNORE) {
    if (code != COAP_NO_ERROR) coap_packet_set_token(r, m->token, m->token_len);
    coap_packet_set_code(r, code);
    coap_send_params p{};
    zubo_Coap_Send_Message(cid, rsp, &p);
  }
  zubo_Coap_Free_Message(cid, rsp);
  zubo_Coap_Free_Message(cid, message);
}

void send_registration(lwm2m_context_t *ctx, lwm2m_server_t *s, bool update, bool withObjects) {
  lwm2m_ns_send_registration(ctx, s, update, withObjects, lwm2m_ns_on_registered<false>);
}

int registration_start(lwm2m_context_t *ctx, lwm2m_server_t *, uint32_t *) {
  for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) {
    if (s->status != STATE_DEREGISTERED) continue;
    if (s->sessionH == 0) s->sessionH = connect_server(s, ctx);
    if (s->sessionH != 0) send_registration(ctx, s, false, false);
  }
  return 0;
}

int registration_step(lwm2m_context_t *ctx, uint32_t, uint32_t *) {
  for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) {
    if (s->status != STATE_REGISTERED || (s->updateFlags & LWM2M_UPDATE_REGISTRATION) == 0) continue;
    const bool withObjects = (s->updateFlags & LWM2M_UPDATE_WITH_OBJECTS) != 0;
    s->updateFlags = 0;
    send_registration(ctx, s, true, withObjects);
  }
  return 0;
}

// Update requests from the API run on the client thread's next step; the
// flags are the client thread's, so they are set there.
std::mutex g_update_lock;
std::vector<std::pair<uint16_t, int>> g_update_requests;

volatile bool g_stop;
void *task_entry_lwm2m(void *) {
  while (!g_stop) {
    for (;;) {
      std::pair<uint32_t, void *> rx{0, nullptr};
      {
        std::lock_guard<std::mutex> hold(g_rx_lock);
        if (g_rx.empty()) break;
        rx = g_rx.front();
        g_rx.pop_front();
      }
      handle(rx.first, rx.second);
    }
    std::vector<std::pair<uint16_t, int>> updates;
    {
      std::lock_guard<std::mutex> hold(g_update_lock);
      updates.swap(g_update_requests);
    }
    for (auto &[ssid, withObjects] : updates)
      for (lwm2m_server_t *s = client_env::self->ctx->serverList; s; s = s->next)
        if ((ssid == 0 || s->shortID == ssid) && s->status == STATE_REGISTERED)
          s->updateFlags |= static_cast<uint8_t>(LWM2M_UPDATE_REGISTRATION | (withObjects ? LWM2M_UPDATE_WITH_OBJECTS : 0));
    uint32_t timeout = 1;
    lwm2m_step(client_env::self->ctx, &timeout);
    net_sleep_ms(50);
  }
  g_stop = false;
  return nullptr;
}

// ---- the application ----

struct seen_request {
  uint8_t type, event;
  uint16_t obj, inst, res;
  std::string payload;
  std::vector<uint8_t> msg_id;
};
std::mutex g_app_lock;
std::vector<seen_request> g_seen;

int32_t app_cb(uint32_t, lwm2m_app_info *i, void *) {
  seen_request r{i->msg_type, i->event, i->obj_id, i->inst_id, i->res_id, {}, {}};
  if (i->payload_len) r.payload.assign(reinterpret_cast<char *>(i->payload), i->payload_len);
  r.msg_id.assign(i->msg_id, i->msg_id + i->msg_id_len);
  std::lock_guard<std::mutex> hold(g_app_lock);
  g_seen.push_back(r);
  return 0;
}

// The n-th request (from 1) of a message type the application saw.
seen_request nth(uint8_t type, size_t n) {
  seen_request out{};
  const std::string what = "the application's request " + std::to_string(n) + " of type " + std::to_string(type);
  wait_for(
      [&] {
        std::lock_guard<std::mutex> hold(g_app_lock);
        size_t k = 0;
        for (const seen_request &r : g_seen)
          if (r.type == type && ++k == n) {
            out = r;
            return true;
          }
        return false;
      },
      60, what);
  return out;
}

size_t count_of(uint8_t type) {
  std::lock_guard<std::mutex> hold(g_app_lock);
  size_t k = 0;
  for (const seen_request &r : g_seen) k += r.type == type;
  return k;
}

int32_t answer(uint32_t handle, const seen_request &to, uint8_t msgType, uint8_t status, const std::string &payload,
               bool confirmable = false, uint32_t seq = 0) {
  lwm2m_app_data m{};
  m.msg_type = msgType;
  m.obj_mask = ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE | ZUBO_LWM2M_MASK_RESOURCE;
  m.obj_id = to.obj;
  m.inst_id = to.inst;
  m.res_id = to.res;
  m.status = status;
  m.confirmable = confirmable;
  m.msg_id_len = static_cast<uint8_t>(to.msg_id.size());
  if (!to.msg_id.empty()) memcpy(m.msg_id, to.msg_id.data(), to.msg_id.size());
  m.observe_seq = seq;
  m.content_type = 0;
  m.payload_len = static_cast<uint32_t>(payload.size());
  m.payload = reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data()));
  return zubo_Net_LWM2M_Send_Message(handle, &m);
}

std::string links_of(lwm2m_peer &srv, size_t n) {
  srv.send("list");
  return srv.await("CLIENT", n);
}

using Lwm2mAppPeer = lwm2m_ns_test;

// The client over the harness server: before() runs once the interface is
// up and before the client thread starts (an application creates its
// objects then), body() once the client is registered.
void with_client(
    const std::function<void()> &before,
    const std::function<void(lwm2m_peer &, client_env &, const std::string &, const std::string &)> &body) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  ssl_test::with_tls_stack(
      [&] {
        link.attach();
        ASSERT_EQ(net_test::set_ecm5_addr(), 0);
        coap_engine_reset();
        {
          // What an earlier boot received lay in its heap, gone with it.
          std::lock_guard<std::mutex> hold(g_rx_lock);
          g_rx.clear();
        }
        {
          // An earlier test's requests carry message ids of its own server.
          std::lock_guard<std::mutex> hold(g_app_lock);
          g_seen.clear();
        }
        {
          std::lock_guard<std::mutex> hold(g_update_lock);
          g_update_requests.clear();
        }
        lwm2m_peer srv(link, "lwm2m-app", 5683);
        ASSERT_TRUE(srv.proc->says("READY")) << srv.proc->text();

        lwm2m_services = lwm2m_core_services{};
        lwm2m_neighbours = lwm2m_service_neighbours{};
        lwm2m_core_config_defaults();
        lwm2m_service_config_defaults();
        lwm2m_psm_feature = 0;
        efs_mkdir("/datatx", 0755);
        efs_mkdir("/datatx/lwm2m", 0755);
        efs_unlink(LWM2M_REGSTATUS_FILE);
        lwm2m_reset_flags(0);
        client_env env;
        client_env::self = &env;
        lwm2m_services.get_imei = [] { return lwm2m_strdup("356938035643809"); };
        lwm2m_services.get_msisdn = [] { return lwm2m_strdup("491701234567"); };
        lwm2m_services.start_data_calls = [](lwm2m_context_t *, int) { return 0; };
        lwm2m_services.connect_server = connect_server;
        lwm2m_services.registration_start = registration_start;
        lwm2m_services.registration_step = registration_step;
        lwm2m_services.registration_getStatus = registration_status;
        lwm2m_services.update_registration = [](lwm2m_context_t *, uint16_t ssid, int withObjects) {
          std::lock_guard<std::mutex> hold(g_update_lock);
          g_update_requests.emplace_back(ssid, withObjects);
          return 0;
        };
        env.security.add(0, lwm2m_fake::security(std::string("coap://") + kLinux + ":5683", false, 101));
        env.server.add(0, lwm2m_fake::server(101, 300));
        env.device.add(0, {{0, lwm2m_fake::value::text("maker")}});
        env.ctx = lwm2m_init(&env.user);
        lwm2m_client_context = env.ctx;
        lwm2m_object_t *objs[] = {&env.security.rec, &env.server.rec, &env.acl.rec, &env.device.rec};
        ASSERT_EQ(lwm2m_configure(env.ctx, nullptr, 4, objs), COAP_NO_ERROR);

        // The application registers and creates its object before the
        // client registers: the registration offers it.
        lwm2m_app_callback_rest_ms = 100;
        lwm2m_app_state = lwm2m_app_service{};
        efs_unlink(LWM2M_APP_OBJ_FILE);
        lwm2m_app_service_start();
        before();
        start_thread("coap", 0x32, task_entry_coap);
        g_stop = false;
        start_thread("LWM2M", 180, task_entry_lwm2m);
        std::string reg = srv.await("REGISTER", 1);
        ASSERT_TRUE(wait_for([&] { return env.ctx->state == STATE_READY; })) << lwm2m_state_name(env.ctx->state);
        const std::string ep = "urn:imei:356938035643809";
        body(srv, env, ep, reg);
        g_stop = true;
        EXPECT_TRUE(wait_out([] { return !g_stop; }, "the client thread's stop"));
        lwm2m_info reset{};
        reset.msgType = LWM2M_MSG_CLIENT_EVENT;
        reset.eventCode = ZUBO_LWM2M_EV_CLIENT_RESET;
        lwm2m_client_application_notification(&reset);
        // The sessions go before the stack does.
        for (lwm2m_server_t *s = env.ctx->serverList; s; s = s->next)
          if (s->coapSession != nullptr) {
            zubo_Coap_Close_Connection(sid(s));
            zubo_Coap_Destroy_Session(sid(s));
            s->coapSession = nullptr;
            s->sessionH = 0;
          }
        lwm2m_client_context = nullptr;
        lwm2m_close(env.ctx);
        env.ctx = nullptr;
        lwm2m_services = lwm2m_core_services{};
        link.detach();
      },
      o);
}

// ---- the sample module through its kernel calls ----

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;

std::vector<UCHAR> image(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(f), {});
}

hx_mailbox *mailbox() { return reinterpret_cast<hx_mailbox *>(g_app.txm_module_instance_areas.data_start); }

// The sample module lwm2m_obj_app in the ARM emulator (first: a module's
// stop walks the socket layer's deferred list, which outlives a stack
// reset of an earlier test in the same process): its object is
// registered, its callback answers the server's read, write and
// observation through its kernel calls with records in its own pool (the
// text read through the client's encoder, a write through its decoder), a
// change it is written is notified, and its stop takes the object out of
// the next registration update.
TEST_F(Lwm2mAppPeer, TheSampleModulesObjectIsServedThroughItsKernelCallsAndGoesWithItsStop) {
  std::vector<UCHAR> img = image("lwm2m_obj_app.bin");
  ASSERT_GT(img.size(), 256u);
  with_client(
      [&] {
        ASSERT_EQ(zubo_lwm2m_kcall_register(), 0);
        g_app = TXM_MODULE_INSTANCE{};
        ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("lwm2m_obj"), img.data(), img.size()),
                  TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
        ASSERT_TRUE(wait_for([] { return mailbox()->state != 0; }));
        EXPECT_EQ(mailbox()->words[0], 0u) << "its pool";
        EXPECT_EQ(mailbox()->words[1], 0u) << "its registration";
        EXPECT_EQ(mailbox()->words[2], 0u) << "its object";
      },
      [&](lwm2m_peer &srv, client_env &, const std::string &ep, const std::string &reg) {
        EXPECT_NE(reg.find("</3300/0>"), std::string::npos) << reg;
        size_t results = srv.lines("RESULT").size();
        srv.send("read " + ep + " /3300/0/5750");
        std::string read = srv.await("RESULT", results + 1);
        ASSERT_GT(read.size(), 16u) << srv.proc->text() << " last send " << static_cast<int32_t>(mailbox()->words[8]);
        EXPECT_EQ(read.substr(16), "2.05 0 " + hex("hx300"));
        srv.send("observe " + ep + " /3300/0/5700");
        std::string first = srv.await("RESULT", results + 2);
        EXPECT_EQ(first.substr(16), "2.05 0 " + hex("17")) << srv.proc->text();
        const std::string token = first.substr(7, 8);
        srv.send("write " + ep + " /3300/0/5700 0 " + hex("42"));
        EXPECT_EQ(srv.await("RESULT", results + 3).substr(16), "2.04 0 -");
        EXPECT_EQ(srv.await("NOTIFY " + token, 1), "NOTIFY " + token + " 1 0 " + hex("42")) << "the change notified";
        srv.send("write " + ep + " /3300/0/5700 0 " + hex("x"));
        EXPECT_EQ(srv.await("RESULT", results + 4).substr(16), "4.00 0 -") << "not a number";
        EXPECT_TRUE(wait_for([] { return mailbox()->callbacks >= 4; }));
        EXPECT_EQ(mailbox()->words[3], 1u) << "reads";
        EXPECT_EQ(mailbox()->words[4], 1u) << "writes";
        EXPECT_EQ(mailbox()->words[5], 1u) << "observations";
        EXPECT_EQ(mailbox()->words[7], 42u) << "the counter";

        size_t updates = srv.lines("UPDATE").size();
        EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
        // The image's family row runs this on every stop (it waits for the
        // client application's start-up).
        zubo_lwm2m_module_stopped(&g_app);
        EXPECT_EQ(lwm2m_app_state.handles, nullptr);
        srv.await("UPDATE", updates + 1);
        srv.send("list");
        std::string after = srv.await("CLIENT", 1);
        EXPECT_EQ(after.find("</3300"), std::string::npos) << after;
        EXPECT_EQ(txm_module_manager_unload(&g_app), TX_SUCCESS);
      });
}


TEST_F(Lwm2mAppPeer, AnApplicationsObjectIsRegisteredServedObservedAndLeavesWithIt) {
  uint32_t h = 0;
  lwm2m_resource_info res{};
  lwm2m_instance_info_v2 inst{nullptr, 0, 1, &res};
  lwm2m_object_info_v2 obj{nullptr, 1000, 1, &inst};
  with_client(
      [&] {
        ASSERT_EQ(zubo_Net_LWM2M_Register_App_Extended(&h, nullptr, app_cb), 0);
        res.resource_id = 1;
        res.type = ZUBO_LWM2M_TYPE_INTEGER;
        res.value.as_integer = 17;
        ASSERT_EQ(zubo_Net_LWM2M_Create_Object_Instance_v2(h, &obj), 0);
      },
      [&](lwm2m_peer &srv, client_env &, const std::string &ep, const std::string &reg) {
        EXPECT_NE(reg.find("</1000/0>"), std::string::npos) << reg;

        // A read: the owner sees it with its path and answers separately.
        size_t results = srv.lines("RESULT").size();
        srv.send("read " + ep + " /1000/0/1");
        seen_request read = nth(ZUBO_LWM2M_MSG_READ, 1);
        EXPECT_EQ(read.obj, 1000);
        EXPECT_EQ(read.res, 1);
        ASSERT_GE(read.msg_id.size(), 2u);
        EXPECT_EQ(read.msg_id[read.msg_id.size() - 2] | read.msg_id.back() << 8, 101) << "the server's short id";
        EXPECT_EQ(answer(h, read, ZUBO_LWM2M_SEND_RESPONSE, COAP_205_CONTENT, "17"), 0);
        EXPECT_EQ(srv.await("RESULT", results + 1).substr(16), "2.05 0 " + hex("17"));

        // A write: the payload reaches the callback.
        srv.send("write " + ep + " /1000/0/1 0 " + hex("99"));
        seen_request written = nth(ZUBO_LWM2M_MSG_WRITE_REPLACE, 1);
        EXPECT_EQ(written.payload, "99");
        EXPECT_EQ(answer(h, written, ZUBO_LWM2M_SEND_RESPONSE, COAP_204_CHANGED, ""), 0);
        EXPECT_EQ(srv.await("RESULT", results + 2).substr(16), "2.04 0 -");
        EXPECT_EQ(count_of(ZUBO_LWM2M_MSG_READ), 1u) << "exactly the operations the server asked";

        // An observation: the first notification answers it, the next is a
        // notification the server sees, a confirmable one is acknowledged.
        srv.send("observe " + ep + " /1000/0/1");
        seen_request obs = nth(ZUBO_LWM2M_MSG_OBSERVE, 1);
        EXPECT_EQ(obs.res, 1);
        EXPECT_EQ(answer(h, obs, ZUBO_LWM2M_SEND_NOTIFY, COAP_205_CONTENT, "99", false, 0), 0);
        std::string first = srv.await("RESULT", results + 3);
        EXPECT_EQ(first.substr(16), "2.05 0 " + hex("99")) << srv.proc->text();
        const std::string token = first.substr(7, 8);
        EXPECT_EQ(answer(h, obs, ZUBO_LWM2M_SEND_NOTIFY, COAP_205_CONTENT, "18", false, 1), 0);
        EXPECT_EQ(srv.await("NOTIFY " + token, 1), "NOTIFY " + token + " 1 0 " + hex("18")) << srv.proc->text();
        EXPECT_EQ(answer(h, obs, ZUBO_LWM2M_SEND_NOTIFY, COAP_205_CONTENT, "19", true, 2), 0);
        EXPECT_EQ(srv.await("NOTIFY " + token, 2), "NOTIFY " + token + " 2 0 " + hex("19"));
        seen_request ack = nth(ZUBO_LWM2M_MSG_ACK, 1);
        EXPECT_EQ(ack.obj, 1000) << "the acknowledgement names the notified resource";
        EXPECT_EQ(ack.res, 1);

        // Server parameters.
        uint32_t pmin = 9, pmax = 9, life = 0;
        EXPECT_EQ(zubo_Net_LWM2M_Get_Server_Periods(h, 101, &pmin, &pmax), 0);
        EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(h, nullptr, &life), 0);
        EXPECT_EQ(life, 300u);
        EXPECT_EQ(zubo_Net_LWM2M_Set_ServerLifeTime(h, (std::string("coap://") + kLinux + ":5683").c_str(), 600), 0);
        EXPECT_EQ(zubo_Net_LWM2M_Get_ServerLifeTime(h, nullptr, &life), 0);
        EXPECT_EQ(life, 600u);

        // A wake-up of a sleeping client updates its registration.
        lwm2m_notify_client_event(ZUBO_LWM2M_EV_SLEEP);
        EXPECT_EQ(answer(h, obs, ZUBO_LWM2M_SEND_NOTIFY, COAP_205_CONTENT, "20", false, 3), ZUBO_LWM2M_NOT_READY);
        size_t updates = srv.lines("UPDATE").size();
        uint8_t id[2] = {1, 2};
        EXPECT_EQ(zubo_Net_LWM2M_Wakeup(h, id, 2), 0);
        EXPECT_EQ(srv.await("UPDATE", updates + 1), "UPDATE rd/1 lt=600");

        // De-registering takes the object out of the next update.
        EXPECT_NE(links_of(srv, 1).find("</1000/0>"), std::string::npos);
        EXPECT_EQ(zubo_Net_LWM2M_DeRegister_App(h), 0);
        EXPECT_EQ(srv.await("UPDATE", updates + 2), "UPDATE rd/1 lt=600");
        std::string after = links_of(srv, 2);
        EXPECT_EQ(after.find("</1000"), std::string::npos) << after;
        EXPECT_NE(after.find("</3/0>"), std::string::npos) << after;
        srv.send("read " + ep + " /1000/0/1");
        EXPECT_EQ(srv.await("RESULT", results + 4).substr(16), "4.04 0 -") << "nobody owns it now";
      });
}

}  // namespace
