// The common frame of the module maker's objects.
#include "ostra_object_frame.h"

#include <string.h>

#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_object_frame"
#include "ostra_lwm2m_utils_debug.h"

namespace {

void release_tmp(void *p) {
  auto *t = static_cast<ostra_tmp_vars *>(p);
  if (!t) return;
  ostra_lwm2m_utils_free_generic_data(&t->Generic);
  nimb_os_free(t);
}

}  // namespace

extern "C" {

ostra_tmp_vars *ostra_object_tmp(Lwm2mStaticClient *client) {
  if (!client) return nullptr;
  auto *t = static_cast<ostra_tmp_vars *>(StaticClient_GetApplicationContext(client));
  if (t) return t;
  t = static_cast<ostra_tmp_vars *>(nimb_os_calloc(1, sizeof(ostra_tmp_vars)));
  if (!t) {
    LWM2M_ERR("Application context NOT created.");
    return nullptr;
  }
  StaticClient_SetApplicationContext(client, t, release_tmp);
  return t;
}

int32_t MGMTData_ResetTmpVariables(ostra_tmp_vars *tmp) {
  if (!tmp) return -1;
  if (ostra_lwm2m_utils_free_generic_data(&tmp->Generic) != 0) {
    LWM2M_ERR("Error resetting application TMP variables.");
    return -1;
  }
  uint64_t keep = tmp->LastPollingTime;
  memset(tmp, 0, sizeof *tmp);
  tmp->LastPollingTime = keep;
  return 0;
}

void ostra_object_define(Lwm2mStaticClient *client, const ostra_object_def *def) {
  if (!client) {
    LWM2M_ERR("Not able to define object %d. NULL client pointer.", static_cast<int>(def->Id));
    return;
  }
  if (!mgmt_get_object(client, def->Id, false, nullptr, 0)) {
    if (!mgmt_get_object(client, def->Id, true, &def->InstanceLimit, ObjectKind_Static)) {
      LWM2M_ERR("Not able to define object %d. HEAP ERR.", static_cast<int>(def->Id));
    } else if (StaticClient_DefineObject(client, def->Id, def->Name, def->Minimum, def->Maximum) == 0) {
      for (uint32_t k = 0; k < def->ResourceCount; ++k) {
        const ostra_resource_def &r = def->Resources[k];
        if (def->Skip && def->Skip(&r)) continue;
        if (StaticClient_DefineResource(client, def->Id, r.Id, r.Name, r.Type, r.Minimum, r.Maximum, r.Operations,
                                        nullptr) != 0 ||
            StaticClient_SetResourceOperationHandler(client, def->Id, r.Id, def->Handler) != 0)
          LWM2M_ERR("Not able to define resource %d of object %d.", static_cast<int>(r.Id), static_cast<int>(def->Id));
      }
      StaticClient_SetObjectOperationHandler(client, def->Id, def->Handler);
    }
  }
  // The registry keeps its own function type; void (*)(void) carries it.
  if (def->InitFn)
    addInitFn(0, reinterpret_cast<lwm2m_object_fn>(reinterpret_cast<void (*)(void)>(def->InitFn)),
              static_cast<uint16_t>(def->Id));
}

int32_t ostra_object_create_instance(Lwm2mStaticClient *client, const ostra_object_def *def, int32_t instanceId) {
  if (!client || instanceId < 0 || instanceId >= 0xFFFF) return -1;
  int count = 0;
  MgmtInstance *rec;
  {
    nimb_os_mtx_t m = Lwm2mData_GetMutex();
    if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) != 0) return -1;
    rec = mgmt_get_instance(client, def->Id, instanceId, &count, true);
    if (rec && !rec->PrivateData && def->DataSize) {
      rec->PrivateData = nimb_os_calloc(1, def->DataSize);
      if (rec->PrivateData && def->InitData) def->InitData(client, instanceId, rec->PrivateData);
    }
    Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
  if (!rec || (def->DataSize && !rec->PrivateData) || static_cast<uint32_t>(count) > def->InstanceLimit) {
    LWM2M_ERR("Not able to create instance %d of object %d.", static_cast<int>(instanceId), static_cast<int>(def->Id));
    return -1;
  }
  if (StaticClient_CreateObjectInstance(client, def->Id, instanceId) != 0) return -1;
  for (uint32_t k = 0; k < def->ResourceCount; ++k) {
    const ostra_resource_def &r = def->Resources[k];
    if (def->Skip && def->Skip(&r)) continue;
    uint16_t n = r.Created ? r.Created : 1;
    for (uint16_t ri = 0; ri < n; ++ri) StaticClient_CreateResourceInstance(client, def->Id, instanceId, r.Id, ri);
  }
  return 0;
}

