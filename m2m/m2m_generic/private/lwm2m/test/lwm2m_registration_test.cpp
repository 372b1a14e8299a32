// Registration's carrier rules (the repository server, the forced DM
// lifetime, the registered field of the server object), the return of a
// server the server object disabled once its disable timeout has passed,
// the static client's API over the core, and the stored bootstrap status
// of agent files under "lwm2m".
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_client.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_server_object.h"
#include "lwm2m_storage.h"
#include "lwm2m_util_skerry.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_files.h"
#include "test_fs.h"

namespace {

// File scope, because the port's functions are lambdas turned into plain function pointers and
// cannot reach the client they belong to.
int g_sent;
std::vector<std::string> g_messages;

// An agent client of the calling task, of the customisation given, whose
// CoAP requests go nowhere (they are counted) and whose answers the test
// gives through the response callbacks.
struct reg_client {
  lwm2m_client_config cfg{};
  Lwm2mAgentClient *a = nullptr;
  Lwm2mCore *core = nullptr;
  CoapInfo *info = nullptr;
  dm_coap_port port{};
  // Builds the client in dependent steps: the agent client and its core, the port the engine sends
  // through, the CoAP context, and last the task's records, through which getClientConfig and the
  // agent calls find this client. It must run on the task that later uses it.
  explicit reg_client(int customisation) {
    lwm2m_config_defaults(&cfg);
    a = lwm2m_agent_client_new("hx-reg", "lwm2m/VZW/", nullptr, 0, customisation, &cfg);
    EXPECT_NE(a, nullptr);
    core = lwm2m_agent_client_core(a);
    EXPECT_EQ(StaticClient_DefineObject(a->Static, 3, "Device", 1, 1), 0);
    EXPECT_EQ(Lwm2mCore_CreateObjectInstance(core, 3, 0), 0);
    // Starts from the network's own table and replaces three entries, so the remaining ones keep
    // their usual functions.
    port = *coap_network_port();
    port.send = [](NetworkSocket *, net_address *, const uint8_t *d, uint32_t n) -> int32_t {
      g_sent++;
      g_messages.emplace_back(reinterpret_cast<const char *>(d), n);
      return 0;
    };
    // Reports success with a length of 0, so no datagram ever arrives and a request stays open
    // until the test calls answer.
    port.read = [](NetworkSocket *, uint8_t *, uint32_t, net_address **, uint32_t *len) {
      *len = 0;
      return 1;
    };
    port.context_active = []() -> int32_t { return 1; };
    // The engine gets the address of a member, so this object must not move or go away while the
    // port is installed; the destructor takes it out again.
    dm_coap_engine_set_port(&port);
    info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
    EXPECT_NE(info, nullptr);
    Lwm2mCore_SetCoapInfo(core, info);
    setTaskIdentifier(0, 0);
    setTaskCustomizationIDForTask(0, "VZW");
    setTaskDirPath(0, 1);
    getClientRecord()->client_instance = a;
    // Cleared as the last step, so anything sent while setting up is not counted.
    g_sent = 0;
    g_messages.clear();
  }
  // Undoes the constructor from the outside in: the record and the core let go of their pointers
  // before the context is destroyed, and the client is freed last, when neither the record nor the
  // engine refers to this object any more.
  ~reg_client() {
    getClientRecord()->client_instance = nullptr;
    Lwm2mCore_SetCoapInfo(core, nullptr);
    coap_Destroy(info);
    dm_coap_engine_set_port(nullptr);
    lwm2m_agent_client_free(a);
  }
  // A server-object instance with its security instance (URI, short id).
  void server(int32_t inst, int32_t ssid, int32_t lifetime, int32_t disable_timeout = 86400) {
    Lwm2mCoreObjects &o = a->Objects;
    bool ch;
    // Each instance gets a port of its own, for example 5685 for instance 1 and 5689 for instance
    // 3, so no two servers share a URI.
    const std::string u = "coap://127.0.0.1:" + std::to_string(5683 + 2 * inst);
    uint8_t bootstrap = 0;
    ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&o.Security, 0, inst), inst);
    Lwm2mSecurity_WriteHandler(&o.Security, 0, inst, 0, 0, reinterpret_cast<const uint8_t *>(u.data()),
                               static_cast<uint16_t>(u.size()), &ch);
    Lwm2mSecurity_WriteHandler(&o.Security, 0, inst, 1, 0, &bootstrap, 1, &ch);
    // The short id is written into the security instance here and into the server instance below.
    // The equal value is what ties the URI to the lifetime and the disable timeout.
    Lwm2mSecurity_WriteHandler(&o.Security, 0, inst, 10, 0, reinterpret_cast<uint8_t *>(&ssid), 4, &ch);
    ASSERT_EQ(Lwm2mServer_ObjectCreateHandler(&o.Server, 1, inst), inst);
    Lwm2mServer_WriteHandler(&o.Server, 1, inst, 0, 0, reinterpret_cast<uint8_t *>(&ssid), 4, &ch);
    Lwm2mServer_WriteHandler(&o.Server, 1, inst, 1, 0, reinterpret_cast<uint8_t *>(&lifetime), 4, &ch);
    Lwm2mServer_WriteHandler(&o.Server, 1, inst, 5, 0, reinterpret_cast<uint8_t *>(&disable_timeout), 4, &ch);
  }
  // Skips unused slots, since a slot that is not in use may still carry an id. Gives null when the
  // core has no such server, for example before the first sync has copied the server object into
  // the core.
  Lwm2mCoreServer *record(uint16_t ssid) {
    for (Lwm2mCoreServer &s : core->Servers)
      if (s.Used && s.ShortServerID == ssid) return &s;
    return nullptr;
  }
  // The server's answer, given in the engine's place: its request is done.
  void answer(Lwm2mCoreServer *s, void (*handle)(Lwm2mCoreServer *, const char *, int), const char *location,
              int code) {
    // The open request is dropped before the handler runs, as the engine would have finished it on
    // a real answer. Left in place, it would still count as outstanding in the passes that follow.
    coap_ClearTransactions(info);
    handle(s, location, code);
  }
  ServerInstance *instance(int32_t ssid) { return server_find_by_short_server_id(&a->Objects.Server, ssid); }
};

