// The firmware update object (5). The client keeps the state and hands every
// Package write, Package URI write and Update execution to the applications
// that observe object 5; they download and apply the image and report
// state, result, name, version, protocols and delivery method back, which
// persist in "/datatx/lwm2m/firmware_obj_pr".
#include <string.h>

#include "efs.h"
#include "lwm2m_device_objects.h"
#include "lwm2m_obj_app_records.h"

#define FW_FILE "lwm2m_obj_firmware.c"
#define FLOG(level, ...) lwm2m_log(FW_FILE, __LINE__, level, __VA_ARGS__)
#define NULL_ARG(fn) FLOG(LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", fn, FW_FILE)

firmware_instance *lwm2m_firmware_instance = nullptr;
uint8_t lwm2m_fw_package_complete = 0;

namespace {

constexpr size_t kTextMax = 127;

void copy_text(char *dst, const uint8_t *src, size_t n) {
  memset(dst, 0, kTextMax + 1);
  if (src == nullptr) return;
  if (n > kTextMax) n = kTextMax;
  memcpy(dst, src, n);
}

firmware_instance *instance_of(lwm2m_object_t *o, uint16_t id) {
  if (o == nullptr || id != 0 || lwm2m_list_find(o->instanceList, 0) == nullptr) return nullptr;
  return static_cast<firmware_instance *>(o->userData);
}

void free_protocols(firmware_instance *f) {
  while (f->protocols != nullptr) {
    firmware_protocol *n = f->protocols->next;
    lwm2m_free(f->protocols);
    f->protocols = n;
  }
}

void free_instance(lwm2m_object_t *o) {
  auto *f = static_cast<firmware_instance *>(o->userData);
  if (f != nullptr) {
    free_protocols(f);
    if (lwm2m_firmware_instance == f) lwm2m_firmware_instance = nullptr;
    lwm2m_free(f);
  }
  o->userData = nullptr;
  lwm2m_list_free(o->instanceList);
  o->instanceList = nullptr;
}

// Hands a server's delivery or trigger to the applications; false when the
// record could not be built.
// A Package block goes out without its block number and offset, which
// waits for a resource record with block-wise fields: the application's
// record carries none.
bool hand_to_apps(uint16_t resourceId, const lwm2m_data_t *value) {
  lwm2m_object_info_v2 *rec = lwm2m_objrec::change_record(5, 0, resourceId, value);
  if (rec == nullptr) return false;
  lwm2m_objrec::notify(rec, 5, 0, resourceId);
  return true;
}

int count_protocols(const firmware_instance *f) {
  int n = 0;
  for (const firmware_protocol *p = f->protocols; p != nullptr; p = p->next) n++;
  return n;
}

uint8_t prv_set_value(lwm2m_data_t *v, firmware_instance *f, uint16_t resInst) {
  switch (v->id) {
    case 0:
    case 2: return COAP_405_METHOD_NOT_ALLOWED;
    case 1: lwm2m_data_encode_string(f->packageUri, v); return COAP_205_CONTENT;
    case 6: lwm2m_data_encode_string(f->packageName, v); return COAP_205_CONTENT;
    case 7: lwm2m_data_encode_string(f->packageVersion, v); return COAP_205_CONTENT;
    case 3: lwm2m_data_encode_int(f->state, v); return COAP_205_CONTENT;
    case 5: lwm2m_data_encode_int(f->result, v); return COAP_205_CONTENT;
    case 9: lwm2m_data_encode_int(f->deliveryMethod, v); return COAP_205_CONTENT;
    case 8: {
      if (resInst != LWM2M_NO_RES_INST) {
        FLOG(LWM2M_LOG_INFO, "fota read request with valid resource instance received\n");
        for (firmware_protocol *p = f->protocols; p != nullptr; p = p->next) {
          if (p->resInstId != resInst) continue;
          lwm2m_data_t *c = lwm2m_data_new(1);
          if (c == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
          c[0].id = resInst;
          lwm2m_data_encode_int(p->protocol, &c[0]);
          lwm2m_data_include(c, 1, v);
          return COAP_205_CONTENT;
        }
        FLOG(LWM2M_LOG_ERROR, "fota read failed for support protocol valid resource instance sendin not found\n");
        return COAP_404_NOT_FOUND;
      }
      const int n = count_protocols(f);
      if (n == 0) {
        FLOG(LWM2M_LOG_ERROR, " FOTA no resource instance\n");
        return COAP_404_NOT_FOUND;
      }
      lwm2m_data_t *c = lwm2m_data_new(n);
      if (c == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      int k = 0;
      for (firmware_protocol *p = f->protocols; p != nullptr; p = p->next, k++) {
        c[k].id = p->resInstId;
        lwm2m_data_encode_int(p->protocol, &c[k]);
      }
      lwm2m_data_include(c, static_cast<size_t>(n), v);
      return COAP_205_CONTENT;
    }
    default:
      FLOG(LWM2M_LOG_ERROR, "In default case of prv set for read on resource %d\n", v->id);
      return COAP_404_NOT_FOUND;
  }
}

uint8_t prv_firmware_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                          uint16_t resInstId, lwm2m_server_t *) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_firmware_read");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  firmware_instance *f = instance_of(object, instanceId);
  if (f == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    static const uint16_t kAll[] = {1, 3, 5, 6, 7, 8, 9};
    static const uint16_t kNoProtocol[] = {1, 3, 5, 6, 7, 9};
    const bool none = f->protocols == nullptr;
    const int n = none ? 6 : 7;
    *dataArray = lwm2m_data_new(n);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = n;
    for (int k = 0; k < n; k++) (*dataArray)[k].id = none ? kNoProtocol[k] : kAll[k];
  }
  for (int k = 0; k < *numData; k++) {
    const uint8_t rc = prv_set_value(&(*dataArray)[k], f, resInstId);
    if (rc != COAP_205_CONTENT) return rc;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_firmware_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr) {
    NULL_ARG("prv_firmware_discover");
    return COAP_400_BAD_REQUEST;
  }
  firmware_instance *f = instance_of(object, instanceId);
  if (f == nullptr) return COAP_404_NOT_FOUND;
  static const uint16_t kIds[] = {0, 1, 2, 3, 5, 6, 7, 8, 9};
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(9);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 9;
    for (int k = 0; k < 9; k++) (*dataArray)[k].id = kIds[k];
  }
  for (int k = 0; k < *numData; k++) {
    lwm2m_data_t *v = &(*dataArray)[k];
    bool known = false;
    for (uint16_t id : kIds) known = known || id == v->id;
    if (!known) return COAP_404_NOT_FOUND;
    if (v->id == 8) {
      v->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
      v->value.asChildren.count = static_cast<uint32_t>(count_protocols(f));
      v->value.asChildren.array = nullptr;
    }
  }
  return COAP_205_CONTENT;
}

