// The client core against the libcoap3 LwM2M server of tests/harness, over
// the CoAP engine and the IP stack's test link, in the link's namespace: a
// bootstrap server writes the security and server objects and finishes;
// the client registers with both servers with the payload of its objects,
// serves reads, writes, executes, creates, deletes, discovers and
// write-attributes with the access control object's checks, sends an update
// when a server changes its lifetime, resumes both registrations from the
// status file after a restart, and deregisters. Registration, the
// receive path, TLV and the link-format writer are the client's other
// share: here they are the test's own, over the same engine. A second
// test observes resources, instances and objects with pmin, pmax, gt, lt
// and st, cancels, resets a notification, and has the access control
// object decide between two servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "coap_engine.h"
#include "efs.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_formats.h"
#include "lwm2m_ns_client.h"
#include "lwm2m_ns_peer.h"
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


// ---- the client's other share, as the test's own over the engine ----

struct client_env {
  // The numbers in braces are the object ids. The context is given pointers to these objects' rec
  // members, so this struct has to outlive ctx. The restart in the first test relies on that: it
  // closes one context and configures the next over the same objects, with their values still in
  // place.
  object security{0}, server{1}, acl{2}, device{3};
  lwm2m_context_t *ctx = nullptr;
  int user = 0;
  std::vector<uint8_t> bootstrapped;  // per security instance
  // The hooks are plain functions and lambdas without captures, so they reach the running test's
  // environment through this pointer. It refers to a local of the test body, so it is set before
  // the client thread starts, and that thread has to stop before the body returns.
  static client_env *self;
};
client_env *client_env::self;

// The server's address from its security instance's URI.
bool server_port(lwm2m_server_t *s, uint16_t *port) {
  object *sec = &client_env::self->security;
  lwm2m_fake::instance *i = sec->find(s->secObjInstID);
  if (i == nullptr) return false;
  // Resource 0 holds the URI; at() throws if the instance has none.
  const std::string &uri = i->res->at(0).s;
  size_t colon = uri.rfind(':');
  if (colon == std::string::npos) return false;
  *port = static_cast<uint16_t>(atoi(uri.c_str() + colon + 1));
  return true;
}

void receive(uint32_t cid, void *message, uint32_t);

// Returns the session handle, or 0 when the server's security instance gives no port.
// registration_start takes 0 as "no session" and schedules a retry.
int connect_server(lwm2m_server_t *s, lwm2m_context_t *) {
  uint16_t port = 0;
  return server_port(s, &port) ? lwm2m_ns_connect(s, port, receive) : 0;
}

// The receive path hands each message to the client thread, which owns the
// context; there the server is found by its session, the request goes to
// the handler its interface names, and the code goes back in a piggybacked
// answer. A Reset ends the observation whose notification it answers.
std::mutex g_rx_lock;
// Received messages with the client id they came in on. An entry owns its message until handle()
// or a discarding drain() frees it. Both queues are guarded by g_rx_lock.
std::deque<std::pair<uint32_t, void *>> g_rx;
std::deque<std::function<void()>> g_on_client;  // work the test runs on the client thread

// Only queues the message and touches nothing of the context, so it needs no lock beyond the
// queue's own. The message passes to the queue here.
void receive(uint32_t cid, void *message, uint32_t) {
  std::lock_guard<std::mutex> hold(g_rx_lock);
  g_rx.emplace_back(cid, message);
}

// Runs on the client thread, from drain(). It owns message and frees it on each path out, along
// with the answer it builds.
void handle(uint32_t cid, void *message) {
  auto *m = static_cast<coap_packet *>(message);
  lwm2m_context_t *ctx = client_env::self->ctx;
  void *session = reinterpret_cast<void *>(static_cast<uintptr_t>(cid));
  // The mid and the session together name the notification that is being refused. The Reset
  // carries no request code, so the check below then frees it without an answer.
  if (m->type == COAP_TYPE_RST) observe_cancel(ctx, m->mid, session, nullptr);
  // GET to DELETE are the four request codes. Anything outside them, such as an empty message or a
  // response, gets no reply.
  if (m->code < COAP_GET || m->code > COAP_DELETE) {
    zubo_Coap_Free_Message(cid, message);
    return;
  }
  void *rsp = nullptr;
  zubo_Coap_Init_Message(cid, &rsp, COAP_TYPE_ACK, 0);
  auto *r = static_cast<coap_packet *>(rsp);
  // A piggybacked answer is matched by the request's message id and its token, so both are copied
  // from the request before the code is known.
  r->mid = m->mid;
  coap_packet_set_token(r, m->token, m->token_len);
  lwm2m_uri_t uri;
  // A path that does not decode skips the dispatch and its error code becomes the answer:
  // /3/0/0/1/2 has too many segments and 70000 does not fit a 16-bit id, and both come back as
  // 4.00.
  uint8_t code = lwm2m_decode_uri(ctx->altPath, m->uri_path, &uri);
  if (code == COAP_NO_ERROR) {
    lwm2m_server_t *bs = utils_findBootstrapServer(ctx, session);
    lwm2m_server_t *srv = utils_findServer(ctx, session);
    // The bootstrap server is looked for first, and the two special requests are tested before the
    // general command handler, which would otherwise receive them as well.
    if (bs != nullptr && (uri.flag & LWM2M_URI_FLAG_BOOTSTRAP) && m->code == COAP_POST) {
      code = bootstrap_handleFinish(ctx, session);
    } else if (bs != nullptr && (uri.flag & LWM2M_URI_FLAG_DELETE_ALL) && m->code == COAP_DELETE) {
      code = bootstrap_handleDeleteAll(ctx, session);
    } else if (bs != nullptr) {
      code = bootstrap_handleCommand(ctx, &uri, bs, m, r);
    } else if (srv != nullptr) {
      // Standard objects and the others have separate handlers with the same arguments; either one
      // fills r and returns the code to send.
      code = lwm2m_is_standard_object(uri.objectId) ? dm_handleRequest(ctx, &uri, srv, m, r)
                                                      : dm_handleExtObjRequest(ctx, &uri, srv, m, r);
    } else {
      // The session belongs to neither list, so there is no server whose rights could be applied.
      code = COAP_404_NOT_FOUND;
    }
  }
  // COAP_IGNORE means the request gets no answer at all; the prepared one is then just freed
  // below.
  if (code != COAP_IGNORE) {
    coap_packet_set_code(r, code);
    coap_send_params p{};
    zubo_Coap_Send_Message(cid, rsp, &p);
  }
  // The answer is sent without a transaction callback, so it is freed here whether or not it went
  // out. A confirmable request, as in registration_deregister, is freed by its callback instead.
  zubo_Coap_Free_Message(cid, rsp);
  zubo_Coap_Free_Message(cid, message);
}

