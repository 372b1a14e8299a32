// The host device information object: 10255 under "VZW", 10241 under
// "TESTFEST" and "CUSTOM"; the host's manufacturer, model, unique id (and
// software version) per instance from the NV items.
#include "ostra_objects.h"

#include <string.h>

#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_host_device_info_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kVzwObject = 10255;
constexpr int32_t kObject = 10241;
constexpr uint32_t kMax = 10;
constexpr uint32_t kIdentitySize = 65;

struct host_info {
  uint8_t Vzw;
};

bool vzw() { return getClientCustomization() == LWM2M_CUSTOM_VZW; }

const ostra_resource_def kResources[] = {
    {5905, "Host Device Manufacturer", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {5906, "Host Device Model Number", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {5907, "Host Device Unique ID", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {5908, "Host Device Software Version", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
};
const ostra_resource_def kVzwResources[] = {
    {0, "Host Dev Manufacturer", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {1, "Host Device Model", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
    {2, "Host Device ID", ResourceTypeEnum_TypeString, 1, 1, Operations_R, 0},
};

void init_data(Lwm2mStaticClient *, int32_t, void *p) { static_cast<host_info *>(p)->Vzw = vzw() ? 1 : 0; }

int init_cb(void *client, int32_t objectId, int32_t instanceId) {
  return ostra_host_device_info_object_init_cb(static_cast<Lwm2mStaticClient *>(client), objectId, instanceId);
}

const ostra_object_def kDef = {kObject, "HostDevInfo", 2, kMax, kMax, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_host_device_info_object_handler,
                               sizeof(host_info), init_data, nullptr, init_cb};
const ostra_object_def kVzwDef = {kVzwObject, "HostDevInfo", 0, kMax, kMax, kVzwResources,
                                  sizeof kVzwResources / sizeof kVzwResources[0],
                                  ostra_host_device_info_object_handler, sizeof(host_info), init_data, nullptr,
                                  init_cb};

const ostra_object_def &def() { return vzw() ? kVzwDef : kDef; }

// Section of the host texts: 0 manufacturer, 1 model, 2 software version;
// -1 the unique id.
int read_item(ostra_tmp_vars *t, int section, int32_t instanceId, void **data, uint32_t *size) {
  char text[OSTRA_TEXT_SIZE] = {};
  int32_t ok = section < 0 ? ostra_lwm2m_utils_nv_get_identity(text, static_cast<uint32_t>(instanceId))
                           : ostra_lwm2m_utils_nv_get_host_text(text, static_cast<uint32_t>(instanceId),
                                                                static_cast<uint32_t>(section));
  if (ok != 0) text[0] = 0;
  text[kIdentitySize - 1] = 0;
  return ostra_answer_text(t, text, data, size);
}

}  // namespace

extern "C" {

void ostra_host_device_info_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &def()); }

int32_t ostra_host_device_info_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &def(), instanceId);
}

int32_t ostra_host_device_info_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_host_device_info_object_create_instance(client, instanceId);
}

int32_t ostra_host_device_info_object_create_default(Lwm2mStaticClient *client) {
  int32_t r = ostra_host_device_info_object_create_instance(client, 0);
  if (!vzw() && r == 0) r = ostra_host_device_info_object_create_instance(client, 1);
  return r;
}

int ostra_host_device_info_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t, void **data, uint32_t *size, bool *) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  const ostra_object_def &d = objectId == kVzwObject ? kVzwDef : kDef;
  if (ostra_object_prologue(client, &d, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  auto *h = static_cast<host_info *>(rec->PrivateData);
  if (!h || (h->Vzw ? kVzwObject : kObject) != objectId) return 500;
  if (int k = ostra_object_common_ops(client, &d, operation, instanceId, "HostDevInfo")) return k;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    switch (resourceId) {
    case 0:
    case 5905: return read_item(t, 0, instanceId, data, size);
    case 1:
    case 5906: return read_item(t, 1, instanceId, data, size);
    case 2:
    case 5907: return read_item(t, -1, instanceId, data, size);
    case 5908: return read_item(t, 2, instanceId, data, size);
    default: return 500;
    }
  case OstraOp_Write:
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

}  // extern "C"