uint8_t prv_firmware_check_write(uint16_t, int numData, lwm2m_data_t *data, lwm2m_object_t *, uint32_t origin) {
  if (data == nullptr) {
    FLOG(LWM2M_LOG_ERROR, "LWM2M_LOG: Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  for (int k = 0; k < numData; k++) {
    if (data[k].id == 0 || data[k].id == 1 || origin != 0) continue;
    FLOG(LWM2M_LOG_ERROR, "LWM2M_LOG: failed for resource id %d\n", data[k].id);
    return COAP_405_METHOD_NOT_ALLOWED;
  }
  return COAP_204_CHANGED;
}

uint8_t prv_firmware_write_resources(lwm2m_object_t *object, int numData, lwm2m_data_t *data, uint16_t) {
  if (object == nullptr || data == nullptr) {
    NULL_ARG("prv_firmware_write_resources");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  firmware_instance *f = static_cast<firmware_instance *>(object->userData);
  if (f == nullptr) return COAP_404_NOT_FOUND;
  uint8_t rc = COAP_204_CHANGED;
  for (int k = 0; k < numData && rc == COAP_204_CHANGED; k++) {
    lwm2m_data_t *v = &data[k];
    switch (v->id) {
      case 0:
        if (f->state != 0 && f->state != 1) return COAP_405_METHOD_NOT_ALLOWED;
        if (!hand_to_apps(0, v)) return COAP_500_INTERNAL_SERVER_ERROR;
        f->state = 1;
        if (lwm2m_fw_package_complete) {
          // The flag marks this write's last block only: the next package
          // starts incomplete again.
          lwm2m_fw_package_complete = 0;
          f->state = 2;
          rc = COAP_204_CHANGED;
        } else {
          rc = COAP_NO_ERROR;  // the block-wise transfer goes on
        }
        break;
      case 1:
        if (f->state != 0) return COAP_405_METHOD_NOT_ALLOWED;
        // A URI the instance cannot hold whole would read back as another
        // one: refused before anything is handed on.
        if ((v->type != LWM2M_TYPE_STRING && v->type != LWM2M_TYPE_OPAQUE) || v->value.asBuffer.length > kTextMax)
          return COAP_400_BAD_REQUEST;
        if (!hand_to_apps(1, v)) return COAP_500_INTERNAL_SERVER_ERROR;
        copy_text(f->packageUri, v->value.asBuffer.buffer, v->value.asBuffer.length);
        rc = COAP_204_CHANGED;
        break;
      default:
        if (numData == 1) rc = v->id <= 9 ? COAP_405_METHOD_NOT_ALLOWED : COAP_404_NOT_FOUND;
        break;
    }
  }
  return rc;
}

uint8_t prv_firmware_write(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                           uint16_t resInstId, uint32_t origin, uint32_t) {
  if (data == nullptr || object == nullptr) {
    NULL_ARG("prv_firmware_write");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instance_of(object, instanceId) == nullptr) return COAP_404_NOT_FOUND;
  const uint8_t rc = prv_firmware_check_write(instanceId, numData, data, object, origin);
  if (rc != COAP_204_CHANGED) {
    FLOG(LWM2M_LOG_ERROR, "Write operation failed due to write on non-writable resource. \n");
    return rc;
  }
  return prv_firmware_write_resources(object, numData, data, resInstId);
}

uint8_t prv_firmware_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *, int, lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("prv_firmware_execute");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  firmware_instance *f = instance_of(object, instanceId);
  if (f == nullptr) return COAP_404_NOT_FOUND;
  if (resourceId == 2) {
    if (f->state != 2) return COAP_405_METHOD_NOT_ALLOWED;
    if (!hand_to_apps(2, nullptr)) return COAP_500_INTERNAL_SERVER_ERROR;
    return COAP_204_CHANGED;
  }
  if (resourceId <= 9 && resourceId != 4) return COAP_405_METHOD_NOT_ALLOWED;
  return COAP_404_NOT_FOUND;
}

uint8_t prv_firmware_create(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                            uint32_t origin) {
  if (object == nullptr || (numData > 0 && data == nullptr)) return COAP_500_INTERNAL_SERVER_ERROR;
  if (object->userData != nullptr) {
    FLOG(LWM2M_LOG_ERROR, "Firmware object instance exist\n");
    return COAP_400_BAD_REQUEST;
  }
  if (origin == 0) {
    for (uint16_t must : {3, 5, 9, 0, 1}) {
      bool found = false;
      for (int k = 0; k < numData; k++) found = found || data[k].id == must;
      if (!found) {
        FLOG(LWM2M_LOG_ERROR, "LWM2M_LOG: failed for mandatory resource id %d \n", must);
        return COAP_400_BAD_REQUEST;
      }
    }
    if (prv_firmware_check_write(instanceId, numData, data, object, origin) != COAP_204_CHANGED) {
      FLOG(LWM2M_LOG_ERROR, "LWM2M_LOG :Creating instance failed \n");
      return COAP_400_BAD_REQUEST;
    }
  }
  auto *f = static_cast<firmware_instance *>(lwm2m_calloc(1, sizeof(firmware_instance)));
  auto *node = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
  if (f == nullptr || node == nullptr) {
    lwm2m_free(f);
    lwm2m_free(node);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  f->instanceId = instanceId;
  object->userData = f;
  object->instanceList = node;  // id 0
  lwm2m_firmware_instance = f;
  if (numData > 0) {
    const uint8_t rc = prv_firmware_write_resources(object, numData, data, LWM2M_NO_RES_INST);
    if (rc != COAP_204_CHANGED && rc != COAP_NO_ERROR) {
      free_instance(object);
      return COAP_400_BAD_REQUEST;
    }
  }
  efs_unlink(FIRMWARE_OBJ_DELETE_FILE);
  return COAP_201_CREATED;
}

uint8_t prv_firmware_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (instance_of(object, instanceId) == nullptr) return COAP_404_NOT_FOUND;
  const int fd = efs_open(FIRMWARE_OBJ_DELETE_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0744);
  if (fd < 0) return COAP_500_INTERNAL_SERVER_ERROR;
  efs_close(fd);
  free_instance(object);
  return COAP_202_DELETED;
}

void clear_loaded(firmware_instance *f) {
  memset(f->packageUri, 0, sizeof f->packageUri);
  memset(f->packageName, 0, sizeof f->packageName);
  memset(f->packageVersion, 0, sizeof f->packageVersion);
  f->state = 0;
  f->result = 0;
  f->deliveryMethod = 0;
  for (uint16_t p = 0; p < 4; p++) firmware_protocol_set(f, p, 0);
}

}  // namespace

