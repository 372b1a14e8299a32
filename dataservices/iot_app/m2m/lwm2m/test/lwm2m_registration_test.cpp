// Registration's queries, status and version file, the update requests of
// other tasks; the device capability and location objects through the
// core's dispatch; the location bridge's fix requests ahead of the
// observations of object 6.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "f3_msg_sink.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "iotapp_location.h"
#include "kernel_fixture.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_registration.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "tick_timer.h"
#include "timer_env.h"
#include "vekt.h"
#include "zubo_coap.h"

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

// The client's clock in seconds. SetUp sets it back to 1000 and serves it through
// lwm2m_services.gettime with a lambda that captures nothing, so the clock has to be a global.
// Time moves when a test assigns it or passes a later value to registration_step.
uint32_t g_now = 1000;

// Runs the body on a kernel thread after resetting the file system's state and booting it, with
// /datatx made before its child. An ASSERT inside a body returns from that lambda alone: the rest
// of the body is skipped, including lines that put a sink or a global back, while destructors of
// its locals still run.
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

// Builds a URI from one to four ids. The flag bit, not the value, says that an id is present,
// because 0 is a valid id: {15, 0, 7} gives object 15, instance 0, resource 7 and flag 1|2|4 = 7,
// and {6, 0} gives flag 3. Five ids would index past both arrays.
lwm2m_uri_t path(std::initializer_list<uint16_t> ids) {
  static const uint32_t bits[] = {1, 2, 4, 8};
  lwm2m_uri_t u{};
  uint16_t *f[] = {&u.objectId, &u.instanceId, &u.resourceId, &u.resourceInstanceId};
  int i = 0;
  for (uint16_t id : ids) {
    *f[i] = id;
    // The index advances here, so the id has to be stored in its field before this line.
    u.flag |= bits[i++];
  }
  return u;
}

// One request packet with the reply packet a handler fills. It releases what both hold when it
// goes out of scope, so it must not be copied: two copies would free the same options. A negative
// format leaves the content format out, and an empty payload leaves the payload unset.
struct request {
  coap_packet m{};
  coap_packet rsp{};
  std::string body;
  request(uint8_t code, const std::string &payload = "", int format = -1) {
    coap_packet_init(&m, COAP_TYPE_CON, code, 1);
    coap_packet_init(&rsp, COAP_TYPE_ACK, 0, 1);
    // The payload argument is usually a temporary made from a literal and ends with the
    // constructor call. The member lives as long as the packet, so the pointer passed to
    // coap_packet_set_payload stays valid.
    body = payload;
    if (!body.empty()) coap_packet_set_payload(&m, body.data(), static_cast<uint32_t>(body.size()));
    if (format >= 0) coap_packet_set_content_format(&m, static_cast<uint16_t>(format));
  }
  ~request() {
    coap_packet_free_options(&m, nullptr);
    coap_packet_free_options(&rsp, nullptr);
    // Just the reply's payload is freed here; the request's bytes belong to the string member.
    coap_mem_free(nullptr, rsp.payload);
  }
  std::string answer() const { return std::string(reinterpret_cast<char *>(rsp.payload), rsp.payload_len); }
};

// A client with one registration server (101) and the objects a test adds.
struct client {
  // The fakes are members, so they are destroyed after the destructor's body has run: lwm2m_close
  // still finds their records alive.
  object security{0}, server{1}, acl{2}, device{3};
  lwm2m_context_t *ctx = nullptr;
  int dummy = 0;
  std::vector<lwm2m_object_t *> extra;
  // Configures a context with the four core objects followed by the extra ones. The server list is
  // not built here: a test calls add_server first and then object_getServers, which turns the
  // instances into ctx->serverList. The extra objects stay the test's to remove and free.
  client(std::vector<lwm2m_object_t *> more = {}) : extra(std::move(more)) {
    ctx = lwm2m_init(&dummy);
    lwm2m_client_context = ctx;
    std::vector<lwm2m_object_t *> objs = {&security.rec, &server.rec, &acl.rec, &device.rec};
    objs.insert(objs.end(), extra.begin(), extra.end());
    EXPECT_EQ(lwm2m_configure(ctx, nullptr, static_cast<uint16_t>(objs.size()), objs.data()), COAP_NO_ERROR);
  }
  // Adds the security and the server instance under the same instance number and short server id,
  // which is what pairs them into one account. Servers added this way share one address, so tests
  // tell them apart by short id.
  void add_server(uint16_t inst, int64_t ssid, int64_t lifetime = 300) {
    security.add(inst, lwm2m_fake::security("coap://127.0.0.1:5683", false, ssid));
    server.add(inst, lwm2m_fake::server(ssid, lifetime));
  }
  ~client() {
    // The global goes first, so that nothing can reach the context through it while it is being
    // closed.
    lwm2m_client_context = nullptr;
    lwm2m_close(ctx);
  }
};

class Lwm2mRegistration : public testing::Test {
 protected:
  // The order matters: the empty table and the configuration defaults come first, since they would
  // overwrite the clock, the SMS stub and PER_REGSTATUS_FEAT set after them.
  void SetUp() override {
    lwm2m_services = lwm2m_core_services{};
    lwm2m_core_config_defaults();
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    g_now = 1000;
    lwm2m_services.gettime = [] { return g_now; };
    lwm2m_services.sms_report_register = [] { return 0; };
    lwm2m_registration_install();
  }
  // Puts back the service table alone. A test that changes lwm2m_neighbours, lwm2m_reg_cfg or the
  // log sink has to restore it itself.
  void TearDown() override { lwm2m_services = lwm2m_core_services{}; }
};

// In the 1.0 rows Q is a letter of the binding (U and Q give UQ) and N does not appear (U, S and N
// give US); the 1.1 row expects b=UN with a separate q=true. A number adds sms= between the
// version and the binding, and lifetime 0 leaves lt out altogether.
TEST_F(Lwm2mRegistration, RegisterQueryCarriesVersionBindingAndLifetimeInOrder) {
  struct c {
    float version;
    uint8_t binding;
    uint32_t lifetime;
    const char *msisdn;
    const char *want;
  } cases[] = {
      {1.0f, LWM2M_BINDING_U | LWM2M_BINDING_Q, 300, nullptr, "?ep=dev&lwm2m=1.0&b=UQ&lt=300"},
      {1.0f, LWM2M_BINDING_U, 300, "4917", "?ep=dev&lwm2m=1.0&sms=4917&b=U&lt=300"},
      {1.1f, LWM2M_BINDING_S, 60, nullptr, "?ep=dev&lwm2m=1.1&b=UN&q=true&lt=60"},
      {1.0f, LWM2M_BINDING_S | LWM2M_BINDING_Q, 0, nullptr, "?ep=dev&lwm2m=1.0&b=SQ"},
      {1.0f, LWM2M_BINDING_U | LWM2M_BINDING_Q | LWM2M_BINDING_S, 10, nullptr, "?ep=dev&lwm2m=1.0&b=UQS&lt=10"},
      {1.0f, LWM2M_BINDING_U | LWM2M_BINDING_S | LWM2M_BINDING_N, 10, nullptr, "?ep=dev&lwm2m=1.0&b=US&lt=10"},
  };
  // This context is a plain local that is never closed, so its name and number may point at an
  // array, a literal or a string's buffer. A context that lwm2m_close releases needs heap copies
  // instead.
  lwm2m_context_t ctx{};
  char ep[] = "dev";
  ctx.endpointName = ep;
  for (const c &x : cases) {
    lwm2m_server_t s{};
    s.version = x.version;
    s.binding = x.binding;
    s.lifetime = x.lifetime;
    ctx.msisdn = const_cast<char *>(x.msisdn);
    char q[200];
    ASSERT_EQ(registration_build_query(&ctx, &s, q, sizeof q), COAP_NO_ERROR) << x.want;
    EXPECT_STREQ(q, x.want);
  }
  // A part that does not fit with its NUL fails the request; one that just fits does not.
  lwm2m_server_t s{};
  s.version = 1.0f;
  s.binding = LWM2M_BINDING_U;
  ctx.msisdn = nullptr;
  char q[200];
  const std::string exact = "?ep=dev&lwm2m=1.0&b=U";
  // The text has 21 characters: a buffer of 22 holds it with its NUL, and one of 21 is refused.
  // The server's lifetime is 0 here, so no lt part follows the binding.
  EXPECT_EQ(registration_build_query(&ctx, &s, q, exact.size() + 1), COAP_NO_ERROR);
  EXPECT_EQ(registration_build_query(&ctx, &s, q, exact.size()), COAP_500_INTERNAL_SERVER_ERROR);
  std::string longName(200, 'e');
  ctx.endpointName = longName.data();
  EXPECT_EQ(registration_build_query(&ctx, &s, q, sizeof q), COAP_500_INTERNAL_SERVER_ERROR);
}

