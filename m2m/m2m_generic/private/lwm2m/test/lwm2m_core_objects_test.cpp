// The client core's objects: the server object and its ties to security
// and access control, bootstrap and the endpoint list, management data and
// dynamic objects, and the agents' custom values in the read path.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ostra_lwm2m_state_machine.h"
#include "lwm2m_agent_env.h"
#include "nimb_os_task.h"
#include "tx_api.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_core_objects.h"
#include "lwm2m_mgmt_data.h"
#include "lwm2m_obj_if.h"
#include "lwm2m_serdes.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_sms_push.h"
#include "ostra_lwm2m_utils_files.h"

namespace {

// The four bytes of v go through the handler as they lie in memory. An accepted write returns 4
// and a refused one a negative number, and each call also checks that the change flag agrees: set
// on every accepted write, clear on every refused one.
int write_int(Lwm2mServerObject *s, int32_t inst, int32_t res, int32_t v, int32_t ri = 0) {
  bool changed = false;
  int r = Lwm2mServer_WriteHandler(s, 1, inst, res, ri, reinterpret_cast<const uint8_t *>(&v), 4, &changed);
  EXPECT_EQ(changed, r >= 0) << "resource " << res;
  return r;
}

// The text goes in without its terminator. The result is the number of bytes kept, which can be
// less than was given: eight characters written to the binding give 6.
int write_text(Lwm2mServerObject *s, int32_t inst, int32_t res, const std::string &t) {
  bool changed = false;
  return Lwm2mServer_WriteHandler(s, 1, inst, res, 0, reinterpret_cast<const uint8_t *>(t.data()),
                                  static_cast<uint16_t>(t.size()), &changed);
}

// One client's objects with a server instance 0 of short server id 101.
struct client {
  // The core objects keep using this configuration after init, since creating a server instance
  // raises a value in it. It therefore has to live as long as o and stay at the same address.
  lwm2m_client_config cfg{};
  Lwm2mCoreObjects o{};
  // A failed init is only recorded and the constructor goes on, because gtest's fatal assertions
  // return from the function and can't be used in a constructor.
  client(int customisation = 3) {
    // The defaults come first; called after the next line they would overwrite the bound set
    // there.
    lwm2m_config_defaults(&cfg);
    cfg.dm_lifetime_lower_bound = 5;  // raised to 12 by the first instance
    EXPECT_EQ(core_objects_init(&o, 1, customisation, &cfg), 0);
  }
  ~client() { core_objects_destroy(&o); }
  // Resource 0 holds the short server id, so inst and ssid are two separate numbers for one
  // server. The result is null if the instance can't be found, and it points to a record that goes
  // with the client.
  ServerInstance *add_server(int32_t inst, int32_t ssid) {
    EXPECT_EQ(Lwm2mServer_ObjectCreateHandler(&o.Server, 1, inst), inst);
    EXPECT_EQ(write_int(&o.Server, inst, 0, ssid), 4);
    return server_find_instance(&o.Server, inst);
  }
};

TEST(Lwm2mServerObject, WritesKeepLifetimeAndPeriodsConsistent) {
  lat::boot([] {
    client c;
    ServerInstance *s = c.add_server(0, 101);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.cfg.dm_lifetime_lower_bound, 12u) << "the configuration itself is raised";
    EXPECT_EQ(s->MinimumLifetime, 12);
    // The rows run in order, each against what the ones before it left. With the bound at 12, a
    // lifetime of 11 is refused and 12 taken. With a maximum period of 60, a minimum of 61 is
    // refused and 60, being equal, taken; then a maximum of 59 would fall below that minimum. A
    // maximum of -1 lifts the limit, so the minimum can go to 1000.
    const struct {
      int32_t res, value;
      int result;
    } cases[] = {{1, 11, -1}, {1, 12, 4}, {3, 60, 4}, {2, 61, -1}, {2, 60, 4}, {3, 59, -1}, {3, -1, 4}, {2, 1000, 4}};
    for (const auto &k : cases) EXPECT_EQ(write_int(&c.o.Server, 0, k.res, k.value), k.result) << k.res << "=" << k.value;
    EXPECT_EQ(s->Lifetime, 12);
    EXPECT_EQ(s->DefaultMinimumPeriod, 1000);
    EXPECT_EQ(s->DefaultMaximumPeriod, -1);
    // Server 101 holds -1 by now, so the 60 can't come from its instance: it is the fallback for
    // an id that no server has, and the failed lookup leaves a trace line.
    EXPECT_EQ(server_default_maximum_period(&c.o.Server, 7), 60) << "unknown server";
    EXPECT_TRUE(lat::traced("GetServerObjectByShortServerID 7 failed. Not found"));
  });
}

TEST(Lwm2mServerObject, BindingAndLifetimeAskForAnUpdateOnlyWhileRegistered) {
  lat::boot([] {
    client c;
    ServerInstance *s = c.add_server(0, 101);
    // The binding is stored at once whatever the state; only the request for a registration update
    // depends on being registered.
    EXPECT_EQ(write_text(&c.o.Server, 0, 7, "UQ"), 2);
    EXPECT_EQ(s->UpdatePending, 0) << "not registered yet";
    // This call takes the instance id, 0, while server_binding further down takes the short server
    // id, 101. Mixing up the two reaches another server or none.
    server_set_registration_state(&c.o.Server, 0, ServerState_Registered);
    EXPECT_EQ(write_text(&c.o.Server, 0, 7, "UQS"), 3);
    EXPECT_EQ(s->UpdatePending, 1);
    EXPECT_EQ(s->UpdateReasons, ServerUpdate_Binding);
    EXPECT_EQ(write_int(&c.o.Server, 0, 1, 300), 4);
    // Reasons add up as bits: the lifetime joins the binding that is still pending and doesn't
    // replace it.
    EXPECT_EQ(s->UpdateReasons, ServerUpdate_Binding | ServerUpdate_Lifetime);
    // A binding longer than the field is cut, never written past it.
    EXPECT_EQ(write_text(&c.o.Server, 0, 7, "UQSQUQSQ"), 6);
    // Room for three characters and the terminator. The getter cuts the six stored characters to
    // "UQS", ends the string and returns the 3 it copied, not the stored length.
    char b[4];
    EXPECT_EQ(server_binding(&c.o.Server, 101, b, sizeof b), 3);
    EXPECT_STREQ(b, "UQS");
    const void *v;
    uint16_t n;
    // The read handler gives the whole stored value with its length, so the string is built from n
    // and doesn't rely on a terminator.
    EXPECT_EQ(Lwm2mServer_ReadHandler(&c.o.Server, 1, 0, 7, 0, &v, &n), 205);
    EXPECT_EQ(std::string(static_cast<const char *>(v), n), "UQSQUQ");
  });
}

