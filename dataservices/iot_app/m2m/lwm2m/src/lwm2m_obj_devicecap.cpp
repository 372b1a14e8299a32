// The device capability object (15): one instance per capability, which
// applications describe and servers switch on and off. Servers may write
// only the notification switch; every server action is handed to the
// applications. The instances are kept in a file of fixed records.
#include <string.h>

#include <initializer_list>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_registration.h"
#include "lwm2m_service.h"

#define DC_FILE "object_devicecap.c"
#define DC_INFO(...) lwm2m_log(DC_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define DC_ERROR(...) lwm2m_log(DC_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)
#define NULL_ARG(name) DC_ERROR("fun [%s] file [%s]  Passed  Argument is NULL\n", name, DC_FILE)

// The helpers have C++ linkage: inside the C block their names (find,
// copy_text) would be the process's own.
namespace {

// The object the notify gate answers for (the client has one).
lwm2m_object_t *g_object;

constexpr uint16_t kReadList[] = {0, 1, 2, 3, 4, 7};

devicecap_instance *find(lwm2m_object_t *o, uint16_t id) {
  return o == nullptr ? nullptr
                      : reinterpret_cast<devicecap_instance *>(lwm2m_list_find(o->instanceList, id));
}

uint8_t read_one(const devicecap_instance *i, lwm2m_data_t *d) {
  DC_INFO("Device Cap READ ON  Resource ID %d \n", d->id);
  switch (d->id) {
    case 0: lwm2m_data_encode_string(i->property, d); return COAP_205_CONTENT;
    case 1: lwm2m_data_encode_int(i->group, d); return COAP_205_CONTENT;
    case 2: lwm2m_data_encode_string(i->description, d); return COAP_205_CONTENT;
    case 3: lwm2m_data_encode_bool(i->attached, d); return COAP_205_CONTENT;
    case 4: lwm2m_data_encode_bool(i->enabled, d); return COAP_205_CONTENT;
    case 7:
      DC_INFO("Device_cap Notify_EN value : %d\n", i->notifyEnabled);
      lwm2m_data_encode_bool(i->notifyEnabled, d);
      return COAP_205_CONTENT;
    case 5:
    case 6: return COAP_405_METHOD_NOT_ALLOWED;
    default: return COAP_404_NOT_FOUND;
  }
}

// A text that does not fit its field is refused, not cut.
bool copy_text(char *field, size_t size, const lwm2m_data_t *d) {
  if (d->type != LWM2M_TYPE_STRING && d->type != LWM2M_TYPE_OPAQUE) return false;
  if (d->value.asBuffer.length >= size) return false;
  if (d->value.asBuffer.length > 0) memcpy(field, d->value.asBuffer.buffer, d->value.asBuffer.length);
  field[d->value.asBuffer.length] = '\0';
  return true;
}

uint8_t prv_devicecap_write_resources(devicecap_instance *i, int count, const lwm2m_data_t *data) {
  for (int k = 0; k < count; k++) {
    const lwm2m_data_t *d = &data[k];
    DC_INFO("IN devicecap dataArray -----> %p\n ", static_cast<const void *>(d));
    switch (d->id) {
      case 0:
        if (!copy_text(i->property, sizeof i->property, d)) return COAP_400_BAD_REQUEST;
        break;
      case 2:
        if (!copy_text(i->description, sizeof i->description, d)) return COAP_400_BAD_REQUEST;
        break;
      case 1: {
        int64_t v = 0;
        if (!lwm2m_data_decode_int(d, &v) || v < 0 || v > 15) return COAP_400_BAD_REQUEST;
        i->group = static_cast<uint8_t>(v);
        break;
      }
      case 3:
      case 4:
      case 7: {
        uint8_t b = 0;
        if (!lwm2m_data_decode_bool(d, &b)) return COAP_400_BAD_REQUEST;
        (d->id == 3 ? i->attached : d->id == 4 ? i->enabled : i->notifyEnabled) = b;
        break;
      }
      default: break;
    }
  }
  return COAP_NO_ERROR;
}

uint8_t devicecap_check_writable(int count, const lwm2m_data_t *data, bool local) {
  for (int k = 0; k < count; k++) {
    if (data[k].id == 7 || local) continue;
    DC_ERROR("LWM2M_LOG: failed for resource id %d\n", data[k].id);
    return COAP_405_METHOD_NOT_ALLOWED;
  }
  return COAP_NO_ERROR;
}

// Hands a server's switch or execute to the applications observing it.
bool notify_apps(uint16_t instanceId, uint16_t resourceId, uint8_t value) {
  auto *res = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
  auto *inst = static_cast<lwm2m_instance_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_instance_info_v2)));
  auto *obj = static_cast<lwm2m_object_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_object_info_v2)));
  if (res == nullptr || inst == nullptr || obj == nullptr) {
    DC_ERROR("Memory allocation failed \n");
    lwm2m_free(res);
    lwm2m_free(inst);
    lwm2m_free(obj);
    return false;
  }
  res->resource_id = resourceId;
  res->type = ZUBO_LWM2M_TYPE_BOOLEAN;
  res->value.as_boolean = value;
  inst->instance_ID = instanceId;
  inst->no_resources = 1;
  inst->resource_info = res;
  obj->object_ID = 15;
  obj->no_instances = 1;
  obj->instance_info = inst;
  lwm2m_app_observe_notify(LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID, 15,
                           instanceId, resourceId, obj);
  devicecap_free_app_tree(obj);
  return true;
}

