// Object 2: which server may do what on each object instance.
#include "lwm2m_acl_object.h"

#include <string.h>

#include "lwm2m_server_object.h"

#define LWM2M_SRC "lwm2m_acl_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

AclInstance *find(Lwm2mAclObject *acl, int32_t id) {
  LWM2M_LIST_FOR(AclInstance, a, &acl->Instances)
  if (a->InstanceID == id) return a;
  return nullptr;
}

int count(const Lwm2mAclObject *acl) {
  int n = 0;
  LWM2M_LIST_FOR(const AclInstance, a, &acl->Instances) n++;
  return n;
}

// The server's own entry, else the default one; the last equal entry counts.
AclRight *right_of(AclInstance *a, int32_t ssid) {
  AclRight *own = nullptr, *def = nullptr;
  LWM2M_LIST_FOR(AclRight, r, &a->Rights) {
    if (r->ShortServerID == ssid) own = r;
    if (r->ShortServerID == 0) def = r;
  }
  return own ? own : def;
}

void free_instance(AclInstance *a) {
  while (!lwm2m_list_empty(&a->Rights)) {
    Lwm2mList *r = a->Rights.next;
    lwm2m_list_remove(r);
    nimb_os_free(r);
  }
  lwm2m_list_remove(&a->list);
  nimb_os_free(a);
}

int32_t take_int(const uint8_t *value, uint16_t size) {
  int32_t v = 0;
  if (size < 4) LWM2M_ERR("Source size is insufficient in Write (expect %d, got %d)", 4, size);
  // Never filled from beyond the value.
  memcpy(&v, value, size < 4 ? size : 4);
  return v;
}

int write_value(Lwm2mCoreData *core, int32_t o, int32_t i, int32_t r, int32_t ri, const void *v, uint32_t n) {
  if (!core) return 0;
  if (!store_exists(core->Store, o, i, r) && store_create_resource(core->Store, o, i, r) < 0) return -1;
  object_tree_add_resource_instance(core->Objects, o, i, r, ri);
  return store_set_value(core->Store, o, i, r, ri, n, v, 0, n, nullptr) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

void acl_object_init(Lwm2mAclObject *acl, Lwm2mCoreData *core) {
  memset(acl, 0, sizeof *acl);
  lwm2m_list_init(&acl->Instances);
  acl->Core = core;
}

int acl_define_object(DefinitionRegistry *registry) {
  const ObjectOperationHandlers oh = {Lwm2mACL_ObjectDeleteHandler, Lwm2mACL_ObjectCreateHandler};
  const ResourceOperationHandlers rh = {Lwm2mACL_WriteHandler, Lwm2mACL_ReadHandler, nullptr, nullptr};
  if (definition_define_object(registry, "LWM2MAccessControl", LWM2M_OBJ_ACL, 65535, 0, &oh) != 0) return -1;
  const struct {
    const char *name;
    int id;
    uint16_t max, min;
    ResourceOperations op;
  } res[] = {{"ObjectID", 0, 1, 1, Operations_R},
             {"ObjectInstanceID", 1, 1, 1, Operations_R},
             {"ACL", 2, 100, 0, Operations_RW},
             {"AccessControlOwner", 3, 1, 1, Operations_RW}};
  for (const auto &r : res)
    if (definition_define_resource(registry, r.name, LWM2M_OBJ_ACL, r.id, ResourceTypeEnum_TypeInteger, r.max, r.min,
                                   r.op, &rh, nullptr) != 0)
      return -1;
  return 0;
}

int Lwm2mACL_ObjectCreateHandler(void *context, int32_t, int32_t instanceId) {
  auto *acl = static_cast<Lwm2mAclObject *>(context);
  if (!acl || instanceId < 0) return -1;
  if (find(acl, instanceId)) return instanceId;
  if (count(acl) >= LWM2M_ACL_MAX_INSTANCES) {
    LWM2M_ERR("Failed to add acl info. MAX INSTANCES reached. InstanceID %d.", static_cast<int>(instanceId));
    return -1;
  }
  auto *a = static_cast<AclInstance *>(nimb_os_malloc(sizeof(AclInstance)));
  if (!a) {
    LWM2M_ERR("Failed to allocate memory for acl object. InstanceID %d.", static_cast<int>(instanceId));
    return -1;
  }
  memset(a, 0, sizeof *a);
  lwm2m_list_init(&a->list);
  lwm2m_list_init(&a->Rights);
  a->InstanceID = instanceId;
  lwm2m_list_append(&acl->Instances, &a->list);
  server_request_update(acl->Server, LWM2M_SERVER_ALL, ServerUpdate_Objects);
  return instanceId;
}

int Lwm2mACL_ObjectDeleteHandler(void *context, int32_t objectId, int32_t instanceId) {
  auto *acl = static_cast<Lwm2mAclObject *>(context);
  if (!acl || objectId != LWM2M_OBJ_ACL) {
    LWM2M_ERR("OstraACL_ObjectDeleteHandler Invalid OIR: %d/%d/%d", static_cast<int>(objectId),
              static_cast<int>(instanceId), -1);
    return 500;
  }
  if (instanceId == -1) {
    int result = 202;
    while (!lwm2m_list_empty(&acl->Instances)) {
      int r = Lwm2mACL_ObjectDeleteHandler(acl, objectId, reinterpret_cast<AclInstance *>(acl->Instances.next)->InstanceID);
      if (r != 202) return r;
    }
    return result;
  }
  AclInstance *a = find(acl, instanceId);
  if (!a) return 202;
  LWM2M_DBG("Calling ObjectStore_Delete for %d/%d", LWM2M_OBJ_ACL, static_cast<int>(instanceId));
  if (acl->Core) {
    store_delete(acl->Core->Store, LWM2M_OBJ_ACL, instanceId, -1, -1);
    object_tree_remove(acl->Core->Objects, LWM2M_OBJ_ACL, instanceId, -1, -1);
  }
  free_instance(a);
  return 202;
}

int Lwm2mACL_ReadHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                         int32_t resourceInstanceId, const void **value, uint16_t *size) {
  if (!value || !size) return 500;
  *value = nullptr;
  *size = 0;
  auto *acl = static_cast<Lwm2mAclObject *>(context);
  AclInstance *a = acl && objectId == LWM2M_OBJ_ACL ? find(acl, instanceId) : nullptr;
  if (!a) return 205;
  switch (resourceId) {
  case 0: *value = &a->ObjectID; break;
  case 1: *value = &a->ObjectInstanceID; break;
  case 2: {
    AclRight *r = nullptr;
    LWM2M_LIST_FOR(AclRight, e, &a->Rights)
    if (e->ShortServerID == resourceInstanceId) r = e;
    if (r) *value = &r->Rights;
    break;
  }
  case 3: *value = &a->Owner; break;
  default: break;
  }
  if (*value) *size = 4;
  return 205;
}