TEST(Lwm2mServerObject, DisableAndDeregisterLeaveServersThatNeverStarted) {
  lat::boot([] {
    client c;
    std::vector<int32_t> events;
    c.o.Server.ServerInfoEventArg = &events;
    // The hook is a plain function pointer, so the lambda can't capture and gets the vector
    // through the argument. It is set before any server exists, so the empty list checked below
    // also shows that creating servers raises no event.
    c.o.Server.ServerInfoEvent = [](void *arg, int32_t e, int32_t) { static_cast<std::vector<int32_t> *>(arg)->push_back(e); };
    ServerInstance *a = c.add_server(0, 101), *b = c.add_server(1, 102), *d = c.add_server(2, 103);
    // The handler reports success even though nothing happens: a server that never started has no
    // registration to give up, so its state stays and no event goes out.
    EXPECT_EQ(Lwm2mServer_DisableHandler(&c.o.Server, 1, 0, 4, nullptr, 0), 0);
    EXPECT_EQ(a->RegistrationState, ServerState_NotStarted);
    EXPECT_TRUE(events.empty());
    server_set_registration_state(&c.o.Server, 1, ServerState_Registered);
    server_set_registration_state(&c.o.Server, 2, ServerState_Left);
    // Any nonzero value will do; it is there to show that disabling clears it.
    b->RegistrationValue = 9;
    EXPECT_EQ(Lwm2mServer_DisableHandler(&c.o.Server, 1, 1, 4, nullptr, 0), 0);
    EXPECT_EQ(b->RegistrationState, ServerState_Disabled);
    EXPECT_EQ(b->RegistrationValue, 0);
    // Exactly one event in all: neither the first disable nor the two direct state changes above
    // added one.
    EXPECT_EQ(events, std::vector<int32_t>{ServerEvent_Disabled});
    EXPECT_EQ(server_is_disabled(&c.o.Server, 102), 1);
    // The three servers cover the cases: one that never started and one that already left stay as
    // they are, while the disabled one still moves on to deregister.
    Lwm2mCore_DeregisterAllServers(&c.o.Server);
    EXPECT_EQ(a->RegistrationState, ServerState_NotStarted);
    EXPECT_EQ(b->RegistrationState, ServerState_Deregister);
    EXPECT_EQ(d->RegistrationState, ServerState_Left);
  });
}

TEST(Lwm2mServerObject, SecurityAndAccessControlFollowTheServers) {
  lat::boot([] {
    client c;
    ServerInstance *s = c.add_server(0, 101);
    ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&c.o.Security, 0, 0), 0);
    bool changed;
    int32_t ssid = 101;
    // Resource 10 is the short server id, and it is what ties this security instance to server
    // instance s. The identity and the key written next are checked in s, not in the security
    // object.
    ASSERT_EQ(Lwm2mSecurity_WriteHandler(&c.o.Security, 0, 0, 10, 0, reinterpret_cast<uint8_t *>(&ssid), 4, &changed), 4);
    ASSERT_EQ(Lwm2mSecurity_WriteHandler(&c.o.Security, 0, 0, 3, 0, reinterpret_cast<const uint8_t *>("ident"), 5, &changed), 5);
    // The identity is compared by its length field, as a value of raw bytes has no terminator to
    // count on.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->PskIdentity), s->PskIdentityLength), "ident");
    uint8_t key[64];
    // A nonzero pattern in all 64 bytes shows up a copy that stops early or ends with a zero.
    memset(key, 0xA5, sizeof key);
    ASSERT_EQ(Lwm2mSecurity_WriteHandler(&c.o.Security, 0, 0, 5, 0, key, 64, &changed), 64);
    EXPECT_EQ(s->SecretKeyLength, 64u) << "a full-size secret is copied whole";
    EXPECT_EQ(memcmp(s->SecretKey, key, 64), 0);
    // A new access-control instance asks registered servers for an update.
    EXPECT_GE(Lwm2mACL_ObjectCreateHandler(&c.o.Acl, 2, 0), 0);
    // The server hasn't registered yet, so the new access-control instance leaves no update
    // pending. The next one does, as the state in between counts as registered.
    EXPECT_EQ(s->UpdatePending, 0);
    server_set_registration_state(&c.o.Server, 0, ServerState_RegisteredUpdate);
    EXPECT_GE(Lwm2mACL_ObjectCreateHandler(&c.o.Acl, 2, 1), 0);
    EXPECT_EQ(s->UpdateReasons, ServerUpdate_Objects);
  });
}

TEST(Lwm2mSecurityObject, TheServerSmsNumberJoinsTheAgentsPushWhiteList) {
  lat::boot([] {
    // The push handle belongs to the task that makes the write, so the writes, the handle and the
    // checks all have to run in the same task.
    lat::on_task("KRV", [] {
      client c;
      ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&c.o.Security, 0, 0), 0);
      bool changed;
      const std::string number = "+393331234567";
      // No push handle open for this task yet: refused, and traced.
      EXPECT_EQ(Lwm2mSecurity_WriteHandler(&c.o.Security, 0, 0, 9, 0, reinterpret_cast<const uint8_t *>(number.data()),
                                           static_cast<uint16_t>(number.size()), &changed),
                LWM2M_SECURITY_SMS_NUMBER_SIZE);
      // The write returns the full number size whether or not the white-listing worked, so the
      // trace line is the only sign of the refusal.
      EXPECT_TRUE(lat::traced("Error in whitelisting server SMS number"));
      int32_t push = -1;
      ASSERT_EQ(ostra_lwm2m_sms_push_open(&push), 0);
      // Opening the push handle isn't enough: the security object finds it through the task's own
      // record, so the handle is stored there and then marked as in use.
      ASSERT_EQ(setTaskLwm2mHandle(0, LWM2M_HND_SMS_PUSH, static_cast<uint32_t>(push)), 0);
      ASSERT_EQ(setTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH, 1), 0);
      int32_t found[1] = {-1};
      // Going in, count is the room in found. It is set again before each match because the call
      // can change it.
      uint32_t count = 1;
      EXPECT_EQ(ostra_lwm2m_sms_push_match(number.c_str(), found, &count), 0) << "not before the write";
      // The refusal above left the error line in the trace, and the check that it is absent would
      // otherwise find that old one.
      lat::clear_lines();
      // An empty number whitelists nothing (it would match any sender).
      EXPECT_EQ(Lwm2mSecurity_WriteHandler(&c.o.Security, 0, 0, 9, 0, reinterpret_cast<const uint8_t *>(""), 0, &changed),
                LWM2M_SECURITY_SMS_NUMBER_SIZE);
      EXPECT_EQ(Lwm2mSecurity_WriteHandler(&c.o.Security, 0, 0, 9, 0, reinterpret_cast<const uint8_t *>(number.data()),
                                           static_cast<uint16_t>(number.size()), &changed),
                LWM2M_SECURITY_SMS_NUMBER_SIZE);
      EXPECT_FALSE(lat::traced("Error in whitelisting server SMS number"));
      count = 1;
      EXPECT_EQ(ostra_lwm2m_sms_push_match(number.c_str(), found, &count), 1);
      EXPECT_EQ(found[0], push);
      count = 1;
      // This number was never listed. An entry made from the empty number would match it too, so
      // the 0 here also proves that the empty write added nothing.
      EXPECT_EQ(ostra_lwm2m_sms_push_match("+391111111", found, &count), 0);
      ostra_lwm2m_sms_push_close(push);
    });
  });
}

