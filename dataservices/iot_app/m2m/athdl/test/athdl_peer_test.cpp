// The +M2M commands against the libcoap3 LwM2M server of tests/harness, in
// the test link's namespace: the host registers and creates its object with
// commands, the server's requests reach it as +M2MREQ lines, and its
// +M2MSENDMSG answers are what the server receives. The client thread runs
// the core as the interface's own peer test does (registration and the
// receive path are the client application's, which is not built: here they
// are the test's own); the daemon's queue is the test's, pumped by the test.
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

#include "athdl.h"
#include "coap_engine.h"
#include "efs.h"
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

using AthdlPeer = lwm2m_ns_test;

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
        EXPECT_TRUE(wait_for([] { return !g_stop; }));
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


// ---- the daemon's queue, the test's ----

std::mutex g_q_lock;
std::deque<std::pair<int32_t, void *>> g_q;
std::vector<std::string> g_urcs;
std::string g_response;

int post(int32_t kind, void *record) {
  std::lock_guard<std::mutex> hold(g_q_lock);
  g_q.emplace_back(kind, record);
  return 0;
}

int response(const char *, const char *text, int32_t result) {
  g_response = result == 1 ? (text ? std::string("OK ") + text : "OK") : "ERROR";
  return 0;
}

int urc(const char *name, const char *text) {
  std::lock_guard<std::mutex> hold(g_q_lock);
  g_urcs.push_back(std::string(name) + ": " + text);
  return 0;
}

void pump() {
  for (;;) {
    std::pair<int32_t, void *> r;
    {
      std::lock_guard<std::mutex> hold(g_q_lock);
      if (g_q.empty()) return;
      r = g_q.front();
      g_q.pop_front();
    }
    if (r.first == ATHDL_KIND_CMD) athdl_reg_cmds(r.second);
    else if (r.first == ATHDL_KIND_EVENT)
      *static_cast<uint8_t *>(r.second) >= 10 && *static_cast<uint8_t *>(r.second) <= 11
          ? athdl_send_m2mevent_urc(r.second)
          : athdl_send_m2mreq_urc(r.second);
    else athdl_send_m2mobjchanges_urc(r.second);
  }
}

// One set or exec command line (no quoted commas in these).
std::string at(const std::string &name, const std::string &params = "") {
  std::string block;
  for (char c : params) block += c == ',' ? '\0' : c;
  block.append(2, '\0');
  g_response = "(none)";
  athdl_atfwd_callback(1, name.c_str(), params.empty() ? nullptr : block.data(), params.empty() ? 1 : 11, 0);
  pump();
  return g_response;
}

// The n-th +M2MREQ line (from 1), pumping the requests the client thread posts.
std::string nth_request(size_t n) {
  std::string out;
  wait_for([&] {
    pump();
    std::lock_guard<std::mutex> hold(g_q_lock);
    size_t k = 0;
    for (const std::string &l : g_urcs)
      if (l.rfind("+M2MREQ: ", 0) == 0 && ++k == n) {
        out = l.substr(9);
        return true;
      }
    return false;
  });
  return out;
}

// A RESULT line past its time and address; a line that never came reads
// as none, so the check fails and the test goes on.
std::string result_text(const std::string &line) { return line.size() > 16 ? line.substr(16) : "(no RESULT)"; }

std::string request_id(const std::string &line) {
  const size_t at = line.find(", ");
  if (at == std::string::npos) return "";  // no request came
  const size_t a = at + 2;
  return line.substr(a, line.find(',', a) - a);
}

TEST_F(AthdlPeer, TheServersRequestsReachTheHostAndItsAnswersReachTheServer) {
  const athdl_io io = {post, response, urc};
  with_client(
      [&] {
        {
          // The host's lines are this test's own, not a run's before.
          std::lock_guard<std::mutex> hold(g_q_lock);
          g_q.clear();
          g_urcs.clear();
        }
        athdl_set_io(&io);
        athdl_reset();
        ASSERT_EQ(cmdtbl_init(), 0);
        ASSERT_EQ(at("+M2MINIT"), "OK");
        ASSERT_EQ(at("+M2MCREATEOBJ", "1000,0"), "OK +M2MCREATEOBJ: 0\n");
      },
      [&](lwm2m_peer &srv, client_env &, const std::string &ep, const std::string &reg) {
        EXPECT_NE(reg.find("</1000/0>"), std::string::npos) << reg;
        size_t results = srv.lines("RESULT").size();

        // A read: reported with its path, answered by the host's command.
        srv.send("read " + ep + " /1000/0/1");
        const std::string read = nth_request(1);
        const std::string id = request_id(read);
        EXPECT_EQ(read, "1, " + id + ", \"1000/0/1\"");
        EXPECT_EQ(at("+M2MSENDMSG", id + ",69"), "OK");
        EXPECT_EQ(result_text(srv.await("RESULT", results + 1)), "2.05 0 -");
        EXPECT_EQ(at("+M2MSENDMSG", id + ",69"), "ERROR") << "answered once";

        // A write: its value is on the line, and the host's 2.04 closes it.
        srv.send("write " + ep + " /1000/0/1 0 " + hex("99"));
        const std::string write = nth_request(2);
        const std::string wid = request_id(write);
        EXPECT_EQ(write.substr(0, 2), "2,") << write;
        EXPECT_NE(write.find("\"1000/0/1\""), std::string::npos) << write;
        EXPECT_NE(write.find("99"), std::string::npos) << write;
        EXPECT_EQ(at("+M2MSENDMSG", wid + ",68"), "OK");
        EXPECT_EQ(result_text(srv.await("RESULT", results + 2)), "2.04 0 -");

        // A code the server would not understand never leaves.
        srv.send("read " + ep + " /1000/0/2");
        const std::string again = request_id(nth_request(3));
        EXPECT_EQ(at("+M2MSENDMSG", again + ",70"), "ERROR");
        EXPECT_EQ(at("+M2MSENDMSG", again + ",132"), "OK");
        EXPECT_EQ(result_text(srv.await("RESULT", results + 3)), "4.04 0 -");
        EXPECT_EQ(at("+M2MDEINIT"), "OK");
        pump();
        athdl_reset();
        athdl_set_io(nullptr);
      });
}

}  // namespace