void changed(uint16_t instanceId, uint16_t resourceId) {
  lwm2m_uri_t uri{};
  uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  uri.objectId = 15;
  uri.instanceId = instanceId;
  uri.resourceId = resourceId;
  if (lwm2m_client_context != nullptr) lwm2m_resource_value_changed(lwm2m_client_context, &uri);
}

// 4.06 when the capability is already in that state; the execute does not refuse it.
uint8_t prv_change_device_status(devicecap_instance *i, uint8_t enable) {
  if (i == nullptr) return COAP_404_NOT_FOUND;
  if (i->enabled == enable) return COAP_406_NOT_ACCEPTABLE;
  i->enabled = enable;
  return COAP_204_CHANGED;
}

uint8_t prv_devicecap_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                           uint16_t, lwm2m_server_t *) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_devicecap_read");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  devicecap_instance *i = find(object, instanceId);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(static_cast<int>(sizeof kReadList / sizeof kReadList[0]));
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = static_cast<int>(sizeof kReadList / sizeof kReadList[0]);
    for (int k = 0; k < *numData; k++) (*dataArray)[k].id = kReadList[k];
  }
  uint8_t r = COAP_205_CONTENT;
  for (int k = 0; k < *numData && r == COAP_205_CONTENT; k++) r = read_one(i, &(*dataArray)[k]);
  return r;
}

uint8_t prv_devicecap_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_devicecap_discover");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  (void)instanceId;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(8);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 8;
    for (int k = 0; k < 8; k++) (*dataArray)[k].id = static_cast<uint16_t>(k);
    return COAP_205_CONTENT;
  }
  for (int k = 0; k < *numData; k++)
    if ((*dataArray)[k].id > 7) return COAP_404_NOT_FOUND;
  return COAP_205_CONTENT;
}

uint8_t prv_devicecap_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                            uint16_t, uint32_t bootstrap, uint32_t) {
  if (dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_devicecap_write");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  devicecap_instance *i = find(object, instanceId);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  if (devicecap_check_writable(numData, dataArray, bootstrap != 0) != COAP_NO_ERROR) {
    DC_ERROR("LWM2M_LOG :Write operation failed due to write on non-writable resource. \n");
    return COAP_405_METHOD_NOT_ALLOWED;
  }
  for (int k = 0; k < numData; k++) {
    if (dataArray[k].id != 7) return COAP_405_METHOD_NOT_ALLOWED;
    uint8_t b = 0;
    if (!lwm2m_data_decode_bool(&dataArray[k], &b)) {
      DC_ERROR("Failed to decode boolean value fror devcap\n");
      return COAP_400_BAD_REQUEST;
    }
    DC_INFO("Value Notifying to Application  %d\n", b);
    i->notifyEnabled = b;
    if (!notify_apps(instanceId, 7, b)) return COAP_500_INTERNAL_SERVER_ERROR;
  }
  device_cap_manangement_persistent_info(i, 1);
  return COAP_204_CHANGED;
}

uint8_t prv_devicecap_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *, int, lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("prv_devicecap_execute");
    return COAP_400_BAD_REQUEST;
  }
  devicecap_instance *i = find(object, instanceId);
  if (i == nullptr || resourceId > 7) return COAP_404_NOT_FOUND;
  if (resourceId != 5 && resourceId != 6) return COAP_405_METHOD_NOT_ALLOWED;
  const uint8_t on = resourceId == 5;
  // A repeated switch is answered 2.04 and told to the applications all the same.
  prv_change_device_status(i, on);
  if (!notify_apps(instanceId, resourceId, on)) return COAP_500_INTERNAL_SERVER_ERROR;
  return COAP_204_CHANGED;
}

