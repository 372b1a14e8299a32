/* The mobile access point manager: one task, "parvo_task", that runs every
 * command queued from other threads (data-call events, NAS indications,
 * timer expiries, the ECM port's DTR line) one at a time, the client
 * plumbing through which requests come in and answers go out, and the
 * connection manager that enables and disables the access point. */
#ifndef PARVO_H
#define PARVO_H

#include <stdint.h>

#include "parvo_backhaul.h"
#include "queue.h"
#include "timer.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PARVO_MOBILEAP_ENABLE_REQ_EVT = 1,
  PARVO_MOBILEAP_DISABLE_REQ_EVT = 4,
  PARVO_MOBILEAP_BRING_UP_WWAN_REQ_EVT = 7,
  PARVO_MOBILEAP_TEAR_DOWN_WWAN_REQ_EVT = 10,
  PARVO_MOBILEAP_SET_AUTOCONNECT_REQ_EVT = 25,
  PARVO_MOBILEAP_GET_AUTOCONNECT_REQ_EVT = 28,
  PARVO_MOBILEAP_SET_ROAMING_REQ_EVT = 29,
  PARVO_MOBILEAP_GET_ROAMING_REQ_EVT = 31,
  PARVO_MOBILEAP_SET_DMZIP_REQ_EVT = 33,
  PARVO_MOBILEAP_DELETE_DMZIP_REQ_EVT = 35,
  PARVO_NEXO_NAS_IN_SERVICE_EVT = 37,
  PARVO_TLX_EVT = 38,
  PARVO_DTR_CHANGE_EVT = 39,
  PARVO_NEXO_NAS_IND_EVT = 40,
  PARVO_DSS_IND_EVT = 41,
  PARVO_V4_AUTOCONNECT_TIMEOUT_EVT = 42,
  PARVO_V6_AUTOCONNECT_TIMEOUT_EVT = 43,
  PARVO_CMD_MAX = 43
};

#define PARVO_SIG_CMD 0x1u

typedef struct parvo_task_state {
  vekt_signal_t signal;
  vekt_mutex_t mutex;
  queue_type *cmdq;
} parvo_task_state;

extern parvo_task_state parvo_task_state_rec;

typedef struct parvo_cmd {
  queue_link_type link;
  uint8_t cmd_id;
  void *data;
  uint8_t byte_arg;
} parvo_cmd;

#define PARVO_MAX_CLIENTS 5u
#define PARVO_INSTANCE_HANDLE 0x65432u
#define PARVO_PENDING_BRING_UP 0x22u
#define PARVO_PENDING_TEAR_DOWN 0x23u

/* Client message ids. */
enum {
  PARVO_MSG_ENABLE_RESP = 2,
  PARVO_MSG_STATUS_IND = 3,
  PARVO_MSG_DISABLE_RESP = 5,
  PARVO_MSG_BRING_UP_RESP = 8,
  PARVO_MSG_BRING_UP_IND = 9,
  PARVO_MSG_TEAR_DOWN_RESP = 11,
  PARVO_MSG_TEAR_DOWN_IND = 12,
  PARVO_MSG_SET_AUTOCONNECT_RESP = 26,
  PARVO_MSG_GET_AUTOCONNECT_RESP = 27,
  PARVO_MSG_SET_ROAMING_RESP = 30,
  PARVO_MSG_GET_ROAMING_RESP = 32,
  PARVO_MSG_SET_DMZ_RESP = 34,
  PARVO_MSG_DELETE_DMZ_RESP = 36
};

/* WWAN status values. */
enum {
  PARVO_WWAN_CONNECTING = 1,
  PARVO_WWAN_CONNECTING_FAIL = 2,
  PARVO_WWAN_CONNECTED = 3,
  PARVO_WWAN_DISCONNECTING = 4,
  PARVO_WWAN_DISCONNECTING_FAIL = 5,
  PARVO_WWAN_DISCONNECTED = 6,
  PARVO_WWAN_V6_CONNECTING = 7,
  PARVO_WWAN_V6_CONNECTING_FAIL = 8,
  PARVO_WWAN_V6_CONNECTED = 9,
  PARVO_WWAN_V6_DISCONNECTING = 10,
  PARVO_WWAN_V6_DISCONNECTING_FAIL = 11,
  PARVO_WWAN_V6_DISCONNECTED = 12
};

