// The client set-up: endpoint names by customisation, the PSK of a
// customisation without configured credentials, the bootstrap URI forms.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "lwm2m_agent_env.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_client_setup.h"
#include "ostra_lwm2m_init.h"

namespace {

int32_t device(uint32_t item, char *out, uint32_t size) {
  snprintf(out, size, "%s", item == 13 ? "356938035643809" : item == 6 ? "393401234567" : "");
  return 0;
}
const lwm2m_setup_ops kDevice = {device, nullptr};

void with_config(uint8_t customization, const std::function<void(lwm2m_client_config &)> &body) {
  lat::boot([&] {
    lat::on_task("VZW", [&] {
      lwm2m_client_config cfg;
      lwm2m_config_defaults(&cfg);
      cfg.customization = customization;
      lwm2m_client_record rec = {};
      rec.values = &cfg;
      ASSERT_EQ(setTaskClientRecord(0, &rec), 0);
      lwm2m_setup_ops_set(&kDevice);
      body(cfg);
      lwm2m_setup_ops_set(nullptr);
      lwm2m_psk_settings_set(nullptr);
      setTaskClientRecord(0, nullptr);
    });
  });
}

TEST(Lwm2mClientSetup, EndpointNamesByCustomisation) {
  with_config(LWM2M_CUSTOM_VZW, [](lwm2m_client_config &cfg) {
    char ep[64];
    cfg.ep_id = 0;
    ASSERT_EQ(ostra_init_module(ep, sizeof ep), 0);
    EXPECT_STREQ(ep, "urn:imei:356938035643809");
    EXPECT_EQ(ostra_init_module(ep, 24), -1) << "needs 25 bytes";
    cfg.ep_name_mode = 1;
    ASSERT_EQ(ostra_init_module(ep, sizeof ep), 0);
    EXPECT_STREQ(ep, "urn:imei-msisdn:356938035643809-393401234567");
    cfg.ep_id = 1;
    strcpy(cfg.ep_name, "my-device");
    ASSERT_EQ(ostra_init_module(ep, sizeof ep), 0);
    EXPECT_STREQ(ep, "my-device");
    cfg.customization = 9;
    ASSERT_EQ(ostra_init_module(ep, sizeof ep), 0);
    EXPECT_STREQ(ep, "Ostra_Client");
  });
}

TEST(Lwm2mClientSetup, TmoWithoutCredentialsUsesTheEndpointAndTheDefaultKeySetting) {
  with_config(LWM2M_CUSTOM_TMO, [](lwm2m_client_config &cfg) {
    strcpy(cfg.ep_name, "tmo-ep");
    cfg.identity[0] = 0;
    cfg.secret[0] = 0;
    char identity[LWM2M_PSK_IDENTITY_SIZE], key[LWM2M_PSK_KEY_SIZE];
    ostra_get_psk_info(identity, key);
    EXPECT_STREQ(identity, "tmo-ep");
    EXPECT_STREQ(key, "") << "no key is built in";
    lwm2m_psk_settings s = {};
    strcpy(s.default_key, "00112233445566778899AABBCCDDEEFF0");
    lwm2m_psk_settings_set(&s);
    ostra_get_psk_info(identity, key);
    EXPECT_STREQ(key, "00112233445566778899AABBCCDDEEFF0");
    strcpy(cfg.identity, "given");
    strcpy(cfg.secret, "A1B2");
    ostra_get_psk_info(identity, key);
    EXPECT_STREQ(identity, "given");
    EXPECT_STREQ(key, "A1B2");
  });
}

// A factory-bootstrapped "VZW" agent takes the operator PSK its bootstrap
// details hold; without one the digest of its IMEI text; the key is never
// traced.
TEST(Lwm2mClientSetup, TheOperatorPskOfTheBootstrapDetailsIsTheFactoryKey) {
  with_config(LWM2M_CUSTOM_VZW, [](lwm2m_client_config &cfg) {
    cfg.use_factory_bs = 1;
    cfg.ep_id = 0;
    char identity[LWM2M_PSK_IDENTITY_SIZE], key[LWM2M_PSK_KEY_SIZE], digest[LWM2M_PSK_KEY_SIZE];
    ostra_get_psk_info(identity, digest);
    EXPECT_STREQ(identity, "urn:imei:356938035643809");
    EXPECT_EQ(strlen(digest), 64u) << "the digest of the IMEI text";
    const char *psk = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    EXPECT_EQ(lwm2m_bootstrap_details_set_psk(cfg.agent_id, psk), 0);
    lat::clear_lines();
    ostra_get_psk_info(identity, key);
    EXPECT_STREQ(key, psk);
    EXPECT_FALSE(lat::traced(psk)) << "no key is traced";
    char kept[LWM2M_PSK_KEY_SIZE] = {};
    getPskForSpecificOperator(kept);
    EXPECT_STREQ(kept, psk) << "kept as the operator's";
    std::string longer(65, 'a');
    EXPECT_EQ(lwm2m_bootstrap_details_set_psk(cfg.agent_id, longer.c_str()), -1) << "never cut";
    lwm2m_bootstrap_details_clear(cfg.agent_id);
    ostra_get_psk_info(identity, key);
    EXPECT_STREQ(key, digest) << "cleared: the digest again";
    // The diagnostic server's key only with its setting.
    char diag[65] = {}, diag_id[33] = {};
    getPskForDiagSrvVzw(diag);
    EXPECT_STREQ(diag, "") << "no setting, no key";
    lwm2m_psk_settings st = {};
    strcpy(st.vzw_diag_suffix, "abc");
    lwm2m_psk_settings_set(&st);
    ostra_get_psk_info(identity, key);
    getPskForDiagSrvVzw(diag);
    getIdentityForDiagSrvVzw(diag_id);
    EXPECT_EQ(strlen(diag), 64u);
    EXPECT_STRNE(diag, key);
    EXPECT_STREQ(diag_id, "356938035643809");
    savePskForDiagSrvVzw("", "");
  });
}

TEST(Lwm2mClientSetup, BootstrapUriForms) {
  char uri[64];
  ASSERT_EQ(lwm2m_agent_bootstrap_uri("coap://bs.example:5690", 1, uri, sizeof uri), 0);
  EXPECT_STREQ(uri, "coap://bs.example:5690");
  ASSERT_EQ(lwm2m_agent_bootstrap_uri("bs.example", 1, uri, sizeof uri), 0);
  EXPECT_STREQ(uri, "coaps://bs.example:5684");
  ASSERT_EQ(lwm2m_agent_bootstrap_uri("bs.example", 0, uri, sizeof uri), 0);
  EXPECT_STREQ(uri, "coap://bs.example:5683");
  EXPECT_EQ(lwm2m_agent_bootstrap_uri("bs.example", 1, uri, 20), -1) << "never cut";
}

}  // namespace
