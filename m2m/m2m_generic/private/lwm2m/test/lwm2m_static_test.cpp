// The static client's factory bootstrap information, its bootstrap-status
// check, the socket check and PSK hook it hands on, and the access-control
// entries its initialisation makes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lwm2m_agent_client.h"
#include "lwm2m_agent_env.h"
#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_utils.h"

namespace {

StaticClientFactoryBootstrapInfo factory_info(uint16_t ssid) {
  StaticClientFactoryBootstrapInfo in;
  memset(&in, 0, sizeof in);
  in.ShortServerID = ssid;
  snprintf(in.ServerURI, sizeof in.ServerURI, "coaps://127.0.0.1:5684");
  in.SecurityMode = 0;
  snprintf(in.PublicKeyOrIdentity, sizeof in.PublicKeyOrIdentity, "hx-identity");
  for (int k = 0; k < 16; k++) in.SecretKey[k] = static_cast<uint8_t>(0xA0 + k);
  in.SecretKeyLength = 16;
  in.Lifetime = 86400;
  in.DefaultMinimumPeriod = 1;
  in.DefaultMaximumPeriod = 60;
  in.DisableTimeout = 300;
  in.NotificationStoring = 1;
  memcpy(in.Binding, "UQ", 2);
  return in;
}

const AclRight *right_of(const AclInstance *a, int32_t ssid) {
  for (const Lwm2mList *l = a->Rights.next; l != &a->Rights; l = l->next) {
    auto *r = reinterpret_cast<const AclRight *>(l);
    if (r->ShortServerID == ssid) return r;
  }
  return nullptr;
}

// An agent's client on the calling task, configured but not initialised.
struct static_client {
  lwm2m_client_config cfg{};
  Lwm2mAgentClient *a = nullptr;
  Lwm2mStaticClient *sc = nullptr;
  explicit static_client(bool aclTest = false, int customisation = 3) {
    lwm2m_config_defaults(&cfg);
    cfg.acl_test_active = aclTest ? 1 : 0;
    a = lwm2m_agent_client_new("hx-static", "lwm2m/KRV/", nullptr, 0, customisation, &cfg);
    EXPECT_NE(a, nullptr);
    sc = a->Static;
    EXPECT_EQ(StaticClient_SetBootstrapServerURI(sc, "coap://127.0.0.1:5683"), 0);
    EXPECT_EQ(StaticClient_SetCoAPListenAddressPort(sc, "127.0.0.1", 56830), 0);
  }
  ~static_client() { lwm2m_agent_client_free(a); }
};

// The record takes the information's fields in the core's order; the URI
// and the binding are cut so that each stays terminated.
TEST(Lwm2mStaticClient, TheFactoryRecordKeepsTheCoresOrderAndCutsItsTexts) {
  StaticClientFactoryBootstrapInfo in = factory_info(123);
  memset(in.ServerURI, 'u', sizeof in.ServerURI);
  in.SecurityMode = 3;
  memset(in.PublicKeyOrIdentity, 'i', sizeof in.PublicKeyOrIdentity);
  memset(in.SecretKey, 0x5A, sizeof in.SecretKey);
  in.SecretKeyLength = 128;
  in.Lifetime = 11;
  in.DefaultMinimumPeriod = 22;
  in.DefaultMaximumPeriod = 33;
  in.DisableTimeout = 44;
  in.NotificationStoring = 1;
  memcpy(in.Binding, "UQSABCDEFG", 10);
  BootstrapInfo r;
  memset(&r, 0xEE, sizeof r);
  StaticClient_PackFactoryBootstrapInfo(&in, &r);
  EXPECT_EQ(strnlen(r.ServerURI, sizeof r.ServerURI), 255u) << "the 256th byte is the terminator";
  EXPECT_EQ(r.BootstrapServer, 0) << "the byte after the URI stays zero";
  EXPECT_EQ(r.SecurityMode, 3);
  EXPECT_EQ(std::string(r.PublicKeyOrIdentity, sizeof r.PublicKeyOrIdentity), std::string(128, 'i'));
  EXPECT_EQ(r.SecretKey[0], 0x5A);
  EXPECT_EQ(r.SecretKey[127], 0x5A);
  EXPECT_EQ(r.SecretKeyLength, 128);
  EXPECT_EQ(r.ServerID, 123);
  EXPECT_EQ(r.HoldOffTime, 30);
  EXPECT_EQ(r.ShortServerID, 123);
  EXPECT_EQ(r.Lifetime, 11);
  EXPECT_EQ(r.DefaultMinimumPeriod, 22);
  EXPECT_EQ(r.DefaultMaximumPeriod, 33);
  EXPECT_EQ(r.DisableTimeout, 44);
  EXPECT_EQ(r.NotificationStoring, 1);
  EXPECT_STREQ(r.Binding, "UQSABCDEF") << "nine characters and the terminator";
}

TEST(Lwm2mStaticClient, TheFactoryBootstrapInformationIsRefusedAsTabled) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      static_client c;
      StaticClientFactoryBootstrapInfo ok = factory_info(101);
      struct {
        const char *what;
        bool client, info;
        uint8_t initialised, running, listen;
        uint16_t ssid;
        int result;
      } rows[] = {
          {"no client", false, true, 1, 0, 1, 101, 31},
          {"no information", true, false, 1, 0, 1, 101, 31},
          {"not initialised", true, true, 0, 0, 1, 101, 9},
          {"running", true, true, 1, 1, 1, 101, 9},
          {"no listen address", true, true, 1, 0, 0, 101, 31},
          {"short server id 0", true, true, 1, 0, 1, 0, 31},
          {"short server id 0xFFFF", true, true, 1, 0, 1, 0xFFFF, 31},
      };
      for (const auto &row : rows) {
        c.sc->Initialised = row.initialised;
        c.sc->Running = row.running;
        c.sc->ListenAddressSet = row.listen;
        StaticClientFactoryBootstrapInfo in = ok;
        in.ShortServerID = row.ssid;
        EXPECT_EQ(StaticClient_SetFactoryBootstrapInformation(row.client ? c.sc : nullptr, row.info ? &in : nullptr,
                                                              nullptr),
                  row.result)
            << row.what;
        EXPECT_FALSE(c.sc->Core->FactoryBootstrapSet) << row.what << ": nothing handed to the core";
        EXPECT_TRUE(lwm2m_list_empty(&c.a->Objects.Security.Instances)) << row.what;
      }
    });
  });
}

