/* The client's observation and notification, its power-saving coordination,
 * the per-server transport and APN selection, the access control object
 * (2), the APN connection profile object (11) and the SMS user-data decoder.
 * All of it runs on the client thread "LWM2M" unless said otherwise. */
#ifndef LWM2M_SERVICE_H
#define LWM2M_SERVICE_H

#include <stdint.h>

#include "lwm2m_core.h"
#include "psm.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- client-wide values these parts share with the client core ---- */

typedef struct {
  uint8_t ENABLE_PSM;
  uint8_t NOTIFICATIONS_STORE; /* the most notifications one watcher keeps queued; 0 no limit */
  uint8_t LIFETIME_DELTA;      /* percent */
  uint8_t PMIN_DELTA;          /* percent */
  uint8_t PMAX_DELTA;          /* percent */
  uint8_t AWAKE_AFTER_PMIN;
  uint32_t TRANSPORT_GUARD;    /* seconds */
  uint32_t DEFAULT_PSM_DELTA;  /* seconds */
  uint32_t BOOT_UP_SLEEP_TIME; /* seconds */
  uint32_t CONNECTION_COUNT;
  uint32_t ACK_TIMEOUT; /* the inactivity timeout, seconds */
  /* The defaults of a new APN entry and of a new object 11 instance. */
  char apnName[151];
  uint8_t ipFamily;
  uint8_t ipSupported;
  uint8_t nonIpSupported;
  uint32_t reconnectSchedule[8];
  uint32_t reconnectCount;
  char profileUser[128];
  char profileSecret[128];
} lwm2m_service_config;
extern lwm2m_service_config lwm2m_service_cfg;
void lwm2m_service_config_defaults(void);

extern uint8_t lwm2m_psm_feature;       /* the power-saving coordination flag (copy of ENABLE_PSM) */
extern uint8_t lwm2m_sleep_state;       /* non-zero while the client sleeps */
extern uint32_t lwm2m_last_active_time; /* client seconds of the last notification sent */
extern char lwm2m_sms_sender[32];       /* the last SMS sender's number */
/* The server whose request is being handled and that request's token
 * (object 11 answers it later). */
extern uint16_t lwm2m_current_request_ssid;
extern uint8_t lwm2m_current_request_token_len;
extern uint8_t lwm2m_current_request_token[COAP_TOKEN_MAX];

/* Neighbours these parts reach (filled by the client thread at start; a
 * null slot is a neighbour that is not there and answers as its failure). */
