// The client core over objects of the test's own and neighbours filled in
// the services table: configuration, server records and the registration
// payload, the step loop from start to ready, registration retries, object
// dispatch with its access checks, bootstrap commands, and the files that
// keep registration state across a restart.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "board.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "sysheap_squeeze.h"
#include "test_fs.h"
#include "zubo_coap.h"

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

// The fake clock that the gettime service returns. Nothing advances it, so a deadline can be
// checked exactly: a wait of one day set at 1000 must read 87400. A test that needs time to pass
// assigns a new value.
uint32_t g_now = 1000;
// Event codes of the client events in the order the core reported them. Other message types are
// left out, so a test can compare the whole vector.
std::vector<uint8_t> g_events;
// A log of the service calls that the fakes below took, as short texts such as "start 1", "stop
// 2", "register" or "update 101 1". Comparing it checks both which calls were made and their
// order.
std::vector<std::string> g_calls;
// What registration_getStatus answers. A test sets it between two steps to play the outcome of a
// registration, since no message is sent here.
int g_reg_status = 0;
// The SIM's number as the fake service gives it; a null here makes the service return null, which
// stands for a SIM without a number.
const char *g_msisdn = "491701234567";

// Makes a heap copy, so that what a service hands out is never a pointer to a literal. Null passes
// through unchanged, which is how a missing number reaches the core.
char *dup(const char *s) { return s ? lwm2m_strdup(s) : nullptr; }

// Puts the services table, the configuration and the recorded globals back to a known start. SetUp
// runs it before each test, and some tests run it again midway to begin a second scenario. It
// overwrites the configuration, the clock and the number, so a test must make its own settings
// after this call. Files are not touched.
void reset_services() {
  lwm2m_services = lwm2m_core_services{};
  lwm2m_core_config_defaults();
  // Tests without a file system keep no registration state (with_fs turns it on).
  lwm2m_config.PER_REGSTATUS_FEAT = 0;
  // The flags and the two changed-server variables are globals of the core, so values left by an
  // earlier test would otherwise be seen by the next one.
  lwm2m_reset_flags(0);
  lwm2m_changed_server_id = 0;
  lwm2m_changed_server_bits = 0;
  g_now = 1000;
  g_events.clear();
  g_calls.clear();
  g_reg_status = 0;
  g_msisdn = "491701234567";
  // The fakes capture nothing and keep what they record in globals. A test that installs its own
  // lambda follows the same pattern with static variables.
  lwm2m_services.gettime = [] { return g_now; };
  lwm2m_services.get_imei = [] { return dup("356938035643809"); };
  lwm2m_services.get_imsi = [] { return dup("262011234567890"); };
  lwm2m_services.get_msisdn = [] { return dup(g_msisdn); };
  lwm2m_services.sms_report_register = [] { return 0; };
  lwm2m_services.lwm2m_client_application_notification = [](lwm2m_info *info) {
    if (info->msgType == LWM2M_MSG_CLIENT_EVENT) g_events.push_back(info->eventCode);
    return 0;
  };
  lwm2m_services.start_data_calls = [](lwm2m_context_t *, int kind) {
    g_calls.push_back("start " + std::to_string(kind));
    return 0;
  };
  // Logs the kind alone; the list of ids handed in with it is dropped, so no test here can check
  // which servers a stop was meant for.
  lwm2m_services.stop_data_calls = [](lwm2m_context_t *, int kind, const uint16_t *, int) {
    g_calls.push_back("stop " + std::to_string(kind));
  };
  // Marks every server in the list as pending, whichever server was passed, and reports success.
  // The state then stays pending until a test changes it or g_reg_status gives another outcome.
  lwm2m_services.registration_start = [](lwm2m_context_t *ctx, lwm2m_server_t *, uint32_t *) {
    for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) s->status = STATE_REG_PENDING;
    g_calls.push_back("register");
    return 0;
  };
  lwm2m_services.registration_getStatus = [](lwm2m_context_t *) { return g_reg_status; };
  // Logs the server id and the last argument. The tests expect "update 0 1" after an object is
  // added or an instance deleted, and "update 101 1" when one server's application objects
  // changed.
  lwm2m_services.update_registration = [](lwm2m_context_t *, uint16_t id, int with) {
    g_calls.push_back("update " + std::to_string(id) + " " + std::to_string(with));
    return 0;
  };
}

// Security, server, access control and device objects of one client.
struct client {
  // The context's object list points at the rec inside each of these members. The destructor body
  // closes the context before the members are destroyed, so the list never outlives them.
  object security{0}, server{1}, acl{2}, device{3};
  lwm2m_context_t *ctx = nullptr;
  // Supplies a non-null address for lwm2m_init, which returns null when it is given a null
  // pointer.
  int dummy = 0;

  client() { ctx = lwm2m_init(&dummy); }
  // A test may close the context itself, provided it then sets ctx to null; otherwise the context
  // would be closed twice.
  ~client() {
    if (ctx) lwm2m_close(ctx);
  }
  // Not called by the constructor, because a context takes one successful configure and some tests
  // pass a different object list. The result is the core's code, COAP_NO_ERROR on success.
  uint8_t configure(const char *alt = nullptr) {
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, &acl.rec, &device.rec};
    return lwm2m_configure(ctx, alt, 4, objs);
  }
  // A registration server (security instance sec, server instance srv).
  void add_server(uint16_t sec, uint16_t srv, int64_t ssid, int64_t lifetime = 300) {
    // The two instances belong together through the short server id, not through their instance
    // numbers: add_server(1, 0, 101) makes /0/1 and /1/0. This fills the objects alone; the server
    // record appears once object_getServers or a step has read them.
    security.add(sec, lwm2m_fake::security("coap://127.0.0.1:5683", false, ssid));
    server.add(srv, lwm2m_fake::server(ssid, lifetime));
  }
  // A bootstrap server has a security instance and no server instance. The hold-off given here
  // turns up in the lifetime field of its server record.
  void add_bootstrap(uint16_t sec, int64_t ssid = 0, int64_t holdOff = 0) {
    security.add(sec, lwm2m_fake::security("coap://127.0.0.1:5693", true, ssid, holdOff));
  }
};

// Runs the body inside the test kernel on a freshly booted file system, with the directories for
// the registration files made parent first. It turns the saved registration state on, which SetUp
// had turned off. A body that calls reset_services turns it off again and has to set it anew.
void with_fs(const std::function<void()> &body) {
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    lwm2m_config.PER_REGSTATUS_FEAT = 1;
    body();
  });
}

class Lwm2mCore : public testing::Test {
 protected:
  void SetUp() override { reset_services(); }
  // Empties the table so that no fake installed by one test can be called after that test has
  // ended.
  void TearDown() override { lwm2m_services = lwm2m_core_services{}; }
};

TEST_F(Lwm2mCore, ConfigureNeedsSecurityServerAndDeviceObjects) {
  kt::run([&] {
    // One row: the ids of the objects to pass, the alternate path, and the code the configure must
    // return.
    struct c {
      std::vector<uint16_t> ids;
      const char *alt;
      uint8_t want;
    } cases[] = {{{0, 1, 3}, nullptr, COAP_NO_ERROR}, {{0, 1, 2}, nullptr, COAP_400_BAD_REQUEST},
                 {{0, 3}, nullptr, COAP_400_BAD_REQUEST}, {{0, 1, 3}, "/", COAP_NO_ERROR},
                 {{0, 1, 3}, "/lwm2m/x", COAP_400_BAD_REQUEST}, {{0, 1, 3}, "lwm2m", COAP_400_BAD_REQUEST},
                 {{0, 1, 3}, "/lwm2m", COAP_NO_ERROR}};
    for (const c &t : cases) {
      int u = 0;
      lwm2m_context_t *ctx = lwm2m_init(&u);
      // Each object is held by its own allocation because recs keeps pointers into them. Objects
      // stored directly in the vector would move when it grows and leave those pointers dangling.
      std::vector<std::unique_ptr<object>> objs;
      std::vector<lwm2m_object_t *> recs;
      for (uint16_t id : t.ids) {
        objs.push_back(std::make_unique<object>(id));
        recs.push_back(&objs.back()->rec);
      }
      // Rows show the rules for the path: null and "/" both mean no path, "/lwm2m" is kept, while
      // a path of two segments or one without the leading slash is refused. The row without object
      // 3 shows that access control does not replace the device object.
      EXPECT_EQ(lwm2m_configure(ctx, t.alt, static_cast<uint16_t>(recs.size()), recs.data()), t.want)
          << recs.size() << " objects, path " << (t.alt ? t.alt : "none");
      if (t.want == COAP_NO_ERROR) {
        // "/" is accepted but not stored, so altPath is null for it just as for no path at all.
        EXPECT_EQ(ctx->altPath == nullptr, t.alt == nullptr || strcmp(t.alt, "/") == 0);
        EXPECT_EQ(lwm2m_configure(ctx, nullptr, static_cast<uint16_t>(recs.size()), recs.data()), COAP_400_BAD_REQUEST)
            << "a second configure";
      }
      // Closed while objs is still alive, since the context may hold pointers to the records in
      // it.
      lwm2m_close(ctx);
    }
    EXPECT_EQ(lwm2m_init(nullptr), nullptr);
  });
}