// Whichever part comes first takes the question mark: the binding alone gives ?b=UQ, and after a
// lifetime it is joined with an ampersand. For a 1.1 server the binding is left out even when its
// flag is set.
TEST_F(Lwm2mRegistration, UpdateQueryNamesLifetimeAndOnlyA10Binding) {
  lwm2m_server_t s{};
  s.lifetime = 86400;
  s.binding = LWM2M_BINDING_U | LWM2M_BINDING_Q;
  s.version = 1.0f;
  char q[30];
  ASSERT_EQ(registration_build_update_query(&s, LWM2M_UPDATE_LIFETIME | LWM2M_UPDATE_BINDING, q, sizeof q), 0);
  EXPECT_STREQ(q, "?lt=86400&b=UQ");
  ASSERT_EQ(registration_build_update_query(&s, LWM2M_UPDATE_BINDING, q, sizeof q), 0);
  EXPECT_STREQ(q, "?b=UQ");
  s.version = 1.1f;
  ASSERT_EQ(registration_build_update_query(&s, LWM2M_UPDATE_LIFETIME | LWM2M_UPDATE_BINDING, q, sizeof q), 0);
  EXPECT_STREQ(q, "?lt=86400");
  // ?lt=86400 is 9 characters long, so with its NUL it needs 10 bytes and a size of 9 fails.
  EXPECT_EQ(registration_build_update_query(&s, LWM2M_UPDATE_LIFETIME, q, 9), COAP_500_INTERNAL_SERVER_ERROR);
}

TEST_F(Lwm2mRegistration, TheLastVersionRecordOfAServerIsRead) {
  with_fs([] {
    float v = 0.0f;
    EXPECT_EQ(registration_read_version(101, &v), 1) << "no file yet";
    EXPECT_EQ(v, 0.0f);
    // Each accepted write adds a record and the last one for a server counts: 101 is written as
    // 1.1 and later as 1.0, and reads back as 1.0, with the record of 102 in between untouched.
    ASSERT_EQ(registration_persist_version(101, 1.1f), 0);
    ASSERT_EQ(registration_persist_version(102, 1.1f), 0);
    ASSERT_EQ(registration_persist_version(101, 1.0f), 0);
    EXPECT_EQ(registration_read_version(101, &v), 0);
    EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(registration_read_version(102, &v), 0);
    EXPECT_EQ(v, 1.1f);
    // With a file but no record for the server the read still returns 0, so the result alone does
    // not tell whether a version was found. A caller has to give the variable a usable value
    // beforehand; 7.0 stands in for it here.
    v = 7.0f;
    EXPECT_EQ(registration_read_version(103, &v), 0);
    EXPECT_EQ(v, 7.0f) << "left unchanged without a record";
    // Server id 0 and version 0.0 are refused with 1 and write nothing: the size check below still
    // finds the three records of the accepted calls.
    EXPECT_EQ(registration_persist_version(0, 1.0f), 1);
    EXPECT_EQ(registration_persist_version(101, 0.0f), 1);
    EXPECT_EQ(registration_read_version(0, &v), 1);
    efs_stat_type st;
    ASSERT_EQ(efs_stat(LWM2M_VERSION_FILE, &st), 0);
    EXPECT_EQ(st.st_size, 3 * LWM2M_VERSION_RECORD_SIZE);
    int fd = efs_open(LWM2M_VERSION_FILE, EFS_O_RDONLY);
    uint8_t r[8];
    // The start of the file still holds the first write for 101, so the later write for that
    // server was appended and did not replace it.
    ASSERT_EQ(efs_read(fd, r, 8), 8);
    efs_close(fd);
    const uint8_t want[8] = {101, 0, 0, 0, 0xCD, 0xCC, 0x8C, 0x3F};  // 1.1f little-endian
    EXPECT_EQ(memcmp(r, want, 8), 0);
  });
}

// The second number of a pair is bootstrapOnRegFailure. A selected server outweighs a registered
// one that is not selected: failed gives 3 and deregistered gives 0. A selected server still on
// its way gives 1 alone, but 2 beside a registered one. An unselected pending or failed server
// adds nothing in these rows.
TEST_F(Lwm2mRegistration, AggregatedStatusFollowsTheSelectedServers) {
  struct c {
    std::vector<std::pair<uint8_t, uint8_t>> servers;  // status, selected
    int want;
  } cases[] = {
      {{}, 0},
      {{{STATE_REGISTERED, 0}}, 2},
      {{{STATE_REG_UPDATE_PENDING, 0}}, 2},
      {{{STATE_REG_PENDING, 1}}, 1},
      {{{STATE_REG_PENDING, 0}}, 0},
      {{{STATE_REG_RETRY_SCHEDULED, 1}, {STATE_REGISTERED, 0}}, 2},
      {{{STATE_REGISTERED, 0}, {STATE_DEREGISTERED, 1}}, 0},
      {{{STATE_REG_FAILED, 1}, {STATE_REGISTERED, 0}}, 3},
      {{{STATE_REG_FAILED, 0}, {STATE_REG_CONN_RETRYING, 1}}, 1},
  };
  for (const c &x : cases) {
    lwm2m_context_t ctx{};
    std::vector<lwm2m_server_t> s(x.servers.size());
    for (size_t i = 0; i < s.size(); i++) {
      s[i].shortID = static_cast<uint16_t>(101 + i);
      s[i].status = x.servers[i].first;
      s[i].bootstrapOnRegFailure = x.servers[i].second;
      // The vector has its full size before the records are linked, so these pointers into it stay
      // valid.
      s[i].next = i + 1 < s.size() ? &s[i + 1] : nullptr;
    }
    ctx.serverList = s.empty() ? nullptr : &s[0];
    EXPECT_EQ(registration_get_status(&ctx), x.want) << x.servers.size();
  }
  EXPECT_EQ(registration_get_status(nullptr), 0);
}