// The core keeps the record and builds its server's security and server
// instances; with no bootstrap server among them the core says so.
TEST(Lwm2mStaticClient, TheFactoryServerBecomesTheCoresServer) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      static_client c;
      c.sc->Initialised = 1;
      StaticClientFactoryBootstrapInfo in = factory_info(101);
      ASSERT_EQ(StaticClient_SetFactoryBootstrapInformation(c.sc, &in, nullptr), 0);
      Lwm2mCore *core = c.sc->Core;
      EXPECT_TRUE(core->FactoryBootstrapSet);
      EXPECT_EQ(core->FactoryBootstrap.ShortServerID, 101);
      EXPECT_EQ(core->FactoryBootstrap.HoldOffTime, 30);
      EXPECT_EQ(Lwm2mCore_IsNoBootstrapServer(core), 1);
      EXPECT_TRUE(c.a->Objects.Bootstrap.FactoryBootstrapped);
      SecurityInstance *s = security_find_by_short_server_id(&c.a->Objects.Security, 101);
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s->ServerURI, "coaps://127.0.0.1:5684");
      EXPECT_EQ(s->BootstrapServer, 0);
      EXPECT_EQ(s->SecretKeyLength, 16u);
      EXPECT_EQ(s->ClientHoldOffTime, 30);
      ServerInstance *v = server_find_by_short_server_id(&c.a->Objects.Server, 101);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->Lifetime, 86400);
      EXPECT_STREQ(v->Binding, "UQ");
      EXPECT_EQ(lwm2m_agent_client_sync_servers(c.a), 1) << "registered with as any server";
      // The static client's own calls reach the same records.
      int32_t ids[4];
      int n = 0;
      ASSERT_EQ(StaticClient_GetObjectInstanceIDs(c.sc, 1, ids, 4, &n), 0);
      ASSERT_EQ(n, 1);
      EXPECT_EQ(StaticClient_CheckExists(c.sc, 1, ids[0], -1), 0);
      EXPECT_EQ(StaticClient_IsResourceWritable(c.sc, 1, ids[0], 1), 1) << "the lifetime";
      EXPECT_EQ(StaticClient_DeleteObjectInstance(c.sc, 1, ids[0]), 0);
      EXPECT_EQ(server_find_by_short_server_id(&c.a->Objects.Server, 101), nullptr);
      EXPECT_EQ(StaticClient_CheckExists(c.sc, 1, ids[0], -1), 2);
      EXPECT_EQ(StaticClient_DeleteObjectInstance(c.sc, 1, ids[0]), 18);
    });
  });
}