TEST_F(Lwm2mCore, LocationObjectOnlyWhenEnabledAndDuplicatesRefused) {
  kt::run([&] {
    // Has to be set before the configure, which reads it to decide on object 6. With 0 the call
    // still succeeds with five objects and simply leaves the location object out.
    lwm2m_config.ENABLE_LOCATION = 0;
    client c;
    object location(6), other(6), firmware(5);
    lwm2m_object_t *objs[] = {&c.security.rec, &c.server.rec, &c.acl.rec, &c.device.rec, &location.rec};
    ASSERT_EQ(lwm2m_configure(c.ctx, nullptr, 5, objs), COAP_NO_ERROR);
    EXPECT_EQ(lwm2m_find_object(c.ctx, 6), nullptr);
    EXPECT_EQ(lwm2m_add_object(c.ctx, &firmware.rec), COAP_NO_ERROR);
    object dup5(5);
    // The object id is the key of the list. A second object 5 gets 4.06, and the first stays in
    // place rather than being replaced.
    EXPECT_EQ(lwm2m_add_object(c.ctx, &dup5.rec), COAP_406_NOT_ACCEPTABLE);
    EXPECT_EQ(lwm2m_find_object(c.ctx, 5), &firmware.rec) << "the list is unchanged";
    EXPECT_EQ(lwm2m_remove_object(c.ctx, 5), COAP_NO_ERROR);
    EXPECT_EQ(lwm2m_remove_object(c.ctx, 5), COAP_404_NOT_FOUND);
    // The state is set by hand to skip the registration. In the ready state adding an object also
    // asks for a registration update, with id 0 where another test sees a single server's id.
    c.ctx->state = STATE_READY;
    EXPECT_EQ(lwm2m_add_object(c.ctx, &firmware.rec), COAP_NO_ERROR);
    EXPECT_EQ(g_calls.back(), "update 0 1") << "a ready client tells its servers of the new object";
  });
}

TEST_F(Lwm2mCore, ServerRecordsComeFromSecurityAndServerInstances) {
  kt::run([&] {
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    c.add_bootstrap(0, 0, 7);
    c.add_server(1, 0, 101, 300);
    c.add_server(2, 1, 102, 600);
    // The second server gets a binding and an APN link other than the defaults. The link is given
    // as text, "11:2", and must come out packed: 11 is 0x000B in the upper 16 bits and 2 is in the
    // lower 16, giving 0x000B0002.
    c.server.find(1)->res->at(7) = value::text("UQ");
    (*c.server.find(1)->res)[10] = value::text("11:2");
    ASSERT_EQ(object_getServers(c.ctx), 0);
    ASSERT_NE(c.ctx->bootstrapServerList, nullptr);
    EXPECT_EQ(c.ctx->bootstrapServerList->lifetime, 7u) << "hold-off";
    lwm2m_server_t *s1 = lwm2m_find_server(c.ctx->serverList, 101), *s2 = lwm2m_find_server(c.ctx->serverList, 102);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->lifetime, 300u);
    // All ones marks a server whose server instance has no APN link, so it cannot be mistaken for
    // a link to 0:0.
    EXPECT_EQ(s1->apnLink, 0xFFFFFFFFu) << "no APN link";
    EXPECT_EQ(s2->binding, 5);
    EXPECT_EQ(s2->apnLink, 0x000B0002u);
    // The record keeps the security instance, 2, while the same server's server instance is 1.
    // Code that mixes up the two numbers would pass with equal ones, which is why they differ
    // here.
    EXPECT_EQ(s2->secObjInstID, 2);
    // The bootstrap server is in its own list and is not counted, so three security instances give
    // two.
    EXPECT_EQ(lwm2m_server_count(c.ctx), 2);
    // The fake object logs its calls. An unchanged count after the second object_getServers proves
    // that known instances were skipped, not read again and thrown away.
    size_t reads = c.security.calls.size();
    EXPECT_EQ(object_getServers(c.ctx), 0);
    EXPECT_EQ(c.security.calls.size(), reads) << "instances with records are not read again";
  });
}

TEST_F(Lwm2mCore, BadServerRecordsAreRefused) {
  kt::run([&] {
    // One row: how to build the faulty objects, what object_getServers must return, and how many
    // server records must exist afterwards.
    struct c {
      const char *what;
      std::function<void(client &)> make;
      int want;
      uint16_t records;
    } cases[] = {
        {"lifetime 0", [](client &k) { k.add_server(1, 0, 101, 0); }, -1, 0},
        {"lifetime above 32 bits", [](client &k) { k.add_server(1, 0, 101, 0x100000000ll); }, -1, 0},
        {"no server URI",
         [](client &k) {
           k.add_server(1, 0, 101);
           k.security.find(1)->res->at(0) = value::text("");
         },
         -1, 0},
        {"short server id 0 of a server", [](client &k) { k.add_server(1, 0, 0); }, -1, 0},
        {"short server id above 65535", [](client &k) { k.add_server(1, 0, 65536); }, -1, 0},
        {"binding of unknown letters",
         [](client &k) {
           k.add_server(1, 0, 101);
           k.server.find(0)->res->at(7) = value::text("X");
         },
         -1, 0},
        {"a server without its server instance, beside a good one",
         [](client &k) {
           // Server 101 is complete, while 102 has a security instance and no server instance. The
           // call reports -1 but the record of 101 stays, so a failure does not mean that the
           // server list is empty.
           k.add_server(1, 0, 101);
           k.security.add(2, lwm2m_fake::security("coap://h", false, 102));
         },
         -1, 1},
    };
    // Each row gets a new client, because instances that already have records are not read again
    // and would carry over into the next row.
    for (const c &t : cases) {
      client k;
      ASSERT_EQ(k.configure(), COAP_NO_ERROR);
      t.make(k);
      EXPECT_EQ(object_getServers(k.ctx), t.want) << t.what;
      EXPECT_EQ(lwm2m_server_count(k.ctx), t.records) << t.what;
    }
  });
}

TEST_F(Lwm2mCore, RegistrationPayloadListsObjectsAndInstances) {
  kt::run([&] {
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    c.add_server(0, 0, 101);
    c.device.add(0, {});
    ASSERT_EQ(object_getServers(c.ctx), 0);
    // Takes access control out so that it does not appear in the expected text. The security
    // object needs no such step: it is never listed, although it has an instance here.
    lwm2m_remove_object(c.ctx, 2);
    uint8_t buf[256];
    int n = object_getRegisterPayload(c.ctx, c.ctx->serverList, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)), "</>;rt=\"oma.lwm2m\",</1/0>,</3/0>");
    // Object 5 has no instances and is therefore listed as the bare "</5>", whereas objects with
    // instances are listed by instance, such as "</3/0>".
    object firmware(5);
    lwm2m_add_object(c.ctx, &firmware.rec);
    n = object_getRegisterPayload(c.ctx, c.ctx->serverList, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)),
              "</>;rt=\"oma.lwm2m\",</1/0>,</3/0>,</5>");
    // The leading "</>;rt=\"oma.lwm2m\"," takes 19 bytes, so it would fit into 20, but the first
    // object link would not. The result is 0 rather than a shortened list, so a caller cannot send
    // half a payload by mistake.
    EXPECT_EQ(object_getRegisterPayload(c.ctx, c.ctx->serverList, buf, 20), 0) << "a payload that does not fit";
    client alt;
    ASSERT_EQ(alt.configure("/lwm2m"), COAP_NO_ERROR);
    alt.add_server(0, 0, 101);
    ASSERT_EQ(object_getServers(alt.ctx), 0);
    // The first 28 characters are compared: 24 for the root link with its comma and 4 for "</1/".
    // They show that the alternate path appears in the root link while the object links carry no
    // prefix.
    n = object_getRegisterPayload(alt.ctx, alt.ctx->serverList, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 28), "</lwm2m>;rt=\"oma.lwm2m\",</1/");
  });
}

// Two applications' objects for the payload and the registration tracking.
void two_app_objects(void (*fn)(void *, uint16_t, const uint16_t *, uint16_t), void *arg) {
  // Static, so the ids remain valid for as long as anything holds the pointer passed on here.
  static const uint16_t inst[] = {0, 4};
  fn(arg, 9, inst, 2);  // a standard object the client carries itself
  fn(arg, 3303, inst, 2);
  // A null list with count 0 is an object without instances, which the payload shows as "</3304>".
  fn(arg, 3304, nullptr, 0);
}

TEST_F(Lwm2mCore, PayloadCarriesApplicationObjectsAndRecordsThem) {
  kt::run([&] {
    lwm2m_services.for_each_app_object = two_app_objects;
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    c.add_server(0, 0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    lwm2m_remove_object(c.ctx, 2);
    uint8_t buf[256];
    int n = object_getRegisterPayload(c.ctx, c.ctx->serverList, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)),
              "</>;rt=\"oma.lwm2m\",</1/0>,</3>,</3303/0>,</3303/4>,</3304>");
    lwm2m_server_t *s = c.ctx->serverList;
    // Building the payload has a side effect: the application objects it named are noted on the
    // server record as being registered. Object 9 is in neither the payload nor this list, so two
    // objects remain, and the first, 3303, has its instances 0 and 4.
    ASSERT_NE(s->registeringExtObjs, nullptr);
    EXPECT_EQ(lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(s->registeringExtObjs)), 2);
    EXPECT_EQ(lwm2m_list_count(s->registeringExtObjs->instances), 2);
  });
}

