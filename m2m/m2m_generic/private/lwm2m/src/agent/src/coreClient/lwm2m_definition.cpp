// The definition registry: objects and resources the core can serve, their
// types, instance limits, operations and handlers.
#include "lwm2m_definition.h"

#include <string.h>

#include "lwm2m_tree_node.h"

#define LWM2M_SRC "lwm2m_definition"
#include "ostra_lwm2m_utils_debug.h"

namespace {

// Starts as success and keeps the latest code set on this thread. Several functions here return -1
// without setting it, so it says something only right after a call that does set it.
thread_local uint16_t last_result = Lwm2mResult_Success;

// "Unknown ResourceType" sits in front of entry 0 for out-of-range values.
const char *const type_names[LWM2M_RESOURCE_TYPE_COUNT + 1] = {
    "Unknown ResourceType", "Invalid", "None", "String", "Integer", "Float", "Boolean", "Opaque", "Time", "ObjectLink"};

// Entry order must match AttributeTypeEnum, because attribute_lookup_by_id uses the ID as the
// index. ID 2, for example, must be the "gt" entry.
constexpr AttributeDescriptor attributes[AttributeTypeEnum_Count] = {
    {AttributeTypeEnum_MinimumPeriod, "Minimum Period", "pmin", ResourceTypeEnum_TypeInteger},
    {AttributeTypeEnum_MaximumPeriod, "Maximum Period", "pmax", ResourceTypeEnum_TypeInteger},
    {AttributeTypeEnum_GreaterThan, "Greater Than", "gt", ResourceTypeEnum_TypeFloat},
    {AttributeTypeEnum_LessThan, "Less Than", "lt", ResourceTypeEnum_TypeFloat},
    {AttributeTypeEnum_Step, "Step", "st", ResourceTypeEnum_TypeFloat},
    {AttributeTypeEnum_Cancel, "Cancel", "cancel", ResourceTypeEnum_TypeNone},
};

// Shared zero bytes that definition_default_value hands out for the numeric types. Eight bytes
// cover the largest size it reports; callers get a pointer to this constant and must not free it.
const uint8_t zeros[8] = {};

// The size includes the terminating zero, so "Step" takes 5 bytes. The copy belongs to the caller,
// and null means the allocation failed. The name itself must not be null.
char *copy_name(const char *name) {
  size_t n = strlen(name) + 1;
  char *c = static_cast<char *>(nimb_os_malloc(n));
  if (c) memcpy(c, name, n);
  return c;
}

// Releases what the resource owns: its name and the cloned default value. The links are not
// touched, so a resource in a list must be removed from it first. StaticData is not released.
void free_resource(ResourceDefinition *r) {
  nimb_os_free(r->Name);
  tree_node_delete(r->DefaultValueNode);
  nimb_os_free(r);
}

// Takes each resource off the list before freeing it, so the head always names a live one. The
// object itself must already be out of the registry's list, or never have been in it.
void free_object(ObjectDefinition *o) {
  while (!lwm2m_list_empty(&o->Resources)) {
    auto *r = reinterpret_cast<ResourceDefinition *>(o->Resources.next);
    lwm2m_list_remove(&r->list);
    free_resource(r);
  }
  nimb_os_free(o->Name);
  nimb_os_free(o);
}

// Builds an object that is in no list yet, with zeroed handlers and callback. The minimum comes
// before the maximum here, the reverse of definition_define_object. If the name cannot be copied,
// the half-built object is freed and null is returned.
ObjectDefinition *new_object(const char *name, int32_t id, uint16_t minimum, uint16_t maximum) {
  auto *o = static_cast<ObjectDefinition *>(nimb_os_malloc(sizeof(ObjectDefinition)));
  if (!o) return nullptr;
  memset(o, 0, sizeof *o);
  lwm2m_list_init(&o->list);
  lwm2m_list_init(&o->Resources);
  o->Name = copy_name(name);
  if (!o->Name) {
    nimb_os_free(o);
    return nullptr;
  }
  o->ObjectID = static_cast<uint32_t>(id);
  o->MinimumInstances = minimum;
  o->MaximumInstances = maximum;
  return o;
}

// Builds an unlinked resource whose handlers, callback, default value and static binding are zero
// for the caller to fill in. Type and operations are stored unchecked.
ResourceDefinition *new_resource(const char *name, int32_t id, ResourceType type, uint16_t minimum, uint16_t maximum,
                                 ResourceOperations operations) {
  auto *r = static_cast<ResourceDefinition *>(nimb_os_malloc(sizeof(ResourceDefinition)));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  lwm2m_list_init(&r->list);
  // A missing name becomes an empty one, so Name is never null in a finished resource, and
  // definition_name and the debug lines can use it directly.
  r->Name = copy_name(name ? name : "");
  if (!r->Name) {
    nimb_os_free(r);
    return nullptr;
  }
  r->ResourceID = static_cast<uint32_t>(id);
  r->Type = type;
  r->MinimumInstances = minimum;
  r->MaximumInstances = maximum;
  r->Operation = operations;
  return r;
}

// Takes over the object in either case: it is linked into the registry or freed, so the caller
// must not use it after a -1.
int add_object(DefinitionRegistry *registry, ObjectDefinition *o) {
  ObjectDefinition *old = definition_lookup_object(registry, static_cast<int32_t>(o->ObjectID));
  if (old) {
    // A repeat is judged by limits and name only, not by handlers. Defining an object again with
    // the same values gives 1000; changing its maximum from 1 to 2 gives 1001. Both return -1 and
    // leave the first definition as it was.
    bool same = old->MaximumInstances == o->MaximumInstances && old->MinimumInstances == o->MinimumInstances &&
                strcmp(old->Name, o->Name) == 0;
    core_last_result_set(same ? Lwm2mResult_AlreadyRegistered : Lwm2mResult_MismatchedRegistration);
    free_object(o);
    return -1;
  }
  // Appending keeps the order of definition, and that is the order in which
  // definition_next_object_id visits the objects.
  lwm2m_list_append(&registry->Objects, &o->list);
  core_last_result_set(Lwm2mResult_Success);
  LWM2M_DBG("New object defined:");
  LWM2M_DBG("  ID : %d  Name : %s  Instances: Min=%d Max=%d", static_cast<int>(o->ObjectID), o->Name,
            o->MinimumInstances, o->MaximumInstances);
  return 0;
}

}  // namespace

