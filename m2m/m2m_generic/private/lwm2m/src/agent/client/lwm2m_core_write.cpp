// The client core's writes: the checks a payload passes before anything is
// written, the writes of resources and instances, the creation of instances
// and resources, execute, and the values behind them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_client_core.h"
#include "lwm2m_core_objects.h"
#include "lwm2m_mgmt_data.h"
#include "lwm2m_core_request_util.h"
#include "lwm2m_serdes.h"
#include "lwm2m_storage.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_SRC "CORE"

using namespace lwm2m_rq;

namespace {

// Removes the resource instances of /o/i/r that node does not name, from the
// store and the tree.
void drop_instances_left_out(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, const TreeNode *node) {
  ObjectTreeIterator it = {o, i, r, -1};
  int32_t ri = object_tree_next_resource_instance(Lwm2mCore_DataOf(core, o)->Objects, &it);
  while (ri >= 0) {
    int32_t next = object_tree_next_resource_instance(Lwm2mCore_DataOf(core, o)->Objects, &it);
    bool kept = false;
    for (TreeNode *c = tree_node_first_child(node); c && !kept; c = tree_node_next_child(node, c)) kept = c->ID == ri;
    if (!kept) {
      store_delete(Lwm2mCore_DataOf(core, o)->Store, o, i, r, ri);
      object_tree_remove(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, ri);
    }
    ri = next;
  }
}

// A resource of several instances that must hold some is made with them:
// 0 up to its minimum. One whose values the store keeps starts each with
// its type's default, so that a read finds every instance the tree lists.
// A single resource's instance 0 is implied by its reads and its saving.
void add_minimum_instances(Lwm2mCore *core, const ResourceDefinition *d, int32_t o, int32_t i, int32_t r) {
  if (d->MinimumInstances == 0 || d->MaximumInstances < 2 || (d->Operation & Operations_E)) return;
  const bool stored = !d->Live && !d->StaticData;
  const void *value = nullptr;
  int size = 0;
  if (stored && (definition_default_value(d, &value, &size) != 0 || size < 0)) value = nullptr, size = 0;
  for (int32_t ri = 0; ri < (int32_t)d->MinimumInstances; ++ri) {
    if (object_tree_add_resource_instance(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, ri) != 0) return;
    if (!stored || store_value_size(Lwm2mCore_DataOf(core, o)->Store, o, i, r, ri) >= 0) continue;
    bool changed = false;
    store_set_value(Lwm2mCore_DataOf(core, o)->Store, o, i, r, ri, (uint32_t)size, value, 0, (uint32_t)size,
                    &changed);
  }
}

}  // namespace

extern "C" {

// ---- the checks before a write ----
int Lwm2mCore_CheckWriteResource(Lwm2mCore *core, int mode, const TreeNode *node, int32_t o, int32_t i,
                                 bool creating) {
  if (!core) {
    LWM2M_ERR("Error context pointer input arg is NULL");
    return 500;
  }
  if (!node) {
    LWM2M_ERR("Error resourceNode input arg is NULL");
    return 500;
  }
  const int32_t r = node->ID;
  if (mode == requester_server && o == 0) {
    LWM2M_ERR("Permissions do not allow writing to %d/%d/%d\n", (int)o, (int)i, (int)r);
    return 401;
  }
  ResourceDefinition *d = resource_def(core, o, r);
  if (!d) {
    LWM2M_ERR("Resource definition not found for object ID %d, resource ID %d\n", (int)o, (int)r);
    return 404;
  }
  const bool exists = Lwm2mCore_Exists(core, o, i, r) != 0;
  if (node->Create && exists) {
    LWM2M_ERR("Cannot create resource /%d/%d/%d: resource already exists\n", (int)o, (int)i, (int)r);
    return 400;
  }
  if (mode == requester_server && !(d->Operation & Operations_W) && !creating) {
    LWM2M_ERR("Permissions do not allow writing to %d/%d/%d\n", (int)o, (int)i, (int)r);
    return 405;
  }
  int fresh = 0;
  for (TreeNode *ri = tree_node_first_child(node); ri; ri = tree_node_next_child(node, ri)) {
    if (exists && object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, ri->ID)) continue;
    if (ri->ID != 0 && d->MaximumInstances < 2) {
      LWM2M_ERR("Permissions do not allow for creation of multiple instances of %d/%d/%d/%d\n", (int)o, (int)i,
                (int)r, (int)ri->ID);
      return 405;
    }
    ++fresh;
  }
  // A replace leaves just the payload's instances: they are the total (the
  // new ones alone would find a full replace short of its minimum).
  const int total = node->Replace ? tree_node_child_count(node)
                                  : fresh + Lwm2mCore_CountResourceInstances(core, o, i, r);
  if (total > d->MaximumInstances) {
    LWM2M_ERR("Too many resource instances for resource %d/%d/%d\n", (int)o, (int)i, (int)r);
    return 405;
  }
  if (total < d->MinimumInstances && !(d->Operation & Operations_E)) {
    LWM2M_ERR("Not enough resource instances for resource %d/%d/%d\n", (int)o, (int)i, (int)r);
    return 405;
  }
  return 200;
}

