// The location object (6): one instance whose values are the location
// client's last position, copied at every read. A server may delete the
// instance; a marker file keeps it deleted across restarts until a server
// creates it again.
#include <string.h>

#include <initializer_list>

#include "efs.h"
#include "iotapp_location.h"
#include "lwm2m_registration.h"

#define LOC_FILE "object_location.c"
#define LOC_ERROR(...) lwm2m_log(LOC_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)
#define NULL_ARG(name) LOC_ERROR("fun [%s] file [%s]  Passed  Argument is NULL\n", name, LOC_FILE)

extern "C" {

namespace {

location_instance *instance_of(lwm2m_object_t *o) {
  return o != nullptr && o->instanceList != nullptr ? static_cast<location_instance *>(o->userData) : nullptr;
}

void refresh(lwm2m_object_t *o) {
  location_instance *i = instance_of(o);
  if (i == nullptr) return;
  iotapp_gps_data d{};
  float bearing = 0, uncertainty = 0;
  get_m2m_gps_data(&d, &bearing, &uncertainty);
  i->latitude = d.latitude;
  i->longitude = d.longitude;
  i->altitude = d.altitude;
  i->radius = d.radius;
  i->timestamp = d.timestamp;
  i->speed = d.speed;
  const float kmh = d.speed * 18.0f / 5.0f;
  const float ukmh = uncertainty * 18.0f / 5.0f;
  location_setVelocity(o, bearing > 0 ? static_cast<uint32_t>(bearing) : 0u,
                       kmh > 0 ? static_cast<uint32_t>(kmh) & 0xFFFFu : 0u,
                       ukmh > 0 ? static_cast<uint32_t>(ukmh) & 0xFFu : 0u);
}

bool attach_instance(lwm2m_object_t *o, location_instance *i) {
  auto *node = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
  if (node == nullptr) return false;
  node->id = 0;
  o->instanceList = node;
  o->userData = i;
  return true;
}

uint8_t prv_res2tlv(lwm2m_data_t *d, const location_instance *i) {
  if (d == nullptr || i == nullptr) {
    NULL_ARG("prv_res2tlv");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  switch (d->id) {
    case 0: lwm2m_data_encode_float(i->latitude, d); break;
    case 1: lwm2m_data_encode_float(i->longitude, d); break;
    case 2: lwm2m_data_encode_float(i->altitude, d); break;
    case 3: lwm2m_data_encode_float(static_cast<double>(i->radius), d); break;
    case 4: lwm2m_data_encode_opaque(i->velocity, sizeof i->velocity, d); break;
    case 5: lwm2m_data_encode_int(static_cast<int64_t>(i->timestamp / 1000u), d); break;
    case 6: lwm2m_data_encode_float(static_cast<double>(i->speed), d); break;
    default: return COAP_404_NOT_FOUND;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_location_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                          uint16_t, lwm2m_server_t *) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_location_read");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instanceId != 0 || instance_of(object) == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(7);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 7;
    for (int k = 0; k < 7; k++) (*dataArray)[k].id = static_cast<uint16_t>(k);
  }
  refresh(object);
  uint8_t r = COAP_205_CONTENT;
  for (int k = 0; k < *numData && r == COAP_205_CONTENT; k++) r = prv_res2tlv(&(*dataArray)[k], instance_of(object));
  return r;
}

uint8_t prv_location_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr) {
    NULL_ARG("prv_location_discover");
    return COAP_400_BAD_REQUEST;
  }
  if (instanceId != 0 || instance_of(object) == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(7);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 7;
    for (int k = 0; k < 7; k++) (*dataArray)[k].id = static_cast<uint16_t>(k);
    return COAP_205_CONTENT;
  }
  for (int k = 0; k < *numData; k++)
    if ((*dataArray)[k].id > 6) return COAP_404_NOT_FOUND;
  return COAP_205_CONTENT;
}

