/* The LwM2M application interface inside the client: the handle list of
 * the registered applications, the objects each owns, their observations,
 * and the routing of the core's requests and events to them. Everything
 * here is guarded by the service mutex, which nests. */
#ifndef LWM2M_APP_H
#define LWM2M_APP_H

#include <stdint.h>

#include "lwm2m_core.h"
#include "vekt.h"
#include "zubo_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_APP_OBJ_FILE "/datatx/lwm2m/application_obj_pr"
#define LWM2M_APP_REBOOTSTRAP_FILE "/datatx/lwm2m/application_rebootstrap_pr"
#define LWM2M_APP_SHM_KIND 2u

/* The owned objects of a handle: ordered lists keyed by object and
 * instance id. */
typedef struct lwm2m_app_instance {
  struct lwm2m_app_instance *next;
  uint16_t id;
} lwm2m_app_instance;

typedef struct lwm2m_app_object {
  struct lwm2m_app_object *next;
  uint16_t id;
  lwm2m_app_instance *instances;
} lwm2m_app_object;

/* An observation of a standard object URI; first-generation entries keep
 * their 8-bit ids in the same fields. */
typedef struct lwm2m_app_observe {
  struct lwm2m_app_observe *next;
  uint16_t object_id;
  uint16_t instance_id;
  uint16_t resource_id;
  uint8_t id_set;
  void *callback;
} lwm2m_app_observe;

typedef struct lwm2m_app_handle {
  struct lwm2m_app_handle *next;
  uint16_t id;
  uint32_t value;
  lwm2m_app_observe *observe_v1;
  lwm2m_app_observe *observe_v2;
  void *user_data;
  void *callback;     /* a zubo_lwm2m_app_cb, or a module's callback object */
  const void *module; /* the loaded application that registered, null for kernel code */
  lwm2m_app_object *objects;
  uint8_t observe_gen;
} lwm2m_app_handle;

typedef struct lwm2m_app_attr {
  struct lwm2m_app_attr *next;
  lwm2m_uri_t uri;
  lwm2m_attributes_t attributes;
} lwm2m_app_attr;

typedef struct {
  uint8_t initialised;
  uint16_t counter;
  uint8_t device_active;
  uint8_t rebootstrap_stored;
  uint8_t persistence_reset;
  uint8_t client_state;
  uint8_t creation_window;      /* opened by the bootstrap request after the hold-off */
  uint8_t core_creation_window; /* the client core's own */
  uint8_t factory_reset_pending;
  lwm2m_app_handle *handles;
  lwm2m_app_attr *attributes;
} lwm2m_app_service;

extern lwm2m_app_service lwm2m_app_state;
extern vekt_mutex_t lwm2m_app_mutex;
/* Milliseconds the notifying thread rests after each application callback. */
extern uint32_t lwm2m_app_callback_rest_ms;

/* Start-up of the interface (the client task, after loading the re-bootstrap
 * request): fills the core's application slots, sets the initialised flag
 * and tells every application of events 0 and 12. */
void lwm2m_app_service_start(void);
/* Entry of the core's requests and events: a result code of the family. */
int lwm2m_client_application_notification(lwm2m_info *info);
lwm2m_app_handle *lwm2m_app_find_handle(uint32_t value);
/* An application call's way in on a handle: the interface lock taken and
 * the handle found under it. 0 with the lock held; ZUBO_LWM2M_NOT_READY
 * before the interface started, ZUBO_LWM2M_NOT_FOUND for a handle no
 * application holds, both with the lock let go. */
