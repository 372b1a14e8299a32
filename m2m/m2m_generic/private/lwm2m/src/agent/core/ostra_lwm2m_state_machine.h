/* The agent state machine: one per agent task. Requests of the
 * application API and indications of the client core meet here; answers go
 * to the requesting handle, indications to every handle. */
#ifndef OSTRA_LWM2M_STATE_MACHINE_H
#define OSTRA_LWM2M_STATE_MACHINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum lwm2m_sm_state {
  LWM2M_SM_NONE = 0, LWM2M_SM_DISABLED, LWM2M_SM_ACK_WAIT, LWM2M_SM_ACTIVE, LWM2M_SM_IDLE, LWM2M_SM_DEREG_WAIT,
  LWM2M_SM_DEREGISTERING
};
enum lwm2m_sm_client_state {
  LWM2M_CL_DISABLED = 0, LWM2M_CL_BOOTSTRAPPING, LWM2M_CL_BOOTSTRAPPED, LWM2M_CL_REGISTERING, LWM2M_CL_REGISTERED,
  LWM2M_CL_DEREGISTERING, LWM2M_CL_SUSPENDED
};
enum lwm2m_sm_event {
  SM_EVT_CONN_REQ = 0, SM_EVT_END_SESSION, SM_EVT_INFO, SM_EVT_SRV_INFO, SM_EVT_MONITOR, SM_EVT_ERROR, SM_EVT_NFYACK
};

typedef struct lwm2m_state_machine_record {
  uint8_t agent_id;
  uint8_t state;
  uint8_t client_state;
  uint8_t ack_mode;
  uint8_t apn_class;
  uint8_t expiration;
  uint8_t release;
  void *client;
  uint8_t automatic_start;
  uint8_t ring_sent;
  uint8_t dereg_forced;
  uint64_t idle_start;
  uint64_t ring_time;
  int32_t clock;
} lwm2m_state_machine_record;

#define LWM2M_STS_FILE "0_0_STS"
#define LWM2M_ENABLED_MARKER "lwm2m_enabled"

int32_t lwm2m_sm_init(uint8_t agent_id, void *client, uint8_t automatic_start);
int32_t lwm2m_sm_free(void);
int32_t ostra_lwm2m_state_machine_update(uint8_t primitive, void *payload);
void manageResponse(lwm2m_state_machine_record *sm, uint8_t primitive, uint8_t result, void *request);
uint8_t lwm2m_sm_exists(void);
uint8_t lwm2m_sm_is_enabled(void);
/* True when the agent's state machine has it active (enabled, in session). */
uint8_t lwm2m_sm_is_active(uint8_t agent_id);
uint8_t lwm2m_sm_in_deregistration(void);
uint8_t lwm2m_sm_session_allowed(void);
uint8_t lwm2m_sm_take_forced_dereg(void);
int32_t lwm2m_sm_get_ack_info(uint8_t selector, uint32_t *out);
uint32_t lwm2m_sm_period(void);
/* short_server_id: the server context's, 0 without one. */
int32_t lwm2m_sm_send_srv_info(uint8_t server_event, uint16_t short_server_id);
int32_t lwm2m_sm_reset_sts(uint8_t agent_id);
uint64_t lwm2m_sm_time_ms(void);
/* The state's name for the application, in double quotes; 0 for an
 * unknown state (the buffer is left empty). */
int32_t ostra_lwm2m_state_name(uint8_t state, char *out, uint32_t size);
/* The calling task's record, or null. */
lwm2m_state_machine_record *lwm2m_sm_record(void);

#ifdef __cplusplus
}
#endif

#endif