extern "C" {

uint16_t core_last_result(void) { return last_result; }
void core_last_result_set(uint16_t result) { last_result = result; }

// Type t is found at index t + 1, because index 0 holds the text for unknown values. Type 3 reads
// index 4, "Integer"; -1 and 9 both get index 0.
const char *definition_type_name(int32_t type) {
  if (type < 0 || type >= LWM2M_RESOURCE_TYPE_COUNT) return type_names[0];
  return type_names[type + 1];
}

// The reverse of definition_type_name, with an exact, case-sensitive match. A null or unknown name
// gives 0, the same value as "Invalid". The text in front of entry 0 is not searched.
int definition_type_from_name(const char *name) {
  if (!name) return 0;
  for (int i = 0; i < LWM2M_RESOURCE_TYPE_COUNT; i++)
    if (strcmp(type_names[i + 1], name) == 0) return i;
  return 0;
}

DefinitionRegistry *definition_registry_create(void) {
  auto *r = static_cast<DefinitionRegistry *>(nimb_os_malloc(sizeof(DefinitionRegistry)));
  if (r) lwm2m_list_init(&r->Objects);
  return r;
}

// Frees the objects with their resources, so any definition pointer obtained from a lookup is dead
// afterwards. A null registry is accepted.
void definition_registry_destroy(DefinitionRegistry *registry) {
  if (!registry) return;
  while (!lwm2m_list_empty(&registry->Objects)) {
    auto *o = reinterpret_cast<ObjectDefinition *>(registry->Objects.next);
    lwm2m_list_remove(&o->list);
    free_object(o);
  }
  nimb_os_free(registry);
}

// Note the order: maximum, then minimum. Both are 16-bit, so swapped arguments compile without
// complaint. The argument checks return -1 and leave the last result as it was; after them a code
// is set for both success and failure.
int definition_define_object(DefinitionRegistry *registry, const char *name, int32_t objectId, uint16_t maximum,
                             uint16_t minimum, const ObjectOperationHandlers *handlers) {
  if (!registry) return -1;
  if (!name) {
    LWM2M_ERR("objName is NULL");
    return -1;
  }
  // IDs must fit in 16 bits: 0 to 65535 pass, 65536 does not.
  if (objectId < 0 || objectId >= 65536) {
    LWM2M_ERR("object ID out of range");
    return -1;
  }
  ObjectDefinition *o = new_object(name, objectId, minimum, maximum);
  if (!o) {
    core_last_result_set(Lwm2mResult_OutOfMemory);
    return -1;
  }
  // The handlers are copied, so the caller's structure may go away after the call. Without
  // handlers they stay null.
  if (handlers) o->Handlers = *handlers;
  return add_object(registry, o);
}

// Takes the minimum first and swaps the two for the call below. If the object is already
// registered this returns -1 before the callback is touched, so the first definition keeps its
// own.
int definition_define_object_with_callback(DefinitionRegistry *registry, const char *name, int32_t objectId,
                                           uint16_t minimum, uint16_t maximum, Lwm2mOperationCallback callback) {
  if (definition_define_object(registry, name, objectId, maximum, minimum, nullptr) != 0) return -1;
  return definition_set_object_callback(definition_lookup_object(registry, objectId), callback);
}

int definition_set_object_callback(ObjectDefinition *definition, Lwm2mOperationCallback callback) {
  if (!definition) {
    LWM2M_ERR("objectDefinition is NULL");
    return -1;
  }
  definition->Callback = callback;
  return 0;
}

// Checks the arguments before it allocates anything, then links a finished resource into its
// object. The first check to fail decides the last result. A null registry is the one failure that
// leaves that code unchanged.
int definition_define_resource(DefinitionRegistry *registry, const char *name, int32_t objectId, int32_t resourceId,
                               ResourceType type, uint16_t maximum, uint16_t minimum, ResourceOperations operations,
                               const ResourceOperationHandlers *handlers, const TreeNode *defaultValue) {
  if (!registry) {
    LWM2M_ERR("registry is NULL");
    return -1;
  }
  if (resourceId < 0 || resourceId >= 65536) {
    LWM2M_ERR("resource ID out of range");
    core_last_result_set(Lwm2mResult_BadRequest);
    return -1;
  }
  // The operations are a bit mask, so any mask with Operations_E in it counts as executable. Such
  // a resource must have type None and a maximum of 0 or 1: Operations_E with type String ends in
  // 400.
  if ((operations & Operations_E) && type != ResourceTypeEnum_TypeNone) {
    LWM2M_ERR("Executable resource must be type None");
    core_last_result_set(Lwm2mResult_BadRequest);
    return -1;
  }
  if ((operations & Operations_E) && maximum >= 2) {
    LWM2M_ERR("Executable resource must be single-instance");
    core_last_result_set(Lwm2mResult_BadRequest);
    return -1;
  }
  // This lookup also gives null when the object itself is missing. That case passes here and is
  // reported as 404 by the object lookup below.
  if (definition_lookup_resource(registry, objectId, resourceId)) {
    LWM2M_ERR("Resource is already defined");
    core_last_result_set(Lwm2mResult_AlreadyRegistered);
    return -1;
  }
  ObjectDefinition *o = definition_lookup_object(registry, objectId);
  if (!o) {
    LWM2M_ERR("Failed to retrieve object definition");
    core_last_result_set(Lwm2mResult_NotFound);
    return -1;
  }
  ResourceDefinition *r = new_resource(name, resourceId, type, minimum, maximum, operations);
  // The clone makes the resource independent of the caller's node, which stays the caller's to
  // free.
  TreeNode *copy = defaultValue ? tree_node_clone(defaultValue) : nullptr;
  if (!r || (defaultValue && !copy)) {
    // DefaultValueNode is still null at this point, so free_resource does not reach the clone. It
    // is deleted separately, and nothing is freed twice.
    if (r) free_resource(r);
    tree_node_delete(copy);
    LWM2M_ERR("Unable to allocate memory");
    core_last_result_set(Lwm2mResult_OutOfMemory);
    return -1;
  }
  if (handlers) r->Handlers = *handlers;
  // From here the clone belongs to the resource and is deleted with it.
  r->DefaultValueNode = copy;
  lwm2m_list_append(&o->Resources, &r->list);
  LWM2M_DBG("New resource defined for object %d:  ID : %d  Name : %s", static_cast<int>(objectId),
            static_cast<int>(resourceId), r->Name);
  LWM2M_DBG("  Instances: Min=%d Max=%d  Type : %d  Operation : %d", minimum, maximum, type, operations);
  core_last_result_set(Lwm2mResult_Success);
  return 0;
}

// The direct way in for callers that already hold the object definition. It tests neither the ID
// range nor duplicates nor the executable rules; dynamic_define_resource checks the IDs and looks
// for an existing resource first. Success leaves the last result as it was.
int definition_define_resource_with_callback(ObjectDefinition *definition, const char *name, int32_t resourceId,
                                             ResourceType type, uint16_t minimum, uint16_t maximum,
                                             ResourceOperations operations, Lwm2mOperationCallback callback) {
  if (!definition) return -1;
  ResourceDefinition *r = new_resource(name, resourceId, type, minimum, maximum, operations);
  if (!r) {
    core_last_result_set(Lwm2mResult_OutOfMemory);
    return -1;
  }
  r->Callback = callback;
  lwm2m_list_append(&definition->Resources, &r->list);
  return 0;
}

// A linear walk. The result still belongs to the registry, and null stands for a null registry as
// well as an unknown ID.
ObjectDefinition *definition_lookup_object(const DefinitionRegistry *registry, int32_t objectId) {
  if (!registry) return nullptr;
  LWM2M_LIST_FOR(ObjectDefinition, o, &registry->Objects)
  if (static_cast<int32_t>(o->ObjectID) == objectId) return o;
  return nullptr;
}

ResourceDefinition *definition_lookup_resource(const DefinitionRegistry *registry, int32_t objectId,
                                               int32_t resourceId) {
  ObjectDefinition *o = definition_lookup_object(registry, objectId);
  if (!o) return nullptr;
  LWM2M_LIST_FOR(ResourceDefinition, r, &o->Resources)
  if (static_cast<int32_t>(r->ResourceID) == resourceId) return r;
  return nullptr;
}

// One step of an iteration: start with -1 and pass each result back in. With objects 0, 1 and 2
// defined in that order, -1 gives 0, 0 gives 1 and 2 gives -1. An ID that is not registered also
// gives -1, since the walk never reaches it.
int32_t definition_next_object_id(const DefinitionRegistry *registry, int32_t current) {
  if (!registry) return -1;
  bool take = current == -1;
  LWM2M_LIST_FOR(ObjectDefinition, o, &registry->Objects) {
    if (take) return static_cast<int32_t>(o->ObjectID);
    if (static_cast<int32_t>(o->ObjectID) == current) take = true;
  }
  return -1;
}

// The same stepping within one object, in the order its resources were defined. An unknown object
// ends the iteration at once with -1.
int32_t definition_next_resource_id(const DefinitionRegistry *registry, int32_t objectId, int32_t current) {
  ObjectDefinition *o = definition_lookup_object(registry, objectId);
  if (!o) return -1;
  bool take = current == -1;
  LWM2M_LIST_FOR(ResourceDefinition, r, &o->Resources) {
    if (take) return static_cast<int32_t>(r->ResourceID);
    if (static_cast<int32_t>(r->ResourceID) == current) take = true;
  }
  return -1;
}

// Unlike the other queries here, this one sets the last result, which tells an unknown resource
// (404) from one defined with type Invalid (200).
ResourceType definition_resource_type(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  ResourceDefinition *r = definition_lookup_resource(registry, objectId, resourceId);
  core_last_result_set(r ? Lwm2mResult_Success : Lwm2mResult_NotFound);
  return r ? r->Type : static_cast<ResourceType>(ResourceTypeEnum_TypeInvalid);
}

int definition_is_readable(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  ResourceDefinition *r = definition_lookup_resource(registry, objectId, resourceId);
  return r ? (r->Operation & Operations_R) != 0 : -1;
}

int definition_is_writable(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  ResourceDefinition *r = definition_lookup_resource(registry, objectId, resourceId);
  return r ? (r->Operation & Operations_W) != 0 : -1;
}

// An unknown resource simply counts as not executable: 0, where the readable and writable queries
// give -1.
int definition_is_executable(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  ResourceDefinition *r = definition_lookup_resource(registry, objectId, resourceId);
  return r ? (r->Operation & Operations_E) != 0 : 0;
}

// A minimum of 0 instances makes a resource optional. An unknown resource gives 0, the same answer
// as a mandatory one.
int definition_is_optional(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  ResourceDefinition *r = definition_lookup_resource(registry, objectId, resourceId);
  return r && r->MinimumInstances == 0;
}

// Resource ID -1 puts the question to the object itself. A maximum of 1 gives 0, a maximum of 2 or
// more gives 1.
int definition_is_multiple(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId) {
  if (resourceId == -1) {
    ObjectDefinition *o = definition_lookup_object(registry, objectId);
    return o ? o->MaximumInstances >= 2 : -1;
  }
  ResourceDefinition *r = definition_lookup_resource(registry, objectId, resourceId);
  return r ? r->MaximumInstances >= 2 : -1;
}

int definition_name(const DefinitionRegistry *registry, int32_t objectId, int32_t resourceId, const char **name) {
  const char *n = nullptr;
  if (resourceId == -1) {
    ObjectDefinition *o = definition_lookup_object(registry, objectId);
    if (o) n = o->Name;
  } else {
    ResourceDefinition *r = definition_lookup_resource(registry, objectId, resourceId);
    if (r) n = r->Name;
  }
  // An unknown ID and a null output pointer fail alike, and in both cases nothing is written.
  if (!n || !name) return -1;
  *name = n;
  return static_cast<int>(strlen(n));
}

// Gives the default of the type, not the one stored in DefaultValueNode. The returned pointer is
// to constant memory, or null with size 0 for None and Opaque.
int definition_default_value(const ResourceDefinition *definition, const void **value, int *size) {
  if (!definition || !value || !size) return -1;
  *value = nullptr;
  *size = 0;
  // Integer and Time give 8 zero bytes, Float and ObjectLink 4, Boolean 1. The cases that break
  // out share the zero buffer below, so none may need more than its 8 bytes.
  switch (definition->Type) {
  case ResourceTypeEnum_TypeNone:
  case ResourceTypeEnum_TypeOpaque:
    return 0;
  case ResourceTypeEnum_TypeString:
    *value = "";
    *size = 1;
    return 0;
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime:
    *size = 8;
    break;
  case ResourceTypeEnum_TypeFloat:
  case ResourceTypeEnum_TypeObjectLink:
    *size = 4;
    break;
  case ResourceTypeEnum_TypeBoolean:
    *size = 1;
    break;
  default:
    LWM2M_ERR("Invalid resource type %d", definition->Type);
    return -1;
  }
  *value = zeros;
  return 0;
}

// Matches the short query name, such as "pmin", exactly. The result points into the constant table
// and is never freed.
const AttributeDescriptor *attribute_lookup_by_query_name(const char *queryName) {
  if (!queryName) return nullptr;
  for (const auto &a : attributes)
    if (strcmp(a.QueryName, queryName) == 0) return &a;
  return nullptr;
}

const AttributeDescriptor *attribute_lookup_by_id(int32_t id) {
  return id >= 0 && id < AttributeTypeEnum_Count ? &attributes[id] : nullptr;
}

Lwm2mList *attribute_store_create(void) {
  auto *head = static_cast<Lwm2mList *>(nimb_os_malloc(sizeof(Lwm2mList)));
  core_last_result_set(head ? Lwm2mResult_Success : Lwm2mResult_OutOfMemory);
  if (head) lwm2m_list_init(head);
  return head;
}

// The four IDs together are the key; a record matches only when all are equal. Null can mean no
// store, no match without create, or no memory, and the last result does not tell them apart.
AttributeRecord *attribute_store_get(Lwm2mList *store, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, bool create) {
  if (!store) return nullptr;
  LWM2M_LIST_FOR(AttributeRecord, a, store)
  if (a->ShortServerID == shortServerId && a->ObjectID == objectId && a->InstanceID == instanceId &&
      a->ResourceID == resourceId)
    return a;
  if (!create) return nullptr;
  auto *a = static_cast<AttributeRecord *>(nimb_os_malloc(sizeof(AttributeRecord)));
  if (!a) return nullptr;
  // Zeroing clears the Valid flags as well, so a new record starts with no attribute marked.
  memset(a, 0, sizeof *a);
  a->ShortServerID = shortServerId;
  a->ObjectID = objectId;
  a->InstanceID = instanceId;
  a->ResourceID = resourceId;
  lwm2m_list_append(store, &a->list);
  return a;
}

// The links are the first member of each record, so the link's address is also the address to
// free. Records own no further memory. The head was allocated by attribute_store_create and goes
// last.
void attribute_store_destroy(Lwm2mList *store) {
  if (!store) return;
  while (!lwm2m_list_empty(store)) {
    Lwm2mList *n = store->next;
    lwm2m_list_remove(n);
    nimb_os_free(n);
  }
  nimb_os_free(store);
}

}  // extern "C"
