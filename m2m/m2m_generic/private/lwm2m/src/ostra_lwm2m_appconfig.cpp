// Each agent's configuration file, read at the agent task's start into its
// values record under "myMtxAgentObjInit"; the agent task's client record;
// the operator keys handed over by the agent's start-up, in RAM only.
#define LWM2M_SRC "ostra_lwm2m_appconfig"
#include "ostra_lwm2m_appconfig.h"

#include <string.h>

#include "efs.h"
#include "tx_api.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_files.h"

namespace {

// The largest configuration file read; a larger one is not the agent's.
constexpr int32_t kMaxConfigBytes = 32768;

char g_operator_psk[LWM2M_PSK_SIZE];
char g_diag_psk[LWM2M_PSK_SIZE];
char g_diag_identity[LWM2M_DIAG_IDENTITY_SIZE];

const char *refusal_text(int32_t why) {
  switch (why) {
    case LWM2M_CFG_UNKNOWN_KEY: return "unknown key";
    case LWM2M_CFG_BAD_NUMBER: return "not a number";
    case LWM2M_CFG_OUT_OF_RANGE: return "out of range";
    case LWM2M_CFG_TOO_LONG: return "too long";
    default: return "malformed";
  }
}

void trace_refused(void *user, int32_t line, int32_t why, const char *section, const char *key) {
  // The value itself is never traced: "SECRET" and "IDENTITY" are keys.
  LWM2M_TRACE(LWM2M_LVL_WARNING, "%s line %d refused (%s) [%s] %s, the value stays as it was",
              static_cast<const char *>(user), (int)line, refusal_text(why), section, key);
}

// The file's bytes in a block of the nimb pool; -1 when missing or unreadable.
int32_t read_config(const char *path, char **out, int32_t *size) {
  char efs_path[LWM2M_FILES_PATH_MAX + 2];
  if (ostra_lwm2m_utils_files_efs_path(path, efs_path, sizeof efs_path) != 0) return -1;
  efs_stat_type st;
  if (efs_stat(efs_path, &st) != 0 || (st.st_mode & EFS_S_IFMT) != EFS_S_IFREG) return -1;
  if (st.st_size > static_cast<uint32_t>(kMaxConfigBytes)) return -1;
  int fd = efs_open(efs_path, EFS_O_RDONLY);
  if (fd < 0) return -1;
  char *buf = static_cast<char *>(nimb_os_malloc(st.st_size + 1));
  int32_t n = buf ? efs_read(fd, buf, st.st_size) : -1;
  efs_close(fd);
  if (n < 0) {
    if (buf) nimb_os_free(buf);
    return -1;
  }
  *out = buf;
  *size = n;
  return 0;
}

lwm2m_client_record *own_record() { return getTaskClientRecord(0, nullptr); }

lwm2m_client_config *own_values(const char *message) {
  lwm2m_client_record *r = own_record();
  if (!r || !r->values) {
    LWM2M_ERR("%s", message);
    return nullptr;
  }
  return r->values;
}

}  // namespace

extern "C" void loadClientConfig(lwm2m_client_config *values, const char *path) {
  if (!values) return;
  lwm2m_config_defaults(values);
  if (!path) return;
  nimb_os_mtx_t m = lwm2m_mtx_agent_obj_init();
  if (!m || nimb_os_mtx_get(m, TX_WAIT_FOREVER) != 0) return;
  char *text = nullptr;
  int32_t size = 0;
  int32_t result = read_config(path, &text, &size);
  if (result == 0) {
    // Parsed into a copy: a refused line leaves the copy's field as it was,
    // and the agent's record changes in one step.
    lwm2m_client_config parsed;
    memcpy(&parsed, values, sizeof parsed);
    result = lwm2m_config_parse(&parsed, text, static_cast<size_t>(size), trace_refused, const_cast<char *>(path));
    nimb_os_free(text);
    if (result >= 0) memcpy(values, &parsed, sizeof parsed);
  }
  nimb_os_mtx_put(m);
  if (result < 0) {
    LWM2M_ERR("Can't load %s, default values will be used! (%d)", path, (int)result);
    lwm2m_config_defaults(values);
    return;
  }
  lwm2m_config_finish(values, getDefaultCustomizationName());
  if (values->customization == LWM2M_CUSTOM_OSTRA && strcmp(getDefaultCustomizationName(), "VZW") == 0)
    LWM2M_LOG("Special APN Class management: class %d used(APN_CLASS overwritten)", values->apn_class);
}

