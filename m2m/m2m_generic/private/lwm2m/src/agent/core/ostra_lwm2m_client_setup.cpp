// An agent's endpoint name, PSK credentials and bootstrap URI by its
// customisation.
#define LWM2M_SRC "ostra_lwm2m_client_setup"
#include "ostra_lwm2m_client_setup.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "oe_credentials_manager.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

const lwm2m_setup_ops kNone = {};
std::atomic<const lwm2m_setup_ops *> g_ops{&kNone};
lwm2m_psk_settings g_psk;

// The bootstrap details' operator PSK, one per agent id; touched only by
// the agent's own task.
struct bootstrap_details {
  uint8_t psk_found;
  char psk[LWM2M_PSK_KEY_SIZE];
};
constexpr uint8_t kAgents = 8;
bootstrap_details g_details[kAgents];

void wipe(volatile char *p, size_t n) {
  while (n--) *p++ = 0;
}

bool info(uint32_t item, char *out, uint32_t size) {
  const lwm2m_setup_ops *o = g_ops.load();
  out[0] = 0;
  return o->device_info && o->device_info(item, out, size) == 0 && out[0];
}
bool sda(uint32_t item, char *out, uint32_t size) {
  const lwm2m_setup_ops *o = g_ops.load();
  out[0] = 0;
  return o->sda_item && o->sda_item(item, out, size) == 0;
}

bool put(char *out, uint32_t size, const char *text) {
  if (strlen(text) >= size) return false;
  strcpy(out, text);
  return true;
}

const char *const kModels[3] = {"HX900C1-NA", "HX900C1-WW", "HL800C1-NA"};

void sha_hex(const char *text, char key[LWM2M_PSK_KEY_SIZE]) {
  lwm2m_sha256_ctx *c = ostra_lwm2m_utils_sha256_new();
  key[0] = 0;
  if (!c) return;
  ostra_lwm2m_utils_sha256_update(c, text, static_cast<uint32_t>(strlen(text)));
  ostra_lwm2m_utils_sha256_hex(c, key, LWM2M_PSK_KEY_SIZE);
}

}  // namespace

extern "C" int32_t lwm2m_bootstrap_details_set_psk(uint8_t agent_id, const char *key) {
  if (agent_id >= kAgents) return -1;
  bootstrap_details &d = g_details[agent_id];
  if (key && strlen(key) >= sizeof d.psk) return -1;
  wipe(d.psk, sizeof d.psk);
  d.psk_found = key && key[0];
  if (d.psk_found) memcpy(d.psk, key, strlen(key) + 1);
  return 0;
}

extern "C" void lwm2m_bootstrap_details_clear(uint8_t agent_id) { lwm2m_bootstrap_details_set_psk(agent_id, nullptr); }

extern "C" void lwm2m_setup_ops_set(const lwm2m_setup_ops *ops) { g_ops.store(ops ? ops : &kNone); }
extern "C" void lwm2m_psk_settings_set(const lwm2m_psk_settings *s) {
  if (s)
    g_psk = *s;
  else
    g_psk = lwm2m_psk_settings{};
}

extern "C" int32_t ostra_init_module(char *out, uint32_t size) {
  lwm2m_client_config *cfg = getClientConfig();
  if (!out || !size || !cfg) return -1;
  char imei[21];
  switch (cfg->customization) {
    case LWM2M_CUSTOM_VZW: case LWM2M_CUSTOM_ATT: case LWM2M_CUSTOM_OSTRA:
      if (cfg->ep_id && cfg->ep_name[0]) return put(out, size, cfg->ep_name) ? 0 : -1;
      if (cfg->customization == LWM2M_CUSTOM_VZW) {
        if (!info(13, imei, sizeof imei)) return -1;
        char text[80];
        if (cfg->ep_name_mode == 1) {
          char msisdn[51];
          info(6, msisdn, sizeof msisdn);
          snprintf(text, sizeof text, "urn:imei-msisdn:%s-%s", imei, msisdn);
          return size >= 41 && put(out, size, text) ? 0 : -1;
        }
        snprintf(text, sizeof text, "urn:imei:%s", imei);
        return size >= 25 && put(out, size, text) ? 0 : -1;
      }
      if (cfg->customization == LWM2M_CUSTOM_ATT) {
        if (!info(13, imei, sizeof imei)) {
          LWM2M_ERR("ostra_init_module: get_imei FAILED");
          return -1;
        }
        if (ostra_lwm2m_utils_files_exists(LWM2M_ATT_OLD_CFG) == 0) return size >= 16 && put(out, size, imei) ? 0 : -1;
        char text[40];
        snprintf(text, sizeof text, "urn:imei:%s", imei);
        return put(out, size, text) ? 0 : -1;
      } else {
        char id[129];
        if (size < 4 || !sda(0, id, sizeof id)) return -1;
        return put(out, size, id) ? 0 : -1;
      }
    case LWM2M_CUSTOM_TMO: case LWM2M_CUSTOM_TESTFEST: case LWM2M_CUSTOM_CUSTOM:
      return put(out, size, cfg->ep_name) ? 0 : -1;
    default:
      return put(out, size, "Ostra_Client") ? 0 : -1;
  }
}

