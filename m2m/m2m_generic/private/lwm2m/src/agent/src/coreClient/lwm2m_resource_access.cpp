// Read, write and execute of a resource instance by path, for the agent's
// state machine.
#include <string.h>

#include "lwm2m_obj_if.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"

#define LWM2M_SRC "ostra_lwm2m_resource_access"
#include "ostra_lwm2m_utils_debug.h"

namespace {

const ResourceAccessOps *g_ops;

#define KEY_ARGS(k) (k)->ObjectID, (k)->InstanceID, (k)->ResourceID, (k)->ResourceInstanceID

int32_t ri_of(const ResourceKey *k) { return k->ResourceInstanceID == LWM2M_KEY_NONE ? -1 : k->ResourceInstanceID; }

bool write_test(void) { return getClientLwm2mWTestActive() != 0; }

bool key_of(const ObjIfRequest *r, ResourceKey *k) {
  if (!r || r->AgentID >= COMMON_AGENT) return false;
  *k = {static_cast<uint16_t>(r->ObjectID), static_cast<uint16_t>(r->InstanceID), static_cast<uint16_t>(r->ResourceID),
        static_cast<uint16_t>(r->ResourceInstanceID)};
  return true;
}

}  // namespace

extern "C" {

void obj_if_set_access_ops(const ResourceAccessOps *ops) { g_ops = ops; }

int ostra_lwm2m_read(void *client, const ResourceKey *key, uint8_t **value, uint32_t *size, ResourceType *type) {
  if (!client || !key || !value || !size || !type || !g_ops) {
    LWM2M_ERR("client is not defined");
    return ObjIf_BadArgs;
  }
  LWM2M_DBG("ostra_lwm2m_read: /%d/%d/%d/%d", KEY_ARGS(key));
  int32_t o = key->ObjectID, i = key->InstanceID, r = key->ResourceID, ri = ri_of(key);
  if (!write_test() && PROTECTED_OBJECT(o)) {
    LWM2M_ERR("Operation not allowed on Object %d", static_cast<int>(o));
    return ObjIf_NotAllowed;
  }
  if (o != 0 && !(g_ops->IsReadable && g_ops->IsReadable(client, o, i, r, ri))) {
    LWM2M_ERR("NotReadable");
    return ObjIf_NotAllowed;
  }
  *type = g_ops->Type ? g_ops->Type(client, o, i, r) : static_cast<ResourceType>(ResourceTypeEnum_TypeInvalid);
  LWM2M_DBG("ostra_lwm2m_read type: %d", *type);
  if (*type == ResourceTypeEnum_TypeInvalid || *type == ResourceTypeEnum_TypeNone) return ObjIf_NotAllowed;
  uint8_t result = g_ops->GetValue ? g_ops->GetValue(client, o, i, r, ri, value, size) : 244;
  if (result == 255) {
    LWM2M_ERR("StaticClient_GetResourceInstanceValue StaticResult_Unspecified");
    return g_ops->LastResult && g_ops->LastResult(client) == 404 ? ObjIf_NotFound : ObjIf_NotAllowed;
  }
  if (result == 244) {
    LWM2M_ERR("StaticClient_GetResourceInstanceValue StaticResult_InternalError");
    return ObjIf_Internal;
  }
  LWM2M_DBG("StaticClient_GetResourceInstanceValue Success");
  return ObjIf_Done;
}

int ostra_lwm2m_write(void *client, const ResourceKey *key, const void *data, uint32_t size, int force,
                      ResourceType *type) {
  if (!client || !key || !data || !g_ops) {
    LWM2M_ERR("client is not defined");
    return ObjIf_WriteRefused;
  }
  LWM2M_DBG("ostra_lwm2m_write: /%d/%d/%d/%d", KEY_ARGS(key));
  const char *dir = getTaskDirPath(0);
  if (!dir || !dir[0]) {
    LWM2M_ERR("ERROR: working dir not resolved by the agent!");
    return ObjIf_Internal;
  }
  int32_t o = key->ObjectID, i = key->InstanceID, r = key->ResourceID, ri = ri_of(key);
  if (!force && !write_test() && PROTECTED_OBJECT(o)) {
    LWM2M_ERR("Operation not allowed on Object %d", static_cast<int>(o));
    return ObjIf_WriteRefused;
  }
  if (o == 0) {
    int rs = g_ops->SetSecurityValue ? g_ops->SetSecurityValue(client, data, size) : -1;
    LWM2M_DBG("StaticClient_SetSecurityResourceValue returned (%d)", rs);
    return rs == 0 ? ObjIf_Done : ObjIf_WriteRefused;
  }
  if (!g_ops->SetValue || g_ops->SetValue(client, o, i, r, ri, data, size) != 0) return ObjIf_WriteRefused;
  if (type && g_ops->Type) *type = g_ops->Type(client, o, i, r);
  if (g_ops->PersistenceEnabled && g_ops->PersistenceEnabled(client)) {
    int state = g_ops->FileState ? g_ops->FileState(dir) : 2;
    if (state != 2 && state != 3 && g_ops->CopyToDirectory) {
      LWM2M_DBG("Copying the files...");
      g_ops->CopyToDirectory(dir, "CUR/");
      LWM2M_DBG("...done!");
    }
    if (g_ops->SaveInstance) g_ops->SaveInstance(dir, client, o, i);
    if (g_ops->UpdateSavedInstance) g_ops->UpdateSavedInstance(dir, o, i);
  }
  return ObjIf_Done;
}

int ostra_lwm2m_exec(void *client, const ResourceKey *key) {
  if (!client || !key || !g_ops) {
    LWM2M_ERR("client is not defined");
    return ObjIf_BadArgs;
  }
  LWM2M_DBG("ostra_lwm2m_exec: /%d/%d/%d/%d", KEY_ARGS(key));
  int32_t o = key->ObjectID, i = key->InstanceID, r = key->ResourceID, ri = ri_of(key);
  if (!write_test() && PROTECTED_OBJECT(o)) {
    LWM2M_ERR("Operation not allowed on Object %d", static_cast<int>(o));
    return ObjIf_ExecRefused;
  }
  if (!g_ops->IsExecutable || g_ops->IsExecutable(client, o, i, r, ri) <= 0) return ObjIf_ExecRefused;
  if (!g_ops->Execute || g_ops->Execute(client, o, i, r, ri, nullptr, 0) < 0) {
    LWM2M_ERR("EXEC KO!");
    return ObjIf_Internal;
  }
  return ObjIf_Done;
}

int obj_if_read(const ObjIfRequest *request, uint8_t **value, uint32_t *size, ResourceType *type) {
  ResourceKey k;
  if (!key_of(request, &k) || !value || *value || !size || !type) return ObjIf_BadArgs;
  setTaskIdentifier(0, request->AgentID);
  return ostra_lwm2m_read(getClientInstance(), &k, value, size, type);
}

int obj_if_write(const ObjIfRequest *request, const void *data, uint32_t size, int force) {
  ResourceKey k;
  if (!key_of(request, &k) || !data) return ObjIf_BadArgs;
  setTaskIdentifier(0, request->AgentID);
  void *client = getClientInstance();
  if (k.ObjectID != 0 && !(g_ops && g_ops->IsWritable &&
                           g_ops->IsWritable(client, k.ObjectID, k.InstanceID, k.ResourceID, ri_of(&k)))) {
    LWM2M_ERR("Resource not writable");
    return ObjIf_WriteRefused;
  }
  return ostra_lwm2m_write(client, &k, data, size, force, nullptr);
}

int obj_if_exec(const ObjIfRequest *request) {
  ResourceKey k;
  if (!key_of(request, &k)) return ObjIf_BadArgs;
  // Bound to the calling nimb task (10 when the caller is none).
  setTaskIdentifier(getCurrentTaskHandle(), request->AgentID);
  return ostra_lwm2m_exec(getClientInstance(), &k);
}

int obj_if_resource_type(void *client, const ResourceKey *key, ResourceType *type) {
  if (!client || !key || !type || !g_ops || !g_ops->Type) return ObjIf_BadArgs;
  *type = g_ops->Type(client, key->ObjectID, key->InstanceID, key->ResourceID);
  return ObjIf_Done;
}

}  // extern "C"