TEST(Lwm2mStaticClient, TheBootstrapStatusCheckRunsThePostBootstrapStep) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      EXPECT_EQ(StaticClient_CheckSrvBootstrapStatus(nullptr), -2);
      static_client c;
      EXPECT_EQ(StaticClient_CheckSrvBootstrapStatus(c.sc), 0);
      EXPECT_EQ(c.sc->Core->PostBootstrapStep, 0) << "idle stays idle";
      // Saved, then the configuration reloaded (here from no files).
      c.sc->Core->PostBootstrapStep = 2;
      c.sc->Core->FirstBootstrap = 0;
      EXPECT_EQ(StaticClient_CheckSrvBootstrapStatus(c.sc), 0);
      EXPECT_EQ(c.sc->Core->PostBootstrapStep, 3);
      EXPECT_EQ(StaticClient_CheckSrvBootstrapStatus(c.sc), 0);
      EXPECT_EQ(c.sc->Core->PostBootstrapStep, 0);
    });
  });
}

// The socket check answers for the calling agent's socket, the PSK hook
// takes nothing; initialisation makes the starting access-control entries.
TEST(Lwm2mStaticClient, InitialisationMakesTheStartingAccessControlEntries) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      EXPECT_EQ(StaticClient_CoapForward(1), -1) << "no CoAP context";
      StaticClient_SetPskHook(nullptr, nullptr, nullptr, nullptr);
      ostra_lwm2m_utils_set_agent_flag(0);
      static_client c(true, 3);
      // The agent's socket, not yet listening: initialisation takes it.
      NetworkSocket *s = NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0);
      ASSERT_NE(s, nullptr);
      CoapInfo *coap = coap_create_on(s);
      ASSERT_NE(coap, nullptr);
      EXPECT_EQ(StaticClient_CoapForward(1), 0) << "no descriptor";
      s->fd4 = 7;
      EXPECT_EQ(StaticClient_CoapForward(1), 1);
      s->last_error = NET_ERR_NETWORK_GONE;
      EXPECT_EQ(StaticClient_CoapForward(1), 0);
      s->last_error = NET_ERR_NONE;
      s->fd4 = -1;
      ASSERT_EQ(StaticClient_SetEndPointName(c.sc, "hx-static"), 0);
      uint16_t ssid = 200;
      ASSERT_EQ(StaticClient_Init(c.sc, &ssid), 0);
      EXPECT_EQ(c.sc->Coap, coap);
      Lwm2mAclObject *acl = &c.a->Objects.Acl;
      struct {
        int32_t object, instance, owner, server;
      } entries[] = {
          {16, 0, 200, 200}, {16, 1, 201, 201}, {1, 1, 102, 102}, {1, 1, 102, 101}, {1, 1, 102, 1000},
      };
      for (const auto &e : entries) {
        AclInstance *a = acl_find_by_object_instance(acl, e.object, e.instance);
        ASSERT_NE(a, nullptr) << e.object << "/" << e.instance;
        EXPECT_EQ(a->Owner, e.owner) << e.object << "/" << e.instance;
        const AclRight *r = right_of(a, e.server);
        ASSERT_NE(r, nullptr) << e.server;
        EXPECT_EQ(r->Rights, 15u) << e.server;
      }
      EXPECT_EQ(acl_find_by_object_instance(acl, 16, 0)->InstanceID, 1);
      EXPECT_EQ(acl_find_by_object_instance(acl, 1, 1)->InstanceID, 0) << "the carrier's own instance";
      EXPECT_EQ(StaticClient_SetFactoryBootstrapInformation(c.sc, nullptr, nullptr), 31);
    });
  });
}

TEST(Lwm2mStaticClient, OnceTheAgentReadItsCustomisationNoCarrierEntryIsMade) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      ostra_lwm2m_utils_set_agent_flag(1);
      static_client c(false, 3);
      CoapInfo *coap = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
      ASSERT_NE(coap, nullptr);
      ASSERT_EQ(StaticClient_SetEndPointName(c.sc, "hx-static"), 0);
      ASSERT_EQ(StaticClient_Init(c.sc, nullptr), 0);
      EXPECT_TRUE(lwm2m_list_empty(&c.a->Objects.Acl.Instances));
      ostra_lwm2m_utils_set_agent_flag(0);
    });
  });
}

}  // namespace