// Registration: POST /rd with the payload; 2.01 and its location register.
void send_registration(lwm2m_context_t *ctx, lwm2m_server_t *s, bool update) {
  lwm2m_ns_send_registration(ctx, s, update, false, lwm2m_ns_on_registered<true>);
}

int registration_start(lwm2m_context_t *ctx, lwm2m_server_t *, uint32_t *) {
  // Covers the whole server list in one call. Servers in any state other than STATE_DEREGISTERED
  // are passed over, so a repeated call does not register a server twice.
  for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) {
    if (s->status != STATE_DEREGISTERED) continue;
    if (s->sessionH == 0) s->sessionH = connect_server(s, ctx);
    if (s->sessionH == 0) {
      // A server that cannot be reached gets its own retry, and the loop goes on, so it does not
      // hold up the servers after it.
      lwm2m_schedule_registration_retry(s);
      continue;
    }
    send_registration(ctx, s, false);
  }
  return 0;
}

int registration_step(lwm2m_context_t *ctx, uint32_t, uint32_t *) {
  for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) {
    if (s->status != STATE_REGISTERED || (s->updateFlags & LWM2M_UPDATE_REGISTRATION) == 0) continue;
    // The flags are cleared before the send, so one noted change leads to one update, and a change
    // noted later raises them again for a later step.
    s->updateFlags = 0;
    send_registration(ctx, s, true);
  }
  return 0;
}

// Ends the DELETE sent by registration_deregister, whose server travels as user_data. The request
// and the response, if there is one, are freed here. The server counts as deregistered even when
// no response came, so a silent peer cannot keep the client in STATE_DEREG_PENDING.
void on_deregistered(uint32_t cid, void *report, void *response) {
  auto *rep = static_cast<coap_transaction_report *>(report);
  auto *s = reinterpret_cast<lwm2m_server_t *>(static_cast<uintptr_t>(rep->user_data));
  if (response != nullptr) zubo_Coap_Free_Message(cid, response);
  zubo_Coap_Free_Message(cid, reinterpret_cast<void *>(static_cast<uintptr_t>(rep->message)));
  s->status = STATE_DEREGISTERED;
}

void registration_deregister(lwm2m_context_t *, lwm2m_server_t *s) {
  // Without a location there is no registration to delete, and without a session no way to send;
  // the state then stays as it is.
  if (s->location == nullptr || s->coapSession == nullptr) return;
  void *m = nullptr;
  uint32_t id = sid(s);
  zubo_Coap_Init_Message(id, &m, COAP_TYPE_CON, COAP_DELETE);
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, s->location, 0);
  coap_send_params p{};
  p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&on_deregistered));
  p.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
  // Set before the send: if the callback ran before the send returned, setting it afterwards would
  // overwrite STATE_DEREGISTERED.
  s->status = STATE_DEREG_PENDING;
  // A failed send leaves the message with the caller. After a successful one it belongs to the
  // transaction, and on_deregistered frees it.
  if (zubo_Coap_Send_Message(id, m, &p) != 0) zubo_Coap_Free_Message(id, m);
}

// The attributes of the last write-attributes request in the first test, copied there by its
// observe_setParameters hook.
lwm2m_attributes_t g_attributes;

// Runs the queued messages and the test's work on the client thread.
void drain(bool handleThem) {
  // Takes one entry at a time until both queues are empty. Received messages go before the test's
  // work, so a call made through on_client sees the effect of the messages that were queued before
  // it was taken.
  for (;;) {
    std::pair<uint32_t, void *> rx{0, nullptr};
    std::function<void()> work;
    {
      // The lock covers only the taking of an entry. Handling runs without it, so receive() can
      // queue further messages meanwhile and the handlers can take the lock themselves.
      std::lock_guard<std::mutex> hold(g_rx_lock);
      if (!g_rx.empty()) {
        rx = g_rx.front();
        g_rx.pop_front();
      } else if (!g_on_client.empty()) {
        work = std::move(g_on_client.front());
        g_on_client.pop_front();
      } else {
        return;
      }
    }
    if (rx.second != nullptr) {
      // At the stop, messages are freed unhandled, but queued work still runs, because an
      // on_client caller is waiting for it.
      if (handleThem)
        handle(rx.first, rx.second);
      else
        zubo_Coap_Free_Message(rx.first, rx.second);
    } else if (work) {
      work();
    }
  }
}