int Lwm2mCore_CheckWriteObjectInstance(Lwm2mCore *core, int mode, const TreeNode *node, int32_t o, bool creating) {
  if (!core || !node) return 500;
  creating = creating || node->Create;
  ObjectDefinition *d = definition_lookup_object(Lwm2mCore_DataOf(core, o)->Definitions, o);
  if (!d) {
    LWM2M_ERR("definition not found\n");
    return 404;
  }
  const int32_t i = node->ID;
  if (creating && Lwm2mCore_Exists(core, o, i, -1)) {
    LWM2M_ERR("Cannot create object instance /%d/%d: Already exists\n", (int)o, (int)i);
    return 400;
  }
  if (d->MaximumInstances < 2 && i != 0 && !creating) {
    LWM2M_ERR("Permissions do not allow for creation of multiple instances of %d\n", (int)o);
    return 405;
  }
  if (creating && object_tree_count_instances(Lwm2mCore_DataOf(core, o)->Objects, o) >= d->MaximumInstances) {
    LWM2M_ERR("Cannot create object instance: object %d already contains a maximum number of instances\n", (int)o);
    return 405;
  }
  for (TreeNode *res = tree_node_first_child(node); res; res = tree_node_next_child(node, res)) {
    int c = Lwm2mCore_CheckWriteResource(core, mode, res, o, i, creating);
    if (c != 200) return c;
  }
  return 200;
}

int Lwm2mCore_CheckWriteObject(Lwm2mCore *core, int mode, const TreeNode *node, bool creating) {
  if (!core || !node) return 500;
  const int32_t o = node->ID;
  const ObjectDefinition *d = definition_lookup_object(Lwm2mCore_DataOf(core, o)->Definitions, o);
  const int existing = object_tree_count_instances(Lwm2mCore_DataOf(core, o)->Objects, o);
  int fresh = 0;
  for (TreeNode *inst = tree_node_first_child(node); inst; inst = tree_node_next_child(node, inst)) {
    int c = Lwm2mCore_CheckWriteObjectInstance(core, mode, inst, o, creating);
    if (c != 200) return c;
    // The instances the payload creates count against the maximum together:
    // each alone finds room beside the ones that exist.
    if (d && (creating || inst->Create) && !Lwm2mCore_Exists(core, o, inst->ID, -1) &&
        existing + ++fresh > d->MaximumInstances) {
      LWM2M_ERR("Cannot create object instance: object %d already contains a maximum number of instances\n",
                (int)o);
      return 405;
    }
  }
  return 200;
}

