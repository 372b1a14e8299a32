/* Family 25: loaded applications reach the device-management agent's
 * application API through handles of their own. The agent sits above the
 * application layer, so it gives its operations to the family once at its
 * start (nimb_rm_lwm2m_ops_set); until then every request answers "not
 * available". Handles, URI records and the agent's records are opaque here:
 * their sizes come with the table. */
#ifndef NIMB_RM_LWM2M_H
#define NIMB_RM_LWM2M_H

#include <stdint.h>

#include "nimb_rm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The agent's event callback: (handle, event, payload size, payload, user). */
typedef void (*nimb_rm_lwm2m_cb)(void *handle, uint32_t event, uint32_t size, void *payload, void *user);


typedef struct nimb_rm_lwm2m_ops {
  uint32_t uri_size;       /* URI record */
  uint32_t enable_size;    /* enable parameters */
  uint32_t sts_size;       /* STS request */
  uint32_t sts_uri_offset; /* the STS request's URI pointer and its length word */
  uint32_t sts_length_offset;
  int32_t (*init)(void **handle, nimb_rm_lwm2m_cb callback, void *user);
  int32_t (*deinit)(void *handle);
  int32_t (*enable)(void *handle, const void *params);
  int32_t (*disable)(void *handle);
  int32_t (*ack)(void *handle, const uint8_t *action);
  int32_t (*read)(void *handle, const void *uri, void *buffer, uint32_t size);
  int32_t (*write)(void *handle, const void *uri, const void *data, uint32_t size);
  int32_t (*exec)(void *handle, const void *uri);
  int32_t (*set)(void *handle, const void *uri, const void *data, uint32_t size);
  int32_t (*get)(void *handle, const void *uri, void *buffer, uint32_t size);
  int32_t (*get_stat)(void *handle);
  int32_t (*sts)(void *handle, const void *request);
  int32_t (*mon)(void *handle, const void *uri, const uint8_t value[2]);
  int32_t (*newinst)(void *handle, const void *uri, const uint8_t agent[2]);
  int32_t (*nfy_ack_status)(void *handle, uint8_t operation, uint8_t value);
  int32_t (*nfy_ack_uri)(void *handle, uint8_t action, const void *uri);
  int32_t (*nfy_ack_list)(void *handle, void *list, uint16_t entries);
  /* The bytes an event's pointer names that the application cannot reach
   * (copied into out, at most size); the count, 0 for none. */
  uint32_t (*event_data)(uint32_t event, const void *payload, uint32_t payload_size, uint8_t *out, uint32_t size);
} nimb_rm_lwm2m_ops;

void nimb_rm_lwm2m_ops_set(const nimb_rm_lwm2m_ops *ops);

uint32_t nimb_lwm2m_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_lwm2m_callback_priv(uint32_t record, uint32_t, uint16_t, uint32_t, nimb_rm_context *context);
void nimb_lwm2m_release_context(nimb_rm_context *context);

#ifdef __cplusplus
}
#endif

#endif