TEST_F(Lwm2mCore, BootstrappedClientReachesRegisteringInOnePassThenReady) {
  kt::run([&] {
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    c.add_server(0, 0, 101);
    uint32_t timeout = 5;
    // No object_getServers call comes before this; the step reads the server records itself. A
    // single call goes from the initial state through starting the data calls to registering.
    ASSERT_EQ(lwm2m_step(c.ctx, &timeout), COAP_NO_ERROR);
    EXPECT_EQ(c.ctx->state, STATE_REGISTERING);
    EXPECT_STREQ(c.ctx->endpointName, "urn:imei:356938035643809");
    EXPECT_STREQ(c.ctx->bootstrapEndpointName, "urn:imei-msisdn:356938035643809-491701234567");
    // The order counts: data calls of kind 2 are stopped before those of kind 1 are started, and
    // the registration comes after both.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop 2", "start 1", "register"}));
    // The fake now reports success, and the next step picks it up by asking for the status. One
    // completed event must result and nothing else.
    g_reg_status = STATE_REGISTERED;
    ASSERT_EQ(lwm2m_step(c.ctx, &timeout), COAP_NO_ERROR);
    EXPECT_EQ(c.ctx->state, STATE_READY);
    EXPECT_EQ(g_events, (std::vector<uint8_t>{LWM2M_EVENT_REGISTRATION_COMPLETED}));
  });
}

TEST_F(Lwm2mCore, EndpointNamesFollowTheirForms) {
  kt::run([&] {
    // One row: the form number of the registration name, the SIM's number, whether to shorten it
    // to ten digits, and the name that must result. With the ten-digit setting the last ten digits
    // are kept, so 491701234567 becomes 1701234567.
    struct c {
      uint8_t form;
      const char *msisdn;
      uint8_t use10;
      const char *want;  // null: the first pass yields 5.03
    } cases[] = {{4, nullptr, 0, "urn:imei:356938035643809"},
                 {8, nullptr, 0, "urn:imei-imsi:356938035643809-262011234567890"},
                 {9, nullptr, 0, "356938035643809;262011234567890"},
                 {7, "491701234567", 1, "urn:imei-msisdn:356938035643809-1701234567"},
                 {7, "491701234567", 0, "urn:imei-msisdn:356938035643809-491701234567"},
                 {7, nullptr, 0, nullptr}};
    for (const c &t : cases) {
      // Comes first in each row, because it restores the number and the configuration that the
      // following lines then set.
      reset_services();
      g_msisdn = t.msisdn;
      lwm2m_config.REG_EP_NAME = t.form;
      // The bootstrap name is built in the same step. This form needs just the IMEI, so in the row
      // without a number the failure can come from the registration name alone.
      lwm2m_config.BOOTSTRAP_EP_NAME = 4;
      lwm2m_config.USE_10_DIGIT_MSISDN = t.use10;
      client k;
      ASSERT_EQ(k.configure(), COAP_NO_ERROR);
      k.add_server(0, 0, 101);
      uint32_t timeout = 5;
      uint8_t r = lwm2m_step(k.ctx, &timeout);
      if (t.want == nullptr) {
        EXPECT_EQ(r, COAP_503_SERVICE_UNAVAILABLE) << "form " << int(t.form);
      } else {
        EXPECT_STREQ(k.ctx->endpointName, t.want) << "form " << int(t.form);
      }
    }
  });
}

// Without the SIM's number the default bootstrap name cannot be built: the
// start stops, and the console names the setting that lets it register.
TEST_F(Lwm2mCore, AMissingEndpointNameIsExplainedOnTheConsole) {
  kt::run([&] {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/lwm2m_console_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(board_console_log_open(dir), 0);
    reset_services();
    g_msisdn = nullptr;
    // The registration name can be built from the IMEI, but the bootstrap name needs the missing
    // number. The step fails with 5.03 even though a registration server is present and no
    // bootstrap would be needed.
    lwm2m_config.REG_EP_NAME = 4;
    lwm2m_config.BOOTSTRAP_EP_NAME = 7;
    {
      client k;
      ASSERT_EQ(k.configure(), COAP_NO_ERROR);
      k.add_server(0, 0, 101);
      uint32_t timeout = 5;
      EXPECT_EQ(lwm2m_step(k.ctx, &timeout), COAP_503_SERVICE_UNAVAILABLE);
    }
    // The client is already closed by the end of its block, and the log is closed before it is
    // read, so that buffered text is in the file.
    board_console_log_close();
    const std::string path = std::string(dir) + "/console.log";
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    // The text is in memory by now. The file goes first, as rmdir removes empty directories only,
    // and both go before the checks.
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_NE(text.find("BOOTSTRAP_EP_NAME=7 needs the MSISDN"), std::string::npos) << text;
    EXPECT_NE(text.find("BOOTSTRAP_EP_NAME=4 in /datatx/lwm2m_cfg"), std::string::npos) << text;
  });
}

TEST_F(Lwm2mCore, ClientWithoutServersBootstrapsAndNoBootstrapServerStops) {
  kt::run([&] {
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    uint32_t timeout = 5;
    EXPECT_EQ(lwm2m_step(c.ctx, &timeout), COAP_503_SERVICE_UNAVAILABLE) << "no server and no bootstrap server";
    EXPECT_EQ(c.ctx->state, STATE_BOOTSTRAP_REQUIRED);
    // Clears the events and calls of the first client, so that the comparisons below see those of
    // the second client alone.
    reset_services();
    client b;
    ASSERT_EQ(b.configure(), COAP_NO_ERROR);
    b.add_bootstrap(0);
    // A return of 0 means that no connection was made. That is what sends the second pass into the
    // failure branch.
    lwm2m_services.connect_server = [](lwm2m_server_t *, lwm2m_context_t *) { return 0; };
    // The first pass stops in the hold-off state even though the hold-off is 0; the request is
    // left to the next pass.
    EXPECT_EQ(lwm2m_step(b.ctx, &timeout), COAP_NO_ERROR);
    EXPECT_EQ(b.ctx->state, STATE_BOOTSTRAPPING);
    EXPECT_EQ(b.ctx->bootstrapServerList->status, STATE_BS_HOLD_OFF);
    EXPECT_EQ(g_events, (std::vector<uint8_t>{LWM2M_EVENT_BOOTSTRAP_REQUIRED}));
    // Hold-off 0: the request goes on the next pass; the connection fails and,
    // with the retry keys at 0, the bootstrap fails for a day.
    EXPECT_EQ(lwm2m_step(b.ctx, &timeout), COAP_NO_ERROR);
    EXPECT_EQ(b.ctx->bootstrapServerList->status, STATE_BS_FAILED);
    EXPECT_EQ(b.ctx->bootstrapServerList->nextRegCycle, g_now + 86400);
  });
}

TEST_F(Lwm2mCore, RegistrationRetriesGrowUntilTheMaximum) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    lwm2m_server_t s{};
    s.shortID = 7;
    lwm2m_schedule_registration_retry(&s);
    EXPECT_EQ(s.status, STATE_REG_FAILED) << "the default keys end the retries at once";
    EXPECT_EQ(s.nextRegCycle, g_now + 86400);
    lwm2m_config.REG_RETRY_TIMEOUT = 30;
    lwm2m_config.REG_RETRY_EXPONENT = 2;
    lwm2m_config.REG_RETRY_MAXTIMEOUT = 300;
    lwm2m_server_t r{};
    std::vector<uint32_t> intervals;
    // Six calls give five waits: 30, doubled to 60, 120, 240 and 480. The maximum of 300 is
    // compared with the last wait, not used as a cap: after 240 a further retry of 480 is still
    // scheduled, and after 480 the sixth call ends the retries.
    for (int i = 0; i < 6; i++) {
      lwm2m_schedule_registration_retry(&r);
      if (r.status == STATE_REG_RETRY_SCHEDULED) intervals.push_back(r.retryTimeout);
    }
    EXPECT_EQ(intervals, (std::vector<uint32_t>{30, 60, 120, 240, 480}));
    EXPECT_EQ(r.status, STATE_REG_FAILED);
    // The wait goes back to 0 with the failure, so the old 480 does not remain in the record.
    EXPECT_EQ(r.retryTimeout, 0u);
    lwm2m_server_t b{};
    lwm2m_config.REG_RETRY_MAXTIMEOUT = 0;
    bootstrap_schedule_retry(&b);
    EXPECT_EQ(b.status, STATE_BS_FAILED);
  });
}

TEST_F(Lwm2mCore, DualFamilyServerFallsBackToIpv4) {
  kt::run([&] {
    carrier_apn_cfg cfg{};
    cfg.short_server_id = 101;
    cfg.transport = 4;
    cfg.ipv4Handle = 1;
    cfg.ipv6Handle = 2;
    cfg.bootstrapOnRegFailure = 1;
    // Handle 1, the IPv4 call, has an address and handle 2, the IPv6 call, has none. With
    // transport 4 the lookup must then settle on IPv4 and note family 2 in the server record.
    lwm2m_services.server_ip_text = [](uint32_t handle, uint32_t) { return handle == 1 ? dup("10.0.0.1") : nullptr; };
    lwm2m_server_t s{};
    s.shortID = 101;
    char text[48];
    ASSERT_EQ(lwm2m_get_server_address(&cfg, &s, text), COAP_NO_ERROR);
    EXPECT_STREQ(text, "10.0.0.1");
    EXPECT_EQ(s.addressFamily, 2);
    // The lookup also copies this setting from the APN configuration into the server record, so it
    // does more than produce the address text.
    EXPECT_EQ(s.bootstrapOnRegFailure, 1);
    cfg.transport = 7;
    EXPECT_EQ(lwm2m_get_server_address(&cfg, &s, text), COAP_400_BAD_REQUEST);
    s.shortID = 9;
    EXPECT_EQ(lwm2m_get_server_address(&cfg, &s, text), COAP_400_BAD_REQUEST);
  });
}