int ostra_object_prologue(Lwm2mStaticClient *client, const ostra_object_def *def, int32_t objectId,
                          int32_t instanceId, int32_t operation, bool need_record, ostra_tmp_vars **tmp,
                          MgmtInstance **record) {
  ostra_tmp_vars *t = ostra_object_tmp(client);
  int count = 0;
  MgmtInstance *rec = nullptr;
  nimb_os_mtx_t m = Lwm2mData_GetMutex();
  if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) == 0) {
    rec = mgmt_get_instance(client, objectId, instanceId, &count, false);
    Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
  *tmp = t;
  *record = rec;
  if (objectId != def->Id || static_cast<uint32_t>(count) > def->InstanceLimit || !t) return 500;
  if (!rec && (need_record || operation != OstraOp_Create)) return 500;
  MGMTData_ResetTmpVariables(t);
  return 0;
}

int ostra_object_common_ops(Lwm2mStaticClient *client, const ostra_object_def *def, int32_t operation,
                            int32_t instanceId, const char *deleteText) {
  switch (operation) {
  case OstraOp_Create: return 201;
  case OstraOp_Delete:
    LWM2M_LOG("%s Delete Instance %d Required.", deleteText, static_cast<int>(instanceId));
    mgmt_delete_instance(client,
                         [](void *c, int32_t o, int32_t i) {
                           return StaticClient_DeleteObjectInstance(static_cast<Lwm2mStaticClient *>(c), o, i);
                         },
                         def->Id, instanceId);
    return 202;
  case OstraOp_CreateResource: return 201;
  case OstraOp_DeleteResource: return 202;
  default: return 0;
  }
}

int ostra_answer_text(ostra_tmp_vars *tmp, const char *text, void **data, uint32_t *size) {
  size_t n = strnlen(text, OSTRA_TEXT_SIZE - 1);
  memcpy(tmp->Text, text, n);
  tmp->Text[n] = 0;
  *data = tmp->Text;
  *size = static_cast<uint32_t>(n);
  return 205;
}

int ostra_answer_int32(ostra_tmp_vars *tmp, int32_t value, void **data, uint32_t *size) {
  tmp->Int32 = value;
  *data = &tmp->Int32;
  *size = 4;
  return 205;
}

int ostra_answer_int64(ostra_tmp_vars *tmp, int64_t value, void **data, uint32_t *size) {
  tmp->Int64 = value;
  *data = &tmp->Int64;
  *size = 8;
  return 205;
}

int ostra_answer_double(ostra_tmp_vars *tmp, double value, void **data, uint32_t *size) {
  tmp->Double = value;
  *data = &tmp->Double;
  *size = 8;
  return 205;
}

int ostra_answer_bool(ostra_tmp_vars *tmp, uint8_t value, void **data, uint32_t *size) {
  tmp->Bool = value ? 1 : 0;
  *data = &tmp->Bool;
  *size = 1;
  return 205;
}

int ostra_answer_bytes(ostra_tmp_vars *tmp, const void *bytes, uint32_t length, void **data, uint32_t *size) {
  if (!length) return ostra_answer_text(tmp, "", data, size);
  if (ostra_lwm2m_utils_set_generic_data(&tmp->Generic, bytes, length, 0) != 0) return 500;
  *data = tmp->Generic.data ? static_cast<void *>(tmp->Generic.data) : static_cast<void *>(tmp->Text);
  *size = tmp->Generic.length;
  return 205;
}

int ostra_value_int64(const void *data, uint32_t size, int64_t *value) {
  if (!data || !value) return -1;
  switch (size) {
  case 1: *value = *static_cast<const int8_t *>(data); return 0;
  case 2: { int16_t v; memcpy(&v, data, 2); *value = v; return 0; }
  case 4: { int32_t v; memcpy(&v, data, 4); *value = v; return 0; }
  case 8: memcpy(value, data, 8); return 0;
  default: return -1;
  }
}

}  // extern "C"
