// What the module maker's objects ask of the static client beyond its
// define, create and notify calls: whether the client is bootstrapping,
// a resource's instance count, and the announcement of observed values to
// the observation store (a value that changed since its last notification
// is notified; an unchanged one is not).
#include "ostra_objects.h"

#include "lwm2m_observers.h"

#define LWM2M_SRC "ostra_object_hooks"
#include "ostra_lwm2m_utils_debug.h"

extern "C" {

int StaticClient_IsBootstrapping(Lwm2mStaticClient *client) {
  if (!client || !client->Core) return 0;
  uint8_t s = Lwm2mCore_GetBootstrapState(client->Core);
  // Request sent, holding off, or waiting for Bootstrap-Finish.
  return s == 1 || s == 3 || s == 4 ? 1 : 0;
}

int StaticClient_ResourceChanged(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  if (!client || !client->Core) {
    LWM2M_ERR("client not defined");
    return 3;
  }
  return StaticClient_NotifyIfObserved(client, objectId, instanceId, resourceId);
}

int StaticClient_NotifyAllObservers(Lwm2mStaticClient *client) {
  if (!client || !client->Core) return 3;
  Lwm2mObserveStore *s = &client->Core->Observers;
  if (!s->observers.next) return 0;
  // Marking never adds or removes observers, so the walk stays valid.
  LWM2M_LIST_FOR(Lwm2mObserver, ob, &s->observers) {
    if (mgmt_is_dynamic_object(client, ob->object) == 0) {
      LWM2M_DBG("Object /%d is dynamic. Skipping", (int)ob->object);
      continue;
    }
    Lwm2m_MarkObserversChanged(s, ob->object, ob->instance, ob->resource, 0);
  }
  return 0;
}

int StaticClient_GetResourceInstanceCount(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                          uint16_t *count) {
  if (!client || !client->Core || !count) return -1;
  const ResourceDefinition *d = definition_lookup_resource(client->Core->Data.Definitions, objectId, resourceId);
  if (!d) return -1;
  *count = d->MaximumInstances;
  return 0;
}

}  // extern "C"