int Lwm2mACL_WriteHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                          int32_t resourceInstanceId, const uint8_t *value, uint16_t size, bool *changed) {
  auto *acl = static_cast<Lwm2mAclObject *>(context);
  AclInstance *a = acl && objectId == LWM2M_OBJ_ACL ? find(acl, instanceId) : nullptr;
  if (!a || (size && !value)) return -1;
  int taken;
  switch (resourceId) {
  case 0:
  case 1:
  case 3: {
    int32_t v = take_int(value, size);
    (resourceId == 0 ? a->ObjectID : resourceId == 1 ? a->ObjectInstanceID : a->Owner) = v;
    LWM2M_DBG("ACL write: /%d/%d/%d/%d=%d.", static_cast<int>(objectId), static_cast<int>(instanceId),
              static_cast<int>(resourceId), static_cast<int>(resourceInstanceId), static_cast<int>(v));
    taken = size < 4 ? size : 4;
    break;
  }
  case 2: {
    if (size < 1) {
      LWM2M_ERR("Source size is insufficient in Write (expect %d, got %d)", 1, size);
      return -1;
    }
    AclRight *r = nullptr;
    LWM2M_LIST_FOR(AclRight, e, &a->Rights)
    if (e->ShortServerID == resourceInstanceId) r = e;
    if (!r) {
      r = static_cast<AclRight *>(nimb_os_malloc(sizeof(AclRight)));
      if (!r) {
        LWM2M_ERR("Failed to allocate memory for acl object (instanceID %d)", static_cast<int>(instanceId));
        return -1;
      }
      memset(r, 0, sizeof *r);
      r->ShortServerID = resourceInstanceId;
      lwm2m_list_append(&a->Rights, &r->list);
    }
    r->Rights = value[0];
    taken = 1;
    break;
  }
  default:
    LWM2M_ERR("Unhandled write to resource %d", static_cast<int>(resourceId));
    return -1;
  }
  if (changed && taken > 0) *changed = true;
  return taken;
}

