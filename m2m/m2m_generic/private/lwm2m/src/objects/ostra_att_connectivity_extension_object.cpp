// The AT&T Connectivity Extension object (10308): SIM identities, the APN
// retry settings a server writes, and radio values.
#include "ostra_objects.h"

#include <string.h>

#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_connectivity.h"

#define LWM2M_SRC "ostra_att_connectivity_extension_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 10308;
constexpr uint32_t kMax = 20;

struct attConnExtensionObj {
  uint32_t ApnRetries;
  uint32_t ApnRetryPeriod;
  uint32_t ApnRetryBackOffPeriod;
};

const ostra_resource_def kResources[] = {
    {1, "ICCID", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {2, "IMSI", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {3, "MSISDN", ResourceTypeEnum_TypeString, 1, 1, Operations_RW, 0},
    {4, "APN Retries", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {5, "APN Retry Period", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {6, "APN Retry Back-Off Period", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {7, "SINR", ResourceTypeEnum_TypeInteger, 1, 1, Operations_R, 0},
    {8, "SRXLEV", ResourceTypeEnum_TypeInteger, 1, 1, Operations_R, 0},
    {9, "CE MODE", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
};

void init_data(Lwm2mStaticClient *, int32_t, void *p) {
  *static_cast<attConnExtensionObj *>(p) = attConnExtensionObj{2, 0, 86400};
}

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_att_connectivity_extension_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject,
                                                         instanceId);
}

const ostra_object_def kDef = {kObject, "AT&T Connectivity Extension", 0, kMax, kMax, kResources,
                               sizeof kResources / sizeof kResources[0],
                               ostra_att_connectivity_extension_object_handler, sizeof(attConnExtensionObj),
                               init_data, nullptr, init_cb};

int do_read(ostra_tmp_vars *t, const attConnExtensionObj *a, int32_t r, void **data, uint32_t *size) {
  char text[OSTRA_TEXT_SIZE] = {};
  int32_t v = 0;
  switch (r) {
  case 1: {
    if (ostra_lwm2m_utils_get_iccid(text) != 0) return 500;
    size_t n = strnlen(text, sizeof text);
    if (n < 1 || n > 20) return 500;
    return ostra_answer_text(t, text, data, size);
  }
  case 2:
    if (ostra_lwm2m_utils_get_imsi(text, sizeof text) != 0) return 500;
    return ostra_answer_text(t, text, data, size);
  case 3:
    if (ostra_lwm2m_utils_get_msisdn(text, sizeof text, 0) != 0) {
      LWM2M_LOG("msisdn empty string");
      text[0] = 0;
    }
    return ostra_answer_text(t, text, data, size);
  case 4: return ostra_answer_int32(t, static_cast<int32_t>(a->ApnRetries), data, size);
  case 5: return ostra_answer_int32(t, static_cast<int32_t>(a->ApnRetryPeriod), data, size);
  case 6: return ostra_answer_int32(t, static_cast<int32_t>(a->ApnRetryBackOffPeriod), data, size);
  case 7:
    if (ostra_lwm2m_utils_get_sinr(&v) != 0) return 500;
    return ostra_answer_int32(t, v < 7 ? 7 : v > 12 ? 12 : v, data, size);
  case 8:
    if (ostra_lwm2m_utils_get_srxlev(&v) != 0) return 500;
    return ostra_answer_int32(t, v, data, size);
  case 9: return ostra_answer_text(t, "Mode A", data, size);
  default: return 500;
  }
}

int do_write(attConnExtensionObj *a, int32_t r, const void *value, uint32_t length, bool *changed) {
  if (!value || length >= 255) return 500;
  switch (r) {
  case 3: return 204;  // the MSISDN is the SIM's
  case 4:
  case 5:
  case 6: {
    // Counts and periods are 32 bits without sign.
    int64_t v = 0;
    if (ostra_value_int64(value, length, &v) != 0 || v < 0 || v > 0xFFFFFFFFll) return 500;
    (r == 4 ? a->ApnRetries : r == 5 ? a->ApnRetryPeriod : a->ApnRetryBackOffPeriod) = static_cast<uint32_t>(v);
    *changed = true;
    return 204;
  }
  default: return 500;
  }
}

}  // namespace

extern "C" {

void ostra_att_connectivity_extension_object_define(Lwm2mStaticClient *client) {
  ostra_object_define(client, &kDef);
}

int32_t ostra_att_connectivity_extension_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_att_connectivity_extension_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_att_connectivity_extension_object_create_instance(client, instanceId);
}

int32_t ostra_att_connectivity_extension_object_create_default(Lwm2mStaticClient *client) {
  return ostra_att_connectivity_extension_object_create_instance(client, 0);
}

int ostra_att_connectivity_extension_object_handler(void *context, int32_t operation, int32_t objectId,
                                                    int32_t instanceId, int32_t resourceId, int32_t, void **data,
                                                    uint32_t *size, bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  if (operation == OstraOp_Create) {
    if (rec) return 201;
    int count = 0;
    nimb_os_mtx_t m = Lwm2mData_GetMutex();
    if (Lwm2mData_Lock(m, LWM2M_SRC, __LINE__) != 0) return 500;
    MgmtInstance *made = mgmt_get_instance(client, kObject, instanceId, &count, true);
    if (made && !made->PrivateData) {
      made->PrivateData = nimb_os_calloc(1, sizeof(attConnExtensionObj));
      if (made->PrivateData) init_data(client, instanceId, made->PrivateData);
    }
    bool ok = made && made->PrivateData && static_cast<uint32_t>(count) <= kMax;
    Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
    return ok ? 201 : 500;
  }
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "ATTConnectivityExtension")) return k;
  auto *a = static_cast<attConnExtensionObj *>(rec->PrivateData);
  if (!a) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, a, resourceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed) return 500;
    return do_write(a, resourceId, *data, *size, changed);
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

}  // extern "C"
