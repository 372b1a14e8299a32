/* The application LwM2M API: every agent request is checked, copied into a
 * record and posted to the agent's queue; the answer comes later as an
 * event on the requesting handle's callback, on the agent task. Indications
 * go to every handle. Results: 1 posted, 0 not posted, -1 bad arguments, -2
 * agent not running or not ready. */
#ifndef NIMB_LWM2M_H
#define NIMB_LWM2M_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nimb_lwm2m_cb)(void *handle, uint32_t event, uint32_t size, void *payload, void *user);

typedef struct NIMB_LWM2M_HANDLE_S {
  uint32_t reserved;
  nimb_lwm2m_cb callback;
  uint8_t control_agent_id;
  void *user;
  void *self;
  uint8_t data_agent_id;
} NIMB_LWM2M_HANDLE_S;
typedef NIMB_LWM2M_HANDLE_S *NIMB_LWM2M_HANDLE;

typedef struct NIMB_LWM2M_URI_T {
  uint8_t uri_len;
  uint16_t obj_id;
  uint16_t obj_inst_id;
  uint16_t res_id;
  uint16_t res_inst_id;
} NIMB_LWM2M_URI_T;

typedef struct NIMB_LWM2M_ENABLE_PARAMS_T {
  uint8_t mode;
  uint8_t apn_class;
  uint8_t guard_request_s;
  uint8_t guard_release_s;
  uint8_t read;
} NIMB_LWM2M_ENABLE_PARAMS_T;

typedef struct NIMB_LWM2M_STS_REQ_T {
  uint8_t type;
  const char *uri;
  uint32_t uri_len;
  uint8_t bootstrap;
  uint32_t server_id;
} NIMB_LWM2M_STS_REQ_T;

enum nimb_lwm2m_event {
  NIMB_LWM2M_ENABLE_RES = 0, NIMB_LWM2M_DISABLE_RES, NIMB_LWM2M_ACK_RES, NIMB_LWM2M_READ_RES, NIMB_LWM2M_WRITE_RES,
  NIMB_LWM2M_EXEC_RES, NIMB_LWM2M_SET_RES, NIMB_LWM2M_GET_RES, NIMB_LWM2M_GET_STAT_RES, NIMB_LWM2M_STS_RES,
  NIMB_LWM2M_MON_RES, NIMB_LWM2M_NEW_INST_RES, NIMB_LWM2M_NFYACK_STATUS_RES, NIMB_LWM2M_NFYACK_URI_RES,
  NIMB_LWM2M_NFYACK_LIST_RES, NIMB_LWM2M_GET_TYPE_RES,
  NIMB_LWM2M_RING_IND = 60, NIMB_LWM2M_SESSION_END_IND, NIMB_LWM2M_INFO_IND, NIMB_LWM2M_SRV_INFO_IND,
  NIMB_LWM2M_MON_INFO_IND, NIMB_LWM2M_NFYACK_INFO_IND
};

/* Event payloads. */
typedef struct NIMB_LWM2M_ENABLE_RES_T {
  uint8_t result, state, ack_mode, apn_class, expiration, release;
  char state_name[10];
} NIMB_LWM2M_ENABLE_RES_T;
typedef struct NIMB_LWM2M_STATE_RES_T {
  uint8_t result, state;
} NIMB_LWM2M_STATE_RES_T; /* disable, ack, session end */
typedef struct NIMB_LWM2M_READ_RES_T {
  uint8_t result;
  NIMB_LWM2M_URI_T uri;
  void *buffer;
  uint32_t length;
  uint8_t one;
} NIMB_LWM2M_READ_RES_T;
typedef struct NIMB_LWM2M_WRITE_RES_T {
  uint8_t result;
  NIMB_LWM2M_URI_T uri;
  void *data;
  uint16_t length;
  uint8_t flags[2];
} NIMB_LWM2M_WRITE_RES_T;
typedef struct NIMB_LWM2M_EXEC_RES_T {
  uint8_t result;
  NIMB_LWM2M_URI_T uri;
} NIMB_LWM2M_EXEC_RES_T;
typedef struct NIMB_LWM2M_SET_RES_T {
  uint8_t result;
  void *data;
  uint16_t length;
  NIMB_LWM2M_URI_T uri;
} NIMB_LWM2M_SET_RES_T;
typedef struct NIMB_LWM2M_GET_RES_T {
  uint8_t result;
  NIMB_LWM2M_URI_T uri;
  void *buffer;
  uint16_t length;
} NIMB_LWM2M_GET_RES_T;
typedef struct NIMB_LWM2M_GET_STAT_RES_T {
  uint8_t result, state, client_state;
  uint8_t reserved[9];
} NIMB_LWM2M_GET_STAT_RES_T;
typedef struct NIMB_LWM2M_STS_RES_T {
  uint8_t result;
} NIMB_LWM2M_STS_RES_T;
typedef struct NIMB_LWM2M_MON_RES_T {
  uint8_t result, action;
  NIMB_LWM2M_URI_T *list;
  uint16_t entries;
} NIMB_LWM2M_MON_RES_T;
typedef struct NIMB_LWM2M_NEW_INST_RES_T {
  uint8_t result;
} NIMB_LWM2M_NEW_INST_RES_T;
typedef struct NIMB_LWM2M_NFYACK_STATUS_RES_T {
  uint8_t result;
  uint16_t agent_id;
  uint8_t enable;
} NIMB_LWM2M_NFYACK_STATUS_RES_T;
typedef struct NIMB_LWM2M_NFYACK_URI_RES_T {
  uint8_t result;
  uint16_t agent_id;
} NIMB_LWM2M_NFYACK_URI_RES_T;
typedef struct NIMB_LWM2M_NFYACK_LIST_RES_T {
  uint8_t result;
  uint16_t agent_id;
  NIMB_LWM2M_URI_T *list;
  uint8_t entries;
} NIMB_LWM2M_NFYACK_LIST_RES_T;
typedef struct NIMB_LWM2M_GET_TYPE_RES_T {
  uint8_t result;
  NIMB_LWM2M_URI_T uri;
  uint8_t type;
} NIMB_LWM2M_GET_TYPE_RES_T;
typedef struct NIMB_LWM2M_RING_IND_T {
  uint8_t ring_type, apn_class;
  uint8_t reserved[6];
} NIMB_LWM2M_RING_IND_T;
typedef struct NIMB_LWM2M_INFO_IND_T {
  uint8_t type;
  void *value;
  uint32_t length;
} NIMB_LWM2M_INFO_IND_T;
typedef struct NIMB_LWM2M_SRV_INFO_IND_T {
  uint8_t status, pad;
  uint16_t short_server_id;
  uint8_t reserved[8];
} NIMB_LWM2M_SRV_INFO_IND_T;
typedef struct NIMB_LWM2M_MON_INFO_IND_T {
  uint8_t result;
  uint16_t obj_id, obj_inst_id, res_id, res_inst_id;
} NIMB_LWM2M_MON_INFO_IND_T;
typedef struct NIMB_LWM2M_NFYACK_INFO_IND_T {
  uint8_t result;
  uint16_t obj_id, obj_inst_id, res_id, zero, agent_id, short_server_id;
  uint8_t acknowledged;
} NIMB_LWM2M_NFYACK_INFO_IND_T;