int acl_check(Lwm2mAclObject *acl, int32_t shortServerId, uint32_t operation, int32_t objectId, int32_t instanceId) {
  if (!acl) return 401;
  if (!acl->AclEnabled && !acl->AclTestEnabled) return 200;
  if (objectId == LWM2M_OBJ_ACL && operation != AclRight_Write && operation != AclRight_Delete) return 200;
  if (acl->AclTestEnabled && objectId != LWM2M_OBJ_ACL && objectId != 16) return 200;
  if ((acl->Server ? server_count(acl->Server) : acl->ServerCount) == 1) return 200;
  if (operation == AclRight_Create || instanceId < 0) instanceId = LWM2M_ACL_WHOLE_OBJECT;
  if (objectId == LWM2M_OBJ_ACL) {
    AclInstance *a = find(acl, instanceId);
    if (!a) {
      LWM2M_ERR("Operation %d on ACLOBject. No info detected.", static_cast<int>(operation));
      return 401;
    }
    if (a->Owner != shortServerId) {
      LWM2M_ERR("Operation %d on ACLOBject. SSID %d is not the owner [%d].", static_cast<int>(operation),
                static_cast<int>(shortServerId), static_cast<int>(a->Owner));
      return 401;
    }
    return 200;
  }
  int result = 401;
  LWM2M_LIST_FOR(AclInstance, a, &acl->Instances) {
    if (a->ObjectID != objectId || a->ObjectInstanceID != instanceId) continue;
    if (a->Owner == shortServerId) {
      result = 200;
      continue;
    }
    AclRight *r = right_of(a, shortServerId);
    if (!r) {
      LWM2M_ERR("Operation %d on Object %d. No ACL info found.", static_cast<int>(operation),
                static_cast<int>(objectId));
      continue;
    }
    result = (r->Rights & operation) ? 200 : 401;
  }
  return result;
}

AclInstance *acl_find_by_object_instance(Lwm2mAclObject *acl, int32_t objectId, int32_t objectInstanceId) {
  if (!acl) return nullptr;
  LWM2M_LIST_FOR(AclInstance, a, &acl->Instances)
  if (a->ObjectID == objectId && a->ObjectInstanceID == objectInstanceId) return a;
  return nullptr;
}

int32_t acl_lowest_free_instance_id(Lwm2mAclObject *acl) {
  int32_t id = 1;
  while (acl && find(acl, id)) id++;
  return id;
}

int acl_add_entry(Lwm2mAclObject *acl, int32_t objectId, int32_t objectInstanceId, uint32_t rights,
                  int32_t shortServerId) {
  if (!acl) return -1;
  AclInstance *a = acl_find_by_object_instance(acl, objectId, objectInstanceId);
  if (!a) {
    int32_t id = Lwm2mACL_ObjectCreateHandler(acl, LWM2M_OBJ_ACL, acl_lowest_free_instance_id(acl));
    if (id < 0) return -1;
    a = find(acl, id);
    a->Owner = shortServerId;
    a->ObjectID = objectId;
    a->ObjectInstanceID = objectInstanceId;
  }
  // The instance in the core: its store values and object tree entries.
  Lwm2mCoreData *core = acl->Core;
  if (core && !store_exists(core->Store, LWM2M_OBJ_ACL, a->InstanceID, -1)) {
    store_create_instance(core->Store, LWM2M_OBJ_ACL, a->InstanceID, 65535);
    object_tree_add_instance(core->Objects, LWM2M_OBJ_ACL, a->InstanceID);
  }
  int32_t fields[3] = {a->ObjectID, a->ObjectInstanceID, a->Owner};
  const int ids[3] = {0, 1, 3};
  for (int k = 0; k < 3; k++)
    if (write_value(core, LWM2M_OBJ_ACL, a->InstanceID, ids[k], 0, &fields[k], 4) != 0) return -1;
  uint8_t byte = static_cast<uint8_t>(rights);
  if (Lwm2mACL_WriteHandler(acl, LWM2M_OBJ_ACL, a->InstanceID, 2, shortServerId, &byte, 1, nullptr) != 1) return -1;
  if (write_value(core, LWM2M_OBJ_ACL, a->InstanceID, 2, shortServerId, &byte, 1) != 0) return -1;
  return a->InstanceID;
}

int acl_delete_entry(Lwm2mAclObject *acl, int32_t objectId, int32_t objectInstanceId) {
  AclInstance *a = acl_find_by_object_instance(acl, objectId, objectInstanceId);
  if (!a) return 500;
  return Lwm2mACL_ObjectDeleteHandler(acl, LWM2M_OBJ_ACL, a->InstanceID);
}

void acl_destroy_list(Lwm2mAclObject *acl) {
  if (!acl) return;
  Lwm2mList *n = acl->Instances.next;
  while (n != &acl->Instances) {
    Lwm2mList *next = n->next;
    int32_t id = reinterpret_cast<AclInstance *>(n)->InstanceID;
    if (Lwm2mACL_ObjectDeleteHandler(acl, LWM2M_OBJ_ACL, id) != 202)
      LWM2M_ERR("Lwm2mACL_ObjectDeleteHandler %d/%d fails", LWM2M_OBJ_ACL, static_cast<int>(id));
    n = next;
  }
  if (lwm2m_list_empty(&acl->Instances)) lwm2m_list_init(&acl->Instances);
}

}  // extern "C"