TEST_F(Lwm2mRegistration, UpdateRequestsMarkOnlyRegisteredServers) {
  with_fs([] {
    client c;
    c.add_server(0, 101);
    c.add_server(1, 102);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    lwm2m_server_t *a = lwm2m_find_server(c.ctx->serverList, 101), *b = lwm2m_find_server(c.ctx->serverList, 102);
    a->status = STATE_REGISTERED;
    b->status = STATE_REG_PENDING;
    EXPECT_EQ(lwm2m_update_registration(c.ctx, 102, 0), COAP_400_BAD_REQUEST);
    EXPECT_EQ(b->updateFlags, 0);
    EXPECT_EQ(lwm2m_update_registration(c.ctx, 103, 0), COAP_404_NOT_FOUND);
    EXPECT_EQ(lwm2m_update_registration(c.ctx, 0, 1), COAP_NO_ERROR);
    EXPECT_EQ(a->updateFlags, LWM2M_UPDATE_REGISTRATION | LWM2M_UPDATE_WITH_OBJECTS);
    EXPECT_EQ(b->updateFlags, 0);
    // Cleared so that the next check sees what the plain request sets, without the objects flag of
    // the request before.
    a->updateFlags = 0;
    EXPECT_EQ(lwm2m_update_registration(c.ctx, 101, 0), COAP_NO_ERROR);
    EXPECT_EQ(a->updateFlags, LWM2M_UPDATE_REGISTRATION);
    EXPECT_EQ(lwm2m_update_registration_for_server(c.ctx, nullptr, 0), COAP_404_NOT_FOUND);
    EXPECT_EQ(lwm2m_update_registration_for_server(c.ctx, b, 0), COAP_400_BAD_REQUEST);
    // The request is refused because the server is pending, yet directUpdate is set on its record:
    // this entry point leaves a trace even when it returns an error.
    EXPECT_EQ(b->directUpdate, 1);
    EXPECT_EQ(get_current_regstatus(c.ctx), STATE_REGISTERED);
    // With the first server deregistered and the second still pending, no server is registered,
    // and the summary becomes STATE_REG_FAILED.
    a->status = STATE_DEREGISTERED;
    EXPECT_EQ(get_current_regstatus(c.ctx), STATE_REG_FAILED);
  });
}

// A registered server without an address: nothing is sent, and the
// lifetime still bounds the step timeout.
TEST_F(Lwm2mRegistration, StepTimeoutIsOnlyLoweredTowardsTheLifetime) {
  with_fs([] {
    client c;
    c.add_server(0, 101, 40);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REGISTERED;
    s->registration = g_now;
    // The lifetime is 40 and the step aims 5 seconds before its end: at 0 seconds 60 is lowered to
    // 35, while 5 is already shorter and stays. At 30 seconds 10 remain, which gives 5. At 37
    // seconds the margin has been passed and the 3 seconds left to the end itself are the bound.
    struct step {
      uint32_t after, timeoutIn, timeoutOut;
    } steps[] = {{0, 60, 35}, {0, 5, 5}, {30, 60, 5}, {37, 60, 3}};
    for (const step &x : steps) {
      uint32_t timeout = x.timeoutIn;
      EXPECT_EQ(registration_step(c.ctx, g_now + x.after, &timeout), 0);
      EXPECT_EQ(timeout, x.timeoutOut) << x.after;
      EXPECT_EQ(s->status, STATE_REGISTERED) << "nothing sent without an address";
      EXPECT_EQ(s->updateSent, 0);
    }
    // Lifetime 0: never updated or re-registered.
    s->lifetime = 0;
    uint32_t timeout = 60;
    EXPECT_EQ(registration_step(c.ctx, g_now + 100000, &timeout), 0);
    EXPECT_EQ(timeout, 60u);
  });
}

TEST_F(Lwm2mRegistration, AServerThatFailedComesBackAfterTheCycle) {
  with_fs([] {
    client c;
    c.add_server(0, 101, 300);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    c.ctx->state = STATE_READY;
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REG_FAILED;
    // The next cycle is due at 1100. A step at 1040 lowers the wait from 1000 to the 60 seconds
    // that remain and leaves the server failed; the step at 1100 takes it out of the failed state
    // and clears the cycle time.
    s->nextRegCycle = g_now + 100;
    uint32_t timeout = 1000;
    registration_step(c.ctx, g_now + 40, &timeout);
    EXPECT_EQ(timeout, 60u);
    EXPECT_EQ(s->status, STATE_REG_FAILED);
    timeout = 1000;
    registration_step(c.ctx, g_now + 100, &timeout);
    EXPECT_EQ(s->status, STATE_DEREGISTERED) << "no address: started, not sent";
    EXPECT_EQ(s->nextRegCycle, 0u);
  });
}

// The replies as the engine hands them over (a client id with no session:
// the messages stay the test's).
TEST_F(Lwm2mRegistration, RepliesMoveOnlyTheirOwnPendingServer) {
  with_fs([] {
    client c;
    c.add_server(0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    lwm2m_server_t *s = c.ctx->serverList;
    lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE = 600;
    // Plays the engine's part: the report carries the server's address in user_data, and the
    // handler gets it with a reply of the given code. A negative code stands for a transaction
    // that ended without an answer and passes a null message.
    auto reply = [&](void (*handler)(uint32_t, void *, void *), lwm2m_server_t *target, int code,
                     const char *location = nullptr) {
      coap_transaction_report r{};
      r.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target));
      coap_packet m{};
      coap_packet_init(&m, COAP_TYPE_ACK, static_cast<uint8_t>(code < 0 ? 0 : code), 1);
      if (location != nullptr) coap_packet_set_location_path(&m, location, nullptr);
      handler(77, &r, code < 0 ? nullptr : &m);
      coap_packet_free_options(&m, nullptr);
    };
    struct c_ {
      const char *what;
      void (*handler)(uint32_t, void *, void *);
      uint8_t before;
      float version;
      int code;
      uint8_t after;
      float versionAfter;
    } cases[] = {
        {"2.01 registers", prv_handleRegistrationReply, STATE_REG_PENDING, 1.0f, COAP_201_CREATED, STATE_REGISTERED,
         1.0f},
        {"4.12 on 1.1 retries as 1.0", prv_handleRegistrationReply, STATE_REG_PENDING, 1.1f, COAP_CODE(4, 12),
         STATE_REG_RETRY_SCHEDULED, 1.0f},
        {"4.12 on 1.0 fails", prv_handleRegistrationReply, STATE_REG_PENDING, 1.0f, COAP_CODE(4, 12),
         STATE_REG_FAILED, 1.0f},
        {"4.03 fails", prv_handleRegistrationReply, STATE_REG_PENDING, 1.0f, COAP_403_FORBIDDEN, STATE_REG_FAILED,
         1.0f},
        {"a code no server sends", prv_handleRegistrationReply, STATE_REG_PENDING, 1.0f, COAP_CODE(2, 7),
         STATE_REG_FAILED, 1.0f},
        {"a reply to a server no longer pending", prv_handleRegistrationReply, STATE_REGISTERED, 1.0f,
         COAP_403_FORBIDDEN, STATE_REGISTERED, 1.0f},
        {"update 2.04", registration_update_reply, STATE_REG_UPDATE_PENDING, 1.0f, COAP_204_CHANGED,
         STATE_REGISTERED, 1.0f},
        {"update 4.04 deregisters", registration_update_reply, STATE_REG_UPDATE_PENDING, 1.0f, COAP_404_NOT_FOUND,
         STATE_DEREGISTERED, 1.0f},
        {"update 5.00 keeps the registration", registration_update_reply, STATE_REG_UPDATE_PENDING, 1.0f,
         COAP_500_INTERNAL_SERVER_ERROR, STATE_REGISTERED, 1.0f},
        {"update without answer", registration_update_reply, STATE_REG_UPDATE_PENDING, 1.0f, -1, STATE_REGISTERED,
         1.0f},
        {"deregister answered 4.00", registration_deregister_reply, STATE_DEREG_PENDING, 1.0f, COAP_400_BAD_REQUEST,
         STATE_DEREGISTERED, 1.0f},
    };
    for (const c_ &x : cases) {
      // The record is reused for each row, so what an earlier row changed has to be set again; the
      // 4.12 row, for example, lowers the version from 1.1 to 1.0, and failures set the cycle
      // time.
      s->status = x.before;
      s->version = x.version;
      s->retryTimeout = 0;
      s->nextRegCycle = 0;
      reply(x.handler, s, x.code, x.code == COAP_201_CREATED ? "/rd/7" : nullptr);
      // The names are compared instead of the numbers so that a failure prints readable states.
      EXPECT_STREQ(lwm2m_status_name(s->status), lwm2m_status_name(x.after)) << x.what;
      EXPECT_EQ(s->version, x.versionAfter) << x.what;
      // A failed registration also has to schedule its return: with the clock at 1000 and a wait
      // of 600 the next cycle is 1600. Without that time a failed server would have nothing to
      // bring it back.
      if (x.after == STATE_REG_FAILED) {
        EXPECT_EQ(s->nextRegCycle, g_now + 600) << x.what;
      }
    }
    s->status = STATE_REG_PENDING;
    reply(prv_handleRegistrationReply, s, COAP_201_CREATED, "/rd/7");
    EXPECT_STREQ(s->location, "/rd/7");
    float v = 0;
    EXPECT_EQ(registration_read_version(101, &v), 0);
    EXPECT_EQ(v, 1.0f);
    // A record that left the server list is not written through.
    lwm2m_server_t gone{};
    // This record is pending but is not in the context's list. Its state and location stay as they
    // were, so a handler has to look the address up in the list before it writes through it: a
    // late reply may name a server that was removed.
    gone.status = STATE_REG_PENDING;
    reply(prv_handleRegistrationReply, &gone, COAP_201_CREATED, "/rd/8");
    EXPECT_EQ(gone.status, STATE_REG_PENDING);
    EXPECT_EQ(gone.location, nullptr);
  });
}

