/* Object definitions and object store, part one: the definition registry
 * (what objects and resources exist in principle), the core's last-result
 * code and the notification attributes. */
#ifndef LWM2M_DEFINITION_H
#define LWM2M_DEFINITION_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The numbers are used directly: definition_type_name turns them into an index, and the dynamic
   objects accept the range from None to ObjectLink. A new type needs a new number at the end, a
   name in that table and a higher LWM2M_RESOURCE_TYPE_COUNT. */
typedef enum {
  ResourceTypeEnum_TypeInvalid = 0,
  ResourceTypeEnum_TypeNone = 1,
  ResourceTypeEnum_TypeString = 2,
  ResourceTypeEnum_TypeInteger = 3,
  ResourceTypeEnum_TypeFloat = 4,
  ResourceTypeEnum_TypeBoolean = 5,
  ResourceTypeEnum_TypeOpaque = 6,
  ResourceTypeEnum_TypeTime = 7,
  ResourceTypeEnum_TypeObjectLink = 8,
} ResourceTypeEnum;
typedef uint8_t ResourceType;
/* One more than the highest type number. It sizes the name table and bounds the lookups in it. */
#define LWM2M_RESOURCE_TYPE_COUNT 9

/* A bit mask, so single operations are tested with &. Read and write together are 3; adding
   execute makes 7. */
typedef uint8_t ResourceOperations;
#define Operations_None 0u
#define Operations_R 1u
#define Operations_W 2u
#define Operations_E 4u
#define Operations_RW (Operations_R | Operations_W)

/* Codes of core_last_result; 200 to 299 count as success. */
enum {
  Lwm2mResult_Success = 200,
  Lwm2mResult_BadRequest = 400,
  Lwm2mResult_NotFound = 404,
  Lwm2mResult_MethodNotAllowed = 405,
  Lwm2mResult_InternalError = 500,
  Lwm2mResult_OutOfMemory = 999,
  /* The object exists with the same limits and name, so a caller may treat this -1 as harmless.
     Mismatched means that one of them differs. */
  Lwm2mResult_AlreadyRegistered = 1000,
  Lwm2mResult_MismatchedRegistration = 1001,
  Lwm2mResult_AlreadyCreated = 1002,
};

/* Per agent task: each task runs its own core context, so the last result
 * of one agent never shows through in another. */
uint16_t core_last_result(void);
void core_last_result_set(uint16_t result);

struct TreeNode;

typedef int (*ObjectDeleteHandler)(void *context, int32_t objectId, int32_t instanceId);
typedef int (*ObjectCreateHandler)(void *context, int32_t objectId, int32_t instanceId);
/* Copied into the definition as a whole; a definition made without handlers has both null. */
typedef struct {
  ObjectDeleteHandler Delete;
  ObjectCreateHandler New;
} ObjectOperationHandlers;

typedef int (*ResourceWriteHandler)(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                    int32_t resourceInstanceId, const uint8_t *value, uint16_t size, bool *changed);
typedef int (*ResourceReadHandler)(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                   int32_t resourceInstanceId, const void **value, uint16_t *size);
typedef int (*ResourceExecuteHandler)(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                      const uint8_t *args, uint16_t length);
typedef int (*ResourceCreateOptionalHandler)(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId);
typedef struct {
  ResourceWriteHandler Write;
  ResourceReadHandler Read;
  ResourceExecuteHandler Execute;
  ResourceCreateOptionalHandler CreateOptionalResource;
} ResourceOperationHandlers;

/* The static-client layer's and the dynamic objects' single entry:
 * operation 0 create instance, 1 delete instance, 2 read (data and size
 * out), 3 write (data and size in, changed out), 4 execute, 5 create and
 * 6 delete an optional resource; answers a CoAP code such as 205. */
typedef int (*Lwm2mOperationCallback)(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                      bool *changed);

/* The links must stay the first member, because list code casts a link straight to its record. The
   object owns its name and its resources, and all of them are freed together. */
typedef struct ObjectDefinition {
  Lwm2mList list;
  char *Name;
  uint32_t ObjectID;
  /* In the registry this is only recorded. The limit is enforced where an instance is created,
     when it is passed on to the store. */
  uint16_t MaximumInstances;
  uint16_t MinimumInstances;
  Lwm2mList Resources;
  ObjectOperationHandlers Handlers;
  Lwm2mOperationCallback Callback;
} ObjectDefinition;

/* Here too the links come first. The resource owns its name and default value and belongs to
   exactly one object's list, so its ID needs to be unique only within that object. */
typedef struct ResourceDefinition {
  Lwm2mList list;
  char *Name;
  uint32_t ResourceID;
  ResourceType Type;
  uint16_t MaximumInstances;
  uint16_t MinimumInstances;
  ResourceOperations Operation;
  ResourceOperationHandlers Handlers;
  Lwm2mOperationCallback Callback;
  /* A private clone, or null if no default was given. */
  struct TreeNode *DefaultValueNode;
  /* Static data binding of the static-client layer; carried only. */
  void *StaticData;
  uint8_t StaticIsPointerArray;
  uint16_t StaticElementSize;
  uint16_t StaticStride;
  /* The handler produces the value on every read (the module makers'
   * objects): nothing of it lives in the store. */
  uint8_t Live;
} ResourceDefinition;

