// The tree builder: a path of the object store made into a data tree for a
// read; and the core's query, path and integer helpers.
#include <stdio.h>
#include <string.h>

#include "lwm2m_tree_node.h"

#define LWM2M_SRC "lwm2m_tree_builder"
#include "ostra_lwm2m_utils_debug.h"

namespace {

const Lwm2mCustomValues *g_custom_values;

bool passes(const ResourceDefinition *d, int filter) {
  if ((filter == TreeBuilderFilter_Read || filter == TreeBuilderFilter_ReadWrite) && !(d->Operation & Operations_R))
    return false;
  if ((filter == TreeBuilderFilter_Write || filter == TreeBuilderFilter_ReadWrite) && !(d->Operation & Operations_W))
    return false;
  return true;
}

int build_resource_instance(TreeNode **dest, const Lwm2mCoreData *core, int32_t o, int32_t i, int32_t r, int32_t ri,
                            int filter) {
  ResourceDefinition *d = definition_lookup_resource(core->Definitions, o, r);
  if (!d) {
    LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d", static_cast<int>(o),
              static_cast<int>(r));
    return Lwm2mResult_NotFound;
  }
  if (!passes(d, filter)) return Lwm2mResult_NotFound;
  const void *value = nullptr;
  uint32_t size = 0;
  uint8_t *custom = nullptr;
  int got = 0;
  // The agent's white-listed custom values answer before the store.
  const Lwm2mCustomValues *cv = g_custom_values;
  if (cv && cv->Check && cv->Copy && cv->Check(o, i, r, ri) == 0) {
    int c = cv->Copy(o, i, r, ri, &custom, &size);
    got = c == 0 || c == -100 ? 0 : -1;
    value = custom;
  } else if (core->ReadContext && d->Handlers.Read) {
    // The handler's answer points into its object's record.
    uint16_t n = 0;
    int c = d->Handlers.Read(core->ReadContext(core->Owner, o), o, i, r, ri, &value, &n);
    if (c != 205) return c >= 400 && c < 600 ? c : Lwm2mResult_InternalError;
    size = n;
  } else if (d->Live && d->Callback) {
    // The handler's answer points into its client's scratch area, valid
    // until its next call; the node takes a copy below.
    void *data = nullptr;
    bool changed = false;
    int c = d->Callback(core->HandlerClient, 2, o, i, r, ri, &data, &size, &changed);
    if (c != 205) return c >= 400 && c < 600 ? c : Lwm2mResult_InternalError;
    value = data;
  } else {
    got = store_get_value(core->Store, o, i, r, ri, &value, &size);
  }
  if (got < 0) {
    LWM2M_ERR("ERROR: Failed to retrieve resource instance from object store %d/%d/%d-%d", static_cast<int>(o),
              static_cast<int>(i), static_cast<int>(r), static_cast<int>(ri));
    return Lwm2mResult_NotFound;
  }
  TreeNode *n = tree_node_new();
  if (!n) {
    nimb_os_free(custom);
    return Lwm2mResult_OutOfMemory;
  }
  n->Type = Lwm2mTreeNodeType_ResourceInstance;
  n->ID = ri;
  n->Definition = d;
  bool set = size <= 0xFFFF && tree_node_set_value(n, value, static_cast<uint16_t>(size)) == 0;
  nimb_os_free(custom);
  if (!set) {
    LWM2M_ERR("ERROR: Failed to set value for resource instance node");
    tree_node_delete(n);
    return Lwm2mResult_BadRequest;
  }
  *dest = n;
  return Lwm2mResult_Success;
}