// A 2.01 for a 1.0 account with an APN link whose server object instance
// is gone still registers it: the account does not wait in
// STATE_REG_PENDING for a reply that already came.
TEST_F(Lwm2mRegistration, ARegistrationIsFinishedWhenTheLinkHasNoServerInstanceToClear) {
  with_fs([] {
    client c;
    c.add_server(0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    // The instance is dropped after object_getServers, so the account stays in the list while the
    // server object no longer has the instance behind it.
    c.server.drop(0);
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REG_PENDING;
    s->version = 1.0f;
    // The link holds an object id in the upper 16 bits and an instance in the lower ones, here 11
    // and 0. After the registration all bits are set, which is how a dropped link is stored.
    s->apnLink = (11u << 16) | 0u;
    coap_transaction_report r{};
    r.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
    coap_packet m{};
    coap_packet_init(&m, COAP_TYPE_ACK, COAP_201_CREATED, 1);
    coap_packet_set_location_path(&m, "/rd/9", nullptr);
    prv_handleRegistrationReply(77, &r, &m);
    coap_packet_free_options(&m, nullptr);
    EXPECT_STREQ(lwm2m_status_name(s->status), lwm2m_status_name(STATE_REGISTERED));
    EXPECT_STREQ(s->location, "/rd/9");
    EXPECT_EQ(s->apnLink, 0xFFFFFFFFu);
  });
}

// Text caught from the log sink, and a hook called with each text. The hook runs on the thread
// that logs, in the middle of the code being tested, so a test can stop that code at a known
// message and let something else happen there.
std::vector<std::string> g_logs;
std::function<void(const std::string &)> g_on_log;
void no_send(const f3_msg_const *, uint32_t, uint32_t, const uint32_t *) {}
void no_var(const f3_msg_const *, uint32_t, va_list) {}
void no_log(const f3_msg_const_full *, uint32_t, uint32_t, uint32_t) {}
void on_sprintf(const f3_msg_const_full *, va_list args) {
  va_list copy;
  // The list is the caller's, and reading from it directly would leave the caller's position
  // undefined. The copy is read instead; its first argument is the finished text.
  va_copy(copy, args);
  const char *text = va_arg(copy, const char *);
  va_end(copy);
  if (text == nullptr) return;
  // The text is stored before the hook runs, so it is counted even when the hook blocks. Messages
  // logged by another thread meanwhile come through here as well and call the hook again.
  g_logs.emplace_back(text);
  if (g_on_log) g_on_log(text);
}
void no_ext(const f3_msg_const_full *, uint32_t, const void *, uint32_t, const uint32_t *) {}
void no_ext_var(const f3_msg_const_full *, uint32_t, const void *, uint32_t, va_list) {}
const f3_msg_sink kSink = {no_send, no_var, no_log, on_sprintf, no_ext, no_ext_var, nullptr};
// Counts messages that contain the part; a message counts once however often the part occurs in
// it.
size_t logged(const std::string &part) {
  size_t n = 0;
  for (const std::string &l : g_logs) n += l.find(part) != std::string::npos;
  return n;
}

// Server 101 reaches its server over a data call that is up (non-IP).
void give_address(client &c) {
  lwm2m_services.data_call_mtu = [](uint32_t) { return 1280u; };
  auto *apn = static_cast<carrier_apn_cfg *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg)));  // the client frees it
  apn->short_server_id = 101;
  apn->transport = 11;
  c.ctx->apnConfigList = apn;
}

