/* The IoT application's modem clients: one NEXO client for each of the
 * device-management (DMS), network-access (NAS), data-system (DSD),
 * data (WDS) and SIM (UIM) services, counted by their users, and small
 * synchronous operations over them (10 s each). The NAS, DSD and WDS
 * clients' indications become device-information indications and the
 * data calls' network up and down events. Text results are new heap
 * strings the caller frees. */
#ifndef IOTAPP_NEXO_H
#define IOTAPP_NEXO_H

#include <stdint.h>

#include "nexo_client.h"
#include "psm_dms.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IOTAPP_NEXO_TIMEOUT_MS 10000u

/* The current radio access technology. */
#define IOTAPP_RAT_LTE 1u
#define IOTAPP_RAT_GSM 2u
#define IOTAPP_RAT_WCDMA 3u

/* LwM2M network bearers. */
#define IOTAPP_BEARER_GSM 0u
#define IOTAPP_BEARER_WCDMA 2u
#define IOTAPP_BEARER_LTE_TDD 5u
#define IOTAPP_BEARER_LTE_FDD 6u
#define IOTAPP_BEARER_NB_IOT 7u

void iotapp_nexo_dms_init(void);
void iotapp_nexo_nas_init(void);
void iotapp_nexo_dsd_init(void);
void iotapp_nexo_wds_init(void);
void iotapp_nexo_uim_init(void);
void iotapp_nexo_dms_release(void);
void iotapp_nexo_nas_release(void);
void iotapp_nexo_dsd_release(void);
void iotapp_nexo_wds_release(void);
void iotapp_nexo_uim_release(void);
int iotapp_nexo_init_all(void);

/* DMS. */
char *get_device_serial_number(void);
char *get_device_manufacturer(void);
char *get_device_model_number(void);
char *get_device_fw_version(void);
char *get_device_sw_version(void);
char *get_device_hw_version(void);
/* Power status x 256 + battery level, or -1. */
int get_device_power_state(void);
char *get_device_modem_build_id(void);
char *get_msisdn_frm_uim(void);
int set_psm_params(const dms_psm_config *request);
dms_get_psm_config_resp *get_psm_params(void);
int register_psm_cfg_change(void);

/* NAS. */
int nas_get_rxqual_gsm(void);
int nas_get_signal_strength(const char *key);
char *get_mcc_mnc_info(const char *key);
int nas_get_ue_info(const char *key);
int iotapp_nexo_get_cell_loc_info(const char *key);
int nas_get_neighbour_intra_cell_measurement_info(const char *key);
int iotapp_nexo_get_service_status(void);
int nexo_nas_get_lte_op_mode(void);
int nexo_nas_set_edrx_params(uint8_t value);
int nexo_nas_get_edrx_params(uint8_t *out);

int iotapp_nexo_get_mode_pref(void);
int nexo_nas_get_network_time(uint8_t *daylight_saving);
char *iotapp_nexo_nas_get_mdn_info(void);
/* The system-selection preference items: 40 CIoT LTE mode, 41 LTE M1
 * bands, 42 LTE NB1 bands, 43 mode preference, 44 the acquisition order
 * (5 values), 45 and 46 the two preference settings (set only). */
#define IOTAPP_SEL_CIOT 40u
#define IOTAPP_SEL_M1_BAND 41u
#define IOTAPP_SEL_NB1_BAND 42u
#define IOTAPP_SEL_MODE 43u
#define IOTAPP_SEL_ORDER 44u
#define IOTAPP_SEL_PREF_45 45u
#define IOTAPP_SEL_PREF_46 46u
typedef struct {
  uint32_t values[5];
  uint32_t count;
} iotapp_sys_sel_pref;
/* A new record the caller frees, or none. */
iotapp_sys_sel_pref *nexo_nas_get_sys_sel_pref(uint8_t item);
/* 0, -8 the modem does not allow it, -1 another error, -2 an unknown item. */
int nexo_nas_set_sys_sel_pref(uint8_t item, uint32_t count, const uint32_t *values);

/* The connectivity-monitoring values of one reading and the mask bits of
 * those it could not give (the MNC's bit is 0x10 of its own: a 10 would
 * read as no MCC and no link quality). */