extern "C" void ostra_get_psk_info(char identity[LWM2M_PSK_IDENTITY_SIZE], char key[LWM2M_PSK_KEY_SIZE]) {
  if (!identity || !key) return;
  identity[0] = key[0] = 0;
  lwm2m_client_config *cfg = getClientConfig();
  if (!cfg) return;
  char endpoint[128] = {};
  ostra_init_module(endpoint, sizeof endpoint);
  char imei[21] = {};
  switch (cfg->customization) {
    case LWM2M_CUSTOM_VZW: {
      info(13, imei, sizeof imei);
      char msisdn[51] = {};
      info(6, msisdn, sizeof msisdn);
      const bootstrap_details *det = cfg->agent_id < kAgents ? &g_details[cfg->agent_id] : nullptr;
      bool found = det && det->psk_found;
      char text[LWM2M_PSK_KEY_SIZE];
      if (cfg->use_factory_bs) {
        LWM2M_DBG("VZW module already Factory BStrapped");
        snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "%s", endpoint);
        if (found)
          snprintf(text, sizeof text, "%s", det->psk);
        else
          snprintf(text, sizeof text, "IMEI:%s%s", imei, cfg->boot_short_server_id);
      } else {
        LWM2M_DBG("VZW module to be bootstrapped");
        snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "urn:imei-msisdn:%s-%s", imei, msisdn);
        snprintf(text, sizeof text, "%s", g_psk.vzw_bootstrap_text);
      }
      LWM2M_DBG("bootstrapDet.pskFound is (%d)", found ? 1 : 0);
      if (found)
        snprintf(key, LWM2M_PSK_KEY_SIZE, "%s", text);
      else
        sha_hex(text, key);
      wipe(text, sizeof text);
      savePskForVerizon(key);
      if (g_psk.vzw_diag_suffix[0] && imei[0]) {
        char diag_text[32], diag[LWM2M_PSK_KEY_SIZE];
        snprintf(diag_text, sizeof diag_text, "%s%s", imei, g_psk.vzw_diag_suffix);
        sha_hex(diag_text, diag);
        savePskForDiagSrvVzw(diag, imei);
        wipe(diag, sizeof diag);
        wipe(diag_text, sizeof diag_text);
      }
      break;
    }
    case LWM2M_CUSTOM_ATT:
      if (ostra_lwm2m_utils_files_exists(LWM2M_ATT_OLD_CFG) == 0) {
        char model[40] = {};
        info(4, model, sizeof model);
        int m = -1;
        for (int i = 0; i < 3; i++)
          if (strcmp(model, kModels[i]) == 0) m = i;
        if (m >= 0) {
          snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "%s", g_psk.model_identity[m]);
          snprintf(key, LWM2M_PSK_KEY_SIZE, "%s", g_psk.model_key[m]);
        } else {
          LWM2M_LOG("PSK_Unknown Model");
          snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "%s", cfg->identity[0] ? cfg->identity : endpoint);
          char imsi[20] = {};
          info(7, imsi, sizeof imsi);
          snprintf(key, LWM2M_PSK_KEY_SIZE, "%s", imsi[0] ? imsi : cfg->secret);
        }
      } else if (!info(13, imei, sizeof imei)) {
        LWM2M_ERR("ostra_get_psk_info: get_imei FAILED");
      } else {
        snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "%s", imei);
        sda(3, key, LWM2M_PSK_KEY_SIZE);
      }
      break;
    case LWM2M_CUSTOM_TMO: case LWM2M_CUSTOM_TESTFEST: case LWM2M_CUSTOM_CUSTOM:
      snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "%s", cfg->identity[0] ? cfg->identity : endpoint);
      snprintf(key, LWM2M_PSK_KEY_SIZE, "%s", cfg->secret[0] ? cfg->secret : g_psk.default_key);
      break;
    case LWM2M_CUSTOM_OSTRA: {
      Lwm2m_OeKrv_bs_T bs = {};
      if (oe_credentials_get_lwm2m_bs(&bs) == 0) {
        snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "%s", bs.dtls_identity);
        snprintf(key, LWM2M_PSK_KEY_SIZE, "%s", bs.dtls_psk);
      } else {
        LWM2M_ERR("ostra_get_psk_info: oe_perso_krv_lwm2m_keys FAILED");
        sda(1, identity, LWM2M_PSK_IDENTITY_SIZE);
        sda(2, key, LWM2M_PSK_KEY_SIZE);
      }
      memset(&bs, 0, sizeof bs);
      break;
    }
    default:
      snprintf(key, LWM2M_PSK_KEY_SIZE, "%s", g_psk.default_key);
      break;
  }
  if (cfg->ep_id_name && cfg->identity[0]) snprintf(identity, LWM2M_PSK_IDENTITY_SIZE, "%s", cfg->identity);
  if (cfg->ep_id_value && cfg->secret[0]) {
    snprintf(key, LWM2M_PSK_KEY_SIZE, "%s", cfg->secret);
    if (cfg->customization == LWM2M_CUSTOM_VZW) savePskForVerizon(key);
  }
}

extern "C" int32_t lwm2m_agent_bootstrap_uri(const char *address, uint8_t dtls, char *out, uint32_t size) {
  if (!address || !out || !size) return -1;
  int n;
  if (strlen(address) >= 5 && (strncmp(address, "coaps:", 6) == 0 || strncmp(address, "coap:", 5) == 0)) {
    LWM2M_DBG("New address configuration management");
    n = snprintf(out, size, "%s", address);
  } else {
    LWM2M_DBG("old address configuration management");
    n = snprintf(out, size, dtls == 1 ? "coaps://%s:5684" : "coap://%s:5683", address);
  }
  return n >= 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
}
