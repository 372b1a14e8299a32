/* The client's configuration ("/datatx/lwm2m_cfg", "/datatx/carrier_apn_cfg"),
 * its bootstrap source ("/datatx/bootstrap.ini" or an application's
 * information), the persistence files under "/datatx/lwm2m/" with their
 * common frame, the JSON reader, and the security (0) and server (1)
 * objects. Everything runs on the client thread unless said otherwise. */
#ifndef LWM2M_CLIENT_CFG_H
#define LWM2M_CLIENT_CFG_H

#include <stdint.h>

#include "lwm2m_core.h"
#include "zubo_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- persistence files: names and the common frame ---- */

#define LWM2M_PR_DIR "/datatx/lwm2m"
#define LWM2M_SECURITY_PR_FILE "/datatx/lwm2m/security_obj_pr"
#define LWM2M_SERVER_PR_FILE "/datatx/lwm2m/server_obj_pr"
#define LWM2M_ACL_PR_FILE "/datatx/lwm2m/acl_obj_pr"
#define LWM2M_APN_CONN_PR_FILE "/datatx/lwm2m/apn_conn_obj_pr"
#define LWM2M_CONN_MON_PR_FILE "/datatx/lwm2m/conn_mon_obj_pr"
#define LWM2M_CELL_NW_PR_FILE "/datatx/lwm2m/cell_nw_conn_obj_pr"
#define LWM2M_DEVICE_PR_FILE "/datatx/lwm2m/device_obj_pr"
#define LWM2M_FIRMWARE_PR_FILE "/datatx/lwm2m/firmware_obj_pr"
#define LWM2M_SOFTWARE_PR_FILE "/datatx/lwm2m/software_mgnt_obj_pr"
#define LWM2M_DEVCAP_PR_FILE "/datatx/lwm2m/device_cap_mgnt_obj_pr"
#define LWM2M_DEVICE_DELETE_PR_FILE "/datatx/lwm2m/device_obj_delete_pr"
#define LWM2M_CONN_MON_DELETE_PR_FILE "/datatx/lwm2m/conn_mon_obj_obj_delete_pr"
#define LWM2M_FIRMWARE_DELETE_PR_FILE "/datatx/lwm2m/firmware_obj_delete_pr"
#define LWM2M_LOCATION_DELETE_PR_FILE "/datatx/lwm2m/location_obj_delete_pr"
#define LWM2M_CONN_STAT_DELETE_PR_FILE "/datatx/lwm2m/conn_stat_obj_delete_pr"
#define LWM2M_VERSION_PR_FILE "/datatx/lwm2m/version_pr"
#define LWM2M_APP_OBJ_PR_FILE "/datatx/lwm2m/application_obj_pr"
#define LWM2M_APP_REBOOTSTRAP_PR_FILE "/datatx/lwm2m/application_rebootstrap_pr"
#define LWM2M_SMS_RATE_PR_FILE "/datatx/lwm2m/sms_rate"

#define LWM2M_SECURITY_RECORD_SIZE 386u
#define LWM2M_SERVER_RECORD_SIZE 100u
#define LWM2M_VERSION_RECORD_SIZE 8u
#define LWM2M_SMS_RATE_RECORD_SIZE 12u
#define LWM2M_APP_OBJ_RECORD_SIZE 4u
#define LWM2M_SECURITY_MAGIC "M2M_Pr_SObj_V12"

/* Every change of a persistence file goes through these: the new content is
 * written under a temporary name and renamed over the old one, so that a
 * power cut leaves the old or the new content, never a mix. A temporary file
 * that a cut left behind is ignored by the readers and replaced by the next
 * write. */

/* The whole file in a new heap buffer (lwm2m_free; null for an empty file):
 * its length, or -1 when it is missing or unreadable. */
int32_t lwm2m_pr_read_file(const char *path, uint8_t **data);
/* Replaces the whole file with length bytes (0, -1, or -2 when the file
 * cannot be opened for writing). */
int lwm2m_pr_write_file(const char *path, const uint8_t *data, uint32_t length);
/* Writes one record of size bytes at offset, zero-filling any gap before it
 * (0, -1, or -2 when the file cannot be opened for writing). */
int lwm2m_pr_put_record(const char *path, uint32_t offset, const void *record, uint32_t size);
/* Appends one record (0 or -1). */
int lwm2m_pr_append_record(const char *path, const void *record, uint32_t size);
/* Reads one record at offset; -1 when the file is missing or too short. */
int lwm2m_pr_get_record(const char *path, uint32_t offset, void *record, uint32_t size);
/* Empty marker files (the deleted-instance markers). */
int lwm2m_pr_mark(const char *path);
int lwm2m_pr_exists(const char *path);
/* Removes a file; a missing one is no error (0 or -1). */
int lwm2m_pr_remove(const char *path);
/* The purge of a factory reset, a failed build or a version mismatch. */
void lwm2m_purge_persistence(void);

