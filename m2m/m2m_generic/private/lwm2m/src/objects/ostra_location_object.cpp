// The Location object (6): the last GNSS fix the agent's GNSS service
// delivered, read at every read.
#include "ostra_objects.h"

#include <string.h>

#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_location_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr int32_t kObject = 6;

struct location {
  uint8_t VelocityType;
  uint16_t Bearing;
  uint16_t HorizontalSpeed;
  uint8_t Velocity[4];
};

const ostra_resource_def kResources[] = {
    {0, "Latitude", ResourceTypeEnum_TypeFloat, 1, 1, Operations_R, 0},
    {1, "Longitude", ResourceTypeEnum_TypeFloat, 1, 1, Operations_R, 0},
    {2, "Altitude", ResourceTypeEnum_TypeFloat, 1, 1, Operations_R, 0},
    {3, "Uncertainty", ResourceTypeEnum_TypeFloat, 1, 1, Operations_R, 0},
    {4, "Velocity", ResourceTypeEnum_TypeOpaque, 1, 1, Operations_R, 0},
    {5, "Timestamp", ResourceTypeEnum_TypeTime, 1, 1, Operations_R, 0},
    {6, "Speed", ResourceTypeEnum_TypeFloat, 1, 1, Operations_R, 0},
};

int init_cb(void *client, int32_t, int32_t instanceId) {
  return ostra_location_object_init_cb(static_cast<Lwm2mStaticClient *>(client), kObject, instanceId);
}

const ostra_object_def kDef = {kObject, "Location", 0, 1, 1, kResources, sizeof kResources / sizeof kResources[0],
                               ostra_location_object_handler, sizeof(location), nullptr, nullptr, init_cb};

// The report's offsets: each value behind its valid byte.
constexpr uint32_t kLatitude = 0, kLongitude = 16, kAltitude = 32, kUncertainty = 48, kVelocity = 64,
                   kVelocityType = 72, kHorizontalSpeed = 80, kBearing = 88, kTimestamp = 96, kSpeed = 112;

double double_at(const uint8_t *r, uint32_t at) {
  double d = 0;
  memcpy(&d, r + at, sizeof d);
  return d;
}

double valued(const uint8_t *r, uint32_t at) { return r[at] == 1 ? double_at(r, at + 8) : 0; }

uint16_t rounded(double v) { return static_cast<uint16_t>(v + 0.5); }

int do_read(ostra_tmp_vars *t, location *l, int32_t r, void **data, uint32_t *size) {
  lwm2m_gnss_position p{};
  if (ostra_lwm2m_utils_gnss_copy(&p) != 0) return 500;
  const uint8_t *rep = p.Report;
  switch (r) {
  case 0: return ostra_answer_double(t, valued(rep, kLatitude), data, size);
  case 1: return ostra_answer_double(t, valued(rep, kLongitude), data, size);
  case 2: return ostra_answer_double(t, valued(rep, kAltitude), data, size);
  case 3: return ostra_answer_double(t, valued(rep, kUncertainty), data, size);
  case 6: return ostra_answer_double(t, valued(rep, kSpeed), data, size);
  case 4: {
    if (rep[kVelocity] == 1) {
      l->VelocityType = rep[kVelocityType];
      l->Bearing = rounded(double_at(rep, kBearing));
      l->HorizontalSpeed = rounded(double_at(rep, kHorizontalSpeed));
    }
    if (ostra_location_object_encode_velocity(l, l->Velocity) != 4) return 500;
    return ostra_answer_bytes(t, l->Velocity, 4, data, size);
  }
  case 5: {
    uint64_t ms = 0;
    memcpy(&ms, rep + kTimestamp + 8, sizeof ms);
    int64_t s = rep[kTimestamp] == 1 ? static_cast<int64_t>(ms / 1000) : 0;
    return ostra_answer_int64(t, s, data, size);
  }
  default: return 500;
  }
}

}  // namespace

extern "C" {

void ostra_location_object_define(Lwm2mStaticClient *client) { ostra_object_define(client, &kDef); }

int32_t ostra_location_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId) {
  return ostra_object_create_instance(client, &kDef, instanceId);
}

int32_t ostra_location_object_init_cb(Lwm2mStaticClient *client, int32_t, int32_t instanceId) {
  if (!client || instanceId == 0xFFFF) return 0;
  return ostra_location_object_create_instance(client, instanceId);
}

int32_t ostra_location_object_create_default(Lwm2mStaticClient *client) {
  return ostra_location_object_create_instance(client, 0);
}

int32_t ostra_location_object_encode_velocity(void *record, uint8_t *out) {
  auto *l = static_cast<location *>(record);
  if (!l || !out || l->VelocityType != 0) return -1;
  // Horizontal velocity: the bearing's bit 8, its low byte, the speed.
  out[0] = static_cast<uint8_t>((l->Bearing >> 8) & 1);
  out[1] = static_cast<uint8_t>(l->Bearing & 0xFF);
  out[2] = static_cast<uint8_t>(l->HorizontalSpeed & 0xFF);
  out[3] = static_cast<uint8_t>(l->HorizontalSpeed >> 8);
  return 4;
}

int ostra_location_object_handler(void *context, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t, void **data, uint32_t *size, bool *) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  ostra_tmp_vars *t = nullptr;
  MgmtInstance *rec = nullptr;
  if (ostra_object_prologue(client, &kDef, objectId, instanceId, operation, true, &t, &rec) != 0) return 500;
  if (int k = ostra_object_common_ops(client, &kDef, operation, instanceId, "Location")) return k;
  auto *l = static_cast<location *>(rec->PrivateData);
  if (!l) return 500;
  switch (operation) {
  case OstraOp_Read:
    if (!data || !size) return 500;
    return do_read(t, l, resourceId, data, size);
  case OstraOp_Write:
  case OstraOp_Execute: return 405;
  default: return 500;
  }
}

}  // extern "C"