/* Only a list head, which keeps the definitions in the order they were made. Lookups are linear,
   and the pointers they return last until the registry is destroyed. */
typedef struct DefinitionRegistry {
  Lwm2mList Objects;
} DefinitionRegistry;

const char *definition_type_name(int32_t type);
int definition_type_from_name(const char *name);

DefinitionRegistry *definition_registry_create(void);
void definition_registry_destroy(DefinitionRegistry *registry);

/* The maximum comes before the minimum here and in definition_define_resource. The two functions
   with a callback take the minimum first. Check the order at each call, as the compiler cannot
   tell the two apart. */
int definition_define_object(DefinitionRegistry *registry, const char *name, int32_t objectId, uint16_t maximum,
                             uint16_t minimum, const ObjectOperationHandlers *handlers);
int definition_define_object_with_callback(DefinitionRegistry *registry, const char *name, int32_t objectId,
                                           uint16_t minimum, uint16_t maximum, Lwm2mOperationCallback callback);
int definition_set_object_callback(ObjectDefinition *definition, Lwm2mOperationCallback callback);
/* Returns 0 or -1, with the reason in core_last_result. The object must have been defined before
   its resources. */
int definition_define_resource(DefinitionRegistry *registry, const char *name, int32_t objectId, int32_t resourceId,
                               ResourceType type, uint16_t maximum, uint16_t minimum, ResourceOperations operations,
                               const ResourceOperationHandlers *handlers, const struct TreeNode *defaultValue);
int definition_define_resource_with_callback(ObjectDefinition *definition, const char *name, int32_t resourceId,
                                             ResourceType type, uint16_t minimum, uint16_t maximum,
                                             ResourceOperations operations, Lwm2mOperationCallback callback);

ObjectDefinition *definition_lookup_object(const DefinitionRegistry *registry, int32_t objectId);
ResourceDefinition *definition_lookup_resource(const DefinitionRegistry *registry, int32_t objectId,
                                               int32_t resourceId);
/* Both stepping functions start from -1 and return -1 at the end, which no valid ID can be. */
int32_t definition_next_object_id(const DefinitionRegistry *registry, int32_t current);
int32_t definition_next_resource_id(const DefinitionRegistry *registry, int32_t objectId, int32_t current);
ResourceType definition_resource_type(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
/* Three answers: 1 yes, 0 no, -1 unknown object or resource. Compare with 1, since -1 also counts
   as true in a plain condition. The writable and multiple queries answer in the same way. */
int definition_is_readable(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int definition_is_writable(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int definition_is_executable(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int definition_is_optional(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
int definition_is_multiple(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId);
/* Returns the length of the name without its terminator, or -1. Resource ID -1 asks for the
   object's own name. The text stays the registry's. */
int definition_name(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId, const char **name);
int definition_default_value(const ResourceDefinition *definition, const void **value, int *size);

/* Notification attributes. */
typedef enum {
  /* These values are indexes into the descriptor table, so the numbering must start at 0 and have
     no gaps. */
  AttributeTypeEnum_MinimumPeriod = 0,
  AttributeTypeEnum_MaximumPeriod,
  AttributeTypeEnum_GreaterThan,
  AttributeTypeEnum_LessThan,
  AttributeTypeEnum_Step,
  AttributeTypeEnum_Cancel,
  /* Not an attribute: it sizes the descriptor table and the Valid array, so new entries go before
     it. */
  AttributeTypeEnum_Count
} AttributeTypeEnum;

typedef struct {
  int32_t Type;
  const char *Name;
  const char *QueryName;
  ResourceType ValueType;
} AttributeDescriptor;

/* The attributes for one combination of server, object, instance and resource. The links must stay
   first, since the store is freed through them. */
typedef struct AttributeRecord {
  Lwm2mList list;
  int32_t MinimumPeriod;
  int32_t MaximumPeriod;
  float GreaterThan;
  float LessThan;
  float Step;
  /* One flag for each AttributeTypeEnum value, all 0 in a new record. A value field of 0 by itself
     does not show whether it was set. */
  uint8_t Valid[AttributeTypeEnum_Count];
  /* This and the next three fields form the key that attribute_store_get compares. Changing them
     in a stored record would make it answer for a different path. */
  int32_t ShortServerID;
  int32_t ObjectID;
  int32_t InstanceID;
  int32_t ResourceID;
} AttributeRecord;

const AttributeDescriptor *attribute_lookup_by_query_name(const char *queryName);
const AttributeDescriptor *attribute_lookup_by_id(int32_t id);
/* Returns an allocated list head, or null. It must be released with attribute_store_destroy, which
   frees the records too. */
Lwm2mList *attribute_store_create(void);
AttributeRecord *attribute_store_get(Lwm2mList *store, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, bool create);
void attribute_store_destroy(Lwm2mList *store);

#ifdef __cplusplus
}
#endif

#endif
