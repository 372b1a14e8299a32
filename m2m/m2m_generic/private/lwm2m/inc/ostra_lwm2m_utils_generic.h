/* The generic data value in which the agent moves resource and file
 * contents (at most 3000 bytes, owned by its holder), and the names under
 * which states, events and primitives appear in the agent's traces. */
#ifndef OSTRA_LWM2M_UTILS_GENERIC_H
#define OSTRA_LWM2M_UTILS_GENERIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_GENERIC_DATA_MAX 3000u

typedef struct lwm2m_generic_data {
  uint32_t length;
  uint8_t *data;
} lwm2m_generic_data;

int32_t ostra_lwm2m_utils_free_generic_data(lwm2m_generic_data *value);
int32_t ostra_lwm2m_utils_prepare_generic_data(lwm2m_generic_data *value, uint32_t size);
int32_t ostra_lwm2m_utils_set_generic_data(lwm2m_generic_data *value, const void *bytes, uint32_t n, uint8_t append);

const char *ostra_lwm2m_agent_state_str(uint32_t value);
const char *ostra_lwm2m_client_state_str(uint32_t value);
const char *ostra_lwm2m_sm_event_str(uint32_t value);
const char *ostra_lwm2m_server_event_str(uint32_t value);
const char *ostra_lwm2m_primitive_str(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
