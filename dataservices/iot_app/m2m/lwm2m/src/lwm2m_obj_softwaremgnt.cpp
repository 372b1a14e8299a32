// The software management object (9): instances a server creates, the
// package (as data or a URI) and the install, uninstall, activate and
// deactivate triggers, each gated on the update state and handed to the
// applications that observe object 9; they do the work and report the
// state back. Instances persist in "/datatx/lwm2m/software_mgnt_obj_pr",
// one 1284-byte record per instance id.
#include <string.h>

#include "efs.h"
#include "lwm2m_device_objects.h"
#include "lwm2m_obj_app_records.h"

#define SM_FILE "lwm2m_obj_softwaremgnt.c"
#define SLOG(level, ...) lwm2m_log(SM_FILE, __LINE__, level, __VA_ARGS__)
#define NULL_ARG(fn) SLOG(LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", fn, SM_FILE)

uint8_t lwm2m_sw_uri_download_pending = 0;
uint8_t lwm2m_sw_last_block_received = 0;

namespace {

constexpr size_t kTextMax = 254;

// Record offsets.
constexpr size_t kOffName = 2, kOffVersion = 257, kOffState = 512, kOffResult = 514, kOffActive = 516,
                 kOffUser = 517, kOffPassword = 772, kOffReason = 1027, kOffInUse = 1282;
// The password's field is kept in the layout but never written: it stays
// empty in the file (there is no sealing service to keep it in).
static_assert(kOffReason - kOffPassword == kTextMax + 1, "the record's password field");

void copy_text(char *dst, const uint8_t *src, size_t n) {
  memset(dst, 0, kTextMax + 1);
  if (src == nullptr) return;
  if (n > kTextMax) n = kTextMax;
  memcpy(dst, src, n);
}

software_mgnt_instance *instance_of(lwm2m_object_t *o, uint16_t id) {
  return reinterpret_cast<software_mgnt_instance *>(lwm2m_list_find(o->instanceList, id));
}

void notify_apps(uint16_t instanceId, uint16_t resourceId, const lwm2m_data_t *value) {
  lwm2m_object_info_v2 *rec = lwm2m_objrec::change_record(9, instanceId, resourceId, value);
  if (rec == nullptr) {
    SLOG(LWM2M_LOG_ERROR, "MALLOC FAILED ");
    return;
  }
  lwm2m_objrec::notify(rec, 9, instanceId, resourceId);
}

bool is_text(const lwm2m_data_t *v) { return v->type == LWM2M_TYPE_STRING || v->type == LWM2M_TYPE_OPAQUE; }

uint8_t prv_write_smresources(software_mgnt_instance *s, int numData, lwm2m_data_t *data) {
  for (int k = 0; k < numData; k++) {
    lwm2m_data_t *v = &data[k];
    int64_t i = 0;
    uint8_t b = 0;
    switch (v->id) {
      case 0:
      case 1:
        if (!is_text(v)) return COAP_400_BAD_REQUEST;
        copy_text(v->id == 0 ? s->packageName : s->packageVersion, v->value.asBuffer.buffer,
                  v->value.asBuffer.length);
        break;
      case 7:
        if (lwm2m_data_decode_int(v, &i) != 1 || i < 0 || i > 4) return COAP_400_BAD_REQUEST;
        s->updateState = static_cast<int8_t>(i);
        break;
      case 9:
        if (lwm2m_data_decode_int(v, &i) != 1 || i < 0 || i > 200) return COAP_400_BAD_REQUEST;
        s->updateResult = static_cast<int16_t>(i);
        break;
      case 12:
        if (lwm2m_data_decode_bool(v, &b) != 1) return COAP_400_BAD_REQUEST;
        s->activationState = b;
        break;
      default: break;
    }
  }
  return COAP_204_CHANGED;
}

uint8_t prv_softwaremgnt_create(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                                uint32_t origin) {
  if (object == nullptr || (numData > 0 && data == nullptr)) {
    NULL_ARG("prv_softwaremgnt_create");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instance_of(object, instanceId) != nullptr) return COAP_400_BAD_REQUEST;
  if (origin == 0) {
    for (uint16_t must : {0, 1, 7, 9, 12}) {
      bool found = false;
      for (int k = 0; k < numData; k++) found = found || data[k].id == must;
      if (!found) {
        SLOG(LWM2M_LOG_ERROR, "LWM2M_LOG: failed for mandatory resource id %d ", must);
        return COAP_400_BAD_REQUEST;
      }
    }
  }
  auto *s = static_cast<software_mgnt_instance *>(lwm2m_calloc(1, sizeof(software_mgnt_instance)));
  if (s == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  s->instanceId = instanceId;
  if (prv_write_smresources(s, numData, data) != COAP_204_CHANGED) {
    lwm2m_free(s);
    return COAP_400_BAD_REQUEST;
  }
  store_software_mgnt_persistent_info(s, 1);
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(s));
  return COAP_201_CREATED;
}

uint8_t prv_softwaremgnt_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("prv_softwaremgnt_delete");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  lwm2m_list_t *removed = nullptr;
  object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &removed);
  if (removed == nullptr) return COAP_404_NOT_FOUND;
  auto *s = reinterpret_cast<software_mgnt_instance *>(removed);
  store_software_mgnt_persistent_info(s, 0);
  lwm2m_free(s);
  return COAP_202_DELETED;
}