// A request message as the receive path hands it over.
struct request {
  coap_packet m{};
  coap_packet rsp{};
  // A format of -1 leaves the content format option out, which is different from format 0, plain
  // text. An empty payload is likewise not set at all.
  request(uint8_t code, const std::string &payload = "", int format = -1) {
    coap_packet_init(&m, COAP_TYPE_CON, code, 1);
    coap_packet_init(&rsp, COAP_TYPE_ACK, 0, 1);
    // The payload is taken from this member and not from the parameter, so the bytes live as long
    // as the packet does.
    body = payload;
    if (!body.empty()) coap_packet_set_payload(&m, body.data(), static_cast<uint32_t>(body.size()));
    if (format >= 0) coap_packet_set_content_format(&m, static_cast<uint16_t>(format));
  }
  // Both packets' options are released, but of the payloads only the answer's, which the handler
  // allocated. The request's bytes belong to body.
  ~request() {
    coap_packet_free_options(&m, nullptr);
    coap_packet_free_options(&rsp, nullptr);
    coap_mem_free(nullptr, rsp.payload);
  }
  // Built with the length, since the payload is not a terminated string.
  std::string answer() const { return std::string(reinterpret_cast<char *>(rsp.payload), rsp.payload_len); }
  std::string body;
};

lwm2m_uri_t path(std::initializer_list<uint16_t> ids) {
  // One flag bit for each id that is present, in the order object, instance, resource, resource
  // instance. For example, path({3, 0}) gives flags 1 + 2 = 3, which keeps instance 0 apart from
  // no instance. At most four ids may be given, as the arrays have four places.
  static const uint32_t bits[] = {1, 2, 4, 8};
  lwm2m_uri_t u{};
  uint16_t *f[] = {&u.objectId, &u.instanceId, &u.resourceId, &u.resourceInstanceId};
  int i = 0;
  for (uint16_t id : ids) {
    *f[i] = id;
    u.flag |= bits[i++];
  }
  return u;
}

// Two registered servers and a test object 3 with three instances; access
// control instances give server 101 rights as each case needs.
struct two_servers : client {
  // These records are members, not heap nodes, and are merely linked into the context. Their value
  // lists, however, are allocated and have to be freed.
  acc_ctrl_oi_t acls[4] = {};
  two_servers() {
    EXPECT_EQ(configure(), COAP_NO_ERROR);
    add_server(0, 0, 101);
    add_server(1, 1, 102);
    EXPECT_EQ(object_getServers(ctx), 0);
    // The dispatcher ignores requests from a server that is not registered, so the state is set
    // here without running a registration.
    for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) s->status = STATE_REGISTERED;
    for (uint16_t i = 0; i < 3; i++) device.add(i, {{0, value::text("maker")}, {9, value::integer(80)}});
  }
  // Runs before the base destructor closes the context. It frees the value lists and takes the
  // member records out of the context's list, so that the close does not find records it does not
  // own. The check covers a test that has closed the context already.
  ~two_servers() {
    for (acc_ctrl_oi_t &a : acls) lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(a.accCtrlValList));
    if (ctx != nullptr) ctx->acObjInstList = ctx->acObjInstFirst = nullptr;
  }
  // ACL instance k governs /obj/inst, owned by owner, with entries {ssid: rights}.
  void acl_for(int k, uint16_t obj, uint16_t inst, uint16_t owner, std::initializer_list<std::pair<uint16_t, uint16_t>> e) {
    acls[k].objInstId = static_cast<uint16_t>(k);
    acls[k].objectId = obj;
    acls[k].objectInstId = inst;
    acls[k].accCtrlOwner = owner;
    // Sets an entry in the existing list and does not clear it first, so a second call for the
    // same k adds to or changes what is there.
    for (auto [id, rights] : e) resinst_set_u16(&acls[k].accCtrlValList, id, rights);
    // Relinks the whole list from the array, going backwards so that it ends up in ascending order
    // of k. A slot whose object id is 0 counts as unused, so an instance governing object 0 cannot
    // be set up this way.
    acc_ctrl_oi_t *head = nullptr;
    for (int i = 3; i >= 0; i--)
      if (acls[i].objectId != 0) {
        acls[i].next = head;
        head = &acls[i];
      }
    ctx->acObjInstList = head;
    // The second pointer starts at the same head and then skips any leading records for instance
    // 0xFFFF, so it rests on the first one that governs a real instance.
    ctx->acObjInstFirst = head;
    while (ctx->acObjInstFirst && ctx->acObjInstFirst->objectInstId == 0xFFFF) ctx->acObjInstFirst = ctx->acObjInstFirst->next;
  }
  lwm2m_server_t *s101() { return lwm2m_find_server(ctx->serverList, 101); }
};

TEST_F(Lwm2mCore, ReadOfAnObjectReturnsOnlyTheInstancesTheServerMayRead) {
  kt::run([&] {
    two_servers c;
    lwm2m_uri_t obj = path({3});
    int n = 0;
    lwm2m_data_t *d = nullptr;
    // Server 102 owns all three. Server 101 has an entry for instance 1 only, with right 1, which
    // is read, so reading the whole object must give just that instance.
    c.acl_for(0, 3, 0, 102, {{102, 1}});
    c.acl_for(1, 3, 1, 102, {{101, 1}});
    c.acl_for(2, 3, 2, 102, {{102, 15}});
    // object_readData is called directly here, so the test sets the current server that the
    // request dispatcher would otherwise look after, and clears it at the end.
    c.ctx->currentServer = c.s101();
    ASSERT_EQ(object_readData(c.ctx, &obj, &n, &d, c.s101()), COAP_205_CONTENT);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(d[0].id, 1);
    lwm2m_data_free(n, d);
    // Changes the existing entry of 101 from read to write. Now none of the three instances is
    // readable, and the object read turns from a shorter list into 4.01.
    resinst_set_u16(&c.acls[1].accCtrlValList, 101, 2);  // write only
    EXPECT_EQ(object_readData(c.ctx, &obj, &n, &d, c.s101()), COAP_401_UNAUTHORIZED);
    // A default entry that is not first in the list is not used.
    c.acl_for(3, 3, 0, 102, {});
    // Short id 0 is the default entry. Server 101 has no entry of its own for instance 0, so the
    // read right it gets here comes from this one.
    resinst_set_u16(&c.acls[0].accCtrlValList, 0, 1);
    lwm2m_uri_t inst0 = path({3, 0});
    EXPECT_EQ(object_readData(c.ctx, &inst0, &n, &d, c.s101()), COAP_205_CONTENT) << "the default entry leads the list";
    lwm2m_data_free(n, d);
    // The list is freed and rebuilt to get rid of the default entry. Server 101 then has its own
    // entry with rights 0, which refuses the read.
    lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(c.acls[0].accCtrlValList));
    c.acls[0].accCtrlValList = nullptr;
    resinst_set_u16(&c.acls[0].accCtrlValList, 102, 1);
    resinst_set_u16(&c.acls[0].accCtrlValList, 101, 0);
    EXPECT_EQ(object_readData(c.ctx, &inst0, &n, &d, c.s101()), COAP_401_UNAUTHORIZED);
    c.ctx->currentServer = nullptr;
  });
}