uint8_t prv_devicecap_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                             uint32_t bootstrap) {
  if (object == nullptr || (numData > 0 && dataArray == nullptr)) {
    NULL_ARG("prv_devicecap_create");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (find(object, instanceId) != nullptr) return COAP_400_BAD_REQUEST;
  if (bootstrap == 0) {
    for (uint16_t mandatory : {uint16_t{0}, uint16_t{1}, uint16_t{4}}) {
      bool present = false;
      for (int k = 0; k < numData; k++) present = present || dataArray[k].id == mandatory;
      if (!present) {
        DC_ERROR("LWM2M_LOG: failed for mandatory resource id %d \n", mandatory);
        return COAP_400_BAD_REQUEST;
      }
    }
    if (devicecap_check_writable(numData, dataArray, true) != COAP_NO_ERROR) {
      DC_ERROR("LWM2M_LOG :Creating instance failed \n");
      return COAP_405_METHOD_NOT_ALLOWED;
    }
  }
  auto *i = static_cast<devicecap_instance *>(lwm2m_calloc(1, sizeof(devicecap_instance)));
  if (i == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  i->instanceId = instanceId;
  if (prv_devicecap_write_resources(i, numData, dataArray) != COAP_NO_ERROR) {
    lwm2m_free(i);
    return COAP_400_BAD_REQUEST;
  }
  device_cap_manangement_persistent_info(i, 1);
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(i));
  return COAP_201_CREATED;
}

uint8_t prv_devicecap_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("prv_devicecap_delete");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  lwm2m_list_t *removed = nullptr;
  object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &removed);
  if (removed == nullptr) return COAP_404_NOT_FOUND;
  device_cap_manangement_persistent_info(reinterpret_cast<devicecap_instance *>(removed), 0);
  lwm2m_free(removed);
  return COAP_202_DELETED;
}

int set_value_slot(const lwm2m_object_info_v2 *data, lwm2m_object_t *object) { return devicecap_set_value(data, object); }

}  // namespace