uint8_t prv_set_value(lwm2m_data_t *v, software_mgnt_instance *s) {
  switch (v->id) {
    case 0: lwm2m_data_encode_string(s->packageName, v); return COAP_205_CONTENT;
    case 1: lwm2m_data_encode_string(s->packageVersion, v); return COAP_205_CONTENT;
    case 16: lwm2m_data_encode_string(s->statusReason, v); return COAP_205_CONTENT;
    case 7: lwm2m_data_encode_int(s->updateState, v); return COAP_205_CONTENT;
    case 9: lwm2m_data_encode_int(s->updateResult, v); return COAP_205_CONTENT;
    case 12: lwm2m_data_encode_bool(s->activationState, v); return COAP_205_CONTENT;
    case 2:
    case 3:
    case 4:
    case 6:
    case 10:
    case 11:
    case 14:
    case 15: return COAP_405_METHOD_NOT_ALLOWED;
    default: return COAP_404_NOT_FOUND;
  }
}

constexpr uint16_t kReadIds[] = {0, 1, 7, 9, 12, 16};
constexpr uint16_t kDiscoverIds[] = {0, 1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 14, 15, 16};

uint8_t prv_softwaremgnt_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                              uint16_t, lwm2m_server_t *) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_softwaremgnt_read");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  software_mgnt_instance *s = instance_of(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(6);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 6;
    for (int k = 0; k < 6; k++) (*dataArray)[k].id = kReadIds[k];
  }
  for (int k = 0; k < *numData; k++) {
    const uint8_t rc = prv_set_value(&(*dataArray)[k], s);
    if (rc != COAP_205_CONTENT) return rc;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_softwaremgnt_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray,
                                  lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    NULL_ARG("prv_softwaremgnt_discover");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instance_of(object, instanceId) == nullptr) return COAP_404_NOT_FOUND;
  const int n = static_cast<int>(sizeof kDiscoverIds / sizeof kDiscoverIds[0]);
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(n);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = n;
    for (int k = 0; k < n; k++) (*dataArray)[k].id = kDiscoverIds[k];
    return COAP_205_CONTENT;
  }
  for (int k = 0; k < *numData; k++) {
    bool known = false;
    for (uint16_t id : kDiscoverIds) known = known || id == (*dataArray)[k].id;
    if (!known) return COAP_404_NOT_FOUND;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_softwaremgnt_write(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object,
                               uint16_t, uint32_t origin, uint32_t) {
  if (data == nullptr || object == nullptr) {
    NULL_ARG("prv_softwaremgnt_write");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  software_mgnt_instance *s = instance_of(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  if (origin == 0) {
    for (int k = 0; k < numData; k++) {
      const uint16_t id = data[k].id;
      if (id == 2 || id == 3 || id == 8 || id == 13 || id == 14 || id == 15) continue;
      SLOG(LWM2M_LOG_ERROR, "LWM2M_LOG :Write operation failed due to write on non-writable resource. ");
      return COAP_405_METHOD_NOT_ALLOWED;
    }
  }
  uint8_t rc = COAP_204_CHANGED;
  for (int k = 0; k < numData; k++) {
    lwm2m_data_t *v = &data[k];
    switch (v->id) {
      case 2:
        if ((s->updateState != 0 && s->updateState != 1) || lwm2m_sw_uri_download_pending) {
          SLOG(LWM2M_LOG_ERROR, "Wrong state [%d]", s->updateState);
          return COAP_400_BAD_REQUEST;
        }
        notify_apps(s->instanceId, 2, v);
        s->updateState = 1;
        s->updateResult = 1;
        if (lwm2m_sw_last_block_received) {
          // Consumed: the next package starts with its first block again.
          lwm2m_sw_last_block_received = 0;
          SLOG(LWM2M_LOG_INFO, "last chunk received for package");
          s->updateState = 2;
          s->updateResult = 0;
          lwm2m_data_t state{};
          state.id = 7;
          lwm2m_data_encode_int(2, &state);
          notify_apps(s->instanceId, 7, &state);
        }
        rc = COAP_204_CHANGED;
        break;
      case 3:
        if (s->updateState != 0) {
          SLOG(LWM2M_LOG_ERROR, "Wrong state [%d]", s->updateState);
          return COAP_400_BAD_REQUEST;
        }
        if (!is_text(v) || v->value.asBuffer.length > 255) return COAP_400_BAD_REQUEST;
        notify_apps(s->instanceId, 3, v);
        memset(s->packageUri, 0, sizeof s->packageUri);
        if (v->value.asBuffer.length > 0) memcpy(s->packageUri, v->value.asBuffer.buffer, v->value.asBuffer.length);
        lwm2m_sw_uri_download_pending = 1;
        rc = COAP_204_CHANGED;
        break;
      case 14:
      case 15:
        if (!is_text(v) || v->value.asBuffer.length > 255) return COAP_400_BAD_REQUEST;
        copy_text(v->id == 14 ? s->userName : s->password, v->value.asBuffer.buffer, v->value.asBuffer.length);
        rc = COAP_204_CHANGED;
        break;
      case 0:
      case 1:
      case 4:
      case 6:
      case 7:
      case 9:
      case 10:
      case 11:
      case 12:
      case 16:
        if (numData == 1) return COAP_405_METHOD_NOT_ALLOWED;
        break;
      default:
        if (numData == 1) return COAP_404_NOT_FOUND;
        break;
    }
  }
  if (rc == COAP_204_CHANGED) store_software_mgnt_persistent_info(s, 1);
  return rc;
}

uint8_t prv_softwaremgnt_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *, int, lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("prv_softwaremgnt_execute");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  software_mgnt_instance *s = instance_of(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  bool allowed = false;
  switch (resourceId) {
    case 4: allowed = s->updateState == 3; break;
    case 6: allowed = s->updateState == 3 || s->updateState == 4; break;
    case 10: allowed = s->updateState == 4 && !s->activationState; break;
    case 11: allowed = s->activationState != 0; break;
    case 0:
    case 1:
    case 2:
    case 3:
    case 7:
    case 9:
    case 12:
    case 14:
    case 15:
    case 16: return COAP_405_METHOD_NOT_ALLOWED;
    default: return COAP_404_NOT_FOUND;
  }
  if (!allowed) return COAP_405_METHOD_NOT_ALLOWED;
  notify_apps(s->instanceId, resourceId, nullptr);
  return COAP_204_CHANGED;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void text_field(char *dst, const uint8_t *src) {
  size_t n = 0;
  while (n < kTextMax && src[n] != 0) n++;
  memset(dst, 0, kTextMax + 1);
  memcpy(dst, src, n);
}

}  // namespace

extern "C" {

lwm2m_object_t *softwaremgnt_object_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 9;
  o->readFunc = prv_softwaremgnt_read;
  o->writeFunc = prv_softwaremgnt_write;
  o->executeFunc = prv_softwaremgnt_execute;
  o->createFunc = prv_softwaremgnt_create;
  o->deleteFunc = prv_softwaremgnt_delete;
  o->discoverFunc = prv_softwaremgnt_discover;
  o->setValueFunc = reinterpret_cast<void *>(softwaremgnt_app_set);
  o->getValueFunc = reinterpret_cast<void *>(softwaremgnt_app_get);
  return o;
}

void free_object_softwaremgnt(lwm2m_object_t *object) {
  if (object == nullptr) return;
  while (object->instanceList != nullptr) {
    auto *s = reinterpret_cast<software_mgnt_instance *>(object->instanceList);
    object->instanceList = object->instanceList->next;
    store_software_mgnt_persistent_info(s, 0);
    lwm2m_free(s);
  }
  lwm2m_free(object->userData);
  lwm2m_free(object);
}

int softwaremgnt_app_set(lwm2m_object_info_v2 *data, lwm2m_object_t *object) {
  if (data == nullptr || object == nullptr || data->instance_info == nullptr ||
      data->instance_info->resource_info == nullptr) {
    NULL_ARG("softwaremgnt_app_set");
    return 0;
  }
  software_mgnt_instance *s = instance_of(object, data->instance_info->instance_ID);
  if (s == nullptr) return 0;
  lwm2m_resource_info *r = data->instance_info->resource_info;
  const int64_t v = r->value.as_integer;
  switch (r->resource_id) {
    case 7:
      if (r->type != ZUBO_LWM2M_TYPE_INTEGER || v < 0 || v > 4) return 0;
      s->updateState = static_cast<int8_t>(v);
      if (v == 0 || v == 3) lwm2m_sw_uri_download_pending = 0;
      break;
    case 9:
      if (r->type != ZUBO_LWM2M_TYPE_INTEGER || v < 0 || v > 200) return 0;
      s->updateResult = static_cast<int16_t>(v);
      break;
    case 12:
      if (r->type != ZUBO_LWM2M_TYPE_BOOLEAN) return 0;
      s->activationState = r->value.as_boolean != 0;
      SLOG(LWM2M_LOG_INFO, "LWM2M_INFO : ACTIVATION STATE GOT SET %d", s->activationState);
      break;
    default: SLOG(LWM2M_LOG_INFO, "SOFTWARE MNGT IN default case set call back "); return 0;
  }
  lwm2m_objrec::resource_changed(9, s->instanceId, r->resource_id);
  store_software_mgnt_persistent_info(s, 1);
  return 1;
}

int softwaremgnt_app_get(uint32_t selector, uint16_t instanceId, lwm2m_object_info_v2 *out, lwm2m_object_t *object) {
  if (out == nullptr || object == nullptr) {
    NULL_ARG("softwaremgnt_app_get");
    return -1;
  }
  const uint32_t flags = selector & 0xFFu;
  lwm2m_instance_info_v2 *inst = out->instance_info;
  int n = 0;
  lwm2m_data_t *values = nullptr;
  if (flags & LWM2M_URI_FLAG_RESOURCE_ID) {
    SLOG(LWM2M_LOG_INFO, "RESOURCE IS REQUESTED");
    if (inst == nullptr || inst->resource_info == nullptr) {
      SLOG(LWM2M_LOG_ERROR, "NULL VALUE PASSED FOR RESOURCE");
      return -1;
    }
    n = 1;
    values = lwm2m_data_new(1);
    if (values == nullptr) return -1;
    values[0].id = inst->resource_info->resource_id;
  } else if (flags & LWM2M_URI_FLAG_INSTANCE_ID) {
    SLOG(LWM2M_LOG_INFO, "INSTANCE  IS REQUESTED");
    if (inst == nullptr) {
      SLOG(LWM2M_LOG_ERROR, "NULL VALUE PASSED FOR INASTANCE");
      return -1;
    }
    n = 6;
    values = lwm2m_data_new(n);
    if (values == nullptr) {
      SLOG(LWM2M_LOG_ERROR, "MALLOC FAILED ");
      return -1;
    }
    for (int k = 0; k < n; k++) values[k].id = kReadIds[k];
  } else {
    SLOG(LWM2M_LOG_ERROR, "OBJECT INFO IS REQUESTED");
    return -1;
  }
  software_mgnt_instance *s = instance_of(object, instanceId);
  int rc = s != nullptr ? 0 : -1;
  for (int k = 0; rc == 0 && k < n; k++)
    if (prv_set_value(&values[k], s) != COAP_205_CONTENT) rc = -1;
  if (rc == 0) rc = lwm2m_objrec::fill_app_read(flags, n, values, inst, inst->resource_info);
  if (rc == 0 && (flags & LWM2M_URI_FLAG_RESOURCE_ID)) inst->no_resources = 1;
  lwm2m_data_free(n, values);
  return rc;
}

int store_software_mgnt_persistent_info(software_mgnt_instance *s, uint8_t valid) {
  if (s == nullptr) return -1;
  const int fd = efs_open(SOFTWARE_MGNT_OBJ_FILE, EFS_O_RDWR | EFS_O_CREAT, 0644);
  if (fd < 0) {
    SLOG(LWM2M_LOG_ERROR,
         "soft_mgnt_debug : store_software_mgnt_persistent_info : failed to open software management persistence file\n");
    return -1;
  }
  // Application threads store too: each call has its own record.
  auto *rec = static_cast<uint8_t *>(lwm2m_malloc(SOFTWARE_MGNT_RECORD_SIZE));
  if (rec == nullptr) {
    efs_close(fd);
    return -1;
  }
  int32_t slot = 0;
  for (;; slot++) {
    const int32_t n = efs_read(fd, rec, SOFTWARE_MGNT_RECORD_SIZE);
    if (n != static_cast<int32_t>(SOFTWARE_MGNT_RECORD_SIZE)) break;
    if (get16(rec) == s->instanceId) break;
  }
  memset(rec, 0, SOFTWARE_MGNT_RECORD_SIZE);
  put16(rec, s->instanceId);
  memcpy(rec + kOffName, s->packageName, strnlen(s->packageName, kTextMax));
  memcpy(rec + kOffVersion, s->packageVersion, strnlen(s->packageVersion, kTextMax));
  rec[kOffState] = static_cast<uint8_t>(s->updateState);
  put16(rec + kOffResult, static_cast<uint16_t>(s->updateResult));
  rec[kOffActive] = s->activationState;
  memcpy(rec + kOffUser, s->userName, strnlen(s->userName, kTextMax));
  // The password field stays empty: the normal world has no key to seal it
  // with, and the file must never hold it in the clear. After a restart the
  // server writes it again.
  memcpy(rec + kOffReason, s->statusReason, strnlen(s->statusReason, kTextMax));
  rec[kOffInUse] = valid ? 1 : 0;
  int rc = 0;
  if (efs_lseek(fd, slot * static_cast<int32_t>(SOFTWARE_MGNT_RECORD_SIZE), 0) < 0 ||
      efs_write(fd, rec, SOFTWARE_MGNT_RECORD_SIZE) != static_cast<int32_t>(SOFTWARE_MGNT_RECORD_SIZE)) {
    SLOG(LWM2M_LOG_ERROR,
         "soft_mgnt_debug : store_software_mgnt_persistent_info : failed to store persistent value of software management instance\n");
    rc = -1;
  }
  efs_close(fd);
  lwm2m_free(rec);
  return rc;
}

int load_software_mgnt_persistent_info(lwm2m_object_t *object) {
  if (object == nullptr) return -1;
  const int fd = efs_open(SOFTWARE_MGNT_OBJ_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    SLOG(LWM2M_LOG_INFO, " soft_mgnt_debug : load_software_mgnt_persistent_info : EFAILURE == fd");
    return -1;
  }
  auto *rec = static_cast<uint8_t *>(lwm2m_malloc(SOFTWARE_MGNT_RECORD_SIZE));
  if (rec == nullptr) {
    efs_close(fd);
    return -1;
  }
  int rc = 0;
  while (efs_read(fd, rec, SOFTWARE_MGNT_RECORD_SIZE) == static_cast<int32_t>(SOFTWARE_MGNT_RECORD_SIZE)) {
    if (rec[kOffInUse] == 0) continue;
    const uint16_t id = get16(rec);
    if (instance_of(object, id) != nullptr) continue;
    auto *s = static_cast<software_mgnt_instance *>(lwm2m_calloc(1, sizeof(software_mgnt_instance)));
    if (s == nullptr) {
      rc = -1;
      break;
    }
    s->instanceId = id;
    text_field(s->packageName, rec + kOffName);
    text_field(s->packageVersion, rec + kOffVersion);
    s->updateState = static_cast<int8_t>(rec[kOffState] <= 4 ? rec[kOffState] : 0);
    const uint16_t result = get16(rec + kOffResult);
    s->updateResult = static_cast<int16_t>(result <= 200 ? result : 0);
    s->activationState = rec[kOffActive] != 0;
    text_field(s->userName, rec + kOffUser);
    text_field(s->statusReason, rec + kOffReason);
    object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(s));
  }
  efs_close(fd);
  lwm2m_free(rec);
  if (rc != 0) {
    while (object->instanceList != nullptr) {
      lwm2m_list_t *n = object->instanceList->next;
      lwm2m_free(object->instanceList);
      object->instanceList = n;
    }
  }
  return rc;
}

// The core marks a package write's last block before it hands it on.
static void mark_package_complete(uint16_t objectId) {
  if (objectId == 5) lwm2m_fw_package_complete = 1;
  if (objectId == 9) lwm2m_sw_last_block_received = 1;
}

static void observation_ended(lwm2m_context_t *, const lwm2m_uri_t *uri) { device_observe_cancelled(uri); }

void lwm2m_device_objects_install(void) {
  lwm2m_services.mark_package_complete = mark_package_complete;
  lwm2m_neighbours.device_observation_ended = observation_ended;
}

}  // extern "C"
