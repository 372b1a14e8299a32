/* The observations LwM2M servers place on the agent's objects: made and
 * cancelled by Observe requests, marked when a value changes (a SHA-256 of
 * the values tells a change; gt, lt and st are tested against a reference
 * value per resource instance), and notified by the periodic step at the
 * pmin/pmax of the attributes. All on the agent task; no locks. */
#ifndef LWM2M_OBSERVERS_H
#define LWM2M_OBSERVERS_H

#include <stdint.h>

#include "lwm2m_list.h"
#include "network_abstraction.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_OBS_OK 0
#define LWM2M_OBS_INVALID 3
#define LWM2M_OBS_NOT_FOUND 11
#define LWM2M_OBS_NO_DEFINITION 19
#define LWM2M_OBS_DIGEST_LEN 65u
#define LWM2M_OBS_MAX_SHSID 65534

enum lwm2m_obs_attribute { LWM2M_ATTR_PMIN = 0, LWM2M_ATTR_PMAX, LWM2M_ATTR_GT, LWM2M_ATTR_LT, LWM2M_ATTR_ST };
/* Resource types that take part in the threshold tests. */
enum lwm2m_obs_type { LWM2M_OBS_TYPE_INTEGER = 3, LWM2M_OBS_TYPE_FLOAT = 4, LWM2M_OBS_TYPE_TIME = 7 };

struct Lwm2mObserveStore;
typedef void (*Lwm2mNotifySender)(struct Lwm2mObserveStore *store, const PeerAddress *peer, uint32_t sequence,
                                  const uint8_t *token, uint32_t token_len, int32_t object, int32_t instance,
                                  int32_t resource, int content_format, void *context);

typedef struct ObserverValueRecord {
  Lwm2mList link;
  int32_t resource_instance;
  uint8_t *value;
  uint32_t length;
  uint8_t suppress;
} ObserverValueRecord;

typedef struct Lwm2mObserver {
  Lwm2mList link;
  uint64_t last_notify_ms;
  int32_t object, instance, resource;
  int16_t content_format;
  PeerAddress peer;
  Lwm2mNotifySender sender;
  void *sender_context;
  uint8_t changed;
  uint8_t suppressed;
  uint8_t token[8];
  uint32_t token_len;
  uint32_t sequence;
  char digest[LWM2M_OBS_DIGEST_LEN];
  uint32_t shsid;
  uint32_t last_mid;
  Lwm2mList values;
  uint8_t wake_posted;
  uint8_t force;
  uint8_t force_state;
} Lwm2mObserver;

/* What the store asks of the client core: the server behind a peer, the
 * definitions, instances and values, the attributes and server defaults,
 * the agent's state and clock. Filled once by the core. */
typedef struct lwm2m_observe_ops {
  int32_t (*shsid_of)(void *core, const PeerAddress *peer);
  /* 0 when the object is defined. */
  int (*object_defined)(void *core, int32_t object);
  /* 0 with the resource's type, its maximum instance count and whether it is readable and executable. */
  int (*resource_info)(void *core, int32_t object, int32_t resource, int *type, int *max_instances, int *readable,
                       int *executable);
  /* Next existing id after `after` (-1 first), -1 at the end. */
  int32_t (*next_instance)(void *core, int32_t object, int32_t after);
  int32_t (*next_resource)(void *core, int32_t object, int32_t instance, int32_t after);
  int32_t (*next_resource_instance)(void *core, int32_t object, int32_t instance, int32_t resource, int32_t after);
  /* The CoAP-style result (205 read) and the value's bytes; 19 no definition. */
  int (*read)(void *core, int32_t object, int32_t instance, int32_t resource, int32_t resource_instance,
              const uint8_t **value, uint32_t *length);
  /* 1 when the record of exactly that level sets the attribute. */
  int (*attribute)(void *core, int32_t shsid, int32_t object, int32_t instance, int32_t resource, int id,
                   float *value);
  /* The server's default periods; 0 when the server is known. */
  int (*server_periods)(void *core, int32_t shsid, int32_t *pmin, int32_t *pmax);
  int (*server_disabled)(void *core, int32_t shsid);
  int (*registered)(void *core);
  /* 0 with the notification lead time in seconds. */
  int (*lead_time)(void *core, uint32_t *seconds);
  /* 0 when NOTIFY_IND went to the agent's queue. */
  int (*post_notify_ind)(void *core);
  int (*can_send)(void *core);
  uint64_t (*tick_ms)(void *core);
} lwm2m_observe_ops;

typedef struct Lwm2mObserveStore {
  Lwm2mList observers;
  void *core;
  const lwm2m_observe_ops *ops;
} Lwm2mObserveStore;

void Lwm2m_ObserveStoreInit(Lwm2mObserveStore *store, void *core, const lwm2m_observe_ops *ops);
int Lwm2m_Observe(Lwm2mObserveStore *store, const PeerAddress *peer, const uint8_t *token, uint32_t token_len,
                  int32_t object, int32_t instance, int32_t resource, int16_t content_format,
                  Lwm2mNotifySender sender, void *sender_context);
int Lwm2m_CancelObserve(Lwm2mObserveStore *store, const PeerAddress *peer, int32_t object, int32_t instance,
                        int32_t resource);
int Lwm2m_RemoveObserversOfPath(Lwm2mObserveStore *store, int32_t object, int32_t instance, int32_t resource);
void Lwm2m_RemoveAllObservers(Lwm2mObserveStore *store);
int Lwm2m_MarkObserversChanged(Lwm2mObserveStore *store, int32_t object, int32_t instance, int32_t resource,
                               int activation);
void Lwm2m_ProcessObservers(Lwm2mObserveStore *store);
int Lwm2m_ForceObserverChanged(Lwm2mObserveStore *store, int32_t shsid, int32_t object, int32_t instance,
                               int32_t resource);
int Lwm2m_GetForceObserverState(Lwm2mObserveStore *store, int32_t shsid, int32_t object, int32_t instance,
                                int32_t resource, uint8_t *state);
int Lwm2m_ResetForceObserverState(Lwm2mObserveStore *store, int32_t shsid, int32_t object, int32_t instance,
                                  int32_t resource);
int Lwm2m_CheckIfObserveExist(Lwm2mObserveStore *store, int32_t shsid, int32_t object, int32_t instance,
                              int32_t resource, uint8_t *exists);
int Lwm2m_SetObserveMid(Lwm2mObserveStore *store, const PeerAddress *peer, int32_t object, int32_t instance,
                        int32_t resource, uint32_t mid);
int Lwm2m_ResetObserveByMid(Lwm2mObserveStore *store, const PeerAddress *peer, uint32_t mid);
Lwm2mObserver *LookupObserverBySHSID(Lwm2mObserveStore *store, int32_t shsid, int32_t object, int32_t instance,
                                     int32_t resource);
Lwm2mObserver *LookupObserver(Lwm2mObserveStore *store, const PeerAddress *peer, int32_t object, int32_t instance,
                              int32_t resource);

#ifdef __cplusplus
}
#endif

#endif