int build_resource(TreeNode **dest, const Lwm2mCoreData *core, int origin, int32_t o, int32_t i, int32_t r,
                   int filter) {
  ResourceDefinition *d = definition_lookup_resource(core->Definitions, o, r);
  if (!d) {
    LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d", static_cast<int>(o),
              static_cast<int>(r));
    return Lwm2mResult_NotFound;
  }
  // A server that reads what it may not read is told so (405), not that it
  // is missing.
  if (origin == Lwm2mRequestOrigin_Server && !(d->Operation & Operations_R)) {
    LWM2M_ERR("ERROR: Request origin is server and resource operation is %d", d->Operation);
    return Lwm2mResult_MethodNotAllowed;
  }
  if (!passes(d, filter)) return Lwm2mResult_NotFound;
  TreeNode *n = tree_node_new();
  if (!n) return Lwm2mResult_OutOfMemory;
  n->Type = Lwm2mTreeNodeType_Resource;
  n->ID = r;
  if (tree_node_set_definition(n, d) != 0) {
    LWM2M_ERR("ERROR: Failed to set definition Object %d Resource %d", static_cast<int>(o), static_cast<int>(r));
    tree_node_delete(n);
    return Lwm2mResult_InternalError;
  }
  ObjectTreeIterator it = {o, i, r, -1};
  bool single = d->MaximumInstances <= 1;
  // Only the first instance of /3/x/11 and /4/x/4 goes out.
  bool first_only = (o == 3 && r == 11) || (o == 4 && r == 4);
  for (int32_t ri = single ? 0 : object_tree_next_resource_instance(core->Objects, &it); ri != -1;
       ri = single ? -1 : object_tree_next_resource_instance(core->Objects, &it)) {
    if (first_only && ri > 0) {
      LWM2M_DBG("Skip resource instance node: /%d/%d/%d-%d. Empty value.", static_cast<int>(o), static_cast<int>(i),
                static_cast<int>(r), static_cast<int>(ri));
      continue;
    }
    TreeNode *c = nullptr;
    int result = build_resource_instance(&c, core, o, i, r, ri, filter);
    if (result < 200 || result > 299) {
      LWM2M_ERR("ERROR: Failed to create resource instance node: /%d/%d/%d/%d", static_cast<int>(o),
                static_cast<int>(i), static_cast<int>(r), static_cast<int>(ri));
      tree_node_delete(n);
      return result;
    }
    tree_node_add_child(n, c);
  }
  *dest = n;
  return Lwm2mResult_Success;
}

int build_instance(TreeNode **dest, const Lwm2mCoreData *core, int origin, int32_t o, int32_t i, int filter) {
  TreeNode *n = tree_node_new();
  if (!n) return Lwm2mResult_OutOfMemory;
  n->Type = Lwm2mTreeNodeType_ObjectInstance;
  n->ID = i;
  ObjectTreeIterator it = {o, i, -1, -1};
  while (object_tree_next_resource(core->Objects, &it) != -1) {
    int32_t r = it.ResourceID;
    ResourceDefinition *d = definition_lookup_resource(core->Definitions, o, r);
    if (!d) {
      LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d", static_cast<int>(o),
                static_cast<int>(r));
      tree_node_delete(n);
      return Lwm2mResult_NotFound;
    }
    if (d->Operation & Operations_E) continue;
    if (filter == TreeBuilderFilter_None ? d->Operation == Operations_W : !passes(d, filter)) continue;
    TreeNode *c = nullptr;
    int result = build_resource(&c, core, origin, o, i, r, filter);
    // A live resource its handler refuses now (no battery, no SIM) leaves
    // the instance's other values readable.
    if (d->Live && (result < 200 || result > 299)) continue;
    if (result < 200 || result > 299) {
      LWM2M_ERR("ERROR: Failed to create resource node: /%d/%d/%d", static_cast<int>(o), static_cast<int>(i),
                static_cast<int>(r));
      tree_node_delete(n);
      return result;
    }
    tree_node_add_child(n, c);
  }
  if (!tree_node_has_children(n)) {
    tree_node_delete(n);
    return Lwm2mResult_NotFound;
  }
  *dest = n;
  return Lwm2mResult_Success;
}

int build_object(TreeNode **dest, const Lwm2mCoreData *core, int origin, int32_t o, int filter) {
  TreeNode *n = tree_node_new();
  if (!n) return Lwm2mResult_OutOfMemory;
  n->Type = Lwm2mTreeNodeType_Object;
  n->ID = o;
  if (tree_node_set_definition(n, definition_lookup_object(core->Definitions, o)) != 0) {
    LWM2M_ERR("ERROR: Failed to set definition Object %d", static_cast<int>(o));
    tree_node_delete(n);
    return Lwm2mResult_InternalError;
  }
  ObjectTreeIterator it = {o, -1, -1, -1};
  while (object_tree_next_instance(core->Objects, &it) != -1) {
    TreeNode *c = nullptr;
    int result = build_instance(&c, core, origin, o, it.InstanceID, filter);
    if (result < 200 || result > 299) {
      LWM2M_ERR("ERROR: Failed to create object instance node: /%d/%d", static_cast<int>(o),
                static_cast<int>(it.InstanceID));
      tree_node_delete(n);
      return result;
    }
    tree_node_add_child(n, c);
  }
  if (!tree_node_has_children(n)) {
    tree_node_delete(n);
    return Lwm2mResult_NotFound;
  }
  *dest = n;
  return Lwm2mResult_Success;
}