// Runs fn on the client thread and waits until it has run.
void on_client(const std::function<void()> &fn) {
  // The queued call refers to done and fn in this frame, so this function must not return before
  // the call has run; that is why it waits with wait_out, which waits after a failure too. It must
  // not be used from the client thread, which would then wait for itself.
  volatile bool done = false;
  {
    std::lock_guard<std::mutex> hold(g_rx_lock);
    g_on_client.push_back([&] {
      fn();
      done = true;
    });
  }
  wait_out([&] { return done; }, "the call on the client thread");
}

// A two-way signal: the test sets it to ask for the stop, and the thread clears it once it has
// left the core. It has to be false before the thread starts, and the context may be closed only
// after it has gone back to false.
volatile bool g_stop;
void *task_entry_lwm2m(void *) {
  while (!g_stop) {
    drain(true);
    // The step may shorten this time-out, but the loop does not use it: it polls at a fixed 50 ms.
    // A queued message or an on_client call can therefore wait about that long before it is taken.
    uint32_t timeout = 1;
    lwm2m_step(client_env::self->ctx, &timeout);
    net_sleep_ms(50);
  }
  // Comes before the flag is cleared, while the context still exists, because work still in the
  // queue may use it.
  drain(false);
  g_stop = false;  // tells the test the thread is out of the core
  return nullptr;
}

using Lwm2mPeer = lwm2m_ns_test;

// The tail of a RESULT line for a plain text value, content format 0: "55" becomes "0 3535".
std::string text_result(const std::string &s) { return "0 " + hex(s); }