// Bootstrap on a clock of the test's and hooks that record what went out.
struct boot_client : client {
  // Milliseconds. The clock moves only when a test changes it, so a wait can be checked to the
  // last millisecond.
  uint64_t now = 1000000;
  bool net = true;
  std::vector<std::string> sent;
  // The handler and its context belong to the one request still waiting for an answer; null means
  // none is waiting. A new request overwrites both, so answer the first before sending another.
  BootstrapResponseHandler handler = nullptr;
  void *context = nullptr;
  int finished = 0;
  // The hooks get this object's own address as their argument, so it must not be copied or moved
  // once built.
  boot_client() : client(3) {
    Lwm2mBootstrapClient &b = o.Bootstrap;
    b.Arg = this;
    b.Clock = [](void *a) { return static_cast<boot_client *>(a)->now; };
    b.NetRegistered = [](void *a) { return static_cast<int>(static_cast<boot_client *>(a)->net); };
    // Nothing is sent. The hook notes the address, keeps what is needed to answer later and
    // returns 0 for accepted, so the test decides when and how the server replies.
    b.SendPost = [](void *a, const char *uri, BootstrapResponseHandler h, void *ctx) {
      auto *t = static_cast<boot_client *>(a);
      t->sent.push_back(uri);
      t->handler = h;
      t->context = ctx;
      return 0;
    };
    b.Finished = [](void *a) { static_cast<boot_client *>(a)->finished++; };
    strcpy(b.EndpointName, "dev1");
    EXPECT_EQ(Lwm2mSecurity_ObjectCreateHandler(&o.Security, 0, 0), 0);
    bool ch;
    const char *uri = "coaps://127.0.0.1:5684";
    Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 0, 0, reinterpret_cast<const uint8_t *>(uri),
                               static_cast<uint16_t>(strlen(uri)), &ch);
  }
  // This runs before the base destructor, so the handler is still called while the core objects
  // exist. The code -1 stands for a request that got no answer.
  ~boot_client() {
    if (handler) handler(context, -1);  // the request context goes with its answer
  }
  // The time goes in through the security object's write handler, as a server would set it, and
  // not straight into the bootstrap client.
  void hold_off(int32_t seconds) {
    bool ch;
    Lwm2mSecurity_WriteHandler(&o.Security, 0, 0, 11, 0, reinterpret_cast<uint8_t *>(&seconds), 4, &ch);
  }
  // The start time is put on the test's clock, so that every wait in the new state counts from
  // now.
  void enter(int state) {
    core_set_bootstrap_state(&o.Bootstrap, state);
    o.Bootstrap.StartTime = now;
  }
  // The handler is taken out before it is called. If the call sends a new request, the handler
  // that one stores is kept, and the destructor can't answer the same context twice. A request
  // must be waiting, or this calls a null pointer.
  void answer(int code) {
    BootstrapResponseHandler h = handler;
    handler = nullptr;
    h(context, code);
  }
};

TEST(Lwm2mBootstrap, FactorySettingsNeedNoRequestAndServersAreToRegister) {
  lat::boot([] {
    boot_client t;
    ServerInstance *s = t.add_server(0, 101);
    // With factory settings a single pass goes straight to the end state, without a request, and
    // the server is marked for registration in the same pass.
    t.o.Bootstrap.FactoryBootstrapped = true;
    bootstrap_process(&t.o.Bootstrap);
    EXPECT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_Bootstrapped);
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(s->RegistrationState, ServerState_ToRegister);
  });
}

TEST(Lwm2mBootstrap, TheRequestWaitsForHoldOffAndTheLeastTimeAndTheNetwork) {
  lat::boot([] {
    // The wait is the longer of the hold-off and the least time. 200 seconds give 200000 ms; 10
    // seconds would give only 10000 ms, so the least time counts instead.
    const struct {
      int32_t hold_off;
      uint64_t due_ms;
    } cases[] = {{200, 200000}, {10, BOOTSTRAP_TIMEOUT_MS}};
    for (const auto &k : cases) {
      // A new client for each row, so that the sent list starts empty and the clock at its first
      // value.
      boot_client t;
      t.hold_off(k.hold_off);
      t.enter(BootstrapState_HoldOff);
      uint64_t start = t.now;
      // One millisecond short of the due time: nothing may go out yet.
      t.now = start + k.due_ms - 1;
      bootstrap_process(&t.o.Bootstrap);
      EXPECT_TRUE(t.sent.empty()) << k.hold_off;
      t.now = start + k.due_ms;
      t.net = false;
      // The wait is over but the network is missing. The request is put off, not dropped: the next
      // pass, at the same clock time, sends it.
      bootstrap_process(&t.o.Bootstrap);
      EXPECT_TRUE(t.sent.empty()) << "network not registered";
      t.net = true;
      bootstrap_process(&t.o.Bootstrap);
      ASSERT_EQ(t.sent.size(), 1u) << k.hold_off;
      // The address is the server URI from the security object with "/bs" and the endpoint name
      // added.
      EXPECT_EQ(t.sent[0], "coaps://127.0.0.1:5684/bs?ep=dev1");
      EXPECT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_RequestSent);
      EXPECT_TRUE(t.o.Bootstrap.BootstrapRequired);
    }
  });
}

TEST(Lwm2mBootstrap, AnswersAndFinishMoveTheState) {
  lat::boot([] {
    boot_client t;
    t.enter(BootstrapState_HoldOff);
    t.now += BOOTSTRAP_TIMEOUT_MS;
    // This pass has to send the request, because answer() needs the handler it leaves behind.
    bootstrap_process(&t.o.Bootstrap);
    // A CoAP code byte is the class times 32 plus the detail: 4 * 32 + 4 = 132.
    t.answer(132);  // 4.04
    EXPECT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_Failed);
    // Sending directly skips the wait that a retry would otherwise go through.
    bootstrap_send_request(&t.o.Bootstrap, 0);
    t.answer(204);
    EXPECT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_WaitFinish);
    EndpointRecord *e = endpoint_list_find_for_request(&t.o.Bootstrap.Endpoints, "/bs");
    ASSERT_NE(e, nullptr);
    // None of these start values is one the handler should give, so each check below shows that it
    // really set the field.
    int type = 0, length = -1, code = 0;
    // Only a POST finishes the bootstrap. Any other method gives -1 with 4.05, and the state stays
    // as it was, which the accepted POST next depends on.
    EXPECT_EQ(e->Handler(CoapMethod_Put, &t.o.Bootstrap, "/bs", nullptr, 0, &type, &length, &code), -1);
    EXPECT_EQ(code, 405);
    EXPECT_EQ(type, 65535);
    EXPECT_EQ(e->Handler(CoapMethod_Post, &t.o.Bootstrap, "/bs", nullptr, 0, &type, &length, &code), 0);
    EXPECT_EQ(code, 204);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(t.finished, 1);
    EXPECT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_Bootstrapped);
    // The handler returns 0 here although the code is 400: its result says that the request was
    // dealt with, and the code says how. The finish hook isn't called again.
    EXPECT_EQ(e->Handler(CoapMethod_Post, &t.o.Bootstrap, "/bs", nullptr, 0, &type, &length, &code), 0);
    EXPECT_EQ(code, 400) << "a second finish";
    EXPECT_EQ(t.finished, 1);
  });
}

