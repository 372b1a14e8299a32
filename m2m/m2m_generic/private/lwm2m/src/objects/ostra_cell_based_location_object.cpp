// The Cell Based Location object (33209): a position the network computed,
// written by the server and read back from the instance's record.
#include "ostra_objects.h"

#include <string.h>

#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_cell_based_location_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 33209;

struct cell_location {
  double Latitude;
  double Longitude;
  int32_t Accuracy;
  int32_t FixType;
  int64_t Timestamp;
  int32_t Validity;
};

const ostra_resource_def kResources[] = {
    {10, "Latitude", ResourceTypeEnum_TypeFloat, 1, 1, Operations_RW, 0},
    {11, "Longitude", ResourceTypeEnum_TypeFloat, 1, 1, Operations_RW, 0},
    {12, "Accuracy", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {13, "FixType", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {14, "Timestamp", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
    {15, "Validity", ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_cell_based_location_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Cell Based Location", 1, 1, 1, kResources,
                               sizeof kResources / sizeof kResources[0], ostra_cell_based_location_object_handler,
                               sizeof(cell_location), nullptr, nullptr, init_cb};

int do_read(ostra_tmp_vars *t, const cell_location *c, int32_t r, void **data, uint32_t *size) {
  switch (r) {
  case 10: return ostra_answer_double(t, c->Latitude, data, size);
  case 11: return ostra_answer_double(t, c->Longitude, data, size);
  case 12: return ostra_answer_int32(t, c->Accuracy, data, size);
  case 13: return ostra_answer_int32(t, c->FixType, data, size);
  case 14: return ostra_answer_int64(t, c->Timestamp, data, size);
  case 15: return ostra_answer_int32(t, c->Validity, data, size);
  default: return 500;
  }
}

int do_write(cell_location *c, int32_t r, const void *value, uint32_t length, bool *changed) {
  if (!value || length >= 255) return 500;
  switch (r) {
  case 10:
  case 11: {
    double d = 0;
    if (length == 8) {
      memcpy(&d, value, 8);
    } else if (length == 4) {
      float f = 0;
      memcpy(&f, value, 4);
      d = f;
    } else {
      LWM2M_ERR("Wrong float byte size: %d", static_cast<int>(length));
      return 500;
    }
    (r == 10 ? c->Latitude : c->Longitude) = d;
    break;
  }
  case 12:
  case 13:
  case 15: {
    // The whole integer: one that a 32-bit field cannot hold is refused.
    int64_t v = 0;
    if (ostra_value_int64(value, length, &v) != 0 || v < INT32_MIN || v > INT32_MAX) return 500;
    (r == 12 ? c->Accuracy : r == 13 ? c->FixType : c->Validity) = static_cast<int32_t>(v);
    break;
  }
  case 14: {
    int64_t v = 0;
    if (length == 8) {
      memcpy(&v, value, 8);
    } else if (length == 4) {
      int32_t w = 0;
      memcpy(&w, value, 4);
      v = w;
    } else {
      LWM2M_ERR("Wrong Time byte size: %d", static_cast<int>(length));
      return 500;
    }
    c->Timestamp = v;
    break;
  }
  default: return 500;
  }
  *changed = true;
  return 204;
}

}  // namespace

extern "C" {

void ostra_cell_based_location_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_cell_based_location_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_cell_based_location_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_cell_based_location_object_create_instance(client, instanceId);
}

int32_t ostra_cell_based_location_object_create_default(Lwm2mStaticClient *client) {
  return ostra_cell_based_location_object_create_instance(client, 0);
}

int ostra_cell_based_location_object_handler(void *context, int32_t operation, int32_t objectId,
                                             int32_t instanceId, int32_t resourceId, int32_t, void **data,
                                             uint32_t *size, bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "CellBasedLoc")) return k;
  auto *c = static_cast<cell_location *>(rec->PrivateData);
  if (!c) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, c, resourceId, data, size);
  case OstraOp_Write:
    if (!data || !size || !changed) return 500;
    return do_write(c, resourceId, *data, *size, changed);
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

}  // extern "C"
