/* Management data and dynamic objects: for each core client, the kind,
 * instance limit and instances of each of its objects ("MGMTData"); the
 * application context the static object handlers use as scratch space;
 * and the agent's dynamic objects, defined at start-up from XML object
 * definitions, with their value records, read, write, execute and delete. */
#ifndef LWM2M_MGMT_DATA_H
#define LWM2M_MGMT_DATA_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_core_objects.h"
#include "lwm2m_definition.h"
#include "lwm2m_list.h"
#include "lwm2m_obj_if.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MGMT_DEFAULT_LIMIT 100u
#define DYNAMIC_MAX_INSTANCES 100u
#define DYNAMIC_RESOURCE_SLOTS 10
#define MGMT_INSTANCE_DELETED 255u

enum { ObjectKind_None = 0, ObjectKind_Static = 1, ObjectKind_Dynamic = 2 };

/* Operations of the dynamic objects' callback. */
enum {
  DynamicOp_Create = 0,
  DynamicOp_Delete = 1,
  DynamicOp_Read = 2,
  DynamicOp_Write = 3,
  DynamicOp_Execute = 4,
  DynamicOp_CreateResource = 5,
  DynamicOp_DeleteResource = 6,
};

typedef struct MgmtClient {
  Lwm2mList list;
  Lwm2mList Objects;
  void *Client;
} MgmtClient;

typedef struct MgmtResource {
  Lwm2mList list;
  int32_t ResourceID;
  int32_t InstanceCount;
  ResourceType Type;
  ResourceOperations Operations;
} MgmtResource;

typedef struct MgmtObject {
  Lwm2mList list;
  Lwm2mList Instances;
  Lwm2mList Resources;
  int32_t ObjectID;
  uint32_t InstanceLimit;
  uint8_t Kind;
} MgmtObject;

typedef struct MgmtInstance {
  Lwm2mList list;
  int32_t InstanceID;
  uint8_t Deleted;
  void *PrivateData;
  Lwm2mList *Values; /* DynamicValueRecord list of a dynamic object */
} MgmtInstance;

typedef struct DynamicValueRecord {
  Lwm2mList list;
  int32_t ResourceID;
  int32_t InstanceCount;
  int32_t Type;
  int32_t Operations;
  ValueSlot Slots[DYNAMIC_RESOURCE_SLOTS];
} DynamicValueRecord;

typedef struct ApplicationContext {
  float Float;
  double Double;
  int32_t Int32;
  int64_t Int64;
  uint8_t Incoming[255];
  ValueSlot Temporary;
  /* Settings that survive a reset. */
  uint16_t ContentFormat;
  uint16_t Reserved;
  int32_t Setting;
} ApplicationContext;

/* Removes an instance from the core: (client, object id, instance id). */
typedef int (*MgmtDeleteCallback)(void *client, int32_t objectId, int32_t instanceId);

MgmtClient *mgmt_get_client(void *client, bool create);
MgmtObject *mgmt_get_object(void *client, int32_t objectId, bool create, const uint32_t *limit, uint8_t kind);
MgmtResource *mgmt_get_resource(void *client, int32_t objectId, const MgmtResource *descriptor, bool create);
MgmtInstance *mgmt_get_instance(void *client, int32_t objectId, int32_t instanceId, int *count, bool create);
int mgmt_delete_instance(void *client, MgmtDeleteCallback callback, int32_t objectId, int32_t instanceId);
int mgmt_remove_object(void *client, MgmtDeleteCallback callback, int32_t objectId);
int mgmt_is_dynamic_object(void *client, int32_t objectId);
/* Every record of a client that goes away (its instances' data freed). */
void mgmt_forget_client(void *client);
/* Tests: the whole tree dropped. */
void mgmt_reset_state(void);

ApplicationContext *application_context_create(void);
void application_context_destroy(ApplicationContext *context);
int application_context_reset(ApplicationContext *context);
int application_create_instance(void *client, int32_t objectId, int32_t instanceId,
                                int (*create)(void *client, int32_t objectId, int32_t instanceId));

typedef struct DynamicObjectDefinition {
  int32_t ObjectID;
  const char *Name;
  int32_t MinimumInstances;
  int32_t MaximumInstances;
} DynamicObjectDefinition;

typedef struct DynamicResourceDefinition {
  int32_t ObjectID;
  int32_t ResourceID;
  const char *Name;
  ResourceType Type;
  ResourceOperations Operations;
  int32_t MinimumInstances;
  int32_t MaximumInstances;
} DynamicResourceDefinition;

int dynamic_define_object(Lwm2mCoreObjects *client, const DynamicObjectDefinition *definition);
int dynamic_define_resource(Lwm2mCoreObjects *client, const DynamicResourceDefinition *definition);
int dynamic_create_instance(Lwm2mCoreObjects *client, int32_t objectId, int32_t instanceId);
int dynamic_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId, int32_t resourceId,
                           int32_t resourceInstanceId, void **data, uint32_t *size, bool *changed);
/* The core's delete of an object instance, the dynamic objects' terminate
 * function. */
int dynamic_core_delete_instance(void *client, int32_t objectId, int32_t instanceId);

#ifdef __cplusplus
}
#endif

#endif