// The server instances the carrier's field lives in: 102 is instance 1,
// 101 instance 2, 1000 instance 3.
TEST(Lwm2mRegistration, TheCarrierRulesByShortServerId) {
  // One registration per row: the settings, the server and the code it answers with, then the
  // expected state, number of sends, lifetime and registered field. The rows for server 1000 show
  // skip_repo at three values: with 2 nothing is sent, with 1 a refusal ends the attempts, and
  // with 0 a refusal leads to a retry.
  const struct row {
    const char *what;
    uint8_t customisation, skip_repo, force_lifetime;
    uint16_t ssid;
    uint32_t lifetime;
    int answer;
    int state;
    int sent;
    uint32_t lifetime_after;
    uint8_t field;
  } rows[] = {
      {"the repository server is never registered", LWM2M_CUSTOM_VZW, 2, 0, 1000, 60, 201,
       Lwm2mRegState_NotRegistered, 0, 60, 0},
      {"other customisations register it", LWM2M_CUSTOM_ATT, 2, 0, 1000, 60, 201, Lwm2mRegState_Registered, 1, 60, 0},
      {"a refused repository server is not tried again", LWM2M_CUSTOM_VZW, 1, 0, 1000, 60, 132,
       Lwm2mRegState_NotRegistered, 1, 60, 0},
      {"without the setting it is", LWM2M_CUSTOM_VZW, 0, 0, 1000, 60, 132, Lwm2mRegState_RegisterFailedRetry, 1, 60,
       0},
      {"a registered carrier server sets its field", LWM2M_CUSTOM_VZW, 0, 0, 1000, 60, 201, Lwm2mRegState_Registered,
       1, 60, 1},
      {"the DM server's bootstrap lifetime is forced", LWM2M_CUSTOM_VZW, 0, 1, 102, 2592000, 201,
       Lwm2mRegState_Registered, 1, 86400, 1},
      {"only with the setting", LWM2M_CUSTOM_VZW, 0, 0, 102, 2592000, 201, Lwm2mRegState_Registered, 1, 2592000, 1},
      {"only for the DM server", LWM2M_CUSTOM_VZW, 0, 1, 101, 2592000, 201, Lwm2mRegState_Registered, 1, 2592000, 1},
      {"only that lifetime", LWM2M_CUSTOM_VZW, 0, 1, 102, 2591999, 201, Lwm2mRegState_Registered, 1, 2591999, 1},
      {"only under the carrier", LWM2M_CUSTOM_ATT, 0, 1, 102, 2592000, 201, Lwm2mRegState_Registered, 1, 2592000, 0},
  };
  lat::boot([&] {
    lat::on_task("VZW", [&] {
      for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        // Each row has a client of its own, so no state or send count carries over. It is always
        // made with the same customisation; the row's settings are written over its configuration
        // before any server is added or registered.
        reg_client c(LWM2M_CUSTOM_VZW);
        lwm2m_client_config *cfg = getClientConfig();
        ASSERT_NE(cfg, nullptr);
        cfg->customization = w.customisation;
        cfg->skip_vzw_repo = w.skip_repo;
        cfg->force_dm_lifetime = w.force_lifetime;
        cfg->dm_lifetime = 86400;
        lat::set_clock(1700000000u);
        // Follows the mapping given above the test; the registered field is looked up later by
        // short id.
        const int32_t inst = w.ssid == 102 ? 1 : w.ssid == 101 ? 2 : 3;
        c.server(inst, w.ssid, static_cast<int32_t>(w.lifetime));
        ASSERT_EQ(lwm2m_agent_client_sync_servers(c.a), 1);
        ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
        StaticClient_Process(c.a->Static);
        Lwm2mCoreServer *s = c.record(w.ssid);
        ASSERT_NE(s, nullptr);
        // Only a server that has really sent its request gets an answer. In the row that never
        // registers, the state stays NotRegistered and this is skipped.
        if (s->State == Lwm2mRegState_Registering) c.answer(s, HandleRegisterResponse, "/rd/1", w.answer);
        // A further pass after the answer. It may move the state but must not send again, as the
        // expected count of sends is at most 1.
        StaticClient_Process(c.a->Static);
        EXPECT_EQ(s->State, w.state);
        EXPECT_EQ(g_sent, w.sent);
        // Only the exact lifetime of 2592000 s (30 days) is replaced, by the 86400 s set as
        // dm_lifetime; 2591999 stays as it is. The core's record and the server object must both
        // show the result, or the next sync would find them different.
        EXPECT_EQ(s->Lifetime, w.lifetime_after);
        EXPECT_EQ(static_cast<uint32_t>(c.instance(w.ssid)->Lifetime), w.lifetime_after)
            << "the server object keeps the record's lifetime";
        EXPECT_EQ(c.instance(w.ssid)->IsRegistered, w.field);
        if (w.field) {
          // The deregistration clears it again.
          ASSERT_EQ(StaticClient_Deregister(c.a->Static), 0);
          EXPECT_EQ(s->State, Lwm2mRegState_Deregistering);
          c.answer(s, HandleDeregisterResponse, nullptr, 202);
          EXPECT_EQ(s->State, Lwm2mRegState_NotRegistered);
          EXPECT_EQ(c.instance(w.ssid)->IsRegistered, 0);
        }
      }
    });
  });
}