extern "C" lwm2m_client_record *getClientRecord(void) {
  uint32_t slot = LWM2M_TASK_INDEX_NONE;
  lwm2m_client_record *r = getTaskClientRecord(0, &slot);
  if (r && r->values) return r;
  bool made = false;
  if (!r) {
    r = static_cast<lwm2m_client_record *>(nimb_os_calloc(1, sizeof(lwm2m_client_record)));
    if (!r) return nullptr;
    made = true;
  }
  r->values = static_cast<lwm2m_client_config *>(nimb_os_malloc(sizeof(lwm2m_client_config)));
  if (!r->values) {
    if (made) nimb_os_free(r);
    return nullptr;
  }
  lwm2m_config_defaults(r->values);
  r->client_instance = nullptr;
  r->pdp_managed_by_user = 0;
  r->sm_command_availability = 1;
  memset(r->config_file_name, 0, sizeof r->config_file_name);
  r->coap_local_port = slot < LWM2M_TASK_SLOTS ? LWM2M_COAP_BASE_PORT + slot
                                                : LWM2M_COAP_BASE_PORT + getCurrentTaskHandle() % LWM2M_COAP_BASE_PORT;
  if (setTaskClientRecord(0, r) != 0) {
    nimb_os_free(r->values);
    if (made) nimb_os_free(r);
    else r->values = nullptr;
    return nullptr;
  }
  return r;
}

extern "C" lwm2m_client_config *getClientConfig(void) {
  return own_values("Error. Not able to find client configuration. ");
}

extern "C" int32_t setClientConfigFileName(const char *name) {
  lwm2m_client_record *r = own_record();
  if (!r || !name || strlen(name) >= LWM2M_CFG_NAME_SIZE) return -1;
  strcpy(r->config_file_name, name);
  return 0;
}

extern "C" lwm2m_bootstrap_info *getBootstrapInfo(void) {
  lwm2m_client_record *r = own_record();
  if (!r) LWM2M_ERR("Error. Not able to find bootstrap info. ");
  return r ? &r->bootstrap_info : nullptr;
}

extern "C" int32_t setClientInstance(void *instance) {
  lwm2m_client_record *r = own_record();
  if (!r) {
    LWM2M_ERR("Error. Not able to find client info. ");
    return -1;
  }
  r->client_instance = instance;
  return 0;
}

extern "C" void *getClientInstance(void) {
  lwm2m_client_record *r = own_record();
  if (!r) LWM2M_ERR("Error. Not able to find client info. ");
  return r ? r->client_instance : nullptr;
}

extern "C" uint8_t getAgentIndexOfInstance(const void *instance) {
  if (!instance) return LWM2M_AGENT_IDS;
  for (uint8_t id = 0; id < LWM2M_AGENT_IDS; id++) {
    lwm2m_client_record *r = getActiveAgentClientRecord(id);
    if (r && r->client_instance == instance) return id;
  }
  return LWM2M_AGENT_IDS;
}

extern "C" void **getActiveClientInstances(uint32_t *count) {
  uint32_t n = 0;
  lwm2m_client_record **records = getActiveAgentClientRecords(&n);
  if (count) *count = 0;
  if (!records || !count) {
    if (records) nimb_os_free(records);
    return nullptr;
  }
  // The record array is reused for the instances it points to.
  void **out = reinterpret_cast<void **>(records);
  for (uint32_t i = 0; i < n; i++) out[i] = records[i]->client_instance;
  *count = n;
  return out;
}

extern "C" uint8_t getSmCommandAvailability(void) {
  lwm2m_client_record *r = own_record();
  if (!r) LWM2M_ERR("Error. Not able to retrieve the SM command availability");
  return r ? r->sm_command_availability : 0;
}

extern "C" int32_t setSmCommandAvailability(uint8_t flag) {
  lwm2m_client_record *r = own_record();
  if (!r) {
    LWM2M_ERR("Error. Not able to set the SM command availability");
    return -1;
  }
  r->sm_command_availability = flag;
  return 0;
}

