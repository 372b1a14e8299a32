// The object store: every resource instance's value, kept per object,
// instance and resource.
#include "lwm2m_object_store.h"

#include <string.h>

#include "lwm2m_definition.h"

#define LWM2M_SRC "lwm2m_object_store"
#include "ostra_lwm2m_utils_debug.h"

namespace {

struct StoreResource {
  Lwm2mList list;
  Lwm2mList Instances;
  int32_t ResourceID;
};

struct StoreInstance {
  Lwm2mList list;
  Lwm2mList Resources;
  int32_t InstanceID;
};

struct StoreObject {
  Lwm2mList list;
  Lwm2mList Instances;
  int32_t ObjectID;
};

StoreObject *find_object(const ObjectStore *s, int32_t id) {
  if (!s) return nullptr;
  LWM2M_LIST_FOR(StoreObject, o, &s->Objects)
  if (o->ObjectID == id) return o;
  return nullptr;
}

StoreInstance *find_instance(const ObjectStore *s, int32_t objectId, int32_t id) {
  StoreObject *o = find_object(s, objectId);
  if (!o) return nullptr;
  LWM2M_LIST_FOR(StoreInstance, i, &o->Instances)
  if (i->InstanceID == id) return i;
  return nullptr;
}

StoreResource *find_resource(const ObjectStore *s, int32_t objectId, int32_t instanceId, int32_t id) {
  StoreInstance *i = find_instance(s, objectId, instanceId);
  if (!i) return nullptr;
  LWM2M_LIST_FOR(StoreResource, r, &i->Resources)
  if (r->ResourceID == id) return r;
  return nullptr;
}

StoreResourceInstance *find_value(const StoreResource *r, int32_t id) {
  LWM2M_LIST_FOR(StoreResourceInstance, v, &r->Instances)
  if (v->ResourceInstanceID == id) return v;
  return nullptr;
}

int count(const Lwm2mList *head) {
  int n = 0;
  for (const Lwm2mList *l = head->next; l != head; l = l->next) n++;
  return n;
}

void free_value(StoreResourceInstance *v) {
  lwm2m_list_remove(&v->list);
  nimb_os_free(v->Buffer);
  nimb_os_free(v);
}

void free_resource(StoreResource *r) {
  while (!lwm2m_list_empty(&r->Instances)) free_value(reinterpret_cast<StoreResourceInstance *>(r->Instances.next));
  lwm2m_list_remove(&r->list);
  nimb_os_free(r);
}

void free_instance(StoreInstance *i) {
  while (!lwm2m_list_empty(&i->Resources)) free_resource(reinterpret_cast<StoreResource *>(i->Resources.next));
  lwm2m_list_remove(&i->list);
  nimb_os_free(i);
}

// The id that follows `current` in a list whose records carry their id
// right behind the links and one list head.
template <typename T>
int32_t next_id(const Lwm2mList *head, int32_t current, int32_t T::*id) {
  bool take = current == -1;
  LWM2M_LIST_FOR(T, n, head) {
    if (take) {
      core_last_result_set(Lwm2mResult_Success);
      return n->*id;
    }
    if (n->*id == current) take = true;
  }
  core_last_result_set(Lwm2mResult_NotFound);
  return -1;
}

}  // namespace