TEST_F(Lwm2mCore, OneServerIsNeverChecked) {
  kt::run([&] {
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    c.add_server(0, 0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    c.ctx->serverList->status = STATE_REGISTERED;
    c.device.add(0, {{0, value::text("maker")}});
    // Names 102 as the owner and has no entry for 101, so with two servers this read would be
    // refused. With a single server it must succeed.
    acc_ctrl_oi_t acl{};
    acl.objectId = 3;
    acl.accCtrlOwner = 102;
    c.ctx->acObjInstList = c.ctx->acObjInstFirst = &acl;
    request r(COAP_GET);
    lwm2m_uri_t u = path({3, 0, 0});
    EXPECT_EQ(dm_handleRequest(c.ctx, &u, c.ctx->serverList, &r.m, &r.rsp), COAP_205_CONTENT);
    EXPECT_EQ(r.answer(), "maker");
    // The record is on the stack and is gone before the client closes its context, so it has to be
    // unlinked here.
    c.ctx->acObjInstList = c.ctx->acObjInstFirst = nullptr;
  });
}

TEST_F(Lwm2mCore, DeviceManagementRequestsMapToObjectOperations) {
  kt::run([&] {
    two_servers c;
    // Instance 7 holds an empty string, to show that a text read of it is still a 2.05 with no
    // bytes and not an error.
    c.device.add(7, {{0, value::text("")}, {9, value::integer(80)}});
    lwm2m_server_t *s = c.s101();
    // One row of request and expected code. In format and accept, -1 means that the option is
    // absent from the message.
    struct c_ {
      const char *what;
      uint8_t method;
      lwm2m_uri_t uri;
      std::string payload;
      int format;
      int accept;
      uint8_t want;
    } cases[] = {
        {"GET /0/0 of any server", COAP_GET, path({0, 0}), "", -1, -1, COAP_401_UNAUTHORIZED},
        {"GET of the root", COAP_GET, lwm2m_uri_t{LWM2M_URI_FLAG_DELETE_ALL, 0, 0, 0, 0}, "", -1, -1,
         COAP_400_BAD_REQUEST},
        {"GET a resource as text", COAP_GET, path({3, 0, 9}), "", -1, -1, COAP_205_CONTENT},
        {"GET an empty string as text", COAP_GET, path({3, 7, 0}), "", -1, -1, COAP_205_CONTENT},
        {"GET an integer as opaque", COAP_GET, path({3, 0, 9}), "", -1, 42, COAP_406_NOT_ACCEPTABLE},
        {"GET in JSON", COAP_GET, path({3, 0, 9}), "", -1, 11543, COAP_406_NOT_ACCEPTABLE},
        {"GET an absent instance", COAP_GET, path({3, 5}), "", -1, -1, COAP_404_NOT_FOUND},
        {"GET an absent object", COAP_GET, path({77}), "", -1, -1, COAP_404_NOT_FOUND},
        {"POST /3 in JSON", COAP_POST, path({3}), "x", 11543, -1, COAP_415_UNSUPPORTED_CONTENT_FORMAT},
        {"POST /3/0 without a resource executes", COAP_POST, path({3, 0}), "", -1, -1, COAP_405_METHOD_NOT_ALLOWED},
        {"POST /3/0/4 executes", COAP_POST, path({3, 0, 4}), "0='now',1", -1, -1, COAP_204_CHANGED},
        {"POST /3/0/4 without arguments executes", COAP_POST, path({3, 0, 4}), "", -1, -1, COAP_204_CHANGED},
        {"execute arguments that are not digits", COAP_POST, path({3, 0, 4}), "now", -1, -1, COAP_400_BAD_REQUEST},
        {"execute arguments with an open quote", COAP_POST, path({3, 0, 4}), "0='now", -1, -1, COAP_400_BAD_REQUEST},
        {"execute arguments ending in a comma", COAP_POST, path({3, 0, 4}), "0,", -1, -1, COAP_400_BAD_REQUEST},
        {"DELETE of a server instance", COAP_DELETE, path({1, 0}), "", -1, -1, COAP_405_METHOD_NOT_ALLOWED},
        {"PUT without an instance", COAP_PUT, path({3}), "1", 0, -1, COAP_400_BAD_REQUEST},
        {"PUT without a format", COAP_PUT, path({3, 0, 9}), "1", -1, -1, COAP_400_BAD_REQUEST},
        {"PUT a resource", COAP_PUT, path({3, 0, 9}), "55", 0, -1, COAP_204_CHANGED},
        {"PUT in JSON", COAP_PUT, path({3, 0, 9}), "55", 11543, -1, COAP_415_UNSUPPORTED_CONTENT_FORMAT},
        {"DELETE /3", COAP_DELETE, path({3}), "", -1, -1, COAP_400_BAD_REQUEST},
        {"DELETE a resource", COAP_DELETE, path({3, 0, 1}), "", -1, -1, COAP_400_BAD_REQUEST},
        {"DELETE /3/2", COAP_DELETE, path({3, 2}), "", -1, -1, COAP_202_DELETED},
        {"a FETCH", 5, path({3, 0}), "", -1, -1, COAP_400_BAD_REQUEST},
    };
    // One client serves all rows in order, so changes carry over: the PUT of 55 and the delete of
    // /3/2 are what the checks after the loop look for. The last row, a method the client does not
    // serve, must not reach the object, or "delete 2" would not be its last call.
    for (auto &t : cases) {
      request r(t.method, t.payload, t.format);
      if (t.accept >= 0) coap_packet_add_accept(&r.m, static_cast<uint16_t>(t.accept));
      lwm2m_uri_t u = t.uri;
      EXPECT_EQ(dm_handleRequest(c.ctx, &u, s, &r.m, &r.rsp), t.want) << t.what;
      // Whatever the result, the dispatcher must clear the current server, or a later operation
      // would be checked against the wrong one.
      EXPECT_EQ(c.ctx->currentServer, nullptr) << t.what;
    }
    // The value is held as text, since it came in as plain text and the fake object keeps what it
    // was given.
    EXPECT_EQ(c.device.find(0)->res->at(9).s, "55");
    EXPECT_EQ(c.device.calls.back(), "delete 2");
    EXPECT_EQ(g_calls.back(), "update 0 1") << "a delete tells the servers";
    // COAP_IGNORE is no response code: the request gets no answer at all, rather than a refusal.
    s->status = STATE_REG_PENDING;
    request r(COAP_GET);
    lwm2m_uri_t u = path({3, 0, 9});
    EXPECT_EQ(dm_handleRequest(c.ctx, &u, s, &r.m, &r.rsp), COAP_IGNORE) << "a server not registered gets nothing";
  });
}

TEST_F(Lwm2mCore, CreateTakesAFreeInstanceAndRefusesAUsedOne) {
  kt::run([&] {
    two_servers c;
    // Replaces the TLV reader with a fixed result, so the payload "tlv" is never decoded and only
    // has to be present.
    lwm2m_services.tlv_parse = [](const uint8_t *, size_t, lwm2m_data_t **out) {
      // One object instance record of id 1 (used), as the TLV reader would give it.
      *out = lwm2m_data_new(1);
      (*out)[0].type = LWM2M_TYPE_OBJECT_INSTANCE;
      (*out)[0].id = 1;
      return 1;
    };
    // The record names instance 1, which the fixture created along with 0 and 2. A create must not
    // overwrite it, so it answers 4.00.
    request used(COAP_POST, "tlv", LWM2M_CONTENT_TLV);
    lwm2m_uri_t u = path({3});
    EXPECT_EQ(dm_handleRequest(c.ctx, &u, c.s101(), &used.m, &used.rsp), COAP_400_BAD_REQUEST);
    request text(COAP_POST, "v", LWM2M_CONTENT_TEXT);
    lwm2m_uri_t t = path({3});
    EXPECT_EQ(dm_handleRequest(c.ctx, &t, c.s101(), &text.m, &text.rsp), COAP_400_BAD_REQUEST)
        << "plain text needs a resource";
    // This time the reader gives a bare resource and no instance record, so the client has to
    // choose the id. 0, 1 and 2 are taken, and it creates 3.
    lwm2m_services.tlv_parse = [](const uint8_t *, size_t, lwm2m_data_t **out) {
      *out = lwm2m_data_new(1);
      lwm2m_data_encode_int(5, &(*out)[0]);
      (*out)[0].id = 9;
      return 1;
    };
    request fresh(COAP_POST, "tlv", LWM2M_CONTENT_TLV);
    lwm2m_uri_t f = path({3});
    EXPECT_EQ(dm_handleRequest(c.ctx, &f, c.s101(), &fresh.m, &fresh.rsp), COAP_201_CREATED);
    EXPECT_EQ(c.device.calls.back(), "create 3");
    char *loc = nullptr;
    // The new instance is told to the server in the location path, "/3/3" for object 3, instance
    // 3. The text is allocated for the caller, who frees it.
    coap_packet_get_location_path(&fresh.rsp, &loc, nullptr);
    EXPECT_STREQ(loc, "/3/3");
    coap_mem_free(nullptr, loc);
  });
}

TEST_F(Lwm2mCore, WriteCarriesBlock1StateToTheObject) {
  kt::run([&] {
    two_servers c;
    request r(COAP_PUT, "77", LWM2M_CONTENT_TEXT);
    coap_packet_set_block1(&r.m, 3, 1, 512);
    // Deliberately not the block number times the block size, which would be 3 * 512 = 1536.
    // Finding 3072 in the object proves that the offset is taken from the message and not worked
    // out again.
    r.m.block1_offset = 3 * 1024;
    coap_packet_set_size1(&r.m, 9000);
    lwm2m_uri_t u = path({3, 1, 9});
    EXPECT_EQ(dm_handleRequest(c.ctx, &u, c.s101(), &r.m, &r.rsp), COAP_204_CHANGED);
    EXPECT_EQ(c.device.firstWritten.block1Num, 3u);
    EXPECT_EQ(c.device.firstWritten.block1More, 1);
    EXPECT_EQ(c.device.firstWritten.block1Size, 512);
    EXPECT_EQ(c.device.firstWritten.block1Offset, 3072u);
    EXPECT_EQ(c.device.firstWritten.block1Total, 9000u);
  });
}

TEST_F(Lwm2mCore, WriteAndExecuteAndDeleteNeedTheirRights) {
  kt::run([&] {
    two_servers c;
    // On /3/0 server 101 may only read, so its write, execute and delete are each refused. On /3/1
    // it owns the instance and has the delete right. No access control instance governs /3/2, and
    // there its write is allowed.
    c.acl_for(0, 3, 0, 102, {{101, ACL_RIGHT_READ}});
    c.acl_for(1, 3, 1, 101, {{101, ACL_RIGHT_READ | ACL_RIGHT_DELETE}});
    struct c_ {
      uint8_t method;
      lwm2m_uri_t uri;
      int format;
      uint8_t want;
    } cases[] = {{COAP_PUT, path({3, 0, 9}), 0, COAP_401_UNAUTHORIZED},
                 {COAP_POST, path({3, 0, 4}), -1, COAP_401_UNAUTHORIZED},
                 {COAP_DELETE, path({3, 0}), -1, COAP_401_UNAUTHORIZED},
                 {COAP_PUT, path({3, 2, 9}), 0, COAP_204_CHANGED},
                 {COAP_DELETE, path({3, 1}), -1, COAP_202_DELETED}};
    std::vector<uint8_t> got;
    for (auto &t : cases) {
      request r(t.method, "1", t.format);
      lwm2m_uri_t u = t.uri;
      got.push_back(dm_handleRequest(c.ctx, &u, c.s101(), &r.m, &r.rsp));
      EXPECT_EQ(got.back(), t.want);
    }
  });
}

TEST_F(Lwm2mCore, WriteAttributesParseTheirQuery) {
  kt::run([&] {
    // One row: the query, the parser's result, and the bits of the attributes to set and to clear.
    // pmin is 1 and pmax is 2, so both together give 3, while gt and lt together give 12. A name
    // without "=" clears the attribute, as "pmin" does with clear bit 1.
    struct c {
      const char *query;
      int ok;
      uint8_t set, clear;
    } cases[] = {{"pmin=10&pmax=60", 0, 3, 0}, {"pmin=10&pmin=20", -1, 0, 0}, {"pmin", 0, 0, 1},
                 {"st=-1", -1, 0, 0},          {"gt=2.5&lt=1", 0, 12, 0},    {"pmin=", -1, 0, 0},
                 {"pmin=-5", -1, 0, 0},        {"foo=1", -1, 0, 0},          {"pminx=1", -1, 0, 0}};
    for (const c &t : cases) {
      coap_packet p;
      coap_packet_init(&p, COAP_TYPE_CON, COAP_PUT, 1);
      coap_packet_set_uri_query(&p, t.query, nullptr);
      lwm2m_attributes_t a;
      EXPECT_EQ(prv_readAttributes(p.uri_query, &a), t.ok) << t.query;
      // The attributes are compared only after a successful parse; a refused query, such as one
      // with a repeated, unknown, negative or empty item, promises nothing about them.
      if (t.ok == 0) {
        EXPECT_EQ(a.toSet, t.set) << t.query;
        EXPECT_EQ(a.toClear, t.clear) << t.query;
      }
      coap_packet_free_options(&p, nullptr);
    }
    two_servers k;
    static lwm2m_attributes_t seen;
    lwm2m_services.observe_setParameters = [](lwm2m_context_t *, const lwm2m_uri_t *, lwm2m_server_t *,
                                              lwm2m_attributes_t *a) -> uint8_t {
      seen = *a;
      return COAP_204_CHANGED;
    };
    // A PUT with a query and no payload is a write of attributes. It goes to the observe service
    // and is not refused for its missing content format, as a PUT without a query is.
    request r(COAP_PUT);
    coap_packet_set_uri_query(&r.m, "pmin=10&pmax=60", nullptr);
    lwm2m_uri_t u = path({3, 0, 1});
    EXPECT_EQ(dm_handleRequest(k.ctx, &u, k.s101(), &r.m, &r.rsp), COAP_204_CHANGED);
    EXPECT_EQ(seen.minPeriod, 10u);
    EXPECT_EQ(seen.maxPeriod, 60u);
  });
}

TEST_F(Lwm2mCore, DeletingAnInstanceDeletesTheAccessControlInstanceItsRequesterOwns) {
  kt::run([&] {
    two_servers c;
    // Takes the place of the client's own object 2, so that its call log holds nothing but what
    // the delete below causes.
    object acl(2);
    lwm2m_remove_object(c.ctx, 2);
    lwm2m_add_object(c.ctx, &acl.rec);
    // Slot 0 makes this access control instance 0, which governs /3/1 and is owned by the
    // requester. Instance 0 also has to exist in the object itself, or there would be nothing to
    // delete.
    c.acl_for(0, 3, 1, 101, {{101, 15}});
    acl.add(0, {});
    request r(COAP_DELETE);
    lwm2m_uri_t u = path({3, 1});
    EXPECT_EQ(dm_handleRequest(c.ctx, &u, c.s101(), &r.m, &r.rsp), COAP_202_DELETED);
    EXPECT_EQ(acl.calls, (std::vector<std::string>{"delete 0"}));
  });
}

TEST_F(Lwm2mCore, ClosingTheClientLeavesWhatItsServersOwn) {
  kt::run([&] {
    static int deletes;
    deletes = 0;
    lwm2m_services.delete_object_instance = [](uint16_t, uint16_t) -> uint8_t {
      deletes++;
      return COAP_202_DELETED;
    };
    auto c = std::make_unique<two_servers>();
    c->acl_for(0, 3, 0, 101, {{101, 15}});
    // Points at acls[0] inside the fixture, so it can still be read once the context is closed.
    acc_ctrl_oi_t *acl = c->ctx->acObjInstList;
    lwm2m_close(c->ctx);
    // Keeps the destructor from closing the context a second time and from touching its list.
    c->ctx = nullptr;
    // Closing must not be treated like removing the servers, which deletes or hands over what they
    // own. The owner and the rights have to be intact afterwards.
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(acl->accCtrlOwner, 101);
    EXPECT_NE(acl->accCtrlValList, nullptr);
    lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(acl->accCtrlValList));
    acl->accCtrlValList = nullptr;
    c->acls[0].accCtrlValList = nullptr;
  });
}