#define PARVO_AP_STATUS_ENABLED 1u
#define PARVO_AP_STATUS_DISABLED 2u

/* Responses 5, 26, 30, 34 and 36. */
typedef struct {
  uint32_t result;
  uint32_t error;
} parvo_resp_msg;

typedef struct {
  uint32_t result;
  uint32_t error;
  uint8_t handle_valid;
  uint32_t instance;
} parvo_enable_resp_msg;

typedef struct {
  uint32_t reserved;
  uint32_t status;
} parvo_status_ind_msg;

/* Responses 8 and 11. */
typedef struct {
  uint32_t result;
  uint32_t error;
  uint8_t status_valid;
  uint32_t status;
} parvo_wwan_resp_msg;

/* Indications 9 and 12. */
typedef struct {
  uint32_t instance;
  uint32_t status;
  uint8_t reason_valid;
  uint32_t reason_type;
  uint32_t reason_code;
} parvo_wwan_ind_msg;

/* Responses 27 and 32. */
typedef struct {
  uint32_t result;
  uint32_t error;
  uint8_t value_valid;
  uint8_t value;
} parvo_get_resp_msg;

/* Requests: disable, set-DMZ and delete-DMZ; bring-up and tear-down;
 * set-autoconnect and set-roaming. */
typedef struct {
  uint32_t instance;
  uint32_t address; /* DMZ requests: IPv4, network order */
} parvo_inst_req;

typedef struct {
  uint32_t instance;
  uint8_t call_type_valid;
  uint32_t call_type;
} parvo_wwan_req;

typedef struct {
  uint32_t instance;
  uint8_t value;
} parvo_set_req;

typedef struct parvo_wwan_cb_rec parvo_wwan_cb_rec;
struct parvo_wwan_cb_rec {
  uint8_t client_index;
  uint32_t instance;
  void (*wwan_status_ind)(parvo_wwan_cb_rec *rec, uint32_t status, uint32_t reason_type, uint32_t reason_code);
  void (*mobile_ap_status_ind)(parvo_wwan_cb_rec *rec, uint32_t status);
};

/* A client's callback: the record is the client's to read during the call;
 * the manager frees it afterwards, except message 3's. */
typedef void (*parvo_client_cb)(uint32_t msg_id, void *record, uint8_t client_index);

typedef struct {
  uint8_t running;
  timer_type timer;
  timer_group_type group;
  uint32_t backoff;
} parvo_auto_timer;

typedef struct parvo_mgr_t {
  uint8_t autoconnect;
  vekt_mutex_t lock;
  uint8_t teardown;
  uint8_t enabled;
  uint32_t cm_handle;
  parvo_wwan_cb_rec *client_rec;
  parvo_client_cb client_cbs[PARVO_MAX_CLIENTS];
  uint8_t enable_count;
  parvo_auto_timer auto_timer[2]; /* IPv4, IPv6 */
  uint16_t ecm_stream;
  uint32_t dtr_state;
  uint32_t dmz_addr;
} parvo_mgr_t;

typedef struct {
  uint32_t pending_msg;
  uint8_t pending;
  uint8_t enabled;
} parvo_client_info_t;

typedef struct {
  uint32_t instance; /* 0 while not enabled */
  parvo_wwan_cb_rec *cb_rec;
} parvo_client_state_t;

extern parvo_mgr_t *parvo_mgr;
extern uint8_t *parvo_roaming_allowed;
extern uint32_t *parvo_client_data;
extern parvo_client_info_t parvo_client_info[PARVO_MAX_CLIENTS];
extern parvo_client_state_t parvo_client_state;
extern uint8_t parvo_cfg_loaded;