/* Request records of the non-data primitives (the agent task frees them). */
typedef struct lwm2m_handle_request {
  void *handle;
  uint8_t value; /* disable: control agent id; ack: action; get stat: agent id */
} lwm2m_handle_request;
typedef struct lwm2m_nfyack_status_request {
  void *handle;
  uint8_t agent_id;
  uint8_t operation;
  uint8_t value;
} lwm2m_nfyack_status_request;
typedef struct lwm2m_nfyack_uri_request {
  void *handle;
  uint8_t agent_id;
  uint8_t action;
  uint16_t object, instance, resource;
} lwm2m_nfyack_uri_request;
typedef struct lwm2m_nfyack_list_request {
  void *handle;
  uint8_t agent_id;
  NIMB_LWM2M_URI_T *list;
  uint16_t entries;
} lwm2m_nfyack_list_request;

int32_t nimb_lwm2m_init(NIMB_LWM2M_HANDLE *handle, nimb_lwm2m_cb callback, void *user);
int32_t nimb_lwm2m_deinit(NIMB_LWM2M_HANDLE handle);
int32_t nimb_lwm2m_change_agent_id(NIMB_LWM2M_HANDLE handle, uint8_t agent_id);
int32_t nimb_lwm2m_agent_config(NIMB_LWM2M_HANDLE handle, uint8_t agent_id);
int32_t nimb_lwm2m_enable(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_ENABLE_PARAMS_T *params);
int32_t nimb_lwm2m_disable(NIMB_LWM2M_HANDLE handle);
int32_t nimb_lwm2m_ack(NIMB_LWM2M_HANDLE handle, const uint8_t *action);
int32_t nimb_lwm2m_get_stat(NIMB_LWM2M_HANDLE handle);
int32_t nimb_lwm2m_read(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, void *buffer, uint32_t size);
int32_t nimb_lwm2m_write(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, const void *data, uint32_t size);
int32_t nimb_lwm2m_exec(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri);
int32_t nimb_lwm2m_set(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, const void *data, uint32_t size);
int32_t nimb_lwm2m_get(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, void *buffer, uint32_t size);
int32_t nimb_lwm2m_get_resource_type(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, uint8_t *type);
int32_t nimb_lwm2m_mon(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, const uint8_t value[2]);
int32_t nimb_lwm2m_newinst(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_URI_T *uri, const uint8_t agent[2]);
int32_t nimb_lwm2m_sts(NIMB_LWM2M_HANDLE handle, const NIMB_LWM2M_STS_REQ_T *request);
int32_t nimb_lwm2m_nfy_ack_status(NIMB_LWM2M_HANDLE handle, uint8_t operation, uint8_t value);
int32_t nimb_lwm2m_nfy_ack_uri(NIMB_LWM2M_HANDLE handle, uint8_t action, const NIMB_LWM2M_URI_T *uri);
int32_t nimb_lwm2m_nfy_ack_list(NIMB_LWM2M_HANDLE handle, NIMB_LWM2M_URI_T *list, uint16_t entries);

int32_t lwm2m_post_data_request(uint8_t primitive, uint8_t agent_id, NIMB_LWM2M_HANDLE handle,
                                const NIMB_LWM2M_URI_T *uri, void *data, uint32_t length, uint8_t owned);
/* Null handle: every handle, the last added first. */
void nimb_lwm2m_forward_event(void *handle, uint32_t event, void *payload, uint32_t size);
/* Tests: the handle list emptied. */
void nimb_lwm2m_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