// The server's Disable (resource 4) suspends the registration: the client
// deregisters and registers again once the server's disable timeout (30 s)
// has passed since the deregistration, 2 s ahead of it.
TEST(Lwm2mRegistration, ADisabledServerRegistersAgainAfterItsDisableTimeout) {
  lat::boot([] {
    lat::on_task("VZW", [] {
      reg_client c(LWM2M_CUSTOM_OSTRA);
      const uint32_t t0 = 1700000000u;
      lat::set_clock(t0);
      // Lifetime 600 s and disable timeout 30 s. The timeout is short enough to end long before
      // the registration itself would run out.
      c.server(0, 101, 600, 30);
      ASSERT_EQ(lwm2m_agent_client_sync_servers(c.a), 1);
      ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      StaticClient_Process(c.a->Static);
      Lwm2mCoreServer *s = c.record(101);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(s->State, Lwm2mRegState_Registering);
      c.answer(s, HandleRegisterResponse, "/rd/7", 201);
      // This sync runs the other way as well: the core's new state is copied into the server
      // object.
      ASSERT_EQ(lwm2m_agent_client_sync_servers(c.a), 1);
      EXPECT_EQ(c.instance(101)->RegistrationState, ServerState_Registered) << "the object follows the core";
      ASSERT_EQ(Lwm2mServer_DisableHandler(&c.a->Objects.Server, 1, 0, 4, nullptr, 0), 0);
      lat::set_clock(t0 + 5);
      // Executing Disable only marks the server object; the sync carries it into the core as
      // Suspend, and the next process pass sends the deregistration.
      lwm2m_agent_client_sync_servers(c.a);
      EXPECT_EQ(s->State, Lwm2mRegState_Suspend);
      // Emptied so that the search below sees only what the suspension sends and not the earlier
      // registration.
      g_messages.clear();
      StaticClient_Process(c.a->Static);
      ASSERT_EQ(s->State, Lwm2mRegState_Suspending);
      // The DELETE of the registration (code 0.04) among the engine's sends.
      bool deleted = false;
      // The second byte of a CoAP message is its code, class * 32 + detail, so 0.04 is the value
      // 4. The size check keeps a shorter message from being read past its end.
      for (const std::string &m : g_messages) deleted = deleted || (m.size() > 1 && m[1] == 4);
      EXPECT_TRUE(deleted);
      c.answer(s, HandleDeregisterResponse, nullptr, 202);
      ASSERT_EQ(s->State, Lwm2mRegState_Suspended);
      // Stepped a second at a time: a second Disable's sync leaves it suspended.
      uint32_t back = 0;
      // Starts at t0 + 5, the second of the deregistration, so t - (t0 + 5) is the time waited.
      // The timeout of 30 s less 2 s gives 28: from 0 to 27 the server must be Suspended, at 28 it
      // is Register, and at 29 the request goes out and ends the loop. The bound of 120 s ends the
      // test if the server never comes back.
      for (uint32_t t = t0 + 5; t < t0 + 120 && !back; t++) {
        lat::set_clock(t);
        lwm2m_agent_client_sync_servers(c.a);
        StaticClient_Process(c.a->Static);
        if (s->State == Lwm2mRegState_Registering) back = t - (t0 + 5);
        else ASSERT_EQ(s->State, t - (t0 + 5) < 28 ? Lwm2mRegState_Suspended : Lwm2mRegState_Register) << t - t0;
      }
      EXPECT_EQ(back, 29u) << "Register at 28 s after the deregistration, sent on the next tick";
      c.answer(s, HandleRegisterResponse, "/rd/8", 201);
      EXPECT_EQ(s->State, Lwm2mRegState_Registered);
      EXPECT_STREQ(s->Location, "/rd/8");
    });
  });
}

