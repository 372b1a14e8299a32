/* The agent's configuration: each agent's INI file read into a record of
 * fixed layout (missing keys keep the built-in defaults), the agent task's
 * client record of run-time data, and the RAM store of operator keys. */
#ifndef OSTRA_LWM2M_APPCONFIG_H
#define OSTRA_LWM2M_APPCONFIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_CFG_NAME_SIZE 80u
#define LWM2M_CFG_KEY_SECTION 20u
#define LWM2M_CFG_KEY_NAME 50u
#define LWM2M_COAP_BASE_PORT 6001u
#define LWM2M_PSK_SIZE 65u
#define LWM2M_DIAG_IDENTITY_SIZE 33u

/* Customisation table indices ("OPERATOR"). */
enum lwm2m_customization { LWM2M_CUSTOM_VZW = 0, LWM2M_CUSTOM_ATT, LWM2M_CUSTOM_TMO, LWM2M_CUSTOM_OSTRA,
                           LWM2M_CUSTOM_TESTFEST, LWM2M_CUSTOM_CUSTOM, LWM2M_CUSTOMIZATIONS };

/* Type codes of the descriptor table. */
enum lwm2m_config_type { LWM2M_CFG_S8 = 0, LWM2M_CFG_U8, LWM2M_CFG_S16, LWM2M_CFG_U16, LWM2M_CFG_S32, LWM2M_CFG_U32,
                         LWM2M_CFG_FLOAT, LWM2M_CFG_STRING };

typedef struct lwm2m_client_config {
  uint8_t agent_id;
  uint8_t agent_run_out;
  uint32_t polling_period;
  uint8_t agent_dev_info;
  uint8_t apn_class;
  uint8_t apn_class_krv_vzw;
  uint8_t dtls_enabled;
  char operator_name[11];
  uint8_t customization;
  char ep_name[129];
  uint8_t ep_id;
  char identity[129];
  uint8_t ep_id_name;
  char secret[65];
  uint8_t ep_id_value;
  uint8_t use_factory_bs;
  uint8_t skip_vzw_repo;
  uint8_t ep_name_mode;
  uint8_t sms_in_reg;
  uint8_t force_dm_lifetime;
  uint8_t coap_debug_level;
  uint8_t lwm2m_debug_level;
  uint8_t dtls_debug_level;
  uint8_t lwm2m_debug_file;
  uint8_t dtls_max_alerts;
  uint8_t acl_active;
  uint8_t acl_test_active;
  uint8_t lwm2mw_test_active;
  uint16_t boot_server_inst;
  uint8_t boot_security_mode;
  char dm_server_sms_num[32];
  char boot_short_server_id[10];
  uint8_t boot_is_bootstrapped;
  uint8_t boot_max_attempts;
  uint8_t boot_attempt_timeout;
  uint8_t dm_short_server_id;
  uint32_t dm_lifetime_lower_bound;
  uint32_t dm_lifetime;
  uint32_t dm_default_min_period;
  uint32_t dm_default_max_period;
  uint32_t dm_disable_timeout;
  uint8_t dm_notification_storing;
  uint8_t dm_max_attempts;
  uint8_t dm_attempt_timeout;
  char dm_binding_mode[10];
  char misc_dev_type[32];
  uint8_t misc_atcmd_skip_eco;
  uint8_t misc_atcmd_instance;
  uint16_t pw_advance_time;
  uint16_t pw_release_time;
} lwm2m_client_config;

typedef struct lwm2m_config_key {
  char section[LWM2M_CFG_KEY_SECTION];
  char key[LWM2M_CFG_KEY_NAME];
  uint8_t type;
  uint32_t position;
} lwm2m_config_key;

/* The descriptor table, ended by a row whose section is "END_CONFIG". */
extern const lwm2m_config_key lwm2m_config_keys[];

/* The bootstrap information kept for the agent's start-up. */
typedef struct lwm2m_bootstrap_info {
  uint8_t bytes[64];
} lwm2m_bootstrap_info;

typedef struct lwm2m_client_record {
  uint32_t coap_local_port;
  char config_file_name[LWM2M_CFG_NAME_SIZE];
  lwm2m_client_config *values;
  lwm2m_bootstrap_info bootstrap_info;
  void *client_instance;
  uint8_t sm_command_availability;
  uint8_t pdp_managed_by_user;
} lwm2m_client_record;

/* Why a line of the file was refused. */
enum lwm2m_config_refusal { LWM2M_CFG_UNKNOWN_KEY = 1, LWM2M_CFG_BAD_NUMBER, LWM2M_CFG_OUT_OF_RANGE,
                            LWM2M_CFG_TOO_LONG, LWM2M_CFG_MALFORMED };
typedef void (*lwm2m_config_refused_fn)(void *user, int32_t line, int32_t why, const char *section, const char *key);

void lwm2m_config_defaults(lwm2m_client_config *values);
/* Parses INI text (bytes, no terminator needed) into values, which keep
 * what no accepted line sets; each refused line is reported. Returns
 * inih's verdict: 0, or the first refused line. */
int32_t lwm2m_config_parse(lwm2m_client_config *values, const char *text, size_t length,
                           lwm2m_config_refused_fn refused, void *user);
/* The customisation index and the special APN-class rule, after a parse. */
void lwm2m_config_finish(lwm2m_client_config *values, const char *default_customization_name);
/* A decimal number as the file gives it: 0 and the value, -1 without
 * digits, -2 beyond 32 bits. */
int32_t parseConfigNumber(const char *text, int64_t *value);
int configIniHandler(void *user, const char *section, const char *name, const char *value);

void loadClientConfig(lwm2m_client_config *values, const char *path);
lwm2m_client_record *getClientRecord(void);
lwm2m_client_config *getClientConfig(void);
int32_t setClientConfigFileName(const char *name);
lwm2m_bootstrap_info *getBootstrapInfo(void);
int32_t setClientInstance(void *instance);
void *getClientInstance(void);
uint8_t getAgentIndexOfInstance(const void *instance);
void **getActiveClientInstances(uint32_t *count);
uint8_t getSmCommandAvailability(void);
int32_t setSmCommandAvailability(uint8_t flag);
int32_t setPdpManagedByUser(uint8_t flag);
int32_t getPdpManagedByUser(uint8_t *out);
void savePskForVerizon(const char *psk);
void getPskForSpecificOperator(char *out);
void savePskForDiagSrvVzw(const char *psk, const char *identity);
void getPskForDiagSrvVzw(char *out);
void getIdentityForDiagSrvVzw(char *out);

uint32_t getCoapLocalPort(void);
uint8_t getClientCustomization(void);
uint8_t getClientDtlsMaxAlerts(void);
uint8_t getClientBootMaxAttempts(void);
uint8_t getClientDmMaxAttempts(void);
uint32_t getClientDmAttemptTimeout(void);
uint8_t getClientAtCmdSkipEcho(void);
uint8_t getClientAtCmdInstance(void);
uint8_t getClientAclActive(void);
uint8_t getClientAclTestActive(void);
uint8_t getClientLwm2mWTestActive(void);

#ifdef __cplusplus
}
#endif

#endif