// An application asks for an update with objects while the client thread
// is sending a plain one (here the message cannot be built: the account's
// session is gone, and the account stays registered): the request is kept,
// and the next step sends it.
TEST_F(Lwm2mRegistration, AnUpdateAskedForWhileOneIsBeingSentIsSentByTheNextStep) {
  with_fs([] {
    client c;
    c.add_server(0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    give_address(c);
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REGISTERED;
    s->registration = g_now;
    s->location = lwm2m_strdup("/rd/7");
    // The handle matches no session, so building the update fails and logs the message that the
    // hook waits for. That failure marks the moment at which the first request has been taken up
    // but its sending has not finished.
    s->coapSession = reinterpret_cast<void *>(static_cast<uintptr_t>(0x7777));  // no such session
    s->sessionH = 0x7777;
    ASSERT_EQ(lwm2m_update_registration(c.ctx, 101, 0), COAP_NO_ERROR);
    int asked = -1;
    kt::thread app;
    g_on_log = [&](const std::string &text) {
      if (asked != -1 || text.find("CoAP message initialization failed") == std::string::npos) return;
      // Set before the thread starts: the hook is entered again if that thread logs, and a value
      // other than -1 makes it return at once.
      asked = -2;
      // A smaller number is a higher priority in ThreadX, so this thread runs ahead of the one in
      // the hook. The hook then sleeps until it has completed, which keeps the step suspended
      // inside its send for the whole request.
      app.create("app", kt::kMainPriority - 1, [&] { asked = lwm2m_update_registration(c.ctx, 101, 1); });
      while (kt::state_of(&app.tcb) != TX_COMPLETED) tx_thread_sleep(1);
    };
    g_logs.clear();
    f3_msg_sink_set(&kSink);
    uint32_t timeout = 60;
    registration_step(c.ctx, g_now, &timeout);
    g_on_log = nullptr;
    // This also proves that the hook ran: had the message never been logged, asked would still be
    // -1 and there would be no thread to delete.
    ASSERT_EQ(asked, COAP_NO_ERROR) << "the application's request came while the account was registered";
    tx_thread_delete(&app.tcb);
    // Both bits have to survive the end of the first step. A step that cleared the flags after
    // sending, instead of taking them before, would wipe out the request made in between.
    EXPECT_EQ(s->updateFlags & (LWM2M_UPDATE_REGISTRATION | LWM2M_UPDATE_WITH_OBJECTS),
              LWM2M_UPDATE_REGISTRATION | LWM2M_UPDATE_WITH_OBJECTS);
    g_logs.clear();
    timeout = 60;
    registration_step(c.ctx, g_now, &timeout);
    f3_msg_sink_set(nullptr);
    EXPECT_EQ(logged("Sending a registration update for SSID 101"), 1u);
    EXPECT_EQ(s->updateFlags & (LWM2M_UPDATE_REGISTRATION | LWM2M_UPDATE_WITH_OBJECTS), 0);
    // The invented handle is removed before the client goes out of scope, so that closing the
    // context finds no session to release.
    s->coapSession = nullptr;
    s->sessionH = 0;
  });
}

// A server may give the largest lifetime or disable timeout there is: the
// time since the registration or the disable is compared with it, never
// their wrapping sum, so neither ends at once; one that has run out to
// the second does end.
TEST_F(Lwm2mRegistration, TheLargestLifetimeAndDisableTimeoutDoNotRunOutAtOnce) {
  struct wrap_case {
    const char *what;
    uint8_t status;
    uint32_t span;     // lifetime, or disable timeout when disabled
    uint32_t since;    // seconds since the registration or the disable
    bool ends;         // a Register is asked for
  } cases[] = {
      {"largest lifetime", STATE_REGISTERED, 0xFFFFFFFFu, 0, false},
      {"lifetime run out", STATE_REGISTERED, 300, 300, true},
      {"largest disable timeout", STATE_DEREGISTERED, 0xFFFFFFF0u, 10, false},
      {"disable timeout run out", STATE_DEREGISTERED, 600, 600, true},
  };
  for (const wrap_case &x : cases) {
    SCOPED_TRACE(x.what);
    with_fs([&] {
      client c;
      c.add_server(0, 101);
      ASSERT_EQ(object_getServers(c.ctx), 0);
      c.ctx->state = STATE_READY;
      give_address(c);
      lwm2m_config.REG_RETRY_MAXTIMEOUT = 0;  // a Register without a session fails the cycle, no timer
      lwm2m_server_t *s = c.ctx->serverList;
      s->status = x.status;
      if (x.status == STATE_REGISTERED) {
        s->lifetime = x.span;
        s->registration = g_now - x.since;
      } else {
        lwm2m_update_flags_raise(s, LWM2M_UPDATE_DISABLED);
        s->disableTimeout = x.span;
        s->disabledAt = g_now - x.since;
      }
      g_logs.clear();
      // The sink is installed around the step alone, so the messages counted below come from this
      // step and not from setting up the client.
      f3_msg_sink_set(&kSink);
      uint32_t timeout = 60;
      registration_step(c.ctx, g_now, &timeout);
      f3_msg_sink_set(nullptr);
      // A lifetime that ends shows in the log, since the Register that follows fails and changes
      // the state again. A disable that ends shows in the record: its flag and its start time are
      // cleared together.
      if (x.status == STATE_REGISTERED) {
        EXPECT_EQ(logged("Re-registration flag is true so registration triggered"), x.ends ? 1u : 0u);
      }
      if (!x.ends) {
        EXPECT_EQ(timeout, 60u) << "the step timeout is only lowered";
      }
      if (x.status == STATE_DEREGISTERED) {
        EXPECT_EQ((s->updateFlags & LWM2M_UPDATE_DISABLED) == 0, x.ends) << "still away";
        EXPECT_EQ(s->disabledAt == 0, x.ends);
      }
    });
  }
}

// A failed cycle comes back when its next cycle is reached; a Register
// that fails at once (no session, no retries configured) fails the cycle
// again, and the one after it is still set, not cleared behind it.
TEST_F(Lwm2mRegistration, ACycleThatFailsAtOnceLeavesTheNextCycleSet) {
  with_fs([] {
    client c;
    c.add_server(0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    c.ctx->state = STATE_READY;
    // The client closes this context, so the name is a heap copy and not a literal.
    c.ctx->endpointName = lwm2m_strdup("dev");
    give_address(c);
    lwm2m_config.REG_RETRY_MAXTIMEOUT = 0;
    lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE = 600;
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REG_FAILED;
    s->nextRegCycle = g_now;
    g_logs.clear();
    f3_msg_sink_set(&kSink);
    for (uint32_t cycle = 0; cycle < 2; cycle++) {
      // The first pass fails at 1000 and sets 1600. The second one runs at exactly that time,
      // fails again and sets 2200. If the step cleared the cycle time after trying to register, it
      // would leave 0 and the server would never be tried again.
      if (cycle > 0) g_now += 600;  // the client's clock reaches the next cycle
      uint32_t timeout = 60;
      registration_step(c.ctx, g_now, &timeout);
      EXPECT_STREQ(lwm2m_status_name(s->status), lwm2m_status_name(STATE_REG_FAILED)) << cycle;
      EXPECT_EQ(s->nextRegCycle, g_now + 600) << cycle;
    }
    f3_msg_sink_set(nullptr);
    EXPECT_EQ(logged("Triggering the connection establishment request for SSID[101]"), 2u);
  });
}

// ---- object 15 ----

std::vector<std::string> read_all(lwm2m_context_t *ctx, lwm2m_uri_t u, lwm2m_server_t *s, uint8_t *code) {
  int n = 0;
  lwm2m_data_t *d = nullptr;
  *code = object_readData(ctx, &u, &n, &d, s);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    const lwm2m_data_t &r = d[i];
    std::string v;
    switch (r.type) {
      case LWM2M_TYPE_STRING:
      case LWM2M_TYPE_OPAQUE:
        // Buffers are taken by their length, not up to a NUL: the velocity of object 6 contains a
        // zero byte. The copy also has to be made before the records are freed.
        v.assign(reinterpret_cast<char *>(r.value.asBuffer.buffer), r.value.asBuffer.length);
        break;
      case LWM2M_TYPE_INTEGER: v = std::to_string(r.value.asInteger); break;
      case LWM2M_TYPE_BOOLEAN: v = r.value.asBoolean ? "true" : "false"; break;
      case LWM2M_TYPE_FLOAT: v = std::to_string(r.value.asFloat); break;
      default: v = "type " + std::to_string(r.type); break;
    }
    out.push_back(std::to_string(r.id) + "=" + v);
  }
  lwm2m_data_free(n, d);
  return out;
}

// Encodes the values as a server's create would deliver them; whatever is neither text nor boolean
// goes in as an integer. The create functions do not take the array over: the caller frees it
// afterwards with the same count.
lwm2m_data_t *records(std::vector<std::pair<uint16_t, value>> values) {
  lwm2m_data_t *d = lwm2m_data_new(static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); i++) {
    d[i].id = values[i].first;
    const value &v = values[i].second;
    if (v.type == LWM2M_TYPE_STRING)
      lwm2m_data_encode_string(v.s.c_str(), &d[i]);
    else if (v.type == LWM2M_TYPE_BOOLEAN)
      lwm2m_data_encode_bool(static_cast<uint8_t>(v.i), &d[i]);
    else
      lwm2m_data_encode_int(v.i, &d[i]);
  }
  return d;
}