extern "C" {

lwm2m_object_t *object_firmware_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 5;
  o->readFunc = prv_firmware_read;
  o->writeFunc = prv_firmware_write;
  o->executeFunc = prv_firmware_execute;
  o->discoverFunc = prv_firmware_discover;
  o->createFunc = prv_firmware_create;
  o->deleteFunc = prv_firmware_delete;
  o->setValueFunc = reinterpret_cast<void *>(firmware_app_set);
  o->getValueFunc = reinterpret_cast<void *>(firmware_app_get);
  efs_stat_type st{};
  if (efs_stat(FIRMWARE_OBJ_DELETE_FILE, &st) == 0) return o;
  auto *node = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
  auto *f = static_cast<firmware_instance *>(lwm2m_calloc(1, sizeof(firmware_instance)));
  if (node == nullptr || f == nullptr) {
    lwm2m_free(node);
    lwm2m_free(f);
    lwm2m_free(o);
    return nullptr;
  }
  o->instanceList = node;
  o->userData = f;
  lwm2m_firmware_instance = f;
  firmware_load_persistence(f);
  return o;
}

void free_object_firmware(lwm2m_object_t *object) {
  if (object == nullptr) return;
  free_instance(object);
  lwm2m_free(object);
}

uint8_t firmware_change(lwm2m_data_t *value, lwm2m_object_t *object) {
  if (value == nullptr || object == nullptr) {
    NULL_ARG("firmware_change");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  firmware_instance *f = static_cast<firmware_instance *>(object->userData);
  if (f == nullptr) return COAP_404_NOT_FOUND;
  int64_t v = 0;
  if (value->id == 3 || value->id == 5) {
    const int64_t max = value->id == 3 ? 3 : 9;
    if (lwm2m_data_decode_int(value, &v) != 1 || v < 0 || v > max) return COAP_400_BAD_REQUEST;
    (value->id == 3 ? f->state : f->result) = static_cast<uint8_t>(v);
    return COAP_204_CHANGED;
  }
  return COAP_405_METHOD_NOT_ALLOWED;
}

void firmware_protocol_set(firmware_instance *f, uint16_t protocol, int on) {
  if (f == nullptr) return;
  int n = 0;
  firmware_protocol **tail = &f->protocols, **found = nullptr;
  for (; *tail != nullptr; tail = &(*tail)->next, n++)
    if ((*tail)->protocol == protocol && found == nullptr) found = tail;
  if (on) {
    if (found != nullptr) return;
    // Ids stay unique after a removal: the next free one past the largest.
    uint16_t id = static_cast<uint16_t>(n);
    for (bool clash = true; clash;) {
      clash = false;
      for (firmware_protocol *p = f->protocols; p != nullptr; p = p->next)
        if (p->resInstId == id) {
          clash = true;
          id++;
        }
    }
    auto *p = static_cast<firmware_protocol *>(lwm2m_calloc(1, sizeof(firmware_protocol)));
    if (p == nullptr) return;
    p->resInstId = id;
    p->protocol = protocol;
    *tail = p;
    FLOG(LWM2M_LOG_INFO, "FOTA adding resource instance %d protocol %d\n", id, protocol);
  } else if (found != nullptr) {
    firmware_protocol *p = *found;
    *found = p->next;
    FLOG(LWM2M_LOG_INFO, "FOTA removing instance %d value %d\n", p->resInstId, p->protocol);
    lwm2m_free(p);
  }
}

int firmware_app_set(lwm2m_object_info_v2 *data, lwm2m_object_t *) {
  if (data == nullptr || data->instance_info == nullptr || data->instance_info->resource_info == nullptr) {
    FLOG(LWM2M_LOG_ERROR, "LWM2m_LOG : passed arguments are NULL\n");
    return 0;
  }
  firmware_instance *f = lwm2m_firmware_instance;
  if (f == nullptr) return 0;
  lwm2m_resource_info *r = data->instance_info->resource_info;
  const bool text = r->type == ZUBO_LWM2M_TYPE_STRING || r->type == ZUBO_LWM2M_TYPE_OPAQUE;
  const bool integer = r->type == ZUBO_LWM2M_TYPE_INTEGER;
  const int64_t v = r->value.as_integer;
  switch (r->resource_id) {
    case 1:
      if (!text) return 0;
      copy_text(f->packageUri, r->value.as_buffer.buffer, r->value.as_buffer.length);
      break;
    case 3:
      if (!integer || v < 0 || v > 3) return 0;
      f->state = static_cast<uint8_t>(v);
      break;
    case 5:
      if (!integer || v < 0 || v > 9) return 0;
      f->result = static_cast<uint8_t>(v);
      break;
    case 6:
    case 7:
      if (r->type != ZUBO_LWM2M_TYPE_STRING) return 0;
      copy_text(r->resource_id == 6 ? f->packageName : f->packageVersion, r->value.as_buffer.buffer,
                r->value.as_buffer.length);
      break;
    case 8:
      if (!integer || v < 0 || v > 15) return 0;
      for (uint16_t p = 0; p < 4; p++) firmware_protocol_set(f, p, (v >> p) & 1);
      break;
    case 9:
      if (!integer || v < 0 || v > 2) return 0;
      f->deliveryMethod = static_cast<uint8_t>(v);
      break;
    default: return 0;
  }
  if (r->resource_id != 8) lwm2m_objrec::resource_changed(5, 0, r->resource_id);
  firmware_store_persistence(f);
  return 1;
}

int firmware_app_get(uint32_t selector, uint16_t instanceId, lwm2m_object_info_v2 *out, lwm2m_object_t *object) {
  if (out == nullptr || object == nullptr) {
    FLOG(LWM2M_LOG_ERROR, "PASSED ARGUMENTS ARE NULL \n");
    return -1;
  }
  const uint32_t flags = selector & 0xFFu;
  lwm2m_instance_info_v2 *inst = out->instance_info;
  static const uint16_t kAll[] = {1, 3, 5, 6, 7, 9};
  int n = 0;
  lwm2m_data_t *values = nullptr;
  if (flags & LWM2M_URI_FLAG_RESOURCE_ID) {
    FLOG(LWM2M_LOG_INFO, "RESOURCE IS REQUESTED \n");
    if (inst == nullptr || inst->resource_info == nullptr) {
      FLOG(LWM2M_LOG_ERROR, "NULL VALUE PASSED FOR RESOURCE \n");
      return -1;
    }
    n = 1;
    values = lwm2m_data_new(1);
    if (values == nullptr) return -1;
    values[0].id = inst->resource_info->resource_id;
  } else if (flags & LWM2M_URI_FLAG_INSTANCE_ID) {
    FLOG(LWM2M_LOG_INFO, "INSTANCE  IS REQUESTED \n");
    if (inst == nullptr) {
      FLOG(LWM2M_LOG_ERROR, "NULL VALUE PASSED FOR INASTANCE \n");
      return -1;
    }
    n = 6;
    values = lwm2m_data_new(n);
    if (values == nullptr) {
      FLOG(LWM2M_LOG_ERROR, "MALLOC FAILED \n");
      return -1;
    }
    for (int k = 0; k < n; k++) values[k].id = kAll[k];
  } else {
    FLOG(LWM2M_LOG_ERROR, "OBJECT INFO IS REQUESTED \n");
    return -1;
  }
  firmware_instance *f = instance_of(object, instanceId);
  int rc = f != nullptr ? 0 : -1;
  for (int k = 0; rc == 0 && k < n; k++) {
    // Resource 8 is a list: an application reads it through the protocols.
    if (values[k].id == 8 || prv_set_value(&values[k], f, LWM2M_NO_RES_INST) != COAP_205_CONTENT) rc = -1;
  }
  if (rc == 0) rc = lwm2m_objrec::fill_app_read(flags, n, values, inst, inst->resource_info);
  if (rc == 0 && (flags & LWM2M_URI_FLAG_RESOURCE_ID)) inst->no_resources = 1;
  lwm2m_data_free(n, values);
  return rc;
}

int firmware_store_persistence(firmware_instance *f) {
  if (f == nullptr) return 0;
  static const char kTmp[] = FIRMWARE_OBJ_FILE ".tmp";
  const int fd = efs_open(kTmp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    FLOG(LWM2M_LOG_ERROR, "failed to open firmware-object persistence file\n");
    return 0;
  }
  auto text = [&](uint32_t tag, const char *t) {
    return write_stringTlv_to_file(fd, tag, static_cast<uint8_t>(strnlen(t, kTextMax)),
                                   reinterpret_cast<const uint8_t *>(t)) == 1;
  };
  auto byte = [&](uint32_t tag, uint8_t b) { return write_stringTlv_to_file(fd, tag, 1, &b) == 1; };
  bool ok = text(6, f->packageName) && text(1, f->packageUri) && text(7, f->packageVersion) && byte(3, f->state) &&
            byte(5, f->result) && byte(9, f->deliveryMethod);
  if (ok && f->protocols != nullptr) {
    uint8_t words[16] = {};
    int n = 0;
    for (firmware_protocol *p = f->protocols; p != nullptr; p = p->next) {
      if (n == 4) {
        FLOG(LWM2M_LOG_ERROR, "too much protocol in list \n");
        break;
      }
      words[n * 4] = static_cast<uint8_t>(p->protocol);
      words[n * 4 + 1] = static_cast<uint8_t>(p->protocol >> 8);
      n++;
    }
    ok = write_stringTlv_to_file(fd, 8, static_cast<uint8_t>(n * 4), words) == 1;
  }
  efs_close(fd);
  if (!ok || efs_rename(kTmp, FIRMWARE_OBJ_FILE) != 0) {
    efs_unlink(kTmp);
    FLOG(LWM2M_LOG_ERROR, "save firmware-object persistence file failed\n");
    return 0;
  }
  FLOG(LWM2M_LOG_INFO, "save firmware-object persistence file success\n");
  return 1;
}

int firmware_load_persistence(firmware_instance *f) {
  if (f == nullptr) return 0;
  const int fd = efs_open(FIRMWARE_OBJ_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    FLOG(LWM2M_LOG_INFO, "failed to open firmware-object persistence file\n");
    return 0;
  }
  FLOG(LWM2M_LOG_INFO, "LWM2M_LOG: load_firmware_persistent_info:");
  bool damaged = false;
  for (;;) {
    uint32_t tag = 0;
    uint8_t len = 0;
    uint8_t *v = nullptr;
    const int r = read_stringTlv_from_file(fd, &tag, &len, &v);
    if (r == 0) break;
    if (r < 0) {
      damaged = true;
      break;
    }
    // One-byte values must be one byte, in range: anything else is damage.
    auto small = [&](uint8_t max, uint8_t *dst, const char *fmt) {
      if (len != 1 || v[0] > max) return false;
      *dst = v[0];
      FLOG(LWM2M_LOG_INFO, fmt, v[0]);
      return true;
    };
    bool ok = true;
    switch (tag) {
      case 1: copy_text(f->packageUri, v, len); FLOG(LWM2M_LOG_INFO, " uri=%s", f->packageUri); break;
      case 6: copy_text(f->packageName, v, len); FLOG(LWM2M_LOG_INFO, " package_name=%s", f->packageName); break;
      case 7:
        copy_text(f->packageVersion, v, len);
        FLOG(LWM2M_LOG_INFO, " package_version=%s", f->packageVersion);
        break;
      case 3: ok = small(3, &f->state, " state=%d"); break;
      case 5: ok = small(9, &f->result, " result=%d"); break;
      case 9: ok = small(2, &f->deliveryMethod, " delivery_method=%d"); break;
      case 8:
        if (len % 4 != 0) {
          ok = false;
          break;
        }
        for (int k = 0; k < len / 4; k++) {
          if (v[k * 4] > 3) continue;
          firmware_protocol_set(f, v[k * 4], 1);
          FLOG(LWM2M_LOG_INFO, " update_protocol=%d", v[k * 4]);
        }
        break;
      default: FLOG(LWM2M_LOG_INFO, " unexpected resourceid=%d", static_cast<int>(tag)); break;
    }
    lwm2m_free(v);
    if (!ok) {
      damaged = true;
      break;
    }
  }
  efs_close(fd);
  if (damaged) {
    clear_loaded(f);
    efs_unlink(FIRMWARE_OBJ_FILE);
  }
  return 1;
}

}  // extern "C"