TEST(Lwm2mBootstrap, NoFinishFailsAndTheRetryRemovesTheBootstrapDirectory) {
  lat::boot([] {
    boot_client t;
    t.o.Bootstrap.WorkingDir = "lwm2m/VZW/";
    // This path starts with a slash and the working directory doesn't, yet both lead to the same
    // file, as the existence checks below show.
    ASSERT_EQ(lat::put("/lwm2m/VZW/BST/1_0", "x"), 0);
    t.enter(BootstrapState_WaitFinish);
    t.now += BOOTSTRAP_TIMEOUT_MS;
    // The first pass after the time only notes the failure and counts it; the retry needs a pass
    // of its own.
    bootstrap_process(&t.o.Bootstrap);
    EXPECT_TRUE(lat::traced("No bootstrap finished after 180 seconds, retrying..."));
    ASSERT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_Failed);
    EXPECT_EQ(t.o.Bootstrap.FailureCount, 1u);
    // The wait counts from the request: over already, but only a registered
    // network brings the retry.
    t.net = false;
    bootstrap_process(&t.o.Bootstrap);
    EXPECT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_Failed);
    // This call returns 0 when the file exists. The directory must still be there while no retry
    // can start.
    EXPECT_EQ(ostra_lwm2m_utils_files_exists("lwm2m/VZW/BST/1_0"), 0);
    t.net = true;
    bootstrap_process(&t.o.Bootstrap);
    // The retry goes back to the start state and doesn't send a request at once.
    EXPECT_EQ(core_get_bootstrap_state(&t.o.Bootstrap), BootstrapState_Start);
    // Anything but 0 means not there: the file is gone, and so is the directory that held it.
    EXPECT_NE(ostra_lwm2m_utils_files_exists("lwm2m/VZW/BST/1_0"), 0);
    EXPECT_NE(ostra_lwm2m_utils_files_isDir("lwm2m/VZW/BST/"), 0);
  });
}

TEST(Lwm2mBootstrap, EndpointsMatchByPrefixAndByLongerPaths) {
  lat::boot([] {
    Lwm2mList l;
    endpoint_list_init(&l);
    EXPECT_EQ(endpoint_list_add(&l, "/3", nullptr), 0);
    EXPECT_EQ(endpoint_list_add(&l, "/bs", nullptr), 0);
    // Adding a path that is already listed succeeds but makes no second record, hence the count of
    // 2 after three additions.
    EXPECT_EQ(endpoint_list_add(&l, "/3", nullptr), 0);
    int n = 0;
    LWM2M_LIST_FOR(EndpointRecord, e, &l) n++;
    EXPECT_EQ(n, 2);
    // A request for a deeper path finds the record of the path above it: "/3/0/1" is served by
    // "/3".
    EndpointRecord *e = endpoint_list_find_for_request(&l, "/3/0/1");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Path, "/3");
    EXPECT_STREQ(e->Root, "/");
    // This lookup compares only the leading characters, so text that goes on without a slash still
    // matches "/bs".
    e = endpoint_list_find(&l, "/bs-anything");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Path, "/bs");
    EXPECT_EQ(endpoint_list_find_for_request(&l, "/4/0"), nullptr);
    EXPECT_EQ(endpoint_list_remove(&l, "/3"), 0);
    // The second removal fails, which shows that the repeated addition left no hidden copy.
    EXPECT_EQ(endpoint_list_remove(&l, "/3"), -1);
    endpoint_list_destroy(&l);
    EXPECT_TRUE(lwm2m_list_empty(&l));
  });
}

TEST(Lwm2mBootstrap, AppliedConfigurationBecomesASecurityAndAServerInstance) {
  lat::boot([] {
    client c(0);
    // Starting from zeros, every field not set below is 0 and every text empty.
    BootstrapInfo info{};
    strcpy(info.ServerURI, "coap://127.0.0.1:5683");
    info.SecurityMode = 3;
    info.ServerID = 7;
    info.HoldOffTime = 10;
    info.ShortServerID = 7;
    info.Lifetime = 3600;
    info.DefaultMaximumPeriod = 300;
    strcpy(info.Binding, "UQ");
    ASSERT_EQ(BootstrapInformation_Apply(&c.o.Bootstrap, &info), 0);
    SecurityInstance *sec = security_find_instance(&c.o.Security, 1);
    ASSERT_NE(sec, nullptr) << "the first free id counting up from 1";
    EXPECT_STREQ(sec->ServerURI, "coap://127.0.0.1:5683");
    EXPECT_EQ(sec->SecurityMode, 3);
    EXPECT_EQ(sec->ShortServerID, 7);
    EXPECT_EQ(sec->ClientHoldOffTime, 10);
    // The server instance gets the same id as the security instance, 1.
    ServerInstance *srv = server_find_instance(&c.o.Server, 1);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->ShortServerID, 7);
    EXPECT_EQ(srv->Lifetime, 3600);
    EXPECT_STREQ(srv->Binding, "UQ");
    // The hold-off of 10 from the configuration went to the security instance only; the server's
    // timer has a value of its own.
    EXPECT_EQ(srv->ClientHoldOffTimer, 30);
    EXPECT_EQ(srv->RegistrationState, ServerState_ToRegister);
    EXPECT_TRUE(object_tree_exists(c.o.Data.Objects, 1, 1, LWM2M_SERVER_VZW_RESOURCE, 1));
  });
}

TEST(Lwm2mBootstrap, SavedObjectsKeepTheirKeyAndTakeTheSavedUri) {
  lat::boot([] {
    client c(3);
    // The saved URI is the line whose key is 0_0; the line before it is there to be passed over.
    // Lines end with a carriage return and a line feed.
    ASSERT_EQ(lat::put("/lwm2m/KRV/0_0_STS", "x=1\r\n0_0=coaps://127.0.0.1:5684\r\n"), 0);
    Lwm2mBootstrapClient &b = c.o.Bootstrap;
    b.WorkingDir = "lwm2m/KRV/";
    b.FileRoot = true;
    b.WorkingDirKind = 2;
    // The double only reports that saved objects were loaded. The test makes the saved instance
    // itself, just below.
    b.LoadSavedObjects = [](void *, const char *) { return 1; };
    // The saved security instance 1 as the file loading left it.
    ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&c.o.Security, 0, 1), 1);
    bool ch;
    Lwm2mSecurity_WriteHandler(&c.o.Security, 0, 1, 3, 0, reinterpret_cast<const uint8_t *>("saved"), 5, &ch);
    // The tree is a separate record of what exists, so the instance made above is entered here as
    // well.
    object_tree_add_instance(c.o.Data.Objects, 0, 1);
    BootstrapInfo info{};
    // It differs from the saved URI, so the check below can tell which of the two was used.
    strcpy(info.ServerURI, "coap://127.0.0.1:1");
    strcpy(info.PublicKeyOrIdentity, "configured");
    ASSERT_EQ(BootstrapInformation_Apply(&b, &info), 0);
    SecurityInstance *s = security_find_instance(&c.o.Security, 2);
    ASSERT_NE(s, nullptr) << "1 is taken";
    // The two fields come from different places: the URI from the saved file, over the configured
    // one, and the identity from the configuration.
    EXPECT_STREQ(s->ServerURI, "coaps://127.0.0.1:5684");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->PublicKeyOrIdentity)), "configured") << "the new instance had none";
    EXPECT_EQ(server_find_instance(&c.o.Server, 2), nullptr) << "the saved objects bring their servers";
  });
}

