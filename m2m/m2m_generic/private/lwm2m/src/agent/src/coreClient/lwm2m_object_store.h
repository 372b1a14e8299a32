/* Object definitions and object store, part two: the object store, the
 * values of every resource instance as owned byte buffers. */
#ifndef LWM2M_OBJECT_STORE_H
#define LWM2M_OBJECT_STORE_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StoreResourceInstance {
  Lwm2mList list;
  uint8_t *Buffer;
  uint32_t Size;
  int32_t ResourceInstanceID;
} StoreResourceInstance;

typedef struct ObjectStore {
  Lwm2mList Objects;
} ObjectStore;

ObjectStore *store_create(void);
void store_destroy(ObjectStore *store);

int store_create_instance(ObjectStore *store, int32_t objectId, int32_t instanceId, uint32_t maximumInstances);
int store_create_resource(ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId);
int store_set_value(ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                    int32_t resourceInstanceId, uint32_t totalSize, const void *source, uint32_t offset,
                    uint32_t length, bool *changed);
int store_get_value(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                    int32_t resourceInstanceId, const void **value, uint32_t *size);
int store_value_size(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                     int32_t resourceInstanceId);
int store_exists(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId);
int32_t store_next_instance(const ObjectStore *store, int32_t objectId, int32_t current);
int32_t store_next_resource(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t current);
int32_t store_next_resource_instance(const ObjectStore *store, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t current);
int store_count_instances(const ObjectStore *store, int32_t objectId);
int store_count_resources(const ObjectStore *store, int32_t objectId, int32_t instanceId);
int store_count_resource_instances(const ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId);
int store_delete(ObjectStore *store, int32_t objectId, int32_t instanceId, int32_t resourceId,
                 int32_t resourceInstanceId);

#ifdef __cplusplus
}
#endif

#endif