// An update sent soon after the server's wake-up SMS is waited for 30 s
// (else 60 s) under the carrier, and its time-out registers afresh.
TEST(Lwm2mRegistration, AnUpdateAfterAWakeUpSmsTimesOutSooner) {
  // retry_after is the second at which the waiting update gives up, and after_retry the state once
  // the retry has waited as long again.
  const struct row {
    const char *what;
    uint8_t customisation;
    int64_t sms_age_s;  // -1: no wake-up
    uint32_t retry_after;
    int after_retry;
  } rows[] = {
      {"no wake-up", LWM2M_CUSTOM_VZW, -1, 60, Lwm2mRegState_UpdateRetry},
      {"a fresh wake-up", LWM2M_CUSTOM_VZW, 0, 30, Lwm2mRegState_Register},
      {"a wake-up 120 s before the time-out, 150 s before the retry's", LWM2M_CUSTOM_VZW, 90, 30,
       Lwm2mRegState_UpdateRetry},
      {"an old wake-up", LWM2M_CUSTOM_VZW, 100, 60, Lwm2mRegState_UpdateRetry},
      {"not the carrier", LWM2M_CUSTOM_ATT, 0, 60, Lwm2mRegState_UpdateRetry},
  };
  lat::boot([&] {
    lat::on_task("VZW", [&] {
      for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        reg_client c(LWM2M_CUSTOM_OSTRA);
        getClientConfig()->customization = w.customisation;
        const uint32_t t0 = 1700000000u;
        lat::set_clock(t0);
        ASSERT_EQ(Lwm2mCore_AddServer(c.core, 101, "coap://127.0.0.1:5683", 86400, "U"), 0);
        ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
        Lwm2mCoreServer &s = c.core->Servers[0];
        // The update is put in flight by hand: the state, a location and both times at t0. The
        // time-out is therefore counted from t0 without an update having been sent.
        s.State = Lwm2mRegState_UpdatingRegistration;
        strcpy(s.Location, "/rd/5");
        s.LastRegistrationMs = s.LastAttemptMs = uint64_t{t0} * 1000;
        // The wake-up's age is judged when the time-out is checked, not when the update is sent.
        // At age 90 it is 120 s old after 30 s and still counts, but 150 s old at the retry's
        // check and no longer does. At age 100 it is already 130 s old after 30 s, so the long
        // wait of 60 s applies. A stored 0 means there was no wake-up.
        s.LastSmsWakeUpMs = w.sms_age_s < 0 ? 0 : (uint64_t{t0} - (uint64_t)w.sms_age_s) * 1000;
        uint32_t retry = 0;
        // Moves one second at a time, so retry is the exact second of the time-out. The bound of
        // 90 s lies beyond the longer wait of 60 s.
        for (uint32_t t = t0 + 1; t < t0 + 90 && !retry; t++) {
          lat::set_clock(t);
          ASSERT_EQ(StaticClient_RegistrationProcess(c.a->Static), 0);
          if (s.State != Lwm2mRegState_UpdatingRegistration) retry = t - t0;
        }
        EXPECT_EQ(retry, w.retry_after);
        EXPECT_EQ(s.State, Lwm2mRegState_UpdateRetry);
        // The retry's own time-out, counted from the same request: a
        // wake-up still fresh registers afresh; otherwise, with the lifetime
        // left and no network, the retry waits.
        lat::set_clock(t0 + 2 * w.retry_after);
        ASSERT_EQ(StaticClient_RegistrationProcess(c.a->Static), 0);
        EXPECT_EQ(s.State, w.after_retry);
      }
    });
  });
}

// A disable timeout under 2 s is no wait at all (never 32 bits of wait).
TEST(Lwm2mRegistration, AShortDisableTimeoutIsNoWait) {
  lat::boot([] {
    lat::on_task("VZW", [] {
      reg_client c(LWM2M_CUSTOM_OSTRA);
      lat::set_clock(1700000000u);
      ASSERT_EQ(Lwm2mCore_AddServer(c.core, 5, "coap://127.0.0.1:5683", 60, "U"), 0);
      ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      Lwm2mCoreServer &s = c.core->Servers[0];
      for (uint32_t timeout : {0u, 1u, 2u}) {
        s.State = Lwm2mRegState_Suspended;
        s.DisableTimeout = timeout;
        // The last attempt is set to the present, so no time at all has passed. Reaching Register
        // on the very next pass shows that the wait is 0; for timeouts 0 and 1, subtracting the 2
        // s without a floor would give a wait of over four billion seconds.
        s.LastAttemptMs = Lwm2mCore_GetTickCountMs();
        ASSERT_EQ(StaticClient_RegistrationProcess(c.a->Static), 0);
        EXPECT_EQ(s.State, Lwm2mRegState_Register) << timeout;
      }
    });
  });
}