extern "C" {

ObjectStore *store_create(void) {
  auto *s = static_cast<ObjectStore *>(nimb_os_malloc(sizeof(ObjectStore)));
  if (s) lwm2m_list_init(&s->Objects);
  return s;
}

void store_destroy(ObjectStore *store) {
  if (!store) return;
  while (!lwm2m_list_empty(&store->Objects)) {
    auto *o = reinterpret_cast<StoreObject *>(store->Objects.next);
    while (!lwm2m_list_empty(&o->Instances)) free_instance(reinterpret_cast<StoreInstance *>(o->Instances.next));
    lwm2m_list_remove(&o->list);
    nimb_os_free(o);
  }
  nimb_os_free(store);
}

int store_create_instance(ObjectStore *store, int32_t objectId, int32_t instanceId, uint32_t maximumInstances) {
  if (!store || objectId < 0 || objectId > 65535 || instanceId < -1 || instanceId > 65535) {
    core_last_result_set(Lwm2mResult_BadRequest);
    return -1;
  }
  StoreObject *o = find_object(store, objectId);
  if (!o) {
    o = static_cast<StoreObject *>(nimb_os_malloc(sizeof(StoreObject)));
    if (!o) {
      core_last_result_set(Lwm2mResult_OutOfMemory);
      LWM2M_ERR("Failed to create object");
      return -1;
    }
    lwm2m_list_init(&o->list);
    lwm2m_list_init(&o->Instances);
    o->ObjectID = objectId;
    lwm2m_list_append(&store->Objects, &o->list);
  }
  if (static_cast<uint32_t>(count(&o->Instances)) + 1 > maximumInstances) {
    LWM2M_ERR("Cannot create object instance: object %d already contains a maximum number of instances",
              static_cast<int>(objectId));
    core_last_result_set(Lwm2mResult_MethodNotAllowed);
    return -1;
  }
  if (instanceId == -1) {
    int32_t id = 0;
    while (find_instance(store, objectId, id)) id++;
    instanceId = id;
    LWM2M_DBG("Object instance ID not given, generated %d", static_cast<int>(id));
  } else if (find_instance(store, objectId, instanceId)) {
    LWM2M_ERR("Object instance already exists %d", static_cast<int>(instanceId));
    core_last_result_set(Lwm2mResult_MethodNotAllowed);
    return -1;
  }
  auto *i = static_cast<StoreInstance *>(nimb_os_malloc(sizeof(StoreInstance)));
  if (!i) {
    LWM2M_ERR("Failed to create object instance");
    core_last_result_set(Lwm2mResult_OutOfMemory);
    return -1;
  }
  lwm2m_list_init(&i->list);
  lwm2m_list_init(&i->Resources);
  i->InstanceID = instanceId;
  lwm2m_list_append(&o->Instances, &i->list);
  LWM2M_DBG("CreateObjectInstance %d %d", static_cast<int>(objectId), static_cast<int>(instanceId));
  LWM2M_DBG("Created new object instance ID: %d for object %d", static_cast<int>(instanceId),
            static_cast<int>(objectId));
  core_last_result_set(Lwm2mResult_Success);
  return instanceId;
}

int store_create_resource(ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  StoreInstance *i = find_instance(store, objectId, instanceId);
  if (!i) {
    LWM2M_ERR("Failed to lookup object instance");
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  if (!find_resource(store, objectId, instanceId, resourceId)) {
    auto *r = static_cast<StoreResource *>(nimb_os_malloc(sizeof(StoreResource)));
    if (!r) {
      core_last_result_set(Lwm2mResult_OutOfMemory);
      return -1;
    }
    lwm2m_list_init(&r->list);
    lwm2m_list_init(&r->Instances);
    r->ResourceID = resourceId;
    lwm2m_list_append(&i->Resources, &r->list);
    LWM2M_DBG("Created new resource ID: %d for object %d instance %d", static_cast<int>(resourceId),
              static_cast<int>(objectId), static_cast<int>(instanceId));
  }
  core_last_result_set(Lwm2mResult_Success);
  return resourceId;
}

int store_set_value(ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                    int32_t resourceInstanceId, uint32_t totalSize, const void *source, uint32_t offset,
                    uint32_t length, bool *changed) {
  if (changed) *changed = false;
  if (!find_object(store, objectId)) {
    LWM2M_ERR("Failed to lookup object %d", static_cast<int>(objectId));
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  if (!find_instance(store, objectId, instanceId)) {
    LWM2M_ERR("Failed to lookup object %d instance %d", static_cast<int>(objectId), static_cast<int>(instanceId));
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  StoreResource *r = find_resource(store, objectId, instanceId, resourceId);
  if (!r) {
    LWM2M_ERR("Failed to lookup object %d instance %d resource %d", static_cast<int>(objectId),
              static_cast<int>(instanceId), static_cast<int>(resourceId));
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  // The range is checked before anything changes: a refused write leaves the
  // old value as it was.
  if (offset > totalSize || length > totalSize - offset || (length && !source)) {
    core_last_result_set(Lwm2mResult_BadRequest);
    return -1;
  }
  StoreResourceInstance *v = find_value(r, resourceInstanceId);
  if (!v) {
    v = static_cast<StoreResourceInstance *>(nimb_os_malloc(sizeof(StoreResourceInstance)));
    uint8_t *b = totalSize ? static_cast<uint8_t *>(nimb_os_malloc(totalSize)) : nullptr;
    if (!v || (totalSize && !b)) {
      nimb_os_free(v);
      nimb_os_free(b);
      LWM2M_ERR("Failed to allocate memory");
      core_last_result_set(Lwm2mResult_OutOfMemory);
      return -1;
    }
    if (b) memset(b, 0, totalSize);
    v->Buffer = b;
    v->Size = totalSize;
    v->ResourceInstanceID = resourceInstanceId;
    Lwm2mList *at = &r->Instances;
    LWM2M_LIST_FOR(StoreResourceInstance, p, &r->Instances)
    if (p->ResourceInstanceID <= resourceInstanceId) at = &p->list;
    lwm2m_list_insert_after(at, &v->list);
  } else if (v->Size != totalSize) {
    uint8_t *b = nullptr;
    if (totalSize) {
      b = static_cast<uint8_t *>(nimb_os_realloc(v->Buffer, totalSize));
      if (!b) {
        LWM2M_ERR("Failed to realloc memory");
        core_last_result_set(Lwm2mResult_OutOfMemory);
        return -1;
      }
      memset(b, 0, totalSize);
    } else {
      nimb_os_free(v->Buffer);
    }
    v->Buffer = b;
    v->Size = totalSize;
  }
  if (length && memcmp(v->Buffer + offset, source, length) != 0) {
    memcpy(v->Buffer + offset, source, length);
    if (changed) *changed = true;
  }
  core_last_result_set(Lwm2mResult_Success);
  return static_cast<int>(length);
}

int store_get_value(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                    int32_t resourceInstanceId, const void **value, uint32_t *size) {
  if (!value || !size) {
    LWM2M_ERR("ValueBuffer or ValueBufferSize is NULL");
    core_last_result_set(Lwm2mResult_InternalError);
    return -1;
  }
  StoreResource *r = find_resource(store, objectId, instanceId, resourceId);
  StoreResourceInstance *v = r ? find_value(r, resourceInstanceId) : nullptr;
  if (!v) {
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  *value = v->Buffer;
  *size = v->Size;
  core_last_result_set(Lwm2mResult_Success);
  return static_cast<int>(v->Size);
}

int store_value_size(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                     int32_t resourceInstanceId) {
  const void *v;
  uint32_t size;
  return store_get_value(store, objectId, instanceId, resourceId, resourceInstanceId, &v, &size);
}

int store_exists(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  if (objectId == -1) return 0;
  if (instanceId == -1) return find_object(store, objectId) != nullptr;
  if (resourceId == -1) return find_instance(store, objectId, instanceId) != nullptr;
  return find_resource(store, objectId, instanceId, resourceId) != nullptr;
}

int32_t store_next_instance(const ObjectStore *store, int32_t objectId, int32_t current) {
  StoreObject *o = find_object(store, objectId);
  if (!o) {
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  return next_id(&o->Instances, current, &StoreInstance::InstanceID);
}

int32_t store_next_resource(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t current) {
  StoreInstance *i = find_instance(store, objectId, instanceId);
  if (!i) {
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  return next_id(&i->Resources, current, &StoreResource::ResourceID);
}

int32_t store_next_resource_instance(const ObjectStore *store, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t current) {
  StoreResource *r = find_resource(store, objectId, instanceId, resourceId);
  if (!r) {
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  return next_id(&r->Instances, current, &StoreResourceInstance::ResourceInstanceID);
}

int store_count_instances(const ObjectStore *store, int32_t objectId) {
  StoreObject *o = find_object(store, objectId);
  return o ? count(&o->Instances) : 0;
}

int store_count_resources(const ObjectStore *store, int32_t objectId, int32_t instanceId) {
  StoreInstance *i = find_instance(store, objectId, instanceId);
  return i ? count(&i->Resources) : 0;
}

int store_count_resource_instances(const ObjectStore *store, int32_t objectId, int32_t instanceId,
                                   int32_t resourceId) {
  StoreResource *r = find_resource(store, objectId, instanceId, resourceId);
  return r ? count(&r->Instances) : 0;
}

int store_delete(ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                 int32_t resourceInstanceId) {
  if (objectId == -1) return -1;
  if (instanceId == -1) {
    StoreObject *o = find_object(store, objectId);
    if (!o) return -1;
    while (!lwm2m_list_empty(&o->Instances)) free_instance(reinterpret_cast<StoreInstance *>(o->Instances.next));
    return 0;
  }
  if (resourceId == -1) {
    StoreInstance *i = find_instance(store, objectId, instanceId);
    if (!i) return -1;
    free_instance(i);
    return 0;
  }
  StoreResource *r = find_resource(store, objectId, instanceId, resourceId);
  if (!r) return -1;
  if (resourceInstanceId == -1) {
    free_resource(r);
    return 0;
  }
  bool found = false;
  while (StoreResourceInstance *v = find_value(r, resourceInstanceId)) {
    free_value(v);
    found = true;
  }
  return found ? 0 : -1;
}

}  // extern "C"