uint8_t prv_location_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                            uint32_t) {
  if (dataArray == nullptr || object == nullptr) {
    LOC_ERROR("Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  // The object has the one instance 0 of the location client's position.
  if (object->instanceList != nullptr || instanceId != 0) return COAP_400_BAD_REQUEST;
  for (uint16_t mandatory : {uint16_t{0}, uint16_t{1}, uint16_t{5}}) {
    bool present = false;
    for (int k = 0; k < numData; k++) present = present || dataArray[k].id == mandatory;
    if (!present) {
      LOC_ERROR("LWM2M_LOG: failed for mandatory resource id %d \n", mandatory);
      return COAP_400_BAD_REQUEST;
    }
  }
  auto *i = static_cast<location_instance *>(lwm2m_calloc(1, sizeof(location_instance)));
  if (i == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  i->instanceId = instanceId;
  if (!attach_instance(object, i)) {
    lwm2m_free(i);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  refresh(object);
  efs_unlink(LOCATION_DELETE_MARKER);
  return COAP_201_CREATED;
}

uint8_t prv_location_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (instanceId != 0 || object->instanceList == nullptr) return COAP_404_NOT_FOUND;
  lwm2m_free(object->instanceList);
  object->instanceList = nullptr;
  lwm2m_free(object->userData);
  object->userData = nullptr;
  int fd = efs_open(LOCATION_DELETE_MARKER, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0744);
  if (fd < 0) return COAP_500_INTERNAL_SERVER_ERROR;
  efs_close(fd);
  return COAP_202_DELETED;
}

int app_set_slot(const lwm2m_object_info_v2 *data, lwm2m_object_t *object) { return location_app_set(data, object); }

}  // namespace

void location_setVelocity(lwm2m_object_t *object, uint32_t bearing, uint32_t speedKmh, uint32_t uncertaintyKmh) {
  location_instance *i = instance_of(object);
  if (i == nullptr) return;
  i->velocity[0] = static_cast<uint8_t>(0x20u | ((bearing >> 8) & 1u));
  i->velocity[1] = static_cast<uint8_t>(bearing & 0xFFu);
  i->velocity[2] = static_cast<uint8_t>((speedKmh >> 8) & 0xFFu);
  i->velocity[3] = static_cast<uint8_t>(speedKmh & 0xFFu);
  i->velocity[4] = static_cast<uint8_t>(uncertaintyKmh & 0xFFu);
}

int location_app_set(const lwm2m_object_info_v2 *data, lwm2m_object_t *object) {
  location_instance *i = instance_of(object);
  if (data == nullptr || data->instance_info == nullptr || data->instance_info->resource_info == nullptr ||
      i == nullptr) {
    LOC_ERROR("LWM2m_LOG : passed arguments are NULL\n");
    return 0;
  }
  const lwm2m_resource_info *r = data->instance_info->resource_info;
  if (r->resource_id != 3 || r->type != ZUBO_LWM2M_TYPE_FLOAT) return 0;
  i->radius = static_cast<float>(r->value.as_float);
  return 1;
}

lwm2m_object_t *object_location_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 6;
  o->readFunc = prv_location_read;
  o->discoverFunc = prv_location_discover;
  o->createFunc = prv_location_create;
  o->deleteFunc = prv_location_delete;
  o->setValueFunc = reinterpret_cast<void *>(&app_set_slot);
  efs_stat_type st;
  if (efs_stat(LOCATION_DELETE_MARKER, &st) == 0) return o;
  auto *i = static_cast<location_instance *>(lwm2m_calloc(1, sizeof(location_instance)));
  if (i == nullptr || !attach_instance(o, i)) {
    lwm2m_free(i);
    lwm2m_free(o);
    return nullptr;
  }
  refresh(o);
  return o;
}

void free_object_location(lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("free_object_location");
    return;
  }
  lwm2m_free(object->instanceList);
  lwm2m_free(object->userData);
  lwm2m_free(object);
}

}  // extern "C"