// Registration's answers carry no state of their own: a missing server is
// refused, and a deregistration answered while suspending ends suspended.
TEST(Lwm2mRegistration, TheAnswersOfTheRequests) {
  lat::boot([] {
    HandleRegisterResponse(nullptr, "/rd/1", 201);
    HandleRegisterUpdateResponse(nullptr, nullptr, 204);
    HandleDeregisterResponse(nullptr, nullptr, 202);
    EXPECT_TRUE(lat::traced("HandleRegisterResponse failed. INVALID ARGS"));
    EXPECT_TRUE(lat::traced("HandleRegisterUpdateResponse failed. INVALID ARGS"));
    EXPECT_TRUE(lat::traced("HandleDeregisterResponse failed. INVALID ARGS"));
    // A bare record that belongs to no core. The handlers must manage with it, while a
    // registration, which needs the core, is refused.
    Lwm2mCoreServer s{};
    s.Used = 1;
    s.ShortServerID = 9;
    EXPECT_EQ(IsNetworkAddressRevolved(&s), 0);
    EXPECT_EQ(Lwm2m_SendRegister(&s), -1) << "no core";
    // Without a location nothing is sent: the server simply is not registered.
    s.State = Lwm2mRegState_Deregister;
    EXPECT_EQ(Lwm2m_SendDeregister(&s), 0);
    EXPECT_EQ(s.State, Lwm2mRegState_NotRegistered);
    s.State = Lwm2mRegState_Suspending;
    HandleDeregisterResponse(&s, nullptr, 202);
    EXPECT_EQ(s.State, Lwm2mRegState_Suspended);
    s.State = Lwm2mRegState_Deregistering;
    HandleDeregisterResponse(&s, nullptr, 500);
    EXPECT_EQ(s.State, Lwm2mRegState_NotRegistered) << "refused or not, the registration is gone";
    char q[16];
    strcpy(s.Binding, "UQ");
    // The result is the length without the terminator: "?b=UQ" is 5 characters and needs a buffer
    // of 6. A buffer of 5 therefore gives -1, and an empty binding adds nothing and gives 0.
    EXPECT_EQ(Lwm2m_BuildBindingQuery(&s, '?', q, sizeof q), 5);
    EXPECT_STREQ(q, "?b=UQ");
    EXPECT_EQ(Lwm2m_BuildBindingQuery(&s, '&', q, 5), -1) << "never cut";
    s.Binding[0] = 0;
    EXPECT_EQ(Lwm2m_BuildBindingQuery(&s, '&', q, sizeof q), 0);
  });
}

