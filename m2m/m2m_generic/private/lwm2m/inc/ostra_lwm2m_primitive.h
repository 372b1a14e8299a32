/* Agent primitives and queues: everything that reaches an agent from
 * outside its task is a primitive (a one-byte id and a payload pointer)
 * posted without waiting to the agent's queue; the agent task takes them in
 * its loop. A posted payload belongs to the receiver, a refused one stays
 * with its poster. */
#ifndef OSTRA_LWM2M_PRIMITIVE_H
#define OSTRA_LWM2M_PRIMITIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_QUEUES 2u
#define LWM2M_QUEUE_NAME_SIZE 15u
#define LWM2M_EV_ENABLE 0x20000u
#define LWM2M_EV_REQUEST 0x10000u
#define LWM2M_ENABLE_POST_SLEEP_MS 400u

enum lwm2m_primitive_id {
  OSTRA_MSG_NONE = 0, OSTRA_NIMB_TO_CL_ENABLE_REQ = 1, OSTRA_NIMB_TO_CL_DISABLE_REQ = 2,
  OSTRA_NIMB_TO_CL_ENABLE_READ_REQ = 3, OSTRA_NIMB_TO_CL_ACK_REQ = 4, OSTRA_NIMB_TO_CL_GET_STAT_REQ = 5,
  OSTRA_NIMB_TO_CL_NFYACK_STATUS = 6, OSTRA_NIMB_TO_CL_NFYACK_URI = 7, OSTRA_NIMB_TO_CL_NFYACK_LIST = 8,
  OSTRA_NIMB_TO_CL_READ_REQ = 20, OSTRA_NIMB_TO_CL_WRITE_REQ = 21, OSTRA_NIMB_TO_CL_EXEC_REQ = 22,
  OSTRA_NIMB_TO_CL_STS_REQ = 23, OSTRA_NIMB_TO_CL_SET_REQ = 24, OSTRA_NIMB_TO_CL_GET_REQ = 25,
  OSTRA_NIMB_TO_CL_MON_REQ = 26, OSTRA_NIMB_TO_CL_NEW_INST_REQ = 27, OSTRA_NIMB_TO_CL_GET_TYPE = 28,
  OSTRA_REGISTERING_IND = 60, OSTRA_REGISTERED_IND = 61, OSTRA_UPDATE_REG_IND = 62, OSTRA_SMS_PUSH_IND = 63,
  OSTRA_NOTIFY_IND = 64, OSTRA_DEREGISTERED_IND = 65, OSTRA_RESET_TOUT_IND = 66, OSTRA_INFO_IND = 67,
  OSTRA_SRV_INFO_IND = 68, OSTRA_MONITOR_IND = 69, OSTRA_NFYACK_IND = 70, OSTRA_ERROR_IND = 71,
  OSTRA_PRIMS_MAX = 92
};

typedef struct lwm2m_primitive {
  uint8_t id;
  void *payload;
} lwm2m_primitive;

/* Payload records. */
typedef struct lwm2m_srv_info {
  uint8_t server_event;
  uint16_t short_server_id;
} lwm2m_srv_info;

typedef struct lwm2m_info_record {
  uint8_t type;
  uint32_t field[4];
} lwm2m_info_record;

typedef struct lwm2m_enable_record {
  void *handle;
  uint8_t mode;
  uint8_t apn_class;
  uint8_t guard_request_s;
  uint8_t guard_release_s;
} lwm2m_enable_record;

typedef struct lwm2m_data_request {
  void *handle;
  uint8_t uri_length;
  uint16_t object;
  uint16_t instance;
  uint16_t resource;
  uint16_t resource_instance;
  void *data;
  uint32_t data_length;
  uint8_t flag;
  uint16_t agent_id;
} lwm2m_data_request;

int32_t lwm2m_queue_index(uint32_t agent_id);
int32_t lwm2m_primitive_create(uint32_t agent_id);
int32_t ostra_lwm2m_primitive_send(uint32_t agent_id, uint8_t id, void *payload);
int32_t lwm2m_primitive_get(uint32_t agent_id, uint8_t *id, void **payload);
uint8_t lwm2m_primitive_ready(uint32_t agent_id);
/* Tests: the queues deleted, the table cleared. */
void lwm2m_primitive_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
