// The IDs object (33207): the module's identity texts.
#include "ostra_objects.h"

#include <string.h>

#include "nimb_os.h"
#include "nimb_secure_ms.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_ids_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 33207;
constexpr uint32_t kImeiSize = 21;

const ostra_resource_def kResources[] = {
    {0, "Ostra:IoT:ID", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {1, "Secondary Ostra ID", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {2, "IMEI", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {3, "Serial Number", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_ids_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Ostra IDs", 1, 1, 1, kResources, sizeof kResources / sizeof kResources[0],
                               ostra_ids_object_handler, 0, nullptr, nullptr, init_cb};

int do_read(ostra_tmp_vars *t, int32_t r, void **data, uint32_t *size) {
  switch (r) {
  case 0: {
    char *id = nimb_sda_get_identity();
    if (!id) return 500;
    int k = ostra_answer_text(t, id, data, size);
    nimb_os_free(id);
    return k;
  }
  case 1: return ostra_answer_text(t, "", data, size);
  case 2: {
    char imei[kImeiSize] = {};
    if (ostra_lwm2m_utils_get_factory_imei(imei, sizeof imei) != 0) return 500;
    return ostra_answer_text(t, imei, data, size);
  }
  case 3: {
    char imei[kImeiSize] = {}, factory[kImeiSize] = {};
    if (ostra_lwm2m_utils_get_imei(imei, sizeof imei) != 0 ||
        ostra_lwm2m_utils_get_factory_imei(factory, sizeof factory) != 0)
      return 500;
    // A serial number only once the IMEI is no longer the factory's.
    if (strncmp(factory, imei, strlen(imei)) == 0) return ostra_answer_text(t, "", data, size);
    return ostra_answer_text(t, imei, data, size);
  }
  default: return 500;
  }
}

}  // namespace

extern "C" {

void ostra_ids_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_ids_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_ids_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_ids_object_create_instance(client, instanceId);
}

int32_t ostra_ids_object_create_default(Lwm2mStaticClient *client) {
  return ostra_ids_object_create_instance(client, 0);
}

int ostra_ids_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                             int32_t resourceId, int32_t, void **data, uint32_t *size, bool *) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, false, &t, &rec) != 0) return 500;
  switch (operation) {
  case OstraOp_Create: return 201;
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, resourceId, data, size);
  case OstraOp_Write:
  case OstraOp_Execute:
  case OstraOp_Delete: return 405;
  case OstraOp_CreateResource: return 201;
  case OstraOp_DeleteResource: return 202;
  default: return 500;
  }
}

}  // extern "C"