/* Little-endian fields of the records. */
static inline uint16_t lwm2m_pr_get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t lwm2m_pr_get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void lwm2m_pr_put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void lwm2m_pr_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* The version records of "/datatx/lwm2m/version_pr": the last one of a
 * server wins. */
int lwm2m_store_persisted_version(uint16_t shortID, float version);
void lwm2m_read_persisted_version(uint16_t shortID, float *version);

/* ---- client configuration ---- */

#define LWM2M_CFG_FILE "/datatx/lwm2m_cfg"
#define LWM2M_CARRIER_APN_CFG_FILE "/datatx/carrier_apn_cfg"
#define LWM2M_BOOTSTRAP_INI_FILE "/datatx/bootstrap.ini"
#define LWM2M_AUTOSTART_FILE "/datatx/lwm2m_app_autostart"

/* The settings of "/datatx/lwm2m_cfg" that neither the core's lwm2m_config
 * nor lwm2m_service_cfg hold; the loader fills all three. */
typedef struct {
  uint8_t roaming_feat_enabled;
  uint8_t enable_location_after_lte;
  uint8_t enable_dtls_close_notify;
  uint8_t lwm2m_startup_mode;
  uint8_t carrier_type;
  uint8_t lwm2m_rootca_support_mode;
  uint8_t battery_level_threshold;
  uint32_t retry_timeout;
  uint32_t retry_exponent;
  uint32_t max_retry_timeout;
  uint32_t retry_timeout_lst_len;
  uint32_t session_resumption_time;
  uint32_t gps_minInterval;
  uint32_t gps_minDistance;
  uint16_t factory_reset_limit;
  uint16_t reg_update_limit;
  uint32_t max_rebootstrap_attempts;
} lwm2m_cfg_settings;
extern lwm2m_cfg_settings lwm2m_client_settings;

/* The retry list has room for this many delays; a larger MAX_NO_RETRIES is
 * cut to it. */
#define LWM2M_CFG_MAX_RETRIES 8u

int lwm2m_cfg_read_file(const char *path, char **text, uint32_t *length);
/* Every setting to its default (all three records). */
void lwm2m_cfg_defaults(void);
/* Parses the text of "/datatx/lwm2m_cfg" into the settings (0, or -1 when
 * the retry list cannot be built). */
int lwm2m_cfg_parse(const char *text, uint32_t length);
int lwm2m_cfg_load(void);

/* Parses the text of "/datatx/carrier_apn_cfg" into a list ordered by
 * short server id; -1 and no list when the file is to be abandoned. */
int lwm2m_carrier_apn_parse(const char *text, uint32_t length, carrier_apn_cfg **list);
int lwm2m_carrier_apn_load(lwm2m_context_t *ctx);
carrier_apn_cfg *lwm2m_server_apn_new(uint16_t shortID, uint8_t isBootstrap);

/* Creates the instances of the documents of a bootstrap text (1 success, 0
 * failure: every instance of the four objects removed). */
int lwm2m_bootstrap_ini_parse(const char *text, uint32_t length, lwm2m_object_t *security, lwm2m_object_t *server,
                              lwm2m_object_t *acl, lwm2m_object_t *apn);
int lwm2m_bootstrap_ini_load(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                             lwm2m_object_t *apn);

/* The application's object list of a configuration request is made of the
 * second-generation records of the application API (lwm2m_object_info_v2). */
#define LWM2M_CFG_REQ_BOOTSTRAP_INFO 3u
#define LWM2M_CFG_REQ_START 4u
#define LWM2M_CFG_REQ_RESTART 5u
#define LWM2M_CFG_REQ_DEREG_RESTART 6u
#define LWM2M_CFG_REQ_FACTORY_RESET 7u
typedef struct {
  uint8_t kind;
  lwm2m_object_info_v2 *objects; /* kind 3 */
} lwm2m_client_config_req;

int lwm2m_client_config_request(const lwm2m_client_config_req *request);
int lwm2m_config_BootstrapInfo(lwm2m_context_t *ctx, const lwm2m_object_info_v2 *objects);
int lwm2m_create_bootstrap_obj(lwm2m_object_t *object, const lwm2m_instance_info_v2 *instance);
int lwm2m_bootstrap_refresh(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                            lwm2m_object_t *apn);
/* Removes every instance of the four bootstrap objects (each may be null). */
void lwm2m_bootstrap_objects_clear(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                                   lwm2m_object_t *apn);

/* What the configuration request needs of the client thread; a null slot
 * is a client thread that is not there. */
typedef struct {
  uint8_t *started; /* the client's started flag */
  void (*raise_start)(void);
  void (*raise_restart)(void);
  void (*raise_factory_reset)(void);
  /* the client mutex (lwm2m_client_state) and the signals the server
   * object raises: registration progress and observation timing */
  void (*client_lock)(void);
  void (*client_unlock)(void);
  void (*raise_reg_progress)(void);
  void (*raise_obs_timing)(void);
  /* the client's value-change routine (handle_value_changed) */
  int (*value_changed)(void *objectList, const lwm2m_uri_t *uri, const char *value, size_t length);
} lwm2m_client_cfg_hooks;
extern lwm2m_client_cfg_hooks lwm2m_cfg_hooks;