// ---- writing ----
namespace {
// A request's value: one the agent's object interface keeps (white-listed)
// is its own, which stores, saves and reports the change itself. The object
// interface's own access writes the core's value through the primitive, so
// the hand-over is made here, on the requests' path.
int set_value(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, int32_t ri, const void *value, uint16_t length) {
  const Lwm2mCustomValues *cv = lwm2m_custom_values();
  if (cv && cv->Check && cv->Write && cv->Check(o, i, r, ri < 0 ? 0 : ri) == 0) {
    int w = cv->Write(o, i, r, ri < 0 ? 0 : ri, value, length);
    core_last_result_set(w == 0 || w == -100 ? 204 : 400);
    return w == 0 || w == -100 ? 0 : -1;
  }
  return Lwm2mCore_SetResourceInstanceValue(core, o, i, r, ri, value, length);
}

// One resource of a write; save: the change goes to the agent's storage at
// once (an instance write saves its instance once, when it is whole).
int write_resource(Lwm2mCore *core, TreeNode *node, int32_t o, int32_t i, bool replace, bool save) {
  if (!core || !node) return 500;
  const int32_t r = node->ID;
  ResourceDefinition *d = resource_def(core, o, r);
  if ((replace || node->Create) && d && !Lwm2mCore_Exists(core, o, i, r) &&
      Lwm2mCore_CreateOptionalResource(core, o, i, r) != 0) {
    LWM2M_ERR("Failed to create optional resource: /%d/%d/%d\n", (int)o, (int)i, (int)r);
    return core_last_result();
  }
  // A live resource's handler keeps its value: only the store's are cleared.
  // A replace drops the resource instances the node leaves out; the
  // resource itself stays, and so do its observers (a delete and a new
  // resource would cancel every observation of it).
  if (node->Replace && d && !d->Live && Lwm2mCore_Exists(core, o, i, r)) {
    drop_instances_left_out(core, o, i, r, node);
  }
  for (TreeNode *ri = tree_node_first_child(node); ri; ri = tree_node_next_child(node, ri)) {
    uint16_t n = 0;
    const uint8_t *v = tree_node_get_value(ri, &n);
    if ((v == nullptr) != (n == 0) && n != 0) continue;  // a value without its length, or the reverse
    LWM2M_DBG("Writing resource /%d/%d/%d-%d\n", (int)o, (int)i, (int)r, (int)ri->ID);
    if (set_value(core, o, i, r, ri->ID, v, n) != 0) {
      LWM2M_ERR("Failed to set resource /%d/%d/%d-%d value\n", (int)o, (int)i, (int)r, (int)ri->ID);
      uint16_t last = core_last_result();
      return is_2xx(last) ? 500 : last;
    }
  }
  if (save) Lwm2mCore_SaveAfterWrite(core, o, i);
  return 204;
}
}  // namespace

extern "C" int Lwm2mCore_WriteResource(Lwm2mCore *core, TreeNode *node, int32_t o, int32_t i, bool replace) {
  return write_resource(core, node, o, i, replace, true);
}