// Builds the tree an application passes in: one object with one instance and one resource. The
// three parts are allocated separately with lwm2m_calloc, and the caller releases them with
// devicecap_free_app_tree, whether or not the value was accepted.
lwm2m_object_info_v2 *app_value(uint16_t instance, uint16_t resource, uint8_t type, int64_t integer) {
  auto *r = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
  auto *i = static_cast<lwm2m_instance_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_instance_info_v2)));
  auto *o = static_cast<lwm2m_object_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_object_info_v2)));
  r->resource_id = resource;
  r->type = type;
  r->value.as_integer = integer;
  i->instance_ID = instance;
  i->no_resources = 1;
  i->resource_info = r;
  o->instance_info = i;
  o->no_instances = 1;
  return o;
}

TEST_F(Lwm2mRegistration, DeviceCapabilityServesReadsAndTakesOnlyTheSwitchFromServers) {
  with_fs([] {
    efs_unlink(DEVCAP_FILE);
    lwm2m_object_t *dc = object_devicecap_new();
    ASSERT_NE(dc, nullptr);
    client c({dc});
    c.add_server(0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REGISTERED;
    c.ctx->currentServer = s;

    // A server create needs 0, 1 and 4.
    lwm2m_data_t *bad = records({{0, value::text("GPS")}, {1, value::integer(2)}});
    EXPECT_EQ(dc->createFunc(1, 2, bad, dc, 0), COAP_400_BAD_REQUEST);
    lwm2m_data_free(2, bad);
    // The refused create, which lacks resource 4, must not leave a half-made instance in the list.
    EXPECT_EQ(dc->instanceList, nullptr);
    lwm2m_data_t *ok = records({{0, value::text("GPS")}, {1, value::integer(2)}, {4, value::boolean(true)}});
    ASSERT_EQ(dc->createFunc(0, 3, ok, dc, 0), COAP_201_CREATED);
    lwm2m_data_free(3, ok);

    uint8_t code = 0;
    std::vector<std::string> all = read_all(c.ctx, path({15, 0}), s, &code);
    ASSERT_EQ(code, COAP_205_CONTENT);
    // Resources 2 and 3 were not part of the create and still appear, empty and false, and the
    // switch 7 starts off. The executable resources 5 and 6 are left out of an instance read;
    // asked for by name, 5 gives 4.05, while an unknown resource or instance gives 4.04.
    EXPECT_EQ(all, (std::vector<std::string>{"0=GPS", "1=2", "2=", "3=false", "4=true", "7=false"}));
    EXPECT_EQ(read_all(c.ctx, path({15, 0, 5}), s, &code).size(), 0u);
    EXPECT_EQ(code, COAP_405_METHOD_NOT_ALLOWED);
    read_all(c.ctx, path({15, 0, 8}), s, &code);
    EXPECT_EQ(code, COAP_404_NOT_FOUND);
    read_all(c.ctx, path({15, 3}), s, &code);
    EXPECT_EQ(code, COAP_404_NOT_FOUND);

    // Server writes: only resource 7, as a boolean.
    struct w {
      std::vector<uint16_t> at;
      std::string text;
      uint8_t want;
    } writes[] = {{{15, 0, 4}, "1", COAP_405_METHOD_NOT_ALLOWED},
                  {{15, 0, 0}, "x", COAP_405_METHOD_NOT_ALLOWED},
                  {{15, 0, 7}, "2", COAP_400_BAD_REQUEST},
                  {{15, 0, 7}, "1", COAP_204_CHANGED}};
    // The accepted write comes last and leaves the switch on, which the checks after the loop and
    // the reloaded record rely on. The value 2 is refused with 4.00 because it is no boolean.
    for (const w &x : writes) {
      request r(COAP_PUT, x.text, 0);
      lwm2m_uri_t u{};
      u = x.at.size() == 3 ? path({x.at[0], x.at[1], x.at[2]}) : path({x.at[0], x.at[1]});
      EXPECT_EQ(dm_handleRequest(c.ctx, &u, s, &r.m, &r.rsp), x.want) << x.at[2] << " " << x.text;
    }
    // 9 is neither of the switch's values, so the 1 below has to have been written by the call.
    uint8_t flag = 9;
    EXPECT_EQ(prv_devicecap_getValue(0, 3, &flag), COAP_204_CHANGED);
    EXPECT_EQ(flag, 1) << "the switch gates the notifications of 3 and 4";
    EXPECT_EQ(prv_devicecap_getValue(4, 3, &flag), COAP_404_NOT_FOUND);

    // Executes switch the capability; other resources are no executables.
    lwm2m_uri_t off = path({15, 0, 6}), on = path({15, 0, 5}), four = path({15, 0, 4}), nine = path({15, 0, 9});
    EXPECT_EQ(object_execute(c.ctx, &off, nullptr, 0), COAP_204_CHANGED);
    EXPECT_EQ(read_all(c.ctx, path({15, 0, 4}), s, &code), (std::vector<std::string>{"4=false"}));
    EXPECT_EQ(object_execute(c.ctx, &on, nullptr, 0), COAP_204_CHANGED);
    EXPECT_EQ(read_all(c.ctx, path({15, 0, 4}), s, &code), (std::vector<std::string>{"4=true"}));
    EXPECT_EQ(object_execute(c.ctx, &four, nullptr, 0), COAP_405_METHOD_NOT_ALLOWED);
    EXPECT_EQ(object_execute(c.ctx, &nine, nullptr, 0), COAP_404_NOT_FOUND);

    // Applications: the group from 0 to 15.
    lwm2m_object_info_v2 *g16 = app_value(0, 1, ZUBO_LWM2M_TYPE_INTEGER, 16);
    // This function returns 1 when it takes the value and 0 when it refuses it, the reverse of
    // devicecap_get_value and devicecap_load_persistent_info, which return 0 on success.
    EXPECT_EQ(devicecap_set_value(g16, dc), 0);
    devicecap_free_app_tree(g16);
    lwm2m_object_info_v2 *g15 = app_value(0, 1, ZUBO_LWM2M_TYPE_INTEGER, 15);
    EXPECT_EQ(devicecap_set_value(g15, dc), 1);
    devicecap_free_app_tree(g15);
    lwm2m_object_info_v2 *got = nullptr;
    lwm2m_uri_t group = path({15, 0, 1});
    ASSERT_EQ(devicecap_get_value(&group, dc, &got), 0);
    ASSERT_NE(got->instance_info->resource_info, nullptr);
    EXPECT_EQ(got->instance_info->resource_info->value.as_integer, 15);
    devicecap_free_app_tree(got);

    // The file holds the switch and the group; a new object loads them.
    lwm2m_object_t *again = object_devicecap_new();
    ASSERT_EQ(devicecap_load_persistent_info(again), 0);
    auto *i = reinterpret_cast<devicecap_instance *>(again->instanceList);
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(i->property, "GPS");
    EXPECT_EQ(i->group, 15);
    EXPECT_EQ(i->notifyEnabled, 1);
    // Freeing marks every record deleted.
    free_object_devicecap(again);
    // The record that the second object loaded is marked deleted by freeing that object, so a
    // third one finds nothing to load although the file keeps its size. Freeing this object
    // therefore changes what the next load sees, not just memory.
    lwm2m_object_t *empty = object_devicecap_new();
    EXPECT_EQ(devicecap_load_persistent_info(empty), 0);
    EXPECT_EQ(empty->instanceList, nullptr);
    free_object_devicecap(empty);
    efs_stat_type st;
    ASSERT_EQ(efs_stat(DEVCAP_FILE, &st), 0);
    EXPECT_EQ(st.st_size, DEVCAP_RECORD_SIZE) << "one instance, one record, rewritten in place";
    // The object leaves the context before it is freed, because the client closes that context
    // later and would otherwise still hold the freed record.
    lwm2m_remove_object(c.ctx, 15);
    free_object_devicecap(dc);
  });
}

// ---- object 6 ----

void set_position(double lat, double lon, float speed, float bearing, uint64_t ms) {
  zubo_Location l{};
  l.size = sizeof l;
  l.flags = 0x1FF;
  l.latitude = lat;
  l.longitude = lon;
  l.altitude = 90.0;
  l.altitudeMeanSeaLevel = 100.5;
  l.accuracy = 12.0f;
  l.speed = speed;
  l.bearing = bearing;
  l.speedAccuracy = 1.0f;
  l.timestamp = ms;
  update_common_gps_data(&l);
}

TEST_F(Lwm2mRegistration, LocationObjectReadsTheLastFixAndItsVelocity) {
  with_fs([] {
    efs_unlink(LOCATION_DELETE_MARKER);
    lwm2m_config.ENABLE_LOCATION = 1;
    set_position(48.5, 9.25, 10.0f, 300.0f, 1500);
    lwm2m_object_t *loc = object_location_new();
    ASSERT_NE(loc, nullptr);
    client c({loc});
    c.add_server(0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    lwm2m_server_t *s = c.ctx->serverList;
    uint8_t code = 0;
    std::vector<std::string> all = read_all(c.ctx, path({6, 0}), s, &code);
    ASSERT_EQ(code, COAP_205_CONTENT);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0], "0=" + std::to_string(48.5));
    EXPECT_EQ(all[2], "2=" + std::to_string(100.5));
    EXPECT_EQ(all[3], "3=" + std::to_string(12.0));
    EXPECT_EQ(all[5], "5=1") << "1500 ms";
    EXPECT_EQ(all[6], "6=" + std::to_string(10.0));
    const std::string velocity = all[4].substr(2);
    // The speeds arrive in metres per second: 10 times 3.6 is 36, and the uncertainty of 1 gives
    // 3.6, which is cut to 3. The explicit length of 5 is needed because the third byte is zero
    // and would end the string after two.
    const std::string want("\x21\x2C\x00\x24\x03", 5);  // bearing 300, 36 km/h, 3 km/h
    EXPECT_EQ(velocity, want);
    read_all(c.ctx, path({6, 0, 7}), s, &code);
    EXPECT_EQ(code, COAP_404_NOT_FOUND);
    // A later fix is what the next read gives.
    set_position(48.6, 9.25, 0.0f, 0.0f, 2999);
    // The time is cut to whole seconds and not rounded: 2999 ms reads as 2.
    EXPECT_EQ(read_all(c.ctx, path({6, 0, 5}), s, &code), (std::vector<std::string>{"5=2"}));

    // Servers cannot write it; the application's radius lasts until the next read.
    request r(COAP_PUT, "1", 0);
    lwm2m_uri_t lat = path({6, 0, 0});
    s->status = STATE_REGISTERED;
    EXPECT_EQ(dm_handleRequest(c.ctx, &lat, s, &r.m, &r.rsp), COAP_405_METHOD_NOT_ALLOWED);
    lwm2m_object_info_v2 *radius = app_value(0, 3, ZUBO_LWM2M_TYPE_FLOAT, 0);
    // app_value fills the integer member alone, so the float is set afterwards.
    radius->instance_info->resource_info->value.as_float = 3.5;
    EXPECT_EQ(location_app_set(radius, loc), 1);
    EXPECT_EQ(static_cast<location_instance *>(loc->userData)->radius, 3.5f);
    // The same tree now names resource 0: an application may set the radius but not the latitude,
    // and the refusal returns 0.
    radius->instance_info->resource_info->resource_id = 0;
    EXPECT_EQ(location_app_set(radius, loc), 0);
    devicecap_free_app_tree(radius);

    // Delete leaves a marker that keeps a new object without its instance;
    // a create needs 0, 1 and 5.
    EXPECT_EQ(loc->deleteFunc(0, loc), COAP_202_DELETED);
    EXPECT_EQ(loc->deleteFunc(0, loc), COAP_404_NOT_FOUND);
    lwm2m_object_t *next = object_location_new();
    EXPECT_EQ(next->instanceList, nullptr);
    lwm2m_data_t *no5 = records({{0, value::integer(1)}, {1, value::integer(2)}});
    EXPECT_EQ(next->createFunc(0, 2, no5, next, 0), COAP_400_BAD_REQUEST);
    lwm2m_data_free(2, no5);
    lwm2m_data_t *full = records({{0, value::integer(1)}, {1, value::integer(2)}, {5, value::integer(3)}});
    EXPECT_EQ(next->createFunc(0, 3, full, next, 0), COAP_201_CREATED);
    EXPECT_EQ(next->createFunc(0, 3, full, next, 0), COAP_400_BAD_REQUEST) << "one instance";
    lwm2m_data_free(3, full);
    efs_stat_type st;
    EXPECT_NE(efs_stat(LOCATION_DELETE_MARKER, &st), 0) << "the create removes the marker";
    free_object_location(next);
    lwm2m_remove_object(c.ctx, 6);
    free_object_location(loc);
    lwm2m_config.ENABLE_LOCATION = 0;
  });
}