TEST_F(Lwm2mPeer, BootstrapRegistrationDispatchUpdateAndDeregistration) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  ssl_test::with_tls_stack(
      [&] {
        link.attach();
        ASSERT_EQ(net_test::set_ecm5_addr(), 0);
        coap_engine_reset();
        // Three separate server processes told apart by port. They are declared before the
        // client's environment, so they are destroyed after it and are still there while the
        // client deregisters.
        lwm2m_peer bsrv(link, "lwm2m-bs", 5693, true), srv1(link, "lwm2m-s1", 5683, false),
            srv2(link, "lwm2m-s2", 5685, false);
        ASSERT_TRUE(bsrv.proc->says("READY")) << bsrv.proc->text();
        ASSERT_TRUE(srv1.proc->says("READY") && srv2.proc->says("READY"));

        // Clears all hooks at once, so it has to come before the assignments below.
        lwm2m_services = lwm2m_core_services{};
        lwm2m_core_config_defaults();
        efs_mkdir("/datatx", 0755);
        efs_mkdir("/datatx/lwm2m", 0755);
        // A status file left by an earlier run would let the client resume a registration these
        // servers do not know, instead of bootstrapping.
        efs_unlink(LWM2M_REGSTATUS_FILE);
        lwm2m_reset_flags(0);
        client_env env;
        client_env::self = &env;
        // The hooks index this by security instance id without a range check. The test uses ids 0
        // to 2.
        env.bootstrapped.assign(16, 0);
        lwm2m_services.get_imei = [] { return lwm2m_strdup("356938035643809"); };
        lwm2m_services.get_msisdn = [] { return lwm2m_strdup("491701234567"); };
        lwm2m_services.start_data_calls = [](lwm2m_context_t *, int) { return 0; };
        lwm2m_services.connect_server = connect_server;
        lwm2m_services.registration_start = registration_start;
        lwm2m_services.registration_step = registration_step;
        lwm2m_services.registration_getStatus = registration_status;
        lwm2m_services.registration_deregister = registration_deregister;
        // Only marks the servers; registration_step sends the update in a later step. A short id
        // of 0 marks all registered servers, any other just its own.
        lwm2m_services.update_registration = [](lwm2m_context_t *ctx, uint16_t ssid, int withObjects) {
          for (lwm2m_server_t *s = ctx->serverList; s; s = s->next)
            if ((ssid == 0 || s->shortID == ssid) && s->status == STATE_REGISTERED)
              s->updateFlags |= static_cast<uint8_t>(LWM2M_UPDATE_REGISTRATION | (withObjects ? LWM2M_UPDATE_WITH_OBJECTS : 0));
          return 0;
        };
        lwm2m_formats_install();
        lwm2m_services.update_isbootstrap_feild_for_security_instance = [](lwm2m_object_t *, uint16_t i) {
          client_env::self->bootstrapped[i] = 1;
        };
        lwm2m_services.get_serverobj_isbootstrapped = [](lwm2m_object_t *, uint16_t i) -> uint8_t {
          return client_env::self->bootstrapped[i];
        };
        // Stands in for the observation code: it keeps a copy of the attributes and accepts them,
        // so this test checks the parsing and the dispatch alone.
        lwm2m_services.observe_setParameters = [](lwm2m_context_t *, const lwm2m_uri_t *, lwm2m_server_t *,
                                                  lwm2m_attributes_t *a) -> uint8_t {
          g_attributes = *a;
          return COAP_204_CHANGED;
        };
        // The one security instance is the bootstrap server's, and there is no server instance
        // yet, so the client has to bootstrap before it can register.
        env.security.add(0, lwm2m_fake::security(std::string("coap://") + kLinux + ":5693", true, 0));
        env.device.add(0, {{0, value::text("maker")}, {9, value::integer(80)}});
        env.ctx = lwm2m_init(&env.user);
        lwm2m_client_context = env.ctx;
        lwm2m_object_t *objs[] = {&env.security.rec, &env.server.rec, &env.acl.rec, &env.device.rec};
        ASSERT_EQ(lwm2m_configure(env.ctx, nullptr, 4, objs), COAP_NO_ERROR);
        // The threads start once the context is configured, because the client thread's first pass
        // already steps env.ctx.
        start_thread("coap", 0x32, task_entry_coap);
        g_stop = false;
        start_thread("LWM2M", 180, task_entry_lwm2m);

        // Bootstrap: the request under the bootstrap name, then the writes.
        std::string bsLine = bsrv.await("BOOTSTRAP", 1);
        // The bootstrap name carries the IMEI and the MSISDN; the registrations below use the IMEI
        // alone.
        EXPECT_EQ(bsLine, "BOOTSTRAP urn:imei-msisdn:356938035643809-491701234567");
        const std::string ep = "urn:imei-msisdn:356938035643809-491701234567";
        struct w {
          const char *path, *text;
        } writes[] = {{"/0/1/0", "coap://192.168.225.2:5683"}, {"/0/1/1", "0"}, {"/0/1/10", "101"},
                      {"/1/0/0", "101"}, {"/1/0/1", "300"}, {"/1/0/7", "U"},
                      {"/0/2/0", "coap://192.168.225.2:5685"}, {"/0/2/1", "0"}, {"/0/2/10", "102"},
                      {"/1/1/0", "102"}, {"/1/1/1", "600"}, {"/1/1/7", "U"}};
        // Each server gets a security and a server instance joined by the short id: /0/1/10 and
        // /1/0/0 both hold 101, /0/2/10 and /1/1/0 both hold 102. Security instance 0 stays the
        // bootstrap server's. The lifetimes 300 and 600 come back in the REGISTER lines.
        for (const w &x : writes)
          EXPECT_EQ(bsrv.request("write " + ep + " " + x.path + " 0 " + hex(x.text)), "2.04 0 -") << x.path;
        EXPECT_EQ(bsrv.request("read " + ep + " / 40").substr(0, 7), "2.05 40") << "bootstrap discover";
        EXPECT_EQ(bsrv.request("bsfinish " + ep), "2.04 0 -");

        // Registration with both servers, with the objects in the payload.
        std::string reg1 = srv1.await("REGISTER", 1), reg2 = srv2.await("REGISTER", 1);
        // The security object is left out of the list, and /2 stands without an instance because
        // it has none yet. Both locations are rd/1 because each server numbers its own
        // registrations.
        EXPECT_EQ(reg1, "REGISTER urn:imei:356938035643809 rd/1 300 </>;rt=\"oma.lwm2m\",</1/0>,</1/1>,</2>,</3/0>");
        EXPECT_EQ(reg2, "REGISTER urn:imei:356938035643809 rd/1 600 </>;rt=\"oma.lwm2m\",</1/0>,</1/1>,</2>,</3/0>");
        ASSERT_TRUE(wait_for([&] { return env.ctx->state == STATE_READY; })) << lwm2m_state_name(env.ctx->state);
        const std::string name = "urn:imei:356938035643809";

        // Dispatch.
        EXPECT_EQ(srv1.request("read " + name + " /3/0/0"), "2.05 " + text_result("maker"));
        // The instance exists, as bootstrap wrote it, so the refusal comes from the object being
        // closed to this server and not from a missing path.
        EXPECT_EQ(srv1.request("read " + name + " /0/1/0"), "4.01 0 -") << "the security object";
        EXPECT_EQ(srv1.request("read " + name + " /3/0/0/1/2"), "4.00 0 -") << "too many segments";
        EXPECT_EQ(srv1.request("read " + name + " /3/70000"), "4.00 0 -") << "an id out of range";
        EXPECT_EQ(srv1.request("write " + name + " /3/0/9 0 " + hex("55")), "2.04 0 -");
        // The write's answer has come back, so the client thread is done with the value and it can
        // be read from here.
        EXPECT_EQ(env.device.find(0)->res->at(9).s, "55");
        EXPECT_EQ(srv1.request("exec " + name + " /3/0/4 " + hex("0='now'")), "2.04 0 -");
        EXPECT_EQ(env.device.calls.back(), "exec 0/4 0='now'");
        // Content format 40 turns the read into a discover. It lists the resources that hold a
        // value; resource 4 was executed above but is not among them.
        EXPECT_EQ(srv1.request("read " + name + " /3/0 40"), "2.05 40 " + hex("</3/0>,</3/0/0>,</3/0/9>"));
        // TLV both ways, decoded and encoded by the server's side of the test.
        EXPECT_EQ(srv1.request("read " + name + " /3/0 11542"),
                  "2.05 11542 " + hex(std::string("\xc5\x00maker\xc2\x09" "55", 11)));
        // Two TLV records: c1 09 07 is resource 9 with the one byte 7, and c8 05 08 is resource 5
        // with a length byte of 8, followed by the eight bytes of "makerABC". The read below shows
        // that the 7 was stored.
        EXPECT_EQ(srv1.request("write " + name + " /3/0 11542 " + hex(std::string("\xc1\x09\x07\xc8\x05\x08", 6) + "makerABC")),
                  "2.04 0 -");
        EXPECT_EQ(srv1.request("read " + name + " /3/0/9 11542"), "2.05 11542 " + hex(std::string("\xc1\x09\x07", 3)));
        // Puts the text value back, which the access control checks below read again.
        EXPECT_EQ(srv1.request("write " + name + " /3/0/9 0 " + hex("55")), "2.04 0 -");
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 pmin=10&pmax=60"), "2.04 0 -");
        EXPECT_EQ(g_attributes.minPeriod, 10u);
        EXPECT_EQ(g_attributes.maxPeriod, 60u);
        // The hook accepts whatever reaches it, so this 4.00 for the repeated pmin has to come
        // from the parsing before it.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 pmin=10&pmin=20"), "4.00 0 -");
        // The record is c1 00 78: resource 0 with the one byte "x". The length is given because
        // the second byte is zero and would end a C string.
        const std::string tlv = std::string("\xc1\x00", 2) + "x";
        // The payload names no instance, so the client chooses the id. With 0 taken it becomes 1,
        // as the next check expects.
        EXPECT_EQ(srv1.request("create " + name + " /3 11542 " + hex(tlv)), "2.01 0 -");
        EXPECT_NE(env.device.find(1), nullptr);
        EXPECT_EQ(srv1.request("delete " + name + " /3/1"), "2.02 0 -");
        EXPECT_EQ(env.device.find(1), nullptr);
        EXPECT_EQ(srv1.request("delete " + name + " /3"), "4.00 0 -");

        // Access control with two servers: /3/0 owned by 102, read only for 101.
        acc_ctrl_oi_t acl{};
        acl.objectId = 3;
        acl.objectInstId = 0;
        acl.accCtrlOwner = 102;
        // The list has an entry for 101 alone. Server 102 has none and may still write below,
        // because it is the owner.
        resinst_set_u16(&acl.accCtrlValList, 101, ACL_RIGHT_READ);
        env.ctx->acObjInstList = env.ctx->acObjInstFirst = &acl;
        EXPECT_EQ(srv1.request("read " + name + " /3/0/9"), "2.05 " + text_result("55"));
        EXPECT_EQ(srv1.request("write " + name + " /3/0/9 0 " + hex("1")), "4.01 0 -");
        EXPECT_EQ(srv1.request("exec " + name + " /3/0/4"), "4.01 0 -");
        EXPECT_EQ(srv2.request("write " + name + " /3/0/9 0 " + hex("2")), "2.04 0 -") << "the owner";
        EXPECT_EQ(env.device.find(0)->res->at(9).s, "2");

        // A new lifetime noted by the server object asks for an update.
        lwm2m_changed_server_id = 101;
        // Set before the write, so that the dispatch of the new lifetime finds the server and the
        // reason for an update already noted.
        lwm2m_changed_server_bits = LWM2M_UPDATE_REGISTRATION | LWM2M_UPDATE_LIFETIME;
        EXPECT_EQ(srv1.request("write " + name + " /1/0/1 0 " + hex("900")), "2.04 0 -");
        EXPECT_TRUE(srv1.holds("UPDATE rd/1 lt=900", 1)) << srv1.proc->text();

        // A restart: a new context over the same objects resumes both
        // registrations from the status file, reconnecting (and telling
        // each server its new address with an update) without registering
        // again.
        lwm2m_config.REG_UPDATE_ON_RECONNECT = 1;
        g_stop = true;
        // Nothing of the context may be touched until the thread has confirmed its stop, so a
        // failure here ends the test.
        ASSERT_TRUE(wait_out([] { return !g_stop; }, "the client thread's stop"));
        // acl is a local of this body, so the old context must let go of it before it is closed.
        env.ctx->acObjInstList = env.ctx->acObjInstFirst = nullptr;
        lwm2m_client_context = nullptr;
        lwm2m_close(env.ctx);
        static carrier_apn_cfg apn[2] = {};
        for (int k = 0; k < 2; k++) {
          apn[k].short_server_id = static_cast<uint16_t>(101 + k);
          apn[k].transport = 2;
          apn[k].ipv4Handle = 1;
          apn[k].next = k == 0 ? &apn[1] : nullptr;
        }
        lwm2m_services.server_ip_text = [](uint32_t, uint32_t) { return lwm2m_strdup("192.168.225.1"); };
        env.ctx = lwm2m_init(&env.user);
        lwm2m_client_context = env.ctx;
        ASSERT_EQ(lwm2m_configure(env.ctx, nullptr, 4, objs), COAP_NO_ERROR);
        env.ctx->apnConfigList = apn;
        // Builds the server list from the objects first; the status file is then loaded into the
        // servers of that list.
        lwm2m_refresh_server_lists(env.ctx);
        ASSERT_EQ(lwm2m_carrier_load_regstatus(env.ctx), 0);
        lwm2m_server_t *again = lwm2m_find_server(env.ctx->serverList, 101);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->status, STATE_REGISTERED);
        EXPECT_STREQ(again->location, "/rd/1");
        // The lifetime is the 900 written before the restart, not the 300 from the bootstrap.
        EXPECT_EQ(again->lifetime, 900u);
        // g_stop is already false, because the first thread cleared it on its way out.
        start_thread("LWM2M", 180, task_entry_lwm2m);
        ASSERT_TRUE(wait_for([&] { return env.ctx->state == STATE_READY; })) << lwm2m_state_name(env.ctx->state);
        // The log runs on across the restart, so the update from before it counts too: two for the
        // first server, one for the second.
        EXPECT_TRUE(srv1.holds("UPDATE rd/1 lt=900", 2)) << srv1.proc->text();
        EXPECT_TRUE(srv2.holds("UPDATE rd/1 lt=600", 1)) << srv2.proc->text();
        EXPECT_EQ(srv1.request("read " + name + " /3/0/0"), "2.05 " + text_result("maker"));
        EXPECT_EQ(srv1.lines("REGISTER").size(), 1u) << "no second registration";
        EXPECT_EQ(srv2.lines("REGISTER").size(), 1u);

        lwm2m_deregister(env.ctx);
        EXPECT_EQ(srv1.await("DEREGISTER", 1), "DEREGISTER rd/1");
        EXPECT_EQ(srv2.await("DEREGISTER", 1), "DEREGISTER rd/1");
        g_stop = true;
        EXPECT_TRUE(wait_out([] { return !g_stop; }, "the client thread's stop"));
        // The entries made by resinst_set_u16 are the test's to free, since no context refers to
        // acl any more.
        lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(acl.accCtrlValList));
        lwm2m_client_context = nullptr;
        env.ctx->apnConfigList = nullptr;  // the test's own entries
        lwm2m_close(env.ctx);
        env.ctx = nullptr;
        lwm2m_services = lwm2m_core_services{};
        link.detach();
      },
      o);
}