extern "C" int32_t setPdpManagedByUser(uint8_t flag) {
  lwm2m_client_record *r = own_record();
  if (!r) {
    LWM2M_ERR("Error. Not able to find task details");
    return -1;
  }
  LWM2M_LOG("Change PDP managed by user from %d to %d", r->pdp_managed_by_user, flag);
  r->pdp_managed_by_user = flag;
  return 0;
}

extern "C" int32_t getPdpManagedByUser(uint8_t *out) {
  lwm2m_client_record *r = own_record();
  if (!r || !out) {
    LWM2M_ERR("Error. Not able to report the required info");
    return -1;
  }
  *out = r->pdp_managed_by_user;
  return 0;
}

namespace {
void bounded_copy(char *dst, size_t size, const char *src) {
  memset(dst, 0, size);
  if (src) strncpy(dst, src, size - 1);
}
}  // namespace

extern "C" void savePskForVerizon(const char *psk) {
  LWM2M_LOG("savePskForVerizon is saving data");
  bounded_copy(g_operator_psk, sizeof g_operator_psk, psk);
}
extern "C" void getPskForSpecificOperator(char *out) {
  LWM2M_LOG("getPskForSpecificOperator is getting data");
  if (out) memcpy(out, g_operator_psk, sizeof g_operator_psk);
}
extern "C" void savePskForDiagSrvVzw(const char *psk, const char *identity) {
  LWM2M_LOG("savePskForDiagSrvVzw is saving data");
  bounded_copy(g_diag_psk, sizeof g_diag_psk, psk);
  bounded_copy(g_diag_identity, sizeof g_diag_identity, identity);
}
extern "C" void getPskForDiagSrvVzw(char *out) {
  if (out) memcpy(out, g_diag_psk, sizeof g_diag_psk);
}
extern "C" void getIdentityForDiagSrvVzw(char *out) {
  if (out) memcpy(out, g_diag_identity, sizeof g_diag_identity);
}

extern "C" uint32_t getCoapLocalPort(void) {
  lwm2m_client_record *r = own_record();
  if (!r) {
    LWM2M_ERR("Error. Not able to find client coap configuration. ");
    return LWM2M_COAP_BASE_PORT;
  }
  return r->coap_local_port;
}

#define LWM2M_GETTER(fn, type, field, fallback, message) \
  extern "C" type fn(void) {                             \
    lwm2m_client_record *r = own_record();               \
    if (!r || !r->values) {                              \
      LWM2M_ERR(message);                                \
      return fallback;                                   \
    }                                                    \
    return r->values->field;                             \
  }

LWM2M_GETTER(getClientCustomization, uint8_t, customization, LWM2M_CUSTOM_OSTRA,
             "Error. Not able to find client customization. ")
LWM2M_GETTER(getClientDtlsMaxAlerts, uint8_t, dtls_max_alerts, 0, "Error. Not able to find client dtls configuration. ")
LWM2M_GETTER(getClientBootMaxAttempts, uint8_t, boot_max_attempts, 0,
             "Error. Not able to find client bootstrap configuration. ")
LWM2M_GETTER(getClientDmMaxAttempts, uint8_t, dm_max_attempts, 0, "Error. Not able to find client DM configuration. ")
LWM2M_GETTER(getClientDmAttemptTimeout, uint32_t, dm_attempt_timeout, 30000,
             "Error. Not able to find client DM timeout configuration. ")
LWM2M_GETTER(getClientAtCmdSkipEcho, uint8_t, misc_atcmd_skip_eco, 0,
             "Error. Not able to find client ATCommand configuration. ")
LWM2M_GETTER(getClientAclActive, uint8_t, acl_active, 0, "Error. Not able to find client acl configuration. ")
LWM2M_GETTER(getClientAclTestActive, uint8_t, acl_test_active, 0,
             "Error. Not able to find client aclTest configuration. ")
LWM2M_GETTER(getClientLwm2mWTestActive, uint8_t, lwm2mw_test_active, 0,
             "Error. Not able to find client lwm2mWTest configuration. ")

extern "C" uint8_t getClientAtCmdInstance(void) {
  lwm2m_client_record *r = own_record();
  if (!r || !r->values) {
    LWM2M_ERR("Error. Not able to find client ATCommand configuration. Return default instance %d. ", 2);
    return 2;
  }
  return r->values->misc_atcmd_instance;
}
