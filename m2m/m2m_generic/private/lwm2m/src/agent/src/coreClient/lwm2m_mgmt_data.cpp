// Management data of every core client, the static handlers' application
// context, and the agent's dynamic objects.
#include "lwm2m_mgmt_data.h"

#include <string.h>

#include "lwm2m_object_store.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"

#define LWM2M_SRC "ostra_lwm2m_static"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_WARN(...) LWM2M_TRACE(LWM2M_LVL_WARNING, __VA_ARGS__)
// Calls the trace function directly, so these messages carry their own source name instead of this
// file's LWM2M_SRC.
#define DYN_WARN(...) \
  ostra_lwm2m_utils_debug_trace("ostra_dynamic_object", __LINE__, TC_LWM2M, LWM2M_LVL_WARNING, __VA_ARGS__)

namespace {

// Linked to itself from the start, which is what an empty list looks like, so no init call is
// needed before first use. Apart from mgmt_reset_state, the functions that reach it do so under
// the object mutex.
Lwm2mList g_clients = {&g_clients, &g_clients};

// For log output only: where pointers are wider than unsigned, the upper bits are cut off.
unsigned addr(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

int count_instances(const MgmtObject *o) {
  int n = 0;
  LWM2M_LIST_FOR(const MgmtInstance, i, &o->Instances) n++;
  return n;
}

// Finds a client's record by comparing the pointer, which is never dereferenced. The helpers in
// this namespace take no lock themselves; the exported functions hold the object mutex around
// them.
MgmtClient *client_record(void *client, bool create) {
  LWM2M_LIST_FOR(MgmtClient, c, &g_clients)
  if (c->Client == client) return c;
  if (!create) return nullptr;
  auto *c = static_cast<MgmtClient *>(nimb_os_malloc(sizeof(MgmtClient)));
  if (!c) {
    LWM2M_DBG("MGMTData: Failed to create data for client %x. HEAP ERR. ", addr(client));
    return nullptr;
  }
  lwm2m_list_init(&c->list);
  lwm2m_list_init(&c->Objects);
  c->Client = client;
  lwm2m_list_append(&g_clients, &c->list);
  return c;
}

// Finds or creates an object's record and can then adjust its limit and kind, whether it is new or
// not. A refused limit or kind is only logged and the record is still returned, so a non-null
// result does not prove that either was accepted.
MgmtObject *object_record(void *client, int32_t objectId, bool create, const uint32_t *limit, uint8_t kind) {
  MgmtClient *c = client_record(client, create);
  // Only IDs 1 to 65534 are managed here, so object 0 never gets a record.
  if (!c || objectId < 1 || objectId > 65534) return nullptr;
  MgmtObject *found = nullptr;
  LWM2M_LIST_FOR(MgmtObject, o, &c->Objects)
  if (o->ObjectID == objectId) found = o;
  if (!found && create) {
    found = static_cast<MgmtObject *>(nimb_os_malloc(sizeof(MgmtObject)));
    if (!found) {
      LWM2M_DBG("MGMTData: Failed to create Object %d data for client %x. HEAP ERR. ", static_cast<int>(objectId),
                addr(client));
      return nullptr;
    }
    memset(found, 0, sizeof *found);
    lwm2m_list_init(&found->list);
    lwm2m_list_init(&found->Instances);
    lwm2m_list_init(&found->Resources);
    found->ObjectID = objectId;
    // Stands until a caller passes a limit that is accepted below.
    found->InstanceLimit = MGMT_DEFAULT_LIMIT;
    lwm2m_list_append(&c->Objects, &found->list);
  }
  if (!found) return nullptr;
  if (limit) {
    // A limit may not fall below what already exists. With 3 instances, a limit of 2 is refused
    // and 3 is accepted; 0 is always refused.
    int n = count_instances(found);
    if (*limit == 0 || *limit < static_cast<uint32_t>(n))
      LWM2M_DBG("MGMTData: Failed to assing instances limit on Object %d data for client %x. Value shall be greater than %d. ",
                static_cast<int>(objectId), addr(client), n);
    else
      found->InstanceLimit = *limit;
  }
  // Kind 0 means the caller has no opinion. The first kind given to an object stays for as long as
  // its record does.
  if (kind) {
    if (found->Kind == ObjectKind_None)
      found->Kind = kind;
    else if (found->Kind != kind)
      LWM2M_DBG("MGMTData: Failed to assing object type to %d, already defined as %d. ", kind, found->Kind);
  }
  return found;
}

// Finds an instance or, with create, adds one within the object's limit. A null object is accepted
// so that the result of object_record can be passed in directly; the count is then left unwritten.
MgmtInstance *instance_record(MgmtObject *o, void *client, int32_t instanceId, int *count, bool create) {
  if (!o) return nullptr;
  MgmtInstance *found = nullptr;
  LWM2M_LIST_FOR(MgmtInstance, i, &o->Instances)
  if (i->InstanceID == instanceId) found = i;
  int n = count_instances(o);
  if (!found && create) {
    // The limit is tested before the new instance is added: with a limit of 2, the first two are
    // created and the third is refused.
    if (static_cast<uint32_t>(n) >= o->InstanceLimit) {
      LWM2M_DBG("MGMTData: Failed to create instance %d on Object %d for client %x. Instances limit reached. ",
                static_cast<int>(instanceId), static_cast<int>(o->ObjectID), addr(client));
    } else if (!(found = static_cast<MgmtInstance *>(nimb_os_malloc(sizeof(MgmtInstance))))) {
      LWM2M_DBG("MGMTData: Failed to create instance %d on Object %d for client %x. HEAP ERR. ",
                static_cast<int>(instanceId), static_cast<int>(o->ObjectID), addr(client));
    } else {
      memset(found, 0, sizeof *found);
      lwm2m_list_init(&found->list);
      found->InstanceID = instanceId;
      lwm2m_list_append(&o->Instances, &found->list);
      // Keeps the reported count right without a second walk: it includes the instance just added.
      n++;
    }
  }
  if (count) *count = n;
  return found;
}

// Frees every slot buffer, then the records, then the separately allocated list head. Setting
// Values to null makes a second call do nothing.
void free_values(MgmtInstance *i) {
  if (!i->Values) return;
  while (!lwm2m_list_empty(i->Values)) {
    auto *v = reinterpret_cast<DynamicValueRecord *>(i->Values->next);
    for (auto &s : v->Slots) value_slot_free(&s);
    lwm2m_list_remove(&v->list);
    nimb_os_free(v);
  }
  nimb_os_free(i->Values);
  i->Values = nullptr;
}

// No client given: the one of the calling agent. Taken before the object
// mutex, which the configuration's own lock never waits behind.
void *resolve(void *client) { return client ? client : getClientInstance(); }

DynamicValueRecord *value_record(MgmtInstance *i, int32_t resourceId) {
  if (!i || !i->Values) return nullptr;
  LWM2M_LIST_FOR(DynamicValueRecord, v, i->Values)
  if (v->ResourceID == resourceId) return v;
  return nullptr;
}

Lwm2mCoreObjects *objects_of(void *client) { return static_cast<Lwm2mCoreObjects *>(client); }

// The instance goes into the store first, as that step can be refused by the definition's maximum.
// Only then does it appear in the object tree. Returns 0, or 17 for an undefined object or a
// refusal by the store.
int core_create_instance(Lwm2mCoreObjects *c, int32_t o, int32_t i) {
  ObjectDefinition *d = definition_lookup_object(c->Data.Definitions, o);
  if (!d || store_create_instance(c->Data.Store, o, i, d->MaximumInstances) < 0) return 17;
  object_tree_add_instance(c->Data.Objects, o, i);
  return 0;
}

// A resource already in the store is not an error; it is then just added to the tree.
int core_create_resource(Lwm2mCoreObjects *c, int32_t o, int32_t i, int32_t r) {
  if (!store_exists(c->Data.Store, o, i, r) && store_create_resource(c->Data.Store, o, i, r) < 0) return 17;
  object_tree_add_resource(c->Data.Objects, o, i, r);
  return 0;
}

// The instance's value records and the core's resources, for every
// described resource the instance does not have yet.
MgmtInstance *instance_data(Lwm2mCoreObjects *c, int32_t o, int32_t i, int *count, bool create) {
  MgmtObject *obj = object_record(c, o, false, nullptr, 0);
  if (!obj || obj->Kind != ObjectKind_Dynamic) return nullptr;
  // Has to be asked before the creating call, whose result looks the same for an old and a new
  // instance. Only a new one is to be created in the core.
  bool existed = instance_record(obj, c, i, nullptr, false) != nullptr;
  MgmtInstance *inst = instance_record(obj, c, i, count, create);
  if (!inst) return nullptr;
  if (!existed && core_create_instance(c, o, i) != 0) {
    // Undoes the new record when the core refuses the instance. It has no values or private data
    // yet, so unlinking and freeing it is enough.
    lwm2m_list_remove(&inst->list);
    nimb_os_free(inst);
    return nullptr;
  }
  // An instance with private data gets no value records; it is returned as it is.
  if (inst->PrivateData) return inst;
  if (!inst->Values) {
    inst->Values = static_cast<Lwm2mList *>(nimb_os_malloc(sizeof(Lwm2mList)));
    if (!inst->Values) return inst;
    lwm2m_list_init(inst->Values);
  }
  LWM2M_LIST_FOR(MgmtResource, d, &obj->Resources) {
    // Passes over descriptors that cannot have a value record: ID 65535, types outside None to
    // ObjectLink, and masks above Operations_E. A mask of 5, read plus execute, is therefore left
    // out.
    if (d->ResourceID == 65535 || d->Type < ResourceTypeEnum_TypeNone || d->Type > ResourceTypeEnum_TypeObjectLink ||
        d->Operations > Operations_E)
      continue;
    // Makes the loop repeatable: existing values are kept, and only resources described since the
    // last call get a new record.
    if (value_record(inst, d->ResourceID)) continue;
    auto *v = static_cast<DynamicValueRecord *>(nimb_os_malloc(sizeof(DynamicValueRecord)));
    if (!v) continue;
    memset(v, 0, sizeof *v);
    lwm2m_list_init(&v->list);
    v->ResourceID = d->ResourceID;
    v->InstanceCount = d->InstanceCount;
    v->Type = d->Type;
    v->Operations = d->Operations;
    lwm2m_list_append(inst->Values, &v->list);
    core_create_resource(c, o, i, d->ResourceID);
    for (int k = 0; k < v->InstanceCount && k < DYNAMIC_RESOURCE_SLOTS; k++) {
      // Numbers start with 8 zero bytes because write_value stores integers and booleans into the
      // existing buffer and refuses input larger than it. Strings and opaque data start with 1
      // byte and get a buffer of their own length when written.
      uint32_t n = v->Type == ResourceTypeEnum_TypeString || v->Type == ResourceTypeEnum_TypeOpaque ? 1u : 8u;
      uint8_t zero[8] = {};
      if (value_slot_set(&v->Slots[k], zero, n) != 0) {
        DYN_WARN("WARNING: failed preparing data for /%d/%d/%d/%d.", static_cast<int>(o), static_cast<int>(i),
                 static_cast<int>(v->ResourceID), k);
        continue;
      }
      // The whole mask is compared, so a resource that is only readable or only writable is added,
      // while read-write, which is 3, is not.
      if (v->Operations == Operations_R || v->Operations == Operations_W) {
        ResourceKey key = {static_cast<uint16_t>(o), static_cast<uint16_t>(i), static_cast<uint16_t>(v->ResourceID),
                           static_cast<uint16_t>(k)};
        int r = white_list_add(c->AgentId, &key, &v->Slots[k], static_cast<uint32_t>(v->Type), CustomStore_File);
        // A failed addition is only reported; the slot keeps its value and the instance remains
        // usable.
        if (r == 1 || r == 6)
          DYN_WARN("WARNING: failed adding /%d/%d/%d/%d to whitelist.", static_cast<int>(o), static_cast<int>(i),
                   static_cast<int>(v->ResourceID), k);
      }
    }
  }
  return inst;
}

// Has the plain signature the init function registry is given, and turns the untyped client into
// the core objects. Negative IDs pass here and are refused further down.
int guarded_create(void *client, int32_t objectId, int32_t instanceId) {
  if (!client || instanceId >= 65535 || objectId >= 65535) return -1;
  return dynamic_create_instance(objects_of(client), objectId, instanceId);
}

// The cast drops the parameter types, so the compiler no longer checks them. Whoever calls the
// function must use its real signature again.
template <typename F>
auto registry_fn(F fn) {
  // The registry keeps its own function type; void (*)(void) carries it.
  return reinterpret_cast<lwm2m_object_fn>(reinterpret_cast<void (*)(void)>(fn));
}

// Converts incoming bytes to the form kept in the slot: numbers become 8 bytes wide, text and
// opaque data are taken as they come. A negative instance means slot 0. Input of a wrong size
// returns -1 and leaves the old value in place.
int write_value(DynamicValueRecord *v, int32_t ri, const uint8_t *data, uint32_t size) {
  if (ri < 0) ri = 0;
  if (ri >= DYNAMIC_RESOURCE_SLOTS) return -1;
  ValueSlot *slot = &v->Slots[ri];
  switch (v->Type) {
  case ResourceTypeEnum_TypeInteger: {
    // The integer is written into the buffer the slot already has, so that buffer must exist and
    // be at least as large as the input.
    if (size > slot->Size || !slot->Buffer) return -1;
    int64_t x;
    if (size == 8) {
      memcpy(&x, data, 8);
    } else if (size == 4) {
      int32_t y;
      memcpy(&y, data, 4);
      // The assignment extends the sign: a 4-byte -5 becomes an 8-byte -5. Copying through memcpy
      // also avoids reading the data at an unaligned address.
      x = y;
    } else {
      DYN_WARN("Wrong integer byte size: %d", static_cast<int>(size));
      return -1;
    }
    memset(slot->Buffer, 0, slot->Size);
    // The copy is bounded by the smaller of the two sizes, and the clearing above leaves zeros in
    // whatever lies beyond the 8 bytes.
    memcpy(slot->Buffer, &x, sizeof x < slot->Size ? sizeof x : slot->Size);
    return 0;
  }
  case ResourceTypeEnum_TypeBoolean: {
    if (size > slot->Size || !slot->Buffer || size < 1) return -1;
    memset(slot->Buffer, 0, slot->Size);
    // Only the first byte counts. It is stored as a full 64-bit number, so a 1-byte input of 1
    // fills the slot with an 8-byte 1.
    int64_t x = data[0];
    memcpy(slot->Buffer, &x, sizeof x < slot->Size ? sizeof x : slot->Size);
    return 0;
  }
  case ResourceTypeEnum_TypeFloat: {
    double d;
    if (size == 8) {
      memcpy(&d, data, 8);
    } else if (size == 4) {
      float f;
      memcpy(&f, data, 4);
      // A 4-byte float is widened to double, so readers of the slot find 8 bytes whichever size
      // was written.
      d = f;
    } else {
      DYN_WARN("Wrong float byte size: %d", static_cast<int>(size));
      return -1;
    }
    return value_slot_set(slot, &d, sizeof d);
  }
  case ResourceTypeEnum_TypeTime:
    if (size != 8) {
      DYN_WARN("Wrong Time byte size: %d", static_cast<int>(size));
      return -1;
    }
    // Time is not widened as integers are: a 4-byte time is refused above.
    return value_slot_set(slot, data, 8);
  case ResourceTypeEnum_TypeString:
  case ResourceTypeEnum_TypeOpaque:
  case ResourceTypeEnum_TypeObjectLink: return value_slot_set(slot, data, size);
  default: return -1;
  }
}

}  // namespace

extern "C" {

// The client is resolved before the mutex is taken, here and in the functions below. The mutex is
// released on return, so the record may be used only as long as nobody removes that client.
MgmtClient *mgmt_get_client(void *client, bool create) {
  client = resolve(client);
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  return client_record(client, create);
}

MgmtObject *mgmt_get_object(void *client, int32_t objectId, bool create, const uint32_t *limit, uint8_t kind) {
  client = resolve(client);
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  return object_record(client, objectId, create, limit, kind);
}

// Looks for the descriptor's ResourceID alone. An existing resource is returned unchanged even
// when the rest of the descriptor differs, so callers compare the type themselves. The object must
// exist already; create applies only to the resource.
MgmtResource *mgmt_get_resource(void *client, int32_t objectId, const MgmtResource *descriptor, bool create) {
  client = resolve(client);
  if (!descriptor) return nullptr;
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  MgmtObject *o = object_record(client, objectId, false, nullptr, 0);
  if (!o) return nullptr;
  LWM2M_LIST_FOR(MgmtResource, r, &o->Resources)
  if (r->ResourceID == descriptor->ResourceID) return r;
  if (!create) return nullptr;
  auto *r = static_cast<MgmtResource *>(nimb_os_malloc(sizeof(MgmtResource)));
  if (!r) {
    LWM2M_DBG("MGMTData: Failed to define resource %d for Object %d. Client %x. HEAP ERR. ",
              static_cast<int>(descriptor->ResourceID), static_cast<int>(objectId), addr(client));
    return nullptr;
  }
  *r = *descriptor;
  // The structure copy brought the descriptor's own links along, so they are reset before the
  // record joins the list.
  lwm2m_list_init(&r->list);
  lwm2m_list_append(&o->Resources, &r->list);
  return r;
}

// The object is only looked up, never created. If it is missing the result is null and the count
// is left as it was.
MgmtInstance *mgmt_get_instance(void *client, int32_t objectId, int32_t instanceId, int *count, bool create) {
  client = resolve(client);
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  return instance_record(object_record(client, objectId, false, nullptr, 0), client, instanceId, count, create);
}

// Works in three steps: mark the instance under the mutex, let the callback delete it from the
// core, then look it up again and free it. Returns -1 for an unknown instance and 0 otherwise,
// including a nested call that finds the mark already set.
int mgmt_delete_instance(void *client, MgmtDeleteCallback callback, int32_t objectId, int32_t instanceId) {
  client = resolve(client);
  LWM2M_DBG("MGMTData: Removing instance %d", static_cast<int>(instanceId));
  MgmtInstance *i;
  {
    nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
    i = instance_record(object_record(client, objectId, false, nullptr, 0), client, instanceId, nullptr, false);
    if (!i) return -1;
    // The core's delete comes back here through the object's handler: the
    // mark lets only the first call remove it from the core.
    if (i->Deleted == MGMT_INSTANCE_DELETED) return 0;
    i->Deleted = MGMT_INSTANCE_DELETED;
  }
  // The lock taken above has been released by now, so this function does not hold the mutex itself
  // while the callback works in the core.
  if (callback) callback(client, objectId, instanceId);
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  // The pointer from before the callback may be out of date, because the mutex was free in
  // between. Only a fresh lookup may be freed.
  i = instance_record(object_record(client, objectId, false, nullptr, 0), client, instanceId, nullptr, false);
  if (i) {
    // Private data is released with nimb_os_free, so whoever attaches it must have allocated it
    // with the matching function and must not keep it.
    nimb_os_free(i->PrivateData);
    free_values(i);
    lwm2m_list_remove(&i->list);
    nimb_os_free(i);
  }
  return 0;
}

// Deletes the instances one by one, always starting from the first in the list, because the list
// can change while the mutex is released for the callback. The object's own record stays, with its
// kind and limit; only its instances and resource descriptions go.
int mgmt_remove_object(void *client, MgmtDeleteCallback callback, int32_t objectId) {
  client = resolve(client);
  LWM2M_DBG("MGMTData: Removing object %d", static_cast<int>(objectId));
  for (;;) {
    int32_t id;
    {
      nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
      MgmtObject *o = object_record(client, objectId, false, nullptr, 0);
      if (!o) return -1;
      if (lwm2m_list_empty(&o->Instances)) {
        while (!lwm2m_list_empty(&o->Resources)) {
          Lwm2mList *r = o->Resources.next;
          lwm2m_list_remove(r);
          nimb_os_free(r);
        }
        return 0;
      }
      // Only the ID is carried out of the locked block, as the instance pointer could become stale
      // once the mutex is released.
      id = reinterpret_cast<MgmtInstance *>(o->Instances.next)->InstanceID;
    }
    mgmt_delete_instance(client, callback, objectId, id);
  }
}

// Answers 0 for yes and -1 for no, so compare with 0 instead of using the result as a condition.
int mgmt_is_dynamic_object(void *client, int32_t objectId) {
  MgmtObject *o = mgmt_get_object(client, objectId, false, nullptr, 0);
  return o && o->Kind == ObjectKind_Dynamic ? 0 : -1;
}

namespace {
// Frees a client's records from the inside out, without telling the core: no callback runs and the
// Deleted marks are ignored. It takes no lock.
void drop_client(MgmtClient *c) {
  while (!lwm2m_list_empty(&c->Objects)) {
    auto *o = reinterpret_cast<MgmtObject *>(c->Objects.next);
    while (!lwm2m_list_empty(&o->Instances)) {
      auto *i = reinterpret_cast<MgmtInstance *>(o->Instances.next);
      nimb_os_free(i->PrivateData);
      free_values(i);
      lwm2m_list_remove(&i->list);
      nimb_os_free(i);
    }
    while (!lwm2m_list_empty(&o->Resources)) {
      Lwm2mList *r = o->Resources.next;
      lwm2m_list_remove(r);
      nimb_os_free(r);
    }
    lwm2m_list_remove(&o->list);
    nimb_os_free(o);
  }
  lwm2m_list_remove(&c->list);
  nimb_os_free(c);
}
}  // namespace

// A null client is ignored here and does not stand for the calling agent's, so a missing pointer
// cannot wipe the current agent's records.
void mgmt_forget_client(void *client) {
  if (!client) return;
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  if (MgmtClient *c = client_record(client, false)) drop_client(c);
}

// Each drop_client unlinks its record, which is what ends the loop. No mutex is taken, so no other
// task may be using the records at this time.
void mgmt_reset_state(void) {
  while (!lwm2m_list_empty(&g_clients)) drop_client(reinterpret_cast<MgmtClient *>(g_clients.next));
}

ApplicationContext *application_context_create(void) {
  auto *a = static_cast<ApplicationContext *>(nimb_os_malloc(sizeof(ApplicationContext)));
  if (!a) {
    LWM2M_ERR("Application context NOT created.");
    return nullptr;
  }
  memset(a, 0, sizeof *a);
  a->ContentFormat = 11542;
  a->Reserved = 0;
  a->Setting = 101;
  LWM2M_DBG("Application context successfully created with address %x", addr(a));
  return a;
}

void application_context_destroy(ApplicationContext *context) {
  if (!context) return;
  value_slot_free(&context->Temporary);
  nimb_os_free(context);
}

// Prepares the context for the next request; dynamic_object_handler calls it at the start of each
// operation. Returns -1 for a null context.
int application_context_reset(ApplicationContext *context) {
  if (!context) return -1;
  // Must come before the memset, while the slot still knows its buffer.
  value_slot_free(&context->Temporary);
  // Clears only the fields declared before ContentFormat; that one and those after it keep their
  // values. The order of the structure's members therefore decides what survives a reset.
  memset(context, 0, offsetof(ApplicationContext, ContentFormat));
  return 0;
}

// Checks the IDs, then leaves the work to the given function. Any nonzero result from it becomes
// -1, so codes such as 17 do not get through. ID 65535 is refused for both the object and the
// instance.
int application_create_instance(void *client, int32_t objectId, int32_t instanceId,
                                int (*create)(void *client, int32_t objectId, int32_t instanceId)) {
  if (!create || objectId < 0 || objectId == 65535 || instanceId < 0 || instanceId == 65535) return -1;
  return create(client, objectId, instanceId) == 0 ? 0 : -1;
}

// Removes the instance with everything below it from the store and then from the tree; -1 stands
// for all resources and resource instances. It serves both as terminate function and as callback
// of mgmt_delete_instance. Returns 18 only for a null client.
int dynamic_core_delete_instance(void *client, int32_t objectId, int32_t instanceId) {
  Lwm2mCoreObjects *c = objects_of(client);
  if (!c) return 18;
  store_delete(c->Data.Store, objectId, instanceId, -1, -1);
  object_tree_remove(c->Data.Objects, objectId, instanceId, -1, -1);
  return 0;
}

// Sets up the management record, the registry definition and the tree node, in that order.
// Repeating it for an object that is already dynamic returns 0 at once, without comparing name or
// limits.
int dynamic_define_object(Lwm2mCoreObjects *client, const DynamicObjectDefinition *def) {
  if (!client || !def) return -1;
  if (mgmt_is_dynamic_object(client, def->ObjectID) == 0) return 0;
  if (!def->Name || !def->Name[0]) return -1;
  // The minimum is forced to 0 or 1, and the maximum to at least the minimum and at most
  // DYNAMIC_MAX_INSTANCES. A request for minimum 3 and maximum 0 becomes 1 and 1; minimum -2 and
  // maximum -5 become 0 and 0.
  int32_t minimum = def->MinimumInstances > 1 ? 1 : def->MinimumInstances < 0 ? 0 : def->MinimumInstances;
  int32_t maximum = def->MaximumInstances < minimum ? minimum : def->MaximumInstances;
  if (maximum > static_cast<int32_t>(DYNAMIC_MAX_INSTANCES)) maximum = DYNAMIC_MAX_INSTANCES;
  uint32_t limit = maximum > 0 ? static_cast<uint32_t>(maximum) : 0u;  // 0 is refused: the default stays
  if (!mgmt_get_object(client, def->ObjectID, true, &limit, ObjectKind_Dynamic)) return -1;
  DefinitionRegistry *reg = client->Data.Definitions;
  // A definition already in the registry is kept with its own callback, and no tree node is added
  // for it here.
  if (!definition_lookup_object(reg, def->ObjectID)) {
    if (definition_define_object_with_callback(reg, def->Name, def->ObjectID, static_cast<uint16_t>(minimum),
                                               static_cast<uint16_t>(maximum), dynamic_object_handler) != 0)
      return -1;
    object_tree_add_object(client->Data.Objects, def->ObjectID);
  }
  return 0;
}

// Describes a resource for the instance records and defines it in the registry. Returns 0 for
// success or a repeat with the same type, -2 for a repeat with another type, and -1 otherwise. The
// object must be defined first.
int dynamic_define_resource(Lwm2mCoreObjects *client, const DynamicResourceDefinition *def) {
  if (!client || !def || def->ObjectID >= 65535 || def->ResourceID >= 65535 || def->ObjectID < 0 ||
      def->ResourceID < 0) {
    DYN_WARN("Not able to define object %d. NULL client pointer.", def ? static_cast<int>(def->ObjectID) : -1);
    return -1;
  }
  // For the lookup only the ID matters. The remaining fields are filled in further down, before
  // the same probe is used as the descriptor to store.
  MgmtResource probe = {};
  probe.ResourceID = def->ResourceID;
  if (MgmtResource *r = mgmt_get_resource(client, def->ObjectID, &probe, false)) return r->Type == def->Type ? 0 : -2;
  if (!def->Name || !def->Name[0]) {
    DYN_WARN("Not able to define object %d. Empty name.", static_cast<int>(def->ObjectID));
    return -1;
  }
  int32_t minimum = def->MinimumInstances > 1 ? 1 : def->MinimumInstances < 0 ? 0 : def->MinimumInstances;
  int32_t maximum = def->MaximumInstances < minimum ? minimum : def->MaximumInstances;
  if (maximum > DYNAMIC_RESOURCE_SLOTS) maximum = DYNAMIC_RESOURCE_SLOTS;
  // The records need at least one slot for a value. A maximum of 0 gives an InstanceCount of 1,
  // while the registry definition below still receives 0.
  probe.InstanceCount = maximum > 0 ? maximum : 1;
  probe.Type = def->Type;
  probe.Operations = def->Operations;
  if (!mgmt_get_resource(client, def->ObjectID, &probe, true)) {
    DYN_WARN("Not able to define object %d. HEAP ERR.", static_cast<int>(def->ObjectID));
    return -1;
  }
  ObjectDefinition *o = definition_lookup_object(client->Data.Definitions, def->ObjectID);
  if (!definition_lookup_resource(client->Data.Definitions, def->ObjectID, def->ResourceID) &&
      definition_define_resource_with_callback(o, def->Name, def->ResourceID, def->Type,
                                               static_cast<uint16_t>(minimum), static_cast<uint16_t>(maximum),
                                               def->Operations, dynamic_object_handler) != 0)
    return -1;
  // The values are the instances' records, never the object store's.
  if (ResourceDefinition *rd = definition_lookup_resource(client->Data.Definitions, def->ObjectID, def->ResourceID))
    rd->Live = 1;
  // Reached once for each newly described resource, since a repeat has already returned above.
  addInitFn(0, registry_fn(guarded_create), static_cast<uint16_t>(def->ObjectID));
  return 0;
}

// Creates an instance with its values and its access-control entries. Unlike the create operation
// of dynamic_object_handler, it treats an existing instance as an error.
int dynamic_create_instance(Lwm2mCoreObjects *client, int32_t objectId, int32_t instanceId) {
  if (!client || objectId >= 65535 || instanceId >= 65535 || instanceId < 0 ||
      mgmt_is_dynamic_object(client, objectId) != 0)
    return -1;
  // Needed because instance_data returns an existing instance just as it does a new one.
  if (mgmt_get_instance(client, objectId, instanceId, nullptr, false)) {
    DYN_WARN("Create Instance /%d/%d failed. Already exist.", static_cast<int>(objectId), static_cast<int>(instanceId));
    return -1;
  }
  addTerminateFn(0, registry_fn(dynamic_core_delete_instance), static_cast<uint16_t>(objectId));
  MgmtInstance *i;
  {
    // The mutex covers only the building of the records; it is released before the access-control
    // entries are added.
    nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
    i = instance_data(client, objectId, instanceId, nullptr, true);
  }
  // Both entries are required, and a negative result from either is a failure. The chain stops
  // early, so no entry is added when the instance could not be made.
  if (!i || acl_add_entry(&client->Acl, objectId, instanceId, 15, 65535) < 0 ||
      acl_add_entry(&client->Acl, objectId, instanceId, 3, 0) < 0) {
    DYN_WARN("Create Instance /%d/%d failed.", static_cast<int>(objectId), static_cast<int>(instanceId));
    return -1;
  }
  return 0;
}

// The callback given to the registry for dynamic objects and their resources. It finds the
// instance's record, carries out the operation on it and answers with a CoAP-style code; 500
// covers every refusal.
int dynamic_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId, int32_t resourceId,
                           int32_t resourceInstanceId, void **data, uint32_t *size, bool *changed) {
  Lwm2mCoreObjects *c = objects_of(context);
  if (!c) return 500;
  application_context_reset(c->Application);
  if (operation < 0 || operation > DynamicOp_DeleteResource) return 500;
  // Held for the whole operation. The delete case below takes the same mutex again through
  // mgmt_delete_instance, so it has to be one that its holder may lock repeatedly.
  nimb_os_mtx_guard hold(lwm2m_mtx_agent_obj_init());
  MgmtObject *o = object_record(c, objectId, false, nullptr, 0);
  MgmtInstance *i = instance_record(o, c, instanceId, nullptr, false);
  // Handled before the check for a missing instance, which is the normal case here. An instance
  // that already exists is left alone and also answered with 201, so a create coming back from the
  // core does no harm.
  if (operation == DynamicOp_Create) {
    if (!i) instance_data(c, objectId, instanceId, nullptr, true);
    return 201;
  }
  if (!i || !c->Application) return 500;
  switch (operation) {
  case DynamicOp_Delete:
    DYN_WARN("Dynamic Delete Instance %d Required.", static_cast<int>(instanceId));
    mgmt_delete_instance(c, dynamic_core_delete_instance, objectId, instanceId);
    return 202;
  // Hands out the slot's own buffer, not a copy. It must be used before the next write or delete
  // of this value. A negative resource instance reads slot 0, matching write_value.
  case DynamicOp_Read: {
    DynamicValueRecord *v = value_record(i, resourceId);
    if (!data || !size || !v) return 500;
    int32_t ri = resourceInstanceId < 0 ? 0 : resourceInstanceId;
    if (ri >= DYNAMIC_RESOURCE_SLOTS) return 500;
    *data = v->Slots[ri].Buffer;
    *size = v->Slots[ri].Size;
    return 205;
  }
  case DynamicOp_Write: {
    DynamicValueRecord *v = value_record(i, resourceId);
    // The size must be strictly smaller than the Incoming buffer, so a value that would fill it
    // exactly is refused.
    if (!data || !*data || !size || !changed || !v || *size >= sizeof c->Application->Incoming) return 500;
    *changed = false;
    // Works on a copy because the data may point into the very slot that is about to be replaced,
    // for instance when it came from a read.
    memcpy(c->Application->Incoming, *data, *size);
    if (write_value(v, resourceInstanceId, c->Application->Incoming, *size) != 0) return 500;
    *changed = true;
    return 204;
  }
  // Nothing is executed here: the path is sent as a message to the agent's task, so 200 means only
  // that it was accepted for delivery. A resource instance of -1 travels as 4294967295.
  case DynamicOp_Execute: {
    if (!lwm2m_sm_is_active(c->AgentId)) return 500;
    auto *info = static_cast<lwm2m_info_record *>(nimb_os_malloc(sizeof(lwm2m_info_record)));
    if (!info) return 500;
    memset(info, 0, sizeof *info);
    info->type = 2;
    info->field[0] = static_cast<uint32_t>(objectId);
    info->field[1] = static_cast<uint32_t>(instanceId);
    info->field[2] = static_cast<uint32_t>(resourceId);
    info->field[3] = static_cast<uint32_t>(resourceInstanceId);
    // A result of 0 means the message now belongs to the receiver. After any other result it is
    // still owned here and has to be freed.
    if (ostra_lwm2m_primitive_send(getTaskIdentifier(0), OSTRA_INFO_IND, info) == 0) return 200;
    nimb_os_free(info);
    return 500;
  }
  // Creating or deleting an optional resource is only acknowledged, with 201 or 202; the value
  // records are not changed.
  default: return operation == DynamicOp_CreateResource ? 201 : 202;
  }
}

}  // extern "C"
