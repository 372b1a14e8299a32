// The Application Data object (33205): opaque uplink and downlink data
// exchanged with an application on the module, up to ten instances, the
// data kept in the agent utilities' blocks.
#include "ostra_objects.h"

#include <string.h>

#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_application_data_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 33205;
constexpr uint32_t kMax = LWM2M_APPDATA_INSTANCES;

struct application_data {
  uint32_t ApplicationId;
};

const ostra_resource_def kResources[] = {
    {0, "Uplink Data", ResourceTypeEnum_TypeOpaque, 0, 1, Operations_R, 0},
    {1, "Downlink Data", ResourceTypeEnum_TypeOpaque, 0, 1, Operations_RW, 0},
    {2, "Application ID", ResourceTypeEnum_TypeInteger, 0, 1, Operations_RW, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_application_data_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Ostra Application Data", 0, kMax, kMax, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_application_data_object_handler,
                               sizeof(application_data), nullptr, nullptr, init_cb};

int do_read(ostra_tmp_vars *t, const application_data *a, int32_t instanceId, int32_t r, void **data,
            uint32_t *size) {
  if (r == 2) return ostra_answer_int32(t, static_cast<int32_t>(a->ApplicationId), data, size);
  if (r != 0 && r != 1) return 500;
  if (instanceId < 0 || static_cast<uint32_t>(instanceId) >= kMax) return 500;
  if (ostra_lwm2m_utils_get_appdata(static_cast<uint32_t>(r), &t->Generic, static_cast<uint32_t>(instanceId)) != 0)
    return 500;
  // A block with no data answers one blank.
  if (!t->Generic.length) return ostra_answer_text(t, " ", data, size);
  *data = t->Generic.data;
  *size = t->Generic.length;
  return 205;
}

int do_write(application_data *a, int32_t instanceId, int32_t r, const void *value, uint32_t length, bool *changed) {
  switch (r) {
  case 0: return 405;
  case 1:
    if ((!value && length) || instanceId < 0 || static_cast<uint32_t>(instanceId) >= kMax ||
        ostra_lwm2m_utils_set_appdata(1, value, length, static_cast<uint32_t>(instanceId)) != 0)
      return 500;
    break;
  case 2: {
    // An id is 32 bits without sign: a wider or negative value is refused.
    int64_t v = 0;
    if (!value || ostra_value_int64(value, length, &v) != 0 || v < 0 || v > 0xFFFFFFFFll) return 500;
    a->ApplicationId = static_cast<uint32_t>(v);
    break;
  }
  default: return 500;
  }
  *changed = true;
  return 204;
}

}  // namespace

extern "C" {

void ostra_application_data_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_application_data_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_application_data_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_application_data_object_create_instance(client, instanceId);
}

int32_t ostra_application_data_object_create_default(Lwm2mStaticClient *client) {
  return ostra_application_data_object_create_instance(client, 0);
}

int ostra_application_data_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t, void **data, uint32_t *size, bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  switch (operation) {
  case OstraOp_Create:
    if (!rec) {
      // The record of a server's instance; the static client makes the instance.
      int count = 0;
      nimb_os_mtx_t m = Lwm2mData_GetMutex();
      if (instanceId < 0 || static_cast<uint32_t>(instanceId) >= kMax ||
          Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) != 0)
        return 500;
      MgmtInstance *made = mgmt_get_instance(client, kObject, instanceId, &count, true);
      if (made && !made->PrivateData) made->PrivateData = nimb_os_calloc(1, sizeof(application_data));
      bool ok = made && made->PrivateData && static_cast<uint32_t>(count) <= kMax;
      Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
      if (!ok) return 500;
    }
    return 201;
  case OstraOp_Delete:
    LWM2M_LOG("KrvApplicationData Delete Instance %d Required.", static_cast<int>(instanceId));
    return 405;
  default: break;
  }
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "KrvApplicationData")) return k;
  auto *a = static_cast<application_data *>(rec->PrivateData);
  if (!a) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, a, instanceId, resourceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed) return 500;
    return do_write(a, instanceId, resourceId, *data, *size, changed);
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

}  // extern "C"