/* Fills the core's slots these parts own. */
void lwm2m_client_cfg_install(void);

/* ---- JSON ---- */

/* A path in text form: "/", or one to four ids with an optional trailing
 * "/" (1, or 0 when it does not parse). */
int json_path_from_text(const char *text, size_t length, lwm2m_uri_t *uri);
int json_read_payload(const lwm2m_uri_t *uri, const uint8_t *buffer, size_t length, lwm2m_data_t **out);

/* ---- security object (0) ---- */

typedef resinst_u16_t lwm2m_carrier_value;

typedef struct security_instance {
  struct security_instance *next;
  uint16_t instanceId;
  char *uri;
  uint8_t isBootstrap;
  uint8_t securityMode;
  char clientCertName[64];
  uint8_t *publicIdentity;
  uint16_t publicIdLen;
  char serverCertName[64];
  uint8_t *serverPublicKey;
  uint16_t serverPublicKeyLen;
  uint8_t *secretKey;
  uint16_t secretKeyLen;
  uint8_t smsSecurityMode;
  uint16_t smsKeyParamLen;
  uint16_t smsSecretKeyLen;
  uint16_t shortID;
  uint32_t clientHoldOffTime;
  char *smsNumber;
  lwm2m_carrier_value *carrierValues;
  uint8_t credentialOrigin;
} security_instance;

#define LWM2M_SEC_ORIGIN_NONE 0u
#define LWM2M_SEC_ORIGIN_LOCAL 1u
#define LWM2M_SEC_ORIGIN_NETWORK 2u
#define LWM2M_CARRIER_RES 30000u

lwm2m_object_t *object_security_new(void);
void free_object_security(lwm2m_object_t *object);
int security_load_persistent_info(lwm2m_object_t *object);
int store_security_persistent_info(security_instance *instance, uint8_t valid);
uint8_t prv_security_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                          uint16_t resInstId, lwm2m_server_t *server);
uint8_t prv_security_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                           uint16_t resInstId, uint32_t arg1, uint32_t arg2);
uint8_t prv_security_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                            uint32_t arg);
uint8_t prv_security_delete(uint16_t instanceId, lwm2m_object_t *object);
void clean_security_object(lwm2m_object_t *object);
char *get_server_uri(lwm2m_object_t *object, uint16_t instanceId);
uint8_t get_serverobj_isbootstrapped(lwm2m_object_t *object, uint16_t instanceId);
void update_security_credential(lwm2m_context_t *ctx);
void update_security_isbootstrap_flag(lwm2m_object_t *object);
void update_isbootstrap_feild_for_security_instance(lwm2m_object_t *object, uint16_t instanceId);

/* The client credential store: hands the instance's keys to the secure file
 * area (0 success). Null until the credential store is installed. */
extern int (*lwm2m_security_store_hook)(security_instance *instance, uint16_t shortID);

/* ---- server object (1) ---- */

typedef struct server_instance {
  struct server_instance *next;
  uint16_t instanceId;
  uint16_t shortServerId;
  uint32_t lifetime;
  uint32_t defaultMinPeriod;
  uint32_t defaultMaxPeriod;
  uint32_t disableTimeout;
  uint8_t storing;
  char binding[5];
  int32_t apnLink;
  uint8_t trigger;
  char preferredTransport[2];
  uint8_t updateTransportPending;
  uint8_t updateTransport;
  lwm2m_carrier_value *carrierValues;
} server_instance;

lwm2m_object_t *object_server_new(void);
void free_object_server(lwm2m_object_t *object);
int server_load_persistent_info(lwm2m_object_t *object);
int store_server_persistent_info(server_instance *instance, uint8_t valid);
uint8_t prv_server_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                        uint16_t resInstId, lwm2m_server_t *server);
uint8_t prv_server_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                         uint16_t resInstId, uint32_t arg1, uint32_t arg2);
uint8_t prv_server_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *buffer, int length,
                           lwm2m_object_t *object);
uint8_t prv_server_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                          uint32_t arg);
uint8_t prv_server_delete(uint16_t instanceId, lwm2m_object_t *object);
uint8_t prv_server_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object);
void clean_server_object(lwm2m_object_t *object);
void update_isRegistered_for_server(lwm2m_object_t *object, uint16_t shortID, uint16_t value);
uint16_t get_serverobj_hold_off_time(lwm2m_object_t *object, uint16_t instanceId);
/* A local value change addressed by a path in text form, handed with the
 * object list to the client's value-change routine. */
int lwm2m_change_value_by_path(const char *path, const char *value, size_t length);
void lwm2m_set_object_list(void *objectList);
void lwm2m_clear_object_list(void);
void lwm2m_server_reg_trigger(uint16_t shortID, uint8_t *trigger, uint8_t *param, int clear);

#ifdef __cplusplus
}
#endif

#endif
