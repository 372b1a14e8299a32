/* The agent's receiver of short messages: every incoming SMS (delivered or
 * stored first) is decoded and handed to one SMS task, which sorts it into
 * a firmware-update trigger, a protected firmware-update message or CoAP
 * carried by SMS for the agent that whitelisted its sender. */
#ifndef LWM2M_SMS_MANAGER_H
#define LWM2M_SMS_MANAGER_H

#include <stdint.h>

#include "lwm2m_sms_pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SMS_EV_ACK_RESP 4u
#define LWM2M_SMS_EV_READ_RESP 5u
#define LWM2M_SMS_EV_DELETE_RESP 6u
#define LWM2M_SMS_EV_INCOMING 12u
#define LWM2M_SMS_CLASSES 5u
#define LWM2M_PDP_EV_ACTIVATED 0u

/* Event 12: a message arrived; event 5: a stored one was read. */
typedef struct lwm2m_sms_incoming {
  uint8_t storage;
  int32_t index; /* negative: not stored */
  uint32_t pdu_length;
  int32_t transaction; /* negative: nothing to acknowledge */
  const uint8_t *pdu;
} lwm2m_sms_incoming;
typedef struct lwm2m_sms_read_resp {
  int32_t error;
  int32_t index;
  uint32_t pdu_length;
  uint8_t tag;
  const uint8_t *pdu;
} lwm2m_sms_read_resp;

typedef void (*lwm2m_sms_api_cb)(uint32_t handle, uint32_t event, const void *response, void *user);

/* The SMS API and the device services the manager works through. A
 * missing entry fails its step, which is traced; the manager goes on. */
typedef struct lwm2m_sms_api_ops {
  int32_t (*init)(uint32_t *handle, lwm2m_sms_api_cb cb, void *user);
  int32_t (*enable_ind)(uint32_t handle, uint32_t event);
  int32_t (*get_route)(uint32_t handle, uint8_t msg_class, uint8_t *storage, uint8_t *action);
  int32_t (*set_route)(uint32_t handle, uint8_t msg_class, uint8_t storage, uint8_t action);
  int32_t (*set_storage)(uint32_t handle, uint8_t storage);
  int32_t (*read)(uint32_t handle, int32_t index);
  int32_t (*remove)(uint32_t handle, int32_t index);
  int32_t (*ack)(uint32_t handle, int32_t transaction);
  /* Info items 2 (software version) and 13 (IMEI). */
  int32_t (*device_info)(uint32_t item, char *out, uint32_t size);
  /* The PDP API (0 success): the cid of an APN class, a context's state
   * (1 active), its IP version (LWM2M_SMS_IP_*, negative when the profile
   * gives none), its APN; the activation's end comes to
   * lwm2m_sms_manager_pdp_callback. */
  int32_t (*pdp_init)(void);
  int32_t (*pdp_cid)(uint8_t apn_class, uint8_t *cid);
  int32_t (*pdp_status)(uint8_t cid, uint8_t *state);
  int32_t (*pdp_ip_version)(uint8_t cid, int32_t *version);
  int32_t (*pdp_apn)(uint8_t cid, char *apn, uint16_t size);
  int32_t (*pdp_activate)(uint8_t cid, const char *apn, uint8_t ip_version);
} lwm2m_sms_api_ops;

#define LWM2M_SMS_IP_V4 0
#define LWM2M_SMS_IP_V6 1
#define LWM2M_SMS_IP_V4V6 2
void lwm2m_sms_manager_ops_set(const lwm2m_sms_api_ops *ops);

/* apn_class: the agent's LwM2M APN class from its configuration. */
int32_t lwm2m_sms_manager_init(const uint8_t *apn_class);
void lwm2m_sms_manager_callback(uint32_t handle, uint32_t event, const void *response, void *user);
void lwm2m_sms_manager_pdp_callback(uint32_t event, uint8_t cid);
int32_t startTask(SmsRecord *record);
void lwm2m_sms_manager_activate_apn(void);
void lwm2m_sms_manager_enable_lwm2m(void);
void lwm2m_sms_manager_delete(int32_t index);
uint32_t lwm2m_sms_get_rx_count(void);
void lwm2m_sms_reset_rx_count(void);
void lwm2m_sms_set_rx_count_paused(uint8_t paused);
/* Tests: waits until the SMS task has handled every queued record. */
void lwm2m_sms_manager_drain(void);
/* Tests: the task ended, the state cleared. */
void lwm2m_sms_manager_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