char *copy_text(const char *p, size_t n) {
  auto *c = static_cast<char *>(nimb_os_malloc(static_cast<uint32_t>(n) + 1u));
  if (c) {
    memcpy(c, p, n);
    c[n] = 0;
  }
  return c;
}

}  // namespace

extern "C" {

void lwm2m_custom_values_set(const Lwm2mCustomValues *values) { g_custom_values = values; }
const Lwm2mCustomValues *lwm2m_custom_values(void) { return g_custom_values; }


int tree_build_from_path(TreeNode **dest, const Lwm2mCoreData *core, int origin, const int32_t *path, int pathLength,
                         int filter) {
  if (!dest) {
    LWM2M_ERR("dest is NULL");
    core_last_result_set(Lwm2mResult_BadRequest);
    return Lwm2mResult_BadRequest;
  }
  *dest = nullptr;
  int result;
  if (!core || !path || pathLength < 1 || pathLength > 3) {
    LWM2M_ERR("Invalid OIR, length %d", pathLength);
    result = Lwm2mResult_BadRequest;
  } else if (pathLength == 1) {
    result = build_object(dest, core, origin, path[0], filter);
  } else if (pathLength == 2) {
    result = build_instance(dest, core, origin, path[0], path[1], filter);
  } else {
    result = build_resource(dest, core, origin, path[0], path[1], path[2], filter);
  }
  core_last_result_set(static_cast<uint16_t>(result));
  return result;
}

QueryPair *Lwm2mCore_SplitUpQuery(const char *query, int *count) {
  if (!query || !count) return nullptr;
  int n = 0;
  for (const char *p = query; *p;) {
    p += strspn(p, "&?");
    if (!*p) break;
    n++;
    p += strcspn(p, "&?");
  }
  *count = n;
  if (n == 0) return nullptr;
  auto *pairs = static_cast<QueryPair *>(nimb_os_malloc(sizeof(QueryPair) * static_cast<uint32_t>(n)));
  if (!pairs) {
    LWM2M_ERR("Failed to allocate memory for Lwm2mCore_SplitUpQuery");
    *count = 0;
    return nullptr;
  }
  memset(pairs, 0, sizeof(QueryPair) * static_cast<uint32_t>(n));
  int k = 0;
  for (const char *p = query; *p && k < n;) {
    p += strspn(p, "&?");
    if (!*p) break;
    size_t len = strcspn(p, "&?");
    const char *eq = static_cast<const char *>(memchr(p, '=', len));
    size_t klen = eq ? static_cast<size_t>(eq - p) : len;
    pairs[k].Key = copy_text(p, klen);
    if (eq && eq + 1 < p + len) pairs[k].Value = copy_text(eq + 1, static_cast<size_t>(p + len - eq - 1));
    k++;
    p += len;
  }
  return pairs;
}

void Lwm2mCore_FreeQueryPairs(QueryPair *pairs, int count) {
  if (!pairs) return;
  for (int i = 0; i < count; i++) {
    nimb_os_free(pairs[i].Key);
    nimb_os_free(pairs[i].Value);
  }
  nimb_os_free(pairs);
}

const char *Lwm2mCore_DebugPrintPath(int32_t objectId, int32_t instanceId, int32_t resourceId) {
  // Two agent tasks print paths at once; one shared buffer would mix them.
  thread_local char text[64];
  if (instanceId == -1)
    snprintf(text, sizeof text, "%d", static_cast<int>(objectId));
  else if (resourceId == -1)
    snprintf(text, sizeof text, "%d/%d", static_cast<int>(objectId), static_cast<int>(instanceId));
  else
    snprintf(text, sizeof text, "%d/%d/%d", static_cast<int>(objectId), static_cast<int>(instanceId),
             static_cast<int>(resourceId));
  return text;
}

int8_t Lwm2mCore_ReadInt8(const uint8_t *buffer) { return static_cast<int8_t>(buffer[0]); }
int16_t Lwm2mCore_ReadInt16(const uint8_t *buffer) {
  int16_t v;
  memcpy(&v, buffer, sizeof v);
  return v;
}
int32_t Lwm2mCore_ReadInt32(const uint8_t *buffer) {
  int32_t v;
  memcpy(&v, buffer, sizeof v);
  return v;
}
int64_t Lwm2mCore_ReadInt64(const uint8_t *buffer) {
  int64_t v;
  memcpy(&v, buffer, sizeof v);
  return v;
}

}  // extern "C"