TEST_F(Lwm2mCore, RemovingAServerMovesOrDeletesWhatItOwned) {
  kt::run([&] {
    two_servers c;
    static std::vector<std::string> deleted;
    deleted.clear();
    lwm2m_services.delete_object_instance = [](uint16_t o, uint16_t i) -> uint8_t {
      deleted.push_back(std::to_string(o) + "/" + std::to_string(i));
      return COAP_202_DELETED;
    };
    // Server 101 is the only one with an entry, so on its removal the governed instance 3/0 is
    // deleted, and after it the access control instance 2/0 itself.
    c.acl_for(0, 3, 0, 101, {{101, 15}});
    // Server 102 also has an entry here, so nothing is deleted and the ownership passes to it,
    // even though its right is read alone.
    c.acl_for(1, 3, 1, 101, {{101, 15}, {102, 1}});
    update_acl_for_removed_server(c.s101(), c.ctx);
    EXPECT_EQ(deleted, (std::vector<std::string>{"3/0", "2/0"}));
    EXPECT_EQ(c.acls[1].accCtrlOwner, 102) << "the remaining server owns it now";
  });
}

TEST_F(Lwm2mCore, ApplicationObjectRequestsGoToTheApplicationsWithTheirRights) {
  kt::run([&] {
    two_servers c;
    static std::vector<lwm2m_info> got;
    got.clear();
    // The return value decides the answer: 0 means that the applications took the request, and a
    // code, here 4.04 for object 3304, is passed back as the result.
    lwm2m_services.lwm2m_client_application_notification = [](lwm2m_info *i) {
      if (i->msgType == LWM2M_MSG_SERVER_REQUEST) got.push_back(*i);
      return i->uri.objectId == 3304 ? static_cast<int>(COAP_404_NOT_FOUND) : 0;
    };
    c.acl_for(0, 3303, 0, 102, {{101, ACL_RIGHT_READ}});
    request read(COAP_GET);
    const uint8_t tok[2] = {0xab, 0xcd};
    coap_packet_set_token(&read.m, tok, 2);
    lwm2m_uri_t u = path({3303, 0, 5700});
    EXPECT_EQ(dm_handleExtObjRequest(c.ctx, &u, c.s101(), &read.m, &read.rsp), COAP_NO_ERROR);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].operation, LWM2M_APP_READ);
    // The two bytes of the message's token are followed by two for the short server id, four in
    // all. The id 101 fits in one byte and shows up in the last one.
    EXPECT_EQ(got[0].tokenLen, 4);
    EXPECT_EQ(got[0].token[3], 101) << "the token is followed by the short server id";
    request write(COAP_PUT, "1", 0);
    lwm2m_uri_t w = path({3303, 0, 5700});
    // Server 101 has only the read right on /3303/0, so the access check applies to application
    // objects just as to the client's own.
    EXPECT_EQ(dm_handleExtObjRequest(c.ctx, &w, c.s101(), &write.m, &write.rsp), COAP_401_UNAUTHORIZED);
    request other(COAP_GET);
    lwm2m_uri_t o = path({3304, 0});
    EXPECT_EQ(dm_handleExtObjRequest(c.ctx, &o, c.s101(), &other.m, &other.rsp), COAP_404_NOT_FOUND);
  });
}

// ---- bootstrap ----

struct bs_client : client {
  lwm2m_server_t *bs = nullptr;
  bs_client() {
    EXPECT_EQ(configure(), COAP_NO_ERROR);
    // The layout the bootstrap tests rely on: security instance 0 is the bootstrap server, /0/1
    // with /1/0 is server 101, and /0/2 with /1/1 is server 102.
    add_bootstrap(0);
    add_server(1, 0, 101);
    add_server(2, 1, 102);
    EXPECT_EQ(object_getServers(ctx), 0);
    bs = ctx->bootstrapServerList;
    // The state in which commands are accepted: the bootstrap request has been answered and the
    // finish has not come yet.
    bs->status = STATE_BS_PENDING;
    // A made-up handle, used to tell this session from others by comparison.
    bs->coapSession = reinterpret_cast<void *>(0x77);
  }
};

TEST_F(Lwm2mCore, BootstrapDeleteOfSecurityKeepsItsOwnInstance) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    bs_client c;
    request del(COAP_DELETE);
    lwm2m_uri_t own = path({0, 0});
    EXPECT_EQ(bootstrap_handleCommand(c.ctx, &own, c.bs, &del.m, &del.rsp), COAP_405_METHOD_NOT_ALLOWED);
    lwm2m_uri_t absent = path({0, 9});
    EXPECT_EQ(bootstrap_handleCommand(c.ctx, &absent, c.bs, &del.m, &del.rsp), COAP_404_NOT_FOUND);
    // A delete of the whole security object succeeds but spares the bootstrap server's own
    // instance, which by itself is refused with 4.05. The registration servers go with their
    // security instances: their records and their server instances are removed as well.
    lwm2m_uri_t all = path({0});
    EXPECT_EQ(bootstrap_handleCommand(c.ctx, &all, c.bs, &del.m, &del.rsp), COAP_202_DELETED);
    EXPECT_NE(c.security.find(0), nullptr);
    EXPECT_EQ(c.security.find(1), nullptr);
    EXPECT_EQ(c.ctx->serverList, nullptr) << "the servers of the deleted instances are gone";
    EXPECT_EQ(c.server.find(0), nullptr) << "with their server instances";
    EXPECT_EQ(c.server.find(1), nullptr);
    EXPECT_EQ(c.ctx->bootstrapServerList, c.bs);
  });
}

