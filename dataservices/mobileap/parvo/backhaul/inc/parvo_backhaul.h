/* The access point's backhaul: one IPv4 and one IPv6 data call, each with
 * its own data-service handle and state, kept up by the NAS watch and the
 * autoconnect timers when autoconnect is on. Runs on "parvo_task" only. */
#ifndef PARVO_BACKHAUL_H
#define PARVO_BACKHAUL_H

#include <stdint.h>

#include "nexo_client.h"
#include "psm_nas.h"
#include "timer.h"
#include "vekt.h"
#include "zubo_dss.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PARVO_WAN_STATE; the IPv6 family's log names carry "V6_" in front. */
enum {
  PARVO_WAN_DISABLE = 0,
  PARVO_WAN_ENABLE = 1,
  PARVO_WAN_CONNECTING = 2,
  PARVO_WAN_DISCONNECTING = 3,
  PARVO_WAN_CONNECTED = 4
};

/* Connection-manager error numbers (the errno out-parameter). */
enum {
  PARVO_ERR_NONE = 0,
  PARVO_ERR_IN_PROGRESS = 1,
  PARVO_ERR_INVALID = 2,
  PARVO_ERR_NOT_NOW = 3,
  PARVO_ERR_BAD_HANDLE = 4,
  PARVO_ERR_CONNECTED = 6,
  PARVO_ERR_NOT_CONNECTED = 7,
  PARVO_ERR_DISABLED = 8
};

/* Error values reported to clients. */
enum {
  PARVO_CE_INTERNAL = 3,
  PARVO_CE_INVALID_HANDLE = 9,
  PARVO_CE_NO_SERVICE = 13,
  PARVO_CE_NO_EFFECT = 26,
  PARVO_CE_INVALID_CALL_TYPE = 64
};

#define PARVO_CALL_V4 1u
#define PARVO_CALL_V6 2u

/* Connection-manager events. */
enum {
  PARVO_EVENT_ENABLED = 0,
  PARVO_EVENT_WAN_CONNECTING = 1,
  PARVO_EVENT_WAN_CONNECTING_FAIL = 2,
  PARVO_EVENT_WAN_IPV6_CONNECTING_FAIL = 3,
  PARVO_EVENT_WAN_CONNECTED = 4,
  PARVO_EVENT_WAN_IPV6_CONNECTED = 5,
  PARVO_EVENT_WAN_DISCONNECTED = 6,
  PARVO_EVENT_WAN_IPV6_DISCONNECTED = 7,
  PARVO_EVENT_WAN_ADDR_RECONFIGURED = 8,
  PARVO_EVENT_WAN_IPV6_ADDR_RECONFIGURED = 9,
  PARVO_EVENT_DISABLED = 10
};

typedef void (*parvo_cm_event_fn)(uint32_t handle, uint32_t event, void *user_data,
                                  const zubo_DSS_Call_End_Reason *reason);

#define PARVO_DEV_NAME_LEN 14u

typedef struct parvo_call_rec {
  zubo_DSS_Hndl handle; /* 0: none */
  uint32_t params[5];
} parvo_call_rec;

typedef struct parvo_cm_cb_t {
  uint8_t v4_state;
  uint8_t v6_state;
  uint32_t handle;
  parvo_cm_event_fn event_cb;
  void *user_data;
  uint8_t init_done;
  uint8_t disable_in_progress;
  vekt_mutex_t mutex;
  parvo_call_rec v4_call;
  char v4_dev[PARVO_DEV_NAME_LEN];
  parvo_call_rec v6_call;
  char v6_dev[PARVO_DEV_NAME_LEN];
  nexo_client_type nas_client;
  nexo_client_type nas_notifier;
  nexo_client_os_params nas_os;
} parvo_cm_cb_t;

extern parvo_cm_cb_t parvo_cm_cb;

/* The DSS event record of command 41. */
typedef struct parvo_dss_evt {
  zubo_DSS_Hndl handle;
  void *user_data;
  uint8_t event;
  dss_evt_payload *payload;
} parvo_dss_evt;

/* The NAS indication record of command 40. */
typedef struct parvo_nas_ind {
  nexo_client_type client;
  uint32_t msg_id;
  void *buffer;
  uint32_t length;
  uint32_t reserved;
} parvo_nas_ind;

/* One RAT's system information beyond its service status, in the modem's
 * NAS service layout (TLVs 0x19 GSM, 0x1A WCDMA, 0x1B LTE). */
typedef struct {
  uint8_t domain_valid;
  uint8_t network_valid;
  uint8_t area_valid;
  uint8_t cell_valid;
  uint32_t domain;
  char mcc[3];
  char mnc[3];
  uint16_t area;
  uint32_t cell;
} parvo_nas_rat_sys;

typedef struct {
  nas_sys_info status;
  uint8_t gsm_valid;
  parvo_nas_rat_sys gsm;
  uint8_t wcdma_valid;
  parvo_nas_rat_sys wcdma;
  uint8_t lte_valid;
  parvo_nas_rat_sys lte;
} parvo_nas_sys_info;

typedef struct {
  nas_std_resp resp;
  parvo_nas_sys_info info;
} parvo_nas_sys_info_resp;

/* The service decision: 1 with service (and *roaming the chosen RAT's
 * roaming status, -1 when it gave none). */
int parvo_nas_has_service(const parvo_nas_sys_info *info, int32_t *roaming);
extern const nexo_idl_service_object parvo_nas_service;

int parvo_connect_backhaul(uint32_t handle, uint32_t call_type, int *parvo_errno, int *error);
int parvo_disconnect_backhaul(uint32_t handle, uint32_t call_type, int *parvo_errno, int *error);
int bring_up_ipv4_wwan(int *parvo_errno, int *error);
int bring_up_ipv6_wwan(int *parvo_errno, int *error);
int bring_down_ipv4_wwan(uint32_t handle, int *parvo_errno, int *error);
int bring_down_ipv6_wwan(uint32_t handle, int *parvo_errno, int *error);
int get_nas_config(uint32_t handle, int *parvo_errno, int *error);
void parvo_process_dss_net_evt(parvo_dss_evt *event);
int parvo_get_dev_name(uint32_t handle, uint32_t family, char name[16], int *parvo_errno);
int parvo_add_v4_dns_servers(const netmgr_addr_record *record);
int parvo_add_v6_dns_servers(const netmgr_addr_record *record);

int parvo_nas_init(void);
void parvo_nas_service_evt(uint32_t event);
int parvo_nas_client_init(void);
int parvo_nas_release_on_ssr(void);
void parvo_cm_process_nexo_nas_ind(parvo_nas_ind *ind);
/* System-information indications on (1) or off (0); 0 or the NEXO error. */
int parvo_nas_sys_info_reg(uint8_t on);

void parvo_create_auto_timers(void);
void parvo_start_auto_timer(uint32_t family);
void parvo_stop_auto_timer(uint32_t family);
void parvo_auto_connect_timeout(uint8_t cmd_id);

#ifdef __cplusplus
}
#endif

#endif