// ---- the bridge ----

std::atomic<int> g_fixes;
// Counts the request and delivers no position, so the mark for an outstanding request stays set
// until a test clears lwm2m_location_single_shot. The counter is atomic because two threads may
// get here.
int fake_single_shot() {
  g_fixes++;
  return 0;
}

// One observation of /6/0/0 with one watcher, linked from the context by address. It has to
// outlive every use of the context's list, and it must not be copied or moved, since its records
// point at each other.
struct observed_location {
  lwm2m_server_t server{};
  lwm2m_attributes_t attr{};
  lwm2m_watcher_t watcher{};
  lwm2m_observed_t observed{};
  observed_location(lwm2m_context_t *ctx, uint32_t pmin, uint32_t last) {
    server.shortID = 101;
    attr.toSet = LWM2M_ATTR_FLAG_MIN_PERIOD;
    attr.minPeriod = pmin;
    watcher.active = 1;
    watcher.server = &server;
    watcher.parameters = &attr;
    watcher.lastTime = last;
    observed.uri = path({6, 0, 0});
    observed.watcherList = &watcher;
    ctx->observedList = &observed;
  }
};

// Puts a location client with just a counting request function in place of the real one, which is
// saved first and restored in TearDown. The outstanding mark and the interval are globals that
// outlive a test, so both are reset here.
class Lwm2mLocationBridge : public Lwm2mRegistration {
 protected:
  void SetUp() override {
    Lwm2mRegistration::SetUp();
    g_fixes = 0;
    lwm2m_location_single_shot = 0;
    location_min_interval = LWM2M_LOCATION_NO_INTERVAL;
    saved = lwm2m_loc_client;
    lwm2m_loc_client = lwm2m_location_client{};
    lwm2m_loc_client.single_shot = fake_single_shot;
  }
  void TearDown() override {
    lwm2m_loc_client = saved;
    Lwm2mRegistration::TearDown();
  }
  lwm2m_location_client saved;
};