int lwm2m_app_lock_handle(uint32_t handle, lwm2m_app_handle **h);
/* An application at work takes back the client's vote for power saving. */
void lwm2m_app_cancel_psm_vote(void);
void lwm2m_app_log(int line, uint32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void lwm2m_app_lock(void);
/* The source of handle values (the secure world's by default; null restores it). */
void lwm2m_app_set_random(uint32_t (*random_u32)(void));
void lwm2m_app_unlock(void);

/* Records handed to an application: its byte pool for a loaded module, the
 * heap for kernel code. out receives the block; 0, -2 (no pool) or -3. */
int lwm2m_app_alloc(const lwm2m_app_handle *h, uint32_t size, void **out);
void lwm2m_app_release(const lwm2m_app_handle *h, void *block);

/* Ownership. */
lwm2m_app_object *lwm2m_app_owned_object(const lwm2m_app_handle *h, uint16_t objectId);
lwm2m_app_handle *lwm2m_app_owner_of(uint16_t objectId);
void lwm2m_app_free_objects(lwm2m_app_handle *h);
void lwm2m_app_free_observations(lwm2m_app_handle *h);

/* Objects. */
int lwm2m_app_create_instance(lwm2m_app_handle *h, lwm2m_object_info_v2 *data);
int lwm2m_object_data_widen(const lwm2m_app_handle *h, const lwm2m_object_info *src, lwm2m_object_info_v2 **out,
                            uint8_t *pool);
int lwm2m_object_data_copy_to_app(const lwm2m_app_handle *h, const lwm2m_object_info_v2 *src, lwm2m_object_info **out,
                                  uint8_t *pool);
int lwm2m_object_data_copy_to_app_v2(const lwm2m_app_handle *h, lwm2m_object_info_v2 *src, lwm2m_object_info_v2 **out,
                                     uint8_t release);
/* Frees a tree (either generation's layout: the instance records differ only
 * in their ids) from where it came and clears the pointer. */
void lwm2m_object_data_free(const lwm2m_app_handle *h, void **data, uint8_t pool);
int lwm2m_instance_info_to_data(const lwm2m_object_info_v2 *data, lwm2m_data_t **out, int *count);
int lwm2m_app_filter_object_links(const lwm2m_app_handle *h, lwm2m_object_info_v2 *data);
int lwm2m_app_store_object(uint16_t objectId, uint16_t instanceId, int flags);
int lwm2m_app_load_objects(lwm2m_app_object **out);
int lwm2m_app_store_rebootstrap(uint32_t value);
int lwm2m_app_load_rebootstrap(uint32_t *value);
void lwm2m_app_remove_persistence(void);

/* Observation of standard objects: the firmware update, software management
 * and device capability objects report changes with a second-generation
 * tree that stays theirs. */
int lwm2m_app_observe_notify(uint8_t idSet, uint16_t objectId, uint16_t instanceId, uint16_t resourceId,
                             lwm2m_object_info_v2 *data);
/* The transaction callback of an application's confirmable message. */
void lwm2m_application_response_handler(uint32_t clientId, void *report, void *response);

/* Payload conversions. A kernel application's typed records are the core's
 * and what it gets it frees (lwm2m_free, lwm2m_data_free); a loaded
 * application's handle gets the payload, or the records in its own layout
 * (lwm2m_flat_data), in its pool. */
int32_t zubo_Net_LWM2M_Encode_Data(uint32_t handle, const lwm2m_obj_uri *uri, lwm2m_data_t *records, int count,
                                   const lwm2m_write_attr_info *attributes, uint16_t format, uint8_t **payload,
                                   uint32_t *length);
int32_t zubo_Net_LWM2M_Decode_Data(uint32_t handle, const lwm2m_obj_uri *uri, const uint8_t *payload, uint32_t length,
                                   uint16_t format, lwm2m_data_t **records, int *count);
int lwm2m_extobj_encode(const lwm2m_obj_uri *uri, lwm2m_data_t *records, int count, uint16_t format,
                        uint8_t **payload, uint32_t *length);
int lwm2m_extobj_decode(const lwm2m_obj_uri *uri, const uint8_t *payload, uint32_t length, uint16_t format,
                        lwm2m_data_t **records, int *count);
/* The hand-over to the application of the handle record: a kernel one gets
 * the buffer or the records themselves; a loaded one a copy in its pool
 * (-2 without a pool, -3 when it is full), the kernel's freed with release
 * set. lwm2m_flat_data_free frees count records with what they own, the
 * core's (pool 0) or a module's layout in its pool (pool 1). */
#define LWM2M_APP_VALUE_DEPTH 4 /* object, instance, multiple resource, resource instance */
int32_t lwm2m_common_data_copy_to_uspace(const lwm2m_app_handle *h, uint8_t *buffer, uint8_t **payload, uint32_t length,
                                         uint8_t release);
int32_t lwm2m_flat_data_copy_to_uspace(const lwm2m_app_handle *h, int count, lwm2m_data_t *records, void **out,
                                       uint8_t release);
void lwm2m_flat_data_free(int count, void *records, uint8_t pool);
int lwm2m_set_extobj_write_attr(const lwm2m_write_attr_info *list);
void lwm2m_extobj_attr_free(void);
lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *uri);

/* Servers. */
int lwm2m_app_find_server_by_url(const lwm2m_app_handle *h, const char *url, lwm2m_server_t **out);

#ifdef __cplusplus
}
#endif

#endif