typedef struct {
  /* the client's command queue: kind 3 APN profile action, kind 4 PSM status */
  int (*queue_command)(uint8_t kind, void *argument);
  /* the location client's tracking-session identifier (0: none) */
  uint32_t (*location_tracking_session)(void);
  /* the device object's end-of-observation hook */
  void (*device_observation_ended)(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
  /* object 15's value query: the instance's flag for resources 3 and 4 */
  uint8_t (*object15_query)(uint16_t instanceId, uint16_t resourceId, uint8_t *flag);
  /* the IoT application's modem clients */
  uint8_t (*current_service_type)(void);
  int (*wds_find_apn_profile)(uint8_t modemPdnCode, const char *apn, uint8_t *profileIndex, uint8_t *profileType);
  int (*wds_apn_profile_disabled)(uint8_t modemPdnCode, const char *apn);
  int (*wds_modify_apn_profile)(const void *request);
  int (*wds_create_apn_profile)(const void *request);
  /* the server object's registration trigger byte and registration-parameter
   * binding bits of one server; a set trigger is cleared once read when
   * clear is set */
  void (*server_reg_trigger)(uint16_t shortID, uint8_t *trigger, uint8_t *param, int clear);
  /* a failed object 11 create is removed again through the client core */
  void (*remove_instance)(uint16_t objectId, uint16_t instanceId);
  /* The server object's instance of a short server id: its registered
   * marker (carrier value 0) and its APN link. */
  void (*set_registered_marker)(uint16_t shortID, uint16_t value);
  void (*clear_server_apn_link)(uint16_t shortID);
} lwm2m_service_neighbours;
extern lwm2m_service_neighbours lwm2m_neighbours;

/* Fills the core's table with the slots these parts own. */
void lwm2m_service_install(void);

/* ---- observation ---- */

typedef struct lwm2m_watcher_t {
  struct lwm2m_watcher_t *next;
  uint8_t active;
  uint8_t update;
  lwm2m_server_t *server;
  lwm2m_attributes_t *parameters;
  uint8_t token[8];
  uint32_t tokenLen;
  uint16_t format;
  uint32_t lastTime;
  uint32_t counter;
  uint16_t lastMid;
  union {
    int64_t asInteger;
    double asFloat;
  } lastValue;
  uint8_t pminWaitCount;
  uint8_t pendingCount;
  /* The millisecond clock when lastTime was taken (0: not known, as after a
   * restore): the minimum period is measured from it, not from the second. */
  uint64_t lastTimeMs;
} lwm2m_watcher_t;

typedef struct lwm2m_observed_t {
  struct lwm2m_observed_t *next;
  lwm2m_uri_t uri;
  lwm2m_watcher_t *watcherList;
} lwm2m_observed_t;

typedef struct lwm2m_pending_notify_t {
  struct lwm2m_pending_notify_t *next;
  lwm2m_watcher_t *watcher;
  void *message;
} lwm2m_pending_notify_t;

#define LWM2M_OBSERVATION_FILE "/datatx/lwm2m/observation_pr"
#define LWM2M_OBSERVATION_RECORD_SIZE 96u

uint8_t observe_handleRequest(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server, int size,
                              lwm2m_data_t *data, coap_packet *message, coap_packet *response);
void observe_cancel(lwm2m_context_t *ctx, uint16_t mid, void *session, const lwm2m_uri_t *uri);
void observe_delete(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
uint8_t observe_setParameters(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server,
                              lwm2m_attributes_t *attributes);
lwm2m_observed_t *observe_findByUri(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
void lwm2m_resource_value_changed(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
void observe_step(lwm2m_context_t *ctx, uint32_t currentTime, uint32_t *timeout);
int observe_storeObservations(lwm2m_context_t *ctx);
int observe_restoreObservations(lwm2m_context_t *ctx);
int prv_addPendingNotify(lwm2m_context_t *ctx, lwm2m_watcher_t *watcher, uint16_t format, uint8_t *buffer,
                         size_t length);
lwm2m_watcher_t *prv_getWatcher(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server);
lwm2m_watcher_t *prv_findWatcher(lwm2m_observed_t *observed, lwm2m_server_t *server);
lwm2m_observed_t *prv_findObserved(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
/* The effective minimum and maximum periods of a watcher of that path. */
uint32_t observe_minPeriod(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_watcher_t *watcher);
/* Records now (lwm2m_gettime) as the watcher's last notification time. */
void observe_set_last_time(lwm2m_watcher_t *watcher, uint32_t now);
uint32_t observe_maxPeriod(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_watcher_t *watcher);
/* Frees the watchers of one server (removal of a server). */
void observe_remove_server(lwm2m_context_t *ctx, uint16_t shortID);
/* Frees every observation and queued notification. */
void observe_free_all(lwm2m_context_t *ctx);

/* ---- power-saving coordination ---- */

#define LWM2M_PSM_NODE_SERVER 1u
#define LWM2M_PSM_NODE_OBSERVATION 2u
#define LWM2M_PSM_RECOMPUTE 1u
#define LWM2M_PSM_CHANGED 2u
#define LWM2M_PSM_ALL_CHANGED 4u
#define LWM2M_PSM_FLAG_ADDED 1u
#define LWM2M_PSM_FLAG_REMOVE 2u
#define LWM2M_PSM_FLAG_CHANGED 4u

typedef struct lwm2m_psm_node_t {
  struct lwm2m_psm_node_t *next;
  uint8_t active;
  uint32_t refTime;
  uint16_t shortID;
  lwm2m_uri_t uri;
  uint8_t type;
  uint32_t start;
  uint32_t end;
  uint32_t delta;
  uint8_t windowFlag;
  uint8_t flags;
} lwm2m_psm_node_t;

struct lwm2m_psm_context_t {
  uint8_t modemLoaded;
  uint8_t enabled;
  uint8_t voted;
  uint32_t voteTime;
  int32_t clientId;
  uint32_t lastStatus;
  uint32_t lastRejectReason;
  uint8_t lifetimeDelta;
  uint8_t pminDelta;
  uint8_t pmaxDelta;
  uint32_t transportGuard;
  uint32_t defaultPsmDelta;
  uint32_t wakeStart;
  uint32_t wakeEnd;
  uint8_t rangeFlag;
  uint8_t awakeAfterPmin;
  uint8_t state;
  vekt_mutex_t mutex;
  uint16_t nodeCount;
  lwm2m_psm_node_t *nodes;
};

int lwm2m_psm_init(lwm2m_context_t *ctx);
int lwm2m_psm_deinit(lwm2m_context_t *ctx);
/* Runs on the PSM client's thread: queues a copy of the status as command
 * kind 4; the command task hands it to lwm2m_psm_event and frees it. */
void lwm2m_psm_status_cb(psm_status_msg *status);
void lwm2m_psm_event(psm_status_msg *status);
int lwm2m_psm_add_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type);
int lwm2m_psm_update_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type, uint8_t mode);
int lwm2m_psm_remove_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type);
lwm2m_psm_node_t *lwm2m_psm_find_node(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type);
int lwm2m_psm_compute_node(lwm2m_context_t *ctx, uint16_t shortID, uint8_t type, lwm2m_psm_node_t *node);
int lwm2m_psm_cancel_vote(lwm2m_context_t *ctx);
int lwm2m_psm_has_changes(lwm2m_context_t *ctx);
int lwm2m_psm_compute(lwm2m_context_t *ctx);
int lwm2m_psm_vote(lwm2m_context_t *ctx);
void lwm2m_psm_step(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout);
/* The core's report of a change to the coordination: events 1 (recompute)
 * and 2 (changed) concern the node of one server (type 0 or 1) or of one
 * observation (type 2, with its path), which is added when it has none;
 * event 4 restarts the timers of every node. Returns the node operation's
 * status (callers only log it): 0, -1 an unknown event, -2 without a
 * context or path, -3 out of memory; 0 while the coordination is off. */
int lwm2m_psm_report(lwm2m_context_t *ctx, uint16_t shortID, const lwm2m_uri_t *uri, uint8_t type, uint8_t event);

/* ---- transport and APN selection ---- */

#define LWM2M_TRANSPORT_UDP 1u
#define LWM2M_TRANSPORT_NON_IP 8u
#define LWM2M_PDN_IP 1u
#define LWM2M_PDN_NON_IP 8u
#define LWM2M_PDN_BOTH 9u
#define LWM2M_FAMILY_NON_IP 0x0Bu
#define LWM2M_PDN_TYPE_BOTH 0xFFu

uint8_t lwm2m_select_transport(uint8_t bindings, uint8_t preferredTransport, uint8_t pdnType, uint8_t regTrigger,
                               uint8_t regParam);
carrier_apn_cfg *lwm2m_build_apn_config(lwm2m_context_t *ctx, const uint16_t *shortID);
int lwm2m_bs_apn_matches(const carrier_apn_cfg *factoryEntry, const carrier_apn_cfg *bootstrapEntry,
                         int compareNames);
int lwm2m_match_bootstrap_apn(lwm2m_context_t *ctx, const carrier_apn_cfg *bootstrapEntry);
int lwm2m_apn_profile_changed(uint16_t shortID);
/* A new entry with the defaults of the client configuration. */
carrier_apn_cfg *lwm2m_new_apn_entry(uint16_t shortID, uint8_t isBootstrap);
void lwm2m_free_apn_entry(carrier_apn_cfg *entry);
void lwm2m_free_apn_list(carrier_apn_cfg *list);

/* ---- access control object (2) ---- */

#define ACL_FILE "/datatx/lwm2m/acl_obj_pr"
#define ACL_RECORD_SIZE 34u
#define ACL_FILE_SLOTS 4u

lwm2m_object_t *acc_ctrl_create_object(void);
int acc_ctrl_oi_add_ac_val(lwm2m_object_t *object, uint16_t instanceId, uint16_t resInstId, uint16_t accessValue);
acc_ctrl_oi_t *acc_ctrl_add_instance(lwm2m_object_t *object, uint16_t instanceId, uint16_t objectId,
                                     uint16_t objectInstanceId, uint16_t owner, int withAcl, uint16_t accessValue);
void acc_ctrl_free_instances(lwm2m_object_t *object);
int acc_ctrl_load(lwm2m_object_t *object);
int acc_ctrl_store_instance(const acc_ctrl_oi_t *instance, uint8_t valid);
int acc_ctrl_store_all(lwm2m_object_t *object);
int acc_ctrl_count_rights(uint16_t accessValue);
void acc_ctrl_refresh_cursors(lwm2m_context_t *ctx, lwm2m_object_t *object);
int prv_add_ac_val(acc_ctrl_oi_t *instance, uint16_t resInstId, uint16_t accessValue);
int prv_remove_ac_val(acc_ctrl_oi_t *instance, uint16_t resInstId);

/* ---- APN connection profile object (11) ---- */

#define APN_CONN_FILE "/datatx/lwm2m/apn_conn_obj_pr"
#define APN_CONN_RECORD_SIZE 722u
#define APN_MASK_NAME 0x01u
#define APN_MASK_APN 0x02u
#define APN_MASK_AUTOSELECT 0x04u
#define APN_MASK_AUTH 0x08u
#define APN_MASK_USER 0x10u
#define APN_MASK_SECRET 0x20u
#define APN_MASK_SCHEDULE 0x40u
#define APN_MASK_PDN 0x80u

typedef struct apn_conn_history {
  struct apn_conn_history *next;
  uint16_t id;
  uint8_t family;
  uint8_t hasStart, hasResult, hasReject, hasEnd;
  uint32_t startTime;
  uint16_t result;
  uint16_t rejectCause;
  uint32_t endTime;
} apn_conn_history;

typedef struct apn_conn_instance {
  struct apn_conn_instance *next;
  uint16_t instanceId;
  uint32_t ipv4Handle;
  uint32_t ipv6Handle;
  char profileName[51];
  uint8_t apnSet;
  char apn[151];
  uint8_t autoSelect;
  uint8_t enabled;
  uint8_t authType;
  char userName[128];
  char secret[128];
  char reconnectSchedule[256];
  apn_conn_history *history;
  uint64_t bytesSent, packetsSent, bytesReceived;
  resinst_string_t *address[6]; /* resources 15 to 20, keyed 0 IPv4, 1 IPv6 */
  uint32_t vendorLink;
  uint8_t pdnType;
  uint32_t rateControl;
  uint8_t writtenMask;
} apn_conn_instance;

/* What object 11 tells the transport selection of one profile. */
typedef struct {
  uint8_t present;
  char apn[151];
  uint8_t authType;
  char userName[128];
  char secret[128];
  uint8_t scheduleOwned;
  uint8_t scheduleCount;
  uint32_t *schedule;
  uint8_t pdnType; /* IP family code; 0xFF when not given */
} apn_profile_info;

/* A profile request for the modem step. */
typedef struct {
  uint8_t action; /* 0 modify an exact match, 1 modify a partial match, 2 create */
  char apn[151];
  uint8_t enabled;
  char userName[128];
  uint8_t userSet;
  char secret[128];
  uint8_t secretSet;
  uint8_t authCode;
  uint8_t authSet;
  uint8_t modemPdn;
  uint8_t modify;
  uint8_t profileIndex;
  uint8_t kind; /* 1 create, 2 server write, 3 internal */
  uint8_t respondFirst;
  uint16_t shortID;
  uint16_t instanceId;
  uint8_t tokenLen;
  uint8_t token[COAP_TOKEN_MAX];
  /* a server write: the instance as it was, put back when the modem
   * refuses (the request owns the copy) */
  apn_conn_instance *previous;
} apn_profile_request;

lwm2m_object_t *apn_conn_create_object(void);
/* The application's set of one resource as a module write (the modem profile
 * brought in line at once): 1 when applied, else 0. */
int apn_conn_app_set(const struct lwm2m_object_info_v2 *data, lwm2m_object_t *object);
/* The application's get value (the record's slot, as cell_nw_app_get): one
 * resource or one instance; an object-level request gives -1. */
int apn_conn_app_get(uint32_t unused, uint32_t selector, uint32_t ids, struct lwm2m_object_info_v2 *out,
                     lwm2m_object_t *object);
/* A new APN name for the instance, as a module write: 0 or -1. */
int apn_conn_set_apn_name(uint16_t instanceId, const char *name);
int apn_get_profile_info(uint32_t objectLink, apn_profile_info *profile);
void apn_profile_info_free(apn_profile_info *profile);
int apn_conn_is_valid_link(uint32_t objectLink);
int apn_conn_profile_action(apn_profile_request *request);
void apn_conn_data_call_event(uint32_t handle, uint8_t event, uint8_t family, uint16_t instanceId);
int apn_conn_store(const apn_conn_instance *instance, uint8_t valid);
int apn_conn_load(lwm2m_object_t *object);
void apn_conn_set_defaults(apn_conn_instance *instance);
void apn_conn_free_all(lwm2m_object_t *object);

/* ---- SMS user data ---- */

int sms_decode_user_data(const uint8_t *buffer, size_t length, uint8_t **output, int noSmsc);

#ifdef __cplusplus
}
#endif

#endif