int Lwm2mCore_WriteObjectInstance(Lwm2mCore *core, TreeNode *node, int32_t o, bool creating, bool resourceReplace,
                                  bool instanceReplace, int32_t *instanceId) {
  if (!core) {
    LWM2M_ERR("Error: contex input argument is NULL");
    return 500;
  }
  if (!node) {
    LWM2M_ERR("Error: instance node input argument is NULL");
    return 500;
  }
  if (!instanceId) {
    LWM2M_ERR("Error: output param newObjectInstanceID is NULL");
    return 500;
  }
  int32_t i = node->ID;
  int result = 204;
  if (!instanceReplace) {
    if (creating || node->Create) {
      // The maker's dynamic objects make their instances themselves, with
      // the value records and access rights that go with them.
      if (core->BuiltIn && mgmt_is_dynamic_object(core->BuiltIn, o) == 0) {
        if (dynamic_create_instance(core->BuiltIn, o, i) != 0) {
          LWM2M_ERR("Failed to create dynamic object instance for objectID %hu\n", (uint16_t)o);
          *instanceId = -1;
          return 400;
        }
      } else if (Lwm2mCore_CreateObjectInstance(core, o, i) < 0) {
        LWM2M_ERR("Failed to create object instance for objectID %hu\n", (uint16_t)o);
        *instanceId = -1;
        return 400;
      }
      result = 201;
    }
  } else if (i == -1 || !Lwm2mCore_Exists(core, o, i, -1)) {
    i = Lwm2mCore_CreateObjectInstance(core, o, i == -1 ? Lwm2mCore_GetNextFreeObjectInstanceID(core, o, 0) : i);
    if (i < 0) {
      LWM2M_ERR("Failed to create object instance\n");
      *instanceId = -1;
      return 400;
    }
    node->ID = i;
    result = 201;
  }
  *instanceId = i;
  if (i == -1) LWM2M_ERR("Object instance ID is -1\n");
  for (TreeNode *res = tree_node_first_child(node); res; res = tree_node_next_child(node, res)) {
    if (instanceReplace) Lwm2mCore_PruneResourceInstances(core, o, i, res->ID, res);
    int c = write_resource(core, res, o, i, resourceReplace, false);
    if (!is_2xx(c)) return c;
  }
  Lwm2mCore_SaveAfterWrite(core, o, i);
  return result;
}

int Lwm2mCore_WriteObject(Lwm2mCore *core, TreeNode *node, bool creating, bool replace, int32_t *instanceId) {
  if (!core || !node || !instanceId) return 500;
  int code = 400;
  for (TreeNode *inst = tree_node_first_child(node); inst; inst = tree_node_next_child(node, inst)) {
    code = Lwm2mCore_WriteObjectInstance(core, inst, node->ID, creating, replace, replace, instanceId);
    if (!is_2xx(code)) break;
  }
  return code;
}

int Lwm2mCore_PrepareInstanceReplace(Lwm2mCore *core, int32_t o, int32_t i, TreeNode *node) {
  if (!core || !node) return 400;
  ObjectDefinition *od = definition_lookup_object(Lwm2mCore_DataOf(core, o)->Definitions, o);
  if (!od) return 400;
  for (Lwm2mList *l = od->Resources.next; l != &od->Resources; l = l->next) {
    auto *d = reinterpret_cast<ResourceDefinition *>(l);
    const int32_t r = (int32_t)d->ResourceID;
    bool present = false;
    for (TreeNode *c = tree_node_first_child(node); c && !present; c = tree_node_next_child(node, c))
      present = c->ID == r;
    if (present || (d->Operation & Operations_E)) continue;
    // A live resource is its handler's; a replace does not take it away.
    if (d->Live) continue;
    if (d->MinimumInstances == 0) {
      if (Lwm2mCore_Exists(core, o, i, r)) Lwm2mCore_Delete(core, requester_server, o, i, r, -1, true);
      continue;
    }
    TreeNode *res = d->DefaultValueNode ? tree_node_clone(d->DefaultValueNode) : tree_node_new();
    if (!res) return 500;
    tree_node_set_type(res, Lwm2mTreeNodeType_Resource);
    tree_node_set_id(res, r);
    tree_node_set_definition(res, d);
    if (!d->DefaultValueNode && d->MaximumInstances < 2) {
      const void *value = nullptr;
      int size = 0;
      TreeNode *ri = tree_node_new();
      if (!ri) {
        tree_node_delete(res);
        return 500;
      }
      tree_node_set_type(ri, Lwm2mTreeNodeType_ResourceInstance);
      tree_node_set_id(ri, 0);
      if (definition_default_value(d, &value, &size) == 0 && value && size > 0)
        tree_node_set_value(ri, value, (uint16_t)size);
      tree_node_add_child(res, ri);
    }
    tree_node_add_child(node, res);
  }
  return 200;
}