extern "C" {

void devicecap_free_app_tree(lwm2m_object_info_v2 *tree) {
  while (tree != nullptr) {
    lwm2m_object_info_v2 *o = tree;
    tree = o->next;
    while (o->instance_info != nullptr) {
      lwm2m_instance_info_v2 *i = o->instance_info;
      o->instance_info = i->next;
      while (i->resource_info != nullptr) {
        lwm2m_resource_info *r = i->resource_info;
        i->resource_info = r->next;
        if (r->type == ZUBO_LWM2M_TYPE_STRING || r->type == ZUBO_LWM2M_TYPE_OPAQUE) lwm2m_free(r->value.as_buffer.buffer);
        lwm2m_free(r);
      }
      lwm2m_free(i);
    }
    lwm2m_free(o);
  }
}

uint8_t prv_devicecap_getValue(uint16_t instanceId, uint16_t, uint8_t *flag) {
  devicecap_instance *i = find(g_object, instanceId);
  if (i == nullptr || flag == nullptr) return COAP_404_NOT_FOUND;
  *flag = i->notifyEnabled;
  return COAP_204_CHANGED;
}

int devicecap_set_value(const lwm2m_object_info_v2 *data, lwm2m_object_t *object) {
  DC_INFO("DEVICE CAP SET CALL BACK GOT HIT \n ");
  if (data == nullptr || object == nullptr || data->instance_info == nullptr) return 0;
  devicecap_instance *i = find(object, data->instance_info->instance_ID);
  if (i == nullptr) return 0;
  for (const lwm2m_resource_info *r = data->instance_info->resource_info; r != nullptr; r = r->next) {
    switch (r->resource_id) {
      case 0:
      case 2: {
        if (r->type != ZUBO_LWM2M_TYPE_STRING && r->type != ZUBO_LWM2M_TYPE_OPAQUE) return 0;
        char *field = r->resource_id == 0 ? i->property : i->description;
        const size_t size = r->resource_id == 0 ? sizeof i->property : sizeof i->description;
        if (r->value.as_buffer.length >= size) return 0;
        if (r->value.as_buffer.length > 0) memcpy(field, r->value.as_buffer.buffer, r->value.as_buffer.length);
        field[r->value.as_buffer.length] = '\0';
        break;
      }
      case 1:
        if (r->type != ZUBO_LWM2M_TYPE_INTEGER || r->value.as_integer < 0 || r->value.as_integer > 15) return 0;
        i->group = static_cast<uint8_t>(r->value.as_integer);
        break;
      case 3:
      case 4:
      case 7:
        if (r->type != ZUBO_LWM2M_TYPE_BOOLEAN || r->value.as_boolean > 1) {
          if (r->resource_id == 7) DC_ERROR("Device Cap Notify decoded failed in Set Call\n");
          return 0;
        }
        if (r->resource_id == 7) DC_INFO(" Device Cap Notify_en value setting to :%d \n", r->value.as_boolean);
        (r->resource_id == 3 ? i->attached : r->resource_id == 4 ? i->enabled : i->notifyEnabled) =
            r->value.as_boolean;
        break;
      default: DC_ERROR("Device Capability in default case set call back \n "); return 0;
    }
    changed(i->instanceId, r->resource_id);
  }
  device_cap_manangement_persistent_info(i, 1);
  return 1;
}

int devicecap_get_value(const lwm2m_uri_t *uri, lwm2m_object_t *object, lwm2m_object_info_v2 **out) {
  if (uri == nullptr || object == nullptr || out == nullptr) {
    DC_ERROR("PASSED ARGUMENTS ARE NULL \n");
    return -1;
  }
  if (!LWM2M_URI_IS_SET_INSTANCE(uri)) {
    DC_ERROR("OBJECT INFO IS REQUESTED \n");
    return -1;
  }
  devicecap_instance *i = find(object, uri->instanceId);
  if (i == nullptr) {
    DC_ERROR("NULL VALUE PASSED FOR INASTANCE \n");
    return -1;
  }
  int count = 0;
  lwm2m_data_t *data = nullptr;
  if (LWM2M_URI_IS_SET_RESOURCE(uri)) {
    data = lwm2m_data_new(1);
    if (data != nullptr) {
      count = 1;
      data[0].id = uri->resourceId;
    }
  } else {
    DC_INFO("INSTANCE  IS REQUESTED \n");
  }
  if (LWM2M_URI_IS_SET_RESOURCE(uri) && data == nullptr) {
    DC_ERROR("MALLOC FAILED \n");
    return -1;
  }
  if (prv_devicecap_read(uri->instanceId, &count, &data, object, LWM2M_NO_RES_INST, nullptr) != COAP_205_CONTENT) {
    if (LWM2M_URI_IS_SET_RESOURCE(uri)) DC_ERROR("NULL VALUE PASSED FOR RESOURCE \n");
    lwm2m_data_free(count, data);
    return -1;
  }
  auto *obj = static_cast<lwm2m_object_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_object_info_v2)));
  auto *inst = static_cast<lwm2m_instance_info_v2 *>(lwm2m_calloc(1, sizeof(lwm2m_instance_info_v2)));
  bool ok = obj != nullptr && inst != nullptr;
  if (ok) {
    obj->object_ID = 15;
    obj->no_instances = 1;
    obj->instance_info = inst;
    inst->instance_ID = uri->instanceId;
    lwm2m_resource_info **tail = &inst->resource_info;
    for (int k = 0; k < count && ok; k++) {
      auto *r = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
      if (r == nullptr) {
        ok = false;
        break;
      }
      r->resource_id = data[k].id;
      r->type = data[k].type;
      if (data[k].type == LWM2M_TYPE_STRING) {
        r->value.as_buffer.length = data[k].value.asBuffer.length;
        r->value.as_buffer.buffer = static_cast<uint8_t *>(lwm2m_malloc(data[k].value.asBuffer.length + 1));
        if (r->value.as_buffer.buffer == nullptr) {
          lwm2m_free(r);
          ok = false;
          break;
        }
        memcpy(r->value.as_buffer.buffer, data[k].value.asBuffer.buffer, data[k].value.asBuffer.length);
        r->value.as_buffer.buffer[data[k].value.asBuffer.length] = 0;
      } else if (data[k].type == LWM2M_TYPE_BOOLEAN) {
        r->value.as_boolean = data[k].value.asBoolean;
      } else {
        r->value.as_integer = data[k].value.asInteger;
      }
      *tail = r;
      tail = &r->next;
      inst->no_resources++;
    }
  }
  lwm2m_data_free(count, data);
  if (!ok) {
    DC_ERROR("MALLOC FAILED \n");
    if (obj != nullptr) obj->instance_info = inst;
    if (obj == nullptr) lwm2m_free(inst);
    devicecap_free_app_tree(obj);
    return -1;
  }
  *out = obj;
  return 0;
}

