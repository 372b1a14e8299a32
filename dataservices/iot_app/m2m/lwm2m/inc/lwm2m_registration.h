/* Registration with the LwM2M servers (Register, Update, De-register and
 * their replies, the per-server registration state driven by the core's
 * step), the device capability object (15), the location object (6) and
 * the location thread "LWM2M_LOCATION" that fetches fixes ahead of the
 * observations of object 6 and answers the reads parked for a fix. */
#ifndef LWM2M_REGISTRATION_H
#define LWM2M_REGISTRATION_H

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_core.h"
#include "zubo_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- registration ---- */

#define LWM2M_VERSION_FILE "/datatx/lwm2m/version_pr"
#define LWM2M_VERSION_RECORD_SIZE 8u

/* Settings of this area read from the client configuration. */
typedef struct {
  uint8_t CARRIER_TYPE; /* non-zero: carrier mode */
} lwm2m_registration_config;
extern lwm2m_registration_config lwm2m_reg_cfg;

/* Fills the registration slots of the core and the location slots of the
 * neighbours. */
void lwm2m_registration_install(void);

int registration_start(lwm2m_context_t *ctx, lwm2m_server_t *server, uint32_t *timeout);
int registration_step(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout);
int registration_get_status(lwm2m_context_t *ctx);
int lwm2m_update_registration(lwm2m_context_t *ctx, uint16_t shortID, int withObjects);
int lwm2m_update_registration_for_server(lwm2m_context_t *ctx, lwm2m_server_t *server, int withObjects);
void registration_deregister_all(lwm2m_context_t *ctx);
void registration_deregister(lwm2m_context_t *ctx, lwm2m_server_t *server);
uint8_t get_current_regstatus(lwm2m_context_t *ctx);
int registration_read_version(uint16_t shortID, float *version);
int registration_persist_version(uint16_t shortID, float version);

int registration_send_register(lwm2m_context_t *ctx, lwm2m_server_t *server);
int registration_send_update(lwm2m_context_t *ctx, lwm2m_server_t *server, int withObjects);
int registration_send_update_params(lwm2m_context_t *ctx, uint16_t shortID, uint8_t flags);
int registration_send_deregister(lwm2m_context_t *ctx, lwm2m_server_t *server);
/* The Register query ("?ep=...") into buffer; 0, or 0xA0 when a part does
 * not fit. */
uint8_t registration_build_query(lwm2m_context_t *ctx, const lwm2m_server_t *server, char *buffer, size_t size);
/* The parameter-update query ("?lt=...&b=...") for flags 0x01 and 0x02. */
uint8_t registration_build_update_query(const lwm2m_server_t *server, uint8_t flags, char *buffer, size_t size);
/* The LwM2M 1.0 binding letters of the flags ("U", "UQ", "SQ", "UQS", ...). */
void registration_binding_text(uint8_t binding, char out[8]);
void prv_handleRegistrationReply(uint32_t clientId, void *report, void *response);
void registration_update_reply(uint32_t clientId, void *report, void *response);
void registration_deregister_reply(uint32_t clientId, void *report, void *response);

/* ---- device capability object (15) ---- */

#define DEVCAP_FILE "/datatx/lwm2m/device_cap_mgnt_obj_pr"
#define DEVCAP_RECORD_SIZE 390u

typedef struct devicecap_instance {
  struct devicecap_instance *next;
  uint16_t instanceId;
  char property[128];
  uint8_t group;
  char description[255];
  uint8_t attached;
  uint8_t enabled;
  uint8_t notifyEnabled;
} devicecap_instance;

lwm2m_object_t *object_devicecap_new(void);
void free_object_devicecap(lwm2m_object_t *object);
int device_cap_manangement_persistent_info(const devicecap_instance *instance, uint8_t valid);
int devicecap_load_persistent_info(lwm2m_object_t *object);
/* The notify gate of resources 3 and 4: the instance's notify-enabled byte
 * and 2.04, or 4.04 without the instance. */
uint8_t prv_devicecap_getValue(uint16_t instanceId, uint16_t resourceId, uint8_t *flag);
/* An application's value (one instance with its resources); 1 when
 * applied, 0 otherwise. */
int devicecap_set_value(const lwm2m_object_info_v2 *data, lwm2m_object_t *object);
/* The values of the instance, or of the one resource, that uri names, as a
 * new application tree (freed with devicecap_free_app_tree); 0, or -1. */
int devicecap_get_value(const lwm2m_uri_t *uri, lwm2m_object_t *object, lwm2m_object_info_v2 **out);
void devicecap_free_app_tree(lwm2m_object_info_v2 *tree);

/* ---- location object (6) ---- */

#define LOCATION_DELETE_MARKER "/datatx/lwm2m/location_obj_delete_pr"

typedef struct location_instance {
  uint16_t instanceId;
  double latitude;
  double longitude;
  double altitude;
  float radius;
  uint8_t velocity[5];
  uint64_t timestamp;
  float speed;
} location_instance;

lwm2m_object_t *object_location_new(void);
void free_object_location(lwm2m_object_t *object);
int location_app_set(const lwm2m_object_info_v2 *data, lwm2m_object_t *object);
void location_setVelocity(lwm2m_object_t *object, uint32_t bearing, uint32_t speedKmh, uint32_t uncertaintyKmh);

/* ---- the location bridge ---- */

#define LWM2M_LOCATION_NO_INTERVAL 0x7FFFFFFFu
#define LWM2M_SIG_LOCATION_PENDING_READS 0x2000000u

/* The location client the bridge calls (the IoT application's; a test may
 * put its own). */
typedef struct {
  int (*init)(void);
  void (*deinit)(void);
  uint32_t (*session)(void);
  /* each returns 0 once the request is made (the fix comes later) */
  int (*single_shot)(void);
  int (*best_available)(void);
  uint8_t (*tracking)(void); /* 1: fetches ask for the best available position */
} lwm2m_location_client;
extern lwm2m_location_client lwm2m_loc_client;

extern volatile uint32_t location_min_interval;
extern volatile uint8_t lwm2m_location_single_shot;

int lwm2m_location_thread_start(void);
void lwm2m_location_thread_stop(void);
void lwm2m_location_update_interval(lwm2m_context_t *ctx);
void lwm2m_location_fetch(void);
/* Answers the parked reads on the client thread; yields how many were sent. */
int lwm2m_location_pending_reads(lwm2m_context_t *ctx);
int lwm2m_location_queue_request(lwm2m_location_request *request);
/* The periods' check of one second of the location thread (exposed for the
 * client thread's own use and for tests): requests a fix when a watcher's
 * notification falls due within the next ~5 or ~65 seconds. */
int lwm2m_location_check_watchers(uint32_t now);

#ifdef __cplusplus
}
#endif

#endif