// The bootstrap server decides how long a written value is; the client
// keeps its copy on its heap. The parse that cannot copy it yields no
// record, which a create answers 4.00.
TEST_F(Lwm2mCore, BootstrapWriteTheHeapCannotHoldIsRefusedWithNothingCreatedOrKept) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    bs_client c;
    // 208 characters. The request is built before the heap is taken away, so the failing
    // allocation is the client's and not the test's.
    const std::string uri = "coaps://" + std::string(200, 'h');
    request put(COAP_PUT, uri.c_str(), LWM2M_CONTENT_TEXT);
    lwm2m_uri_t u = path({0, 5, 0});
    {
      sysheap_test::squeeze spent(0);
      // Measured after the heap has been used up, so the memory held by the squeeze itself is in
      // both readings and cancels out.
      const uint32_t before = sysheap_test::heap_used();
      EXPECT_EQ(bootstrap_handleCommand(c.ctx, &u, c.bs, &put.m, &put.rsp), COAP_400_BAD_REQUEST);
      EXPECT_EQ(sysheap_test::heap_used(), before) << "the refusal keeps no memory";
    }
    EXPECT_EQ(c.security.find(5), nullptr) << "no instance was made";
    // The same packet is sent again after the block has given the heap back. Its success shows
    // that the refusal came from the lack of memory and that it left nothing behind to block a
    // repeat.
    EXPECT_EQ(bootstrap_handleCommand(c.ctx, &u, c.bs, &put.m, &put.rsp), COAP_204_CHANGED)
        << "with the heap back, the same write goes through";
    ASSERT_NE(c.security.find(5), nullptr);
    EXPECT_EQ(c.security.find(5)->res->at(0).s, uri);
  });
}

TEST_F(Lwm2mCore, BootstrapWritesCreateAndReplaceInstances) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    bs_client c;
    request put(COAP_PUT, "coaps://example", LWM2M_CONTENT_TEXT);
    // Instance 5 does not exist yet. A bootstrap write to one of its resources creates it under
    // exactly this number and does not pick a free one.
    lwm2m_uri_t u = path({0, 5, 0});
    EXPECT_EQ(bootstrap_handleCommand(c.ctx, &u, c.bs, &put.m, &put.rsp), COAP_204_CHANGED);
    ASSERT_NE(c.security.find(5), nullptr) << "the instance the bootstrap server named";
    EXPECT_EQ(c.security.find(5)->res->at(0).s, "coaps://example");
    lwm2m_services.tlv_parse = [](const uint8_t *, size_t, lwm2m_data_t **out) {
      // Two server instances, 4 and 5.
      *out = lwm2m_data_new(2);
      for (int k = 0; k < 2; k++) {
        // Each instance record carries one resource as its child. The child is attached and not
        // freed here, since it becomes part of the record.
        lwm2m_data_t *res = lwm2m_data_new(1);
        lwm2m_data_encode_int(200 + k, res);
        (*out)[k].id = static_cast<uint16_t>(4 + k);
        lwm2m_data_encode_instances(res, 1, &(*out)[k]);
      }
      return 2;
    };
    request two(COAP_PUT, "tlv", LWM2M_CONTENT_TLV);
    // The path names the object alone; the instance numbers 4 and 5 come from the parsed records.
    lwm2m_uri_t obj = path({1});
    EXPECT_EQ(bootstrap_handleCommand(c.ctx, &obj, c.bs, &two.m, &two.rsp), COAP_204_CHANGED);
    EXPECT_NE(c.server.find(4), nullptr);
    EXPECT_NE(c.server.find(5), nullptr);
    request replace(COAP_PUT, "777", LWM2M_CONTENT_TEXT);
    lwm2m_uri_t r = path({1, 0, 1});
    EXPECT_EQ(bootstrap_handleCommand(c.ctx, &r, c.bs, &replace.m, &replace.rsp), COAP_204_CHANGED);
    EXPECT_EQ(c.server.find(0)->res->at(1).s, "777");
    // Writes leave the server in the pending state, so further commands can follow until the
    // finish.
    EXPECT_EQ(c.bs->status, STATE_BS_PENDING);
  });
}

TEST_F(Lwm2mCore, BootstrapDiscoverListsShortIdsOfServersOnly) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    bs_client c;
    uint8_t *out = nullptr;
    size_t n = 0;
    // 0xFFFF in place of an object id asks for all objects. The result is allocated and given with
    // its length, and the caller frees it. The bootstrap server's own instance /0/0 is listed
    // without a short id, and objects without instances are listed bare.
    ASSERT_EQ(object_bs_discover(c.ctx, 0xFFFF, &out, &n), COAP_205_CONTENT);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n),
              "lwm2m=\"1.0\",</0/0>,</0/1>;ssid=101,</0/2>;ssid=102,</1/0>;ssid=101,</1/1>;ssid=102,</2>,</3>");
    lwm2m_free(out);
    EXPECT_EQ(object_bs_discover(c.ctx, 44, &out, &n), COAP_404_NOT_FOUND);
  });
}

// A GET of "/" from the bootstrap server, in link format, is the discover
// of every object; without that format, or from a registration server's
// session, it is refused.
TEST_F(Lwm2mCore, TheClientsReceivePathAnswersABootstrapDiscoverOfEveryObject) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    bs_client c;
    // Gives the first registration server a session of its own, so that the rows can tell a known
    // but wrong sender from an unknown one, 0x99.
    c.ctx->serverList->coapSession = reinterpret_cast<void *>(0x88);
    struct discover_case {
      const char *what;
      uint32_t session;
      bool linkFormat;
      uint8_t code;
    } cases[] = {
        {"the bootstrap server in link format", 0x77, true, COAP_205_CONTENT},
        {"the bootstrap server without a format", 0x77, false, COAP_400_BAD_REQUEST},
        {"a registration server", 0x88, true, COAP_400_BAD_REQUEST},
        {"an unknown session", 0x99, true, COAP_400_BAD_REQUEST},
    };
    for (const discover_case &k : cases) {
      request get(COAP_GET);
      // The format is asked for in the Accept option. Without it a GET of the root is refused,
      // even from the bootstrap server.
      if (k.linkFormat) coap_packet_add_accept(&get.m, LWM2M_CONTENT_LINK);
      EXPECT_EQ(lwm2m_rx_route(c.ctx, k.session, &get.m, &get.rsp), k.code) << k.what;
      if (k.code != COAP_205_CONTENT) continue;
      EXPECT_EQ(get.rsp.content_format, LWM2M_CONTENT_LINK) << k.what;
      EXPECT_EQ(get.answer(),
                "lwm2m=\"1.0\",</0/0>,</0/1>;ssid=101,</0/2>;ssid=102,</1/0>;ssid=101,</1/1>;ssid=102,</2>,</3>")
          << k.what;
    }
  });
}

TEST_F(Lwm2mCore, BootstrapFinishAndRepliesMoveTheServerAsItsStateAllows) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    bs_client c;
    // In this state the request has been sent but not answered, so a finish is out of turn and is
    // ignored. The same finish is accepted once the state is pending.
    c.bs->status = STATE_BS_INITIATED;
    EXPECT_EQ(bootstrap_handleFinish(c.ctx, c.bs->coapSession), COAP_IGNORE) << "finish before any command";
    c.bs->status = STATE_BS_PENDING;
    EXPECT_EQ(bootstrap_handleFinish(c.ctx, reinterpret_cast<void *>(0x55)), COAP_IGNORE) << "another session";
    EXPECT_EQ(bootstrap_handleFinish(c.ctx, c.bs->coapSession), COAP_204_CHANGED);
    EXPECT_EQ(c.ctx->bootstrapServerList->status, STATE_BS_FINISHED);
    EXPECT_EQ(bootstrap_getStatus(c.ctx), STATE_BS_FINISHED);

    // A 4.03 answer with the retry keys at 0 fails the bootstrap for a day.
    c.bs->status = STATE_BS_INITIATED;
    coap_packet reply;
    coap_packet_init(&reply, COAP_TYPE_ACK, COAP_403_FORBIDDEN, 9);
    coap_transaction_report rep{};
    // The server record's address travels in the 32-bit user data of the transaction, so it has to
    // fit in 32 bits for the handler to find the record again.
    rep.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.bs));
    prv_handleBootstrapReply(0, &rep, &reply);
    EXPECT_EQ(c.bs->status, STATE_BS_FAILED);
    EXPECT_EQ(c.bs->nextRegCycle, g_now + 86400);
    // Put back by hand before each reply, because the reply before it has already moved the record
    // on.
    c.bs->status = STATE_BS_INITIATED;
    coap_packet_init(&reply, COAP_TYPE_ACK, COAP_204_CHANGED, 9);
    prv_handleBootstrapReply(0, &rep, &reply);
    EXPECT_EQ(c.bs->status, STATE_BS_PENDING);
    c.bs->status = STATE_BS_INITIATED;
    // COAP_GET is a request code and no valid answer. The handler must count it as a failure and
    // not wait for a better one.
    coap_packet_init(&reply, COAP_TYPE_ACK, COAP_GET, 9);
    prv_handleBootstrapReply(0, &rep, &reply);
    EXPECT_EQ(c.bs->status, STATE_BS_FAILED) << "a method in an acknowledgement";
  });
}