// The token of a RESULT line ("RESULT TOKEN CODE CF HEX").
std::string token_of(const std::string &result) { return result.size() > 15 ? result.substr(7, 8) : ""; }

// Waits for a notification of the token that carries payload text.
bool notified(lwm2m_peer &peer, const std::string &token, const std::string &text) {
  // The payload is the last field of the line, so the end of the line is compared with the text in
  // hex: "81" has to end it as 3831.
  return wait_for([&] {
    for (const std::string &l : peer.lines("NOTIFY " + token))
      if (l.size() >= text.size() && l.compare(l.size() - hex(text).size(), std::string::npos, hex(text)) == 0)
        return true;
    return false;
  });
}
// Looks at the log once, without waiting. It therefore means something only after a later
// notification has been seen: once 90 has arrived, a notification of 83 would already be in the
// log.
bool ever_notified(lwm2m_peer &peer, const std::string &token, const std::string &text) {
  for (const std::string &l : peer.lines("NOTIFY " + token))
    if (l.size() > hex(text).size() && l.compare(l.size() - hex(text).size(), std::string::npos, hex(text)) == 0)
      return true;
  return false;
}

TEST_F(Lwm2mPeer, ObservationsNotifyOnTheirAttributesEndOnCancelAndResetAndAclDecidesBetweenServers) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  ssl_test::with_tls_stack(
      [&] {
        link.attach();
        ASSERT_EQ(net_test::set_ecm5_addr(), 0);
        coap_engine_reset();
        lwm2m_peer srv1(link, "lwm2m-o1", 5683, false), srv2(link, "lwm2m-o2", 5685, false);
        ASSERT_TRUE(srv1.proc->says("READY") && srv2.proc->says("READY"));

        lwm2m_services = lwm2m_core_services{};
        lwm2m_neighbours = lwm2m_service_neighbours{};
        lwm2m_core_config_defaults();
        lwm2m_service_config_defaults();
        lwm2m_psm_feature = 0;
        efs_mkdir("/datatx", 0755);
        efs_mkdir("/datatx/lwm2m", 0755);
        // The registration, the observations and the access control instances are each kept in a
        // file; leftovers would change the state the client starts from.
        efs_unlink(LWM2M_REGSTATUS_FILE);
        efs_unlink(LWM2M_OBSERVATION_FILE);
        efs_unlink(ACL_FILE);
        lwm2m_reset_flags(0);
        client_env env;
        client_env::self = &env;
        env.bootstrapped.assign(16, 0);
        lwm2m_services.get_imei = [] { return lwm2m_strdup("356938035643809"); };
        // Periods run on the board's clock (the time of day is not set here).
        lwm2m_services.gettime = [] { return net_get_time_ms() / 1000; };
        lwm2m_services.get_msisdn = [] { return lwm2m_strdup("491701234567"); };
        lwm2m_services.start_data_calls = [](lwm2m_context_t *, int) { return 0; };
        lwm2m_services.connect_server = connect_server;
        lwm2m_services.registration_start = registration_start;
        lwm2m_services.registration_step = registration_step;
        lwm2m_services.registration_getStatus = registration_status;
        lwm2m_services.registration_deregister = registration_deregister;
        lwm2m_formats_install();
        // This test sets no observe_setParameters of its own, so the attributes written below act
        // on real observations.
        lwm2m_service_install();
        for (int k = 0; k < 2; k++) {
          std::string uri = std::string("coap://") + kLinux + (k == 0 ? ":5683" : ":5685");
          // Neither security instance is a bootstrap server, so the client registers straight
          // away: short id 101 on port 5683 and 102 on port 5685.
          env.security.add(static_cast<uint16_t>(k), lwm2m_fake::security(uri, false, 101 + k));
          env.server.add(static_cast<uint16_t>(k), lwm2m_fake::server(101 + k, 300));
        }
        env.device.add(0, {{0, value::text("maker")}, {9, value::integer(80)}});
        // The real access control object instead of the fake one. It belongs to the test, which
        // frees it after the context is closed.
        lwm2m_object_t *acl = acc_ctrl_create_object();
        env.ctx = lwm2m_init(&env.user);
        lwm2m_client_context = env.ctx;
        lwm2m_object_t *objs[] = {&env.security.rec, &env.server.rec, acl, &env.device.rec};
        ASSERT_EQ(lwm2m_configure(env.ctx, nullptr, 4, objs), COAP_NO_ERROR);
        start_thread("coap", 0x32, task_entry_coap);
        g_stop = false;
        start_thread("LWM2M", 180, task_entry_lwm2m);
        ASSERT_TRUE(wait_for([&] { return env.ctx->state == STATE_READY; })) << lwm2m_state_name(env.ctx->state);
        const std::string name = "urn:imei:356938035643809";
        // Stores the value and reports the change in one call on the client thread, so no step
        // runs between the two. On return the change has been reported, but its notification may
        // still be waiting for a step or a period.
        auto set_level = [&](int64_t v) {
          on_client([&] {
            env.device.find(0)->res->at(9) = value::integer(v);
            lwm2m_uri_t u{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, 3, 0, 9, 0};
            lwm2m_resource_value_changed(env.ctx, &u);
          });
        };
        // The watcher's active flag, or -1 if that server has no watcher on the path. The ids fill
        // object, instance and resource in that order, each setting the next flag bit: {3, 0}
        // gives object 3, instance 0 and flag 3. It takes at most three ids.
        auto watcher_active = [&](uint16_t ssid, std::initializer_list<uint16_t> ids) {
          int active = -1;
          on_client([&] {
            lwm2m_uri_t u{};
            uint16_t *f[] = {&u.objectId, &u.instanceId, &u.resourceId};
            int i = 0;
            for (uint16_t id : ids) *f[i] = id, u.flag |= 1u << i++;
            lwm2m_watcher_t *w = prv_findWatcher(prv_findObserved(env.ctx, &u), lwm2m_find_server(env.ctx->serverList, ssid));
            active = w != nullptr ? w->active : -1;
          });
          return active;
        };

        // A resource: the registration answers the value, a change notifies.
        size_t n = srv1.lines("RESULT").size() + 1;
        // Sent by hand and not with request(), which cuts the token off the answer; the token is
        // needed to find this observation's notifications. The count taken before the send makes
        // await pick this command's answer.
        srv1.send("observe " + name + " /3/0/9");
        std::string reg = srv1.await("RESULT", n);
        ASSERT_EQ(reg.substr(16), "2.05 0 " + hex("80")) << srv1.proc->text();
        const std::string tok = token_of(reg);
        set_level(81);
        EXPECT_TRUE(notified(srv1, tok, "81")) << srv1.proc->text();
        EXPECT_EQ(srv1.lines("NOTIFY " + tok).at(0), "NOTIFY " + tok + " 1 0 " + hex("81"));
        // pmax: the unchanged value again once the maximum period is over.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 pmax=1"), "2.04 0 -");
        // The first of the three is the change to 81; the other two can only come from the maximum
        // period, as the value stays the same.
        EXPECT_TRUE(wait_for([&] { return srv1.lines("NOTIFY " + tok).size() >= 3; })) << srv1.proc->text();
        // An attribute named without a value is removed, so each of the following checks begins
        // without the condition before it.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 pmax"), "2.04 0 -");
        // lt: only a change across the threshold notifies.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 lt=85"), "2.04 0 -");
        // From 81, the value 83 is still below 85, while 90 passes it.
        set_level(83);
        set_level(90);
        EXPECT_TRUE(notified(srv1, tok, "90")) << srv1.proc->text();
        EXPECT_FALSE(ever_notified(srv1, tok, "83"));
        // st: only a step of 5 from the value last notified.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 lt&st=5"), "2.04 0 -");
        // Measured from the 90 last notified, 92 is a step of 2 and 98 a step of 8.
        set_level(92);
        set_level(98);
        EXPECT_TRUE(notified(srv1, tok, "98")) << srv1.proc->text();
        EXPECT_FALSE(ever_notified(srv1, tok, "92"));
        // gt: a crossing upwards notifies, a change below it does not.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 st&gt=100"), "2.04 0 -");
        // From 98, the value 99 stays below 100 and 105 crosses it.
        set_level(99);
        set_level(105);
        EXPECT_TRUE(notified(srv1, tok, "105")) << srv1.proc->text();
        EXPECT_FALSE(ever_notified(srv1, tok, "99"));
        // pmin: a change right after a notification waits out the minimum
        // period (measured on the client's own clock).
        uint32_t sentAt = 0, nextAt = 0;
        // Reads the time of the last notification, in the seconds of the gettime hook. It runs on
        // the client thread and needs the watcher to exist.
        auto last_time = [&] {
          uint32_t t = 0;
          on_client([&] {
            lwm2m_uri_t u{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, 3, 0, 9, 0};
            t = prv_findWatcher(prv_findObserved(env.ctx, &u), lwm2m_find_server(env.ctx->serverList, 101))->lastTime;
          });
          return t;
        };
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 gt&pmin=2"), "2.04 0 -");
        set_level(106);
        EXPECT_TRUE(notified(srv1, tok, "106")) << srv1.proc->text();
        sentAt = last_time();
        set_level(107);
        EXPECT_TRUE(notified(srv1, tok, "107")) << srv1.proc->text();
        nextAt = last_time();
        EXPECT_GE(nextAt - sentAt, 2u) << "held back for pmin";
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 pmin"), "2.04 0 -");
        // gt below lt with a step that cannot fit is refused.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 gt=10&lt=5&st=2.5"), "4.00 0 -");
        // The step fits if lt plus twice st stays below gt: 5 + 2 * 2.5 is 10, which is not below
        // 10, while 5 + 2 * 2 is 9.
        EXPECT_EQ(srv1.request("attr " + name + " /3/0/9 gt=10&lt=5&st=2"), "2.04 0 -");

        // An instance and an object, notified on their maximum period as TLV.
        n = srv2.lines("RESULT").size() + 1;
        srv2.send("observe " + name + " /3/0");
        std::string ireg = srv2.await("RESULT", n);
        ASSERT_EQ(ireg.substr(16, 10), "2.05 11542") << srv2.proc->text();
        const std::string itok = token_of(ireg);
        n = srv2.lines("RESULT").size() + 1;
        srv2.send("observe " + name + " /3");
        std::string oreg = srv2.await("RESULT", n);
        ASSERT_EQ(oreg.substr(16, 10), "2.05 11542") << srv2.proc->text();
        const std::string otok = token_of(oreg);
        // Written on the object, but it also drives the observation of /3/0, which has no period
        // of its own.
        EXPECT_EQ(srv2.request("attr " + name + " /3 pmax=1"), "2.04 0 -");
        EXPECT_TRUE(wait_for([&] { return !srv2.lines("NOTIFY " + otok).empty(); })) << srv2.proc->text();
        EXPECT_TRUE(wait_for([&] { return !srv2.lines("NOTIFY " + itok).empty(); })) << "the instance inherits pmax";
        // The 24 characters are "NOTIFY " (7), the token (8) and " 1 11542 " (9); the TLV payload
        // after them is not compared.
        EXPECT_EQ(srv2.lines("NOTIFY " + otok).at(0).substr(0, 24), "NOTIFY " + otok + " 1 11542 ");

        // A Reset to a notification ends exactly that observation.
        srv2.send("reset " + name + " /3/0");
        // The Reset answers a notification, so it has to wait for the next one, which the maximum
        // period of 1 second brings.
        EXPECT_TRUE(wait_for([&] { return !srv2.lines("RESET " + itok).empty(); })) << srv2.proc->text();
        // The server logs its Reset before the client has necessarily handled it, hence the wait.
        // The watcher stays in the list with its flag at 0, so the result is 0 and not -1.
        EXPECT_TRUE(wait_for([&] { return watcher_active(102, {3, 0}) == 0; }));
        EXPECT_EQ(watcher_active(102, {3}), 1);
        EXPECT_EQ(watcher_active(101, {3, 0, 9}), 1);
        // A cancel ends the resource's observation.
        EXPECT_EQ(srv1.request("cancel " + name + " /3/0/9").substr(0, 4), "2.05");
        EXPECT_EQ(watcher_active(101, {3, 0, 9}), 0);
        size_t before = srv1.lines("NOTIFY " + tok).size();
        set_level(120);
        // Besides ending the object's observation, this exchange gives the client time to send a
        // wrong notification of 120 before the lines are counted again.
        EXPECT_EQ(srv2.request("cancel " + name + " /3").substr(0, 4), "2.05");
        EXPECT_EQ(watcher_active(102, {3}), 0);
        EXPECT_EQ(srv1.lines("NOTIFY " + tok).size(), before) << "no notification after the cancel";

        // Access control: /3/0 owned by 102, read only for 101.
        on_client([&] {
          // Runs on the client thread, because the dispatch there reads the same instances. The
          // context has its own pointers into the list, so they are refreshed after both
          // additions.
          acc_ctrl_add_instance(acl, 0, 3, 0, 102, 1, 15);
          acc_ctrl_oi_add_ac_val(acl, 0, 101, ACL_RIGHT_READ);
          acc_ctrl_refresh_cursors(env.ctx, acl);
        });
        EXPECT_EQ(srv1.request("read " + name + " /3/0/9"), "2.05 " + text_result("120"));
        EXPECT_EQ(srv1.request("write " + name + " /3/0/9 0 " + hex("1")), "4.01 0 -");
        EXPECT_EQ(srv1.request("exec " + name + " /3/0/4"), "4.01 0 -");
        EXPECT_EQ(srv2.request("write " + name + " /3/0/9 0 " + hex("2")), "2.04 0 -") << "the owner";
        // Resource 3 of an access control instance is its owner.
        EXPECT_EQ(srv1.request("read " + name + " /2/0/3"), "2.05 " + text_result("102"));
        // A new instance gets an access control instance of its creator.
        const std::string tlv = std::string("\xc1\x00", 2) + "x";
        EXPECT_EQ(srv2.request("create " + name + " /3 11542 " + hex(tlv)), "2.01 0 -");
        // The instance that came with the create names 102 as owner and gives 101 no right, so 101
        // is refused and 102 can delete.
        EXPECT_EQ(srv1.request("delete " + name + " /3/1"), "4.01 0 -");
        EXPECT_EQ(srv2.request("delete " + name + " /3/1"), "2.02 0 -");
        EXPECT_EQ(srv2.request("read " + name + " /2/1"), "4.04 0 -") << "its access control instance went with it";

        g_stop = true;
        EXPECT_TRUE(wait_out([] { return !g_stop; }, "the client thread's stop"));
        lwm2m_client_context = nullptr;
        lwm2m_close(env.ctx);
        env.ctx = nullptr;
        // The context pointed to this object, so it goes after lwm2m_close, with its instances
        // freed before the object that holds them.
        acc_ctrl_free_instances(acl);
        lwm2m_free(acl);
        lwm2m_services = lwm2m_core_services{};
        link.detach();
      },
      o);
}

}  // namespace