int device_cap_manangement_persistent_info(const devicecap_instance *i, uint8_t valid) {
  if (i == nullptr) {
    DC_ERROR(" device_cap_manangement_persistent_info :  null args passed\n");
    return -1;
  }
  int fd = efs_open(DEVCAP_FILE, EFS_O_RDWR | EFS_O_CREAT, 0644);
  if (fd < 0) {
    DC_ERROR(" device_cap_manangement_persistent_info : failed to open apn conn persistence file\n");
    return -1;
  }
  uint8_t r[DEVCAP_RECORD_SIZE];
  int32_t at = 0;
  while (efs_read(fd, r, sizeof r) == static_cast<int>(sizeof r)) {
    if ((r[0] | r[1] << 8) == i->instanceId) break;
    at += static_cast<int32_t>(sizeof r);
  }
  memset(r, 0, sizeof r);
  r[0] = static_cast<uint8_t>(i->instanceId);
  r[1] = static_cast<uint8_t>(i->instanceId >> 8);
  memcpy(r + 2, i->property, sizeof i->property);
  r[130] = i->group;
  memcpy(r + 131, i->description, sizeof i->description);
  r[386] = i->attached;
  r[387] = i->enabled;
  r[388] = i->notifyEnabled;
  r[389] = valid;
  const bool ok = efs_lseek(fd, at, 0) == at && efs_write(fd, r, sizeof r) == static_cast<int>(sizeof r);
  efs_close(fd);
  if (!ok) {
    DC_ERROR(" device_cap_manangement_persistent_info : failed to store persistent value of apn conn instance\n");
    return -1;
  }
  return 0;
}

int devicecap_load_persistent_info(lwm2m_object_t *object) {
  if (object == nullptr) return -1;
  int fd = efs_open(DEVCAP_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    DC_ERROR(" device_cap_manangement_persistent_info : failed to open apn conn persistent storage");
    return -1;
  }
  uint8_t r[DEVCAP_RECORD_SIZE];
  while (efs_read(fd, r, sizeof r) == static_cast<int>(sizeof r)) {
    if (r[389] == 0) continue;
    const uint16_t id = static_cast<uint16_t>(r[0] | r[1] << 8);
    if (find(object, id) != nullptr) continue;
    auto *i = static_cast<devicecap_instance *>(lwm2m_calloc(1, sizeof(devicecap_instance)));
    if (i == nullptr) {
      efs_close(fd);
      lwm2m_list_free(object->instanceList);
      object->instanceList = nullptr;
      return -1;
    }
    i->instanceId = id;
    memcpy(i->property, r + 2, sizeof i->property);
    i->property[sizeof i->property - 1] = '\0';
    i->group = r[130];
    memcpy(i->description, r + 131, sizeof i->description);
    i->description[sizeof i->description - 1] = '\0';
    i->attached = r[386];
    i->enabled = r[387];
    i->notifyEnabled = r[388];
    object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(i));
  }
  efs_close(fd);
  return 0;
}

lwm2m_object_t *object_devicecap_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 15;
  o->readFunc = prv_devicecap_read;
  o->writeFunc = prv_devicecap_write;
  o->executeFunc = prv_devicecap_execute;
  o->createFunc = prv_devicecap_create;
  o->deleteFunc = prv_devicecap_delete;
  o->discoverFunc = prv_devicecap_discover;
  o->valueQueryFunc = reinterpret_cast<void *>(&prv_devicecap_getValue);
  o->setValueFunc = reinterpret_cast<void *>(&set_value_slot);
  o->getValueFunc = reinterpret_cast<void *>(&devicecap_get_value);
  g_object = o;
  return o;
}

void free_object_devicecap(lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("free_object_devicecap");
    return;
  }
  lwm2m_free(object->userData);
  while (object->instanceList != nullptr) {
    lwm2m_list_t *i = object->instanceList;
    object->instanceList = i->next;
    device_cap_manangement_persistent_info(reinterpret_cast<devicecap_instance *>(i), 0);
    lwm2m_free(i);
  }
  if (g_object == object) g_object = nullptr;
  lwm2m_free(object);
}

}  // extern "C"