TEST_F(Lwm2mCore, BootstrapDeleteAllKeepsTheBootstrapServersOwnInstances) {
  kt::run([&] {
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    bs_client c;
    object firmware(5);
    firmware.add(0, {});
    lwm2m_add_object(c.ctx, &firmware.rec);
    c.device.add(0, {});
    // Removes the instances of all objects except the bootstrap server's own security instance,
    // without which the client could not reach that server again.
    EXPECT_EQ(bootstrap_handleDeleteAll(c.ctx, c.bs->coapSession), COAP_202_DELETED);
    EXPECT_NE(c.security.find(0), nullptr);
    EXPECT_EQ(c.security.find(1), nullptr);
    EXPECT_EQ(c.server.find(0), nullptr);
    EXPECT_EQ(firmware.find(0), nullptr);
    // The command is tied to the session of the bootstrap server, so one from another session is
    // ignored.
    EXPECT_EQ(bootstrap_handleDeleteAll(c.ctx, reinterpret_cast<void *>(0x55)), COAP_IGNORE);
  });
}

// ---- files ----

TEST_F(Lwm2mCore, RegistrationStatusSurvivesARestart) {
  with_fs([] {
    lwm2m_server_t a{}, b{};
    a.shortID = 101;
    a.status = STATE_REGISTERED;
    a.location = lwm2m_strdup("/rd/5");
    a.lifetime = 300;
    a.registration = 900;
    a.isBootstrapped = 1;
    lwm2m_carrier_update_regstatus(&a);
    b.shortID = 102;
    b.status = STATE_REG_FAILED;
    b.nextRegCycle = 5000;
    lwm2m_carrier_update_regstatus(&b);
    // Writing server 101 a second time must replace its record in the file. The count stays at 2
    // and the later lifetime, 600, is the one read back.
    a.lifetime = 600;
    lwm2m_carrier_update_regstatus(&a);
    int fd = efs_open(LWM2M_REGSTATUS_FILE, EFS_O_RDONLY);
    // The file begins with four bytes, and the first of them holds the number of records.
    uint8_t head[4];
    ASSERT_EQ(efs_read(fd, head, 4), 4);
    EXPECT_EQ(head[0], 2) << "an update of a known server keeps the count";
    efs_close(fd);

    // A new client stands for the restart. Its server records are built from the objects first,
    // because the load fills in existing records, matched by short server id, and does not create
    // them.
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    c.add_server(0, 0, 101);
    c.add_server(1, 1, 102);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    ASSERT_EQ(lwm2m_carrier_load_regstatus(c.ctx), 0);
    lwm2m_server_t *ra = lwm2m_find_server(c.ctx->serverList, 101), *rb = lwm2m_find_server(c.ctx->serverList, 102);
    EXPECT_EQ(ra->status, STATE_REGISTERED);
    EXPECT_STREQ(ra->location, "/rd/5");
    EXPECT_EQ(ra->lifetime, 600u);
    EXPECT_EQ(ra->isBootstrapped, 1);
    EXPECT_EQ(rb->status, STATE_REG_FAILED);
    EXPECT_EQ(rb->nextRegCycle, 5000u);
    lwm2m_free(a.location);
  });
}

TEST_F(Lwm2mCore, RegistrationStatusCodesOutsideTheTableTaintTheFile) {
  with_fs([] {
    struct c {
      uint8_t code;
      int want;
      uint8_t status;
    } cases[] = {{12, 0, STATE_DEREGISTERED}, {13, -1, 0}, {9, 0, STATE_BS_FINISHED}};
    for (const c &t : cases) {
      // A file made by hand: four bytes of header with a count of 1, then one record of 160 bytes.
      // The short server id is at offset 156 of the record and the status code at 158.
      uint8_t file[4 + 160] = {1, 0, 0, 0};
      file[4 + 156] = 101;
      file[4 + 158] = t.code;
      // Truncated for each row, so that the file never holds more than the one record under test.
      int fd = efs_open(LWM2M_REGSTATUS_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
      ASSERT_EQ(efs_write(fd, file, sizeof file), static_cast<int32_t>(sizeof file));
      efs_close(fd);
      client k;
      ASSERT_EQ(k.configure(), COAP_NO_ERROR);
      k.add_server(0, 0, 101);
      ASSERT_EQ(object_getServers(k.ctx), 0);
      // A value that none of the rows expects, so that a match after the load proves that the load
      // wrote it.
      k.ctx->serverList->status = STATE_REG_PENDING;
      EXPECT_EQ(lwm2m_carrier_load_regstatus(k.ctx), t.want) << int(t.code);
      if (t.want == 0) {
        EXPECT_EQ(k.ctx->serverList->status, t.status) << int(t.code);
      }
    }
    efs_unlink(LWM2M_REGSTATUS_FILE);
    client none;
    EXPECT_EQ(lwm2m_carrier_load_regstatus(none.ctx), -1) << "no file";
  });
}

TEST_F(Lwm2mCore, FailedRegistrationWaitsOutTheCycleAcrossARestart) {
  with_fs([] {
    {
      // The block ends the first client's life, so what the second one knows can only come from
      // the file.
      client c;
      ASSERT_EQ(c.configure(), COAP_NO_ERROR);
      c.add_bootstrap(0);
      c.add_server(1, 0, 101);
      c.security.find(0)->res->at(1) = value::boolean(true);
      lwm2m_services.get_serverobj_isbootstrapped = [](lwm2m_object_t *, uint16_t) -> uint8_t { return 1; };
      uint32_t timeout = 5;
      ASSERT_EQ(lwm2m_step(c.ctx, &timeout), COAP_NO_ERROR);
      ASSERT_EQ(c.ctx->state, STATE_REGISTERING);
      // The failed registration is seen by the second step. As a bootstrap server is present, the
      // client reports the failure and then a new bootstrap, in that order.
      g_reg_status = STATE_REG_FAILED;
      ASSERT_EQ(lwm2m_step(c.ctx, &timeout), COAP_NO_ERROR);
      EXPECT_EQ(g_events, (std::vector<uint8_t>{LWM2M_EVENT_REGISTRATION_FAILED, LWM2M_EVENT_REBOOTSTRAPPING}));
    }
    EXPECT_EQ(lwm2m_load_bootstrap_retry_time(), 1000u + 86400u);
    // Clears the services and the clock but not the files. It also turns the saved state off, so
    // the next line has to turn it on again, and the clock has to be set after it.
    reset_services();
    lwm2m_config.PER_REGSTATUS_FEAT = 1;
    g_now = 2000;
    lwm2m_services.get_serverobj_isbootstrapped = [](lwm2m_object_t *, uint16_t) -> uint8_t { return 0; };
    client again;
    ASSERT_EQ(again.configure(), COAP_NO_ERROR);
    again.add_bootstrap(0);
    // The test loads the time into the context itself; the step then only compares it with the
    // clock.
    again.ctx->bootstrapRetryTime = lwm2m_load_bootstrap_retry_time();
    // Larger than the time left, so that the lowering can be seen: 1000 + 86400 - 2000 = 85400.
    // The client stays in its initial state until then.
    uint32_t timeout = 100000;
    ASSERT_EQ(lwm2m_step(again.ctx, &timeout), COAP_NO_ERROR);
    EXPECT_EQ(again.ctx->state, STATE_INITIAL);
    EXPECT_EQ(timeout, 1000u + 86400u - 2000u) << "the timeout is lowered to the time left";
  });
}

TEST_F(Lwm2mCore, RegisteredApplicationObjectsPersistAndChangesAskForAnUpdate) {
  with_fs([] {
    lwm2m_services.for_each_app_object = two_app_objects;
    client c;
    ASSERT_EQ(c.configure(), COAP_NO_ERROR);
    c.add_server(0, 0, 101);
    ASSERT_EQ(object_getServers(c.ctx), 0);
    // A global pointer to a context this test owns, so it is cleared again before the client goes
    // out of scope.
    lwm2m_client_context = c.ctx;
    lwm2m_server_t *s = c.ctx->serverList;
    s->status = STATE_REGISTERED;
    uint8_t buf[256];
    // Called for its side effect: it notes the application objects on the server record, and
    // storeRegisteredExtObj below takes them over as registered and saves them.
    ASSERT_GT(object_getRegisterPayload(c.ctx, s, buf, sizeof buf), 0);
    storeRegisteredExtObj(s, 1);
    ASSERT_NE(s->registeredExtObjs, nullptr);
    g_calls.clear();
    // The services still report the same set, object 9 included. That object is never recorded,
    // and its presence must not count as a change.
    extObjRegUpdateCheck(s);
    EXPECT_TRUE(g_calls.empty()) << "the same objects and instances";
    // Drops the copy in memory, so that the list found after the load can only have come from the
    // file.
    deleteExtObjInfoList(s->registeredExtObjs);
    s->registeredExtObjs = nullptr;
    ASSERT_EQ(loadRegisterdExtObj(c.ctx), 0);
    ASSERT_NE(s->registeredExtObjs, nullptr) << "read back from the file";
    // The same two objects, but 3303 now has instance 5 as well. One added instance is enough to
    // ask server 101 for an update, and the old list is dropped at the same time.
    lwm2m_services.for_each_app_object = [](void (*fn)(void *, uint16_t, const uint16_t *, uint16_t), void *arg) {
      static const uint16_t inst[] = {0, 4, 5};
      fn(arg, 3303, inst, 3);
      fn(arg, 3304, nullptr, 0);
    };
    extObjRegUpdateCheck(s);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"update 101 1"})) << "a new instance";
    EXPECT_EQ(s->registeredExtObjs, nullptr);
    s->status = STATE_REG_PENDING;
    lwm2m_client_context = nullptr;
  });
}

}  // namespace