// The static client's configuration is refused once it runs; its
// definitions, instances and values go to the core with the API's codes.
int16_t g_levels[3];
char g_names[3][8];
TEST(Lwm2mStaticClient, TheApiOverTheCore) {
  lat::boot([] {
    Lwm2mStaticClient *sc = StaticClient_New();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(StaticClient_FromCoreOwner(sc->Core), sc);
    EXPECT_EQ(StaticClient_FromCore(sc->Core), sc);
    EXPECT_EQ(StaticClient_FromCore(nullptr), nullptr);
    EXPECT_EQ(StaticClient_SetEndPointName(nullptr, "x"), 31);
    EXPECT_EQ(StaticClient_SetEndPointName(sc, ""), 4);
    // The longest name is 127 characters, and 128 is refused rather than cut. The listen address
    // below has its limit at 49 in the same way.
    EXPECT_EQ(StaticClient_SetEndPointName(sc, std::string(128, 'e').c_str()), 4);
    EXPECT_EQ(StaticClient_SetEndPointName(sc, std::string(127, 'e').c_str()), 0);
    EXPECT_EQ(StaticClient_SetCoAPListenAddressPort(sc, std::string(50, '1').c_str(), 5683), 4);
    EXPECT_EQ(StaticClient_SetCoAPListenAddressPort(sc, std::string(49, '1').c_str(), 5683), 0);
    EXPECT_EQ(StaticClient_Init(sc, nullptr), 32) << "no bootstrap URI";
    EXPECT_EQ(StaticClient_SetBootstrapServerURI(sc, nullptr), 31);
    EXPECT_EQ(StaticClient_SetLogLevel(4), 34);
    EXPECT_EQ(StaticClient_SetLogLevel(-2), 34);
    EXPECT_EQ(StaticClient_SetLogLevel(3), 0);
    // Running: the setters change nothing.
    sc->Running = 1;
    EXPECT_EQ(StaticClient_SetEndPointName(sc, "other"), 9);
    EXPECT_EQ(StaticClient_SetBootstrapServerURI(sc, "coap://b"), 9);
    EXPECT_EQ(StaticClient_SetCoAPListenAddressPort(sc, "0.0.0.0", 1), 9);
    char ep[130];
    // Reads the name back to show that the refused "other" did not replace the 127 characters set
    // before.
    Lwm2mCore_GetEndpointName(sc->Core, ep, sizeof ep);
    EXPECT_EQ(std::string(ep), std::string(127, 'e'));

    EXPECT_EQ(StaticClient_DefineObject(sc, 3300, "Generic", 0, 4), 0);
    EXPECT_EQ(StaticClient_DefineObject(sc, 3300, "Generic", 0, 4), 3) << "twice";
    EXPECT_EQ(StaticClient_DefineObject(sc, 3301, "Bad", 2, 1), 19);
    // The last two sizes are the element's size and the distance from one instance's element to
    // the next. They are equal here because the names lie back to back, 8 bytes each.
    EXPECT_EQ(StaticClient_DefineResourceFull(sc, "Name", 3300, 1, ResourceTypeEnum_TypeString, 0, 1, Operations_RW,
                                              nullptr, g_names, 0, sizeof g_names[0], sizeof g_names[0]),
              0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3300, 2, "Level", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW,
                                          nullptr),
              0);
    EXPECT_EQ(StaticClient_SetResourceStorageWithPointer(sc, 3300, 2, g_levels, sizeof g_levels[0], sizeof g_levels[0]),
              0);
    // A null storage is refused and the binding made just before stays in force, as the writes
    // into g_levels further down show.
    EXPECT_EQ(StaticClient_SetResourceStorageWithPointer(sc, 3300, 2, nullptr, 2, 2), 19);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3300, 3, "Run", ResourceTypeEnum_TypeNone, 0, 1, Operations_E, nullptr),
              0);
    EXPECT_EQ(StaticClient_DefineResource(sc, 3999, 1, "x", ResourceTypeEnum_TypeString, 0, 1, Operations_R, nullptr),
              19)
        << "no such object";
    EXPECT_EQ(StaticClient_SetResourceHandlerAndStorage(nullptr, 3300, 1, nullptr, nullptr, 0, 0, 0), 31);
    EXPECT_EQ(StaticClient_SetResourceHandlerAndStorage(sc, 3300, 9, nullptr, nullptr, 0, 0, 0), 19);
    EXPECT_EQ(StaticClient_SetObjectOperationHandler(sc, 3999, [](void *, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                                  void **, uint32_t *, bool *) { return 205; }),
              7);
    EXPECT_EQ(StaticClient_GetResourceType(sc, 3300, 0, 2), ResourceTypeEnum_TypeInteger);
    EXPECT_EQ(StaticClient_GetResourceType(sc, 3300, 0, 9), 0);
    EXPECT_EQ(StaticClient_IsResourceReadable(sc, 3300, 0, 1), 1);
    EXPECT_EQ(StaticClient_IsResourceExecutable(sc, 3300, 0, 1), 0);
    EXPECT_EQ(StaticClient_IsResourceExecutable(sc, 3300, 0, 3), 1);
    EXPECT_EQ(StaticClient_IsResourceWritable(sc, 3300, 0, 3), 0);

    EXPECT_EQ(StaticClient_CreateObjectInstance(sc, 3300, 1), 0);
    EXPECT_EQ(StaticClient_CreateObjectInstance(sc, 3300, 2), 0);
    EXPECT_EQ(StaticClient_CreateObjectInstance(sc, 3999, 0), 17);
    EXPECT_EQ(StaticClient_CheckExists(sc, 3300, 2, -1), 0);
    EXPECT_EQ(StaticClient_CheckExists(sc, 3300, 3, -1), 2);
    int32_t ids[2];
    int n = 0;
    EXPECT_EQ(StaticClient_GetObjectInstanceIDs(sc, 3300, ids, 2, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    // Two instances do not fit into room for one, and the call reports that with 1 instead of
    // giving a short list as success.
    EXPECT_EQ(StaticClient_GetObjectInstanceIDs(sc, 3300, ids, 1, &n), 1) << "not all fit";
    EXPECT_EQ(StaticClient_GetObjectInstanceIDs(sc, 3300, nullptr, 1, &n), 1);

    // The storage of the default handler: one element per object instance;
    // a string reads its length, a longer write is refused.
    EXPECT_EQ(StaticClient_SetResourceInstanceValue(sc, 3300, 2, 1, 0, "boiler", 6), 0);
    EXPECT_STREQ(g_names[2], "boiler");
    // Eight characters fill the element completely and leave no room for a terminator. The value
    // is therefore compared over a fixed length of 8 below; reading it as a C string would run
    // into the next element.
    EXPECT_EQ(StaticClient_SetResourceInstanceValue(sc, 3300, 1, 1, 0, "12345678", 8), 0);
    EXPECT_EQ(StaticClient_SetResourceInstanceValue(sc, 3300, 1, 1, 0, "123456789", 9), 3);
    EXPECT_EQ(std::string(g_names[1], 8), "12345678") << "the refused write left the value";
    // Shorter than the "boiler" stored before. The length read back must be 2, so the write has to
    // end the string and not leave the old tail counted.
    EXPECT_EQ(StaticClient_SetResourceInstanceValue(sc, 3300, 2, 1, 0, "ab", 2), 0);
    uint16_t len = 0;
    const void *v = StaticClient_GetResourceInstancePointer(sc, 3300, 2, 1, 0, &len);
    ASSERT_EQ(v, g_names[2]);
    EXPECT_EQ(len, 2u) << "the string's length, not the element's";
    int16_t level = -7;
    // Two bytes into the element of instance 2 only; the check on g_levels[1] shows that the
    // neighbour is untouched.
    EXPECT_EQ(StaticClient_SetResourceInstanceValue(sc, 3300, 2, 2, 0, &level, 2), 0);
    EXPECT_EQ(g_levels[2], -7);
    EXPECT_EQ(g_levels[1], 0);
    v = nullptr;
    EXPECT_EQ(StaticClient_GetResourceInstanceValue(sc, 3300, 2, 2, 0, &v, &len), 0);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(StaticClient_GetResourceInstanceValue(sc, 3300, 2, 2, 0, nullptr, &len), 1);

    EXPECT_EQ(StaticClient_DeleteObjectInstance(sc, 3300, 1), 0);
    EXPECT_EQ(StaticClient_DeleteObjectInstance(sc, 3300, 1), 18);
    EXPECT_EQ(StaticClient_SetWorkingPath(sc, "lwm2m/VZW/"), 0);
    EXPECT_STREQ(StaticClient_GetWorkingPath(sc), "lwm2m/VZW/");
    // This path is two characters longer than the accepted one. It is refused whole, and the path
    // set before stays in force.
    EXPECT_EQ(StaticClient_SetWorkingPath(sc, "lwm2m/OSTRA/"), 4) << "cut, it would name another folder";
    EXPECT_STREQ(StaticClient_GetWorkingPath(sc), "lwm2m/VZW/");
    EXPECT_EQ(StaticClient_GetWorkingPath(nullptr), nullptr);
    StaticClient_setBootstrapRequired(nullptr, 1);
    EXPECT_TRUE(lat::traced("StaticClient_setBootstrapRequired called with invalid context!"));
    EXPECT_EQ(StaticClient_isBootstrapRequired(nullptr), 0);
    StaticClient_setBootstrapRequired(sc, 1);
    EXPECT_EQ(StaticClient_isBootstrapRequired(sc), 1);
    EXPECT_EQ(StaticClient_RegistrationProcess(nullptr), 31);
    // Takes the address of the pointer and sets it to null, so the caller is left without a
    // dangling one.
    StaticClient_Free(&sc);
    EXPECT_EQ(sc, nullptr);
  });
}

