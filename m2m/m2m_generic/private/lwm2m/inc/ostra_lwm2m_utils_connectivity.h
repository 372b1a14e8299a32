/* The agent's connectivity: its PDP context brought up and down through
 * the nimb PDP family for its APN class (with a guard against repeated
 * activation and the times contexts went up and down), the class-3 APN kept
 * in line with the attach APN, and the network information the client
 * core's objects report, through the nimb network family. Results are 0
 * for success, -1 for failure and -2 for bad arguments unless stated. */
#ifndef OSTRA_LWM2M_UTILS_CONNECTIVITY_H
#define OSTRA_LWM2M_UTILS_CONNECTIVITY_H

#include <stdint.h>

#include "nimb_net.h"
#include "nimb_pdp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_PDP_EVENT_DOWN 0u /* action-time table: last deactivation */
#define LWM2M_PDP_EVENT_UP 1u   /* last activation */
#define LWM2M_PDP_REACTIVATE_MS 90000u
#define LWM2M_APN_SIZE 64u

typedef struct lwm2m_pdp_stats {
  uint64_t byteTX;
  uint64_t byteRX;
  uint64_t pktTX;
  uint64_t pktRX;
  uint32_t mtu;
} lwm2m_pdp_stats;

int32_t ostra_lwm2m_utils_pdp_init(void);
int32_t ostra_lwm2m_utils_pdp_deinit(void);
void Lwm2mPDPCallback(nimb_pdp_handle handle, uint32_t event, uint8_t cid, void *user_data);
int32_t ostra_lwm2m_utils_apnclass2cid(uint8_t apn_class, uint8_t *cid);
int32_t ostra_lwm2m_utils_get_apnname_by_cid(uint8_t cid, char *apn, uint16_t size);
int32_t ostra_lwm2m_utils_set_apnname_by_cid(uint8_t cid, const char *apn);
int32_t ostra_lwm2m_utils_get_apnname_by_class(uint8_t apn_class, char *apn, uint16_t size);
int32_t ostra_lwm2m_utils_set_apnname_by_class(uint8_t apn_class, const char *apn);
int32_t ostra_lwm2m_utils_get_pdp_type_by_cid(uint32_t task, uint8_t cid, uint8_t *type);
int32_t ostra_lwm2m_utils_set_pdp_type_by_cid(uint32_t task, uint8_t cid, uint8_t type);
int32_t ostra_lwm2m_utils_get_pdp_authtype_by_cid(uint8_t cid, uint8_t *type);
int32_t ostra_lwm2m_utils_set_pdp_authtype_by_cid(uint8_t cid, uint8_t type);
int32_t ostra_lwm2m_utils_pdp_type_to_obj(uint8_t *value);
int32_t ostra_lwm2m_utils_pdp_type_from_obj(uint8_t *value);
int32_t ostra_lwm2m_utils_authtype_to_obj(uint8_t *value);
int32_t ostra_lwm2m_utils_authtype_from_obj(uint8_t *value);
/* 1 active, 0 inactive, -1 when it cannot be asked. */
int32_t ostra_lwm2m_utils_get_pdp_status_by_cid(uint8_t cid);
uint8_t ostra_lwm2m_utils_is_apnclass_active(uint8_t apn_class);
int32_t ostra_lwm2m_task_context_active(void);
uint8_t ostra_lwm2m_utils_get_agent_cid(uint8_t flag);
int32_t ostra_lwm2m_utils_activate_apnclass(uint8_t apn_class);
int32_t ostra_lwm2m_utils_deactivate_apnclass(uint8_t apn_class);
int32_t ostra_lwm2m_utils_update_class3_apn(void);
uint32_t ostra_lwm2m_utils_get_my_ip_by_class(uint8_t apn_class);
int32_t ostra_lwm2m_utils_get_pdp_action_time(uint8_t cid, uint8_t event, uint64_t *out);
int32_t ostra_lwm2m_utils_set_pdp_action_time(uint8_t cid, uint8_t event, uint64_t time);
int32_t ostra_lwm2m_utils_get_pdp_datavol(uint32_t task, uint8_t cid, uint32_t *tx, uint32_t *rx);
int32_t ostra_lwm2m_utils_pdp_stats_cid(uint32_t task, uint8_t cid, lwm2m_pdp_stats *out);
int32_t ostra_lwm2m_utils_pdp_total_stats(uint32_t task, uint16_t max_cid, lwm2m_pdp_stats *out);