int Lwm2mCore_PruneResourceInstances(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, const TreeNode *node) {
  if (!core || !node) return 400;
  ResourceDefinition *d = resource_def(core, o, r);
  if (!d || d->MaximumInstances < 2) return 200;
  drop_instances_left_out(core, o, i, r, node);
  return 200;
}

// ---- creation ----
int Lwm2mCore_CreateObjectInstance(Lwm2mCore *core, int32_t o, int32_t i) {
  if (!core) return -1;
  int code = 201;
  if (i == -1) {
    LWM2M_ERR("Create object instance /%d/%d failed. Invalid Instance ID", (int)o, (int)i);
    code = 500;
  } else if (!Lwm2mCore_Exists(core, o, i, -1)) {
    ObjectDefinition *d = definition_lookup_object(Lwm2mCore_DataOf(core, o)->Definitions, o);
    if (!d) {
      LWM2M_ERR("No definition for object ID %d\n", (int)o);
      code = 404;
    } else if (d->Handlers.New) {
      int id = d->Handlers.New(Lwm2mCore_HandlerContextOf(core, o), o, i);
      if (id < 0) {
        LWM2M_ERR("Could not create Object /%d/%d\n", (int)o, (int)i);
        code = 500;
      } else {
        i = id;
      }
    } else if (d->Callback) {
      uint32_t size = d->MaximumInstances;
      void *data = nullptr;
      bool changed = false;
      int c = d->Callback(Lwm2mCore_DataOf(core, o)->HandlerClient, op_create, o, i, -1, -1, &data, &size, &changed);
      if (c != 201) {
        LWM2M_ERR("Create object /%d/%d failed, handler returned %d (expected %d)\n", (int)o, (int)i, c, 201);
        code = c >= 400 ? c : 500;
      }
    } else {
      LWM2M_ERR("No hander defined for Object ID %d\n", (int)o);
      code = 404;
    }
    if (code == 201 && Lwm2mCore_RegisterObjectInstance(core, o, i) != 201) code = 500;
  }
  core_last_result_set((uint16_t)code);
  return code == 201 ? i : -1;
}

int Lwm2mCore_RegisterObjectInstance(Lwm2mCore *core, int32_t o, int32_t i) {
  if (!core) return 500;
  if (object_tree_add_instance(Lwm2mCore_DataOf(core, o)->Objects, o, i) != 0) return 500;
  ObjectDefinition *d = definition_lookup_object(Lwm2mCore_DataOf(core, o)->Definitions, o);
  // The store holds the values of the resources that no handler keeps, so
  // its instance is there whoever created the instance.
  if (d && !store_exists(Lwm2mCore_DataOf(core, o)->Store, o, i, -1) &&
      store_create_instance(Lwm2mCore_DataOf(core, o)->Store, o, i, d->MaximumInstances) < 0)
    return 500;
  Lwm2m_MarkObserversChanged(&core->Observers, o, i, -1, 0);
  Lwm2m_SetUpdateRegistration(core);
  int code = 201;
  if (!d) return code;
  for (Lwm2mList *l = d->Resources.next; l != &d->Resources; l = l->next) {
    auto *rd = reinterpret_cast<ResourceDefinition *>(l);
    const int32_t r = (int32_t)rd->ResourceID;
    // Executable resources hold no value, yet they exist with their instance.
    if (rd->MinimumInstances == 0 && !(rd->Operation & Operations_E)) continue;
    if (Lwm2mCore_Exists(core, o, i, r)) continue;
    if (rd->Operation & Operations_E) {
      Lwm2mCore_RegisterResource(core, o, i, r);
      continue;
    }
    if (Lwm2mCore_CreateOptionalResource(core, o, i, r) != 0) {
      if (core_last_result() == 404)
        LWM2M_ERR("No resource definition for object %d resource %d\n", (int)o, (int)r);
      else
        LWM2M_ERR("Failed to create optional resource for object %d instance %d resource %d\n", (int)o, (int)i,
                  (int)r);
      code = 500;
    }
  }
  return code;
}