// A dynamic object 5000 with an Integer resource 1 (read and write) and a
// String resource 2 (read only, so white-listed).
struct dynamic_client : client {
  dynamic_client() {
    // The management data and the custom values live outside the core objects and outlast a
    // client, so they are cleared before use and again in the destructor.
    mgmt_reset_state();
    obj_if_reset_state();
    // The 500 instances asked for here and the 20 resource instances of resource 1 are both above
    // what is held; the limits test sees them cut to 100 and 10.
    DynamicObjectDefinition od = {5000, "Dyn", 0, 500};
    EXPECT_EQ(dynamic_define_object(&o, &od), 0);
    DynamicResourceDefinition r1 = {5000, 1, "Int", ResourceTypeEnum_TypeInteger, Operations_RW, 0, 20};
    DynamicResourceDefinition r2 = {5000, 2, "Str", ResourceTypeEnum_TypeString, Operations_R, 0, 1};
    // The resources refer to object 5000, so it is defined before them.
    EXPECT_EQ(dynamic_define_resource(&o, &r1), 0);
    EXPECT_EQ(dynamic_define_resource(&o, &r2), 0);
  }
  // The shared state is cleared while the core objects still exist, since the base destructor runs
  // after this one.
  ~dynamic_client() {
    mgmt_reset_state();
    obj_if_reset_state();
  }
  // For a write, data points to the value to store and size gives its length; for a read, both are
  // filled in. Operations that carry no value pass null for them.
  int op(int32_t operation, int32_t inst, int32_t res, int32_t ri, void **data, uint32_t *size, bool *changed) {
    return dynamic_object_handler(&o, operation, 5000, inst, res, ri, data, size, changed);
  }
};

TEST(Lwm2mDynamicObject, LimitsAreCutToWhatTheAgentHolds) {
  lat::boot([] {
    dynamic_client c;
    MgmtObject *m = mgmt_get_object(&c.o, 5000, false, nullptr, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->InstanceLimit, 100u);
    EXPECT_EQ(m->Kind, ObjectKind_Dynamic);
    for (int32_t i : {0, 1, 2}) EXPECT_EQ(dynamic_create_instance(&c.o, 5000, i), 0);
    // A new limit below the number of existing instances is refused. With three instances, 2
    // leaves the limit at 100 and a trace line says why.
    uint32_t two = 2;
    mgmt_get_object(&c.o, 5000, false, &two, 0);
    EXPECT_EQ(m->InstanceLimit, 100u) << "three instances exist";
    EXPECT_TRUE(lat::traced("Value shall be greater than 3"));
    MgmtInstance *i = mgmt_get_instance(&c.o, 5000, 0, nullptr, false);
    ASSERT_NE(i, nullptr);
    // Each resource instance has its own slot, and an Integer slot is 8 bytes wide. Counting those
    // of resource 1 gives 10, although its definition asked for 20.
    int slots = 0;
    LWM2M_LIST_FOR(DynamicValueRecord, v, i->Values)
    if (v->ResourceID == 1)
      for (const auto &s : v->Slots) slots += s.Size == 8;
    EXPECT_EQ(slots, 10);
    EXPECT_EQ(dynamic_create_instance(&c.o, 5000, 0), -1);
    EXPECT_TRUE(lat::traced("Create Instance /5000/0 failed. Already exist."));
    // A resource instance of -1 asks about the resource itself, here resource 1 of the last
    // instance made.
    EXPECT_TRUE(object_tree_exists(c.o.Data.Objects, 5000, 2, 1, -1));
    AclInstance *a = acl_find_by_object_instance(&c.o.Acl, 5000, 2);
    ASSERT_NE(a, nullptr) << "each instance gets its access rights";
    EXPECT_EQ(a->Owner, 65535);
  });
}

TEST(Lwm2mDynamicObject, WritesAreCheckedByTypeAndReadsByInstance) {
  lat::boot([] {
    dynamic_client c;
    ASSERT_EQ(dynamic_create_instance(&c.o, 5000, 3), 0);
    // It starts out true, so the check after the refused write shows that the handler clears it.
    bool changed = true;
    int16_t small = 5;
    void *d = &small;
    uint32_t n = 2;
    EXPECT_EQ(c.op(DynamicOp_Write, 3, 1, 0, &d, &n, &changed), 500);
    EXPECT_TRUE(lat::traced("Wrong integer byte size: 2"));
    EXPECT_FALSE(changed);
    // Four bytes go in and eight come out. Minus one shows that the sign is carried over: filled
    // up with zeros, the value would read back as 4294967295.
    int32_t minus = -1;
    d = &minus;
    n = 4;
    EXPECT_EQ(c.op(DynamicOp_Write, 3, 1, 4, &d, &n, &changed), 204);
    EXPECT_TRUE(changed);
    void *out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(c.op(DynamicOp_Read, 3, 1, 4, &out, &size, nullptr), 205);
    ASSERT_EQ(size, 8u);
    int64_t v;
    memcpy(&v, out, 8);
    EXPECT_EQ(v, -1);
    // With 10 slots the last resource instance is 9, so 10 is the first one refused.
    EXPECT_EQ(c.op(DynamicOp_Read, 3, 1, 10, &out, &size, nullptr), 500);
    EXPECT_EQ(c.op(DynamicOp_Read, 9, 1, 0, &out, &size, nullptr), 500) << "no such instance";
    // With no resource given, the whole instance is deleted. It has to go from both the management
    // data and the object tree, and the two checks below look at each.
    EXPECT_EQ(c.op(DynamicOp_Delete, 3, -1, -1, nullptr, nullptr, nullptr), 202);
    EXPECT_EQ(mgmt_get_instance(&c.o, 5000, 3, nullptr, false), nullptr);
    EXPECT_FALSE(object_tree_exists(c.o.Data.Objects, 5000, 3, -1, -1));
  });
}

TEST(Lwm2mDynamicObject, ExecuteReachesTheAgentOnlyWhileItIsActive) {
  lat::boot([] {
    dynamic_client c;
    ASSERT_EQ(dynamic_create_instance(&c.o, 5000, 3), 0);
    // The queue belongs to agent 1, the same number that the task takes as its identifier below;
    // the posted message is read back from it.
    ASSERT_EQ(lwm2m_primitive_create(1), 0);
    lat::on_task("VZW", [&] {
      ASSERT_EQ(setTaskIdentifier(0, 1), 0);
      ASSERT_EQ(setTaskCurrentAction(0, 1), 0);
      EXPECT_EQ(c.op(DynamicOp_Execute, 3, 1, 2, nullptr, nullptr, nullptr), 500) << "no state machine";
      ASSERT_EQ(lwm2m_sm_init(1, nullptr, 0), 0);
      EXPECT_EQ(c.op(DynamicOp_Execute, 3, 1, 2, nullptr, nullptr, nullptr), 500) << "running but not enabled";
      uint8_t id = 0;
      void *p = nullptr;
      // Neither refused execute may leave a message behind, or the agent would act on it later.
      EXPECT_EQ(lwm2m_primitive_get(1, &id, &p), -1) << "nothing was posted";
      // The state is set by hand, without the steps that would normally lead to it.
      lwm2m_sm_record()->state = LWM2M_SM_ACTIVE;
      EXPECT_EQ(c.op(DynamicOp_Execute, 3, 1, 2, nullptr, nullptr, nullptr), 200);
      ASSERT_EQ(lwm2m_primitive_get(1, &id, &p), 0);
      EXPECT_EQ(id, OSTRA_INFO_IND);
      auto *info = static_cast<lwm2m_info_record *>(p);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->type, 2);
      // The fields carry the path that was executed, in order: object, instance, resource and
      // resource instance.
      EXPECT_EQ(info->field[0], 5000u);
      EXPECT_EQ(info->field[1], 3u);
      EXPECT_EQ(info->field[2], 1u);
      EXPECT_EQ(info->field[3], 2u);
      // Whoever takes the message from the queue owns it and has to free it.
      nimb_os_free(p);
      // A state machine that has gone back to idle refuses again, just as before it was enabled.
      lwm2m_sm_record()->state = LWM2M_SM_IDLE;
      EXPECT_EQ(c.op(DynamicOp_Execute, 3, 1, 2, nullptr, nullptr, nullptr), 500) << "idle";
      EXPECT_EQ(lwm2m_sm_free(), 0);
      setTaskCurrentAction(0, 0);
    });
  });
}