// Run-out: the bootstrap attempts past their limit; a DTLS alert limit of 0
// only looks at the attempts.
TEST(Lwm2mStaticClient, TheRunOutStateCountsBootstrapAttempts) {
  lat::boot([] {
    lat::on_task("VZW", [] {
      reg_client c(LWM2M_CUSTOM_OSTRA);
      lwm2m_client_config *cfg = getClientConfig();
      ASSERT_NE(cfg, nullptr);
      // With the alert limit at 0 the alerts play no part, and the bootstrap attempts alone
      // decide. Both limits are read from the task's configuration, so they can be changed after
      // the client is made.
      cfg->dtls_max_alerts = 0;
      cfg->boot_max_attempts = 2;
      for (int k = 0; k < 3; k++) ASSERT_EQ(StaticClient_Register(c.a->Static), 0);
      EXPECT_EQ(StaticClient_ClientRunOutState(c.a->Static), 0) << "registering is no bootstrap";
      // Each setting of state 6 counts as one attempt. Two attempts against a limit of 2 are still
      // allowed; the third makes it 3 of 2, and the client has run out.
      for (int k = 0; k < 2; k++) Lwm2mCore_SetBootstrapState(c.core, 6);
      EXPECT_EQ(StaticClient_ClientRunOutState(c.a->Static), 0) << "at the limit";
      Lwm2mCore_SetBootstrapState(c.core, 6);
      EXPECT_EQ(StaticClient_ClientRunOutState(c.a->Static), 1);
      EXPECT_TRUE(lat::traced("StaticClient_ClientRunOutState DTLS alerts 0/0 - bootstrap attempts 3/2"));
      // The return value tells of the missing session only. The attempt count is cleared all the
      // same, which is why the next check gives 0 again.
      EXPECT_EQ(StaticClient_ResetRunOutCounters(c.a->Static), -1) << "no session to reset";
      EXPECT_EQ(StaticClient_ClientRunOutState(c.a->Static), 0);
      EXPECT_EQ(StaticClient_ResetRunOutCounters(nullptr), -1);
      // The agent core asks its client through the same check.
      lwm2m_agent_client_install();
      ASSERT_NE(ostra_lwm2m_core_ops()->run_out_state, nullptr);
      // Three new attempts are needed because the reset above has cleared the count. The result
      // then comes through the core's table of operations instead of a direct call.
      for (int k = 0; k < 3; k++) Lwm2mCore_SetBootstrapState(c.core, 6);
      EXPECT_EQ(ostra_lwm2m_core_ops()->run_out_state(c.a), 1);
      EXPECT_EQ(StaticClient_ClearTransactions(), 0) << "the calling agent's client";
      EXPECT_EQ(StaticClient_GetCoapContext(), c.info);
      EXPECT_EQ(StaticClient_SetDefaultContentType(0), 0);
      EXPECT_EQ(c.core->DefaultContentType, 0);
      EXPECT_EQ(StaticClient_SetDefaultContentType(12345), -1);
      EXPECT_EQ(StaticClient_NotifyAllAgents(0, 0, 0, 0), 3);
    });
  });
}