int Lwm2mCore_CreateOptionalResource(Lwm2mCore *core, int32_t o, int32_t i, int32_t r) {
  if (!core) return -1;
  ResourceDefinition *d = resource_def(core, o, r);
  int code = 201;
  if (!d) {
    LWM2M_ERR("No resource definition for object ID %d resource ID %d\n", (int)o, (int)r);
    code = 404;
  } else if (Lwm2mCore_Exists(core, o, i, r)) {
    LWM2M_ERR("Resource already exists %d/%d/%d\n", (int)o, (int)i, (int)r);
    code = 405;
  } else if (!Lwm2mCore_Exists(core, o, i, -1)) {
    LWM2M_ERR("Object instance %d/%d does not exist for resource %d \n", (int)o, (int)i, (int)r);
    code = 405;
  } else if (d->Handlers.CreateOptionalResource) {
    if (d->Handlers.CreateOptionalResource(Lwm2mCore_HandlerContextOf(core, o), o, i, r) >= 0)
      Lwm2mCore_RegisterResource(core, o, i, r);
  } else if (Lwm2mCore_HandlerContextOf(core, o) != core) {
    // A built-in object's record holds every resource of its instance.
    Lwm2mCore_RegisterResource(core, o, i, r);
  } else if (d->Callback) {
    void *data = nullptr;
    uint32_t size = 0;
    bool changed = false;
    int c = d->Callback(Lwm2mCore_DataOf(core, o)->HandlerClient, op_create_resource, o, i, r, -1, &data, &size, &changed);
    if (c != 201) {
      LWM2M_ERR("Create resource %d/%d/%d failed, handler returned %d (expected %d)\n", (int)o, (int)i, (int)r, c,
                201);
      code = c >= 400 ? c : 500;
    } else {
      Lwm2mCore_RegisterResource(core, o, i, r);
      add_minimum_instances(core, d, o, i, r);
    }
  } else {
    LWM2M_ERR("Resource definition for object ID %d resource ID %d does not have a handler\n", (int)o, (int)r);
    code = 404;
  }
  core_last_result_set((uint16_t)code);
  return code == 201 ? 0 : -1;
}

int Lwm2mCore_RegisterResource(Lwm2mCore *core, int32_t o, int32_t i, int32_t r) {
  if (!core) return -1;
  if (object_tree_add_resource(Lwm2mCore_DataOf(core, o)->Objects, o, i, r) != 0) return -1;
  if (definition_resource_type(Lwm2mCore_DataOf(core, o)->Definitions, o, r) != ResourceTypeEnum_TypeNone)
    Lwm2m_MarkObserversChanged(&core->Observers, o, i, r, 0);
  return 0;
}

int32_t Lwm2mCore_GetNextFreeObjectInstanceID(Lwm2mCore *core, int32_t o, int32_t start) {
  if (!core || o < 0 || o > 0xFFFE || start >= 0xFFFF || start < -1) return -1;
  int32_t id = start < 0 ? 0 : start;
  while (id < 0xFFFF && object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, id, -1, -1)) ++id;
  // 0xFFFF is no instance id: it stands for "none" in the TLV and the paths.
  return id >= 0xFFFF ? -1 : id;
}

int Lwm2mCore_ExecuteResource(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, const uint8_t *payload, int length) {
  ResourceDefinition *d = core ? resource_def(core, o, r) : nullptr;
  if (!d) return -1;
  if (d->Handlers.Execute)
    return d->Handlers.Execute(Lwm2mCore_HandlerContextOf(core, o), o, i, r, payload, (uint16_t)length);
  if (!d->Callback) return -1;
  void *data = const_cast<uint8_t *>(payload);
  uint32_t size = (uint32_t)length;
  bool changed = false;
  int c = d->Callback(Lwm2mCore_DataOf(core, o)->HandlerClient, op_execute, o, i, r, -1, &data, &size, &changed);
  if (c != 200 && c != 204) {
    LWM2M_ERR("Execute on %d/%d/%d failed, handler returned %d (expected %d)\n", (int)o, (int)i, (int)r, c, 200);
    return -1;
  }
  return 1;
}