// Two agent tasks add instances to one object at once: the limit holds
// and no instance is lost or doubled.
TEST(Lwm2mDynamicObject, TwoTasksFillOneObjectUpToItsLimit) {
  lat::boot([] {
    dynamic_client c;
    // The semaphore starts at 0, so each wait below blocks until a task has put it once at its
    // end.
    nimb_os_sem_t done = nullptr;
    nimb_os_attr_t attr = nullptr;
    ASSERT_EQ(nimb_os_sem_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_SEM_ITEM_COUNT,
                                      0u, reinterpret_cast<uint32_t>("done"), 0u), 0u);
    ASSERT_EQ(nimb_os_sem_init(&done, &attr), 0u);
    // The attribute is needed only to create the semaphore, so it can go straight away.
    nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    // The jobs live on this function's stack, which is fine only because it waits for both tasks
    // before it leaves.
    struct job {
      Lwm2mCoreObjects *o;
      int32_t first;
      nimb_os_sem_t done;
      int made;
    } a{&c.o, 0, done, 0}, b{&c.o, 1, done, 0};
    // The task entry is a plain function with one integer argument, so the lambda captures nothing
    // and the job's address travels as that integer.
    auto filler = [](ULONG arg) {
      auto *j = reinterpret_cast<job *>(arg);
      // Even ids from one task, odd from the other: 120 asked for, 100 fit.
      for (int32_t id = j->first; id < 240; id += 2)
        if (mgmt_get_instance(j->o, 5000, id, nullptr, true)) j->made++;
      // This comes last: once both tasks have put it, the main body reads the counters and deletes
      // the tasks.
      nimb_os_sem_put(j->done);
    };
    nimb_task_record *t[2] = {};
    ASSERT_EQ(nimb_os_task_create(&t[0], "fa", filler, reinterpret_cast<ULONG>(&a), 16384, 100, 100), 0u);
    ASSERT_EQ(nimb_os_task_create(&t[1], "fb", filler, reinterpret_cast<ULONG>(&b), 16384, 100, 100), 0u);
    nimb_os_sem_get(done, 0xFFFFFFFFu);
    nimb_os_sem_get(done, 0xFFFFFFFFu);
    for (auto *x : t) nimb_os_task_delete(x);
    nimb_os_sem_deinit(done);
    int count = 0;
    mgmt_get_instance(&c.o, 5000, 0, &count, false);
    EXPECT_EQ(count, 100);
    // The two tasks ask for 240 ids in all. How the 100 that fit are shared between them depends
    // on the scheduling, so only the sum is checked.
    EXPECT_EQ(a.made + b.made, 100);
    // The mutex went back: this task takes it and finds every instance once.
    MgmtObject *m = mgmt_get_object(&c.o, 5000, false, nullptr, 0);
    nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
    // One counter for each id from 0 to 239. An id that both checks missed would show up here as a
    // 2.
    std::vector<int> seen(240);
    LWM2M_LIST_FOR(MgmtInstance, i, &m->Instances) seen[i->InstanceID]++;
    for (int n : seen) EXPECT_LE(n, 1);
  });
}

ResourceKey key(uint16_t o, uint16_t i, uint16_t r, uint16_t ri) { return ResourceKey{o, i, r, ri}; }