// Agent files under "lwm2m" (the agent utilities' mode 1): the stored
// status drops the later stages and keeps the rest of the lowest security
// instance of the stage in force; otherwise it is the two lines alone.
TEST(Lwm2mStorage, TheStoredBootstrapStatusUnderLwm2mKeepsItsSecurityInstance) {
  lat::boot([] {
    lat::on_task("VZW", [] {
      const std::string dir = "/lwm2m/VZW/";
      ASSERT_EQ(lat::put(dir + "DEF/object_list", "0_1\r\n0_2\r\n10_0\r\n"), 0);
      ASSERT_EQ(lat::put(dir + "DEF/10_0", "0_0=x\r\n2_0=9\r\n"), 0);
      ASSERT_EQ(lat::put(dir + "DEF/0_2", "0_0=coap://127.0.0.1:5690\r\n1_0=0\r\n2_0=0\r\n10_0=102\r\n"), 0);
      ASSERT_EQ(lat::put(dir + "DEF/0_1", "0_0=coap://127.0.0.1:5683\r\n1_0=0\r\n2_0=3\r\n10_0=101\r\n"), 0);
      // BST and CUR are the later stages. They exist here only so that their removal can be seen:
      // afterwards the folder's status is back at DEF.
      ASSERT_EQ(lat::put(dir + "BST/object_list", "0_1\r\n"), 0);
      ASSERT_EQ(lat::put(dir + "CUR/object_list", "0_1\r\n"), 0);
      reg_client c(LWM2M_CUSTOM_VZW);
      ASSERT_EQ(Lwm2mCore_SetWorkingPath(c.core, "lwm2m/VZW/"), 0);
      const std::string text = "coaps://127.0.0.1:5684,1";
      ostra_lwm2m_utils_set_agent_flag(1);
      ASSERT_EQ(StaticClient_LoadBootstrapData(c.a->Static, text.c_str(), static_cast<int>(text.size())), 0);
      EXPECT_EQ(tfs::read_file((dir + "0_0_STS").c_str()),
                "0_0=coaps://127.0.0.1:5684\r\n1_0=1\r\n2_0=3\r\n10_0=101\r\n");
      EXPECT_EQ(Lwm2mCore_GetStorageDirStatus("lwm2m/VZW/"), Lwm2mStorage_Def) << "the later stages are gone";
      char uri[LWM2M_STORAGE_URI];
      uint8_t flag = 0;
      ASSERT_EQ(Lwm2mCore_ReadBootstrapServerStatus(c.core, uri, &flag), 0);
      EXPECT_STREQ(uri, "coaps://127.0.0.1:5684");
      EXPECT_EQ(flag, 1);
      // Without a comma there is no flag to split off, and the text is refused with 1.
      EXPECT_EQ(StaticClient_LoadBootstrapData(c.a->Static, "no comma", 8), 1);
      // Not under "lwm2m": the two lines only.
      ostra_lwm2m_utils_set_agent_flag(0);
      ASSERT_EQ(StaticClient_LoadBootstrapData(c.a->Static, text.c_str(), static_cast<int>(text.size())), 0);
      EXPECT_EQ(tfs::read_file((dir + "0_0_STS").c_str()), "0_0=coaps://127.0.0.1:5684\r\n1_0=1\r\n");
      // With no stage at all the stored status alone decides, unless the
      // files live under "lwm2m".
      ASSERT_EQ(ostra_lwm2m_utils_files_removeDirFromEfs("lwm2m/VZW/DEF/"), 0);
      // The status file written just before supplies the URI, and BootstrapFromSts records that it
      // came from there.
      EXPECT_EQ(StaticClient_DetectBootstrap(c.a->Static, uri), 1);
      EXPECT_STREQ(uri, "coaps://127.0.0.1:5684");
      EXPECT_EQ(c.core->BootstrapFromSts, 1);
      ostra_lwm2m_utils_set_agent_flag(1);
      // The same files, but with the agent flag at 1 the status file is not enough without a
      // stage, and detection gives -5.
      EXPECT_EQ(StaticClient_DetectBootstrap(c.a->Static, uri), -5);
      EXPECT_EQ(StaticClient_LoadBootstrapData(c.a->Static, text.c_str(), static_cast<int>(text.size())), 1)
          << "no stage to take the security instance from";
      // The flag is not part of the client, so freeing the client would not restore it; it is put
      // back by hand for whatever runs next.
      ostra_lwm2m_utils_set_agent_flag(0);
    });
  });
}

}  // namespace