TEST_F(Lwm2mLocationBridge, AFixIsAskedForWhenFiveSecondsOrLessRemain) {
  lwm2m_context_t ctx{};
  observed_location o(&ctx, 30, 1000);
  lwm2m_location_update_interval(&ctx);
  EXPECT_EQ(location_min_interval, 30u);
  struct c {
    uint32_t at;
    int want;
  } cases[] = {{1000, 0}, {1024, 0}, {1025, 1}, {1029, 1}, {1030, 0}, {1055, 1}};
  // With a period of 30 counted from 1000, 6 seconds remain at 1024 and nothing is asked; at 1025
  // there are 5 left and a request goes out. At 1030 a new period starts, and at 1055 it again has
  // 5 seconds left. The mark is cleared for each row, or the first request would suppress the
  // later ones.
  for (const c &x : cases) {
    lwm2m_location_single_shot = 0;
    g_fixes = 0;
    EXPECT_EQ(lwm2m_location_check_watchers(x.at), x.want) << x.at;
    EXPECT_EQ(g_fixes, x.want) << x.at;
  }
  // One outstanding fix: no second request.
  lwm2m_location_single_shot = 0;
  g_fixes = 0;
  lwm2m_location_check_watchers(1026);
  lwm2m_location_check_watchers(1027);
  EXPECT_EQ(g_fixes, 1);
  ctx.observedList = nullptr;
  // The check takes just the time, not the context, so a change to the observations has no effect
  // until the interval is worked out again.
  lwm2m_location_update_interval(&ctx);
  EXPECT_EQ(location_min_interval, LWM2M_LOCATION_NO_INTERVAL);
  lwm2m_location_single_shot = 0;
  EXPECT_EQ(lwm2m_location_check_watchers(1026), 0) << "no watcher left";
}

TEST_F(Lwm2mLocationBridge, TwoThreadsAskingAtOnceMakeOneRequest) {
  kt::run([] {
    lwm2m_context_t ctx{};
    observed_location o(&ctx, 30, 1000);
    lwm2m_location_update_interval(&ctx);
    // Two kernel threads of the same priority ask at the same moment, the
    // second before the first's request has returned.
    for (int round = 0; round < 20; round++) {
      lwm2m_location_single_shot = 0;
      g_fixes = 0;
      std::atomic<int> done{0};
      kt::thread t[2];
      // A larger number is a lower priority in ThreadX, so neither thread runs before the creating
      // thread sleeps: both exist by then and compete from the start.
      for (auto &x : t)
        ASSERT_EQ(x.create("asker", kt::kMainPriority + 1,
                           [&] {
                             lwm2m_location_check_watchers(1026);
                             done++;
                           }),
                  TX_SUCCESS);
      while (done < 2) tx_thread_sleep(1);
      for (auto &x : t) tx_thread_delete(&x.tcb);
      EXPECT_EQ(g_fixes, 1) << round;
    }
  });
}

TEST_F(Lwm2mLocationBridge, AParkedReadForAServerNotRegisteredIsDropped) {
  lwm2m_context_t ctx{};
  lwm2m_server_t s{};
  s.shortID = 101;
  s.status = STATE_DEREGISTERED;
  ctx.serverList = &s;
  // One read is for a server that is in the list but deregistered, the other for an id the list
  // does not contain; both have to be dropped without being served. A queued request is no longer
  // the test's to free.
  for (uint16_t id : {uint16_t{101}, uint16_t{102}}) {
    auto *r = static_cast<lwm2m_location_request *>(lwm2m_calloc(1, sizeof(lwm2m_location_request)));
    r->uri = path({6, 0, 0});
    r->shortID = id;
    ASSERT_EQ(lwm2m_services.queue_location_request(r), 0);
  }
  EXPECT_EQ(lwm2m_location_pending_reads(&ctx), 0);
  EXPECT_EQ(lwm2m_location_pending_reads(&ctx), 0) << "the queue was emptied";
}

// The account and its server object instance move together: a 1.0
// registration drops the APN link in both, and a registered account of a
// carrier sets the instance's registered marker once.
TEST_F(Lwm2mRegistration, TheServerObjectFollowsTheAccountsApnLinkAndRegisteredMarker) {
  with_fs([] {
    // Static, because the two callbacks are lambdas without captures; cleared because it outlives
    // a run of the test.
    static std::vector<std::string> calls;
    calls.clear();
    lwm2m_neighbours.clear_server_apn_link = [](uint16_t id) { calls.push_back("link " + std::to_string(id)); };
    lwm2m_neighbours.set_registered_marker = [](uint16_t id, uint16_t v) {
      calls.push_back("marker " + std::to_string(id) + "=" + std::to_string(v));
    };
    client c;
    c.add_server(0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    c.ctx->state = STATE_READY;
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REG_PENDING;
    s->version = 1.0f;
    s->apnLink = (11u << 16) | 0u;
    coap_transaction_report r{};
    r.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
    coap_packet m{};
    coap_packet_init(&m, COAP_TYPE_ACK, COAP_201_CREATED, 1);
    coap_packet_set_location_path(&m, "/rd/7", nullptr);
    prv_handleRegistrationReply(77, &r, &m);
    coap_packet_free_options(&m, nullptr);
    ASSERT_EQ(s->status, STATE_REGISTERED);
    EXPECT_EQ(s->apnLink, 0xFFFFFFFFu);
    // Set after the registration has been answered, so the marker comes from the steps. The first
    // step sets it, and the second must not do so again: the list of calls holds a single marker
    // entry.
    lwm2m_reg_cfg.CARRIER_TYPE = 1;
    for (int i = 0; i < 2; i++) {
      uint32_t timeout = 60;
      registration_step(c.ctx, g_now, &timeout);
    }
    lwm2m_reg_cfg.CARRIER_TYPE = 0;
    EXPECT_EQ(calls, (std::vector<std::string>{"link 101", "marker 101=1"}));
    // The callbacks are removed here, since TearDown leaves this table alone.
    lwm2m_neighbours = lwm2m_service_neighbours{};
  });
}

// The client sleeps until the server retry timer or the end of the
// create-objects window wakes it: with the default group deferrable, as
// the sleep code leaves it in the image, an idle board still wakes for
// either.
TEST_F(Lwm2mRegistration, TheTimersTheClientWaitsOnWakeAnIdleProcessor) {
  struct timer_case {
    const char *name;
    std::function<void(lwm2m_server_t *)> start, stop;
  };
  const timer_case cases[] = {
      {"server retry", [](lwm2m_server_t *s) { lwm2m_retry_timer_start(s, 30); },
       [](lwm2m_server_t *s) { lwm2m_retry_timer_stop(s); }},
      {"create-objects window",
       [](lwm2m_server_t *) {
         // Both values are set so that starting the window really opens it for 30 seconds; the
         // check two lines further on makes sure that a timer is running before it is measured.
         lwm2m_config.REG_UPDATE_ON_RECONNECT = 0;
         lwm2m_config.MAX_BOOTSTRAP_WAIT_TIME = 30;
         lwm2m_context_t ctx{};
         StartExtObjCreateWindow(&ctx);
         ASSERT_EQ(IsInExtObjCreateWindow(), 1);
       },
       [](lwm2m_server_t *) { StopExtObjCreateWindow(); }},
  };
  tmt::run([&] {
    vekt_timer_task();
    lwm2m_services.signal = [](uint32_t) {};
    // Timers of the default group no longer count as a reason to wake. The query below looks at
    // non-deferrable timers alone, so it can stay within 30 seconds just when the started timer
    // belongs to a group that still wakes the processor.
    timer_group_set_deferrable(&timer_default_group, 1);
    for (const timer_case &c : cases) {
      SCOPED_TRACE(c.name);
      lwm2m_server_t server{};
      c.start(&server);
      // At most, not exactly, 30 seconds, since some time passes after the start. The suffix on 30
      // makes the product 64 bits wide.
      EXPECT_LE(timer_ticks_to_first_non_deferrable(), 30ull * 1000 * VEKT_COUNTS_PER_MS) << "a deferrable timer";
      // Stopped before the next case: a timer left running would satisfy that case's bound, and
      // the server it was started for ends with this pass.
      c.stop(&server);
    }
    timer_group_set_deferrable(&timer_default_group, 0);
  });
}

}  // namespace
