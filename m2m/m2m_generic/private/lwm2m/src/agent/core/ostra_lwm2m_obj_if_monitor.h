/* Monitoring (objects whose changes on the own agent are reported to the
 * applications) and notify acknowledge (per agent, resources whose
 * notification delivery result is reported). */
#ifndef OSTRA_LWM2M_OBJ_IF_MONITOR_H
#define OSTRA_LWM2M_OBJ_IF_MONITOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_MONITOR_MAX 6u
#define LWM2M_NFYACK_MAX 6u

typedef struct lwm2m_monitor_key {
  uint16_t object, instance, resource, resource_instance;
} lwm2m_monitor_key;

typedef struct lwm2m_nfyack_uri {
  uint16_t object, instance, resource;
} lwm2m_nfyack_uri;

/* The monitoring indication's record (primitive 69). */
typedef lwm2m_monitor_key lwm2m_monitor_ind;
/* The notify-acknowledge indication's record (primitive 70). */
typedef struct lwm2m_nfyack_ind {
  uint16_t object, instance, resource, agent_id, short_server_id;
  uint8_t acknowledged;
} lwm2m_nfyack_ind;

int32_t addResourceToWhiteListMonitor(const lwm2m_monitor_key *key, uint32_t maximum);
int32_t lwm2m_monitor_remove(const lwm2m_monitor_key *key);
/* Object ids of the first entries into out[i].object; the rest cleared. */
int32_t lwm2m_monitor_list(lwm2m_monitor_key *out, uint32_t maximum);
int32_t setActivatedMonStatus(const lwm2m_monitor_key *key, uint8_t mode, uint32_t maximum);
int32_t lwm2m_monitor_check(const lwm2m_monitor_key *changed);

int32_t lwm2m_nfyack_remove(uint16_t agent_id, const lwm2m_nfyack_uri *uri);
int32_t lwm2m_nfyack_status(uint16_t agent_id, uint8_t operation, uint8_t *value);
int32_t lwm2m_nfyack_set_uri(uint16_t agent_id, uint8_t action, const lwm2m_nfyack_uri *uri);
/* out: count entries of 8 bytes (object, instance, resource, 0). */
int32_t lwm2m_nfyack_list(uint16_t agent_id, lwm2m_monitor_key *out, uint16_t *count);
int32_t lwm2m_nfyack_check(uint16_t agent_id, const lwm2m_monitor_key *uri, uint16_t short_server_id,
                           uint8_t acknowledged);
/* Tests: both services emptied. */
void lwm2m_monitor_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
