/* What the agent's core asks of the client core and of the object
 * interface layer. Both are built beside it; until their operations are
 * set every entry is missing and the asking request answers that the
 * operation failed (never success). */
#ifndef OSTRA_LWM2M_CORE_PORT_H
#define OSTRA_LWM2M_CORE_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_core_uri {
  uint8_t length;
  uint16_t object, instance, resource, resource_instance;
} lwm2m_core_uri;

typedef struct lwm2m_core_ops {
  /* Client core. */
  int32_t (*start_registration)(void *client);
  int32_t (*deregister)(void *client);
  /* 2 while the radio is in its disable period. */
  int32_t (*disable_radio_state)(void);
  /* Object interface, on the agent the calling task names: 0 or an error;
   * read and get set *length to the value's length (-5: no value). */
  int32_t (*read)(const lwm2m_core_uri *uri, void *buffer, uint32_t *length);
  int32_t (*write)(const lwm2m_core_uri *uri, const void *data, uint32_t length, uint8_t create);
  int32_t (*execute)(const lwm2m_core_uri *uri);
  int32_t (*set_local)(const lwm2m_core_uri *uri, const void *data, uint32_t length);
  /* -6: unknown resource, -5: no value. */
  int32_t (*get_local)(const lwm2m_core_uri *uri, void *buffer, uint32_t *length);
  int32_t (*create_instance)(uint16_t object, uint16_t instance);
  int32_t (*get_type)(const lwm2m_core_uri *uri, uint8_t *type);
  /* Client core housekeeping of the agent loop: 0 or an error. */
  void *(*create_client)(const char *endpoint, const char *work_dir);
  int32_t (*poll)(void *client);
  int32_t (*step)(void *client);
  int32_t (*deregistration_step)(void *client);
  int32_t (*clear_transactions)(void *client);
  /* 1 when the DTLS-alert or bootstrap-attempt limits ran out. */
  int32_t (*run_out_state)(void *client);
  /* 1 while a server session is open. */
  int32_t (*has_session)(void *client);
  /* 0 when the client took the context notification. */
  int32_t (*notify_context)(void *client, int32_t cid);
  int32_t (*set_enabled)(void *client, uint8_t enabled);
  /* Agent start-up. The service task's check of an agent's folder for a
   * factory reset asked before the restart or a first start after an
   * update (0 or an error); the families an agent task opens at its start;
   * the families of a customisation that an agent keeps open while it is
   * enabled and closed while it is not (0 when every one answered). */
  int32_t (*check_factory_reset)(uint32_t under_lwm2m, const char *agent);
  void (*start_families)(void);
  int32_t (*enabled_families)(uint8_t customisation, uint8_t enabled);
} lwm2m_core_ops;

void ostra_lwm2m_core_ops_set(const lwm2m_core_ops *ops);
const lwm2m_core_ops *ostra_lwm2m_core_ops(void);

#ifdef __cplusplus
}
#endif

#endif