int Lwm2mCore_CountResourceInstances(Lwm2mCore *core, int32_t o, int32_t i, int32_t r) {
  return core ? object_tree_count_resource_instances(Lwm2mCore_DataOf(core, o)->Objects, o, i, r) : 0;
}

// ---- values ----
int Lwm2mCore_SetResourceInstanceValue(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, int32_t ri,
                                       const void *value, uint16_t length) {
  ResourceDefinition *d = core ? resource_def(core, o, r) : nullptr;
  if (!d || (!d->Handlers.Write && !d->Callback)) {
    LWM2M_ERR("No resource definition for object ID %d resource ID %d\n", (int)o, (int)r);
    core_last_result_set(404);
    return -1;
  }
  bool changed = false;
  int code;
  if (d->Handlers.Write) {
    code = d->Handlers.Write(Lwm2mCore_HandlerContextOf(core, o), o, i, r, ri, static_cast<const uint8_t *>(value),
                             length, &changed) >= 0
               ? 204
               : 400;
  } else {
    void *data = const_cast<void *>(value);
    uint32_t size = length;
    code = d->Callback(Lwm2mCore_DataOf(core, o)->HandlerClient, op_write, o, i, r, ri, &data, &size, &changed);
    if (code != 204)
      LWM2M_ERR("Write on %d/%d/%d failed, handler returned %d (expected %d)\n", (int)o, (int)i, (int)r, code, 204);
  }
  if (code == 204) {
    object_tree_add_resource_instance(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, ri);
    if (changed) {
      Lwm2m_MarkObserversChanged(&core->Observers, o, i, r, 0);
      // The monitoring indication is the agent's: without its state machine
      // there is no one to tell.
      if (lwm2m_sm_exists()) {
        lwm2m_monitor_key key = {(uint16_t)o, (uint16_t)i, (uint16_t)r, (uint16_t)ri};
        int32_t m = lwm2m_monitor_check(&key);
        if (m != 0 && m != -3) LWM2M_ERR("Impossible to send Primitive for monitoring; cause(%d)", (int)m);
      }
    }
  }
  core_last_result_set((uint16_t)code);
  return code == 204 ? 0 : -1;
}

int Lwm2mCore_GetResourceInstanceValue(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, int32_t ri,
                                       const void **value, uint16_t *length) {
  ResourceDefinition *d = core ? resource_def(core, o, r) : nullptr;
  if (!d || !value || !length) return -1;
  uint32_t size = 0;
  // A built-in object's value is in its record.
  void *own = Lwm2mCore_HandlerContextOf(core, o);
  if (own != core && d->Handlers.Read) {
    if (d->Handlers.Read(own, o, i, r, ri, value, length) != 205 || !*value) return -1;
    return (int)*length;
  }
  // A live value, or one kept in the caller's storage, is its handler's.
  if ((d->Live || d->StaticData) && d->Callback) {
    void *data = nullptr;
    bool changed = false;
    int c = d->Callback(Lwm2mCore_DataOf(core, o)->HandlerClient, op_read, o, i, r, ri, &data, &size, &changed);
    if (c != 205 || size > 0xFFFF) {
      LWM2M_DBG("Read on %d/%d/%d failed, handler returned %d (expected %d)\n", (int)o, (int)i, (int)r, c, 205);
      core_last_result_set(static_cast<uint16_t>(c >= 400 && c < 600 ? c : 500));
      return -1;
    }
    *value = data;
    *length = (uint16_t)size;
    return (int)size;
  }
  if (store_get_value(Lwm2mCore_DataOf(core, o)->Store, o, i, r, ri, value, &size) < 0 || size > 0xFFFF) return -1;
  *length = (uint16_t)size;
  return (int)size;
}

}  // extern "C"