int32_t ostra_lwm2m_utils_net_init(void);
int32_t ostra_lwm2m_utils_net_deinit(void);
void lwm2m_netCallback(nimb_net_handle handle, uint32_t event, uint32_t size, void *payload, void *user_data);
int32_t ostra_lwm2m_utils_get_signal_strength(int32_t *out);
int32_t ostra_lwm2m_utils_get_rsrq(int32_t *out);
int32_t ostra_lwm2m_utils_get_ber(int32_t *out);
int32_t ostra_lwm2m_utils_get_rat(int32_t *out);
int32_t ostra_lwm2m_utils_get_cell_id(int32_t *out);
int32_t ostra_lwm2m_utils_get_lac(int32_t *out);
int32_t ostra_lwm2m_utils_get_reg_status(int32_t *out);
uint8_t ostra_lwm2m_utils_is_registered(void);
int32_t ostra_lwm2m_utils_get_smnc(int32_t *out);
int32_t ostra_lwm2m_utils_get_smcc(int32_t *out);
/* Link quality 0 to 255 of an access technology and its raw value (BER
 * on GSM, RSRQ on LTE); -1 for others or out of range. */
int32_t ostra_lwm2m_utils_link_quality_of(int32_t rat, int32_t raw);
int32_t ostra_lwm2m_utils_get_link_quality_raw(int32_t *out);
int32_t ostra_lwm2m_utils_get_link_quality(int32_t *out);
int32_t ostra_lwm2m_utils_get_network_bearer(uint8_t *out);
int32_t ostra_lwm2m_utils_network_bearer_of(int32_t rat, uint8_t *out);
/* The bearers of a +WS46 value and LTE selection; the list is the
 * caller's to free. */
int32_t ostra_lwm2m_utils_bearers_of(uint32_t ws46, uint32_t lte, uint8_t **list, uint32_t *count);
int32_t ostra_lwm2m_utils_get_available_bearers(uint8_t **list, uint32_t *count);
int32_t ostra_lwm2m_utils_update_srxlev(void);
int32_t ostra_lwm2m_utils_get_srxlev(int32_t *out);
int32_t ostra_lwm2m_utils_get_sinr(int32_t *out);
int32_t ostra_lwm2m_utils_get_edrx(uint8_t rat, uint8_t *value, uint8_t *mode);
int32_t ostra_lwm2m_utils_set_edrx(uint8_t rat, uint8_t value, uint8_t mode);

/* The SMS family as the agent sees it (the answers come to the callback
 * given at init): event 8 answers a set {error u8, response u8}, event 9 a
 * get {error u8, pad u8, size u16 counting the NUL, address text}. The
 * image sets the nimb SMS family; until a family is set the service
 * centre cannot be asked (-1). */
typedef void (*lwm2m_sms_cb)(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);
typedef struct lwm2m_sms_family_ops {
  int32_t (*init)(uint32_t *handle, lwm2m_sms_cb cb, void *user_data);
  int32_t (*deinit)(uint32_t handle);
  int32_t (*get_sca)(uint32_t handle);
  int32_t (*set_sca)(uint32_t handle, const char *address);
} lwm2m_sms_family_ops;
void ostra_lwm2m_utils_sms_family_set(const lwm2m_sms_family_ops *ops);
#define LWM2M_SMS_EV_SET_SCA 8u
#define LWM2M_SMS_EV_GET_SCA 9u
int32_t ostra_lwm2m_utils_sms_init(void);
int32_t ostra_lwm2m_utils_sms_deinit(void);
uint8_t ostra_lwm2m_utils_sms_is_init(void);
void lwm2m_smsCallback(uint32_t handle, uint32_t event, uint32_t size, const void *response, void *user_data);
int32_t ostra_lwm2m_utils_sms_get_sca(char *out);
int32_t ostra_lwm2m_utils_sms_set_sca(const char *address);

#ifdef __cplusplus
}
#endif

#endif