TEST(Lwm2mCustomValues, ListsOfOneAgentAndTheCommonList) {
  lat::boot([] {
    obj_if_reset_state();
    ResourceKey k0 = key(3, 0, 9, 0), kc = key(3, 0, 10, 0), k2 = key(3, 0, 11, 0);
    int32_t v = 7;
    ValueSlot s = {4, reinterpret_cast<uint8_t *>(&v)};
    ASSERT_EQ(white_list_add(1, &k0, &s, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
    ASSERT_EQ(white_list_add(9, &kc, &s, ResourceTypeEnum_TypeInteger, CustomStore_None), 0) << "above 6: common";
    ASSERT_EQ(white_list_add(2, &k2, &s, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
    // A key without a resource instance finds the entry listed for resource instance 0.
    ResourceKey none = key(3, 0, 9, LWM2M_KEY_NONE);
    EXPECT_EQ(white_list_check(1, &none), 0);
    // The agent number is cast for the message, because a uint8_t would be printed as a character.
    for (uint8_t agent = 0; agent <= COMMON_AGENT; agent++) EXPECT_EQ(white_list_check(agent, &kc), 0) << int(agent);
    EXPECT_EQ(white_list_check(2, &k2), 0);
    // 0 means listed and 6 not listed: an entry of agent 2 is invisible to agent 3, and one of
    // agent 1 to agent 0.
    EXPECT_EQ(white_list_check(3, &k2), 6);
    EXPECT_EQ(white_list_check(0, &k0), 6);
    obj_if_reset_state();
  });
}

std::string file(const std::string &path) {
  lwm2m_generic_data v{0, nullptr};
  if (getContentFromFileAsValue(path.c_str(), &v) != 0) return "<none>";
  std::string s(reinterpret_cast<char *>(v.data), v.length);
  ostra_lwm2m_utils_free_generic_data(&v);
  return s;
}

// The start value -12345 survives when there is no value or its size isn't 4, so a caller can tell
// that from a real number. The value belongs to the caller and is freed here whatever its size.
int32_t get_int(const ResourceKey &k, int *result) {
  const void *v = nullptr;
  uint32_t n = 0;
  *result = ostra_lwm2m_get_custom(&k, &v, &n);
  int32_t x = -12345;
  if (v && n == 4) memcpy(&x, v, 4);
  nimb_os_free(const_cast<void *>(v));
  return x;
}

ResourceType integer_type(void *, int32_t, int32_t, int32_t) { return ResourceTypeEnum_TypeInteger; }
int exists(void *, int32_t, int32_t) { return 1; }

TEST(Lwm2mCustomValues, DefaultsThenFilesAndARestartKeepsTheCurrentValue) {
  lat::boot([] {
    obj_if_reset_state();
    ResourceKey k = key(3, 0, 9, 0);
    int32_t def = 40;
    ValueSlot s = {4, reinterpret_cast<uint8_t *>(&def)};
    ASSERT_EQ(white_list_add(0, &k, &s, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
    ASSERT_EQ(white_list_add(0, &k, &s, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
    EXPECT_EQ(file("KRV/custom/white_listed"), "3_0_9_0\r\n") << "one line for the key added twice";
    // No current value and no file yet: the default, then the current one.
    ASSERT_EQ(white_list_add(0, &k, nullptr, 0, CustomStore_None), 0);
    int r;
    EXPECT_EQ(get_int(k, &r), 40);
    EXPECT_EQ(r, 0) << "a new item takes the default as its current value";
    int16_t bad = 1;
    // An Integer has to be 4 bytes here, so two are refused before anything reaches the file or
    // memory, which the next checks confirm.
    EXPECT_EQ(ostra_lwm2m_set_custom(&k, &bad, 2), -1);
    EXPECT_TRUE(lat::traced("checkResourseTypeForNewValue: size 2 invalid for type 3"));
    EXPECT_EQ(file("KRV/custom/3_0_9_0"), "<none>") << "a refused value is never stored";
    EXPECT_EQ(get_int(k, &r), 40) << "and the current value stays";
    int32_t cur = 77;
    EXPECT_EQ(ostra_lwm2m_set_custom(&k, &cur, 4), 0);
    // The file holds the value's raw bytes as they lie in memory, not a text form of it.
    EXPECT_EQ(file("KRV/custom/3_0_9_0"), std::string(reinterpret_cast<char *>(&cur), 4));
    // A restart: memory gone, the files stay.
    obj_if_reset_state();
    // Restoring asks the core whether an instance exists and what type a resource has; the two
    // doubles answer yes and Integer to everything.
    CustomRestoreCore core = {nullptr, exists, integer_type};
    // The result counts the restored keys: one, as the repeated additions made a single line in
    // the list file.
    EXPECT_EQ(white_list_restore(0, &core), 1);
    int32_t nothing = 0;
    ValueSlot empty = {0, reinterpret_cast<uint8_t *>(&nothing)};
    white_list_add(0, &k, &empty, 0, CustomStore_None);  // makes the semaphore, as the agent's start-up does
    // The value set before the restart wins over the default of 40, and adding the item again with
    // an empty slot doesn't disturb it.
    EXPECT_EQ(get_int(k, &r), 77);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(file("KRV/custom/cp_3_0_9_0"), "<none>") << "backups go once restored";
    obj_if_reset_state();
  });
}

TEST(Lwm2mCustomValues, AnItemWithoutCurrentValueGivesItsDefaultOnce) {
  lat::boot([] {
    obj_if_reset_state();
    ResourceKey k = key(3, 0, 9, 0);
    // Listed without any value, so that the next addition meets an item that already exists. A new
    // item would take the default as its current value too.
    ASSERT_EQ(white_list_add(COMMON_AGENT, &k, nullptr, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
    int32_t def = 40;
    ValueSlot s = {4, reinterpret_cast<uint8_t *>(&def)};
    ASSERT_EQ(white_list_add(COMMON_AGENT, &k, &s, 0, CustomStore_None), 0) << "an old item: the default only";
    int r;
    EXPECT_EQ(get_int(k, &r), 40);
    EXPECT_EQ(r, LWM2M_GET_CUSTOM_DEFAULT);
    EXPECT_EQ(get_int(k, &r), 40);
    // The first read handed out the default and made it the current value, so the second gives the
    // same 40 with a plain 0.
    EXPECT_EQ(r, 0);
    ResourceKey other = key(3, 0, 8, 0);
    EXPECT_EQ(get_int(other, &r), -12345);
    // A key that was never listed gives -2 and no value, so the start value of get_int comes
    // through.
    EXPECT_EQ(r, -2);
    obj_if_reset_state();
  });
}

// Two application tasks set one custom value while a third reads it: every
// read sees one whole value of the two.
TEST(Lwm2mCustomValues, ConcurrentSetsAndGetsSeeWholeValues) {
  lat::boot([] {
    obj_if_reset_state();
    ResourceKey k = key(3, 0, 9, 0);
    int32_t def = 0;
    ValueSlot s = {4, reinterpret_cast<uint8_t *>(&def)};
    // Opaque lets values of different lengths through; an Integer would refuse both texts.
    ASSERT_EQ(white_list_add(COMMON_AGENT, &k, &s, ResourceTypeEnum_TypeOpaque, CustomStore_None), 0);
    // The texts differ in both length and letter, so a value put together from parts of the two
    // equals neither.
    std::string a(64, 'a'), b(200, 'b');
    nimb_os_sem_t done = nullptr;
    nimb_os_attr_t attr = nullptr;
    ASSERT_EQ(nimb_os_sem_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_SEM_ITEM_COUNT,
                                      0u, reinterpret_cast<uint32_t>("done"), 0u), 0u);
    ASSERT_EQ(nimb_os_sem_init(&done, &attr), 0u);
    nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    struct job {
      const std::string *text;
      ResourceKey key;
      nimb_os_sem_t done;
      // The tasks count failures and leave the checking to the main body. Each writes only its own
      // counter, which is read after all three have finished.
      int bad;
    } ja{&a, k, done, 0}, jb{&b, k, done, 0}, jr{nullptr, k, done, 0};
    auto writer = [](ULONG arg) {
      auto *j = reinterpret_cast<job *>(arg);
      for (int n = 0; n < 200; n++)
        if (ostra_lwm2m_set_custom(&j->key, j->text->data(), static_cast<uint32_t>(j->text->size())) != 0) j->bad++;
      nimb_os_sem_put(j->done);
    };
    auto reader = [](ULONG arg) {
      auto *j = reinterpret_cast<job *>(arg);
      for (int n = 0; n < 400; n++) {
        const void *v = nullptr;
        uint32_t size = 0;
        if (ostra_lwm2m_get_custom(&j->key, &v, &size) < 0) j->bad++;
        std::string got(static_cast<const char *>(v), size);
        // Besides the two texts, the four zero bytes of the default are allowed, since the reader
        // can run before the first set. An empty value passes as well.
        if (size && got != std::string(64, 'a') && got != std::string(200, 'b') && got != std::string(4, '\0')) j->bad++;
        // Each read hands over a buffer of its own, so it is freed in every round.
        nimb_os_free(const_cast<void *>(v));
      }
      nimb_os_sem_put(j->done);
    };
    nimb_task_record *t[3] = {};
    ASSERT_EQ(nimb_os_task_create(&t[0], "wa", writer, reinterpret_cast<ULONG>(&ja), 16384, 100, 100), 0u);
    ASSERT_EQ(nimb_os_task_create(&t[1], "wb", writer, reinterpret_cast<ULONG>(&jb), 16384, 100, 100), 0u);
    ASSERT_EQ(nimb_os_task_create(&t[2], "rd", reader, reinterpret_cast<ULONG>(&jr), 16384, 100, 100), 0u);
    for (int n = 0; n < 3; n++) nimb_os_sem_get(done, 0xFFFFFFFFu);
    for (auto *x : t) nimb_os_task_delete(x);
    nimb_os_sem_deinit(done);
    EXPECT_EQ(ja.bad + jb.bad + jr.bad, 0);
    // The semaphore went back each time: one more set from here goes through.
    EXPECT_EQ(ostra_lwm2m_set_custom(&k, a.data(), 4), 0);
    obj_if_reset_state();
  });
}

TEST(Lwm2mCustomValues, TheReadPathTakesTheAgentsValueAndAnEmptyOneIsZero) {
  lat::boot([] {
    obj_if_reset_state();
    client c;
    DefinitionRegistry *reg = c.o.Data.Definitions;
    ASSERT_EQ(definition_define_object(reg, "Dev", 3, 1, 0, nullptr), 0);
    ASSERT_EQ(definition_define_resource(reg, "a", 3, 9, ResourceTypeEnum_TypeInteger, 1, 0, Operations_R, nullptr,
                                         nullptr), 0);
    ASSERT_EQ(definition_define_resource(reg, "b", 3, 10, ResourceTypeEnum_TypeInteger, 1, 0, Operations_R, nullptr,
                                         nullptr), 0);
    ASSERT_EQ(definition_define_resource(reg, "c", 3, 11, ResourceTypeEnum_TypeFloat, 1, 0, Operations_R, nullptr,
                                         nullptr), 0);
    ASSERT_EQ(definition_define_resource(reg, "d", 3, 12, ResourceTypeEnum_TypeBoolean, 1, 0, Operations_R, nullptr,
                                         nullptr), 0);
    ObjectStore *st = c.o.Data.Store;
    ASSERT_GE(store_create_instance(st, 3, 0, 1), 0);
    // All four resources hold a 5 in the store. If it turned up in the output, the read would have
    // taken the store's value and not the agent's.
    int32_t stored = 5;
    for (int32_t r : {9, 10, 11, 12}) {
      ASSERT_GE(store_create_resource(st, 3, 0, r), 0);
      ASSERT_GE(store_set_value(st, 3, 0, r, 0, 4, &stored, 0, 4, nullptr), 0);
      ASSERT_EQ(object_tree_add_resource_instance(c.o.Data.Objects, 3, 0, r, 0), 0);
    }
    // From here on, building a tree asks the agents' lists for values. The hook is shared by the
    // whole program, so it is taken out again at the end of the test.
    obj_if_install_custom_values();
    lat::on_task("KRV", [&] {
      // The identifier picks the list that the read looks in, so it has to match the agent number
      // 0 used in the additions below.
      ASSERT_EQ(setTaskIdentifier(0, 0), 0);
      ResourceKey k9 = key(3, 0, 9, 0), k10 = key(3, 0, 10, 0);
      // 300 doesn't fit in one byte, so the encoded value shows that the Integer is shortened from
      // four bytes to two and no further.
      int32_t custom = 300;
      ValueSlot s = {4, reinterpret_cast<uint8_t *>(&custom)};
      ASSERT_EQ(white_list_add(0, &k9, &s, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
      // Listed with no value at all: the read still takes the agent's side and ignores the 5 in
      // the store.
      ASSERT_EQ(white_list_add(0, &k10, nullptr, ResourceTypeEnum_TypeInteger, CustomStore_None), 0);
      ResourceKey k11 = key(3, 0, 11, 0), k12 = key(3, 0, 12, 0);
      ASSERT_EQ(white_list_add(0, &k11, nullptr, ResourceTypeEnum_TypeFloat, CustomStore_None), 0);
      ASSERT_EQ(white_list_add(0, &k12, nullptr, ResourceTypeEnum_TypeBoolean, CustomStore_None), 0);
      TreeNode *t = nullptr;
      const int32_t path[2] = {3, 0};
      ASSERT_EQ(tree_build_from_path(&t, &c.o.Data, Lwm2mRequestOrigin_Server, path, 2, TreeBuilderFilter_Read), 200);
      uint8_t out[64];
      int n = serdes_serialise_object_instance(ContentType_Tlv, t, 3, 0, out, sizeof out);
      // The tree is deleted before the result is checked, because a failing assertion would leave
      // the function here.
      tree_node_delete(t);
      // 9 = 300 from the custom value (two bytes); the empty ones are the
      // zero of their type: 10 = 0, 11 = 0.0, 12 = false.
      const std::vector<uint8_t> want = {0xC2, 0x09, 0x01, 0x2C, 0xC1, 0x0A, 0x00, 0xC4, 0x0B,
                                         0x00, 0x00, 0x00, 0x00, 0xC1, 0x0C, 0x00};
      // The length has to be positive before it is used as the end of a range in the next check.
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);
    });
    lwm2m_custom_values_set(nullptr);
    obj_if_reset_state();
  });
}

// The static client's operations as a test double: every resource is an
// Integer and readable; reads answer 42.
uint8_t get_42(void *, int32_t, int32_t, int32_t, int32_t, uint8_t **v, uint32_t *n) {
  *v = static_cast<uint8_t *>(nimb_os_malloc(4));
  // The value goes out in a block from nimb_os_malloc, as the reader frees it with nimb_os_free.
  int32_t x = 42;
  memcpy(*v, &x, 4);
  *n = 4;
  return 0;
}
int yes(void *, int32_t, int32_t, int32_t, int32_t) { return 1; }

TEST(Lwm2mResourceAccess, ProtectedObjectsNeedTheWriteTestSetting) {
  lat::boot([] {
    ResourceAccessOps ops{};
    ops.Type = integer_type;
    ops.IsReadable = yes;
    ops.GetValue = get_42;
    // The operations live on this stack, so they are taken out again before the function ends.
    obj_if_set_access_ops(&ops);
    lwm2m_client_config cfg{};
    lwm2m_config_defaults(&cfg);
    lwm2m_client_record rec{};
    // The record points to the configuration, so changing the setting in cfg takes effect on the
    // next read without setting the record again.
    rec.values = &cfg;
    lat::on_task("KRV", [&] {
      ASSERT_EQ(setTaskClientRecord(0, &rec), 0);
      int dummy;
      for (uint8_t wtest : {0, 1}) {
        cfg.lwm2mw_test_active = wtest;
        ResourceKey k = key(0, 0, 0, LWM2M_KEY_NONE);
        uint8_t *v = nullptr;
        uint32_t n = 0;
        ResourceType t = 0;
        // Object 0 is protected: the read gives 1 while the setting is off and 0 once it is on.
        EXPECT_EQ(ostra_lwm2m_read(&dummy, &k, &v, &n, &t), wtest ? 0 : 1);
        nimb_os_free(v);
      }
      cfg.lwm2mw_test_active = 0;
      ResourceKey dev = key(3, 0, 1, LWM2M_KEY_NONE);
      uint8_t *v = nullptr;
      uint32_t n = 0;
      ResourceType t = 0;
      // With the setting off again, object 3 can still be read, so the refusal above depends on
      // the object and not on the setting alone.
      ASSERT_EQ(ostra_lwm2m_read(&dummy, &dev, &v, &n, &t), 0);
      EXPECT_EQ(n, 4u);
      EXPECT_EQ(t, ResourceTypeEnum_TypeInteger);
      nimb_os_free(v);
      ObjIfRequest bad = {COMMON_AGENT, 3, 0, 1, 0};
      v = nullptr;
      // The common list's number is no agent of its own, so a request made in its name is refused
      // with 6.
      EXPECT_EQ(obj_if_read(&bad, &v, &n, &t), 6);
      // The record is on the stack as well, so the task lets go of it before it goes out of scope.
      setTaskClientRecord(0, nullptr);
    });
    obj_if_set_access_ops(nullptr);
  });
}

}  // namespace