/* The task. */
int parvo_task_init(void);
/* The start-up initialiser "parvo" (group 2). */
void parvo_rcinit(void);
void parvo_task_entry(uint32_t arg);
/* One round of the task: waits for queued commands and runs them. */
void parvo_task_run_once(void);
void parvo_cmdq_init(parvo_task_state *state);
parvo_cmd *parvo_get_cmd_buffer(void);
void parvo_enqueue_cmd(parvo_cmd *cmd);
parvo_cmd *parvo_get_next_cmd(void);
void parvo_set_signal(void);
void parvo_process_cmd(void);
/* The records the handlers share, made by the task at its start. */
void parvo_make_shared_records(void);

/* Producers: they run on the caller's thread and only queue. */
void parvo_dss_net_cb_fcn(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *payload,
                          int32_t link_index);
void parvo_cm_nexo_nas_ind(nexo_client_type client, uint32_t msg_id, const void *buffer, uint32_t length,
                           void *user_data);
void parvo_nas_notify_cb(nexo_client_type client, const nexo_idl_service_object *service, uint32_t event,
                         void *data);
void tlx_parvo_cb(uint16_t stream_id);
void parvo_v4_timer_cb(timer_cb_data_type data);
void parvo_v6_timer_cb(timer_cb_data_type data);

/* Client plumbing. */
void parvo_client_reg_cb(parvo_client_cb callback, uint8_t *client_index);
void parvo_send_msg(uint32_t msg_id, void *record, uint8_t client_index);
void parvo_mobile_ap_status_ind(parvo_wwan_cb_rec *rec, uint32_t status);
void parvo_wwan_status_ind(parvo_wwan_cb_rec *rec, uint32_t status, uint32_t reason_type, uint32_t reason_code);

/* Connection manager. */
uint32_t parvo_enable(parvo_cm_event_fn callback, void *user_data, int *parvo_errno, int *error);
int parvo_disable(uint32_t handle, int *parvo_errno, int *error);
void parvo_cm_event_cb(uint32_t handle, uint32_t event, void *user_data, const zubo_DSS_Call_End_Reason *reason);
int parvo_cm_set_auto_connect(uint32_t handle, int *parvo_errno, uint8_t enable, int *error);
int parvo_cm_set_roaming(uint32_t handle, int *error, uint8_t enable);

/* Manager level: 1 done (or started), 0 failed. */
int Enable(uint32_t *handle, parvo_client_state_t *client, int *error);
int Disable(int *parvo_errno, int *error);
int ConnectBackHaul(uint32_t call_type, int *parvo_errno, int *error);
int DisconnectBackHaul(uint32_t call_type, int *parvo_errno, int *error);
int Getautoconnect(void);
int GetRoaming(void);
int SetAutoConnect(uint8_t value, int *error);
int SetRoaming(uint8_t value, int *error);

/* Request handlers (command id in the comment). */
void parvo_mobile_ap_enable(void *request, uint8_t client_index);  /* 1 */
void parvo_mobile_ap_disable(void *request, uint8_t client_index); /* 4 */
void parvo_bring_up_wwan(void *request, uint8_t client_index);     /* 7 */
void parvo_tear_down_wwan(void *request, uint8_t client_index);    /* 10 */
void parvo_set_auto_connect(void *request, uint8_t client_index);  /* 25 */
void parvo_get_auto_connect(void *request, uint8_t client_index);  /* 28 */
void parvo_set_roaming(void *request, uint8_t client_index);       /* 29 */
void parvo_get_roaming(void *request, uint8_t client_index);       /* 31 */

/* The host side over USB Ethernet (parvo_ecm.h) holds the DHCP range and
 * commands 38 and 39 (parvo_update_dtr_reg, parvo_dtr_changed). The DMZ
 * (parvo_dmz.cpp) sends what no NAT entry takes to one host of that range. */
void parvo_set_dmz(void *request, uint8_t client_index);    /* 33 */
void parvo_delete_dmz(void *request, uint8_t client_index); /* 35 */

#ifdef __cplusplus
}
#endif

#endif