typedef struct {
  int32_t radio_signal_strength;
  int32_t link_quality;
  uint64_t cell_id;
  int32_t mcc;
  int32_t mnc;
} iotapp_connectivity_info;
#define IOTAPP_NO_SIGNAL 1u
#define IOTAPP_NO_LINK_QUALITY 2u
#define IOTAPP_NO_CELL_ID 4u
#define IOTAPP_NO_MCC 8u
#define IOTAPP_NO_MNC 0x10u
int m2m_get_connectivity_info(iotapp_connectivity_info *record, uint32_t *error_mask);

/* DSD. */
typedef struct {
  uint16_t network_bearer;
} iotapp_bearer_record;
int iotapp_nexo_dsd_get_network_bearer(void);
int iotapp_nexo_dsd_update_network_bearer(iotapp_bearer_record *record);

/* WDS (3GPP profiles). */
int iotapp_nexo_wds_get_profile_id(const char *apn);
int iotapp_nexo_wds_get_profile_by_number(uint8_t value);
void iotapp_nexo_wds_set_profile_apn(uint8_t index, const char *apn);

/* A profile request of the APN connection profiles: the action (0 modify
 * an exact match, 1 a partial one, 2 create), the APN, the enable byte,
 * the credentials and authentication code with their flags, the modem PDN
 * code (PDP type: 0 IPv4, 2 IPv6, 3 IPv4v6, 4 non-IP), the modify flag
 * (the PDN code changes too), the profile index found, and what the
 * object keeps to answer its server afterwards. */
typedef struct {
  uint8_t action;
  char apn[151];
  uint8_t enable;
  char user[128];
  uint8_t user_set;
  char secret[128];
  uint8_t secret_set;
  uint8_t auth;
  uint8_t auth_set;
  uint32_t pdn_code;
  uint8_t modify;
  uint32_t profile_index;
  uint8_t kind;
  uint8_t respond_first;
  uint16_t short_id;
  uint8_t token_len;
  uint8_t token[8];
} iotapp_apn_profile_request;
/* 0 when the modem took it, else -1. */
int iotapp_nexo_wds_create_apn_profile(const iotapp_apn_profile_request *request);
int iotapp_nexo_wds_modify_apn_profile(const iotapp_apn_profile_request *request);
int iotapp_nexo_wds_update_apn_name(uint32_t number, const char *apn);
/* The profile an APN's write is brought into, by the modem PDN code asked
 * for: 0 one fits (the same code, or IPv4v6 for a single family), 1 only
 * a single-family profile fits an IPv4v6 request (it is to be changed to
 * IPv4v6; when both families have one, the IPv6 one's APN is cleared), 2
 * none, -1 the search failed. The profile's number and PDN code come back
 * for 0 and 1. */
int iotapp_nexo_wds_find_apn_profile(uint8_t modemPdnCode, const char *apn, uint8_t *profileIndex,
                                     uint8_t *profileType);
/* 1 when the modem reports the profile of the PDN code and APN disabled
 * (also without a client or an APN), 0 when it reports it enabled, -1
 * when the query failed or the modem has no such profile: the caller
 * keeps what it knows. */
int iotapp_nexo_wds_apn_profile_disabled(uint8_t modemPdnCode, const char *apn);

/* UIM. */
char *get_iccid_frm_physical_slot(void);
char *get_imsi_frm_physical_slot(void);

/* The indication handlers (the NEXO framework's thread). */
void iotapp_nexo_nas_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data);
/* The DMS client's indications: a PSM configuration change (0x67) gives
 * device information 48 (active timer) and 47 (PSM timer). */
void iotapp_dms_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data);
void iotapp_nexo_dsd_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data);
void iotapp_nexo_wds_ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data);

/* Shared state. */
uint8_t iotapp_nexo_current_rat(void);
uint8_t iotapp_nexo_bearer_hint(void);
uint8_t iotapp_nexo_roaming(void);
/* The LwM2M client's roaming feature setting (0: roaming changes are not
 * reported). */
void iotapp_nexo_set_roaming_feature(uint8_t on);
extern uint8_t iotapp_nexo_clients_initialised;
/* Forgets every client and the shared state (tests: a new boot). */
void iotapp_nexo_reset(void);

#ifdef __cplusplus
}
#endif

#endif
